// What the end-to-end tests share: the server program started over a data
// folder with a clean environment, its readiness, and a browser-like HTTP
// client with its own session cookie. ctest passes the program in RAKTO_BINARY.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { io } from "socket.io-client";

export const RAKTO = process.env.RAKTO_BINARY;
if (!RAKTO) throw new Error("RAKTO_BINARY is not set (run the tests through ctest)");

export const ADMIN_PASSWORD = "e2e-admin-password-123";

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The environment of a child: ours without any RAKTO_ setting, plus `extra`.
export function childEnv(extra) {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) if (!name.startsWith("RAKTO_")) env[name] = value;
  return { ...env, ...extra };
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
  return {
    child,
    exited,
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

// The health answer once the server listens. The start lines come before the
// port is bound, so this asks until it answers (or the process ends).
export async function serverReady(url, proc) {
  for (let i = 0; i < 400; i++) {
    try {
      const res = await fetch(`${url}/api/health`);
      if (res.ok) return await res.json();
    } catch {
      // not listening yet
    }
    const ended = await Promise.race([proc.exited.then(() => true), new Promise((r) => setTimeout(() => r(false), 50))]);
    if (ended) break;
  }
  throw new Error(`server did not start: ${proc.stderr()}`);
}

// The server over `data` on plain HTTP with the known admin password; `extra`
// adds settings. The folder outlives the process, so a second start over it
// loads what the first one saved.
export async function startServer(data, extra = {}) {
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const proc = startProcess([], {
    RAKTO_DATA_DIR: data,
    RAKTO_USE_SSL: "0",
    RAKTO_HOST: "127.0.0.1",
    RAKTO_PORT: String(port),
    RAKTO_LEGACY_ADMIN_PASSWORD: ADMIN_PASSWORD,
    ...extra,
  });
  const health = await serverReady(url, proc);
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
