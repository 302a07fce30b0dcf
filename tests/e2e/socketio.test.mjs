// Wire-level tests of the Socket.IO server with the official client.
// Each test starts its own server (tests/e2e/server/socketio_test_server.cpp),
// whose path ctest passes in SOCKETIO_TEST_SERVER.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { io } from "socket.io-client";
import WebSocket from "ws";

const SERVER = process.env.SOCKETIO_TEST_SERVER;
if (!SERVER) throw new Error("SOCKETIO_TEST_SERVER is not set (run the tests through ctest)");

async function startServer(args = []) {
  const child = spawn(SERVER, args, { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", (line) => resolve(Number(line)));
    child.once("exit", (code) => reject(new Error(`test server ended with ${code}`)));
  });
  const url = `http://127.0.0.1:${port}`;
  const sockets = [];
  return {
    url,
    port,
    client(options = {}) {
      const socket = io(url, { reconnection: false, forceNew: true, ...options });
      sockets.push(socket);
      return socket;
    },
    async post(path, body) {
      const res = await fetch(url + path, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
      assert.equal(res.status, 200, `${path} answered ${res.status}`);
      return res;
    },
    async stop() {
      for (const s of sockets) s.disconnect();
      child.kill();
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once("exit", resolve)));
    },
  };
}

function connected(socket) {
  return new Promise((resolve, reject) => {
    if (socket.connected) return resolve(socket);
    socket.once("connect", () => resolve(socket));
    socket.once("connect_error", reject);
  });
}

// Every argument of the acknowledgement (emitWithAck gives only the first).
function ack(socket, ...args) {
  return new Promise((resolve, reject) => {
    socket.timeout(2000).emit(...args, (err, ...answer) => (err ? reject(err) : resolve(answer)));
  });
}

function next(socket, event) {
  return new Promise((resolve) => socket.once(event, (...args) => resolve(args)));
}

test("connects over polling only, WebSocket only and the default, and keeps its transport", async () => {
  const server = await startServer();
  try {
    const cases = [
      [{ transports: ["polling"] }, "polling"],
      [{ transports: ["websocket"] }, "websocket"],
      [{}, "polling"], // no upgrades are offered
    ];
    for (const [options, transport] of cases) {
      const socket = await connected(server.client(options));
      assert.match(socket.id, /^[A-Za-z0-9_-]{20}$/);
      // A round trip after the connect: an upgrade would have happened by then.
      assert.deepEqual(await ack(socket, "echo", 1), [1]);
      assert.equal(socket.io.engine.transport.name, transport);
    }
  } finally {
    await server.stop();
  }
});

test("a broadcast reaches every client; emit_to reaches only its target", async () => {
  const server = await startServer();
  try {
    const clients = await Promise.all(
      [["polling"], ["websocket"], ["websocket"]].map((transports) => connected(server.client({ transports }))),
    );
    const payload = { name: "Äijälä", attempts: [100, 105.5, null] };
    const received = clients.map((c) => next(c, "update_competitors"));
    await server.post("/test/emit", { event: "update_competitors", payload });
    for (const args of await Promise.all(received)) {
      assert.deepEqual(args, [payload]);
      assert.deepEqual(Object.keys(args[0]), ["name", "attempts"]); // the key order as sent
    }

    const [target, other] = clients;
    const seenByOther = [];
    other.onAny((event) => seenByOther.push(event));
    const direct = next(target, "camera_webrtc_status");
    const res = await server.post("/test/emit_to", {
      sid: target.id,
      event: "camera_webrtc_status",
      payload: { status: "registered" },
    });
    assert.deepEqual(await res.json(), { sent: true });
    assert.deepEqual(await direct, [{ status: "registered" }]);
    // A later broadcast is the first thing the other client sees.
    const marker = next(other, "marker");
    await server.post("/test/emit", { event: "marker" });
    assert.deepEqual(await marker, []);
    assert.deepEqual(seenByOther, ["marker"]);

    const missing = await server.post("/test/emit_to", { sid: "no-such-socket", event: "x" });
    assert.deepEqual(await missing.json(), { sent: false });
  } finally {
    await server.stop();
  }
});

test("acknowledgements make the round trip on both transports", async () => {
  const server = await startServer();
  try {
    for (const transports of [["polling"], ["websocket"]]) {
      const socket = await connected(server.client({ transports }));
      const answer = await ack(socket, "echo", { x: "äö" }, 2);
      assert.deepEqual(answer, [{ x: "äö" }, 2]);
    }
  } finally {
    await server.stop();
  }
});

test("a foreign Origin is refused without an origin list and admitted with *", async () => {
  const foreign = { Origin: "http://evil.example" };
  const closed = await startServer();
  try {
    for (const transports of [["polling"], ["websocket"]]) {
      const socket = closed.client({ transports, extraHeaders: foreign });
      await assert.rejects(connected(socket));
    }
    const res = await fetch(`${closed.url}/socket.io/?EIO=4&transport=polling`, { headers: foreign });
    assert.equal(res.status, 400);
    assert.equal((await res.json()).code, 4);
    // The server's own origin is always welcome.
    const own = closed.client({ transports: ["polling"], extraHeaders: { Origin: closed.url } });
    await connected(own);
  } finally {
    await closed.stop();
  }

  const open = await startServer(["--origins", "*"]);
  try {
    for (const transports of [["polling"], ["websocket"]]) {
      await connected(open.client({ transports, extraHeaders: foreign }));
    }
    const res = await fetch(`${open.url}/socket.io/?EIO=4&transport=polling`, { headers: foreign });
    assert.equal(res.status, 200);
    assert.equal(res.headers.get("access-control-allow-origin"), "*");
  } finally {
    await open.stop();
  }

  const listed = await startServer(["--origins", "https://screen.example,https://other.example"]);
  try {
    const res = await fetch(`${listed.url}/socket.io/?EIO=4&transport=polling`, {
      headers: { Origin: "https://screen.example" },
    });
    assert.equal(res.status, 200);
    assert.equal(res.headers.get("access-control-allow-origin"), "https://screen.example");
    assert.equal(res.headers.get("access-control-allow-credentials"), "true");
    await assert.rejects(connected(listed.client({ transports: ["websocket"], extraHeaders: foreign })));
  } finally {
    await listed.stop();
  }
});

test("a client that stops answering pings is dropped after the timeout", async () => {
  const server = await startServer(["--ping-interval", "200", "--ping-timeout", "500", "--announce-disconnects"]);
  try {
    // The official client answers pings and must outlive the silent one.
    const observer = await connected(server.client({ transports: ["websocket"] }));
    const dropped = next(observer, "peer_disconnected");

    const silent = new WebSocket(`ws://127.0.0.1:${server.port}/socket.io/?EIO=4&transport=websocket`);
    const frames = [];
    const silentSid = new Promise((resolve) => {
      silent.on("message", (data) => {
        const text = data.toString();
        frames.push(text);
        if (text.startsWith("0")) silent.send("40");
        if (text.startsWith("40")) resolve(JSON.parse(text.slice(2)).sid);
        // "2" (ping) is never answered.
      });
    });
    const closedBy = new Promise((resolve) => silent.on("close", resolve));
    const sid = await silentSid;

    assert.deepEqual(await dropped, [{ sid }]);
    await closedBy;
    assert.ok(frames.includes("2"), "the server pinged");
    assert.ok(observer.connected);
    assert.deepEqual(await ack(observer, "echo", "alive"), ["alive"]);
  } finally {
    await server.stop();
  }
});

test("handlers see the session of the handshake request", async () => {
  const server = await startServer();
  try {
    const login = await server.post("/test/login", { username: "anna", role: "secretary" });
    const cookie = login.headers.get("set-cookie").split(";")[0];
    for (const transports of [["polling"], ["websocket"]]) {
      const socket = await connected(server.client({ transports, extraHeaders: { cookie } }));
      const [session] = await ack(socket, "whoami");
      assert.equal(session.username, "anna");
      assert.equal(session.role, "secretary");
    }
    const anonymous = await connected(server.client({ transports: ["websocket"] }));
    assert.deepEqual(await ack(anonymous, "whoami"), [{}]);
    const tampered = cookie.slice(0, -2) + (cookie.endsWith("A") ? "BB" : "AA");
    const forged = await connected(server.client({ transports: ["polling"], extraHeaders: { cookie: tampered } }));
    assert.deepEqual(await ack(forged, "whoami"), [{}]);
  } finally {
    await server.stop();
  }
});
