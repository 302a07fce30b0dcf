// The meet beside a flood of refusals made from the headers. The server
// program runs a live group; four loops stand for the meet
// (bench/meet_beside.mjs) while, in turn:
//   - nothing (the baseline);
//   - 64 anonymous senders from 64 addresses (127.0.3.x), each sending
//     POST /api/category with a small body again and again, on a new
//     connection each time (a refusal closes its connection);
//   - the same 64 senders from one address (127.0.3.1).
// Every refusal is journaled by the journal's own worker; past the rate of an
// address they fold into counted rows. Prints per phase the meet's
// p50/p99/max, the refusals answered and the journal's growth (rows and
// bytes), and at the end, once the server has stopped (which stores what is
// still folded), the refusals the journal counts against those answered.
//
//   node refusal_flood.mjs --rakto PATH [--seconds 30] [--senders 64]
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { option } from "../options.mjs";

const raktoPath = option("rakto", null);
if (!raktoPath) {
  console.error("usage: node refusal_flood.mjs --rakto PATH [--seconds 30] [--senders 64]");
  process.exit(2);
}
const seconds = Number(option("seconds", 30));
const senders = Number(option("senders", 64));
const PERIOD_MS = 100;

process.env.RAKTO_BINARY = path.resolve(raktoPath);
const harness = await import("../../tests/e2e/harness.mjs");
const { reconnectingSenders } = await import("../support.mjs");
const { meetLoops, printMeetLoops, setUpMeet } = await import("../meet_beside.mjs");

// Every journal file under the data folder.
function journals(folder) {
  const found = [];
  for (const entry of readdirSync(folder, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && entry.name.endsWith(".audit.jsonl")) found.push(path.join(entry.parentPath ?? entry.path, entry.name));
  }
  return found;
}

function journalSize(folder) {
  let bytes = 0;
  let rows = 0;
  for (const file of journals(folder)) {
    bytes += statSync(file).size;
    rows += readFileSync(file, "utf8").split("\n").filter((l) => l.includes('"api_mutation"')).length;
  }
  return { bytes, rows };
}

// The refusals of `path` with `status` the journal counts: a row of its own
// counts one, a folded row its `count`.
function journaledRefusals(folder, route, status) {
  let total = 0;
  let rows = 0;
  for (const file of journals(folder)) {
    for (const line of readFileSync(file, "utf8").split("\n")) {
      if (!line.includes('"api_mutation"')) continue;
      const details = JSON.parse(line).details;
      if (details.path !== route || details.status_code !== status) continue;
      rows++;
      total += details.count ?? 1;
    }
  }
  return { rows, total };
}

// `count` senders, each sending the request again on a new connection as
// soon as the server answers and closes the last one.
function flood(server, count, addressOf) {
  const request = `POST /api/category HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\n` +
    "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  return reconnectingSenders(server.port, count, addressOf, (socket, state) => {
    state.sent += request.length;
    socket.write(request);
  });
}

async function runPhase(server, meet, data, name, load) {
  const before = journalSize(data);
  const connections = load ? load() : null;
  if (connections) await sleep(2000);
  const loops = meetLoops(server, meet, PERIOD_MS);
  await sleep(seconds * 1000);
  await loops.stop();
  if (connections) connections.stop();
  await sleep(1000);
  const after = journalSize(data);
  return { name, loops, connections, rows: after.rows - before.rows, bytes: after.bytes - before.bytes };
}

const data = mkdtempSync(path.join(tmpdir(), "rakto-bench-refusals-"));
const server = await harness.startServer(data);
const phases = [];
try {
  const meet = await setUpMeet(harness, server);
  phases.push(await runPhase(server, meet, data, "no flood (baseline)", null));
  phases.push(await runPhase(server, meet, data, `${senders} anonymous senders from ${senders} addresses`,
    () => flood(server, senders, (i) => `127.0.3.${(i % 250) + 1}`)));
  phases.push(await runPhase(server, meet, data, `${senders} anonymous senders from one address`,
    () => flood(server, senders, () => "127.0.3.1")));
} finally {
  await server.stop();
}
const baseline = phases[0];
console.log(`\nmeet requests, one of each kind every ${PERIOD_MS} ms, ${seconds} s per phase (ms):`);
let answered401 = 0;
for (const phase of phases) {
  console.log(`\n  ${phase.name}`);
  printMeetLoops(phase, baseline);
  if (phase.connections) {
    const t = phase.connections.tally;
    answered401 += t.answered["401"] || 0;
    console.log(`    refusals: ${t.opened} sent, answered ${JSON.stringify(t.answered)}, cut unanswered ${t.cut}`);
  }
  console.log(`    journal: ${phase.rows} "api_mutation" rows, ${(phase.bytes / 1024).toFixed(1)} KiB written during the phase`);
}
// Stopping the server stored what was still folded.
const counted = journaledRefusals(data, "/api/category", 401);
console.log(`\nrefusals answered 401: ${answered401}; the journal counts ${counted.total} in ${counted.rows} rows` +
  ` (${(counted.total / Math.max(1, counted.rows)).toFixed(0)} a row)`);
rmSync(data, { recursive: true, force: true });
