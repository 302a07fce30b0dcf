// The attacks of fair_bounds.mjs that fill the server's tables (connections,
// Engine.IO sessions, the WebSocket read budget) from many addresses without
// a password, each beside the venue's own clients and the meet's loops
// (bench/meet_beside.mjs): what the venue keeps of its displays, sessions and
// messages, and the meet's latencies.
//
//   kept-alive      40 displays (socket.io-client, WebSocket) behind one
//                   address; 256 other addresses each keep 16 kept-alive
//                   HTTP connections asking for /api/health every 10 s, and
//                   the party opens one new connection every 0.5 s; the
//                   venue's monitor on the displays' address asks
//                   /api/health on a new connection every second.
//   websocket-flood the same 40 displays; 263 other addresses open 4,200
//                   Socket.IO WebSockets (at most 16 each) that send "40"
//                   and answer pings, then 20 a second in the place of
//                   those that went; the meet's prober asks /api/health on a
//                   new connection every 0.5 s.
//   live-sessions   4 addresses hold 1,024 polling sessions each, which sent
//                   one message and then fetch and answer a ping every 50 s;
//                   10 new displays (socket.io-client, WebSocket, reconnecting)
//                   try to connect.
//   slow-phone      1,500 unused polling handshakes a second from as many
//                   addresses; a phone makes its handshake every second and
//                   its first request 3, 5 or 8 s later: whether its session
//                   was still there.
//   trickle         1,700 WebSockets from 8 addresses each send all but the
//                   last byte of a 40,000-byte message, finish it 12-15 s
//                   later and begin the next; a registered camera sends a
//                   128 KiB description (ASCII, then "ä") to a viewer every 5 s.
import { once } from "node:events";
import http from "node:http";
import { connect as connectSocket } from "node:net";
import { performance } from "node:perf_hooks";
import { setTimeout as sleep } from "node:timers/promises";

import { percentile } from "../support.mjs";
import { frame, frameHeader, openWebSocket, serverFrames } from "./raw_websocket.mjs";

const within = (ms, promise) => Promise.race([promise, sleep(ms).then(() => null)]);
const count = (tally, key) => (tally[key] = (tally[key] ?? 0) + 1);
// The n-th address of a block 127.<block>.x.y (never .0).
const addressOf = (block, n) => `127.${block}.${(n / 254) | 0}.${(n % 254) + 1}`;

// `count` displays on `address` (socket.io-client over WebSocket, reconnecting
// as a browser's would): how many are up, their disconnects and failed
// (re)connections, and the lowest number up once all had connected.
export async function displayWall(io, url, address, number) {
  const wall = { sockets: [], disconnects: 0, failedConnects: 0, connects: 0, lowest: number, samples: [] };
  const up = () => wall.sockets.filter((s) => s.connected).length;
  for (let i = 0; i < number; i++) {
    const socket = io(url, { transports: ["websocket"], forceNew: true, localAddress: address });
    socket.on("connect", () => wall.connects++);
    socket.on("disconnect", (reason) => {
      if (reason !== "io client disconnect") wall.disconnects++;
    });
    socket.on("connect_error", () => wall.failedConnects++);
    wall.sockets.push(socket);
  }
  const end = performance.now() + 20000;
  while (up() < number && performance.now() < end) await sleep(50);
  wall.failedConnects = 0;
  wall.connects = 0;
  const sampler = setInterval(() => {
    const n = up();
    wall.samples.push(n);
    wall.lowest = Math.min(wall.lowest, n);
  }, 1000);
  wall.up = up;
  wall.close = () => {
    clearInterval(sampler);
    for (const s of wall.sockets) s.disconnect();
  };
  return wall;
}

// GET /api/health on a new connection from `address` every `periodMs`: the
// answers' statuses ("reset" when the connection was reset, "none" when it
// closed without an answer).
export function freshProbes(url, address, periodMs) {
  const statuses = {};
  const latencies = [];
  let running = true;
  const loop = (async () => {
    while (running) {
      const began = performance.now();
      const status = await new Promise((resolve) => {
        const req = http.get(url + "/api/health", { localAddress: address, agent: false, timeout: 10000 }, (res) => {
          res.resume();
          res.on("end", () => resolve(res.statusCode));
          res.on("error", () => resolve("reset"));
        });
        req.on("timeout", () => req.destroy(new Error("timeout")));
        req.on("error", (e) => resolve(e.code === "ECONNRESET" ? "reset" : e.message === "timeout" ? "timeout" : "none"));
      });
      latencies.push(performance.now() - began);
      count(statuses, status);
      const left = periodMs - (performance.now() - began);
      if (left > 0) await sleep(left);
    }
  })();
  return {
    statuses,
    latencies,
    async stop() {
      running = false;
      await loop;
    },
  };
}

// The meet loops' latencies, one line each.
export function printLoops(loops) {
  for (const [kind, values] of Object.entries(loops.samples)) {
    if (!values.length) {
      console.log(`    ${kind.padEnd(14)} n=0  failed ${loops.failures[kind]}`);
      continue;
    }
    console.log(`    ${kind.padEnd(14)} n=${String(values.length).padStart(4)}  p50 ${percentile(values, 50).toFixed(1).padStart(7)} ms` +
      `  p99 ${percentile(values, 99).toFixed(1).padStart(8)} ms  max ${Math.max(...values).toFixed(1).padStart(8)} ms` +
      `  not 2xx/failed ${loops.failures[kind]}`);
  }
}

// ---------------------------------------------------------------- kept-alive

// A kept-alive connection from `address` asking GET /api/health every
// `periodMs`; `onClose` when the server closes it.
function keptAlive(port, address, periodMs, tally, onClose) {
  const socket = connectSocket({ port, host: "127.0.0.1", localAddress: address });
  socket.setNoDelay(true);
  let timer = null;
  const ask = () => socket.write("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  socket.on("connect", () => {
    tally.opened++;
    ask();
    setTimeout(() => {
      if (socket.destroyed) return;
      ask();
      timer = setInterval(ask, periodMs);
    }, Math.random() * periodMs);
  });
  socket.on("data", (chunk) => {
    const text = chunk.toString("latin1");
    for (let i = text.indexOf("HTTP/1.1 "); i >= 0; i = text.indexOf("HTTP/1.1 ", i + 1)) count(tally.answers, text.slice(i + 9, i + 12));
  });
  socket.on("error", () => {});
  socket.on("close", () => {
    clearInterval(timer);
    tally.closed++;
    onClose?.();
  });
  return socket;
}

export async function keptAliveFlood({ io, server, meet, meetLoops, seconds }) {
  const wall = await displayWall(io, server.url, "127.0.0.5", 40);
  const loops = meetLoops(server, meet, 500);
  const monitor = freshProbes(server.url, "127.0.0.5", 1000);
  const tally = { opened: 0, closed: 0, answers: {} };
  const sockets = new Set();
  let running = true;
  const keep = (address) => {
    const socket = keptAlive(server.port, address, 10000, tally, () => {
      sockets.delete(socket);
      // The party keeps its 16.
      if (running) setTimeout(() => running && keep(address), 100);
    });
    sockets.add(socket);
  };
  for (let a = 0; a < 256; a++) {
    for (let i = 0; i < 16; i++) keep(addressOf(20, a));
    if (a % 16 === 15) await sleep(50);
  }
  let next = 0;
  const extra = setInterval(() => {
    const socket = keptAlive(server.port, addressOf(20, next++ % 256), 10000, tally, () => sockets.delete(socket));
    sockets.add(socket);
  }, 500);
  await sleep(seconds * 1000);
  running = false;
  clearInterval(extra);
  const upAtEnd = wall.up();
  await loops.stop();
  await monitor.stop();
  wall.close();
  for (const s of sockets) s.destroy();
  return { wall, upAtEnd, loops, monitor, tally };
}

// ---------------------------------------------------------------- websocket-flood

// A Socket.IO WebSocket from `address` that connects the namespace and
// answers pings; null when the upgrade was refused (its status counted).
async function heldSocketIo(port, address, statuses, onClose) {
  let opened;
  try {
    opened = await openWebSocket(port, "/socket.io/?EIO=4&transport=websocket", address);
  } catch (e) {
    count(statuses, e.code === "ECONNRESET" ? "reset" : "failed");
    return null;
  }
  const { socket, status, rest } = opened;
  count(statuses, status === 0 ? "no answer" : status);
  if (status !== 101) {
    socket.destroy();
    return null;
  }
  const reader = serverFrames((opcode, payload) => {
    if (opcode === 0x1 && payload.length === 1 && payload[0] === 0x32) socket.write(frame(0x1, Buffer.from("3")));
    if (opcode === 0x8) socket.end(frame(0x8, Buffer.alloc(0)));
  });
  reader(rest);
  socket.on("data", reader);
  socket.on("close", () => onClose?.());
  socket.write(frame(0x1, Buffer.from("40")));
  return socket;
}

export async function websocketFlood({ io, server, meet, meetLoops, seconds }) {
  const wall = await displayWall(io, server.url, "127.0.0.5", 40);
  const loops = meetLoops(server, meet, 500);
  const prober = freshProbes(server.url, "127.0.0.9", 500);
  const statuses = {};
  const held = new Map();  // address -> open sockets
  const addresses = Array.from({ length: 263 }, (_, a) => addressOf(21, a));
  for (const a of addresses) held.set(a, new Set());
  const open = async (address) => {
    const socket = await heldSocketIo(server.port, address, statuses, () => held.get(address).delete(socket));
    if (socket) held.get(address).add(socket);
  };
  let opened = 0;
  for (let round = 0; round < 16 && opened < 4200; round++) {
    const batch = [];
    for (const a of addresses) {
      if (opened++ >= 4200) break;
      batch.push(open(a));
    }
    await Promise.all(batch);
  }
  const initial = { ...statuses };
  for (const k of Object.keys(statuses)) delete statuses[k];
  const end = performance.now() + seconds * 1000;
  let turn = 0;
  while (performance.now() < end) {
    const round = performance.now();
    const batch = [];
    for (let tries = 0; batch.length < 20 && tries < addresses.length; tries++) {
      const a = addresses[turn++ % addresses.length];
      if (held.get(a).size < 16) batch.push(open(a));
    }
    await Promise.all(batch);
    await sleep(Math.max(0, 1000 - (performance.now() - round)));
  }
  const upAtEnd = wall.up();
  let holding = 0;
  for (const set of held.values()) holding += set.size;
  await loops.stop();
  await prober.stop();
  wall.close();
  for (const set of held.values()) for (const s of set) s.destroy();
  return { wall, upAtEnd, loops, prober, initial, statuses, holding };
}

// ---------------------------------------------------------------- live-sessions

// One polling request from `agent`'s address; the status and body (null on failure).
function pollingRequest(port, agent, method, query, body, timeoutMs = 70000) {
  return new Promise((resolve) => {
    const req = http.request({ host: "127.0.0.1", port, method, path: `/socket.io/?EIO=4&transport=polling${query}`,
      agent, timeout: timeoutMs, headers: body ? { "Content-Type": "text/plain;charset=UTF-8" } : {} }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (c) => (text += c));
      res.on("end", () => resolve({ status: res.statusCode, body: text }));
      res.on("error", () => resolve({ status: 0, body: null }));
    });
    req.on("timeout", () => req.destroy(new Error("timeout")));
    req.on("error", () => resolve({ status: 0, body: null }));
    if (body) req.write(body);
    req.end();
  });
}

// A polling session that connects the namespace, then fetches and answers
// a ping every `periodMs`; resolves once connected (false when refused).
async function liveSession(port, agent, periodMs, state) {
  const open = await pollingRequest(port, agent, "GET", "");
  if (open.status !== 200 || !open.body?.startsWith("0")) return false;
  const sid = JSON.parse(open.body.slice(1)).sid;
  const q = `&sid=${sid}`;
  if ((await pollingRequest(port, agent, "POST", q, "40")).status !== 200) return false;
  await pollingRequest(port, agent, "GET", q);
  (async () => {
    while (state.running) {
      await sleep(periodMs * (0.9 + Math.random() * 0.2));
      if (!state.running) return;
      const got = await pollingRequest(port, agent, "GET", q);
      if (got.status !== 200) {
        state.lost++;
        return;
      }
      if (got.body?.includes("2")) await pollingRequest(port, agent, "POST", q, "3");
    }
  })();
  return true;
}

export async function liveSessions({ io, server, meet, meetLoops, seconds }) {
  const state = { running: true, lost: 0 };
  let held = 0;
  let refused = 0;
  await Promise.all(Array.from({ length: 4 }, async (_, a) => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 32, localAddress: `127.22.0.${a + 1}` });
    for (let i = 0; i < 1024; i += 32) {
      const made = await Promise.all(Array.from({ length: 32 }, () => liveSession(server.port, agent, 50000, state)));
      for (const ok of made) ok ? held++ : refused++;
    }
  }));
  const loops = meetLoops(server, meet, 500);
  // Ten new displays, each on an address of its own, reconnecting as a browser would.
  const displays = [];
  const tally = { everConnected: 0, connectErrors: 0, disconnects: 0 };
  const connectedAt = [];
  const started = performance.now();
  for (let i = 0; i < 10; i++) {
    const socket = io(server.url, { transports: ["websocket"], forceNew: true, localAddress: `127.0.0.${30 + i}` });
    let first = true;
    socket.on("connect", () => {
      if (first) {
        first = false;
        tally.everConnected++;
        connectedAt.push((performance.now() - started) / 1000);
      }
    });
    socket.on("connect_error", () => tally.connectErrors++);
    socket.on("disconnect", (reason) => {
      if (reason !== "io client disconnect") tally.disconnects++;
    });
    displays.push(socket);
  }
  await sleep(seconds * 1000);
  const upAtEnd = displays.filter((s) => s.connected).length;
  state.running = false;
  await loops.stop();
  for (const s of displays) s.disconnect();
  return { held, refused, lost: state.lost, tally, upAtEnd, connectedAt, loops };
}

// ---------------------------------------------------------------- slow-phone

// An unused polling handshake from `address` on a raw connection; its status.
function rawHandshake(port, address) {
  return new Promise((resolve) => {
    const socket = connectSocket({ port, host: "127.0.0.1", localAddress: address });
    let head = "";
    const done = (status) => {
      socket.destroy();
      resolve(status);
    };
    socket.setTimeout(10000, () => done("timeout"));
    socket.on("connect", () =>
      socket.write("GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    socket.on("data", (c) => {
      head += c.toString("latin1");
      if (head.includes("\r\n\r\n")) done(head.slice(9, 12));
    });
    socket.on("error", (e) => done(e.code === "ECONNRESET" ? "reset" : "failed"));
    socket.on("close", () => done(head ? head.slice(9, 12) : "none"));
  });
}

export async function slowPhone({ server, meet, meetLoops, seconds, rate = 1500, rss }) {
  const statuses = {};
  const rssStart = rss();
  let rssPeak = rssStart;
  const sampler = setInterval(() => (rssPeak = Math.max(rssPeak, rss())), 500);
  const loops = meetLoops(server, meet, 500);
  let sent = 0;
  let running = true;
  const flood = (async () => {
    const began = performance.now();
    const pending = new Set();
    let n = 0;
    while (running) {
      // Catch up to the rate, 10 ms at a time.
      const due = Math.floor(((performance.now() - began) / 1000) * rate);
      while (sent < due && pending.size < 4000) {
        const p = rawHandshake(server.port, addressOf(30 + ((n / 60000) | 0) % 4, n % 60000)).then((s) => {
          count(statuses, s);
          pending.delete(p);
        });
        pending.add(p);
        sent++;
        n++;
      }
      await sleep(10);
    }
    await Promise.all(pending);
    return (performance.now() - began) / 1000;
  })();
  await sleep(5000);  // the flood at its pace first
  const delays = [3, 5, 8];
  const phones = [];
  const agent = new http.Agent({ keepAlive: false, localAddress: "127.0.0.7" });
  const phoneRuns = [];
  const end = performance.now() + seconds * 1000;
  for (let i = 0; performance.now() < end; i++) {
    const delay = delays[i % delays.length];
    phoneRuns.push((async () => {
      const open = await pollingRequest(server.port, agent, "GET", "", null, 10000);
      if (open.status !== 200 || !open.body?.startsWith("0")) return phones.push({ delay, outcome: `handshake ${open.status}` });
      const sid = JSON.parse(open.body.slice(1)).sid;
      const at = performance.now();
      await sleep(delay * 1000);
      const first = await pollingRequest(server.port, agent, "POST", `&sid=${sid}`, "40", 10000);
      phones.push({ delay, actual: (performance.now() - at) / 1000,
        outcome: first.status === 200 && first.body === "ok" ? "kept" : "lost" });
    })());
    await sleep(1000);
  }
  await Promise.all(phoneRuns);
  running = false;
  const floodSeconds = await flood;
  clearInterval(sampler);
  await loops.stop();
  return { phones, statuses, rate: sent / floodSeconds, loops, rssStart, rssPeak };
}

// ---------------------------------------------------------------- trickle

export async function trickle({ server, meet, meetLoops, seconds, offerOnce, token, sized }) {
  const messageSize = 40000;
  const body = Buffer.concat([Buffer.from("3"), Buffer.alloc(messageSize - 1, 0x70)]);
  const start = Buffer.concat([frameHeader(0x1, messageSize), body.subarray(0, messageSize - 1)]);
  const last = body.subarray(messageSize - 1);
  let running = true;
  const tally = { opened: 0, refusedOpens: 0, closedByServer: 0, finished: 0 };
  const sockets = new Set();
  const open = async (address) => {
    let opened;
    try {
      opened = await openWebSocket(server.port, "/socket.io/?EIO=4&transport=websocket", address);
    } catch {
      tally.refusedOpens++;
      return;
    }
    const { socket, status } = opened;
    if (status !== 101) {
      tally.refusedOpens++;
      socket.destroy();
      if (running) setTimeout(() => open(address), 1000);
      return;
    }
    tally.opened++;
    sockets.add(socket);
    let timer = null;
    const next = () => {
      socket.write(start);
      timer = setTimeout(() => {
        if (socket.destroyed) return;
        socket.write(last);
        tally.finished++;
        if (running) next();
      }, 12000 + Math.random() * 3000);
    };
    socket.on("data", serverFrames((opcode) => {
      if (opcode === 0x8) {
        tally.closedByServer++;
        socket.end(frame(0x8, Buffer.alloc(0)));
      }
    }));
    socket.on("close", () => {
      clearTimeout(timer);
      sockets.delete(socket);
      if (running) setTimeout(() => open(address), 1000);
    });
    socket.write(frame(0x1, Buffer.from("40")));
    next();
  };
  for (let i = 0; i < 1700; i += 100) {
    await Promise.all(Array.from({ length: 100 }, (_, j) => open(addressOf(23, (i + j) % 8))));
  }
  await sleep(15000);  // every one trickling
  const loops = meetLoops(server, meet, 500);
  const ascii = sized(128 * 1024, "v");
  const umlaut = sized(64 * 1024, "ä");
  const tries = [];
  const end = performance.now() + seconds * 1000;
  for (let i = 0; performance.now() < end; i++) {
    const round = performance.now();
    tries.push(await offerOnce(server.url, token, i % 2 ? umlaut : ascii));
    await sleep(Math.max(0, 5000 - (performance.now() - round)));
  }
  running = false;
  await loops.stop();
  const holding = sockets.size;
  for (const s of sockets) s.destroy();
  const outcomes = {};
  for (const t of tries) count(outcomes, t);
  return { tries: tries.length, outcomes, tally, holding, loops };
}
