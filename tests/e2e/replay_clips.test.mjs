// A replay clip end to end: three referees decide a live attempt, the camera
// phone of the replay angle uploads its clip with the attempt's event id and
// its device token, the screens hear of it, the clip is served publicly by
// id, and a restart still serves it.
// ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  ADMIN_PASSWORD, addOfficials, connect, httpClient, loginOfficials, ok, startServer, watch, within,
} from "./harness.mjs";

const PHONE = "phone-e2e-replay-01";

test("a decided attempt's clip is uploaded, recorded, pushed and served, also after a restart", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-replay-e2e-"));
  let server = await startServer(data);
  let socket;
  try {
    const office = httpClient(server.url);
    await ok(office.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    await addOfficials(office);
    const link = await ok(office.post("/api/companion/pairings", { role: "camera" }));
    const pairing = new URL(link.json.deep_link).searchParams.get("token");
    const token = (await ok(office.post(`/api/companion/pairings/${pairing}/claim`, { device_id: PHONE }))).json.device_token;
    await ok(office.post("/api/camera_companions/register", { device_id: PHONE, camera_id: "front" }));

    const { referees } = await loginOfficials(server.url);
    const desk = office;
    const group = (await ok(desk.post("/api/group", { name: "Ryhmä 1", discipline: "powerlifting", max_size: 14 }))).json.id;
    const created = await ok(desk.post("/api/quick_competitor", {
      first_name: "Onni", last_name: "Laine", gender: "male", body_weight: "82,4", category_id: "M_Miehet_83_PL",
      club_name: "Oulun Atleettiklubi", squat_start: 150, bench_start: 110, deadlift_start: 200, group_id: group,
    }));
    const id = created.json.competitor.id;
    await ok(desk.post("/api/set_attempt_weight", { competitor_id: id, lift_type: "squat", attempt: 1, weight: 150 }));
    await ok(desk.post("/api/secretary/select_group", { group_id: group, lift_type: "squat", attempt: 1 }));

    socket = await connect(server.url);
    let seen = watch(socket, ["attempt_result"]);
    for (const referee of referees) {
      await ok(referee.post("/api/judge_decision", { competitor_id: id, lift_type: "squat", attempt_number: 1, decision: "good" }));
    }
    const [[, result]] = await within(5000, seen, "attempt result");
    assert.equal(typeof result.event_id, "string");

    const upload = (fields, bearer) => {
      const form = new FormData();
      for (const [name, value] of Object.entries(fields)) form.append(name, String(value));
      form.append("clip", new Blob(["not-really-webm"], { type: "video/webm" }), "clip.webm");
      return fetch(`${server.url}/api/camera_companion/replay_clip`, {
        method: "POST", headers: bearer ? { Authorization: `Bearer ${bearer}` } : {}, body: form,
      });
    };
    const fields = {
      device_id: PHONE, competition_id: result.competition_id, media_context_id: result.media_context_id,
      event_id: result.event_id, competitor_id: id, lift_type: "squat", attempt: 1, duration_seconds: "8.5",
    };
    assert.equal((await upload(fields, "")).status, 401);
    seen = watch(socket, ["competition_event_recorded", "companion_message_updated", "stream_output_updated"]);
    const stored = await upload(fields, token);
    const body = await stored.json();
    assert.equal(stored.status, 201, JSON.stringify(body));
    await within(5000, seen, "clip pushes");
    assert.equal(body.clip.duration_seconds, 8);
    assert.equal(body.clip.source_url, `/api/public/replay_clips/${body.clip.clip_id}`);
    const again = await upload(fields, token);
    assert.equal(again.status, 200);
    assert.equal((await again.json()).message, "Nostovideo on jo tallennettu.");

    const served = await fetch(server.url + body.clip.source_url);
    assert.equal(served.status, 200);
    assert.equal(served.headers.get("cache-control"), "public, max-age=31536000");
    assert.equal(await served.text(), "not-really-webm");

    socket.disconnect();
    socket = undefined;
    await server.stop();
    server = await startServer(data);
    const after = await fetch(server.url + body.clip.source_url.toUpperCase().replace("/API/PUBLIC/REPLAY_CLIPS/", "/api/public/replay_clips/"));
    assert.equal(after.status, 200);
    assert.equal(await after.text(), "not-really-webm");
  } finally {
    socket?.disconnect();
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
