// The server program for the wire-level tests: started over a data folder,
// a browser-like HTTP client, and a watcher of Socket.IO pushes.
// ctest passes the program in RAKTO_BINARY.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const RAKTO = process.env.RAKTO_BINARY;
if (!RAKTO) throw new Error("RAKTO_BINARY is not set (run the tests through ctest)");

export const ADMIN_PASSWORD = "e2e-admin-password-123";

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The server program over a data folder: a fresh one named with `prefix`, or
// `options.data` to start again over the folder of a stopped server.
// stop({ keepData: true }) leaves the folder for that.
export async function startServer(prefix, options = {}) {
  const data = options.data ?? mkdtempSync(join(tmpdir(), prefix));
  const port = await freePort();
  const env = {};
  for (const [name, value] of Object.entries(process.env)) if (!name.startsWith("RAKTO_")) env[name] = value;
  Object.assign(env, {
    RAKTO_DATA_DIR: data,
    RAKTO_USE_SSL: "0",
    RAKTO_HOST: "127.0.0.1",
    RAKTO_PORT: String(port),
    RAKTO_LEGACY_ADMIN_PASSWORD: ADMIN_PASSWORD,
  });
  const child = spawn(RAKTO, [], { env, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(`${url}/api/health`)).ok) break;
    } catch {
      // not listening yet
    }
    const ended = await Promise.race([exited.then(() => true), new Promise((r) => setTimeout(() => r(false), 50))]);
    if (ended || i > 400) throw new Error(`server did not start: ${stderr}`);
  }
  return {
    url,
    data,
    async stop({ keepData = false } = {}) {
      child.kill("SIGTERM");
      await exited;
      if (!keepData) rmSync(data, { recursive: true, force: true });
    },
  };
}

// A browser-like HTTP client with its own cookie.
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
    get: (path) => call("GET", path),
    post: (path, body = {}) => call("POST", path, body),
  };
}

export async function ok(promise) {
  const answer = await promise;
  assert.ok(answer.status < 300, `${answer.status}: ${answer.text}`);
  return answer;
}

// Resolves once the socket has seen every named event, in the order named,
// since the call.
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
