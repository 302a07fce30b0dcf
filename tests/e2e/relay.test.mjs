// The relay as its own process beside the server, over one data folder: the
// server creates the installation secret, a token signed here with that
// secret (an implementation of the token format of its own) registers on the
// relay, a revocation written to the shared list refuses it, and a shutdown
// call ends the relay with status 0. ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHmac, randomBytes } from "node:crypto";
import { mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { request as httpsRequest } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import WebSocket from "ws";
import { startOnFreePort, startProcess } from "./harness.mjs";

function canonicalJson(value) {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(",")}]`;
  if (value !== null && typeof value === "object") {
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${canonicalJson(value[k])}`).join(",")}}`;
  }
  return JSON.stringify(value);
}

function signToken(payload, secret) {
  const part = Buffer.from(canonicalJson(payload), "utf8").toString("base64url");
  const signature = createHmac("sha256", secret).update(`v1.${part}`).digest("base64url");
  return `v1.${part}.${signature}`;
}

// One device socket with its messages and its close, in arrival order.
function connect(url) {
  const socket = new WebSocket(url, { rejectUnauthorized: false });
  const inbox = [];
  const waiters = [];
  const wake = () => waiters.splice(0).forEach((w) => w());
  socket.on("message", (data) => {
    inbox.push(JSON.parse(data.toString()));
    wake();
  });
  const closed = new Promise((resolve) => socket.on("close", (code, reason) => resolve({ code, reason: reason.toString() })));
  closed.then(wake);
  const opened = new Promise((resolve, reject) => {
    socket.once("open", resolve);
    socket.once("error", reject);
  });
  return {
    opened,
    closed,
    send: (message) => socket.send(JSON.stringify(message)),
    async next() {
      while (inbox.length === 0) {
        let done = false;
        closed.then(() => (done = true));
        await new Promise((resolve) => waiters.push(resolve));
        if (inbox.length === 0 && done) throw new Error("socket closed without a message");
      }
      return inbox.shift();
    },
  };
}

function httpsHealth(port) {
  return new Promise((resolve, reject) => {
    const req = httpsRequest({ host: "127.0.0.1", port, path: "/health", rejectUnauthorized: false }, (res) => {
      let body = "";
      res.on("data", (chunk) => (body += chunk));
      res.on("end", () => resolve({ status: res.statusCode, body: JSON.parse(body) }));
    });
    req.once("error", reject);
    req.end();
  });
}

async function relayRoundTrip({ tls }) {
  const dir = mkdtempSync(join(tmpdir(), "rakto-relay-e2e-"));
  const data = join(dir, "data");
  const { proc: server } = await startOnFreePort((port) =>
    startProcess([], { RAKTO_DATA_DIR: data, RAKTO_USE_SSL: "0", RAKTO_HOST: "127.0.0.1", RAKTO_PORT: String(port) }),
  );
  let relay;
  try {
    const secret = readFileSync(join(data, "companion_secret.key"), "ascii").trim();
    assert.equal(secret.length, 64);

    const relayEnv = { RAKTO_DATA_DIR: data, RAKTO_RELAY_HOST: "127.0.0.1", RAKTO_RELAY_PORT: "0", RAKTO_USE_SSL: "0" };
    if (tls) {
      const cert = join(dir, "cert.pem");
      const key = join(dir, "key.pem");
      execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-subj", "/CN=localhost", "-days", "1", "-keyout", key, "-out", cert], { stdio: "ignore" });
      Object.assign(relayEnv, { RAKTO_RELAY_USE_SSL: "1", RAKTO_SSL_CERT_FILE: cert, RAKTO_SSL_KEY_FILE: key });
    }
    relay = startProcess(["--service", "relay"], relayEnv);
    const [, relayPort, scheme] = await relay.line(/kuuntelee osoitteessa 127\.0\.0\.1:(\d+) \((https?)\)/);
    assert.equal(scheme, tls ? "https" : "http");
    // The secret file was the server's; the relay created none of its own.
    assert.equal(readFileSync(join(data, "companion_secret.key"), "ascii").trim(), secret);

    if (tls) {
      const health = await httpsHealth(relayPort);
      assert.equal(health.status, 200);
      assert.equal(health.body.service, "rakto-relay");
    }
    // Control calls come over plain HTTP from this machine in both modes.
    const control = `http://127.0.0.1:${relayPort}`;
    const controlSecret = createHmac("sha256", secret).update("rakto-relay-control-v1").digest("hex");
    const health = await (await fetch(`${control}/health`)).json();
    assert.deepEqual(health, {
      ok: true, instance_id: "", service: "rakto-relay", sport_profile: "powerlifting",
      device_count: 0, pending_callback_count: 0, data_dir: realpathSync(data),
    });

    const now = Math.floor(Date.now() / 1000);
    const deviceId = "phone-e2e-judge-1";
    const jti = randomBytes(16).toString("hex");
    const token = signToken({
      v: 1, device_id: deviceId, role: "judge_main", roles: ["judge_main"], role_subjects: { judge_main: "Äijälä" },
      subject_id: "Äijälä", competition_id: "", jti, iat: now, exp: now + 600,
    }, secret);
    const socketUrl = `${tls ? "wss" : "ws"}://127.0.0.1:${relayPort}/relay`;

    const phone = connect(socketUrl);
    await phone.opened;
    phone.send({ type: "register", deviceId, role: "judge_main", deviceToken: token, platform: "android" });
    assert.deepEqual(await phone.next(), {
      type: "registered", deviceId, role: "judge_main", roles: ["judge_main"], subjectId: "Äijälä",
    });

    writeFileSync(join(data, "companion_revocations.json"), `${JSON.stringify({ [jti]: now + 600 }, null, 2)}\n`);
    const again = connect(socketUrl);
    await again.opened;
    again.send({ type: "register", deviceId, role: "judge_main", deviceToken: token, platform: "android" });
    assert.deepEqual(await again.next(), {
      type: "error", message: "device_unauthorized", detail: "Laitevaltuutus on peruttu.",
    });
    assert.equal((await again.closed).code, 1008);

    const shutdown = await fetch(`${control}/v1/shutdown`, { method: "POST", headers: { "X-Relay-Secret": controlSecret } });
    assert.equal(shutdown.status, 202);
    assert.deepEqual(await shutdown.json(), { accepted: true, connections_closed: 1 });
    assert.deepEqual(await phone.next(), { type: "service_shutdown", message: "RAKTO-palvelin sammutetaan hallitusti." });
    assert.deepEqual(await phone.closed, { code: 1001, reason: "RAKTO service shutdown" });
    assert.deepEqual(await relay.exited, { code: 0, signal: null });
  } finally {
    if (relay && relay.child.exitCode === null) relay.child.kill();
    server.child.kill();
    await server.exited;
    rmSync(dir, { recursive: true, force: true });
  }
}

test("relay beside the server over plain HTTP and WebSocket", { timeout: 60000 }, () => relayRoundTrip({ tls: false }));

test("relay with TLS: WSS for the device, plain HTTP for local control calls", { timeout: 60000 }, () =>
  relayRoundTrip({ tls: true }));
