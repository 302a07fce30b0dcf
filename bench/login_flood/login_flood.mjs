// The meet beside a flood of wrong-password logins. The server program runs
// a live group (bench/meet_beside.mjs) on cores of its own (--server-cores);
// the flood (flood.mjs: --addresses clients from as many loopback addresses,
// each sending wrong-password logins under invented names, the next as soon
// as the last is answered) runs in a process of its own on other cores
// (--flood-cores), and this process measures on others still
// (--measure-cores). In turn, for --baseline s without the flood and
// --seconds s with it:
//   - the administrator's change every second (a lifter's club edited);
//   - a correct login every 5 s from the venue's computer (127.0.0.1,
//     where the officials logged in before), and one every 5 s from an
//     address that never logged in (127.3.0.x), 2.5 s later;
//   - the meet's four loops (health, live state, competitor list, a
//     referee's light), one of each every 500 ms.
// Prints their latencies (p50, p99, max, answers not 2xx), each correct
// login's status and time, and the flood's answers by status (401: the
// password was checked).
//
//   node login_flood.mjs --rakto PATH [--seconds 60] [--baseline 20] [--addresses 1024]
//        [--server-cores 0,1] [--flood-cores 2,3] [--measure-cores 4]
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { option, requiredOption } from "../options.mjs";

const raktoPath = requiredOption("rakto", "node login_flood.mjs --rakto PATH [--seconds 60] [--baseline 20] [--addresses 1024]");
const seconds = Number(option("seconds", 60));
const baselineSeconds = Number(option("baseline", 20));
const addresses = Number(option("addresses", 1024));
const serverCores = option("server-cores", "0,1");
const floodCores = option("flood-cores", "2,3");
const measureCores = option("measure-cores", "4");
const here = path.dirname(fileURLToPath(import.meta.url));

process.env.RAKTO_BINARY = path.resolve(raktoPath);
const harness = await import("../../tests/e2e/harness.mjs");
const { percentile } = await import("../support.mjs");
const { meetLoops, printMeetLoops, setUpMeet } = await import("../meet_beside.mjs");

// Every thread of process `pid`, and those it starts later, on `cores`.
function pin(pid, cores) {
  execFileSync("taskset", ["-a", "-p", "-c", cores, String(pid)], { stdio: "ignore" });
}

// A login as `username` sent from `localAddress`: {status, ms}.
function loginFrom(server, localAddress, username, password) {
  const body = JSON.stringify({ username, password });
  const began = performance.now();
  return new Promise((resolve) => {
    const req = http.request(
      {
        host: "127.0.0.1", port: server.port, path: "/api/login", method: "POST", localAddress, agent: false,
        headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body), Origin: server.url },
      },
      (res) => {
        res.resume();
        res.on("end", () => resolve({ status: res.statusCode, ms: performance.now() - began }));
      },
    );
    req.on("error", () => resolve({ status: 0, ms: performance.now() - began }));
    req.setTimeout(30000, () => req.destroy());
    req.end(body);
  });
}

// The administrator's change every second, and the correct logins every 5 s.
function officeLoops(server, admin, lifterId) {
  const changes = { samples: [], failures: 0 };
  const logins = { venue: [], fresh: [] };
  let running = true;
  const loops = [];
  loops.push((async () => {
    for (let n = 0; running; n++) {
      const began = performance.now();
      const answer = await admin.patch(`/api/competitor/${lifterId}`, { club: `Seura ${n % 7}` }).catch(() => ({ status: 0 }));
      changes.samples.push(performance.now() - began);
      if (answer.status >= 300 || answer.status === 0) changes.failures++;
      const left = 1000 - (performance.now() - began);
      if (left > 0) await sleep(left);
    }
  })());
  const everyFive = (offset, run) => (async () => {
    await sleep(offset);
    for (let n = 0; running; n++) {
      const began = performance.now();
      await run(n);
      const left = 5000 - (performance.now() - began);
      if (left > 0 && running) await sleep(left);
    }
  })();
  loops.push(everyFive(0, async () => logins.venue.push(await loginFrom(server, "127.0.0.1", "admin", harness.ADMIN_PASSWORD))));
  loops.push(everyFive(2500, async (n) =>
    logins.fresh.push(await loginFrom(server, `127.3.0.${(n % 250) + 1}`, harness.SECRETARY.username, harness.SECRETARY.password))));
  return {
    changes,
    logins,
    async stop() {
      running = false;
      await Promise.all(loops);
    },
  };
}

function startFlood(server) {
  const child = spawn("taskset", ["-c", floodCores, process.execPath, path.join(here, "flood.mjs"),
    "--port", String(server.port), "--addresses", String(addresses), "--seconds", String(seconds)],
  { stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
  child.stdout.on("data", (chunk) => (out += chunk));
  const done = new Promise((resolve) => child.once("exit", () => resolve(out.trim() ? JSON.parse(out.trim()) : null)));
  return { done };
}

async function runPhase(server, meet, admin, lifterId, name, length, flood) {
  const running = flood ? startFlood(server) : null;
  const office = officeLoops(server, admin, lifterId);
  const loops = meetLoops(server, meet, 500);
  await sleep(length * 1000);
  await office.stop();
  await loops.stop();
  const tally = running ? await running.done : null;
  await sleep(1000);
  return { name, office, loops, tally };
}

function line(label, values, failures) {
  if (values.length === 0) return `    ${label.padEnd(22)} n=0`;
  return `    ${label.padEnd(22)} n=${String(values.length).padStart(4)}  p50 ${percentile(values, 50).toFixed(1).padStart(8)}` +
    `  p99 ${percentile(values, 99).toFixed(1).padStart(8)}  max ${Math.max(...values).toFixed(1).padStart(8)}` +
    `  not 2xx ${failures}`;
}

function loginLine(label, logins, within) {
  const good = logins.filter((l) => l.status === 200 && l.ms <= within).length;
  const detail = logins.map((l) => `${l.status}/${(l.ms / 1000).toFixed(2)}s`).join(" ");
  return `    ${label.padEnd(22)} ${good} of ${logins.length} answered 200 within ${within / 1000} s: ${detail}`;
}

pin(process.pid, measureCores);
const data = mkdtempSync(path.join(tmpdir(), "rakto-bench-logins-"));
const server = await harness.startServer(data);
pin(server.proc.child.pid, serverCores);
const phases = [];
try {
  const meet = await setUpMeet(harness, server);
  const admin = harness.httpClient(server.url);
  await harness.ok(admin.post("/api/login", { username: "admin", password: harness.ADMIN_PASSWORD }));
  const lifters = (await harness.ok(admin.get("/api/competitors"))).json;
  const lifterId = lifters.map((c) => c.id).find((id) => id !== meet.active.active_lifter_id);
  phases.push(await runPhase(server, meet, admin, lifterId, "no flood (baseline)", baselineSeconds, false));
  phases.push(await runPhase(server, meet, admin, lifterId,
    `wrong-password logins from ${addresses} addresses`, seconds, true));
} finally {
  await server.stop();
  rmSync(data, { recursive: true, force: true });
}
console.log(`\nserver on cores ${serverCores}, flood on ${floodCores}, measures on ${measureCores} (ms):`);
for (const phase of phases) {
  console.log(`\n  ${phase.name}`);
  console.log(line("admin's change (1/s)", phase.office.changes.samples, phase.office.changes.failures));
  console.log(loginLine("venue login (1/5 s)", phase.office.logins.venue, 3000));
  console.log(loginLine("new address (1/5 s)", phase.office.logins.fresh, 3000));
  printMeetLoops(phase, phases[0]);
  if (phase.tally) {
    const t = phase.tally;
    console.log(`    flood: ${t.sent} logins sent, answered ${JSON.stringify(t.answered)}, errors ${t.errors}`);
  }
}
