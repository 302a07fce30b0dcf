// A phone joined at the desk end to end: the server program and its relay
// process over one data folder. The phone asks to join, the desk looks its
// code up and approves, the phone confirms, registers at the relay with its
// token and reads its home; a restart keeps the binding; a revocation is
// refused by the server and by the relay. ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import WebSocket from "ws";
import { ADMIN_PASSWORD, addGroup, addReadyLifter, httpClient, startRelay, startServer } from "./harness.mjs";

// The first frame at the relay that is not a wake-up, after sending `message`.
async function relayAnswer(url, message) {
  const socket = new WebSocket(url);
  await new Promise((resolve, reject) => {
    socket.once("open", resolve);
    socket.once("error", reject);
  });
  const answer = new Promise((resolve) => {
    socket.on("message", (data) => {
      const frame = JSON.parse(data.toString());
      if (frame.type !== "state_changed") resolve(frame);
    });
  });
  socket.send(JSON.stringify(message));
  const frame = await answer;
  socket.close();
  return frame;
}

async function phoneCall(url, method, path, proof, body) {
  const headers = { Authorization: `Join ${proof}` };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const res = await fetch(url + "/api/companion/join" + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  return { status: res.status, json: await res.json() };
}

async function deskSession(url) {
  const login = await fetch(url + "/api/login", {
    method: "POST", headers: { "Content-Type": "application/json", Origin: url },
    body: JSON.stringify({ username: "admin", password: ADMIN_PASSWORD }),
  });
  assert.equal(login.status, 200);
  const cookie = login.headers.getSetCookie()[0].split(";")[0];
  const view = await fetch(url + "/api/companion/join/desk", { headers: { Cookie: cookie, Origin: url } });
  assert.equal(view.status, 200);
  const nonce = (await view.json()).nonce;
  return async (method, path, body) => {
    const res = await fetch(url + "/api/companion/join" + path, {
      method,
      headers: { Cookie: cookie, Origin: url, "X-RAKTO-Join-Nonce": nonce, "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    return { status: res.status, json: await res.json() };
  };
}

test("a phone joins at the desk, reaches the relay, survives a restart and is revoked", { timeout: 120000 }, async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-join-e2e-"));
  // The relay first, as the launcher starts them.
  const relay = await startRelay(data);
  const env = relay.serverSettings;
  let server;
  try {
    server = await startServer(data, env);
    const relayUrl = `ws://127.0.0.1:${relay.port}/relay`;

    const staff = httpClient(server.url);
    assert.equal((await staff.post("/api/login", { username: "admin", password: ADMIN_PASSWORD })).status, 200);
    const group = await addGroup(staff, "Ryhmä 1");
    const lifter = await addReadyLifter(staff, { first_name: "Liisa", last_name: "Liittyjä", lot_no: 1, group_id: group });

    const event = await (await fetch(server.url + "/api/companion/join/event")).json();
    assert.match(event.deep_link, /^rakto:\/\/join\?context_id=[0-9a-f]{64}&backend=[^&]+&relay=[^&]+&cert_sha256=/);
    const proof = randomBytes(32).toString("hex");
    const requestId = randomBytes(16).toString("hex");
    const created = await phoneCall(server.url, "POST", "/requests", proof, {
      context_id: event.context_id, request_id: requestId, proof_hash: createHash("sha256").update(proof).digest("hex"),
      device_name: "Liisan puhelin", user_name: "Liisa", actor_kind: "athlete",
    });
    assert.equal(created.status, 201, JSON.stringify(created.json));
    const desk = await deskSession(server.url);
    const payload = await desk("POST", "/lookup", { code: created.json.code });
    assert.equal(payload.status, 200, JSON.stringify(payload.json));
    const approved = await desk("POST", `/requests/${requestId}/approve`,
      { roles: ["declaration"], subject_id: lifter.id, approval_context: payload.json.approval_context });
    assert.equal(approved.status, 200, JSON.stringify(approved.json));
    const polled = await phoneCall(server.url, "GET", `/requests/${requestId}`, proof);
    const claim = await phoneCall(server.url, "POST", `/requests/${requestId}/confirm`, proof,
      { approval_id: polled.json.approval_id, confirm: true });
    assert.equal(claim.status, 200, JSON.stringify(claim.json));
    const token = claim.json.device_token;
    const deviceId = claim.json.device.device_id;
    assert.match(deviceId, /^join-[0-9a-f]{32}$/);

    const register = { type: "register", deviceId, role: "declaration", deviceToken: token, platform: "android" };
    assert.equal((await relayAnswer(relayUrl, register)).type, "registered");
    const home = (t) => fetch(server.url + "/api/companion/me", { headers: { Authorization: `Bearer ${t}` } });
    assert.equal((await home(token)).status, 200);

    // A restart keeps the binding (it lives in the join store, not the state file).
    await server.stop();
    server = await startServer(data, env);
    assert.equal((await home(token)).status, 200);

    const desk2 = await deskSession(server.url);
    const revoked = await desk2("POST", `/bindings/${deviceId}/revoke`, {});
    assert.deepEqual(revoked.json, { revoked: true, device_id: deviceId });
    assert.equal((await home(token)).status, 401);
    const refused = await relayAnswer(relayUrl, register);
    assert.equal(refused.type, "error");
  } finally {
    await relay.stop();
    await server?.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
