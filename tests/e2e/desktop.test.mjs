// Desktop actions end to end: the server program with launching allowed, a
// stand-in browser on its PATH and a stand-in sport launcher. The desk logs
// in, takes the display token, opens the jury windows, is spaced, loses its
// token with a new login; takes the sport token and starts a sport whose
// launcher output lands in the start log. Proxied requests are refused.
// ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, constants } from "node:fs";
import { Socket } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ADMIN_PASSWORD, startServer, within } from "./harness.mjs";

// A session of its own with any extra headers per call.
function desk(url) {
  let cookie = "";
  return async (method, path, body, headers = {}) => {
    const all = { Origin: url, ...headers };
    if (cookie) all.Cookie = cookie;
    if (body !== undefined) all["Content-Type"] = "application/json";
    const res = await fetch(url + path, { method, headers: all, body: body === undefined ? undefined : JSON.stringify(body) });
    const set = res.headers.getSetCookie();
    if (set.length) cookie = set[0].split(";")[0];
    const text = await res.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {
      // not JSON
    }
    return { status: res.status, json, text };
  };
}

// A FIFO the stand-ins write one byte to when they are done.
function fifoEvents(path) {
  execFileSync("mkfifo", [path]);
  const socket = new Socket({ fd: openSync(path, constants.O_RDWR | constants.O_NONBLOCK), readable: true });
  let count = 0;
  const waiters = [];
  socket.on("data", (chunk) => {
    count += chunk.length;
    waiters.splice(0).forEach((wake) => wake());
  });
  return {
    async reach(n) {
      while (count < n) await new Promise((wake) => waiters.push(wake));
    },
    close: () => socket.destroy(),
  };
}

test("display windows and a sport start from the server's own desktop", async () => {
  const dir = mkdtempSync(join(tmpdir(), "rakto-desktop-e2e-"));
  const bin = join(dir, "bin");
  mkdirSync(bin);
  const calls = join(bin, "calls.txt");
  writeFileSync(calls, "");
  const done = fifoEvents(join(bin, "done"));
  writeFileSync(join(bin, "google-chrome"), `#!/bin/sh\nprintf '%s %s\\n' "$1" "$2" >> '${calls}'\nexit 0\n`);
  writeFileSync(join(bin, "launcher"), `#!/bin/sh\nprintf '%s ' "$@"\nprintf '\\n'\nprintf x > '${join(bin, "done")}'\n`);
  chmodSync(join(bin, "google-chrome"), 0o755);
  chmodSync(join(bin, "launcher"), 0o755);
  const data = join(dir, "data");
  const server = await startServer(data, {
    RAKTO_ALLOW_DISPLAY_LAUNCH: "1",
    RAKTO_SPORT_LAUNCHER: join(bin, "launcher"),
    PATH: bin,
  });
  try {
    const call = desk(server.url);
    assert.equal((await call("POST", "/api/login", { username: "admin", password: ADMIN_PASSWORD })).status, 200);

    // Display windows.
    const status = await call("GET", "/api/system/display-launch");
    assert.equal(status.json.available, true, status.text);
    assert.equal(status.json.browser, "Chrome");
    assert.match(status.json.nonce, /^[0-9a-f]{64}$/);
    const token = { "X-RAKTO-Display-Nonce": status.json.nonce };
    const proxied = { ...token, "X-Forwarded-For": "127.0.0.1" };
    assert.deepEqual((await call("GET", "/api/system/display-launch", undefined, proxied)).json, { available: false });
    const refused = await call("POST", "/api/system/display-launch", { cluster: "JURY" }, proxied);
    assert.equal(refused.status, 403);
    assert.equal(refused.json.error, "Sovellusikkunat voidaan avata vain Windows-palvelimen omalta koneelta.");
    assert.equal((await call("POST", "/api/system/display-launch", { cluster: "jury" }, token)).status, 400);

    const opened = await call("POST", "/api/system/display-launch", { cluster: "JURY" }, token);
    assert.equal(opened.status, 200, opened.text);
    assert.deepEqual(opened.json, { opened: 3, mode: "app", browser: "Chrome" });
    const lines = readFileSync(calls, "utf8").trim().split("\n");
    assert.deepEqual(lines, [
      `--app=${server.url}/?id=stream_output&kiosk=1&cluster=JURY --window-size=1440,960`,
      `--app=${server.url}/?id=jury&kiosk=1&cluster=JURY --window-size=1440,960`,
      `--app=${server.url}/?id=scoreboard&kiosk=1&cluster=JURY&categories=1 --window-size=1440,960`,
    ]);
    const soon = await call("POST", "/api/system/display-launch", { cluster: "SPEAKER" }, token);
    assert.equal(soon.status, 429);

    // Sport start.
    const profiles = await call("GET", "/api/sport_profiles");
    assert.equal(profiles.json.can_launch, true, profiles.text);
    assert.equal(profiles.json.profiles.length, 6);
    const sport = { "X-RAKTO-Sport-Nonce": profiles.json.nonce };
    const badBody = await call("POST", "/api/system/sport-launch", { sport: "bench_only", confirm_pilot: "true" }, sport);
    assert.equal(badBody.status, 400);
    const started = await call("POST", "/api/system/sport-launch", { sport: "bench_only", confirm_pilot: false }, sport);
    assert.equal(started.status, 202, started.text);
    assert.equal(started.json.sport, "bench_only");
    await within(10000, done.reach(1), "the launcher's run");
    assert.equal(readFileSync(join(data, "sport-launch-logs", "bench_only.log"), "utf8"), "--sport bench_only \n");
    const again = await call("POST", "/api/system/sport-launch", { sport: "bench_only", confirm_pilot: false }, sport);
    assert.equal(again.status, 429);
    assert.equal(again.json.error, "Lajipalvelua avataan jo. Odota hetki.");

    // A new login ends both tokens.
    assert.equal((await call("POST", "/api/login", { username: "admin", password: ADMIN_PASSWORD })).status, 200);
    const stale = await call("POST", "/api/system/sport-launch", { sport: "telk_max", confirm_pilot: true }, sport);
    assert.equal(stale.status, 403);
    assert.equal(stale.json.error, "Avaa lajipalvelu Windows-palvelimen omalta koneelta ja vahvista pyyntö.");
  } finally {
    done.close();
    await server.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
