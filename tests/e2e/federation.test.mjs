// The federation panel end to end against the server program: a lifter
// entered and decided over HTTP, the panel's contexts and nonce, the review
// package as a ZIP and as JSON, and a preview upload. ctest passes the
// program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ADMIN_PASSWORD, addGroup, addReadyLifter, httpClient, ok, startServer } from "./harness.mjs";

test("the federation panel exports the meet and previews an upload", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-federation-e2e-"));
  const server = await startServer(data);
  try {
    const desk = httpClient(server.url);
    await ok(desk.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    await ok(desk.post("/api/competition/new", { name: "Kevät SM 2025", date: "2025-04-12" }));
    const group = await addGroup(desk, "Ryhmä 1");
    const lifter = await addReadyLifter(desk, {
      first_name: "Jussi", last_name: "Aalto", body_weight: 82.5, category_id: "M_Miehet_83_PL", club_name: "A&B",
      group_id: group, squat_start: 100, bench_start: 100, deadlift_start: 100,
    });
    for (const lift of ["squat", "bench", "deadlift"]) {
      await ok(desk.post("/api/set_attempt_weight", { competitor_id: lifter.id, lift_type: lift, attempt: 1, weight: 150 }));
      await ok(desk.post("/api/manual_decision", { competitor_id: lifter.id, lift_type: lift, attempt_number: 1, result: "good" }));
    }

    const contexts = await ok(desk.get("/api/federation/contexts"));
    assert.equal(contexts.headers.get("cache-control"), "no-store");
    assert.equal(contexts.headers.get("referrer-policy"), "no-referrer");
    assert.match(contexts.json.nonce, /^[0-9a-f]{64}$/);
    const context = contexts.json.contexts[0].context_id;

    const zip = await ok(desk.get(`/api/federation/export?context_id=${context}`));
    assert.equal(zip.headers.get("content-type"), "application/zip");
    assert.match(zip.headers.get("content-disposition"), /federation-review\.zip/);
    const preview = await ok(desk.get(`/api/federation/export?context_id=${context}&format=json`));
    const row = JSON.parse(preview.text).results[0];
    assert.equal(row.name, "Jussi Aalto");
    assert.equal(row.bodyweight, "82.5");
    assert.equal(row.club, "A&B");
    assert.equal(row.attempts[0].status, "good");
    assert.equal(row.attempts[1].status, "pending");

    // The upload: the cookie of a login of its own, the panel's nonce and the server's origin.
    const login = await fetch(server.url + "/api/login", {
      method: "POST",
      headers: { Origin: server.url, "Content-Type": "application/json" },
      body: JSON.stringify({ username: "admin", password: ADMIN_PASSWORD }),
    });
    const cookie = login.headers.getSetCookie()[0].split(";")[0];
    const panel = await fetch(server.url + "/api/federation/contexts", { headers: { Cookie: cookie } });
    const { nonce } = await panel.json();
    const form = new FormData();
    form.append("format", "csv");
    form.append("sport", "PL");
    form.append("file", new Blob(["name;result\nMatti Meikäläinen;500\n"]), "tulokset.csv");
    const upload = await fetch(server.url + "/api/federation/preview", {
      method: "POST",
      headers: { Cookie: cookie, Origin: server.url, "X-RAKTO-Federation-Nonce": nonce },
      body: form,
    });
    const answer = await upload.json();
    assert.equal(upload.status, 200, JSON.stringify(answer));
    assert.equal(answer.rows.length, 1);
    assert.equal(answer.rows[0].values.name, "Matti Meikäläinen");

    const stale = await fetch(server.url + "/api/federation/preview", {
      method: "POST",
      headers: { Cookie: cookie, Origin: server.url, "X-RAKTO-Federation-Nonce": contexts.json.nonce },
      body: form,
    });
    assert.equal(stale.status, 403);
    assert.deepEqual(await stale.json(), { error: "Reload the panel and retry with its session nonce." });
  } finally {
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
