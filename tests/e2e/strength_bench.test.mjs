// The strength-bench panel end to end: the server program over a fresh data
// folder, the panel's calls over HTTP with its write token, an official
// Socket.IO client counting the pushes, the downloads, and a restart over the
// same folder. ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { X509Certificate } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { request as httpsRequest } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { io } from "socket.io-client";
import { ADMIN_PASSWORD, connect, startOnFreePort, startProcess, startServer, within } from "./harness.mjs";

// The panel: a logged-in browser that keeps the last view it was answered.
async function panel(url) {
  const login = await fetch(url + "/api/login", {
    method: "POST",
    headers: { "Content-Type": "application/json", Origin: url },
    body: JSON.stringify({ username: "admin", password: ADMIN_PASSWORD }),
  });
  assert.equal(login.status, 200);
  const cookie = login.headers.getSetCookie()[0].split(";")[0];
  const get = async (path) => {
    const res = await fetch(url + path, { headers: { Cookie: cookie } });
    // Decoded keeping a byte order mark, which the CSV must begin with.
    const text = new TextDecoder("utf-8", { ignoreBOM: true }).decode(await res.arrayBuffer());
    return { status: res.status, headers: res.headers, text };
  };
  let view = JSON.parse((await get("/api/strength_bench")).text);
  const command = async (name, payload) => {
    const res = await fetch(url + "/api/strength_bench", {
      method: "POST",
      headers: {
        Cookie: cookie,
        Origin: url,
        "Content-Type": "application/json",
        "X-Strength-Bench-CSRF": view.csrf_token,
      },
      body: JSON.stringify({ command: name, revision: view.revision, competition_id: view.active_id, payload }),
    });
    const json = await res.json();
    if (res.status === 200) view = json;
    return { status: res.status, json };
  };
  return { get, command, view: () => view };
}

test("a max competition through the panel, its pushes, downloads and a restart", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-bench-e2e-"));
  let server = await startServer(data);
  try {
    const socket = await connect(server.url);
    const pushes = [];
    socket.on("strength_bench_updated", (payload) => pushes.push(payload));
    const desk = await panel(server.url);

    const noSelection = await desk.get("/api/strength_bench/checkpoint.json");
    assert.equal(noSelection.status, 400);
    assert.deepEqual(JSON.parse(noSelection.text), { error: "Select a competition first.", code: "invalid" });
    assert.equal(noSelection.headers.get("cache-control"), "no-store");

    const commands = [
      ["create", { name: "Pelvostra Cup", date: "2026-05-16", discipline: "max", pilot_acknowledged: true }],
      ["athlete_add", { name: "Eka Nostaja", gender: "M", birth_year: 1980, bodyweight: "130", age_class: "open", lot: 1, opener: "100", club: "=SUM(A1)" }],
      ["ready", { confirm: true }],
      ["start", { confirm: true }],
    ];
    for (const [name, payload] of commands) {
      const answer = await desk.command(name, payload);
      assert.equal(answer.status, 200, JSON.stringify(answer.json));
    }
    const call = desk.view().competition.active;
    assert.equal((await desk.command("confirm_attempt", { call_id: call.call_id, confirm: true, referee: "Tuomari", verdict: "good" })).status, 200);
    const refused = await desk.command("declare", { athlete_id: call.athlete_id, attempt: 2, load: "100" });
    assert.equal(refused.status, 400);

    // One push per applied command, the last one with the final revision.
    const revision = desk.view().revision;
    await within(5000, (async () => {
      while (pushes.length < 5) await new Promise((resolve) => setTimeout(resolve, 20));
    })(), "strength_bench_updated");
    assert.equal(pushes.length, 5);
    assert.deepEqual(pushes.at(-1), { revision, competition_id: desk.view().active_id });

    const csv = await fetch(server.url + "/api/strength_bench/export.csv", { headers: { Cookie: "" } });
    assert.equal(csv.status, 401);
    const download = await desk.get("/api/strength_bench/export.csv");
    assert.equal(download.status, 200);
    assert.equal(download.headers.get("content-type"), "text/csv; charset=utf-8");
    assert.equal(download.headers.get("content-disposition"), 'attachment; filename="pelvostra-tulokset.csv"');
    assert.equal(download.text.charCodeAt(0), 0xfeff);
    const lines = download.text.slice(1).split("\r\n");
    assert.equal(lines[0].split(",").length, 15);
    assert.equal(lines[1], "EI SERTIFIOITU,Pelvostra Cup,2026-05-16,maksimipelvostra,käynnissä,M,avoin,'+120,1,Eka Nostaja,'=SUM(A1),130,100,tulos,");
    assert.equal(lines[2], "");
    socket.close();

    await server.stop();
    server = await startServer(data);
    const again = await panel(server.url);
    assert.equal(again.view().revision, revision);
    assert.equal(again.view().competition.athletes[0].attempts[1].load, "102.5");
  } finally {
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});

// ---- judge phones over HTTPS ----------------------------------------------------------

// A self-signed certificate for 127.0.0.1 that the test's clients trust.
function selfSignedCertificate(dir) {
  const cert = join(dir, "cert.pem");
  const key = join(dir, "key.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
    "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-days", "1",
    "-keyout", key, "-out", cert], { stdio: "ignore" });
  return { cert, key, pem: readFileSync(cert, "utf8") };
}

// One HTTPS call that trusts only our certificate: {status, headers, text, json}.
function https(ca, url, method, path, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : JSON.stringify(body);
    const all = { ...headers };
    if (payload !== undefined) all["Content-Type"] = "application/json";
    const req = httpsRequest(url + path, { method, ca, headers: all }, (res) => {
      const chunks = [];
      res.on("data", (chunk) => chunks.push(chunk));
      res.on("end", () => {
        const text = Buffer.concat(chunks).toString("utf8");
        let json = null;
        try {
          json = JSON.parse(text);
        } catch {
          // not JSON
        }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on("error", reject);
    req.end(payload);
  });
}

// The server program over `data` serving HTTPS with the certificate.
async function startHttpsServer(data, tls) {
  const { port, proc } = await startOnFreePort((port) =>
    startProcess([], {
      RAKTO_DATA_DIR: data,
      RAKTO_USE_SSL: "1",
      RAKTO_SSL_CERT_FILE: tls.cert,
      RAKTO_SSL_KEY_FILE: tls.key,
      RAKTO_HOST: "127.0.0.1",
      RAKTO_PORT: String(port),
      RAKTO_LEGACY_ADMIN_PASSWORD: ADMIN_PASSWORD,
    }),
  );
  const url = `https://127.0.0.1:${port}`;
  assert.equal((await https(tls.pem, url, "GET", "/api/health")).status, 200);
  return {
    url,
    async stop() {
      proc.child.kill("SIGTERM");
      await proc.exited;
    },
  };
}

// The QR code as a person's phone sees it: drawn by Chromium, read by zbarimg.
function readQr(dir, svg) {
  const file = join(dir, "judge-qr.svg");
  const png = join(dir, "judge-qr.png");
  writeFileSync(file, svg);
  // HOME the test's own: Chromium writes its settings and crash reports there.
  execFileSync("chromium", ["--headless", "--disable-gpu", "--no-sandbox", `--user-data-dir=${join(dir, "chromium")}`,
    `--screenshot=${png}`, "--window-size=800,800", `file://${file}`],
  { stdio: "ignore", timeout: 60000, env: { ...process.env, HOME: dir } });
  return execFileSync("zbarimg", ["--quiet", "--raw", png], { encoding: "utf8" }).trim();
}

test("a judge phone over HTTPS: invitation, QR, claim, top pause, pushes, restart and revocation", { timeout: 120000 }, async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-judge-e2e-"));
  const tls = selfSignedCertificate(data);
  let server = await startHttpsServer(data, tls);
  const call = (method, path, options) => https(tls.pem, server.url, method, path, options);
  let socket;
  try {
    const login = await call("POST", "/api/login", { headers: { Origin: server.url }, body: { username: "admin", password: ADMIN_PASSWORD } });
    assert.equal(login.status, 200, login.text);
    const cookie = login.headers["set-cookie"][0].split(";")[0];
    let view = (await call("GET", "/api/strength_bench", { headers: { Cookie: cookie } })).json;
    const staff = (method, path, body) =>
      call(method, path, { headers: { Cookie: cookie, Origin: server.url, "X-Strength-Bench-CSRF": view.csrf_token }, body });
    const command = async (name, payload) => {
      const answer = await staff("POST", "/api/strength_bench", { command: name, revision: view.revision, competition_id: view.active_id, payload });
      assert.equal(answer.status, 200, `${name}: ${answer.text}`);
      view = answer.json;
    };
    await command("create", { name: "Toistocup", date: "2026-05-16", discipline: "reps", pilot_acknowledged: true });
    await command("athlete_add", { name: "Eka Nostaja", gender: "M", birth_year: 1980, bodyweight: "80", age_class: "open", lot: 1 });
    await command("ready", { confirm: true });
    await command("start", { confirm: true });
    const competition = view.active_id;

    socket = io(server.url, { transports: ["websocket"], reconnection: false, forceNew: true, ca: tls.pem });
    await new Promise((resolve, reject) => {
      socket.once("connect", resolve);
      socket.once("connect_error", reject);
    });
    const pushes = [];
    socket.on("strength_bench_updated", (payload) => pushes.push(payload));
    const pushed = (count) => within(5000, (async () => {
      while (pushes.length < count) await new Promise((resolve) => setTimeout(resolve, 20));
    })(), "strength_bench_updated");

    // Staff invite a phone for the call on the platform.
    const invited = await staff("POST", "/api/strength_bench/judge/invitations", { revision: view.revision, competition_id: competition });
    assert.equal(invited.status, 201, invited.text);
    const invitation = invited.json;
    const fingerprint = new X509Certificate(tls.pem).fingerprint256.replaceAll(":", "").toLowerCase();
    assert.equal(invitation.connection.certificate_sha256, fingerprint);
    assert.match(invitation.connection.backend_url, /^https:\/\/[^/]+:\d+$/);
    const link = new URL(invitation.deep_link);
    assert.equal(link.protocol, "rakto:");
    assert.deepEqual([...link.searchParams.keys()], ["backend", "invite", "cert_sha256"]);
    assert.equal(link.searchParams.get("backend"), invitation.connection.backend_url);
    assert.equal(link.searchParams.get("cert_sha256"), fingerprint);
    const inviteToken = link.searchParams.get("invite");
    assert.match(inviteToken, /^[0-9a-f]{64}$/);
    await pushed(1);
    assert.deepEqual(pushes.at(-1), { revision: invitation.revision, competition_id: competition });

    const qr = await call("GET", invitation.qr_url, { headers: { Cookie: cookie } });
    assert.equal(qr.status, 200);
    assert.equal(qr.headers["content-type"], "image/svg+xml");
    assert.equal(qr.headers["referrer-policy"], "no-referrer");
    assert.equal(readQr(data, qr.text), invitation.deep_link);

    // The phone claims it with a proof of its own and drives the top pause.
    const proof = "5".repeat(64);
    const claimed = await call("POST", "/api/strength_bench/judge/claim", { body: { invitation: inviteToken, proof } });
    assert.equal(claimed.status, 200, claimed.text);
    const phone = { Authorization: `TelkJudge ${claimed.json.token}` };
    assert.equal(claimed.json.competition.active.top_pause.status, "ready");
    const started = await call("POST", "/api/strength_bench/judge/clock", {
      headers: phone,
      body: { command: "top_pause_start", revision: claimed.json.revision, competition_id: competition,
        payload: { call_id: claimed.json.competition.active.call_id, request_id: "phone-request-00001" } },
    });
    assert.equal(started.status, 200, started.text);
    assert.equal(started.json.competition.active.top_pause.status, "running");
    await pushed(3);
    assert.deepEqual(pushes.at(-1), { revision: started.json.revision, competition_id: competition });
    view = (await call("GET", "/api/strength_bench", { headers: { Cookie: cookie } })).json;
    assert.equal(view.competition.active.top_pause.status, "running");
    assert.deepEqual(view.audit.at(-1).actor, { role: "telk_judge", device_id: claimed.json.device_id });

    // Staff see the grants without any digest.
    const registry = await call("GET", "/api/strength_bench/judge/registry", { headers: { Cookie: cookie } });
    assert.equal(registry.status, 200);
    assert.equal(registry.json.invitations.length, 1);
    assert.equal(registry.json.devices[0].device_id, claimed.json.device_id);
    assert.doesNotMatch(registry.text, /_hash|"token"/);

    // A restart keeps the grant.
    socket.close();
    socket = undefined;
    await server.stop();
    server = await startHttpsServer(data, tls);
    const me = await call("GET", "/api/strength_bench/judge/me", { headers: phone });
    assert.equal(me.status, 200, me.text);
    assert.equal(me.json.device_id, claimed.json.device_id);

    // Revoking its invitation ends the phone's grant.
    const again = await call("POST", "/api/login", { headers: { Origin: server.url }, body: { username: "admin", password: ADMIN_PASSWORD } });
    const nextCookie = again.headers["set-cookie"][0].split(";")[0];
    view = (await call("GET", "/api/strength_bench", { headers: { Cookie: nextCookie } })).json;
    const revoked = await call("POST", "/api/strength_bench/judge/revoke", {
      headers: { Cookie: nextCookie, Origin: server.url, "X-Strength-Bench-CSRF": view.csrf_token },
      body: { revision: view.revision, competition_id: competition, invitation_id: invitation.invitation_id },
    });
    assert.equal(revoked.status, 200, revoked.text);
    assert.equal(revoked.json.devices[0].revoked, true);
    const refused = await call("GET", "/api/strength_bench/judge/me", { headers: phone });
    assert.equal(refused.status, 401);
    assert.deepEqual(refused.json, { error: "Judge authorization expired or revoked.", code: "unauthorized" });
  } finally {
    socket?.close();
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
