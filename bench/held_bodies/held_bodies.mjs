// The meet beside bodies another party holds in the server's memory, and
// beside framing that never ends. The server program runs a live group; four
// loops stand for the meet (bench/meet_beside.mjs) while, in turn:
//   - nothing (the baseline);
//   - one anonymous chunked POST /api/login whose chunk-size line never
//     ends (`1;` and an endless extension), and one whose trailer never
//     ends, each sent as fast as the socket takes it;
//   - 64 bodies from 64 addresses, each declaring 15 MiB and sending all of
//     it but its last 16 bytes as fast as the server takes it, then holding:
//     anonymous to /api/login, anonymous to /api/quick_import/preview, and
//     with the administrator's session to /api/quick_import/preview (a
//     route that takes a file).
// A body or connection the server ends is opened again at once. Prints per
// phase the meet's p50/p99/max, the server's memory at the phase's start and
// its peak (sampled every 50 ms), and what the hostile connections were
// answered.
//
//   node held_bodies.mjs --rakto PATH [--seconds 30] [--bodies 64] [--mib 15] [--memory-cap-mb 2048]
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { setTimeout as sleep } from "node:timers/promises";
import { option, requiredOption } from "../options.mjs";

const raktoPath = requiredOption("rakto", "node held_bodies.mjs --rakto PATH [--seconds 30] [--bodies 64] [--mib 15] [--memory-cap-mb 2048]");
const seconds = Number(option("seconds", 30));
const bodyCount = Number(option("bodies", 64));
const bodyBytes = Number(option("mib", 15)) * 1024 * 1024;
// A phase whose server grows past this is cut short (an earlier program
// grows without bound).
const memoryCapMb = Number(option("memory-cap-mb", 2048));
const PERIOD_MS = 100;
const PIECE = Buffer.alloc(64 * 1024, "x");

process.env.RAKTO_BINARY = path.resolve(raktoPath);
const harness = await import("../../tests/e2e/harness.mjs");
const { percentile, reconnectingSenders } = await import("../support.mjs");
const { login, meetLoops, printMeetLoops, rssMb, setUpMeet } = await import("../meet_beside.mjs");

// ---------------------------------------------------------------- hostile connections

// Writes `next()` pieces while the socket takes them; stops at null or once
// the server has answered.
function pump(socket, state, next) {
  const more = () => {
    while (!state.answered && !socket.destroyed) {
      const piece = next();
      if (!piece) return;
      state.sent += piece.length;
      if (!socket.write(piece)) return socket.once("drain", more);
    }
  };
  more();
}

// `count` connections from addresses of their own (127.0.2.x), each opened
// again at once when the server ends it (reconnectingSenders).
const hostile = (server, count, start) =>
  reconnectingSenders(server.port, count, (i) => `127.0.2.${(i % 250) + 1}`, start);

// A body of bodyBytes declared, sent but for its last 16 bytes, then held.
function heldBody(server, route, cookie) {
  return (socket, state) => {
    let head = `POST ${route} HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nOrigin: ${server.url}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${bodyBytes}\r\n`;
    if (cookie) head += `Cookie: ${cookie}\r\n`;
    socket.write(head + "\r\n");
    let left = bodyBytes - 16;
    pump(socket, state, () => {
      if (left <= 0) return null;
      const piece = left >= PIECE.length ? PIECE : PIECE.subarray(0, left);
      left -= piece.length;
      return piece;
    });
  };
}

// A chunked POST /api/login whose `opening` is followed by `endless` again
// and again.
function endlessFraming(server, opening, endless) {
  const piece = Buffer.from(endless.repeat(Math.ceil(PIECE.length / endless.length)));
  return (socket, state) => {
    socket.write(`POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nContent-Type: application/json\r\n` +
      `Transfer-Encoding: chunked\r\n\r\n${opening}`);
    pump(socket, state, () => piece);
  };
}

// ---------------------------------------------------------------- the phases

async function runPhase(server, meet, name, load) {
  const pid = server.proc.child.pid;
  const rssBefore = rssMb(pid);
  let rssPeak = rssBefore;
  let capped = null;
  let connections = null;
  const began = performance.now();
  const sampler = setInterval(() => {
    rssPeak = Math.max(rssPeak, rssMb(pid));
    if (rssPeak > memoryCapMb && connections && !capped) {
      capped = (performance.now() - began) / 1000;
      connections.stop();
    }
  }, 50);
  connections = load ? load() : null;
  // The hostile connections have begun before the meet is measured.
  if (connections) await sleep(2000);
  const loops = meetLoops(server, meet, PERIOD_MS);
  await sleep(seconds * 1000);
  await loops.stop();
  if (connections) connections.stop();
  clearInterval(sampler);
  rssPeak = Math.max(rssPeak, rssMb(pid));
  await sleep(1000);  // the server lets go of what the phase's connections held
  return { name, loops, connections, rssBefore, rssPeak, capped };
}

function report(phases) {
  const baseline = phases[0];
  console.log(`\nmeet requests, one of each kind every ${PERIOD_MS} ms, ${seconds} s per phase (ms):`);
  for (const phase of phases) {
    console.log(`\n  ${phase.name}`);
    printMeetLoops(phase, baseline);
    if (phase.connections) {
      const t = phase.connections.tally;
      console.log(`    hostile connections: ${t.opened} opened, ${(t.sent / 1048576).toFixed(1)} MiB sent;` +
        ` answered ${JSON.stringify(t.answered)}; cut unanswered ${t.cut}`);
    }
    console.log(`    server memory: ${phase.rssBefore.toFixed(1)} MB at the start, peak ${phase.rssPeak.toFixed(1)} MB` +
      ` (growth ${(phase.rssPeak - phase.rssBefore).toFixed(1)} MB)` +
      (phase.capped ? `; past ${memoryCapMb} MB after ${phase.capped.toFixed(1)} s, the hostile connections stopped there` : ""));
  }
  // Memory a phase freed may stay with the process (the allocator keeps it
  // for the next): the peak over the run's start bounds what the phase took.
  const start = baseline.rssBefore;
  console.log("\ngrowth: the peak over the phase's start / over the run's start (targets: the held bodies without a" +
    " session <= 64 MB, with one <= 200 MB, the endless framing <= 16 MB; every meet request answered, p99 <= 100 ms):");
  for (const phase of phases.slice(1)) {
    const p99 = Math.max(...Object.values(phase.loops.samples).map((v) => percentile(v, 99)));
    const failed = Object.values(phase.loops.failures).reduce((a, b) => a + b, 0);
    console.log(`  ${phase.name.padEnd(60)} growth ${(phase.rssPeak - phase.rssBefore).toFixed(1).padStart(6)}` +
      ` / ${(phase.rssPeak - start).toFixed(1).padStart(6)} MB  worst p99 ${p99.toFixed(2).padStart(7)} ms` +
      `  not answered 2xx ${failed}`);
  }
}

// ---------------------------------------------------------------- main

const data = mkdtempSync(path.join(tmpdir(), "rakto-bench-bodies-"));
const server = await harness.startServer(data);
try {
  const meet = await setUpMeet(harness, server);
  const admin = await login(server.url, "admin", harness.ADMIN_PASSWORD);
  const mib = `${bodyBytes / 1048576} MiB`;
  const phases = [];
  phases.push(await runPhase(server, meet, "nothing held (baseline)", null));
  // The framing first: what the bodies leave with the allocator stays out of its figures.
  phases.push(await runPhase(server, meet, "one endless chunk-size line",
    () => hostile(server, 1, endlessFraming(server, "1;", "x"))));
  phases.push(await runPhase(server, meet, "one endless trailer",
    () => hostile(server, 1, endlessFraming(server, "1\r\n{\r\n0\r\n", "X-Trailer: again\r\n"))));
  phases.push(await runPhase(server, meet, `${bodyCount} bodies of ${mib} to /api/login, anonymous`,
    () => hostile(server, bodyCount, heldBody(server, "/api/login", null))));
  phases.push(await runPhase(server, meet, `${bodyCount} bodies of ${mib} to /api/quick_import/preview, anonymous`,
    () => hostile(server, bodyCount, heldBody(server, "/api/quick_import/preview", null))));
  phases.push(await runPhase(server, meet, `${bodyCount} bodies of ${mib} to /api/quick_import/preview, signed in`,
    () => hostile(server, bodyCount, heldBody(server, "/api/quick_import/preview", admin))));
  report(phases);
} finally {
  await server.stop();
  rmSync(data, { recursive: true, force: true });
}
