// The next-lifter fan-out of a whole meet: the server program runs a scripted
// two-group meet at full speed (three referees light every attempt, the
// secretary enters each next weight at once, every break is ended early) while
// N official Socket.IO clients are connected. For each verdict that has a next
// lifter in the round, the time runs from sending the third light until each
// client has "active_lifter_changed", less the server's 0.05 s next-lifter
// delay. The same pushes (same payloads, same count) then go from a Node
// socket.io 4 server on its trigger route to the same number of clients.
//
//   node meet.mjs --rakto PATH [--clients 300] [--meets 2] [--workers N]
import { fork, spawn } from "node:child_process";
import { availableParallelism } from "node:os";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import path from "node:path";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { option, requiredOption } from "../options.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const socketioBench = path.join(here, "..", "socketio");

const raktoPath = requiredOption("rakto", "node meet.mjs --rakto PATH [--clients 300] [--meets 2] [--workers N]");
const clients = Number(option("clients", 300));
const meets = Number(option("meets", 2));
const workers = Number(option("workers", Math.max(2, Math.min(8, availableParallelism()))));
const NEXT_LIFTER_DELAY_MS = 50;
const EVENT = "active_lifter_changed";

// The end-to-end harness starts the program and speaks HTTP like a browser.
process.env.RAKTO_BINARY = path.resolve(raktoPath);
const { ADMIN_PASSWORD, addGroup, addReadyLifter, connect, httpClient, ok, recordPushes, startServer } =
  await import("../../tests/e2e/harness.mjs");

// Client processes of the Socket.IO benchmark, each reporting every client's
// arrival time of a push; pushes are numbered in the order every client sees them.
async function clientPool(url) {
  const children = [];
  const waiting = new Map(); // push number -> { left, times, resolve }
  let ready = 0;
  await new Promise((resolve, reject) => {
    for (let w = 0; w < workers; w++) {
      const share = Math.floor(clients / workers) + (w < clients % workers ? 1 : 0);
      const child = fork(path.join(socketioBench, "client_worker.mjs"), [url, String(share), EVENT, "each"]);
      child.on("message", (msg) => {
        if (msg.type === "ready" && ++ready === workers) resolve();
        if (msg.type !== "round") return;
        const entry = waiting.get(msg.round);
        if (!entry) return; // a push that is not measured
        entry.times.push(...msg.times.map(BigInt));
        if (--entry.left === 0) {
          waiting.delete(msg.round);
          entry.resolve(entry.times);
        }
      });
      child.once("exit", (code) => code && reject(new Error(`client worker ended with ${code}`)));
      children.push(child);
    }
  });
  return {
    // Every client's arrival time of push number `round`.
    expect(round) {
      let timer;
      const arrived = new Promise((resolve) => waiting.set(round, { left: workers, times: [], resolve }));
      const late = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`push ${round} did not reach every client`)), 5000)));
      return Promise.race([arrived, late]).finally(() => clearTimeout(timer));
    },
    async close() {
      for (const child of children) child.send("stop");
      await Promise.all(children.map((c) => (c.exitCode !== null ? null : new Promise((r) => c.once("exit", r)))));
    },
  };
}

const ROSTER = [
  ["A", "Aino", 1, 100, 70, 120], ["A", "Eero", 2, 100, 75, 130], ["A", "Helmi", 3, 95, 65, 120],
  ["B", "Ilona", 4, 140, 100, 160], ["B", "Juho", 5, 150, 105, 170], ["B", "Kalle", 6, 145, 100, 165],
];
const LIFTS = ["squat", "bench", "deadlift"];
const OVERRIDE = "Mittausajo: tauko lyhennetty";
const PASSWORD = "mittaus-salasana-123";

// One meet from the start to the awards; adds a sample per client and
// measured verdict, and the measured payloads.
async function runMeet(measured) {
  const data = mkdtempSync(path.join(tmpdir(), "rakto-bench-meet-"));
  const server = await startServer(data);
  const pool = await clientPool(server.url);
  const watcher = await connect(server.url);
  const pushes = recordPushes(watcher);
  try {
    const office = httpClient(server.url);
    await ok(office.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    await ok(office.post("/api/users", { username: "sihteeri", password: PASSWORD, role: "secretary" }));
    const referees = [];
    for (const role of ["judge_left", "judge_main", "judge_right"]) {
      await ok(office.post("/api/users", { username: role.replace("judge_", "tuomari"), password: PASSWORD, role }));
      const referee = httpClient(server.url);
      await ok(referee.post("/api/login", { username: role.replace("judge_", "tuomari"), password: PASSWORD }));
      referees.push(referee);
    }
    const groups = {};
    for (const key of ["A", "B"]) {
      groups[key] = { key, id: await addGroup(office, `Ryhmä ${key}`) };
    }
    const lifters = [];
    for (const [group, first, lot, squat, bench, deadlift] of ROSTER) {
      const added = await addReadyLifter(office, {
        first_name: first, last_name: "Mittari", group_id: groups[group].id, lot_no: lot,
        squat_start: squat, bench_start: bench, deadlift_start: deadlift, squat_rack: 10, bench_rack: 5,
      });
      lifters.push({ id: added.id, group, lot,
        weights: { squat: [squat, 0, 0], bench: [bench, 0, 0], deadlift: [deadlift, 0, 0] },
        done: { squat: [false, false, false], bench: [false, false, false], deadlift: [false, false, false] } });
    }
    const desk = httpClient(server.url);
    await ok(desk.post("/api/login", { username: "sihteeri", password: PASSWORD }));
    const open = (group, lift, attempt) => lifters
      .filter((l) => l.group === group && l.weights[lift][attempt - 1] > 0 && !l.done[lift][attempt - 1])
      .sort((a, b) => a.weights[lift][attempt - 1] - b.weights[lift][attempt - 1] || a.lot - b.lot);
    const alcBefore = (index) => pushes.entries.slice(0, index).filter((e) => e.event === EVENT).length;
    const live = (from) => pushes.next("competition_flow_updated", { competition_phase: "competition_live" }, from);
    const onBreak = (from) => pushes.next("competition_flow_updated", { competition_phase: "break" }, from);
    const endBreak = async () => {
      const from = pushes.entries.length;
      await ok(desk.post("/api/competition_flow/finish_break", { override_reason: OVERRIDE }));
      await live(from);
    };
    const declare = async (lifter, lift, attempt) => {
      const weight = lifter.weights[lift][attempt - 1] + 5;
      lifter.weights[lift][attempt] = weight;
      const from = pushes.entries.length;
      await ok(desk.post("/api/set_attempt_weight", { competitor_id: lifter.id, lift_type: lift, attempt: attempt + 1, weight }));
      return from;
    };

    let from = pushes.entries.length;
    await ok(desk.post("/api/secretary/control/advance", {}));
    await live(from);
    for (const lift of LIFTS) {
      for (const group of ["A", "B"]) {
        for (let attempt = 1; attempt <= 3; attempt++) {
          for (;;) {
            const [lifter, next] = open(group, lift, attempt);
            const target = { competitor_id: lifter.id, lift_type: lift, attempt_number: attempt };
            from = pushes.entries.length;
            await ok(referees[0].post("/api/judge_decision", { ...target, decision: "good" }));
            await ok(referees[1].post("/api/judge_decision", { ...target, decision: "good" }));
            if (next) {
              // Every push before this one has reached the watcher, so the
              // clients number this one the same.
              const number = alcBefore(pushes.entries.length);
              const arrivals = pool.expect(number);
              const start = process.hrtime.bigint();
              await ok(referees[2].post("/api/judge_decision", { ...target, decision: "good" }));
              measured.answers.push(Number(process.hrtime.bigint() - start) / 1e6);
              const times = await arrivals;
              const seen = await pushes.next(EVENT, { competitor_id: next.id, lift_type: lift, attempt }, from);
              if (alcBefore(seen.index) !== number) throw new Error(`push ${number} was not the next lifter's`);
              const result = await pushes.next("attempt_result", { competitor_id: lifter.id, lift_type: lift, attempt }, from);
              measured.steps.push(seen.at - result.at - NEXT_LIFTER_DELAY_MS);
              const latencies = times.map((t) => Number(t - start) / 1e6 - NEXT_LIFTER_DELAY_MS);
              measured.samples.push(...latencies);
              measured.lasts.push(Math.max(...latencies));
              measured.payloads.push(seen.payload);
              lifter.done[lift][attempt - 1] = true;
              if (attempt < 3) await declare(lifter, lift, attempt);
              continue;
            }
            await ok(referees[2].post("/api/judge_decision", { ...target, decision: "good" }));
            lifter.done[lift][attempt - 1] = true;
            if (attempt < 3) {
              await pushes.next(EVENT, { competitor_id: null, lift_type: lift, attempt }, from);
              await onBreak(await declare(lifter, lift, attempt));
              await endBreak();
            } else if (group === "B" && lift !== "deadlift") {
              await onBreak(from);
              await endBreak();
            } else {
              await pushes.next(EVENT, { competitor_id: null, lift_type: lift, attempt }, from);
              const moved = pushes.entries.length;
              await ok(desk.post("/api/secretary/control/advance", {}));
              await pushes.next("competition_flow_updated", { competition_phase: group === "A" ? "competition_live" : "finished" }, moved);
            }
            break;
          }
        }
      }
    }
  } finally {
    watcher.close();
    await pool.close();
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
}

// The same pushes from a Node socket.io 4 server, trigger to every client.
async function runNode(payloads, measured) {
  const child = spawn(process.execPath, [path.join(socketioBench, "node_server.mjs")], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", (line) => resolve(Number(line)));
    child.once("exit", (code) => reject(new Error(`node server ended with ${code}`)));
  });
  const url = `http://127.0.0.1:${port}`;
  const pool = await clientPool(url);
  const WARMUP = 10;
  try {
    for (let round = 0; round < WARMUP + payloads.length; round++) {
      const payload = payloads[Math.max(0, round - WARMUP)];
      const arrivals = pool.expect(round);
      const start = process.hrtime.bigint();
      const res = await fetch(`${url}/test/emit`, {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ event: EVENT, payload }),
      });
      await res.arrayBuffer();
      const times = await arrivals;
      if (round >= WARMUP) {
        const latencies = times.map((t) => Number(t - start) / 1e6);
        measured.samples.push(...latencies);
        measured.lasts.push(Math.max(...latencies));
      }
      await new Promise((resolve) => setTimeout(resolve, 2));
    }
  } finally {
    await pool.close();
    const ended = new Promise((resolve) => child.once("exit", resolve));
    child.kill();
    await ended;
  }
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.max(1, Math.ceil((p / 100) * sorted.length)) - 1];
}

const ours = { samples: [], lasts: [], payloads: [], answers: [], steps: [] };
const started = Date.now();
for (let meet = 0; meet < meets; meet++) await runMeet(ours);
const meetSeconds = (Date.now() - started) / 1000;
const node = { samples: [], lasts: [] };
await runNode(ours.payloads, node);

const row = (label, r) => {
  const cells = [percentile(r.samples, 50), percentile(r.samples, 99), percentile(r.lasts, 50), percentile(r.lasts, 99)];
  console.log(`${label.padEnd(24)}${cells.map((v) => v.toFixed(2).padStart(10)).join("")}`);
  return cells;
};
console.log(`meets ${meets} (${meetSeconds.toFixed(1)} s), clients ${clients} in ${workers} processes, `
  + `${ours.payloads.length} next-lifter pushes measured, ${ours.samples.length} client arrivals`);
console.log(`${"server".padEnd(24)}${["p50 ms", "p99 ms", "last p50", "last p99"].map((h) => h.padStart(10)).join("")}`);
const [o50, o99] = row("rakto (less 0.05 s)", ours);
const [n50, n99] = row("node socket.io 4", node);
console.log(`(rakto: the third light answered in p50 ${percentile(ours.answers, 50).toFixed(2)} ms, `
  + `p99 ${percentile(ours.answers, 99).toFixed(2)} ms; one client, result to next lifter less 0.05 s: `
  + `p50 ${percentile(ours.steps, 50).toFixed(2)} ms, p99 ${percentile(ours.steps, 99).toFixed(2)} ms)`);
console.log(`ratio rakto/node        p50 ${(o50 / n50).toFixed(2)}   p99 ${(o99 / n99).toFixed(2)}`);
console.log(`target p99 < 10 ms:           ${o99 < 10 ? "met" : "MISSED"}`);
console.log(`target p99 at most 0.5 x node: ${o99 <= 0.5 * n99 ? "met" : "MISSED"}`);
