// The secretary's operations tools end to end: the server program over a
// fresh data folder, HTTP calls as a browser makes them and a Socket.IO client
// of the official library watching the pushes. An exceptional add, a
// checkpoint, a sensitive delete that leaves its own checkpoint, a restore
// with its pushes, and a screen that is approved and commanded.
// ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { io } from "socket.io-client";
import { ADMIN_PASSWORD, httpClient, ok, startServer as startProgram, watch } from "./harness.mjs";

// The program over a fresh folder, removed again when it stops.
async function startServer() {
  const data = mkdtempSync(join(tmpdir(), "rakto-operations-e2e-"));
  const server = await startProgram(data);
  return {
    url: server.url,
    async stop() {
      await server.stop();
      rmSync(data, { recursive: true, force: true });
    },
  };
}

test("exceptional add, checkpoint, sensitive delete, restore and a commanded screen", async () => {
  const server = await startServer();
  const socket = io(server.url, { transports: ["websocket"], reconnection: false, forceNew: true });
  try {
    await new Promise((resolve, reject) => {
      socket.once("connect", resolve);
      socket.once("connect_error", reject);
    });
    const desk = httpClient(server.url);
    await ok(desk.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    const group = (await ok(desk.post("/api/group", { name: "Ryhmä 1", discipline: "powerlifting", max_size: 14 })))
      .json.id;

    // An exceptional add: preview, then the confirmation and its pushes.
    const preview = await ok(
      desk.post("/api/operations/preview", {
        action: "add",
        reason: "Jälki-ilmoittautuminen hyväksytty",
        eligibility_confirmed: true,
        group_id: group,
        fields: {
          first_name: "Onni",
          last_name: "Laine",
          gender: "male",
          birth_year: 1995,
          body_weight: "82,4",
          category_id: "M_Miehet_83_PL",
          competition_mode: "classic_pl",
          club_name: "Oulun Atleettiklubi",
          squat_start: 160,
        },
      }),
    );
    assert.equal(preview.json.token.length, 43);
    assert.equal(preview.json.expires_in, 300);
    const addPushes = watch(socket, ["update_competitors", "update_groups", "competition_flow_updated",
      "operations_state_changed"]);
    const applied = await ok(desk.post("/api/operations/apply", { token: preview.json.token, confirm: true }));
    assert.deepEqual(applied.json, { ok: true });
    const pushed = await addPushes;
    const version = pushed[3][1].version;
    assert.match(version, /^[0-9a-f]{10}:.{20}$/);
    assert.equal(applied.headers.get("x-rakto-state-version"), version);

    let context = (await ok(desk.get("/api/operations/context"))).json;
    assert.equal(context.version, version);
    assert.equal(context.competitors.length, 1);
    const added = context.competitors[0];
    assert.equal(added.lot_no, 1);
    assert.deepEqual(context.groups[0].competitors, [added.id]);

    // A checkpoint, then a sensitive delete that keeps one of its own.
    const checkpoint = (await ok(desk.post("/api/operations/checkpoints", { reason: "Ennen poistoa" }))).json.id;
    await ok(desk.post("/api/competitors/delete_many", { competitor_ids: [added.id] }));
    context = (await ok(desk.get("/api/operations/context"))).json;
    assert.equal(context.competitors.length, 0);
    assert.equal(context.checkpoints[0].reason, "Ennen toimintoa /api/competitors/delete_many");
    assert.equal(context.checkpoints[1].reason, "Ennen poistoa");

    // Restore the checkpoint: a wrong word keeps the preview, the right one restores.
    const restorePreview = await ok(desk.post(`/api/operations/checkpoints/${checkpoint}/preview`));
    assert.equal(restorePreview.json.description, "Palautus: Ennen poistoa");
    const wrong = await desk.post("/api/operations/restore", {
      token: restorePreview.json.token, confirm: true, confirmation: "palauta" });
    assert.equal(wrong.status, 400);
    assert.equal(wrong.json.error, "Kirjoita PALAUTA vahvistaaksesi kilpailutilan korvaamisen.");
    const restorePushes = watch(socket, ["countdown_stop", "declaration_countdown_stop", "update_competitors",
      "update_groups", "competition_flow_updated", "operations_state_changed"]);
    const restored = await ok(desk.post("/api/operations/restore", {
      token: restorePreview.json.token, confirm: true, confirmation: "PALAUTA" }));
    assert.deepEqual(restored.json, { ok: true, paused: true });
    const restoredPushes = await restorePushes;
    assert.deepEqual(restoredPushes.map(([event]) => event), ["countdown_stop", "declaration_countdown_stop",
      "update_competitors", "update_groups", "competition_flow_updated", "operations_state_changed"]);
    context = (await ok(desk.get("/api/operations/context"))).json;
    assert.equal(context.competitors.length, 1);
    assert.equal(context.competition_flow.technical_pause.label, "Palautettu kilpailutila");
    assert.equal(context.active.active_lifter_id, null);
    assert.equal(context.checkpoints[0].reason, "Ennen palautusta");

    // A screen reports, is approved and switched to another view.
    const screen = httpClient(server.url);
    const first = await ok(screen.post("/api/displays/heartbeat", { id: "halli-1", panel: "scoreboard" }));
    const key = first.json.token;
    assert.equal(first.json.approved, false);
    assert.equal(first.json.server_version, context.version);
    await ok(desk.post("/api/operations/displays/halli-1/command", { action: "approve" }));
    await ok(desk.post("/api/operations/displays/halli-1/command", { action: "view", panel: "next" }));
    const carried = await ok(screen.post("/api/displays/heartbeat", {
      id: "halli-1", panel: "scoreboard", token: key, version: context.version }));
    assert.equal(carried.json.command.action, "view");
    assert.equal(carried.json.command.panel, "next");
    const listed = (await ok(desk.get("/api/operations/displays"))).json;
    assert.equal(listed[0].synchronized, true);
    assert.equal(listed[0].online, true);
    const acknowledged = await ok(screen.post("/api/displays/heartbeat", {
      id: "halli-1", panel: "next", token: key, ack: carried.json.command.id }));
    assert.equal(acknowledged.json.command, null);
  } finally {
    socket.disconnect();
    await server.stop();
  }
});
