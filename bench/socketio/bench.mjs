// Broadcast latency: N WebSocket clients (official client) on a server; a
// trigger request makes the server broadcast one ~1 KB event; one round is
// the time from the trigger until the last client has it. Runs against our
// test server and a Node socket.io 4 server in the same run.
//
//   node bench.mjs --server PATH [--clients 500] [--rounds 200] [--warmup 20] [--workers N]
import { fork, spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { availableParallelism } from "node:os";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";

const here = path.dirname(fileURLToPath(import.meta.url));

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const serverPath = option("server", null);
if (!serverPath) {
  console.error("usage: node bench.mjs --server PATH [--clients 500] [--rounds 200] [--warmup 20] [--workers N]");
  process.exit(2);
}
const clients = Number(option("clients", 500));
const rounds = Number(option("rounds", 200));
const warmup = Number(option("warmup", 20));
// Receiving 500 events costs the client side too; spread it over processes so
// that the clients' own work does not hide the server's.
const workers = Number(option("workers", Math.max(2, Math.min(8, availableParallelism()))));
const PAYLOAD_BYTES = 1024;

async function startServer(command, args) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", (line) => resolve(Number(line)));
    child.once("exit", (code) => reject(new Error(`${command} ended with ${code}`)));
  });
  return { child, url: `http://127.0.0.1:${port}` };
}

async function stop(child) {
  if (child.exitCode !== null) return;
  const ended = new Promise((resolve) => child.once("exit", resolve));
  child.kill();
  await ended;
}

// CPU seconds the server process has used (Linux), or null. Less disturbed by
// other load on the machine than the latencies are.
function cpuSeconds(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return (Number(fields[11]) + Number(fields[12])) / 100; // utime + stime in clock ticks
  } catch {
    return null;
  }
}

function percentile(sorted, p) {
  const rank = Math.max(1, Math.ceil((p / 100) * sorted.length));
  return sorted[rank - 1];
}

async function measure(url, pid) {
  const waiting = new Map(); // round -> { left, last, resolve }
  const children = [];
  let ready = 0;
  const allReady = new Promise((resolve, reject) => {
    for (let w = 0; w < workers; w++) {
      const share = Math.floor(clients / workers) + (w < clients % workers ? 1 : 0);
      const child = fork(path.join(here, "client_worker.mjs"), [url, String(share)]);
      child.on("message", (msg) => {
        if (msg.type === "ready" && ++ready === workers) resolve();
        if (msg.type === "round") {
          const entry = waiting.get(msg.round);
          const last = BigInt(msg.last);
          if (last > entry.last) entry.last = last;
          if (--entry.left === 0) entry.resolve(entry.last);
        }
      });
      child.once("exit", (code) => code && reject(new Error(`client worker ended with ${code}`)));
      children.push(child);
    }
  });
  await allReady;

  const filler = "x".repeat(PAYLOAD_BYTES - 40);
  const latencies = [];
  let cpuStart = null;
  for (let round = 0; round < warmup + rounds; round++) {
    if (round === warmup) cpuStart = cpuSeconds(pid);
    const done = new Promise((resolve) => waiting.set(round, { left: workers, last: 0n, resolve }));
    const body = JSON.stringify({ event: "bench", payload: { round, data: filler } });
    const start = process.hrtime.bigint();
    const res = await fetch(`${url}/test/emit`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body,
    });
    await res.arrayBuffer();
    const last = await done;
    waiting.delete(round);
    if (round >= warmup) latencies.push(Number(last - start) / 1e6);
    await new Promise((resolve) => setTimeout(resolve, 2));
  }

  const cpuEnd = cpuSeconds(pid);
  const cpuPerRound = cpuStart === null || cpuEnd === null ? null : ((cpuEnd - cpuStart) * 1000) / rounds;
  for (const child of children) child.send("stop");
  await Promise.all(children.map((c) => (c.exitCode !== null ? null : new Promise((r) => c.once("exit", r)))));
  latencies.sort((a, b) => a - b);
  return { p50: percentile(latencies, 50), p99: percentile(latencies, 99), cpuPerRound };
}

async function run(label, command, args) {
  const server = await startServer(command, args);
  try {
    return { label, ...(await measure(server.url, server.child.pid)) };
  } finally {
    await stop(server.child);
  }
}

const ours = await run("rakto", path.resolve(serverPath), ["--ping-interval", "25000", "--ping-timeout", "20000"]);
const node = await run("node socket.io 4", process.execPath, [path.join(here, "node_server.mjs")]);

const fmt = (ms) => ms.toFixed(2).padStart(8);
console.log(`clients ${clients}, rounds ${rounds} (after ${warmup} warm-up), client processes ${workers}, payload ~${PAYLOAD_BYTES} B`);
console.log(`${"server".padEnd(18)}  p50 ms    p99 ms   server CPU ms per broadcast`);
for (const r of [ours, node]) {
  const cpu = r.cpuPerRound === null ? "n/a" : r.cpuPerRound.toFixed(2);
  console.log(`${r.label.padEnd(18)}${fmt(r.p50)}  ${fmt(r.p99)}  ${cpu.padStart(8)}`);
}
const ratio50 = ours.p50 / node.p50;
const ratio99 = ours.p99 / node.p99;
console.log(`ratio rakto/node    p50 ${ratio50.toFixed(2)}   p99 ${ratio99.toFixed(2)}`);
console.log(`target p99 < 10 ms:        ${ours.p99 < 10 ? "met" : "MISSED"}`);
console.log(`target at most 0.5 x node: ${ratio50 <= 0.5 && ratio99 <= 0.5 ? "met" : "MISSED"}`);
