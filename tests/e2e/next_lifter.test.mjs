// The meet never stays on a finished lifter, through the server program: a
// correction of the third light that lands inside the next-lifter delay, and
// a server killed inside that delay, both still bring the next lifter; the
// last declaration window of a round that runs out is closed with its pushes
// before the round moves on.
// ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  ADMIN_PASSWORD, addGroup, addOfficials, addReadyLifter, connect, httpClient, loginOfficials, ok, recordPushes, startServer,
} from "./harness.mjs";


// A live squat round of `count` lifters, 100 kg, 110 kg, ... with lots 1, 2,
// ..., so they lift in that order; the first on the platform. Answers the
// desk, the referees, the group and the lifters in lifting order.
async function liveRound(server, count = 2) {
  const office = httpClient(server.url);
  await ok(office.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
  await addOfficials(office);
  const group = await addGroup(office, "Ryhmä A");
  const names = [["Aino", "Aalto"], ["Eero", "Eskola"], ["Helmi", "Hakala"], ["Ilona", "Ilves"], ["Juho", "Jokela"],
    ["Kalle", "Koski"], ["Lauri", "Laine"], ["Mikko", "Mäkelä"], ["Noora", "Nieminen"], ["Oona", "Ojala"],
    ["Pekka", "Peltonen"], ["Riikka", "Rantala"], ["Sami", "Salo"]];
  const lifters = [];
  for (let i = 0; i < count; i++) {
    lifters.push(await addReadyLifter(office, {
      first_name: names[i][0], last_name: names[i][1], group_id: group, lot_no: i + 1,
      squat_start: 100 + 10 * i, bench_start: 70, deadlift_start: 120,
    }));
  }
  const { desk, referees } = await loginOfficials(server.url);
  const started = await ok(desk.post("/api/secretary/control/advance", {}));
  assert.equal(started.json.executed_action, "start_competition");
  const active = (await ok(desk.get("/api/active_state"))).json;
  assert.equal(active.active_lifter_id, lifters[0].id);
  return { desk, referees, group, lifters, first: lifters[0], second: lifters[1] };
}

// The state file holds three lights for the lifter's first squat.
function rowSaved(stateFile, id) {
  let saved;
  try {
    saved = JSON.parse(readFileSync(stateFile, "utf8"));
  } catch {
    return false;  // being replaced
  }
  const competitors = Array.isArray(saved.competitors) ? saved.competitors : Object.values(saved.competitors ?? {});
  const row = competitors.find((c) => c.id === id)?.decisions?.squat?.[0];
  return Array.isArray(row) && row.length === 3 && row.every((light) => light !== null);
}

// Both scenarios below need a step that lands inside the 0.05 s delay after
// an answer; on a busy machine the delay may be over first. Such a try proves
// nothing either way, so the scenario is tried again on the next lifter: up
// to twelve times, which a full test run on a loaded machine needs.
const TRIES = 12;

// The three referee lights of the lifter's squat in the round; answers the
// third light's answer.
async function lights(referees, lifter, attempt, decisions) {
  let answer;
  for (let slot = 0; slot < 3; slot++) {
    answer = await ok(referees[slot].post("/api/judge_decision",
      { competitor_id: lifter.id, lift_type: "squat", attempt_number: attempt, decision: decisions[slot] }));
  }
  assert.equal(answer.json.finalize_result.completed, true, answer.text);
  return answer;
}

// The active lifter the server holds, asked until it is `expected` or 3 s
// have gone; answers the last one seen.
async function activeLifterBecomes(client, expected) {
  const until = performance.now() + 3000;
  for (;;) {
    const seen = (await ok(client.get("/api/active_state"))).json.active_lifter_id;
    if (seen === expected || performance.now() > until) return seen;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// The same for the active lifter the state file holds.
async function savedActiveLifterBecomes(stateFile, expected) {
  const until = performance.now() + 3000;
  for (;;) {
    let seen;
    try {
      seen = JSON.parse(readFileSync(stateFile, "utf8")).active.active_lifter_id;
    } catch {
      seen = undefined;  // being replaced
    }
    if (seen === expected || performance.now() > until) return seen;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

test("a corrected third light inside the next-lifter delay still calls the next lifter, once", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-next-lifter-e2e-"));
  const server = await startServer(data);
  let socket;
  try {
    const { desk, referees, lifters } = await liveRound(server, TRIES + 1);
    socket = await connect(server.url);
    const pushes = recordPushes(socket);
    let inside = 0;
    for (let i = 0; i < TRIES && !inside; i++) {
      const [lifter, next] = [lifters[i], lifters[i + 1]];
      const from = pushes.mark();
      await lights(referees, lifter, 1, ["good", "good", "red"]);
      // At once, inside the delay: the secretary corrects the red light.
      const corrected = await ok(desk.post("/api/admin_judge_decision",
        { competitor_id: lifter.id, lift_type: "squat", attempt_number: 1, decision: "good", slot: 2 }));
      assert.equal(corrected.json.finalize_result.corrected, true, corrected.text);
      const correction = await pushes.next("attempt_result_corrected", { competitor_id: lifter.id, result: "good" }, from);
      const called = await pushes.next("active_lifter_changed", { competitor_id: next.id, lift_type: "squat", attempt: 1 },
        from, "next lifter after the correction");
      if (correction.index < called.index) inside = i + 1;
    }
    pushes.settle();
    assert.ok(inside, `no correction landed inside the delay in ${TRIES} tries (machine too busy)`);
    const next = lifters[inside];
    assert.equal((await ok(desk.get("/api/active_state"))).json.active_lifter_id, next.id);
    assert.equal(await savedActiveLifterBecomes(server.stateFile, next.id), next.id);
    // The next lifter's lights are taken.
    const light = await ok(referees[0].post("/api/judge_decision",
      { competitor_id: next.id, lift_type: "squat", attempt_number: 1, decision: "good" }));
    assert.deepEqual(light.json.finalize_result, { completed: false });
  } finally {
    socket?.close();
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});

test("a server killed inside the next-lifter delay calls the next lifter after its restart", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-next-lifter-kill-e2e-"));
  let server = await startServer(data);
  try {
    const { lifters } = await liveRound(server, TRIES + 1);
    let { referees } = await loginOfficials(server.url);
    let inside = 0;
    for (let i = 0; i < TRIES && !inside; i++) {
      const light = (slot, decision) => referees[slot].post("/api/judge_decision",
        { competitor_id: lifters[i].id, lift_type: "squat", attempt_number: 1, decision });
      await ok(light(0, "good"));
      await ok(light(1, "good"));
      // Killed as soon as the state file holds the third light, before its
      // answer: the call of the next lifter is saved only after it.
      const third = light(2, "red").catch(() => null);
      while (!rowSaved(server.stateFile, lifters[i].id)) await new Promise((resolve) => setImmediate(resolve));
      server.proc.child.kill("SIGKILL");
      await server.proc.exited;
      await third;
      const killed = JSON.parse(readFileSync(server.stateFile, "utf8"));
      if (killed.active.active_lifter_id === lifters[i].id) inside = i + 1;
      server = await startServer(data);
      if (!inside) ({ referees } = await loginOfficials(server.url));
    }
    assert.ok(inside, `no kill landed inside the delay in ${TRIES} tries (machine too busy)`);
    const next = lifters[inside];
    assert.equal(await activeLifterBecomes(httpClient(server.url), next.id), next.id);
    // The call is saved just after memory holds it.
    assert.equal(await savedActiveLifterBecomes(server.stateFile, next.id), next.id);
  } finally {
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});

test("the last window of a round that runs out is closed with its pushes before the round moves on", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-round-window-e2e-"));
  const server = await startServer(data);
  let socket;
  try {
    const { desk, referees, group, first, second } = await liveRound(server);
    socket = await connect(server.url);
    const pushes = recordPushes(socket);
    let from = pushes.mark();
    await lights(referees, first, 1, ["good", "good", "good"]);
    await pushes.next("active_lifter_changed", { competitor_id: second.id, lift_type: "squat", attempt: 1 }, from);
    await ok(desk.post("/api/set_attempt_weight", { competitor_id: first.id, lift_type: "squat", attempt: 2, weight: 105 }));
    await pushes.next("declaration_cleared", { competitor_id: first.id, lift_type: "squat", attempt: 1 }, from);
    from = pushes.mark();
    await lights(referees, second, 1, ["good", "red", "red"]);
    // The round waits for the last declaration.
    await pushes.next("active_lifter_changed", { competitor_id: null, lift_type: "squat", attempt: 1 }, from);
    const waiting = (await ok(desk.get("/api/secretary/control"))).json.secretary_control.recommended_action;
    assert.equal(waiting.action, "wait_declarations", JSON.stringify(waiting));

    from = pushes.mark();
    await ok(desk.post("/api/declaration_countdown/adjust",
      { delta: -120, competitor_id: second.id, lift_type: "squat", attempt: 1 }));
    const window = { competitor_id: second.id, lift_type: "squat", attempt: 1 };
    const [, , closed, advanced] = await pushes.inOrder(from, [
      ["declaration_countdown_stop", window],
      ["declaration_cleared", window],
      ["declaration_windows_updated", { reason: "cleared", declaration_countdowns: [] }],
      ["round_advanced", { group_id: group, lift_type: "squat", attempt: 2 }],
    ], "the window runs out at the end of the round");
    pushes.settle();
    const updates = pushes.entries.slice(closed.index, advanced.index).filter((entry) => entry.event === "update_competitors");
    assert.equal(updates.length, 1, "one competitor update for the entered default, between the two");

    const active = (await ok(desk.get("/api/active_state"))).json;
    assert.deepEqual(active.declaration_countdowns, []);
    assert.equal(active.declaration_countdown_competitor_id, null);
    const list = (await ok(desk.get("/api/competitors"))).json;
    const stored = (Array.isArray(list) ? list : list.competitors).find((c) => c.id === second.id);
    assert.equal(Number(stored.attempts.squat[1]), 110);
  } finally {
    socket?.close();
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
