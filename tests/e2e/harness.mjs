// What the end-to-end tests share: the server program started over a data
// folder with a clean environment, its readiness, and a browser-like HTTP
// client with its own session cookie. ctest passes the program in RAKTO_BINARY.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { connect as connectSocket, createServer } from "node:net";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { isDeepStrictEqual } from "node:util";
import { io } from "socket.io-client";
import WebSocket from "ws";

export const RAKTO = process.env.RAKTO_BINARY;
if (!RAKTO) throw new Error("RAKTO_BINARY is not set (run the tests through ctest)");

export const ADMIN_PASSWORD = "e2e-admin-password-123";

// Loopback ports, the one way these tests take them (tests/support/ports.hpp
// for the C++ tests). Tests run many at a time beside whatever the machine
// runs, so no port is handed over as a bare number another program could
// bind first: a server of the test's own listens on port 0 and says which
// port it got; a server program started as a child gets a fresh port and is
// started again on another when it finds that one taken (startOnFreePort);
// an address on which nothing may answer points at a held port
// (refusingPort).

// A port that was free a moment ago, for a child started with startOnFreePort.
export function freshPort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A loopback port on which nothing listens while this process lives: the
// local end of a connection the process keeps to itself. Nothing accepts a
// connection there, and no other program can bind the port while it is held
// (the socket does not ask to share it).
export async function refusingPort() {
  const server = createServer((accepted) => accepted.unref());
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const held = connectSocket(server.address().port, "127.0.0.1");
  await new Promise((resolve, reject) => {
    held.once("connect", resolve);
    held.once("error", reject);
  });
  server.close();
  held.unref();
  return held.localPort;
}

// The server program's words when its port is taken ("VIRHE: Portti N on jo
// toisen ohjelman käytössä").
export const PORT_TAKEN = "on jo toisen ohjelman käytössä";

// A server program child on a port of its own: `start(port)` starts it
// (startProcess, or anything with its line, closed and stderr) and it is
// ready once it prints its local address, which it does only once it
// listens. A child that found the port taken is started again on another.
export async function startOnFreePort(start) {
  for (let attempt = 1; ; attempt++) {
    const port = await freshPort();
    const proc = start(port);
    try {
      await proc.line(/^Paikallinen: /);
      return { port, proc };
    } catch (error) {
      await proc.closed;
      if (attempt < 8 && proc.stderr().includes(PORT_TAKEN)) continue;
      throw error;
    }
  }
}

// A port nothing listens on: the relay address of every child that is given
// none, so that no test calls a relay running on this machine (8787).
const unusedRelayPort = await refusingPort();

// The environment of a child: ours without any RAKTO_ setting, plus `extra`.
export function childEnv(extra) {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) if (!name.startsWith("RAKTO_")) env[name] = value;
  return { ...env, RAKTO_RELAY_BASE_URL: `http://127.0.0.1:${unusedRelayPort}`, ...extra };
}

// The program with `args`; its output lines can be awaited.
export function startProcess(args, extra) {
  const child = spawn(RAKTO, args, { env: childEnv(extra), stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const lines = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on("line", (line) => {
    lines.push(line);
    waiters.splice(0).forEach((wake) => wake());
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  // Once its output streams are read to their end too.
  const closed = new Promise((resolve) => child.once("close", resolve));
  return {
    child,
    exited,
    closed,
    stderr: () => stderr,
    // The first output line that matches, as soon as it is written.
    async line(pattern) {
      for (;;) {
        const found = lines.map((l) => l.match(pattern)).find(Boolean);
        if (found) return found;
        const ended = await Promise.race([new Promise((r) => waiters.push(r)).then(() => false), exited.then(() => true)]);
        if (ended) throw new Error(`${args.join(" ")} ended: ${stderr}`);
      }
    },
  };
}

// The server over `data` on plain HTTP with the known admin password, on a
// port of its own; `extra` adds settings (or makes them from the port). The
// folder outlives the process, so a second start over it loads what the
// first one saved.
export async function startServer(data, extra = {}) {
  const { port, proc } = await startOnFreePort((port) =>
    startProcess([], {
      RAKTO_DATA_DIR: data,
      RAKTO_USE_SSL: "0",
      RAKTO_HOST: "127.0.0.1",
      RAKTO_PORT: String(port),
      RAKTO_LEGACY_ADMIN_PASSWORD: ADMIN_PASSWORD,
      ...(typeof extra === "function" ? extra(port) : extra),
    }),
  );
  const url = `http://127.0.0.1:${port}`;
  const health = await (await fetch(`${url}/api/health`)).json();
  return {
    url,
    port,
    proc,
    stateFile: join(data, health.state_filename),
    async stop() {
      proc.child.kill("SIGTERM");
      await proc.exited;
    },
  };
}

// The relay (`--service relay`) over `data` on plain HTTP; `extra` adds
// settings. It listens on a port the system gives it and names it.
export async function startRelay(data, extra = {}) {
  const proc = startProcess(["--service", "relay"], {
    RAKTO_DATA_DIR: data,
    RAKTO_RELAY_HOST: "127.0.0.1",
    RAKTO_RELAY_PORT: "0",
    RAKTO_USE_SSL: "0",
    ...extra,
  });
  const [, port, scheme] = await proc.line(/kuuntelee osoitteessa 127\.0\.0\.1:(\d+) \((https?)\)/);
  return {
    port: Number(port),
    scheme,
    proc,
    // The settings that point a server at it.
    serverSettings: { RAKTO_RELAY_BASE_URL: `http://127.0.0.1:${port}`, RAKTO_RELAY_PORT: port },
    async stop() {
      proc.child.kill("SIGTERM");
      await proc.exited;
    },
  };
}

// A browser-like HTTP client with its own session cookie. Each call answers
// {status, headers, json (null when not JSON), text}.
export function httpClient(url) {
  let cookie = "";
  async function call(method, path, body) {
    const headers = { Origin: url };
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
  return {
    call,
    get: (path) => call("GET", path),
    post: (path, body = {}) => call("POST", path, body),
    put: (path, body) => call("PUT", path, body),
    patch: (path, body) => call("PATCH", path, body),
    delete: (path) => call("DELETE", path),
  };
}

// The answer of a call that must succeed.
export async function ok(promise) {
  const answer = await promise;
  assert.ok(answer.status < 300, `${answer.status}: ${answer.text}`);
  return answer;
}

// A powerlifting group made through the routes; answers its id.
export async function addGroup(client, name) {
  return (await ok(client.post("/api/group", { name, discipline: "powerlifting", max_size: 14 }))).json.id;
}

// A lifter weighed in and ready to lift (men's 83 kg, 82.4 kg body weight),
// made through the quick entry; `fields` gives the name, group, lot, openers
// and anything else. Answers the stored competitor.
export async function addReadyLifter(client, fields) {
  const added = await ok(client.post("/api/quick_competitor", {
    gender: "male", birth_year: 1990, body_weight: 82.4, category_id: "M_Miehet_83_PL", ...fields,
  }));
  return added.json.competitor;
}

// The secretary and the three referees of the meet tests.
export const SECRETARY = { username: "sihteeri", password: "sihteerin-salasana-1" };
export const REFEREES = [
  { username: "vasen", role: "judge_left" },
  { username: "paa", role: "judge_main" },
  { username: "oikea", role: "judge_right" },
];
export const REFEREE_PASSWORD = "tuomarin-salasana-12";

// Makes the secretary's and the referees' accounts through an administrator's client.
export async function addOfficials(office) {
  await ok(office.post("/api/users", { ...SECRETARY, role: "secretary" }));
  for (const { username, role } of REFEREES) {
    await ok(office.post("/api/users", { username, password: REFEREE_PASSWORD, role }));
  }
}

// The secretary's desk and the three referees, logged in.
export async function loginOfficials(url) {
  const desk = httpClient(url);
  await ok(desk.post("/api/login", SECRETARY));
  const referees = [];
  for (const { username } of REFEREES) {
    const referee = httpClient(url);
    await ok(referee.post("/api/login", { username, password: REFEREE_PASSWORD }));
    referees.push(referee);
  }
  return { desk, referees };
}

// Resolves once the socket has seen every named event, in the order named,
// since the call: [[event, payload], ...].
export function watch(socket, names) {
  const seen = [];
  let done;
  const finished = new Promise((resolve) => (done = resolve));
  const listener = (event, payload) => {
    if (!names.includes(event)) return;
    seen.push([event, payload]);
    if (seen.length === names.length) {
      socket.offAny(listener);
      done(seen);
    }
  };
  socket.onAny(listener);
  return finished;
}

// An official Socket.IO client on the WebSocket transport, once connected.
export async function connect(url) {
  const socket = io(url, { transports: ["websocket"], reconnection: false, forceNew: true });
  await new Promise((resolve, reject) => {
    socket.once("connect", resolve);
    socket.once("connect_error", reject);
  });
  return socket;
}

// The device token of a camera phone `deviceId` that the admin paired and
// registered as camera "front".
export async function pairedCamera(url, deviceId) {
  const desk = httpClient(url);
  await ok(desk.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
  const link = await ok(desk.post("/api/companion/pairings", { role: "camera" }));
  const pairing = new URL(link.json.deep_link).searchParams.get("token");
  const claimed = await ok(desk.post(`/api/companion/pairings/${pairing}/claim`, { device_id: deviceId }));
  await ok(desk.post("/api/camera_companions/register", { device_id: deviceId, camera_id: "front" }));
  return claimed.json.device_token;
}

// The next payload of `event` on the socket that `accept` takes.
export function nextEvent(socket, event, accept = () => true) {
  return new Promise((resolve) => {
    const listener = (payload) => {
      if (!accept(payload)) return;
      socket.off(event, listener);
      resolve(payload);
    };
    socket.on(event, listener);
  });
}

// The promise's value, or a failure naming what did not come within `ms`.
export async function within(ms, promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${what}: no push in ${ms} ms`)), ms)));
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// Whether every key of `expected` deep-equals the same key of `payload`.
export function holds(payload, expected) {
  if (typeof expected === "function") return expected(payload);
  if (payload === null || typeof payload !== "object") return false;
  return Object.entries(expected).every(([key, value]) => isDeepStrictEqual(payload[key], value));
}

// Every push a socket receives, in order, with its arrival time
// (performance.now(), ms). Awaited pushes are checked to arrive once: each
// awaited event and pattern must match exactly one push from the point the
// wait started until the next mark() (or settle()).
export function recordPushes(socket) {
  const entries = [];
  const wakers = new Set();
  let expected = [];
  socket.onAny((event, payload) => {
    entries.push({ event, payload, at: performance.now(), index: entries.length });
    for (const wake of [...wakers]) wake();
  });
  const matching = (from, event, pattern) =>
    entries.slice(from).filter((entry) => entry.event === event && holds(entry.payload, pattern));
  function settle() {
    for (const { event, pattern, from, what } of expected) {
      const found = matching(from, event, pattern);
      assert.equal(found.length, 1,
        `${what}: "${event}" arrived ${found.length} times: ${JSON.stringify(found.map((entry) => entry.payload))}`);
    }
    expected = [];
  }
  return {
    entries,
    // Checks the pushes awaited since the last mark, and answers where the
    // pushes of the next action start.
    mark() {
      settle();
      return entries.length;
    },
    settle,
    // The first push of `event` matching `pattern` (keys to equal, or a
    // predicate) at or after index `from`, waited for at most `ms`.
    async next(event, pattern, from, what = event, ms = 2000) {
      expected.push({ event, pattern, from, what });
      const deadline = performance.now() + ms;
      for (let scanned = from; ;) {
        for (; scanned < entries.length; scanned++) {
          const entry = entries[scanned];
          if (entry.event === event && holds(entry.payload, pattern)) return entry;
        }
        const left = deadline - performance.now();
        if (left <= 0) throw new Error(`${what}: no "${event}" ${JSON.stringify(pattern)} in ${ms} ms`);
        await new Promise((resolve) => {
          const timer = setTimeout(done, left);
          function done() {
            clearTimeout(timer);
            wakers.delete(done);
            resolve();
          }
          wakers.add(done);
        });
      }
    },
    // The named pushes one after another, each after the one before.
    async inOrder(from, steps, what) {
      const found = [];
      let at = from;
      for (const [event, pattern] of steps) {
        const entry = await this.next(event, pattern, at, what);
        found.push(entry);
        at = entry.index + 1;
      }
      return found;
    },
  };
}

// A phone's socket at the relay: every frame in arrival order.
export function phoneSocket(url) {
  const socket = new WebSocket(url);
  const frames = [];
  const waiters = [];
  socket.on("message", (data) => {
    frames.push(JSON.parse(data.toString()));
    waiters.splice(0).forEach((wake) => wake());
  });
  const opened = new Promise((resolve, reject) => {
    socket.once("open", resolve);
    socket.once("error", reject);
  });
  return {
    opened,
    close: () => socket.close(),
    send: (message) => socket.send(JSON.stringify(message)),
    // The first frame from index `from` on that satisfies `test`, waited for at most 5 s.
    async find(test, from = 0, what = "frame") {
      const deadline = Date.now() + 5000;
      for (;;) {
        const found = frames.slice(from).find(test);
        if (found) return found;
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(`${what}: not received; got ${JSON.stringify(frames)}`);
        await new Promise((resolve) => {
          const timer = setTimeout(resolve, left);
          waiters.push(() => {
            clearTimeout(timer);
            resolve();
          });
        });
      }
    },
    count: () => frames.length,
  };
}

// A phone's call with its device token.
export async function phoneCall(url, token, method, path, body) {
  const res = await fetch(url + path, {
    method,
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, json: JSON.parse(text), text };
}
