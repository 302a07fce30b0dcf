// Broadcast latency: N WebSocket clients (official client) on a server; a
// trigger request makes the server broadcast one ~1 KB event; one round is
// the time from the trigger until the last client has it. Runs against our
// test server and a Node socket.io 4 server in the same run.
//
//   node bench.mjs --server PATH [--clients 500] [--rounds 200] [--warmup 20] [--workers N]
//
// With --rakto PATH the round is instead a referee's third light: the server
// program itself runs a live attempt, and the time runs from the third
// POST "/api/judge_decision" until the last client has "attempt_result"; the
// Node server broadcasts that same payload on its trigger.
//
//   node bench.mjs --rakto PATH [--clients 500] [--rounds 200] ...
//
// With --before PATH (the program of an earlier commit) the referee-light
// round runs against both programs in one run, in alternating blocks of
// rounds, and prints both and their ratio in place of the Node server.
//
//   node bench.mjs --rakto PATH --before PATH [--clients 300] [--blocks 4] ...
import { fork, spawn } from "node:child_process";
import { connect } from "node:net";
import { createInterface } from "node:readline";
import { availableParallelism } from "node:os";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { fileURLToPath } from "node:url";
import path from "node:path";
import { option } from "../options.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

const serverPath = option("server", null);
const raktoPath = option("rakto", null);
const beforePath = option("before", null);
const blocks = Number(option("blocks", 4));
if (!serverPath && !raktoPath) {
  console.error("usage: node bench.mjs --server PATH [--clients 500] [--rounds 200] [--warmup 20] [--workers N]");
  process.exit(2);
}
const clients = Number(option("clients", 500));
const totalRounds = Number(option("rounds", 200));
const rounds = totalRounds;
const warmup = Number(option("warmup", 20));
// Receiving 500 events costs the client side too; spread it over processes so
// that the clients' own work does not hide the server's. Each process decodes
// its share one event after another; more processes than cores compete with
// the server for the CPU instead.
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

// CPU seconds the server process has used in user space and in the kernel
// (Linux), or null. Less disturbed by other load on the machine than the
// latencies are.
function cpuSeconds(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return { user: Number(fields[11]) / 100, sys: Number(fields[12]) / 100 }; // utime, stime in clock ticks
  } catch {
    return null;
  }
}

function percentile(sorted, p) {
  const rank = Math.max(1, Math.ceil((p / 100) * sorted.length));
  return sorted[rank - 1];
}

// The trigger: one kept-alive connection that writes a request built in
// advance and reads the answer by its Content-Length. A general HTTP client
// (fetch) adds about a millisecond of its own per request, the same for both
// servers, which would hide part of the difference between them.
async function rawPoster(url) {
  const { hostname, port } = new URL(url);
  const socket = connect(Number(port), hostname);
  socket.setNoDelay(true);
  await new Promise((resolve, reject) => socket.once("connect", resolve).once("error", reject));
  let buffered = Buffer.alloc(0);
  let waiter = null;
  socket.on("data", (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    const end = buffered.indexOf("\r\n\r\n");
    if (end < 0 || !waiter) return;
    const head = buffered.subarray(0, end).toString("latin1");
    let length = Number(/\r\ncontent-length:\s*(\d+)/i.exec(head)?.[1] ?? 0);
    if (/\r\ntransfer-encoding:\s*chunked/i.test(head)) {
      // A chunked body (Node's) ends with an empty chunk.
      const last = buffered.indexOf("0\r\n\r\n", end + 4);
      if (last < 0) return;
      length = last + 5 - (end + 4);
    }
    if (buffered.length < end + 4 + length) return;
    const status = Number(head.split(" ")[1]);
    buffered = buffered.subarray(end + 4 + length);
    const done = waiter;
    waiter = null;
    done(status);
  });
  return {
    request(path, body) {
      const bytes = Buffer.from(body);
      const head = `POST ${path} HTTP/1.1\r\nHost: ${hostname}:${port}\r\nContent-Type: application/json\r\n` +
        `Content-Length: ${bytes.length}\r\n\r\n`;
      return Buffer.concat([Buffer.from(head), bytes]);
    },
    send(request) {
      return new Promise((resolve, reject) => {
        waiter = (status) => (status === 200 ? resolve() : reject(new Error(`trigger answered ${status}`)));
        socket.write(request);
      });
    },
    close: () => socket.destroy(),
  };
}

// One round's work: `prepare` (not timed) and `fire`, the timed request.
// `viaFetch` triggers through fetch, as the referee-light round's own
// requests go, so that both servers of that round pay the same client.
const broadcastRound = (url, event = "bench", payloadOf = (round, filler) => ({ round, data: filler }), viaFetch = false) => {
  if (viaFetch) {
    return {
      event,
      prepare: async () => {},
      fire: async (round, filler) => {
        const res = await fetch(`${url}/test/emit`, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ event, payload: payloadOf(round, filler) }),
        });
        await res.arrayBuffer();
      },
    };
  }
  let poster = null;
  let request = null;
  return {
    event,
    prepare: async (round, filler) => {
      poster ??= await rawPoster(url);
      request = poster.request("/test/emit", JSON.stringify({ event, payload: payloadOf(round, filler) }));
    },
    fire: () => poster.send(request),
    close: () => poster?.close(),
  };
};

async function measure(url, pid, work = broadcastRound(url), rounds = totalRounds) {
  const waiting = new Map(); // round -> { left, first, last, resolve }
  const children = [];
  let ready = 0;
  const allReady = new Promise((resolve, reject) => {
    for (let w = 0; w < workers; w++) {
      const share = Math.floor(clients / workers) + (w < clients % workers ? 1 : 0);
      const child = fork(path.join(here, "client_worker.mjs"), [url, String(share), work.event]);
      child.on("message", (msg) => {
        if (msg.type === "ready" && ++ready === workers) resolve();
        if (msg.type === "round") {
          const entry = waiting.get(msg.round);
          const first = BigInt(msg.first);
          const last = BigInt(msg.last);
          if (entry.first === 0n || first < entry.first) entry.first = first;
          if (last > entry.last) entry.last = last;
          if (--entry.left === 0) entry.resolve(entry);
        }
      });
      child.once("exit", (code) => code && reject(new Error(`client worker ended with ${code}`)));
      children.push(child);
    }
  });
  await allReady;

  const filler = "x".repeat(PAYLOAD_BYTES - 40);
  const latencies = [];
  const firsts = []; // until the first client had the event
  const answers = []; // until the trigger's answer came, which both servers send once every write is done
  let cpuStart = null;
  for (let round = 0; round < warmup + rounds; round++) {
    if (round === warmup) cpuStart = cpuSeconds(pid);
    await work.prepare(round, filler);
    const done = new Promise((resolve) => waiting.set(round, { left: workers, first: 0n, last: 0n, resolve }));
    const start = process.hrtime.bigint();
    await work.fire(round, filler);
    const answered = process.hrtime.bigint();
    const { first, last } = await done;
    waiting.delete(round);
    if (round >= warmup) {
      latencies.push(Number(last - start) / 1e6);
      firsts.push(Number(first - start) / 1e6);
      answers.push(Number(answered - start) / 1e6);
    }
    await new Promise((resolve) => setTimeout(resolve, 2));
  }

  const cpuEnd = cpuSeconds(pid);
  const perRound = (key) => (cpuStart === null || cpuEnd === null ? null : ((cpuEnd[key] - cpuStart[key]) * 1000) / rounds);
  const cpuUser = perRound("user");
  const cpuSys = perRound("sys");
  const cpuPerRound = cpuUser === null ? null : cpuUser + cpuSys;
  work.close?.();
  for (const child of children) child.send("stop");
  await Promise.all(children.map((c) => (c.exitCode !== null ? null : new Promise((r) => c.once("exit", r)))));
  latencies.sort((a, b) => a - b);
  firsts.sort((a, b) => a - b);
  answers.sort((a, b) => a - b);
  return {
    latencies,
    p50: percentile(latencies, 50),
    p99: percentile(latencies, 99),
    first50: percentile(firsts, 50),
    answer50: percentile(answers, 50),
    cpuPerRound,
    cpuUser,
    cpuSys,
  };
}

async function run(label, command, args, workOf) {
  const server = await startServer(command, args);
  try {
    return { label, ...(await measure(server.url, server.child.pid, workOf?.(server.url))) };
  } finally {
    await stop(server.child);
  }
}

// ---- the referee-light round on the server program ----

const JUDGE_PASSWORD = "bench-judge-password-123";

// The end-to-end harness starts the program and speaks HTTP like a browser;
// it is loaded only for this round, one instance per program (it starts the
// one RAKTO_BINARY names when it is loaded).
async function harness(program = raktoPath) {
  process.env.RAKTO_BINARY = path.resolve(program);
  return import(`../../tests/e2e/harness.mjs?${encodeURIComponent(program)}`);
}

// A session whose calls answer the JSON and throw on any failure.
async function httpClient(url) {
  const { httpClient: client, ok } = await harness();
  const session = client(url);
  return async (method, route, body) => (await ok(session.call(method, route, body))).json;
}

// The program at `program` (the one under test by default) over a fresh
// data folder.
async function startRakto(program = raktoPath) {
  const { startServer } = await harness(program);
  const data = mkdtempSync(path.join(tmpdir(), "rakto-bench-lights-"));
  const server = await startServer(data);
  return { child: server.proc.child, url: server.url, data };
}

// A live group of one lifter and three referees; each round empties the
// attempt on the platform, gives two lights untimed and times the third.
async function lightRound(url) {
  const { ADMIN_PASSWORD } = await harness();
  const desk = await httpClient(url);
  await desk("POST", "/api/login", { username: "admin", password: ADMIN_PASSWORD });
  const judges = [];
  for (let i = 1; i <= 3; i++) {
    const username = `bench${i}`;
    await desk("POST", "/api/users", { username, password: JUDGE_PASSWORD, role: ["judge_left", "judge_main", "judge_right"][i - 1] });
    const judge = await httpClient(url);
    await judge("POST", "/api/login", { username, password: JUDGE_PASSWORD });
    judges.push(judge);
  }
  const group = (await desk("POST", "/api/group", { name: "Ryhmä 1", discipline: "powerlifting", max_size: 14 })).id;
  const lifter = (await desk("POST", "/api/quick_competitor", {
    first_name: "Onni", last_name: "Laine", gender: "male", body_weight: "82,4", category_id: "M_Miehet_83_PL",
    club_name: "Oulun Atleettiklubi", squat_start: 150, bench_start: 110, deadlift_start: 200, group_id: group,
  })).competitor.id;
  // The second attempt: its weight is the secretary's to change while the group
  // lifts (an opener is not, once the first round started).
  await desk("POST", "/api/secretary/select_group", { group_id: group, lift_type: "squat", attempt: 2 });
  let target = null;
  const light = (i, decision) => judges[i]("POST", "/api/judge_decision", { ...target, decision });
  return {
    event: "attempt_result",
    // A changed weight empties the attempt's lights.
    async prepare(round) {
      const active = await desk("GET", "/api/active_state");
      const lift = active.current_lift_type ?? active.lift_type ?? "squat";
      const attempt = active.current_attempt ?? active.attempt ?? 2;
      await desk("POST", "/api/set_attempt_weight", { competitor_id: lifter, lift_type: lift, attempt, weight: 150 + (round % 2) * 2.5 });
      await desk("POST", "/api/secretary/set_active_lifter", { competitor_id: lifter });
      target = { competitor_id: lifter, lift_type: lift, attempt_number: attempt };
      await light(0, "good");
      await light(1, "good");
    },
    async fire() {
      const answer = await light(2, "red");
      if (process.env.BENCH_DEBUG) console.error(JSON.stringify(target), JSON.stringify(answer));
      if (!answer.finalize_result?.completed) throw new Error(`the third light did not complete: ${JSON.stringify(answer)}`);
    },
  };
}

// One block of referee-light rounds on the program at `program`.
async function lightBlock(program, label, rounds) {
  const server = await startRakto(program);
  try {
    return { label, ...(await measure(server.url, server.child.pid, await lightRound(server.url), rounds)) };
  } finally {
    await stop(server.child);
    rmSync(server.data, { recursive: true, force: true });
  }
}

let ours;
let node;
if (raktoPath && beforePath) {
  // Blocks alternate, so that a change of the machine's load meets both
  // programs alike; each program's rounds are pooled.
  const perBlock = Math.max(1, Math.ceil(rounds / blocks));
  const pooled = { before: [], after: [] };
  for (let b = 0; b < blocks; b++) {
    const order = b % 2 ? ["after", "before"] : ["before", "after"];
    for (const which of order) {
      const result = await lightBlock(which === "before" ? beforePath : raktoPath, which, perBlock);
      pooled[which].push(result);
    }
  }
  const summary = (label, results) => {
    const all = results.flatMap((r) => r.latencies).sort((a, b) => a - b);
    const cpu = results.map((r) => r.cpuPerRound).filter((c) => c !== null);
    const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;
    return {
      label,
      p50: percentile(all, 50),
      p99: percentile(all, 99),
      first50: mean(results.map((r) => r.first50)),
      answer50: mean(results.map((r) => r.answer50)),
      cpuPerRound: cpu.length ? mean(cpu) : null,
      cpuUser: cpu.length ? mean(results.map((r) => r.cpuUser)) : null,
      cpuSys: cpu.length ? mean(results.map((r) => r.cpuSys)) : null,
    };
  };
  const before = summary("rakto before", pooled.before);
  const after = summary("rakto", pooled.after);
  const fmt = (ms) => ms.toFixed(2).padStart(8);
  console.log(`referee light to ${clients} clients, ${perBlock * blocks} rounds per program in ${blocks} alternating blocks (after ${warmup} warm-up each), client processes ${workers}`);
  console.log(`${"server".padEnd(18)}  p50 ms    p99 ms  first p50  answer p50   server CPU ms per light (user + kernel)`);
  for (const r of [before, after]) {
    const cpu = r.cpuPerRound === null ? "n/a" : `${r.cpuPerRound.toFixed(2).padStart(8)}  (${r.cpuUser.toFixed(2)} + ${r.cpuSys.toFixed(2)})`;
    console.log(`${r.label.padEnd(18)}${fmt(r.p50)}  ${fmt(r.p99)}  ${fmt(r.first50)}    ${fmt(r.answer50)}   ${cpu}`);
  }
  const ratio = (a, b) => (a !== null && b ? (a / b).toFixed(2) : "n/a");
  console.log(`ratio after/before  p50 ${ratio(after.p50, before.p50)}   p99 ${ratio(after.p99, before.p99)}   CPU ${ratio(after.cpuPerRound, before.cpuPerRound)}`);
  console.log(`target as fast as before (p50 after/before at most 1.05): ${after.p50 <= before.p50 * 1.05 ? "met" : "MISSED"}`);
} else if (raktoPath) {
  const server = await startRakto();
  let sample = null;
  try {
    const { io } = await import("socket.io-client");
    const watcher = io(server.url, { transports: ["websocket"], forceNew: true });
    watcher.on("attempt_result", (payload) => (sample ??= payload));
    const work = await lightRound(server.url);
    ours = { label: "rakto", ...(await measure(server.url, server.child.pid, work)) };
    watcher.disconnect();
  } finally {
    await stop(server.child);
    rmSync(server.data, { recursive: true, force: true });
  }
  node = await run("node socket.io 4", process.execPath, [path.join(here, "node_server.mjs")],
    (url) => broadcastRound(url, "attempt_result", () => sample, true));
} else {
  ours = await run("rakto", path.resolve(serverPath), ["--ping-interval", "25000", "--ping-timeout", "20000"]);
  node = await run("node socket.io 4", process.execPath, [path.join(here, "node_server.mjs")]);
}

if (ours) {
  const fmt = (ms) => ms.toFixed(2).padStart(8);
  console.log(`clients ${clients}, rounds ${rounds} (after ${warmup} warm-up), client processes ${workers}, payload ~${PAYLOAD_BYTES} B`);
  console.log(`${"server".padEnd(18)}  p50 ms    p99 ms  first p50  answer p50   server CPU ms per broadcast (user + kernel)`);
  for (const r of [ours, node]) {
    const cpu =
      r.cpuPerRound === null
        ? "n/a"
        : `${r.cpuPerRound.toFixed(2).padStart(8)}  (${r.cpuUser.toFixed(2)} + ${r.cpuSys.toFixed(2)})`;
    console.log(`${r.label.padEnd(18)}${fmt(r.p50)}  ${fmt(r.p99)}  ${fmt(r.first50)}    ${fmt(r.answer50)}   ${cpu}`);
  }
  const ratio50 = ours.p50 / node.p50;
  const ratio99 = ours.p99 / node.p99;
  const ratioCpu = ours.cpuPerRound !== null && node.cpuPerRound ? ours.cpuPerRound / node.cpuPerRound : null;
  console.log(`ratio rakto/node    p50 ${ratio50.toFixed(2)}   p99 ${ratio99.toFixed(2)}   CPU ${ratioCpu === null ? "n/a" : ratioCpu.toFixed(2)}`);
  console.log(`target p99 < 10 ms:        ${ours.p99 < 10 ? "met" : "MISSED"}`);
  console.log(`target at most 0.5 x node: ${ratio50 <= 0.5 && ratio99 <= 0.5 ? "met" : "MISSED"}`);
  console.log(`target p50 and CPU at most 0.5 x node: ${ratio50 <= 0.5 && ratioCpu !== null && ratioCpu <= 0.5 ? "met" : "MISSED"}`);
}
