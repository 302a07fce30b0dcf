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
import { ADMIN_PASSWORD, addGroup, addReadyLifter, connect, httpClient, ok, recordPushes, startServer } from "./harness.mjs";

const SECRETARY = { username: "sihteeri", password: "sihteerin-salasana-1" };
const REFEREES = [
  { username: "vasen", role: "judge_left" },
  { username: "paa", role: "judge_main" },
  { username: "oikea", role: "judge_right" },
];
const REFEREE_PASSWORD = "tuomarin-salasana-12";

// A live squat round of two lifters: Aino (100 kg, lot 1) on the platform,
// Eero (110 kg, lot 2) next. Answers the desk, the referees and the lifters.
async function liveRound(server) {
  const office = httpClient(server.url);
  await ok(office.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
  await ok(office.post("/api/users", { ...SECRETARY, role: "secretary" }));
  for (const { username, role } of REFEREES) {
    await ok(office.post("/api/users", { username, password: REFEREE_PASSWORD, role }));
  }
  const group = await addGroup(office, "Ryhmä A");
  const lifters = [];
  for (const [first, last, lot, squat] of [["Aino", "Aalto", 1, 100], ["Eero", "Eskola", 2, 110]]) {
    lifters.push(await addReadyLifter(office, {
      first_name: first, last_name: last, group_id: group, lot_no: lot,
      squat_start: squat, bench_start: 70, deadlift_start: 120,
    }));
  }
  const desk = httpClient(server.url);
  await ok(desk.post("/api/login", SECRETARY));
  const referees = [];
  for (const { username } of REFEREES) {
    const referee = httpClient(server.url);
    await ok(referee.post("/api/login", { username, password: REFEREE_PASSWORD }));
    referees.push(referee);
  }
  const started = await ok(desk.post("/api/secretary/control/advance", {}));
  assert.equal(started.json.executed_action, "start_competition");
  const active = (await ok(desk.get("/api/active_state"))).json;
  assert.equal(active.active_lifter_id, lifters[0].id);
  return { desk, referees, group, first: lifters[0], second: lifters[1] };
}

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

test("a corrected third light inside the next-lifter delay still calls the next lifter, once", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-next-lifter-e2e-"));
  const server = await startServer(data);
  let socket;
  try {
    const { desk, referees, first, second } = await liveRound(server);
    socket = await connect(server.url);
    const pushes = recordPushes(socket);
    const from = pushes.mark();
    await lights(referees, first, 1, ["good", "good", "red"]);
    // At once, inside the delay: the secretary corrects the red light.
    const corrected = await ok(desk.post("/api/admin_judge_decision",
      { competitor_id: first.id, lift_type: "squat", attempt_number: 1, decision: "good", slot: 2 }));
    assert.equal(corrected.json.finalize_result.corrected, true, corrected.text);

    const correction = await pushes.next("attempt_result_corrected", { competitor_id: first.id, result: "good" }, from);
    const called = await pushes.next("active_lifter_changed", { competitor_id: second.id, lift_type: "squat", attempt: 1 },
      from, "next lifter after the correction");
    assert.ok(correction.index < called.index, "the correction came after the next lifter: not inside the delay");
    pushes.settle();
    assert.equal((await ok(desk.get("/api/active_state"))).json.active_lifter_id, second.id);
    const saved = JSON.parse(readFileSync(server.stateFile, "utf8"));
    assert.equal(saved.active.active_lifter_id, second.id);
    // The next lifter's lights are taken.
    const light = await ok(referees[0].post("/api/judge_decision",
      { competitor_id: second.id, lift_type: "squat", attempt_number: 1, decision: "good" }));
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
    const { first, second, referees } = await liveRound(server);
    await lights(referees, first, 1, ["good", "good", "red"]);
    // The light is saved before its answer; the call of the next lifter is not.
    server.proc.child.kill("SIGKILL");
    await server.proc.exited;
    const killed = JSON.parse(readFileSync(server.stateFile, "utf8"));
    assert.equal(killed.active.active_lifter_id, first.id, "the next lifter was called before the kill");

    server = await startServer(data);
    const again = httpClient(server.url);
    assert.equal(await activeLifterBecomes(again, second.id), second.id);
    const saved = JSON.parse(readFileSync(server.stateFile, "utf8"));
    assert.equal(saved.active.active_lifter_id, second.id);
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
