// The meet beside slow uploads. The server program runs a live group; four
// loops stand for the meet (GET /api/health, a referee's GET
// /api/active_state, the secretary's GET /api/competitors and a referee's
// light on the live attempt, each every 100 ms) while 64 uploads, each
// declaring 100,000 bytes, send their first 96 KiB at once and then one byte
// a second, from 64 addresses of their own, over the three upload routes,
// reopened whenever the server ends one: first none (the baseline), then
// without a session, then with the uploader's session. Prints each
// request's p50/p99/max per phase and the ratio of p99 to the baseline's,
// the server's memory growth, what the uploads were answered, and the spool
// files left once they end.
//
// With --before PATH the largest real body of each upload route (an OpenIPF
// file, a replay clip, a federation page) is also timed against both
// programs, alternating, in the same run.
//
//   node slow_uploads.mjs --rakto PATH [--seconds 60] [--uploads 64] [--first-bytes 98304]
//                         [--before PATH] [--rounds 3]
import { randomBytes } from "node:crypto";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { connect as connectSocket } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { setTimeout as sleep } from "node:timers/promises";
import { option, requiredOption } from "../options.mjs";

const raktoPath = requiredOption("rakto", "node slow_uploads.mjs --rakto PATH [--seconds 60] [--uploads 64] [--first-bytes N] [--before PATH] [--rounds 3]");
const seconds = Number(option("seconds", 60));
const uploadCount = Number(option("uploads", 64));
const beforePath = option("before", null);
const rounds = Number(option("rounds", 3));
// What each upload sends at once before it trickles: more than the server
// keeps in memory, so that every admitted upload has its spool file.
const firstBytes = Number(option("first-bytes", 96 * 1024));
const DECLARED = 100000;
const PERIOD_MS = 100;

// The end-to-end harness starts the program it finds in RAKTO_BINARY when it
// is loaded: one instance of it per program.
async function harnessFor(program, instance) {
  process.env.RAKTO_BINARY = path.resolve(program);
  return import(`../../tests/e2e/harness.mjs?${instance}`);
}
const harness = await harnessFor(raktoPath, "after");
const { ADMIN_PASSWORD, SECRETARY } = harness;
const { countAnswer, percentile } = await import("../support.mjs");
const { login, meetLoops, printMeetLoops, rssMb, setUpMeet } = await import("../meet_beside.mjs");

// ---------------------------------------------------------------- the server and its meet

// The uploaders' credentials: the secretary's session for the replay clip,
// the panel's session and nonce for the federation preview, the
// administrator's session for the OpenIPF update.
async function uploadCredentials(url) {
  const secretary = await login(url, SECRETARY.username, SECRETARY.password);
  const admin = await login(url, "admin", ADMIN_PASSWORD);
  const panel = await fetch(url + "/api/federation/contexts", { headers: { Cookie: secretary, Origin: url } });
  if (panel.status !== 200) throw new Error(`federation panel: ${panel.status}`);
  const nonce = (await panel.json()).nonce;
  const panelCookie = (panel.headers.getSetCookie()[0] || secretary).split(";")[0];
  return { secretary, admin, panelCookie, nonce };
}

const ROUTES = ["/api/camera_companion/replay_clip", "/api/federation/preview", "/api/reference/openipf/update"];

function uploadHeaders(url, route, credentials) {
  const headers = { Origin: url };
  if (!credentials) return headers;
  if (route === "/api/federation/preview") {
    headers.Cookie = credentials.panelCookie;
    headers["X-RAKTO-Federation-Nonce"] = credentials.nonce;
  } else {
    headers.Cookie = route === "/api/reference/openipf/update" ? credentials.admin : credentials.secretary;
  }
  return headers;
}

// ---------------------------------------------------------------- slow uploads

// `count` uploads at one byte a second, each from an address of its own
// (127.0.1.x: one device each), over the routes in turn; one the server ends
// is opened again. Counts the answers the server gave and the cuts.
function slowUploads(server, count, credentials) {
  const tally = { opened: 0, answered: {}, cut: 0 };
  const sockets = new Set();
  let running = true;
  const open = (i) => {
    if (!running) return;
    const route = ROUTES[i % ROUTES.length];
    const socket = connectSocket({ host: "127.0.0.1", port: server.port, localAddress: `127.0.1.${(i % 250) + 1}` });
    tally.opened++;
    sockets.add(socket);
    let received = "";
    socket.on("connect", () => {
      const headers = {
        Host: `127.0.0.1:${server.port}`,
        "Content-Type": "multipart/form-data; boundary=slow",
        "Content-Length": String(DECLARED),
        ...uploadHeaders(server.url, route, credentials),
      };
      let head = `POST ${route} HTTP/1.1\r\n`;
      for (const [name, value] of Object.entries(headers)) head += `${name}: ${value}\r\n`;
      socket.write(head + "\r\n" + "x".repeat(Math.min(firstBytes, DECLARED - 100)));
    });
    socket.on("data", (chunk) => (received += chunk.toString("latin1")));
    socket.on("error", () => {});
    socket.on("close", () => {
      sockets.delete(socket);
      countAnswer(tally, received);
      setImmediate(() => open(i));
    });
  };
  for (let i = 0; i < count; i++) open(i);
  const ticker = setInterval(() => {
    // Only behind a request's head: a byte written before it would be taken for the method's first letter.
    for (const socket of sockets) if (socket.writable && !socket.connecting) socket.write("x");
  }, 1000);
  return {
    tally,
    stop() {
      running = false;
      clearInterval(ticker);
      for (const socket of sockets) socket.destroy();
    },
  };
}

function spoolFiles(data) {
  try {
    return readdirSync(path.join(data, "upload-spool")).length;
  } catch {
    return 0;
  }
}

// ---------------------------------------------------------------- the phases

async function runPhase(server, data, meet, name, uploads) {
  const rssBefore = rssMb(server.proc.child.pid);
  let rssMax = rssBefore;
  let spoolMax = 0;
  const sampler = setInterval(() => {
    rssMax = Math.max(rssMax, rssMb(server.proc.child.pid));
    spoolMax = Math.max(spoolMax, spoolFiles(data));
  }, 250);
  const load = uploads ? slowUploads(server, uploadCount, uploads.credentials) : null;
  // The uploads have opened before the meet is measured.
  if (load) await sleep(2000);
  const loops = meetLoops(server, meet, PERIOD_MS);
  await sleep(seconds * 1000);
  await loops.stop();
  let left = 0;
  let settledMs = 0;
  if (load) {
    load.stop();
    const began = performance.now();
    while ((left = spoolFiles(data)) > 0 && performance.now() - began < 10000) await sleep(50);
    settledMs = performance.now() - began;
  }
  clearInterval(sampler);
  return { name, loops, load, rssBefore, rssMax, spoolMax, left, settledMs };
}

function report(phases) {
  const baseline = phases[0];
  const rssStart = baseline.rssBefore;
  console.log(`\nmeet requests, one of each kind every ${PERIOD_MS} ms, ${seconds} s per phase (ms):`);
  for (const phase of phases) {
    console.log(`\n  ${phase.name}`);
    printMeetLoops(phase, baseline);
    if (phase.load) {
      const t = phase.load.tally;
      console.log(`    uploads: ${t.opened} opened; answered ${JSON.stringify(t.answered)}; cut unanswered ${t.cut}`);
      console.log(`    spool files: at most ${phase.spoolMax} at once; left ${phase.left}` +
        ` (${phase.settledMs.toFixed(0)} ms after the uploads ended)`);
    }
    console.log(`    server memory: ${phase.rssBefore.toFixed(1)} MB at the start, at most ${phase.rssMax.toFixed(1)} MB`);
  }
  const growth = Math.max(...phases.map((p) => p.rssMax)) - rssStart;
  const worstP99 = Math.max(...phases.flatMap((p) => Object.values(p.loops.samples).map((v) => percentile(v, 99))));
  const unanswered = phases.reduce((n, p) => n + Object.values(p.loops.failures).reduce((a, b) => a + b, 0), 0);
  const left = phases.reduce((n, p) => n + p.left, 0);
  console.log(`\nworst p99 ${worstP99.toFixed(2)} ms (target <= 100), memory growth ${growth.toFixed(1)} MB (target <= 200),` +
    ` spool files left ${left} (target 0), meet requests not answered 2xx ${unanswered} (target 0)`);
}

// ---------------------------------------------------------------- largest real bodies

function multipart(fields, file) {
  const parts = [];
  for (const [name, value] of Object.entries(fields)) {
    parts.push(Buffer.from(`--big\r\nContent-Disposition: form-data; name="${name}"\r\n\r\n${value}\r\n`));
  }
  parts.push(Buffer.from(`--big\r\nContent-Disposition: form-data; name="${file.field}"; filename="${file.name}"\r\n` +
    `Content-Type: ${file.type}\r\n\r\n`));
  parts.push(file.bytes);
  parts.push(Buffer.from("\r\n--big--\r\n"));
  return Buffer.concat(parts);
}

// The three uploads, each as large as a real one gets; the time from the
// first byte sent to the answer's end.
async function timeLargestBodies(server, credentials, bodies) {
  const times = {};
  // The update goes on after its answer (it reads the refused ZIP): the
  // next body is timed once it has ended, so that neither is timed beside it.
  const updateEnded = async () => {
    const route = "/api/reference/openipf/update";
    for (let i = 0; i < 200; i++) {
      const status = await (await fetch(server.url + route, { headers: { Cookie: credentials.admin } })).json();
      if (!["receiving", "downloading", "importing"].includes(status.status)) return;
      await sleep(50);
    }
  };
  for (const [kind, { route, body }] of Object.entries(bodies)) {
    await updateEnded();
    const began = performance.now();
    const res = await fetch(server.url + route, {
      method: "POST",
      headers: { ...uploadHeaders(server.url, route, credentials), "Content-Type": "multipart/form-data; boundary=big" },
      body,
    });
    await res.arrayBuffer();
    times[kind] = { ms: performance.now() - began, status: res.status };
  }
  return times;
}

async function compareLargestBodies(after) {
  const before = await startPrepared(await harnessFor(beforePath, "before"));
  try {
    const csvRow = "Nostaja Hidas;Voimaseura;83;82,40;200;140;250;590\n";
    const bodies = {
      "OpenIPF file (190 MiB)": {
        route: "/api/reference/openipf/update",
        body: multipart({ region: "finland" }, { field: "file", name: "openipf-latest.zip", type: "application/zip", bytes: randomBytes(190 * 1024 * 1024) }),
      },
      "replay clip (64 MiB)": {
        route: "/api/camera_companion/replay_clip",
        body: multipart({ device_id: "camera-bench-unbound", competition_id: "x", media_context_id: "x" },
          { field: "clip", name: "clip.webm", type: "video/webm", bytes: randomBytes(64 * 1024 * 1024 - 4096) }),
      },
      "federation page (2 MiB)": {
        route: "/api/federation/preview",
        body: multipart({ format: "csv", sport: "PL" }, {
          field: "file", name: "tulokset.csv", type: "text/csv",
          bytes: Buffer.from("name;club;class;bodyweight;squat;bench;deadlift;result\n" + csvRow.repeat(Math.floor((2 * 1024 * 1024 - 100) / csvRow.length))),
        }),
      },
    };
    const results = { before: {}, after: {} };
    for (let round = 0; round < rounds; round++) {
      for (const [label, server] of [["before", before], ["after", after]]) {
        const times = await timeLargestBodies(server.server, server.credentials, bodies);
        for (const [kind, t] of Object.entries(times)) (results[label][kind] ||= []).push(t);
      }
    }
    console.log(`\nlargest real bodies, median of ${rounds} (ms, the answer's status):`);
    for (const kind of Object.keys(bodies)) {
      const median = (list) => percentile(list.map((t) => t.ms), 50);
      const b = median(results.before[kind]);
      const a = median(results.after[kind]);
      const statuses = (list) => [...new Set(list.map((t) => t.status))].join("/");
      console.log(`  ${kind.padEnd(24)} before ${b.toFixed(0).padStart(6)} (${statuses(results.before[kind])})` +
        `  after ${a.toFixed(0).padStart(6)} (${statuses(results.after[kind])})  after/before ${(a / b).toFixed(2)}`);
    }
  } finally {
    await before.server.stop();
    rmSync(before.data, { recursive: true, force: true });
  }
}

// A program (the harness that starts it) over a fresh data folder with its
// officials and a live group.
async function startPrepared(starter) {
  const data = mkdtempSync(path.join(tmpdir(), "rakto-bench-uploads-"));
  const server = await starter.startServer(data, { RAKTO_FFMPEG_PATH: "/nonexistent/ffmpeg" });
  const meet = await setUpMeet(starter, server);
  const credentials = await uploadCredentials(server.url);
  return { data, server, meet, credentials };
}

// ---------------------------------------------------------------- main

const after = await startPrepared(harness);
try {
  const phases = [];
  phases.push(await runPhase(after.server, after.data, after.meet, "no uploads (baseline)", null));
  phases.push(await runPhase(after.server, after.data, after.meet, `${uploadCount} slow uploads without a session`, { credentials: null }));
  phases.push(await runPhase(after.server, after.data, after.meet, `${uploadCount} slow uploads with a session`, { credentials: after.credentials }));
  report(phases);
  if (beforePath) await compareLargestBodies(after);
} finally {
  await after.server.stop();
  rmSync(after.data, { recursive: true, force: true });
}
