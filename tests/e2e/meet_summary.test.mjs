// The meet summary's screen settings pushed to an official Socket.IO client,
// and the director feed over HTTP: a manual good decision of the live lifter
// becomes one verdict, and the cursor of another instance gets every verdict.
// ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ADMIN_PASSWORD, connect, httpClient, ok, startServer, watch, within } from "./harness.mjs";

const TOKEN = "e2e-director-feed-token-0123456789abcdef";

test("summary settings are pushed; a decided attempt reaches the director feed once", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-summary-e2e-"));
  const server = await startServer(data, { RAKTO_DIRECTOR_FEED_TOKEN: TOKEN });
  let socket;
  try {
    const desk = httpClient(server.url);
    await ok(desk.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    socket = await connect(server.url);

    const pushed = watch(socket, ["meet_summary_updated"]);
    const changed = await ok(desk.post("/api/meet_summary/settings", { display: true }));
    assert.deepEqual(changed.json, { settings: { display: true, audience: false, warmup: false } });
    const [[, payload]] = await within(5000, pushed, "meet_summary_updated");
    assert.deepEqual(payload, changed.json);
    const summary = await ok(desk.get("/api/meet_summary"));
    // A kept screen: the browser keeps it and asks again with its tag.
    assert.equal(summary.headers.get("cache-control"), "no-cache");
    assert.ok(summary.headers.get("etag"));
    assert.equal(summary.json.settings.display, true);
    assert.match(summary.json.revision, /^[0-9a-f]{20}$/);

    const feed = (query = "") =>
      fetch(`${server.url}/api/ai_director/snapshot${query}`, { headers: { Authorization: `Bearer ${TOKEN}` } })
        .then(async (res) => ({ status: res.status, json: await res.json() }));
    assert.equal((await fetch(`${server.url}/api/ai_director/snapshot`)).status, 401);

    // One lifter taken live, decided good by hand.
    const group = (await ok(desk.post("/api/group", { name: "Ryhmä 1", discipline: "powerlifting", max_size: 14 }))).json.id;
    const created = await ok(desk.post("/api/quick_competitor", {
      first_name: "Onni", last_name: "Laine", gender: "male", body_weight: "82,4", category_id: "M_Miehet_83_PL",
      club_name: "Rauta", squat_start: 150, bench_start: 110, deadlift_start: 200, group_id: group,
    }));
    const id = created.json.competitor.id;
    await ok(desk.post("/api/set_attempt_weight", { competitor_id: id, lift_type: "squat", attempt: 1, weight: 150 }));
    await ok(desk.post("/api/secretary/select_group", { group_id: group, lift_type: "squat", attempt: 1 }));
    const active = (await ok(desk.get("/api/active_state"))).json;
    if (active.active_lifter_id !== id) await ok(desk.post("/api/secretary/set_active_lifter", { competitor_id: id }));
    const before = await feed();
    assert.equal(before.status, 200);
    assert.deepEqual(before.json.active, { competitor_id: id, lift_type: "squat", attempt: 1, extra_attempt_id: "" });

    const result = watch(socket, ["attempt_result"]);
    await ok(desk.post("/api/manual_decision", { competitor_id: id, lift_type: "squat", attempt_number: 1, result: "good" }));
    const [[, broadcast]] = await within(5000, result, "attempt_result");

    const one = await feed();
    assert.equal(one.json.event_seq, 1);
    assert.equal(one.json.verdicts.length, 1);
    assert.equal(one.json.verdicts[0].seq, 1);
    assert.equal(one.json.verdicts[0].id, broadcast.event_id);
    assert.equal(one.json.verdicts[0].result, "good");
    assert.deepEqual(one.json.verdicts[0].attempt, { competitor_id: id, lift_type: "squat", attempt: 1, extra_attempt_id: "" });

    const foreign = await feed("?after=5&instance=feed-00000000000000000000000000000000");
    assert.equal(foreign.json.events_gap, false);
    assert.equal(foreign.json.verdicts.length, 1);
    const own = await feed(`?after=5&instance=${one.json.instance_id}`);
    assert.equal(own.json.events_gap, true);
    assert.deepEqual(own.json.verdicts, []);
  } finally {
    socket?.close();
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
