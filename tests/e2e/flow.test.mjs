// A whole meet steered by the secretary: the server program over a fresh data
// folder, HTTP calls as the secretary's page makes them and a Socket.IO client
// of the official library watching the pushes. Two groups of three lifters go
// through squat, bench and deadlift: the start from the rule controller, every
// decision followed by the next-lifter step, the compensatory rests that start
// by themselves and are cut short with an override, the move to the second
// group, the lift-change breaks that start by themselves, and the finish. A
// restart over the same folder keeps the phase, the segments and the history.
// Every stage push arrives when the state file already holds that stage.
//
// No referee-light routes exist yet: decisions are entered through the
// competitor edit (PUT /api/competitor/<id>, "results"), which also declares
// the next attempt ("attempts"), as the secretary does at the desk.
// ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ADMIN_PASSWORD, addGroup, addReadyLifter, connect, httpClient, ok, startServer } from "./harness.mjs";

const SECRETARY = { username: "sihteeri", password: "sihteerin-salasana-1" };
const OVERRIDE = "Testiajo: tauko lyhennetty";
const LIFTS = ["squat", "bench", "deadlift"];
const STAGE_EVENTS = ["active_group_set", "active_lifter_changed", "round_advanced", "competition_flow_updated"];

// Resolves with [event, payload, saved] for each named event, once all have
// arrived; `saved` is the state file as it stood when the event came in.
// Events of other names are passed over; the order is checked by the caller.
function watch(socket, stateFile, names) {
  const seen = [];
  let done;
  const finished = new Promise((resolve) => (done = resolve));
  const listener = (event, payload) => {
    if (!names.includes(event)) return;
    seen.push([event, payload, JSON.parse(readFileSync(stateFile, "utf8"))]);
    if (seen.length === names.length) {
      socket.offAny(listener);
      done(seen);
    }
  };
  socket.onAny(listener);
  return finished;
}

// The four stage pushes, in order, each after the state file holds the stage
// it announces; answers the flow payload pushed last.
async function stagePushed(pending, stage) {
  const events = await pending;
  assert.deepEqual(events.map(([event]) => event), STAGE_EVENTS);
  for (const [event, payload, saved] of events) {
    const where = `${event} ${JSON.stringify(payload)}`;
    if (event === "active_group_set" || event === "round_advanced") {
      assert.deepEqual(payload, { group_id: stage.group, lift_type: stage.lift, attempt: stage.attempt }, where);
    }
    if (event === "active_lifter_changed") {
      assert.deepEqual(payload, { competitor_id: stage.lifter, lift_type: stage.lift, attempt: stage.attempt }, where);
    }
    if (event === "competition_flow_updated") assert.equal(payload.competition_phase, stage.phase, where);
    assert.deepEqual(saved.active, {
      active_group_id: stage.group,
      active_lifter_id: stage.lifter,
      current_lift_type: stage.lift,
      current_attempt: stage.attempt,
    }, where);
    assert.equal(saved.competition_flow.competition_phase, stage.phase, where);
  }
  return events[3][1];
}

// Weight of a lifter's attempt: the opener, then 5 kg more each round, so the
// lifting order within a group never changes.
function weight(lifter, lift, attempt) {
  return lifter.openers[lift] + 5 * (attempt - 1);
}

test("a two-group meet from the start to the awards, and a restart", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-flow-e2e-"));
  let server = await startServer(data);
  let socket;
  try {
    // The meet prepared by the administrator: a secretary account, two groups
    // of three ready lifters (category, lot, weigh-in result, openers).
    const office = httpClient(server.url);
    await ok(office.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    await ok(office.post("/api/users", { ...SECRETARY, role: "secretary" }));
    const groups = [];
    let lot = 1;
    for (const name of ["Ryhmä A", "Ryhmä B"]) {
      const id = await addGroup(office, name);
      const lifters = [];
      for (let i = 0; i < 3; i++) {
        const openers = { squat: 150 + 10 * i, bench: 100 + 10 * i, deadlift: 200 + 10 * i };
        const added = await addReadyLifter(office, {
          first_name: ["Aino", "Eero", "Helmi"][i], last_name: `${name.slice(-1)}-nostaja`, group_id: id, lot_no: lot++,
          squat_start: openers.squat, bench_start: openers.bench, deadlift_start: openers.deadlift,
          squat_rack: 10, bench_rack: 5,
        });
        lifters.push({ id: added.id, openers });
      }
      groups.push({ id, name, lifters });
    }
    const [A, B] = groups;

    socket = await connect(server.url);
    const desk = httpClient(server.url);
    await ok(desk.post("/api/login", SECRETARY));
    const control = async () => (await ok(desk.get("/api/secretary/control"))).json.secretary_control;

    // "Käynnistä kilpailu" starts squat of the first group.
    let recommended = (await control()).recommended_action;
    assert.equal(recommended.action, "start_competition");
    assert.equal(recommended.label, "Käynnistä kilpailu");
    assert.equal(recommended.can_execute, true);
    assert.equal(recommended.target.group_id, A.id);
    let pushes = watch(socket, server.stateFile, STAGE_EVENTS);
    let answer = await ok(desk.post("/api/secretary/control/advance", {}));
    assert.equal(answer.json.executed_action, "start_competition");
    await stagePushed(pushes, { group: A.id, lift: "squat", attempt: 1, lifter: A.lifters[0].id, phase: "competition_live" });

    // Ends the running break with an override and answers nothing; the stage
    // goes live on the break's target with its first lifter called.
    async function endBreakByOverride(stage, remainingAtMost) {
      recommended = (await control()).recommended_action;
      assert.equal(recommended.action, "break_running");
      assert.ok(recommended.remaining_seconds > 0 && recommended.remaining_seconds <= remainingAtMost,
        JSON.stringify(recommended));
      assert.match(recommended.label, /^Taukoa jäljellä \d\d:\d\d$/);
      const refused = await desk.post("/api/secretary/control/advance", {});
      assert.equal(refused.status, 409);
      assert.equal(refused.json.error,
        "Toiminto on estetty. Korjaa puutteet tai kirjoita vähintään 8 merkin poikkeusperuste.");
      const resumed = watch(socket, server.stateFile, STAGE_EVENTS);
      const ended = await ok(desk.post("/api/secretary/control/advance", { override_reason: OVERRIDE }));
      assert.equal(ended.json.executed_action, "break_running");
      await stagePushed(resumed, { ...stage, phase: "competition_live" });
    }

    // One round of one group: each lifter's decision with the next attempt
    // declared, then the next-lifter step. Answers the last step's answer;
    // the caller checks what the end of the round brought.
    async function liftRound(group, lift, attempt) {
      for (let i = 0; i < group.lifters.length; i++) {
        const lifter = group.lifters[i];
        const declared = [];
        for (let a = 1; a <= Math.min(attempt + 1, 3); a++) declared.push(weight(lifter, lift, a));
        await ok(desk.put(`/api/competitor/${lifter.id}`, {
          results: { [lift]: Array(attempt).fill("good") },
          attempts: { [lift]: declared },
        }));
        if (i + 1 === group.lifters.length) return;
        const called = watch(socket, server.stateFile, ["active_lifter_changed"]);
        const step = await ok(desk.post("/api/secretary/next_lifter"));
        const next = group.lifters[i + 1].id;
        assert.equal(step.json.active_lifter_id, next);
        const [[, payload, saved]] = await called;
        assert.deepEqual(payload, { competitor_id: next, lift_type: lift, attempt });
        assert.equal(saved.active.active_lifter_id, next);
      }
    }

    const segments = [];
    for (const lift of LIFTS) {
      for (const group of groups) {
        for (let attempt = 1; attempt <= 3; attempt++) {
          await liftRound(group, lift, attempt);
          if (attempt < 3) {
            // The compensatory rest starts by itself on the last step.
            pushes = watch(socket, server.stateFile, STAGE_EVENTS);
            const step = await ok(desk.post("/api/secretary/next_lifter"));
            assert.equal(step.json.message, "round_break_started");
            assert.equal(step.json.rest_seconds, 180);
            const flow = await stagePushed(pushes,
              { group: group.id, lift, attempt: attempt + 1, lifter: null, phase: "break" });
            assert.equal(flow.break_context.kind, "compensatory_round");
            assert.equal(flow.break_context.reason,
              `IPF/OKPA-tasausaika 3 min ennen kierrosta ${attempt + 1} (3 nostajaa)`);
            assert.equal(flow.break_context.duration_seconds, 180);
            await endBreakByOverride({ group: group.id, lift, attempt: attempt + 1, lifter: group.lifters[0].id }, 180);
            continue;
          }
          segments.push(`${lift}:${group.id}`);
          if (group === A) {
            // The next group of the same lift waits for the secretary.
            pushes = watch(socket, server.stateFile, ["active_lifter_changed", "competition_flow_updated"]);
            const step = await ok(desk.post("/api/secretary/next_lifter"));
            assert.equal(step.json.message, "stage_complete");
            const [[, nobody, saved]] = await pushes;
            assert.equal(nobody.competitor_id, null);
            assert.equal(saved.active.active_lifter_id, null);
            recommended = (await control()).recommended_action;
            assert.equal(recommended.action, "next_group");
            assert.equal(recommended.label, "Siirry ryhmään Ryhmä B");
            pushes = watch(socket, server.stateFile, STAGE_EVENTS);
            answer = await ok(desk.post("/api/secretary/control/advance", {}));
            assert.equal(answer.json.executed_action, "next_group");
            await stagePushed(pushes, { group: B.id, lift, attempt: 1, lifter: B.lifters[0].id, phase: "competition_live" });
          } else if (lift !== "deadlift") {
            // The lift-change break starts by itself, already on the next lift
            // of the first group: two groups lift it, so 10 minutes.
            const nextLift = LIFTS[LIFTS.indexOf(lift) + 1];
            pushes = watch(socket, server.stateFile, STAGE_EVENTS);
            const step = await ok(desk.post("/api/secretary/next_lifter"));
            assert.equal(step.json.message, "stage_break_started");
            const flow = await stagePushed(pushes, { group: A.id, lift: nextLift, attempt: 1, lifter: null, phase: "break" });
            assert.equal(flow.break_context.kind, "discipline_change");
            assert.equal(flow.break_context.reason,
              `Lajinvaihtotauko ennen lajia ${nextLift === "bench" ? "Penkkipunnerrus" : "Maastanosto"}`);
            assert.equal(flow.break_context.duration_seconds, 600);
            await endBreakByOverride({ group: A.id, lift: nextLift, attempt: 1, lifter: A.lifters[0].id }, 600);
          } else {
            // The end of the last segment: the finish waits for the secretary.
            pushes = watch(socket, server.stateFile, ["active_lifter_changed", "competition_flow_updated"]);
            const step = await ok(desk.post("/api/secretary/next_lifter"));
            assert.equal(step.json.message, "stage_complete");
            await pushes;
          }
        }
      }
    }

    recommended = (await control()).recommended_action;
    assert.equal(recommended.action, "awards");
    assert.equal(recommended.label, "Päätä kilpailu ja valmistele palkinnot");
    pushes = watch(socket, server.stateFile, STAGE_EVENTS);
    answer = await ok(desk.post("/api/secretary/control/advance", {}));
    assert.equal(answer.json.executed_action, "awards");
    assert.equal(answer.json.competition_flow.competition_phase, "finished");
    await stagePushed(pushes, { group: B.id, lift: "deadlift", attempt: 3, lifter: null, phase: "finished" });

    const before = (await ok(desk.get("/api/secretary/control"))).json;
    const finished = before.secretary_control;
    assert.equal(finished.recommended_action.label, "Kilpailu on päätetty");
    assert.deepEqual(finished.schedule.map((entry) => [entry.key, entry.status]),
      segments.map((key) => [key, "completed"]));
    const history = finished.transition_history;
    const rests = ["advance_round_auto", "break_running", "advance_round_auto", "break_running"];
    assert.deepEqual(history.map((entry) => entry.action), [
      "start_competition",
      ...rests, "next_group", ...rests, "start_break_auto",
      "break_running", ...rests, "next_group", ...rests, "start_break_auto",
      "break_running", ...rests, "next_group", ...rests, "awards",
    ]);
    assert.ok(history.filter((entry) => entry.action === "break_running")
      .every((entry) => entry.override_reason === OVERRIDE && entry.created_by === SECRETARY.username));

    // A restart over the same folder keeps the phase, the segments and the history.
    socket.close();
    socket = undefined;
    await server.stop();
    server = await startServer(data);
    const again = httpClient(server.url);
    await ok(again.post("/api/login", SECRETARY));
    const reloaded = (await ok(again.get("/api/secretary/control"))).json;
    assert.equal(reloaded.competition_flow.competition_phase, "finished");
    assert.deepEqual(reloaded.competition_flow.completed_group_phases, before.competition_flow.completed_group_phases);
    assert.equal(reloaded.competition_flow.completed_group_phases.length, 6);
    assert.deepEqual(reloaded.secretary_control.schedule.map((entry) => entry.status), Array(6).fill("completed"));
    assert.deepEqual(reloaded.secretary_control.transition_history, history);
    assert.equal(reloaded.secretary_control.recommended_action.label, "Kilpailu on päätetty");
  } finally {
    socket?.close();
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
