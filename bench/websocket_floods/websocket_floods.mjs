// What live connections can make the server and the relay hold. Against the
// server program (and its relay, `--service relay`), each over a data folder
// of its own, one phase after another:
//
//   ping flood     one anonymous WebSocket (the server's /socket.io/, then the
//                  relay's /relay) writes ping frames as fast as the socket
//                  takes them for --seconds and never reads; the program's
//                  resident memory is sampled throughout.
//   large messages --sockets WebSockets on /socket.io/ (from 127.0.0.1-4, as
//                  the per-address caps of held connections ask) each send
//                  one Socket.IO event of almost 1 MB, then (new sockets)
//                  of almost the maxPayload the server advertises, and stay
//                  open: the memory they leave held, and how many the server
//                  closed.
//   idle sessions  --sessions polling sessions from 127.0.0.1-4 that answer
//                  pings without ever fetching (a pong posted every 5 s, a
//                  new handshake whenever one is gone), for --polling-seconds,
//                  while another address opens a polling session and a
//                  WebSocket every 250 ms: each handshake's status and time.
//
//   node websocket_floods.mjs --rakto PATH [--seconds 20] [--sockets 800]
//                             [--sessions 4096] [--polling-seconds 200]
//                             [--phases ping,large,idle]
import { once } from "node:events";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { setTimeout as sleep } from "node:timers/promises";
import { option, requiredOption } from "../options.mjs";
import { firstText, frame, frameHeader, openWebSocket, serverFrames } from "./raw_websocket.mjs";

const raktoPath = requiredOption("rakto", "node websocket_floods.mjs --rakto PATH [--seconds 20] [--sockets 800] [--sessions 4096] [--polling-seconds 200] [--phases ping,large,idle]");
const seconds = Number(option("seconds", 20));
const socketCount = Number(option("sockets", 800));
const sessionCount = Number(option("sessions", 4096));
const pollingSeconds = Number(option("polling-seconds", 200));
const phases = new Set(option("phases", "ping,large,idle").split(","));
const ATTACKERS = ["127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"];
const VENUE = "127.0.0.9";

process.env.RAKTO_BINARY = path.resolve(raktoPath);
const { startServer, startRelay } = await import("../../tests/e2e/harness.mjs");
const { percentile } = await import("../support.mjs");

// ---------------------------------------------------------------- measures

function rssMb(pid) {
  const line = readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith("VmRSS:"));
  return Number(line.split(/\s+/)[1]) / 1024;
}

// Samples a process's resident memory every 100 ms until stopped; the
// baseline is the first sample.
function memoryWatch(pid) {
  const base = rssMb(pid);
  let peak = base;
  const timer = setInterval(() => {
    try {
      peak = Math.max(peak, rssMb(pid));
    } catch {}
  }, 100);
  return {
    base,
    stop() {
      clearInterval(timer);
      const now = rssMb(pid);
      peak = Math.max(peak, now);
      return { base, peak, now, growth: peak - base, held: now - base };
    },
  };
}

const mb = (value) => `${value.toFixed(1)} MB`;

// ---------------------------------------------------------------- ping flood

async function pingFlood(label, port, target, pid) {
  const { socket, status } = await openWebSocket(port, target);
  if (status !== 101) throw new Error(`${label}: the upgrade was answered ${status}`);
  socket.pause(); // never read
  let closedAfter = null;
  const started = performance.now();
  const closed = once(socket, "close");
  socket.on("close", () => (closedAfter ??= (performance.now() - started) / 1000));
  socket.on("error", () => {});
  const batch = Buffer.concat(Array.from({ length: 1000 }, () => frame(0x9, Buffer.alloc(125, 0x70))));
  const watch = memoryWatch(pid);
  const end = started + seconds * 1000;
  let sent = 0;
  while (performance.now() < end && closedAfter === null) {
    if (socket.write(batch)) {
      sent += batch.length;
      if (sent % (batch.length * 64) === 0) await new Promise((resolve) => setImmediate(resolve));
    } else {
      sent += batch.length;
      const timer = new AbortController();
      await Promise.race([once(socket, "drain", { signal: timer.signal }).catch(() => {}), closed,
        sleep(Math.max(0, end - performance.now()), null, { signal: timer.signal }).catch(() => {})]);
      timer.abort();
    }
  }
  const memory = watch.stop();
  socket.destroy();
  return { label, sentMb: sent / 1e6, closedAfter, ...memory };
}

// ---------------------------------------------------------------- large messages

// `count` WebSockets on /socket.io/, each sending "40" and then one event of
// `size` bytes; they stay open until `release` is called.
async function largeMessages(url, port, pid, size, count) {
  const watch = memoryWatch(pid);
  const filler = Buffer.from(`42["bench_filler","${"x".repeat(Math.max(0, size - 22))}"]`);
  const header = frameHeader(0x1, filler.length);
  const connect = frame(0x1, Buffer.from("40"));
  const sockets = [];
  let closedByServer = 0;
  let maxPayload = null;
  const open = async (i) => {
    const { socket, status, rest } = await openWebSocket(port, "/socket.io/?EIO=4&transport=websocket", ATTACKERS[i % ATTACKERS.length]);
    if (status !== 101) throw new Error(`socket ${i}: the upgrade was answered ${status}`);
    let buffered = rest;
    while (firstText(buffered) === null) buffered = Buffer.concat([buffered, (await once(socket, "data"))[0]]);
    maxPayload ??= JSON.parse(firstText(buffered).slice(1)).maxPayload;
    // Reads what comes; the server's close frame is answered, as a client does.
    const reader = serverFrames((opcode) => {
      if (opcode !== 0x8) return;
      closedByServer++;
      socket.end(frame(0x8, Buffer.alloc(0)));
    });
    reader(buffered);
    socket.on("data", reader);
    socket.on("error", () => {});
    socket.write(connect);
    socket.write(header);
    if (!socket.write(filler)) await new Promise((resolve) => {
      socket.once("drain", resolve);
      socket.once("close", resolve);
    });
    sockets.push(socket);
  };
  for (let i = 0; i < count; i += 50) {
    await Promise.all(Array.from({ length: Math.min(50, count - i) }, (_, k) => open(i + k)));
  }
  await sleep(3000); // what the server does with the last messages
  const memory = watch.stop();
  const closed = closedByServer;
  for (const socket of sockets) socket.destroy();
  return { size: filler.length, maxPayload, closed, ...memory };
}

// ---------------------------------------------------------------- idle polling sessions

function agentFor(localAddress) {
  return new http.Agent({ keepAlive: true, maxSockets: 64, localAddress });
}

// One request; answers {status, body, ms}.
function request(url, method, target, body, agent) {
  return new Promise((resolve) => {
    const started = performance.now();
    const req = http.request(url + target, { method, agent, headers: body ? { "Content-Type": "text/plain;charset=UTF-8" } : {} }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => (text += chunk));
      res.on("end", () => resolve({ status: res.statusCode, body: text, ms: performance.now() - started }));
    });
    req.on("error", (error) => resolve({ status: 0, body: error.message, ms: performance.now() - started }));
    req.end(body);
  });
}

async function idleSessions(url, port, pid) {
  const watch = memoryWatch(pid);
  const agents = ATTACKERS.map(agentFor);
  const perAddress = Math.ceil(sessionCount / ATTACKERS.length);
  const sessions = ATTACKERS.map(() => []);
  let handshakes = 0;
  let refusedHandshakes = 0;
  const handshake = async (a) => {
    const answer = await request(url, "GET", "/socket.io/?EIO=4&transport=polling", null, agents[a]);
    handshakes++;
    if (answer.status !== 200) {
      refusedHandshakes++;
      return null;
    }
    return JSON.parse(answer.body.slice(1)).sid;
  };
  for (let a = 0; a < ATTACKERS.length; a++) {
    for (let i = 0; i < perAddress; i += 64) {
      const sids = await Promise.all(Array.from({ length: Math.min(64, perAddress - i) }, () => handshake(a)));
      sessions[a].push(...sids.filter(Boolean));
    }
  }
  const opened = sessions.reduce((n, list) => n + list.length, 0);

  let running = true;
  // Every 5 s each session posts a pong and never fetches; one that is gone
  // is replaced by a new handshake, so that the cap stays full.
  const attackers = ATTACKERS.map(async (_, a) => {
    while (running) {
      const round = performance.now();
      const list = sessions[a];
      for (let i = 0; i < list.length && running; i += 64) {
        await Promise.all(list.slice(i, i + 64).map(async (sid, k) => {
          const answer = await request(url, "POST", `/socket.io/?EIO=4&transport=polling&sid=${sid}`, "3", agents[a]);
          if (answer.status !== 200) list[i + k] = (await handshake(a)) ?? sid;
        }));
      }
      await sleep(Math.max(0, 5000 - (performance.now() - round)));
    }
  });

  const venueAgent = agentFor(VENUE);
  const polling = [];
  const websockets = [];
  const end = performance.now() + pollingSeconds * 1000;
  while (performance.now() < end) {
    const poll = await request(url, "GET", "/socket.io/?EIO=4&transport=polling", null, venueAgent);
    polling.push(poll);
    if (poll.status === 200) {
      const sid = JSON.parse(poll.body.slice(1)).sid;
      await request(url, "POST", `/socket.io/?EIO=4&transport=polling&sid=${sid}`, "1", venueAgent); // the page leaves
    }
    await sleep(125);
    const started = performance.now();
    const ws = await openWebSocket(port, "/socket.io/?EIO=4&transport=websocket", VENUE);
    websockets.push({ status: ws.status, ms: performance.now() - started });
    ws.socket.destroy();
    await sleep(125);
  }
  running = false;
  await Promise.all(attackers);
  for (const agent of [...agents, venueAgent]) agent.destroy();
  const memory = watch.stop();
  const summary = (list) => {
    const statuses = {};
    for (const { status } of list) statuses[status] = (statuses[status] ?? 0) + 1;
    const times = list.map((r) => r.ms);
    return { count: list.length, statuses, p50: percentile(times, 50), p99: percentile(times, 99), max: Math.max(...times) };
  };
  return { opened, handshakes, refusedHandshakes, polling: summary(polling), websocket: summary(websockets), ...memory };
}

// ---------------------------------------------------------------- the run

const results = {};
const data = mkdtempSync(path.join(tmpdir(), "rakto-bench-floods-"));
let folders = 0;
// Each measure on a program of its own, started afresh over a folder of its own.
async function onServer(measure) {
  const server = await startServer(path.join(data, `server-${++folders}`));
  try {
    return await measure(server, server.proc.child.pid);
  } finally {
    await server.stop();
  }
}
try {
  if (phases.has("ping")) {
    results.serverFlood = await onServer((server, pid) =>
      pingFlood("server /socket.io/", server.port, "/socket.io/?EIO=4&transport=websocket", pid));
    const relay = await startRelay(path.join(data, "relay"));
    try {
      results.relayFlood = await pingFlood("relay /relay", relay.port, "/relay", relay.proc.child.pid);
    } finally {
      await relay.stop();
    }
  }
  if (phases.has("large")) {
    const almostOneMb = await onServer((server, pid) => largeMessages(server.url, server.port, pid, 1_000_000 - 100, socketCount));
    const almostMaxPayload = await onServer((server, pid) =>
      largeMessages(server.url, server.port, pid, almostOneMb.maxPayload - 100, socketCount));
    results.large = [almostOneMb, almostMaxPayload];
  }
  if (phases.has("idle")) results.idle = await onServer((server, pid) => idleSessions(server.url, server.port, pid));
} finally {
  rmSync(data, { recursive: true, force: true });
}

// ---------------------------------------------------------------- report

const verdict = (ok) => (ok ? "met" : "MISSED");
for (const flood of [results.serverFlood, results.relayFlood].filter(Boolean)) {
  const closed = flood.closedAfter === null ? "kept open" : `closed by the program after ${flood.closedAfter.toFixed(1)} s`;
  console.log(`ping flood, ${flood.label}: ${flood.sentMb.toFixed(0)} MB of pings in ${seconds} s, ${closed}; ` +
    `memory ${mb(flood.base)} -> peak ${mb(flood.peak)}: growth ${mb(flood.growth)} ` +
    `(target at most 16 MB, never past 64 MB: ${verdict(flood.growth <= 16)})`);
}
for (const large of results.large ?? []) {
  console.log(`${socketCount} WebSockets, one event of ${large.size} bytes each (maxPayload ${large.maxPayload}): ` +
    `${large.closed} closed by the server; memory ${mb(large.base)} -> peak ${mb(large.peak)}, held ${mb(large.held)} ` +
    `(target at most 100 MB held, never past 150 MB: ${verdict(large.held <= 100 && large.growth <= 150)})`);
}
if (results.idle) {
  const idle = results.idle;
  const line = (name, s) => `${name}: ${s.count} handshakes, statuses ${JSON.stringify(s.statuses)}, ` +
    `p50 ${s.p50.toFixed(1)} ms, p99 ${s.p99.toFixed(1)} ms, max ${s.max.toFixed(1)} ms`;
  console.log(`${idle.opened} idle polling sessions from ${ATTACKERS.length} addresses (${idle.handshakes} handshakes ` +
    `in all, ${idle.refusedHandshakes} refused); memory growth ${mb(idle.growth)}`);
  console.log(`  another client's polling ${line("", idle.polling).slice(2)}`);
  console.log(`  another client's WebSocket ${line("", idle.websocket).slice(2)}`);
  const answered = idle.polling.statuses[200] === idle.polling.count && idle.websocket.statuses[101] === idle.websocket.count;
  console.log(`  target every handshake answered (polling 200, WebSocket 101): ${verdict(answered)}`);
}
