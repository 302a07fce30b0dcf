// Online result pages end to end: the server program publishes the meet to
// a loopback HTTPS publishing service whose certificate comes from a test CA
// made here with openssl; a change is uploaded again, the organiser's
// connection is stored, and a restart keeps the settings and the connection.
// Strength-bench competitions made through the panel's routes are published
// the same way, and the federation panel exports them. ctest passes the
// program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ADMIN_PASSWORD, addGroup, addReadyLifter, ok, startServer } from "./harness.mjs";

const LIVE_KEY = "rlk_" + "a".repeat(32) + "." + "b".repeat(64);
const ORGANISER_KEY = "rok_" + "1".repeat(32) + "." + "2".repeat(64);
const PATH = "/2025/03/14/kevat-sm-2025/";

// A browser-like client with its own session cookie that can add headers.
function httpClient(url) {
  let cookie = "";
  async function call(method, path, body, extra = {}) {
    const headers = { Origin: url, ...extra };
    if (cookie) headers.Cookie = cookie;
    if (body !== undefined) headers["Content-Type"] = "application/json";
    const res = await fetch(url + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const set = res.headers.getSetCookie();
    if (set.length) cookie = set[0].split(";")[0];
    const text = await res.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {
      // not JSON
    }
    return { status: res.status, headers: res.headers, json, text };
  }
  return { call, get: (path) => call("GET", path), post: (path, body = {}) => call("POST", path, body) };
}

function makeCertificates(dir) {
  const run = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: "pipe" });
  run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
      "-out", "ca.pem", "-days", "2", "-subj", "/CN=RAKTO test CA");
  run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key",
      "-out", "server.csr", "-subj", "/CN=127.0.0.1");
  writeFileSync(join(dir, "san.cnf"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
      "server.pem", "-days", "2", "-extfile", "san.cnf");
}

// The publishing service: records every request and answers the upload
// with 204 and the page's path.
async function startService(dir) {
  const requests = [];
  const waiters = [];
  const server = createServer({ key: readFileSync(join(dir, "server.key")), cert: readFileSync(join(dir, "server.pem")) },
    (req, res) => {
      let body = "";
      req.on("data", (chunk) => (body += chunk));
      req.on("end", () => {
        requests.push({ method: req.method, path: req.url, authorization: req.headers.authorization, body });
        waiters.splice(0).forEach((wake) => wake());
        if (req.url === "/api/live-publish.php") {
          res.writeHead(204, { "X-RAKTO-Results-Path": PATH });
          res.end();
        } else {
          res.writeHead(404);
          res.end();
        }
      });
    });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `https://127.0.0.1:${port}`,
    requests,
    async upload(count) {
      const deadline = Date.now() + 60000;
      for (;;) {
        const uploads = requests.filter((r) => r.path === "/api/live-publish.php");
        if (uploads.length >= count) return uploads[count - 1];
        if (Date.now() > deadline) throw new Error(`no upload ${count}: ${JSON.stringify(requests)}`);
        await new Promise((wake) => waiters.push(wake));
      }
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

test("a meet is published to the service over verified HTTPS and a restart keeps the settings", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-online-e2e-"));
  const certs = mkdtempSync(join(tmpdir(), "rakto-online-ca-"));
  makeCertificates(certs);
  const service = await startService(certs);
  const settings = { RAKTO_PUBLISH_SERVICE_URL: service.url, RAKTO_PUBLISH_CA_FILE: join(certs, "ca.pem") };
  let server = await startServer(data, settings);
  try {
    const desk = httpClient(server.url);
    await ok(desk.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    await ok(desk.post("/api/competition_setup", { name: "Kevät SM 2025", date: "2025-03-14" }));
    const group = await addGroup(desk, "Ryhmä 1");
    const lifter = await addReadyLifter(desk, {
      first_name: "Anna", last_name: "Virta", body_weight: 61.5, club_name: "Rauta", group_id: group,
      squat_start: 100, bench_start: 60, deadlift_start: 120, birth_year: 1990,
    });

    const status = (await ok(desk.get("/api/online_results"))).json;
    assert.equal(status.enabled, false);
    assert.equal(status.configured, false);
    assert.match(status.nonce, /^[0-9a-f]{64}$/);
    const context = status.contexts[0];
    assert.equal(context.competition.name, "Kevät SM 2025");

    const withNonce = async (path, body) => desk.call("POST", path, body, { "X-RAKTO-Publish-Nonce": status.nonce });
    const on = await withNonce("/api/online_results/configure",
      { enabled: true, privacy_confirm: true, key: LIVE_KEY, context_id: context.context_id });
    assert.equal(on.status, 200, JSON.stringify(on.json));
    assert.equal(JSON.stringify(on.json).includes(LIVE_KEY), false);

    const first = await service.upload(1);
    assert.equal(first.authorization, `Bearer ${LIVE_KEY}`);
    const sent = JSON.parse(first.body);
    assert.equal(sent.schema, 3);
    assert.equal(sent.sequence, 1);
    assert.equal(sent.competition.name, "Kevät SM 2025");
    assert.ok(first.body.includes("Kev\\u00e4t"), "canonical JSON escapes non-ASCII");
    assert.equal(sent.athletes[0].name, "Anna Virta");
    assert.equal(sent.athletes[0].sv, "90");

    // A change is uploaded again once its 10 s interval has passed.
    await ok(desk.post("/api/set_attempt_weight", { competitor_id: lifter.id, lift_type: "squat", attempt: 1, weight: 105 }));
    const second = JSON.parse((await service.upload(2)).body);
    assert.equal(second.sequence, 2);

    const linked = await withNonce("/api/online_results/connection", { key: ORGANISER_KEY });
    assert.equal(linked.status, 200, JSON.stringify(linked.json));
    assert.equal(linked.json.connected, true);

    const shown = (await ok(desk.get("/api/online_results"))).json;
    assert.equal(shown.public_url, service.url + PATH);
    assert.equal(shown.last_error, "");
    assert.equal(JSON.stringify(shown).includes("rlk_"), false);
    assert.equal(JSON.stringify(shown).includes("rok_"), false);

    await server.stop();
    server = await startServer(data, settings);
    const again = httpClient(server.url);
    await ok(again.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    const kept = (await ok(again.get("/api/online_results"))).json;
    assert.equal(kept.enabled, true);
    assert.equal(kept.configured, true);
    assert.equal(kept.sequence, 2);
    assert.equal(kept.public_url, service.url + PATH);
    assert.equal(kept.automatic.connected, true);
  } finally {
    await server.stop();
    await service.close();
    rmSync(data, { recursive: true, force: true });
    rmSync(certs, { recursive: true, force: true });
  }
});

// The strength-bench panel's commands on a logged-in client: the write token
// and the revision and selection of the last view.
async function benchPanel(desk) {
  let view = (await ok(desk.get("/api/strength_bench"))).json;
  return async (command, payload) => {
    const answer = await desk.call("POST", "/api/strength_bench",
      { command, revision: view.revision, competition_id: view.active_id, payload },
      { "X-Strength-Bench-CSRF": view.csrf_token });
    assert.equal(answer.status, 200, `${command}: ${answer.text}`);
    view = answer.json;
    return view;
  };
}

test("strength-bench competitions and an event are published over verified HTTPS and exported", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-online-bench-e2e-"));
  const certs = mkdtempSync(join(tmpdir(), "rakto-online-bench-ca-"));
  makeCertificates(certs);
  const service = await startService(certs);
  const server = await startServer(data, { RAKTO_PUBLISH_SERVICE_URL: service.url, RAKTO_PUBLISH_CA_FILE: join(certs, "ca.pem") });
  try {
    const desk = httpClient(server.url);
    await ok(desk.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    const bench = await benchPanel(desk);
    await bench("create", { name: "Pelvostra Cup", date: "2026-05-16", discipline: "max", pilot_acknowledged: true });
    await bench("athlete_add", { name: "=cmd|x", gender: "F", birth_year: 2007, bodyweight: "60", age_class: "20", lot: 1, opener: "60", hometown: "Oulu" });
    await bench("athlete_add", { name: "Eka Nostaja", gender: "M", birth_year: 1980, bodyweight: "82.5", age_class: "open", lot: 2, opener: "100" });

    const status = (await ok(desk.get("/api/online_results"))).json;
    const max = status.contexts.find((context) => context.sport === "telk_max");
    assert.equal(max.competition.name, "Pelvostra Cup");
    const withNonce = (path, body) => desk.call("POST", path, body, { "X-RAKTO-Publish-Nonce": status.nonce });
    const on = await withNonce("/api/online_results/configure",
      { enabled: true, privacy_confirm: true, key: LIVE_KEY, context_id: max.context_id });
    assert.equal(on.status, 200, JSON.stringify(on.json));

    const first = JSON.parse((await service.upload(1)).body);
    assert.equal(first.schema, 3);
    assert.equal(first.competition.sport, "MB");
    assert.deepEqual(first.columns.map((column) => column.label), ["Sija", "Nimi", "Paikkakunta", "Tulos kg"]);
    const lifter = first.athletes.find((athlete) => athlete.name === "=cmd|x");
    assert.deepEqual(lifter.attempts[0],
      { lift: "BP", number: 1, weight: "", verdict: "pending", lights: [], record: "", score: "" });

    // The federation panel's package of the same competition.
    const panel = (await ok(desk.get("/api/federation/contexts"))).json;
    assert.ok(panel.contexts.some((context) => context.context_id === max.context_id));
    const csv = await ok(desk.get(`/api/federation/export?context_id=${max.context_id}&format=csv`));
    const lines = csv.text.replace(/^\uFEFF/, "").split("\r\n");
    const header = lines[0].split(",");
    const rows = lines.slice(1).filter(Boolean).map((line) => Object.fromEntries(line.split(",").map((cell, i) => [header[i], cell])));
    assert.deepEqual(rows.map((row) => row.competition_sport), ["MB", "MB"]);
    assert.ok(rows.some((row) => row.name === "'=cmd|x"), csv.text);

    // An event of a reps part and a max part: published as the event.
    await bench("create", { name: "Pelvostra Tapahtuma", date: "2026-06-01", discipline: "reps", parts: ["reps", "max"], pilot_acknowledged: true });
    await bench("athlete_add", { name: "Toisto Mies", gender: "M", birth_year: 1990, bodyweight: "83.45", age_class: "open", lot: 1, hometown: "Lahti" });
    const listed = (await ok(desk.get("/api/online_results"))).json.contexts;
    assert.equal(listed[0].sport, "telk_event");
    assert.match(listed[0].context_id, /^sb-event:/);
    assert.equal(listed.some((context) => context.sport.startsWith("telk_") && context.sport !== "telk_event"), false);
    const moved = await withNonce("/api/online_results/configure",
      { enabled: true, privacy_confirm: true, context_id: listed[0].context_id });
    assert.equal(moved.status, 200, JSON.stringify(moved.json));

    const second = JSON.parse((await service.upload(2)).body);
    assert.equal(second.schema, 4);
    assert.equal(second.sequence, 2);
    assert.equal(second.competition.sport, "SB");
    assert.equal(second.competition.name, "Pelvostra Tapahtuma");
    assert.deepEqual(second.bench_event.parts.map((part) => part.competition.sport), ["RB", "MB"]);
    // An event's parts show the computed load of a set not yet lifted.
    assert.equal(second.bench_event.parts[0].athletes[0].attempts[0].weight, "85");
  } finally {
    await server.stop();
    await service.close();
    rmSync(data, { recursive: true, force: true });
    rmSync(certs, { recursive: true, force: true });
  }
});
