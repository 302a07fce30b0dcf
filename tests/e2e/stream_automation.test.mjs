// The stream automation end to end: the desk saves and arms a preset on
// fixed camera feeds; taking a group live runs the stage signals, the
// attempt clock calls the lifter and three referee lights record the
// verdict, each switching the programme camera with its pushes on an
// official Socket.IO client; a restart keeps the document, the runtime and
// the venue presets and replays nothing; a new competition keeps the
// presets, disarmed.
// ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ADMIN_PASSWORD, connect, httpClient, ok, startServer, watch, within } from "./harness.mjs";

const PASSWORD = "tuomari-salasana-123";
const target = (camera, overlay) => [{ order: 1, camera, overlay }];
const PRESET = {
  name: "Main",
  rules: [
    { id: "start", order: 1, trigger: "competition_started", targets: target("side", "auto") },
    { id: "call", order: 2, trigger: "lifter_called", targets: target("front", "active_lifter") },
    { id: "good", order: 3, trigger: "verdict_recorded", conditions: { verdict: "good" }, targets: target("rear_high", "results") },
  ],
};

test("an armed preset follows the stage, the clock and the lights; a restart replays nothing", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-automation-e2e-"));
  let server = await startServer(data);
  let socket;
  try {
    socket = await connect(server.url);
    const desk = httpClient(server.url);
    await ok(desk.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));

    // Referees with confirmed seats, a group of two lifters.
    const seats = ["judge_left", "judge_main", "judge_right"];
    const referees = [];
    for (let i = 0; i < 3; i++) {
      const username = `tuomari${i + 1}`;
      await ok(desk.post("/api/users", { username, password: PASSWORD, role: "judge" }));
      const judge = (await ok(desk.post("/api/judges", { name: `Tuomari ${i + 1}`, level: "K1", username }))).json.judge;
      await ok(desk.post("/api/judge_assignments", { judge_id: judge.id, task_role: seats[i], status: "asked" }));
      const client = httpClient(server.url);
      await ok(client.post("/api/login", { username, password: PASSWORD }));
      const mine = (await ok(client.get("/api/judge/me/assignments"))).json;
      await ok(client.post("/api/judge_assignments/respond", { assignment_id: mine[0].id, response: "confirmed" }));
      referees.push(client);
    }
    const group = (await ok(desk.post("/api/group", { name: "Ryhmä 1", discipline: "powerlifting", max_size: 14 }))).json.id;
    const ids = [];
    for (const [first, weight] of [["Onni", 150], ["Eero", 160]]) {
      const created = await ok(desk.post("/api/quick_competitor", {
        first_name: first, last_name: "Laine", gender: "male", body_weight: "82,4", category_id: "M_Miehet_83_PL",
        squat_start: weight, bench_start: 110, deadlift_start: 200, group_id: group,
      }));
      ids.push(created.json.competitor.id);
      await ok(desk.post("/api/set_attempt_weight", { competitor_id: ids.at(-1), lift_type: "squat", attempt: 1, weight }));
    }

    // Fixed feeds and the armed preset.
    await ok(desk.patch("/api/stream_output_state", { camera_sources: {
      front: "http://127.0.0.1:5000/front.m3u8", side: "http://127.0.0.1:5000/side.m3u8",
      rear_high: "http://127.0.0.1:5000/rear.m3u8" } }));
    const saved = await ok(desk.post("/api/stream_automation/preset", { preset: PRESET, activate: true }));
    assert.equal(saved.json.message, "Esiasetus tallennettiin.");
    await ok(desk.patch("/api/stream_automation", { enabled: true }));
    const control = async () => (await ok(desk.get("/api/stream_control"))).json;

    // The group goes live: five stage signals, the start rule's camera.
    let seen = watch(socket, ["stream_automation_updated", "stream_output_updated"]);
    await ok(desk.post("/api/secretary/select_group", { group_id: group, lift_type: "squat", attempt: 1 }));
    let [[, status]] = await within(5000, seen, "stage pushes");
    let state = await control();
    assert.equal(state.stream_automation_last_result.event_revision, 5);
    assert.equal(state.stream_output_state.selected_camera, "side");
    assert.equal(status.enabled, true);

    // The clock calls the lifter.
    let active = (await ok(desk.get("/api/active_state"))).json.active_lifter_id;
    seen = watch(socket, ["stream_automation_updated", "stream_automation_updated", "stream_automation_updated"]);
    await ok(desk.post("/api/start_countdown", { duration: 60 }));
    await within(5000, seen, "clock pushes");
    state = await control();
    assert.equal(state.stream_output_state.selected_camera, "front");
    assert.equal(state.stream_output_state.overlay_mode, "active_lifter");
    assert.equal(state.stream_automation_last_result.trigger, "clock_started");

    // Three lights: the verdict's camera. The next lifter follows and the
    // automation hears that stage change too; wait for it before the restart.
    seen = watch(socket, ["stream_output_updated"]);
    const nextLifterSeen = new Promise((resolve) => {
      let called = false;
      const listener = (event) => {
        if (event === "active_lifter_changed") called = true;
        else if (called && event === "stream_automation_updated") {
          socket.offAny(listener);
          resolve();
        }
      };
      socket.onAny(listener);
    });
    for (let i = 0; i < 3; i++) {
      await ok(referees[i].post("/api/judge_decision", { competitor_id: active, lift_type: "squat", attempt_number: 1, decision: "good" }));
    }
    await within(5000, seen, "verdict push");
    await within(10000, nextLifterSeen, "next lifter's stage signal");
    const applied = await control();
    assert.equal(applied.stream_output_state.selected_camera, "rear_high");
    assert.equal(applied.stream_automation_last_result.trigger, "loading_started");
    const revision = applied.stream_automation_last_result.event_revision;

    // A restart keeps document, runtime and venue presets, and replays nothing.
    socket.close();
    socket = undefined;
    await server.stop();
    server = await startServer(data);
    const again = httpClient(server.url);
    await ok(again.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    const after = (await ok(again.get("/api/stream_control"))).json;
    assert.equal(after.stream_automation.enabled, true);
    assert.equal(after.stream_automation.active_preset, "Main");
    assert.equal(after.stream_automation_last_result.event_revision, revision);
    const venue = JSON.parse(readFileSync(join(data, "_stream_installation.runtime.json"), "utf8"));
    assert.equal(venue.stream_automation.presets[0].name, "Main");
    assert.equal(venue.stream_automation.enabled, false);

    // A new competition keeps the presets, disarmed.
    await ok(again.post("/api/competition/new", { name: "Uusi kisa" }));
    const fresh = (await ok(again.get("/api/stream_control"))).json;
    assert.equal(fresh.stream_automation.presets[0].name, "Main");
    assert.equal(fresh.stream_automation.enabled, false);
    assert.equal(fresh.stream_automation.active_preset, null);
    assert.equal(fresh.stream_automation_last_result, null);
  } finally {
    socket?.close();
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
