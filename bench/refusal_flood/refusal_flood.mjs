// The meet beside floods of refusals from senders that prove nothing. The
// server program runs a live group; the four loops of bench/meet_beside.mjs
// stand for the meet, with two more: the secretary logs in anew every second
// and the administrator renames the group every half second. In turn:
//   - nothing (the baseline);
//   - 100 addresses, a new unknown path each request, no body (a handler's
//     404) / one body byte (a 404 from the headers);
//   - 10 addresses, a new 60 KB path each, no body / one body byte;
//   - 1,024 addresses cycling four shapes: a new unknown path, a new category
//     id to delete, a 1 KB body to a guarded route, one byte to a new path;
//   - 4 addresses, the same four with wrong-password logins;
//   - a scanner: 20 requests a second from 200 addresses (401s on a real route,
//     403s, 404s on 30 paths, failed logins), for --scanner-seconds.
// Each request goes on a connection of its own ("Connection: close").
// Prints per phase the meet's latencies and failures, the refusals answered,
// the journal's growth (refusal rows, bytes, longest line), the server's
// memory growth and the state file's size; after the 1,024-address phase,
// whether the event list (limit 500) is the meet's and every change of the
// administrator is in the log; at the end, once the server has stopped
// (which stores what is still folded), the refusals the journal counts
// against those answered.
//
//   node refusal_flood.mjs --rakto PATH [--seconds 30] [--scanner-seconds 300]
//        [--phases baseline,paths,long_paths,four_shapes,logins,scanner] [--server-cores 0-3]
import { execFileSync } from "node:child_process";
import { mkdtempSync, openSync, readSync, closeSync, readdirSync, rmSync, statSync } from "node:fs";
import { connect as connectSocket } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { setTimeout as sleep } from "node:timers/promises";
import { option, requiredOption } from "../options.mjs";

const raktoPath = requiredOption("rakto", "node refusal_flood.mjs --rakto PATH [--seconds 30] [--scanner-seconds 300] [--phases ...]");
const seconds = Number(option("seconds", 30));
const scannerSeconds = Number(option("scanner-seconds", 300));
const phasesWanted = option("phases", "baseline,paths,long_paths,four_shapes,logins,scanner").split(",");
const serverCores = option("server-cores", null);
const PERIOD_MS = 100;

process.env.RAKTO_BINARY = path.resolve(raktoPath);
const harness = await import("../../tests/e2e/harness.mjs");
const { countAnswer, percentile, reconnectingSenders } = await import("../support.mjs");
const { meetLoops, printMeetLoops, rssMb, setUpMeet, timedLoops } = await import("../meet_beside.mjs");

// ---- the journal --------------------------------------------------------------------

// Every journal file under the data folder.
function journals(folder) {
  const found = [];
  for (const entry of readdirSync(folder, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && entry.name.endsWith(".audit.jsonl")) found.push(path.join(entry.parentPath ?? entry.path, entry.name));
  }
  return found;
}

// What the journals gained since `offsets` (file -> bytes read), which it
// moves on: bytes, lines, the longest line, and the refusals' rows with the
// refusals they count (a row of its own one, a folded row its `count`).
function journalGrowth(folder, offsets) {
  const growth = { bytes: 0, lines: 0, longest: 0, refusalRows: 0, refusals: 0 };
  for (const file of journals(folder)) {
    const from = offsets.get(file) ?? 0;
    const size = statSync(file).size;
    if (size <= from) continue;
    const fd = openSync(file, "r");
    let position = from;
    let pending = Buffer.alloc(0);
    const chunk = Buffer.alloc(4 << 20);
    while (position < size) {
      const n = readSync(fd, chunk, 0, Math.min(chunk.length, size - position), position);
      if (n <= 0) break;
      position += n;
      pending = Buffer.concat([pending, chunk.subarray(0, n)]);
      let start = 0;
      for (let end = pending.indexOf(10, start); end >= 0; end = pending.indexOf(10, start)) {
        const line = pending.subarray(start, end);
        start = end + 1;
        growth.lines++;
        growth.longest = Math.max(growth.longest, line.length);
        if (line.indexOf('"api_mutation"') < 0) continue;
        const details = JSON.parse(line.toString("utf8")).details ?? {};
        if ((details.status_code ?? 0) >= 400) {
          growth.refusalRows++;
          growth.refusals += details.count ?? 1;
        }
      }
      pending = pending.subarray(start);
    }
    closeSync(fd);
    growth.bytes += position - from;
    offsets.set(file, position - pending.length);
  }
  return growth;
}

// ---- the floods ------------------------------------------------------------------------

let serial = 0;
const next = () => (serial++).toString(36);
const LONG = "p".repeat(60_000);

function head(port, method, target, body, extra = "") {
  return `${method} ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n${extra}` +
    `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
}

// The requests of a shape, each made anew (a new path, a new id).
const shapes = {
  unknown_path: (port) => head(port, "POST", `/api/nx/${next()}`, ""),
  unknown_path_byte: (port) => head(port, "POST", `/api/nx/${next()}`, "x"),
  long_path: (port) => head(port, "POST", `/api/${LONG}/${next()}`, ""),
  long_path_byte: (port) => head(port, "POST", `/api/${LONG}/${next()}`, "x"),
  delete_category: (port) => head(port, "DELETE", `/api/category/${next()}`, ""),
  guarded_kib: (port) => head(port, "POST", "/api/category", JSON.stringify({ pad: "k".repeat(1000) })),
  login: (port) => head(port, "POST", "/api/login", JSON.stringify({ username: `vieras${next()}`, password: "väärä-salasana" })),
  forbidden_origin: (port) => head(port, "POST", "/api/category", "{}", "Origin: http://evil.example\r\n"),
};

// `count` senders from `addressOf(i)`, each sending the next of `kinds` on a
// new connection as soon as the last one is answered and closed.
function flood(server, count, addressOf, kinds) {
  let turn = 0;
  return reconnectingSenders(server.port, count, addressOf, (socket, state) => {
    const request = shapes[kinds[turn++ % kinds.length]](server.port);
    state.sent += request.length;
    socket.write(request);
  });
}

// A scanner: `rate` requests a second in all, from `addresses` addresses in
// turn: 401s on a real route, 403s, 404s on 30 paths, failed logins.
function scanner(server, rate, addresses) {
  const tally = { opened: 0, answered: {}, cut: 0, sent: 0 };
  const kinds = [
    () => head(server.port, "POST", "/api/category", "{}"),
    (port) => shapes.forbidden_origin(port),
    () => head(server.port, "POST", `/api/scan/${serial++ % 30}`, ""),
    (port) => shapes.login(port),
  ];
  let turn = 0;
  const timer = setInterval(() => {
    const i = turn++;
    const socket = connectSocket({ host: "127.0.0.1", port: server.port, localAddress: `127.0.8.${(i % addresses) + 1}` });
    tally.opened++;
    let received = "";
    socket.on("connect", () => socket.write(kinds[i % kinds.length](server.port)));
    socket.on("data", (chunk) => (received += chunk.toString("latin1")));
    socket.on("error", () => {});
    socket.on("close", () => countAnswer(tally, received));
  }, 1000 / rate);
  return { tally, stop: () => clearInterval(timer) };
}

// ---- the meet's staff meanwhile ---------------------------------------------------------

// The secretary logs in anew every second; the administrator renames the
// group every half second. Latencies in ms; the names given, in order.
function staffLoops(server, meet) {
  const names = [];
  const loops = timedLoops({
    secretary_login: [1000, () => harness.httpClient(server.url).post("/api/login", harness.SECRETARY)],
    admin_change: [500, () => {
      const name = `Ryhmä A ${next()}`;
      names.push(name);
      return meet.office.patch(`/api/group/${meet.group}`, { name });
    }],
  });
  return { ...loops, names };
}

// Whether the event list is the meet's and holds every change of the administrator.
async function eventListCheck(meet, names) {
  const list = (await meet.office.get("/api/competition_audit?limit=500")).json.items;
  const refusalsInList = list.filter((e) => e.event_type === "api_mutation" && e.details?.status_code >= 400).length;
  const all = (await meet.office.get("/api/competition_audit?limit=10000&event_type=api_mutation")).json.items;
  const renamed = new Set(all.filter((e) => e.details?.path === `/api/group/${meet.group}` && e.details?.status_code === 200)
    .map((e) => e.details.payload?.name));
  const missing = names.filter((n) => !renamed.has(n)).length;
  const lastChange = list.some((e) => e.details?.payload?.name === names[names.length - 1]);
  return { listed: list.length, refusalsInList, changes: names.length, missing, lastChangeInList500: lastChange };
}

// ---- phases --------------------------------------------------------------------------------

async function runPhase(server, meet, data, offsets, name, load, phaseSeconds = seconds) {
  journalGrowth(data, offsets);
  const rssBefore = rssMb(server.proc.child.pid);
  const loops = meetLoops(server, meet, PERIOD_MS);
  const staff = staffLoops(server, meet);
  const connections = load ? load() : null;
  await sleep(phaseSeconds * 1000);
  if (connections) connections.stop();
  await loops.stop();
  await staff.stop();
  await sleep(1000);
  const rssAfter = rssMb(server.proc.child.pid);
  const growth = journalGrowth(data, offsets);
  const stateBytes = statSync(server.stateFile).size;
  return { name, loops, staff, connections, growth, rssBefore, rssAfter, stateBytes };
}

function printPhase(phase, baseline) {
  console.log(`\n  ${phase.name}`);
  printMeetLoops(phase, baseline);
  for (const [kind, values] of Object.entries(phase.staff.samples)) {
    console.log(`    ${kind.padEnd(16)} n=${String(values.length).padStart(4)}  p50 ${percentile(values, 50)?.toFixed(2)}` +
      `  p99 ${percentile(values, 99)?.toFixed(2)}  max ${Math.max(...values).toFixed(2)}  not 2xx/failed ${phase.staff.failures[kind]}`);
  }
  if (phase.connections) {
    const t = phase.connections.tally;
    console.log(`    refusals: ${t.opened} sent, answered ${JSON.stringify(t.answered)}, cut unanswered ${t.cut}`);
  }
  const g = phase.growth;
  console.log(`    journal: ${g.refusalRows} refusal rows (counting ${g.refusals}), ${g.lines} lines, ` +
    `${(g.bytes / 1048576).toFixed(2)} MB, longest line ${g.longest} B`);
  console.log(`    server memory ${phase.rssBefore.toFixed(0)} -> ${phase.rssAfter.toFixed(0)} MB ` +
    `(${(phase.rssAfter - phase.rssBefore >= 0 ? "+" : "")}${(phase.rssAfter - phase.rssBefore).toFixed(0)}), ` +
    `state file ${(phase.stateBytes / 1024).toFixed(0)} KiB`);
  if (phase.eventList) console.log(`    event list: ${JSON.stringify(phase.eventList)}`);
}

const range = (n, f) => (i) => f(i % n);
const phaseTable = {
  paths: [
    ["100 addresses, a new unknown path each, no body", () => (s) => flood(s, 100, range(100, (i) => `127.0.3.${i + 1}`), ["unknown_path"])],
    ["100 addresses, a new unknown path each, one body byte", () => (s) => flood(s, 100, range(100, (i) => `127.0.3.${i + 1}`), ["unknown_path_byte"])],
  ],
  long_paths: [
    ["10 addresses, a new 60 KB path each, no body", () => (s) => flood(s, 40, range(10, (i) => `127.0.4.${i + 1}`), ["long_path"])],
    ["10 addresses, a new 60 KB path each, one body byte", () => (s) => flood(s, 40, range(10, (i) => `127.0.4.${i + 1}`), ["long_path_byte"])],
  ],
  four_shapes: [
    ["1,024 addresses, four shapes, 60 s", () => (s) => flood(s, 1024, (i) => `127.0.${20 + (i >> 7)}.${(i & 127) + 1}`,
      ["unknown_path", "delete_category", "guarded_kib", "unknown_path_byte"]), 60, true],
  ],
  logins: [
    ["4 addresses, the four shapes and wrong-password logins, 60 s", () => (s) => flood(s, 64, range(4, (i) => `127.0.9.${i + 1}`),
      ["unknown_path", "delete_category", "guarded_kib", "unknown_path_byte", "login"]), 60],
  ],
  scanner: [
    [`a scanner, 20 a second from 200 addresses, ${scannerSeconds} s`, () => (s) => scanner(s, 20, 200), scannerSeconds, true],
  ],
};

const data = mkdtempSync(path.join(tmpdir(), "rakto-bench-refusals-"));
const server = await harness.startServer(data);
if (serverCores) execFileSync("taskset", ["-a", "-pc", serverCores, String(server.proc.child.pid)], { stdio: "ignore" });
const phases = [];
const offsets = new Map();
let answered = 0;
try {
  const meet = await setUpMeet(harness, server);
  console.log(`meet requests, one of each kind every ${PERIOD_MS} ms; ${seconds} s per phase unless named (ms):`);
  phases.push(await runPhase(server, meet, data, offsets, "no flood (baseline)", null));
  printPhase(phases[0], phases[0]);
  for (const key of phasesWanted) {
    for (const [name, make, phaseSeconds, checkList] of phaseTable[key] ?? []) {
      const start = make();
      const phase = await runPhase(server, meet, data, offsets, name, () => start(server), phaseSeconds ?? seconds);
      if (checkList) phase.eventList = await eventListCheck(meet, phase.staff.names);
      phases.push(phase);
      printPhase(phase, phases[0]);
    }
  }
} finally {
  await server.stop();
}
for (const phase of phases) {
  if (phase.connections) {
    for (const [status, n] of Object.entries(phase.connections.tally.answered)) if (Number(status) >= 400) answered += n;
  }
}
// Stopping the server stored what was still folded.
const rest = journalGrowth(data, offsets);
const counted = phases.reduce((sum, p) => sum + p.growth.refusals, 0) + rest.refusals;
const rows = phases.reduce((sum, p) => sum + p.growth.refusalRows, 0) + rest.refusalRows;
console.log(`refusals answered to the floods: ${answered}; the journal counts ${counted} refusals in ${rows} rows` +
  ` (${rest.refusalRows} of them stored at the stop); the meet's own refusals are counted too`);
rmSync(data, { recursive: true, force: true });
