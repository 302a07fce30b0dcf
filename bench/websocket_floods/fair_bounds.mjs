// Whether the bounds on live connections shed the greedy holder rather than
// the venue's clients. Against the server program (and its relay), each
// phase on a program started afresh over a data folder of its own:
//
//   partials     300 anonymous WebSockets from one address (127.0.0.2) each
//                hold all but the last byte of a 262,000-byte message, finish
//                it as a pong at each server ping and begin the next; a
//                camera (its own address) sends a 128 KiB WebRTC description
//                to a viewer every 5 s for --seconds: how many were relayed.
//                Then a description of 131,071 "ä" (relayed?) and one of
//                131,074 (SDP_TOO_LARGE on an open connection?).
//   handshakes   4 displays on one address (127.0.0.5) hold a Socket.IO
//                connection; 4,096 polling handshakes from as many addresses
//                (127.1.x.y) are made once and never used, then 100 a second
//                for --seconds: how often the displays were disconnected.
//   relay        200 relay connections from 200 addresses that never
//                register, answering the pings of the web layer: when each
//                was closed (up to 40 s).
//   connections  (run alone, with --descriptors: the program's descriptor
//                limit, so that its connection cap is near) 300 new
//                WebSockets a second from new addresses, each held and never
//                used, for --seconds, beside 4 displays on their own
//                addresses and the meet's loops (a referee's lights every
//                0.5 s among them): display disconnects and failed requests.
//
//   tls-readers  (run alone) the program on TLS; 100, then 1,000 WebSockets
//                (--readers) from 127.5.0.1 to 127.5.0.10 connect the
//                Socket.IO namespace and never read again (slow_readers.mjs),
//                beside the meet's loops and one reading client: each push's
//                delay from the referee's light that caused it, when the
//                program ended each slow peer (its side of the connection
//                left ESTABLISHED; up to --readers-wait s), and the program's
//                resident memory at the start, its peak and 3 s after the
//                last was ended.
//
//   kept-alive, websocket-flood, live-sessions, slow-phone, trickle
//                (run alone, each on a program of its own; venue_floods.mjs
//                says what each does): tables filled from many addresses
//                without a password beside the venue's displays, phones and
//                camera and the meet's loops.
//
//   node fair_bounds.mjs --rakto PATH [--seconds 60] [--phases partials,handshakes,relay]
//   node fair_bounds.mjs --rakto PATH --phases connections --descriptors 1024
//   node fair_bounds.mjs --rakto PATH --phases kept-alive --seconds 110 --server-cpus 6,7
//   node fair_bounds.mjs --rakto PATH --phases tls-readers [--readers 100,1000] [--readers-wait 60]
import { execFileSync } from "node:child_process";
import { once } from "node:events";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { setTimeout as sleep } from "node:timers/promises";
import { Worker } from "node:worker_threads";
import { option, requiredOption } from "../options.mjs";
import { frame, frameHeader, openWebSocket, serverFrames } from "./raw_websocket.mjs";

const raktoPath = requiredOption("rakto", "node fair_bounds.mjs --rakto PATH [--seconds 60] [--phases partials,handshakes,relay]");
const seconds = Number(option("seconds", 60));
const phases = new Set(option("phases", "partials,handshakes,relay").split(","));

const descriptors = Number(option("descriptors", 0));
const serverCpus = option("server-cpus", "");
process.env.RAKTO_BINARY = path.resolve(raktoPath);
if (descriptors > 0 || serverCpus) {
  // The program under a descriptor limit of its own (its connection cap
  // follows it), run through prlimit, which hands it its own process; on
  // the processors named, through taskset.
  const wrapper = path.join(mkdtempSync(path.join(tmpdir(), "rakto-bench-fair-bin-")), "rakto");
  const pinned = serverCpus ? `taskset -c ${serverCpus} ` : "";
  const limited = descriptors > 0 ? `prlimit --nofile=${descriptors}:${descriptors} -- ` : "";
  writeFileSync(wrapper, `#!/bin/sh\nexec ${pinned}${limited}"${path.resolve(raktoPath)}" "$@"\n`);
  chmodSync(wrapper, 0o755);
  process.env.RAKTO_BINARY = wrapper;
}
const harness = await import("../../tests/e2e/harness.mjs");
const { meetLoops, rssMb, setUpMeet } = await import("../meet_beside.mjs");
const { percentile } = await import("../support.mjs");
const { ADMIN_PASSWORD, nextEvent, pairedCamera, startOnFreePort, startProcess, startRelay, startServer } = harness;
const venue = await import("./venue_floods.mjs");
// The official client, from the end-to-end harness's packages.
const { io } = createRequire(new URL("../../tests/e2e/package.json", import.meta.url))("socket.io-client");

// ---------------------------------------------------------------- helpers

const within = (ms, promise) => Promise.race([promise, sleep(ms).then(() => null)]);

function connectIo(url, options = {}) {
  const socket = io(url, { transports: ["websocket"], reconnection: false, forceNew: true, ...options });
  return within(10000, new Promise((resolve) => {
    socket.once("connect", () => resolve(socket));
    socket.once("connect_error", () => resolve(null));
  })).then((s) => s ?? (socket.disconnect(), null));
}

// ---------------------------------------------------------------- partials

const PHONE = "phone-bench-fair-01";

const cameraSetUp = (url) => pairedCamera(url, PHONE);

// A fresh camera and viewer; the camera offers `sdp`. Answers "relayed", the
// error code, or "closed"/"lost" when the camera's connection ended.
async function offerOnce(url, token, sdp, transports = ["websocket"]) {
  const camera = await connectIo(url, { transports, localAddress: "127.0.0.3" });
  const viewer = await connectIo(url, { localAddress: "127.0.0.4" });
  try {
    if (!camera || !viewer) return "no connection";
    const registered = nextEvent(camera, "camera_webrtc_status", (p) => p.status === "registered");
    camera.emit("camera_webrtc_register", { device_id: PHONE, publisher_token: token });
    if (!(await within(5000, registered))) return "not registered";
    const connecting = nextEvent(viewer, "camera_webrtc_status", (p) => p.status === "connecting");
    viewer.emit("camera_webrtc_watch", { device_id: PHONE });
    const watch = await within(5000, connecting);
    if (!watch) return "no watch";
    const relayed = nextEvent(viewer, "camera_webrtc_offer").then(() => "relayed");
    const refused = nextEvent(camera, "camera_webrtc_status", (p) => p.status === "error").then((p) => p.code);
    const closed = once(camera, "disconnect").then(() => "closed");
    camera.emit("camera_webrtc_offer", { watch_id: watch.watch_id, sdp });
    const outcome = (await within(5000, Promise.race([relayed, refused, closed]))) ?? "lost";
    if (outcome !== "closed" && !camera.connected) return `${outcome}, then closed`;
    return outcome;
  } finally {
    camera?.disconnect();
    viewer?.disconnect();
  }
}

const sized = (chars, fill) => {
  const sdp = { type: "offer", sdp: "" };
  sdp.sdp = fill.repeat(chars - JSON.stringify(sdp).length);
  return sdp;
};

async function partials(url, port) {
  const token = await cameraSetUp(url);
  const messageSize = 262000;
  const body = Buffer.concat([Buffer.from("3"), Buffer.alloc(messageSize - 1, 0x70)]);
  const head = frameHeader(0x1, messageSize);
  const start = Buffer.concat([head, body.subarray(0, messageSize - 1)]);
  const last = body.subarray(messageSize - 1);
  const holders = [];
  let closedByServer = 0;
  let finished = 0;
  let refusedOpens = 0;
  const open = async () => {
    const { socket, status, rest } = await openWebSocket(port, "/socket.io/?EIO=4&transport=websocket", "127.0.0.2");
    if (status !== 101) {
      refusedOpens++;
      socket.destroy();
      if (running) setTimeout(() => open().catch(() => {}), 100);
      return;
    }
    const holder = { socket, open: true };
    const reader = serverFrames((opcode, payload) => {
      if (opcode === 0x8) {
        closedByServer++;
        holder.open = false;
        socket.end(frame(0x8, Buffer.alloc(0)));
      } else if (opcode === 0x1 && payload.toString() === "2" && holder.open) {
        // The ping: finish the message as the pong, and begin the next.
        socket.write(last);
        finished++;
        socket.write(start);
      }
    });
    reader(rest);
    socket.on("data", reader);
    socket.on("close", () => {
      holder.open = false;
      // One that is closed comes back, so that 300 keep pressing.
      if (running) setTimeout(() => open().catch(() => {}), 100);
    });
    socket.write(frame(0x1, Buffer.from("40")));
    socket.write(start);
    holders.push(holder);
  };
  let running = true;
  for (let i = 0; i < 300; i += 50) await Promise.all(Array.from({ length: 50 }, open));
  await sleep(2000);

  const description = sized(131072, "v").sdp.slice(0, 128 * 1024);
  const tries = [];
  const end = performance.now() + seconds * 1000;
  while (performance.now() < end) {
    const round = performance.now();
    tries.push(await offerOnce(url, token, { type: "offer", sdp: description }));
    await sleep(Math.max(0, 5000 - (performance.now() - round)));
  }
  running = false;
  const holding = holders.filter((h) => h.open).length;
  const atLimit = [];
  for (const transports of [["websocket"], ["polling"]]) {
    atLimit.push(`${transports[0]}: 131,071 "ä" ${await offerOnce(url, token, sized(131071, "ä"), transports)}, ` +
      `131,074 ${await offerOnce(url, token, sized(131074, "ä"), transports)}`);
  }
  for (const h of holders) h.socket.destroy();
  const counts = {};
  for (const t of tries) counts[t] = (counts[t] ?? 0) + 1;
  return { tries: tries.length, counts, holding, closedByServer, finished, refusedOpens, atLimit };
}

// ---------------------------------------------------------------- handshakes

function handshakeFrom(url, localAddress) {
  return new Promise((resolve) => {
    const req = http.get(url + "/socket.io/?EIO=4&transport=polling", { localAddress, agent: false }, (res) => {
      res.resume();
      res.on("end", () => resolve(res.statusCode));
    });
    req.on("error", () => resolve(0));
  });
}

async function handshakes(url) {
  const displays = [];
  let disconnects = 0;
  let downSince = [];
  let downMs = 0;
  for (let i = 0; i < 4; i++) {
    const socket = io(url, { transports: ["websocket"], forceNew: true, localAddress: "127.0.0.5",
      reconnectionDelay: 500, reconnectionDelayMax: 2000 });
    socket.on("disconnect", (reason) => {
      if (reason === "io client disconnect") return;  // the run's end
      disconnects++;
      downSince[i] = performance.now();
    });
    socket.on("connect", () => {
      if (downSince[i] !== undefined) downMs += performance.now() - downSince[i];
      downSince[i] = undefined;
    });
    await once(socket, "connect");
    displays.push(socket);
  }
  let address = 0;
  const nextAddress = () => {
    address++;
    return `127.1.${(address >> 8) & 0xff}.${(address & 0xff) || 1}`;
  };
  const statuses = {};
  const count = (status) => (statuses[status] = (statuses[status] ?? 0) + 1);
  for (let i = 0; i < 4096; i += 64) {
    (await Promise.all(Array.from({ length: 64 }, () => handshakeFrom(url, nextAddress())))).forEach(count);
  }
  const end = performance.now() + seconds * 1000;
  while (performance.now() < end) {
    const round = performance.now();
    (await Promise.all(Array.from({ length: 10 }, () => handshakeFrom(url, nextAddress())))).forEach(count);
    await sleep(Math.max(0, 100 - (performance.now() - round)));
  }
  const now = performance.now();
  for (const since of downSince) if (since !== undefined) downMs += now - since;
  for (const socket of displays) socket.disconnect();
  return { disconnects, downSeconds: downMs / 1000, statuses };
}

// ---------------------------------------------------------------- relay

async function relayNeverRegistering(port) {
  const started = performance.now();
  const closedAfter = [];
  await Promise.all(Array.from({ length: 200 }, async (_, i) => {
    const { socket, status } = await openWebSocket(port, "/relay", `127.2.${i >> 8}.${(i & 0xff) + 1}`);
    if (status !== 101) {
      closedAfter.push(0);
      return;
    }
    const opened = performance.now();
    socket.on("data", serverFrames((opcode, payload) => {
      if (opcode === 0x9) socket.write(frame(0xa, payload)); // answers pings as a client does
      if (opcode === 0x8) socket.end(frame(0x8, Buffer.alloc(0)));
    }));
    const closed = await within(40000, once(socket, "close").then(() => true));
    closedAfter.push(closed ? (performance.now() - opened) / 1000 : Infinity);
    socket.destroy();
  }));
  const within30 = closedAfter.filter((s) => s <= 30).length;
  const finite = closedAfter.filter(Number.isFinite);
  return { within30, stillOpen: closedAfter.length - finite.length, latest: finite.length ? Math.max(...finite) : null,
    seconds: (performance.now() - started) / 1000 };
}

// ---------------------------------------------------------------- connections

async function connectionFlood(server) {
  const meet = await setUpMeet(harness, server);
  const displays = [];
  let disconnects = 0;
  for (let i = 0; i < 4; i++) {
    const socket = io(server.url, { transports: ["websocket"], forceNew: true, localAddress: `127.0.0.${5 + i}`,
      reconnectionDelay: 500, reconnectionDelayMax: 2000 });
    socket.on("disconnect", (reason) => {
      if (reason !== "io client disconnect") disconnects++;
    });
    await once(socket, "connect");
    displays.push(socket);
  }
  const loops = meetLoops(server, meet, 500);
  const held = [];
  const statuses = {};
  let address = 0;
  const end = performance.now() + seconds * 1000;
  while (performance.now() < end) {
    const round = performance.now();
    await Promise.all(Array.from({ length: 30 }, async () => {
      address++;
      const from = `127.3.${(address >> 8) & 0xff}.${(address & 0xff) || 1}`;
      const ws = await openWebSocket(server.port, "/socket.io/?EIO=4&transport=websocket", from).catch(() => null);
      const status = ws?.status ?? 0;
      statuses[status] = (statuses[status] ?? 0) + 1;
      if (ws) held.push(ws.socket);
    }));
    await sleep(Math.max(0, 100 - (performance.now() - round)));
  }
  await loops.stop();
  for (const socket of held) socket.destroy();
  for (const socket of displays) socket.disconnect();
  const failed = Object.values(loops.failures).reduce((a, b) => a + b, 0);
  return { disconnects, statuses, failures: loops.failures, failed, lights: loops.samples.referee_light.length };
}


// ---------------------------------------------------------------- tls-readers

// The program over `data` serving HTTPS with a certificate made for the run.
async function startTlsServer(data) {
  const cert = path.join(data, "cert.pem");
  const key = path.join(data, "key.pem");
  mkdirSync(data, { recursive: true });
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-days", "1",
    "-keyout", key, "-out", cert], { stdio: "ignore" });
  const { port, proc } = await startOnFreePort((port) => startProcess([], {
    RAKTO_DATA_DIR: data, RAKTO_USE_SSL: "1", RAKTO_SSL_CERT_FILE: cert, RAKTO_SSL_KEY_FILE: key,
    RAKTO_HOST: "127.0.0.1", RAKTO_PORT: String(port), RAKTO_LEGACY_ADMIN_PASSWORD: ADMIN_PASSWORD,
  }));
  return {
    url: `https://127.0.0.1:${port}`,
    port,
    proc,
    async stop() {
      proc.child.kill("SIGTERM");
      await proc.exited;
    },
  };
}

// The far ends (address:port, as /proc/net/tcp spells them) of the program's
// connections on `port` that are still ESTABLISHED.
function establishedPeers(port) {
  const local = `:${port.toString(16).toUpperCase().padStart(4, "0")}`;
  const peers = new Set();
  for (const line of readFileSync("/proc/net/tcp", "utf8").split("\n").slice(1)) {
    const [, localAddress, remoteAddress, state] = line.trim().split(/\s+/);
    if (state === "01" && localAddress?.endsWith(local)) peers.add(remoteAddress);
  }
  return peers;
}

async function tlsReaders(count, data) {
  const server = await startTlsServer(data);
  const pid = server.proc.child.pid;
  try {
    const meet = await setUpMeet(harness, server);
    // Each light is one "update_competitors" push: its delay is from the
    // light's request to the push, in the order the lights were sent.
    const lit = [];
    const delays = [];
    let pushes = 0;
    for (const referee of meet.referees.slice(0, 2)) {
      const post = referee.post;
      referee.post = async (target, body) => {
        const light = { sentAt: performance.now() };
        lit.push(light);
        const answer = await post(target, body);
        if (answer.status >= 300) lit.splice(lit.indexOf(light), 1);
        return answer;
      };
    }
    const reader = await connectIo(server.url, { localAddress: "127.0.0.9", rejectUnauthorized: false });
    if (!reader) throw new Error("the reading client did not connect");
    let measuring = false;
    reader.on("update_competitors", () => {
      pushes++;
      const light = lit.shift();
      if (light && measuring) delays.push(performance.now() - light.sentAt);
    });
    const loops = meetLoops(server, meet, 500);
    await sleep(3000);
    const rssStart = rssMb(pid);
    const descriptorsStart = readdirSync(`/proc/${pid}/fd`).length;
    let rssPeak = rssStart;
    const sampler = setInterval(() => (rssPeak = Math.max(rssPeak, rssMb(pid))), 100);

    const addresses = Array.from({ length: 10 }, (_, i) => `127.5.0.${i + 1}`);
    const worker = new Worker(new URL("./slow_readers.mjs", import.meta.url),
      { workerData: { port: server.port, count, addresses, fillBytes: 6 << 20 } });
    const peers = new Map();  // key → { pausedAt (epoch ms), endedAt }
    let ready = null;
    worker.on("message", (m) => {
      if (m.opened) peers.set(m.opened.key, { pausedAt: m.opened.pausedAt, endedAt: null });
      if (m.ready) ready = m.ready;
      if (m.filledMb !== undefined) ready.filledMb = m.filledMb;
    });
    measuring = true;
    const waitMs = Number(option("readers-wait", 60)) * 1000;
    const epoch = () => performance.timeOrigin + performance.now();
    for (;;) {
      await sleep(250);
      const established = establishedPeers(server.port);
      const t = epoch();
      for (const [key, peer] of peers) if (peer.endedAt === null && !established.has(key)) peer.endedAt = t;
      const open = [...peers.values()].filter((p) => p.endedAt === null);
      if (ready && open.length === 0) break;
      const lastPaused = Math.max(0, ...[...peers.values()].map((p) => p.pausedAt));
      if (ready && t - lastPaused > waitMs) break;
    }
    measuring = false;
    // The Engine.IO sessions of the ended peers go when their ping times out.
    await sleep(Number(option("readers-settle", 3)) * 1000);
    const rssAfter = rssMb(pid);
    const descriptorsAfter = readdirSync(`/proc/${pid}/fd`).length;
    clearInterval(sampler);
    const exited = once(worker, "exit");
    const reported = new Promise((resolve) => worker.on("message", (m) => m.filledMb !== undefined && resolve()));
    worker.postMessage("end");
    await within(5000, reported);
    await exited;
    await loops.stop();
    reader.disconnect();
    const ended = [...peers.values()].filter((p) => p.endedAt !== null).map((p) => (p.endedAt - p.pausedAt) / 1000);
    return {
      count, opened: peers.size, ready, delays, pushes, lights: loops.samples.referee_light.length,
      failures: loops.failures, ended, stillOpen: peers.size - ended.length, waitSeconds: waitMs / 1000,
      rssStart, rssPeak, rssAfter, descriptorsStart, descriptorsAfter,
    };
  } finally {
    await server.stop();
  }
}

function printTlsReaders(r) {
  const s = (v) => (v === undefined || v === null ? "—" : v.toFixed(1));
  const ms = (v) => (v === undefined ? "—" : v.toFixed(1));
  console.log(`${r.count} slow readers over TLS (${r.opened} opened, ${r.ready?.refused ?? "?"} refused; pings of ` +
    `${s(r.ready?.filledMb)} MB in all taken):`);
  console.log(`  pushes to the reading client: ${r.delays.length} timed (${r.pushes} in all, ${r.lights} lights): ` +
    `p50 ${ms(percentile(r.delays, 50))} ms, p99 ${ms(percentile(r.delays, 99))} ms, max ${ms(Math.max(...r.delays))} ms`);
  console.log(`  slow peers ended: ${r.ended.filter((t) => t <= 30).length} of ${r.opened} within 30 s; p50 ` +
    `${s(percentile(r.ended, 50))} s, last ${s(r.ended.length ? Math.max(...r.ended) : null)} s; ${r.stillOpen} still ` +
    `open ${r.waitSeconds} s after the last paused`);
  console.log(`  resident memory: start ${r.rssStart.toFixed(1)} MB, peak ${r.rssPeak.toFixed(1)} MB, after ` +
    `${r.rssAfter.toFixed(1)} MB (${((r.rssAfter / r.rssStart - 1) * 100).toFixed(1)} % over the start); descriptors ` +
    `${r.descriptorsStart} → ${r.descriptorsAfter}; the meet's requests not answered 2xx: ${JSON.stringify(r.failures)}`);
}

// ---------------------------------------------------------------- the run

const data = mkdtempSync(path.join(tmpdir(), "rakto-bench-fair-"));
let folders = 0;
async function onServer(measure) {
  const server = await startServer(path.join(data, `server-${++folders}`));
  try {
    return await measure(server);
  } finally {
    await server.stop();
  }
}
try {
  if (phases.has("partials")) {
    const r = await onServer((server) => partials(server.url, server.port));
    console.log(`300 WebSockets from one address holding 262,000-byte partial messages (${r.finished} finished at ` +
      `pings; ${r.closedByServer} closed by the server and opened again, ${r.refusedOpens} upgrades refused, ${r.holding} ` +
      `holding at the end): the camera's 128 KiB ` +
      `description every 5 s, ${r.tries} tries: ${JSON.stringify(r.counts)}`);
    for (const line of r.atLimit) console.log(`  description at its limit, ${line}`);
  }
  if (phases.has("handshakes")) {
    const r = await onServer((server) => handshakes(server.url));
    console.log(`4,096 unused polling handshakes from as many addresses, then 100 a second for ${seconds} s, beside ` +
      `4 displays on one address: ${r.disconnects} display disconnects, ${r.downSeconds.toFixed(1)} display-seconds ` +
      `down; handshakes ${JSON.stringify(r.statuses)}`);
  }
  if (phases.has("connections")) {
    const r = await onServer((server) => connectionFlood(server));
    console.log(`300 new WebSockets a second from new addresses for ${seconds} s (descriptor limit ${descriptors || "as set"}), ` +
      `beside 4 displays on their own addresses: ${r.disconnects} display disconnects; the meet's requests not ` +
      `answered 2xx: ${JSON.stringify(r.failures)} (${r.lights} referee lights); upgrades ${JSON.stringify(r.statuses)}`);
  }
  const venueRun = { io, meetLoops, seconds };
  if (phases.has("kept-alive")) {
    const r = await onServer(async (server) =>
      venue.keptAliveFlood({ ...venueRun, server, meet: await setUpMeet(harness, server) }));
    console.log(`kept-alive: 40 displays on one address beside 256 addresses × 16 kept-alive connections (a health ` +
      `check each every 10 s) and a new one every 0.5 s, ${seconds} s: displays up at the end ${r.upAtEnd} of 40, at ` +
      `the lowest ${r.wall.lowest}; ${r.wall.disconnects} disconnects, ${r.wall.failedConnects} failed reconnects; ` +
      `the monitor on the displays' address ${JSON.stringify(r.monitor.statuses)}; the party's connections ` +
      `${r.tally.opened} opened, ${r.tally.closed} closed, answers ${JSON.stringify(r.tally.answers)}`);
    venue.printLoops(r.loops);
  }
  if (phases.has("websocket-flood")) {
    const r = await onServer(async (server) =>
      venue.websocketFlood({ ...venueRun, server, meet: await setUpMeet(harness, server) }));
    console.log(`websocket-flood: 40 displays on one address beside 4,200 Socket.IO WebSockets from 263 addresses ` +
      `(upgrades ${JSON.stringify(r.initial)}), then 20 a second for ${seconds} s (upgrades ${JSON.stringify(r.statuses)}; ` +
      `${r.holding} held at the end): displays up at the end ${r.upAtEnd} of 40, at the lowest ${r.wall.lowest}; ` +
      `${r.wall.disconnects} disconnects, ${r.wall.failedConnects} failed reconnects; the prober's health checks on ` +
      `new connections ${JSON.stringify(r.prober.statuses)}`);
    venue.printLoops(r.loops);
  }
  if (phases.has("live-sessions")) {
    const r = await onServer(async (server) =>
      venue.liveSessions({ ...venueRun, server, meet: await setUpMeet(harness, server) }));
    console.log(`live-sessions: 4 addresses × 1,024 polling sessions in use (${r.held} made, ${r.refused} refused, ` +
      `${r.lost} lost), 10 new displays for ${seconds} s: ${r.tally.everConnected} connected (at ` +
      `${r.connectedAt.map((t) => t.toFixed(1)).join(", ")} s), ${r.upAtEnd} up at the end, ${r.tally.connectErrors} ` +
      `failed connects, ${r.tally.disconnects} disconnects`);
    venue.printLoops(r.loops);
  }
  if (phases.has("slow-phone")) {
    const rate = Number(option("handshake-rate", 1500));
    const r = await onServer(async (server) => venue.slowPhone({ ...venueRun, server, rate,
      meet: await setUpMeet(harness, server), rss: () => rssMb(server.proc.child.pid) }));
    const byDelay = {};
    for (const p of r.phones) {
      byDelay[p.delay] ??= {};
      byDelay[p.delay][p.outcome] = (byDelay[p.delay][p.outcome] ?? 0) + 1;
    }
    const late = Math.max(...r.phones.filter((p) => p.actual).map((p) => p.actual - p.delay));
    console.log(`slow-phone: ${r.rate.toFixed(0)} unused handshakes a second from as many addresses ` +
      `(${JSON.stringify(r.statuses)}); a phone's first request after 3, 5 and 8 s: ${JSON.stringify(byDelay)} ` +
      `(sent up to ${late.toFixed(2)} s later than meant); resident memory ${r.rssStart.toFixed(1)} MB at the ` +
      `start, at most ${r.rssPeak.toFixed(1)} MB`);
    venue.printLoops(r.loops);
  }
  if (phases.has("trickle")) {
    const r = await onServer(async (server) => {
      const meet = await setUpMeet(harness, server);
      const token = await cameraSetUp(server.url);
      return venue.trickle({ ...venueRun, server, meet, offerOnce, token, sized });
    });
    console.log(`trickle: 1,700 WebSockets from 8 addresses each finishing a 40,000-byte message 12-15 s after its ` +
      `first bytes (${r.tally.opened} opened, ${r.tally.refusedOpens} refused, ${r.tally.closedByServer} closed by the ` +
      `server, ${r.tally.finished} messages finished, ${r.holding} open at the end): the registered camera's 128 KiB ` +
      `description (ASCII, "ä" in turn) every 5 s, ${r.tries} tries: ${JSON.stringify(r.outcomes)}`);
    venue.printLoops(r.loops);
  }
  if (phases.has("tls-readers")) {
    // The meet's requests (fetch) trust the run's own certificate only so.
    process.env.NODE_TLS_REJECT_UNAUTHORIZED = "0";
    for (const count of option("readers", "100,1000").split(",").map(Number)) {
      printTlsReaders(await tlsReaders(count, path.join(data, `server-${++folders}`)));
    }
  }
  if (phases.has("relay")) {
    const relay = await startRelay(path.join(data, "relay"));
    try {
      const r = await relayNeverRegistering(relay.port);
      console.log(`200 relay connections from 200 addresses never registering: ${r.within30} closed within 30 s, ` +
        `${r.stillOpen} still open at 40 s, the last closed after ${r.latest?.toFixed(1)} s`);
    } finally {
      await relay.stop();
    }
  }
} finally {
  rmSync(data, { recursive: true, force: true });
}
process.exit(0);
