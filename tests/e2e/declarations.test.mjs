// Declaration windows end to end: the server program, the secretary's desk
// over HTTP and a Socket.IO client of the official library. A window is
// started and announced, moved to now, runs out into its default within a
// second or so, and a restart starts with no window open.
// ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ADMIN_PASSWORD, connect, httpClient, ok, startServer, watch, within } from "./harness.mjs";

const nowSeconds = () => Math.floor(Date.now() / 1000);

test("a started window is announced, moved to now and runs out into its default; a restart opens none", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-declarations-e2e-"));
  let server = await startServer(data);
  let socket;
  try {
    socket = await connect(server.url);
    const desk = httpClient(server.url);
    await ok(desk.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    const group = (await ok(desk.post("/api/group", { name: "Ryhmä 1", discipline: "powerlifting", max_size: 14 })))
      .json.id;
    const created = await ok(desk.post("/api/quick_competitor", {
      first_name: "Onni", last_name: "Laine", gender: "male", body_weight: "82,4", category_id: "M_Miehet_83_PL",
      club_name: "Oulun Atleettiklubi", squat_start: 160, bench_start: 110, deadlift_start: 200, group_id: group,
    }));
    const id = created.json.competitor.id;
    await ok(desk.post("/api/set_attempt_weight", { competitor_id: id, lift_type: "squat", attempt: 1, weight: "160" }));

    const triple = { competitor_id: id, lift_type: "squat", attempt: 1 };
    const startPushes = watch(socket, ["declaration_countdown_start", "declaration_windows_updated",
      "declaration_windows_updated"]);
    const started = await ok(desk.post("/api/declaration_countdown/start", triple));
    assert.equal(started.json.message, "ok");
    assert.ok(Math.abs(started.json.end_ts - (nowSeconds() + 60)) <= 2, `end_ts ${started.json.end_ts}`);
    assert.equal(started.json.declaration_countdowns.length, 1);
    assert.equal(started.json.declaration_countdowns[0].lift_label, "Kyykky");
    assert.equal(started.json.declaration_countdowns[0].suggested_weight, 160);
    const [[, start], [, first], [, second]] = await within(5000, startPushes, "start");
    assert.equal(start.competitor_id, id);
    assert.equal(start.end_ts, started.json.end_ts);
    assert.match(start.window_id, /^[0-9a-f-]{36}$/);
    assert.deepEqual([first.reason, second.reason], ["started", "scheduled"]);

    // Moved to now: the default comes within about a second, once.
    const runOut = watch(socket, ["declaration_countdown_adjust", "declaration_windows_updated",
      "declaration_countdown_stop", "declaration_cleared", "declaration_windows_updated", "update_competitors"]);
    const moved = await ok(desk.post("/api/declaration_countdown/adjust", { delta: -120, ...triple }));
    assert.equal(moved.json.delta, -120);
    assert.ok(Math.abs(moved.json.end_ts - nowSeconds()) <= 1, `end_ts ${moved.json.end_ts}`);
    const ranOut = await within(3000, runOut, "run-out");
    assert.equal(ranOut[0][1].end_ts, moved.json.end_ts);
    assert.equal(ranOut[1][1].reason, "adjusted");
    assert.deepEqual(ranOut[2][1], { ...triple, windowId: start.window_id });
    assert.equal(ranOut[4][1].reason, "cleared");
    assert.deepEqual(ranOut[4][1].declaration_countdowns, []);
    const active = (await ok(desk.get("/api/active_state"))).json;
    assert.deepEqual(active.declaration_countdowns, []);
    const competitors = (await ok(desk.get("/api/competitors"))).json;
    const lifter = (Array.isArray(competitors) ? competitors : competitors.competitors).find((c) => c.id === id);
    assert.equal(lifter.attempts.squat[1], 160);

    // A window open at a restart is gone afterwards.
    await ok(desk.post("/api/declaration_countdown/start", { competitor_id: id, lift_type: "squat", attempt: 2 }));
    assert.equal((await ok(desk.get("/api/active_state"))).json.declaration_countdowns.length, 1);
    socket.disconnect();
    await server.stop();
    server = await startServer(data);
    const after = (await ok(httpClient(server.url).get("/api/active_state"))).json;
    assert.deepEqual(after.declaration_countdowns, []);
    assert.equal(after.declaration_countdown_competitor_id, null);
  } finally {
    socket?.disconnect();
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
