// The stream output and a camera phone end to end: the desk sets the stream
// (a platform key among it), pairs a phone of role camera, registers it to an
// angle; the phone heartbeats with its device token; an official Socket.IO
// client sees "stream_output_updated" (never the key) and
// "camera_companions_updated"; the renderer reads the public payload; a
// restart keeps the record, the registry and the venue file.
// ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ADMIN_PASSWORD, connect, httpClient, ok, startServer, watch, within } from "./harness.mjs";

const KEY = "yt-key-e2e-0123-4567";
const PHONE = "phone-e2e-camera-01";

test("a camera phone is paired, bound and heartbeating; pushes carry no key; a restart keeps it all", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-broadcast-e2e-"));
  let server = await startServer(data);
  let socket;
  try {
    const desk = httpClient(server.url);
    await ok(desk.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    socket = await connect(server.url);
    const pushes = [];
    socket.onAny((event, payload) => pushes.push([event, payload]));

    // The desk sets the programme and the platform key.
    let seen = watch(socket, ["stream_output_updated", "camera_companions_updated"]);
    const patched = await ok(desk.patch("/api/stream_output_state",
      { youtube_stream_key: KEY, manual_title: "SM-kisat", selected_camera: "front" }));
    assert.equal(patched.json.stream_output_state.youtube_stream_key, KEY);
    let [[, stream], [, cameras]] = await within(5000, seen, "patch pushes");
    assert.equal(stream.stream.manual_title, "SM-kisat");
    assert.deepEqual(Object.keys(cameras), ["generated_at", "online_count"]);

    // A phone of role camera is paired and registered to the front angle.
    const link = await ok(desk.post("/api/companion/pairings", { role: "camera" }));
    const pairing = new URL(link.json.deep_link).searchParams.get("token");
    const claimed = await ok(desk.post(`/api/companion/pairings/${pairing}/claim`, { device_id: PHONE }));
    const token = claimed.json.device_token;
    seen = watch(socket, ["camera_companions_updated", "stream_output_updated"]);
    const registered = await ok(desk.post("/api/camera_companions/register", { device_id: PHONE, camera_id: "front" }));
    assert.equal(registered.json.message, "Kameralaite lisättiin ja sidottiin kuvakulmaan.");
    await within(5000, seen, "registration pushes");

    // The phone reads its configuration and heartbeats with its Bearer token.
    const config = await fetch(`${server.url}/api/camera_companion/config?device_id=${PHONE}`);
    assert.equal(config.headers.get("cache-control"), "no-store");
    const view = await config.json();
    assert.equal(view.approved, true);
    assert.equal(view.assigned_camera_id, "front");
    const beat = (body, bearer) => fetch(`${server.url}/api/camera_companion/heartbeat`, {
      method: "POST",
      headers: { "Content-Type": "application/json", ...(bearer ? { Authorization: `Bearer ${bearer}` } : {}) },
      body: JSON.stringify({ device_id: PHONE, ...body }),
    });
    assert.equal((await beat({}, "")).status, 401);
    seen = watch(socket, ["camera_companions_updated", "stream_output_updated"]);
    const first = await beat({ publish_url: `webrtc://${PHONE}`, quality_preset: "540p" }, token);
    assert.equal(first.status, 200, await first.clone().text());
    [[, cameras], [, stream]] = await within(5000, seen, "heartbeat pushes");
    assert.equal(cameras.online_count, 1);
    assert.equal(stream.stream.primary.source_url, `webrtc://${PHONE}`);
    assert.equal(stream.stream.primary.source_kind, "webrtc");

    // The same heartbeat again pushes nothing.
    const count = pushes.length;
    assert.equal((await beat({ publish_url: `webrtc://${PHONE}`, quality_preset: "540p" }, token)).status, 200);
    const marker = watch(socket, ["stream_output_updated"]);
    await ok(desk.patch("/api/stream_output_state", {}));
    await within(5000, marker, "marker");
    assert.deepEqual(pushes.slice(count).map(([event]) => event)[0], "stream_output_updated");

    // The renderer's public payload, without login and without the key.
    const rendered = await fetch(`${server.url}/api/public/stream_output`);
    assert.equal(rendered.headers.get("cache-control"), "no-store");
    const payload = await rendered.json();
    assert.deepEqual(Object.keys(payload),
      ["generated_at", "flow", "competition_flow", "stream", "overlay", "results", "camera_companions"]);
    assert.deepEqual(payload.camera_companions, { online_count: 1, registered_count: 1 });
    for (const [event, body] of pushes) assert.ok(!JSON.stringify(body).includes(KEY), event);
    assert.ok(!JSON.stringify(payload).includes(KEY));

    // A restart keeps the record, the registry and the venue file.
    const venue = JSON.parse(readFileSync(join(data, "_stream_installation.runtime.json"), "utf8"));
    assert.equal(venue.stream_output_state.youtube_stream_key, KEY);
    assert.equal(venue.stream_output_state.camera_sources.front, `webrtc://${PHONE}`);
    assert.ok(venue.camera_companions[PHONE]);
    socket.close();
    socket = undefined;
    await server.stop();
    server = await startServer(data);
    const again = httpClient(server.url);
    await ok(again.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    const registry = (await ok(again.get("/api/camera_companions"))).json;
    assert.equal(registry.companions.length, 1);
    assert.equal(registry.companions[0].device_id, PHONE);
    assert.equal(registry.companions[0].bound_camera_id, "front");
    assert.equal(registry.companions[0].active_quality_preset, "540p");
    assert.equal(registry.stream_output_state.manual_title, "SM-kisat");
    assert.equal(registry.stream_output_state.youtube_stream_key, KEY);
    assert.equal(registry.stream_output_state.camera_sources.front, `webrtc://${PHONE}`);
    assert.deepEqual(JSON.parse(readFileSync(join(data, "_stream_installation.runtime.json"), "utf8")).stream_output_state,
      venue.stream_output_state);
    // The phone's token still counts after the restart.
    assert.equal((await beat({}, token)).status, 200);
  } finally {
    socket?.close();
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
