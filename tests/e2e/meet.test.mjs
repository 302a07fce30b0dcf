// A whole meet through the server program, as the officials run it: the
// administrator sets up a secretary, three referees and two groups of three
// lifters; the referees light the squats and deadlifts, the secretary enters
// the bench results as whole verdicts and the next weights at the desk. Every
// push of an official Socket.IO client is recorded with its arrival time, and
// each push the script waits for must come within 2 s and exactly once.
//
// Along the way: the start from the rule controller; after each verdict the
// result, the declaration window and, within 0.2 s, the next lifter by weight
// and lot; a window moved to its end gets its default; the compensatory rests
// and lift-change breaks start by themselves and are cut short with an
// override (no deadline is slept through); one opener change per lift, and the
// last round of the first group locks the openers of the second; third
// deadlifts changed twice, then refused, locked by the call and held above
// the loading order; one extra attempt with its rest; the awards. A restart
// over the same folder keeps the phase, the segments and the history, and
// opens no declaration window and runs no clock.
// ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  ADMIN_PASSWORD, SECRETARY, addGroup, addOfficials, addReadyLifter, connect, httpClient, loginOfficials, ok, recordPushes,
  startServer,
} from "./harness.mjs";

const OVERRIDE = "Testiajo: tauko lyhennetty";
const LIFTS = ["squat", "bench", "deadlift"];
const LIFT_LABELS = { bench: "Penkkipunnerrus", deadlift: "Maastanosto" };

// group, key, names, lot, squat / bench / deadlift openers
const ROSTER = [
  ["A", "A1", "Aino", "Aalto", 1, 100, 70, 120],
  ["A", "A2", "Eero", "Eskola", 2, 100, 75, 130],
  ["A", "A3", "Helmi", "Hakala", 3, 95, 65, 120],
  ["B", "B1", "Ilona", "Ilves", 4, 140, 100, 160],
  ["B", "B2", "Juho", "Jokela", 5, 150, 105, 170],
  ["B", "B3", "Kalle", "Koski", 6, 145, 100, 165],
];
// The attempts that fail (lifter:lift:attempt); every other one is good.
const FAILS = new Set(["A1:squat:2", "B3:squat:1", "A2:bench:3", "B2:bench:2", "A2:deadlift:2", "B1:deadlift:1"]);

const kg = (weight) => weight.toFixed(1);

test("a two-group meet with referees, declarations, breaks, changes and an extra attempt; a restart keeps it", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-meet-e2e-"));
  let server = await startServer(data);
  let socket;
  try {
    // ---- set-up through the routes ----
    const office = httpClient(server.url);
    await ok(office.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    await addOfficials(office);
    const groups = {};
    const lifters = [];
    for (const key of ["A", "B"]) {
      const name = `Ryhmä ${key}`;
      groups[key] = { key, id: await addGroup(office, name), name };
    }
    for (const [group, key, first, last, lot, squat, bench, deadlift] of ROSTER) {
      const added = await addReadyLifter(office, {
        first_name: first, last_name: last, group_id: groups[group].id, lot_no: lot,
        squat_start: squat, bench_start: bench, deadlift_start: deadlift, squat_rack: 10, bench_rack: 5,
      });
      lifters.push({
        key, group, lot, name: `${first} ${last}`, id: added.id,
        weights: { squat: [squat, null, null], bench: [bench, null, null], deadlift: [deadlift, null, null] },
        results: { squat: [null, null, null], bench: [null, null, null], deadlift: [null, null, null] },
      });
    }
    const byKey = Object.fromEntries(lifters.map((lifter) => [lifter.key, lifter]));
    const { A, B } = groups;

    const { desk, referees } = await loginOfficials(server.url);
    socket = await connect(server.url);
    const pushes = recordPushes(socket);
    const control = async () => (await ok(desk.get("/api/secretary/control"))).json.secretary_control;
    const history = [];

    // The round's open lifters in lifting order, as the test knows them:
    // weight, then lot (every lifter has one).
    const open = (group, lift, attempt) => lifters
      .filter((l) => l.group === group.key && l.weights[lift][attempt - 1] > 0 && l.results[lift][attempt - 1] === null)
      .sort((a, b) => a.weights[lift][attempt - 1] - b.weights[lift][attempt - 1] || a.lot - b.lot);

    // The four stage pushes in order; answers the flow payload pushed last.
    async function stagePushed(from, stage, what) {
      const found = await pushes.inOrder(from, [
        ["active_group_set", { group_id: stage.group.id, lift_type: stage.lift, attempt: stage.attempt }],
        ["active_lifter_changed", { competitor_id: stage.lifter, lift_type: stage.lift, attempt: stage.attempt }],
        ["round_advanced", { group_id: stage.group.id, lift_type: stage.lift, attempt: stage.attempt }],
        ["competition_flow_updated", { competition_phase: stage.phase }],
      ], what);
      return found[3].payload;
    }

    // Ends the running break early with an override; the first lifter of the
    // stage after it is on the platform.
    async function endBreak(group, lift, attempt, lifterId = open(group, lift, attempt)[0].id) {
      const recommended = (await control()).recommended_action;
      assert.equal(recommended.action, "break_running", JSON.stringify(recommended));
      assert.match(recommended.label, /^Taukoa jäljellä \d\d:\d\d$/);
      const early = await desk.post("/api/competition_flow/finish_break", {});
      assert.equal(early.status, 409, early.text);
      assert.equal(early.json.error,
        "Taukoa on vielä jäljellä. Anna vähintään 8 merkin poikkeusperuste, jos tauko päätetään aikaisin.");
      const from = pushes.mark();
      await ok(desk.post("/api/competition_flow/finish_break", { override_reason: OVERRIDE }));
      history.push("finish_break");
      const [ended] = await pushes.inOrder(from, [["competition_flow_updated", { competition_phase: "competition_live" }]],
        "break ended");
      assert.equal(ended.payload.active_state.active_lifter_id, lifterId);
    }

    // One verdict on the lifter on the platform: three referee lights, or the
    // secretary's whole verdict for the bench. Answers where its pushes start
    // and the result push.
    async function verdict(lifter, lift, attempt) {
      const good = !FAILS.has(`${lifter.key}:${lift}:${attempt}`);
      const target = { competitor_id: lifter.id, lift_type: lift, attempt_number: attempt };
      const what = `${lifter.key} ${lift} ${attempt}`;
      const from = pushes.mark();
      if (lift === "bench") {
        const answer = await ok(desk.post("/api/manual_decision", { ...target, result: good ? "good" : "no_lift" }));
        assert.equal(answer.json.message, "ok", what);
      } else {
        for (let slot = 0; slot < 3; slot++) {
          const answer = await ok(referees[slot].post("/api/judge_decision", { ...target, decision: good ? "good" : "red" }));
          assert.equal(answer.json.finalize_result.completed, slot === 2, `${what}: ${answer.text}`);
        }
      }
      lifter.results[lift][attempt - 1] = good;
      const result = await pushes.next("attempt_result",
        { competitor_id: lifter.id, lift_type: lift, attempt, result: good ? "good" : "no_lift" }, from, what);
      assert.equal(result.payload.weight, lifter.weights[lift][attempt - 1], what);
      if (lift === "bench") assert.equal(result.payload.manual, true, what);
      else assert.deepEqual(result.payload.decisions, Array(3).fill(good ? "good" : "red"), what);
      if (attempt < 3) {
        await pushes.next("declaration_countdown_start", { competitor_id: lifter.id, lift_type: lift, attempt }, from, what);
      }
      return { from, result, good };
    }

    // The next lifter is called within 0.2 s of the result; at the end of a
    // round (no lifter) the automatic steps run first, so only the usual wait.
    // The bound is checked on the median at the end: one call delayed by a
    // busy machine (a test run beside a build) is not a fault of the server;
    // a step that waits for something else would move the median.
    const callDelays = [];
    async function called(from, result, lifterId, lift, attempt, what) {
      const entry = await pushes.next("active_lifter_changed", { competitor_id: lifterId, lift_type: lift, attempt }, from, what);
      if (lifterId === null) return;
      callDelays.push({ what, ms: entry.at - result.at });
    }

    // The secretary enters the next weight: 5 kg more after a good lift.
    async function declare(lifter, lift, attempt) {
      const weight = lifter.weights[lift][attempt - 1] + (lifter.results[lift][attempt - 1] ? 5 : 0);
      const from = pushes.mark();
      await ok(desk.post("/api/set_attempt_weight", { competitor_id: lifter.id, lift_type: lift, attempt: attempt + 1, weight }));
      lifter.weights[lift][attempt] = weight;
      await pushes.next("declaration_cleared", { competitor_id: lifter.id, lift_type: lift, attempt }, from,
        `${lifter.key} declares ${lift} ${attempt + 1}`);
      return from;
    }

    // The lifter's window moved to now: the default comes by itself, 2.5 kg
    // more after a good lift, the same weight after a failed one. Within the
    // round the automation closes the window once its last second is over; at
    // the round's end the automatic round step fills it in as it advances.
    async function lapse(lifter, lift, attempt, roundEnd) {
      const from = pushes.mark();
      await ok(desk.post("/api/declaration_countdown/adjust",
        { delta: -120, competitor_id: lifter.id, lift_type: lift, attempt }));
      if (!roundEnd) {
        await pushes.next("declaration_cleared", { competitor_id: lifter.id, lift_type: lift, attempt }, from,
          `${lifter.key} ${lift} ${attempt} window runs out`);
      }
      lifter.weights[lift][attempt] = lifter.weights[lift][attempt - 1] + (lifter.results[lift][attempt - 1] ? 2.5 : 0);
      return from;
    }

    // The server's weights of the group's lifters for the lift equal the test's.
    async function checkWeights(group, lift) {
      const list = (await ok(desk.get("/api/competitors"))).json;
      for (const lifter of lifters.filter((l) => l.group === group.key)) {
        const stored = (Array.isArray(list) ? list : list.competitors).find((c) => c.id === lifter.id);
        assert.deepEqual(stored.attempts[lift].map((w) => (w === null ? null : Number(w))), lifter.weights[lift],
          `${lifter.key} ${lift}`);
      }
    }

    // ---- what happens beside the lifting, at fixed points of the meet ----

    async function beforeVerdict(group, lift, attempt, position) {
      if (group === A && lift === "squat" && attempt === 3 && position === 0) {
        // The first group's last round has begun: the next group's openers are locked.
        const refused = await desk.post("/api/set_attempt_weight",
          { competitor_id: byKey.B2.id, lift_type: "squat", attempt: 1, weight: 152.5 });
        assert.equal(refused.status, 409, refused.text);
        assert.equal(refused.json.error, "Edellisellä ryhmällä on enintään kolme yritystä jäljellä.");
      }
      if (group === A && lift === "deadlift" && attempt === 3 && position === 0) {
        const [first, , last] = open(group, lift, attempt);
        // The call to the bar (the attempt clock) locks the lifter's third attempt.
        const from = pushes.mark();
        const clock = await ok(desk.post("/api/start_countdown", { duration: 60 }));
        await pushes.next("countdown_start", { end_ts: clock.json.end_ts }, from, "attempt clock");
        const locked = await desk.post("/api/set_attempt_weight",
          { competitor_id: first.id, lift_type: lift, attempt: 3, weight: first.weights[lift][2] + 2.5 });
        assert.equal(locked.status, 409, locked.text);
        assert.equal(locked.json.error, "Kuuluttaja on jo kutsunut nostajan lastatulle tangolle. Painoa ei voi enää muuttaa.");
        // Two changes of a declared third deadlift, then no more.
        const declared = last.weights[lift][2];
        for (const weight of [declared + 2.5, declared + 5]) {
          await ok(desk.post("/api/set_attempt_weight", { competitor_id: last.id, lift_type: lift, attempt: 3, weight }));
          last.weights[lift][2] = weight;
        }
        const third = await desk.post("/api/set_attempt_weight",
          { competitor_id: last.id, lift_type: lift, attempt: 3, weight: declared + 2.5 });
        assert.equal(third.status, 409, third.text);
        assert.equal(third.json.error, "Kaksi sallittua kolmannen yrityksen painonmuutosta on jo käytetty.");
        await checkWeights(group, lift);
      }
    }

    async function afterVerdict(group, lift, attempt, position, lifter) {
      if (group === A && lift === "squat" && attempt === 1 && position === 0) {
        // An opener of the next group may change once while the first group lifts.
        const b1 = byKey.B1;
        await ok(desk.post("/api/set_attempt_weight", { competitor_id: b1.id, lift_type: "squat", attempt: 1, weight: 142.5 }));
        b1.weights.squat[0] = 142.5;
        const again = await desk.post("/api/set_attempt_weight",
          { competitor_id: b1.id, lift_type: "squat", attempt: 1, weight: 145 });
        assert.equal(again.status, 409, again.text);
        assert.equal(again.json.error, "Tämän lajin yksi aloituspainon muutos on jo käytetty.");
        await checkWeights(B, "squat");
      }
      if (group === A && lift === "deadlift" && attempt === 3 && position === 0) {
        // The first light stopped the clock; the lifter who lifted sets the floor
        // of the round's loading order.
        assert.equal((await ok(desk.get("/api/active_state"))).json.countdown_end_ts, null);
        const next = open(group, lift, attempt)[0];
        const floor = lifter.weights[lift][2];
        const lower = next.weights[lift][1];
        assert.ok(lower < floor, `${next.key} second attempt ${lower} below ${floor}`);
        const refused = await desk.post("/api/set_attempt_weight",
          { competitor_id: next.id, lift_type: lift, attempt: 3, weight: lower });
        assert.equal(refused.status, 409, refused.text);
        assert.equal(refused.json.error, `Painoa ei voi muuttaa ${kg(lower)} kiloon: ${lifter.name} (LOT ${lifter.lot}) on jo `
          + `kutsuttu tai nostanut ${kg(floor)} kg. Kierroksen kuormaus- ja LOT-järjestystä ei saa siirtää taaksepäin.`);
      }
      if (group === B && lift === "deadlift" && attempt === 3 && position === 0) await extraAttempt(group, lifter);
    }

    // The lifter who just lifted the third deadlift repeats it: queued,
    // taken with a rest, decided by the referees while the round waits.
    async function extraAttempt(group, lifter) {
      const lift = "deadlift";
      const attempt = 3;
      const unreasoned = await desk.post("/api/secretary/extra_attempt", { competitor_id: lifter.id });
      assert.equal(unreasoned.status, 400, unreasoned.text);
      assert.equal(unreasoned.json.error, "Kirjaa uusintanoston syy.");
      const unknown = await desk.post("/api/secretary/extra_attempt", { competitor_id: "ei-ketaan", reason: "Tangon lastausvirhe" });
      assert.equal(unknown.status, 400, unknown.text);
      assert.equal(unknown.json.error, "Valittua kilpailijaa ei löytynyt.");

      let from = pushes.mark();
      const created = await desk.post("/api/secretary/extra_attempt", { competitor_id: lifter.id, reason: "Tangon lastausvirhe" });
      assert.equal(created.status, 201, created.text);
      assert.equal(created.json.message, "ok");
      const extra = created.json.extra_attempt;
      const { id, status, competitor_id, group_id, lift_type, placement, suggested_placement, rest_seconds, weight } = extra;
      assert.deepEqual(
        { status, competitor_id, group_id, lift_type, attempt: extra.attempt, weight, placement, suggested_placement, rest_seconds },
        { status: "pending", competitor_id: lifter.id, group_id: group.id, lift_type: lift, attempt, weight: lifter.weights[lift][2],
          placement: "immediate", suggested_placement: "immediate", rest_seconds: 180 });
      history.push("schedule_extra_attempt");
      await pushes.next("competition_flow_updated", { competition_phase: "competition_live" }, from, "extra attempt queued");

      let recommended = (await control()).recommended_action;
      assert.equal(recommended.action, "activate_extra_attempt", JSON.stringify(recommended));
      assert.equal(recommended.label, `Käynnistä uusintanosto: ${lifter.name}`);
      assert.equal(recommended.can_execute, true);
      from = pushes.mark();
      const taken = await ok(desk.post("/api/secretary/control/advance", {}));
      assert.equal(taken.json.executed_action, "activate_extra_attempt");
      history.push("activate_extra_attempt");
      lifter.results[lift][2] = null;
      const flow = await stagePushed(from, { group, lift, attempt, lifter: null, phase: "break" }, "extra attempt taken");
      assert.equal(flow.break_context.kind, "extra_attempt_rest");
      assert.equal(flow.break_context.reason, `Uusintanoston lepoaika: ${lifter.name}`);
      assert.equal(flow.break_context.duration_seconds, 180);
      assert.equal(flow.break_context.extra_attempt_id, id);

      // The rest never ends by itself; ended early, the lifter is on the platform.
      await endBreak(group, lift, attempt, lifter.id);
      recommended = (await control()).recommended_action;
      assert.equal(recommended.action, "await_extra_attempt", JSON.stringify(recommended));
      const held = await desk.post("/api/secretary/control/advance", { override_reason: OVERRIDE });
      assert.equal(held.status, 409, held.text);
      assert.equal(held.json.error, `Uusintanosto: ${lifter.name}`);

      const { from: decided, result } = await verdict(lifter, lift, attempt);
      const next = open(group, lift, attempt)[0];
      await called(decided, result, next.id, lift, attempt, "after the extra attempt");
      const stored = (await control()).extra_attempts.find((entry) => entry.id === id);
      assert.equal(stored.status, "completed");
    }

    // ---- the meet ----

    // One round of one group, and what its end brings.
    async function liftRound(group, lift, attempt) {
      for (let position = 0; ; position++) {
        const lifter = open(group, lift, attempt)[0];
        await beforeVerdict(group, lift, attempt, position);
        const what = `${lifter.key} ${lift} ${attempt}`;
        const { from, result } = await verdict(lifter, lift, attempt);
        const next = open(group, lift, attempt)[0];
        if (next) {
          await called(from, result, next.id, lift, attempt, what);
          if (attempt === 1 && position === 0) await lapse(lifter, lift, attempt, false);
          else if (attempt < 3) await declare(lifter, lift, attempt);
          await afterVerdict(group, lift, attempt, position, lifter);
          continue;
        }
        if (attempt < 3) {
          // The round waits for the last declaration; its end starts the rest.
          await called(from, result, null, lift, attempt, what);
          const recommended = (await control()).recommended_action;
          assert.equal(recommended.action, "wait_declarations", JSON.stringify(recommended));
          assert.match(recommended.label, /^Odota korotuslaput \d\d:\d\d$/);
          assert.ok(recommended.remaining_seconds > 0 && recommended.remaining_seconds <= 60, JSON.stringify(recommended));
          const ending = attempt === 1 ? await lapse(lifter, lift, attempt, true) : await declare(lifter, lift, attempt);
          const flow = await stagePushed(ending, { group, lift, attempt: attempt + 1, lifter: null, phase: "break" },
            `${group.name} ${lift} rest before round ${attempt + 1}`);
          history.push("advance_round_auto");
          assert.equal(flow.break_context.kind, "compensatory_round");
          assert.equal(flow.break_context.reason, `IPF/OKPA-tasausaika 3 min ennen kierrosta ${attempt + 1} (3 nostajaa)`);
          assert.equal(flow.break_context.duration_seconds, 180);
          assert.equal(flow.last_transition_by, "system:auto_round");
          await checkWeights(group, lift);
          await endBreak(group, lift, attempt + 1);
          return;
        }
        if (group === B && lift !== "deadlift") {
          // The lift-change break starts by itself, on the next lift of the first group.
          const nextLift = LIFTS[LIFTS.indexOf(lift) + 1];
          const flow = await stagePushed(from, { group: A, lift: nextLift, attempt: 1, lifter: null, phase: "break" },
            `break before ${nextLift}`);
          history.push("start_break_auto");
          assert.equal(flow.break_context.kind, "discipline_change");
          assert.equal(flow.break_context.reason, `Lajinvaihtotauko ennen lajia ${LIFT_LABELS[nextLift]}`);
          assert.equal(flow.break_context.duration_seconds, 600);
          assert.equal(flow.last_transition_by, "system:auto_stage");
          await endBreak(A, nextLift, 1);
          return;
        }
        // The next group, or the awards, wait for the secretary.
        await called(from, result, null, lift, attempt, what);
        if (group === A) {
          const recommended = (await control()).recommended_action;
          assert.equal(recommended.action, "next_group", JSON.stringify(recommended));
          assert.equal(recommended.label, "Siirry ryhmään Ryhmä B");
          const moved = pushes.mark();
          const answer = await ok(desk.post("/api/secretary/control/advance", {}));
          assert.equal(answer.json.executed_action, "next_group");
          history.push("next_group");
          await stagePushed(moved, { group: B, lift, attempt: 1, lifter: open(B, lift, 1)[0].id, phase: "competition_live" },
            `${lift} of Ryhmä B`);
        }
        return;
      }
    }

    // "Käynnistä kilpailu": squat of the first group, its lightest lifter called.
    let recommended = (await control()).recommended_action;
    assert.equal(recommended.action, "start_competition", JSON.stringify(recommended));
    let from = pushes.mark();
    let answer = await ok(desk.post("/api/secretary/control/advance", {}));
    assert.equal(answer.json.executed_action, "start_competition");
    history.push("start_competition");
    await stagePushed(from, { group: A, lift: "squat", attempt: 1, lifter: byKey.A3.id, phase: "competition_live" }, "start");

    for (const lift of LIFTS) {
      for (const group of [A, B]) {
        for (let attempt = 1; attempt <= 3; attempt++) await liftRound(group, lift, attempt);
      }
    }

    recommended = (await control()).recommended_action;
    assert.equal(recommended.action, "awards", JSON.stringify(recommended));
    from = pushes.mark();
    answer = await ok(desk.post("/api/secretary/control/advance", {}));
    assert.equal(answer.json.executed_action, "awards");
    history.push("awards");
    await stagePushed(from, { group: B, lift: "deadlift", attempt: 3, lifter: null, phase: "finished" }, "awards");
    const resumed = await desk.post("/api/secretary/control/resume", {});
    assert.equal(resumed.status, 409, resumed.text);
    assert.equal(resumed.json.error, "Päätettyä kilpailua ei käynnistetä uudelleen ilman uuden kilpailutilan luontia.");

    const delays = callDelays.map((entry) => entry.ms).sort((a, b) => a - b);
    const median = delays[Math.floor(delays.length / 2)];
    const slowest = callDelays.reduce((a, b) => (b.ms > a.ms ? b : a));
    assert.ok(median <= 200, `next lifter called a median ${Math.round(median)} ms after the result ` +
      `(slowest ${slowest.what}: ${Math.round(slowest.ms)} ms)`);

    const before = (await ok(desk.get("/api/secretary/control"))).json;
    assert.deepEqual(before.secretary_control.transition_history.map((entry) => entry.action), history);
    assert.equal(before.competition_flow.completed_group_phases.length, 6);
    for (const lift of LIFTS) {
      await checkWeights(A, lift);
      await checkWeights(B, lift);
    }

    // A declaration window and a clock running when the program stops.
    await ok(desk.post("/api/start_countdown", { duration: 600 }));
    await ok(desk.post("/api/declaration_countdown/start", { competitor_id: byKey.A1.id, lift_type: "squat", attempt: 1 }));
    const running = (await ok(desk.get("/api/active_state"))).json;
    assert.ok(running.countdown_end_ts > 0);
    assert.equal(running.declaration_countdowns.length, 1);
    pushes.settle();

    socket.close();
    socket = undefined;
    await server.stop();
    server = await startServer(data);
    const again = httpClient(server.url);
    await ok(again.post("/api/login", SECRETARY));
    const reloaded = (await ok(again.get("/api/secretary/control"))).json;
    assert.equal(reloaded.competition_flow.competition_phase, "finished");
    assert.deepEqual(reloaded.competition_flow.completed_group_phases, before.competition_flow.completed_group_phases);
    assert.deepEqual(reloaded.secretary_control.schedule.map((entry) => entry.status), Array(6).fill("completed"));
    assert.deepEqual(reloaded.secretary_control.transition_history, before.secretary_control.transition_history);
    const active = (await ok(again.get("/api/active_state"))).json;
    assert.deepEqual(active.declaration_countdowns, []);
    assert.equal(active.countdown_end_ts, null);
    assert.equal(active.countdown_paused_remaining, null);
  } finally {
    socket?.close();
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
