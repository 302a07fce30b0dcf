// A paired phone end to end: the server program and its relay process over one
// data folder. The desk pairs a phone, the phone claims the link and registers
// at the relay with its token (a WebSocket client), the desk sees it online,
// a rebind pushes the new token to it and the old one no longer registers,
// and a removal pushes the revocation. ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import WebSocket from "ws";
import { ADMIN_PASSWORD, httpClient, startRelay, startServer } from "./harness.mjs";

// A phone's socket at the relay: its frames in arrival order, and its close.
function phoneSocket(url) {
  const socket = new WebSocket(url);
  const inbox = [];
  const waiters = [];
  const wake = () => waiters.splice(0).forEach((w) => w());
  socket.on("message", (data) => {
    inbox.push(JSON.parse(data.toString()));
    wake();
  });
  let isClosed = false;
  const closed = new Promise((resolve) => socket.on("close", (code) => resolve(code)));
  closed.then(() => {
    isClosed = true;
    wake();
  });
  const opened = new Promise((resolve, reject) => {
    socket.once("open", resolve);
    socket.once("error", reject);
  });
  return {
    opened,
    closed,
    close: () => socket.close(),
    send: (message) => socket.send(JSON.stringify(message)),
    // The next frame that is not a wake-up ("state_changed" comes with most changes).
    async next() {
      for (;;) {
        while (inbox.length === 0) {
          if (isClosed) throw new Error("socket closed without a message");
          await new Promise((resolve) => waiters.push(resolve));
        }
        const frame = inbox.shift();
        if (frame.type !== "state_changed") return frame;
      }
    },
  };
}

test("a phone is paired, reaches the relay, is rebound and removed", { timeout: 90000 }, async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-companion-e2e-"));
  // The relay comes first, as the launcher starts them, and makes the
  // installation secret the server then takes.
  const relay = await startRelay(data);
  const relayPort = relay.port;
  let server;
  const sockets = [];
  try {
    server = await startServer(data, relay.serverSettings);
    const url = server.url;
    const relaySocketUrl = `ws://127.0.0.1:${relayPort}/relay`;

    const call = httpClient(url).call;
    assert.equal((await call("POST", "/api/login", { username: "admin", password: ADMIN_PASSWORD })).status, 200);
    const link = await call("POST", "/api/companion/pairings", { role: "speaker" });
    assert.equal(link.status, 201, link.text);
    assert.match(link.json.deep_link, /^rakto:\/\/pair\?token=[^&]+&backend=[^&]+&relay=[^&]+&cert_sha256=/);
    assert.equal(link.json.relay_url.endsWith(`:${relayPort}`), true);
    const pairingToken = new URL(link.json.deep_link).searchParams.get("token");

    const deviceId = "phone-e2e-speaker-01";
    const claimed = await call("POST", `/api/companion/pairings/${pairingToken}/claim`,
      { device_id: deviceId, device_name: "Kuuluttajan puhelin", platform: "android" });
    assert.equal(claimed.status, 200, claimed.text);
    assert.equal(claimed.json.message, "Laite paritettu kilpailuun.");
    const firstToken = claimed.json.device_token;

    const phone = phoneSocket(relaySocketUrl);
    sockets.push(phone);
    await phone.opened;
    const register = (token) => ({ type: "register", deviceId, role: "speaker", deviceToken: token, platform: "android" });
    phone.send(register(firstToken));
    assert.deepEqual(await phone.next(), { type: "registered", deviceId, role: "speaker", roles: ["speaker"], subjectId: "" });

    const listed = await call("GET", "/api/companion/devices");
    assert.equal(listed.status, 200, listed.text);
    assert.equal(listed.json.relay_error, "");
    assert.equal(listed.json.devices.length, 1);
    assert.equal(listed.json.devices[0].device_id, deviceId);
    assert.equal(listed.json.devices[0].online, true);
    assert.equal(listed.json.devices[0].relay.platform, "android");

    // An empty rebind: a new token, pushed to the phone; the old one is revoked.
    const rebound = await call("PATCH", `/api/companion/devices/${deviceId}`, {});
    assert.equal(rebound.status, 200, rebound.text);
    const newToken = rebound.json.device_token;
    assert.notEqual(newToken, firstToken);
    const updated = await phone.next();
    assert.equal(updated.type, "pairing_updated");
    assert.equal(updated.payload.deviceId, deviceId);
    assert.equal(updated.payload.deviceToken, newToken);
    assert.equal(updated.payload.role, "speaker");

    const stale = phoneSocket(relaySocketUrl);
    sockets.push(stale);
    await stale.opened;
    stale.send(register(firstToken));
    assert.deepEqual(await stale.next(), { type: "error", message: "device_unauthorized", detail: "Laitevaltuutus on peruttu." });
    assert.equal(await stale.closed, 1008);

    phone.send(register(newToken));
    assert.equal((await phone.next()).type, "registered");

    // Removal: the phone is told, and its token no longer registers.
    const removed = await call("DELETE", `/api/companion/devices/${deviceId}`);
    assert.equal(removed.status, 200, removed.text);
    assert.deepEqual(await phone.next(), {
      type: "pairing_revoked",
      payload: { deviceId, message: "Laitteen paritus on poistettu kilpailusta." },
    });
    const after = phoneSocket(relaySocketUrl);
    sockets.push(after);
    await after.opened;
    after.send(register(newToken));
    assert.equal((await after.next()).detail, "Laitevaltuutus on peruttu.");
  } finally {
    for (const socket of sockets) socket.close();
    await relay.stop();
    await server?.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
