// Referee lights end to end: the server program, judges and their seats set
// up over HTTP, a group taken live through the flow routes, three web
// referees lighting the attempt, and a Socket.IO client of the official
// library receiving the result before the next lifter follows. A restart
// keeps the register, the seats and the lights.
// ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ADMIN_PASSWORD, connect, httpClient, ok, startServer, watch, within } from "./harness.mjs";

const PASSWORD = "tuomari-salasana-123";

test("three web referees decide a live attempt, the result is pushed and the next lifter follows; a restart keeps it", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-refereeing-e2e-"));
  let server = await startServer(data);
  let socket;
  try {
    socket = await connect(server.url);
    const desk = httpClient(server.url);
    await ok(desk.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));

    // Three referee accounts, their judges and confirmed seats.
    const seats = ["judge_left", "judge_main", "judge_right"];
    const referees = [];
    for (let i = 0; i < 3; i++) {
      const username = `tuomari${i + 1}`;
      await ok(desk.post("/api/users", { username, password: PASSWORD, role: "judge" }));
      const judge = (await ok(desk.post("/api/judges", { name: `Tuomari ${i + 1}`, level: "K1", username }))).json.judge;
      assert.equal(judge.assignment_count, 0);
      await ok(desk.post("/api/judge_assignments", { judge_id: judge.id, task_role: seats[i], status: "asked" }));
      const client = httpClient(server.url);
      await ok(client.post("/api/login", { username, password: PASSWORD }));
      const mine = (await ok(client.get("/api/judge/me/assignments"))).json;
      assert.equal(mine.length, 1);
      await ok(client.post("/api/judge_assignments/respond", { assignment_id: mine[0].id, response: "confirmed" }));
      referees.push(client);
    }

    // Two weighed-in lifters in one group, taken live.
    const group = (await ok(desk.post("/api/group", { name: "Ryhmä 1", discipline: "powerlifting", max_size: 14 }))).json.id;
    const ids = [];
    for (const [first, weight] of [["Onni", 150], ["Eero", 160]]) {
      const created = await ok(desk.post("/api/quick_competitor", {
        first_name: first, last_name: "Laine", gender: "male", body_weight: "82,4", category_id: "M_Miehet_83_PL",
        club_name: "Oulun Atleettiklubi", squat_start: weight, bench_start: 110, deadlift_start: 200, group_id: group,
      }));
      const id = created.json.competitor.id;
      await ok(desk.post("/api/set_attempt_weight", { competitor_id: id, lift_type: "squat", attempt: 1, weight }));
      ids.push(id);
    }
    await ok(desk.post("/api/secretary/select_group", { group_id: group, lift_type: "squat", attempt: 1 }));
    let active = (await ok(desk.get("/api/active_state"))).json;
    if (active.active_lifter_id !== ids[0]) {
      await ok(desk.post("/api/secretary/set_active_lifter", { competitor_id: ids[0] }));
      active = (await ok(desk.get("/api/active_state"))).json;
    }
    assert.equal(active.active_lifter_id, ids[0]);

    const light = (i, decision) => referees[i].post("/api/judge_decision",
      { competitor_id: ids[0], lift_type: "squat", attempt_number: 1, decision });
    const pushes = watch(socket, ["attempt_result", "active_lifter_changed"]);
    assert.deepEqual((await ok(light(0, "good"))).json.finalize_result, { completed: false });
    await ok(light(1, "good"));
    const third = await ok(light(2, "red"));
    assert.deepEqual(third.json.finalize_result, {
      completed: true, result: "good", weight: 150, jury_review_id: `jury-review:${ids[0]}:squat:1`,
    });
    const [[, result], [, next]] = await within(5000, pushes, "result and next lifter");
    assert.equal(result.competitor_id, ids[0]);
    assert.deepEqual(result.decisions, ["good", "good", "red"]);
    assert.equal(typeof result.event_id, "string");
    assert.equal(next.competitor_id, ids[1]);
    const locked = await light(2, "good");
    assert.equal(locked.status, 400);
    assert.equal(locked.json.error, "Kaikki tuomiot on annettu ja tulos on lukittu.");

    // A restart keeps the register, the seats and the lights.
    socket.disconnect();
    await server.stop();
    server = await startServer(data);
    const again = httpClient(server.url);
    await ok(again.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    const judges = (await ok(again.get("/api/judges"))).json;
    assert.deepEqual(judges.map((j) => j.confirmed_assignment_count), [1, 1, 1]);
    const competitors = (await ok(again.get("/api/competitors"))).json;
    const lifter = (Array.isArray(competitors) ? competitors : competitors.competitors).find((c) => c.id === ids[0]);
    assert.deepEqual(lifter.decisions.squat[0], ["good", "good", "red"]);
    const referee = httpClient(server.url);
    await ok(referee.post("/api/login", { username: "tuomari2", password: PASSWORD }));
    const duplicate = await ok(referee.post("/api/judge_decision",
      { competitor_id: ids[0], lift_type: "squat", attempt_number: 1, decision: "good" }));
    assert.equal(duplicate.json.duplicate, true);
  } finally {
    socket?.disconnect();
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
