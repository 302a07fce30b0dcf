// The meet's own requests, measured beside what a benchmark makes the server
// endure: a live group of 14 lifters with its secretary and three referees,
// and four loops that stand for the meet. Shared by the Node benchmarks that
// put the server program under a hostile load.
import { readFileSync } from "node:fs";
import { performance } from "node:perf_hooks";
import { setTimeout as sleep } from "node:timers/promises";

import { percentile } from "./support.mjs";

// The resident memory of process `pid` (MB).
export function rssMb(pid) {
  const line = readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith("VmRSS:"));
  return Number(line.split(/\s+/)[1]) / 1024;
}

// A session cookie for `username` (the Set-Cookie of the login).
export async function login(url, username, password) {
  const res = await fetch(url + "/api/login", {
    method: "POST",
    headers: { "Content-Type": "application/json", Origin: url },
    body: JSON.stringify({ username, password }),
  });
  if (res.status !== 200) throw new Error(`login ${username}: ${res.status} ${await res.text()}`);
  return res.headers.getSetCookie()[0].split(";")[0];
}

// The officials, a live group of 14 lifters on its first squat, the
// secretary's and the referees' clients (`harness`: tests/e2e/harness.mjs of
// the program `server` runs).
export async function setUpMeet(harness, server) {
  const { ADMIN_PASSWORD, REFEREES, REFEREE_PASSWORD, SECRETARY, addGroup, addOfficials, addReadyLifter, httpClient, ok } = harness;
  const office = httpClient(server.url);
  await ok(office.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
  await addOfficials(office);
  const desk = httpClient(server.url);
  await ok(desk.post("/api/login", SECRETARY));
  const referees = [];
  for (const { username } of REFEREES) {
    const referee = httpClient(server.url);
    await ok(referee.post("/api/login", { username, password: REFEREE_PASSWORD }));
    referees.push(referee);
  }
  const group = await addGroup(office, "Ryhmä A");
  for (let i = 0; i < 14; i++) {
    await addReadyLifter(office, {
      first_name: `Nostaja${i}`, last_name: "Hidas", lot_no: i + 1, group_id: group,
      squat_start: 100 + 5 * i, bench_start: 70 + 2 * i, deadlift_start: 140 + 5 * i,
    });
  }
  await ok(desk.post("/api/secretary/select_group", { group_id: group, lift_type: "squat", attempt: 1 }));
  const active = (await ok(desk.get("/api/active_state"))).json;
  if (!active.active_lifter_id) throw new Error("no live lifter");
  return { desk, referees, active };
}

// Four loops, each one request every `periodMs`: GET /api/health, a
// referee's GET /api/active_state, the secretary's GET /api/competitors and
// a referee's light on the live attempt; latencies in ms by name.
// `options.periods` gives a loop a period of its own (ms by name), and
// `options.liveState` another client for the live-state reads (the
// secretary's desk); `options.only` names the loops to run (default all).
// `hold(name)` stops a loop once its request under way is
// answered, `release(name)` starts it again.
export function meetLoops(server, meet, periodMs, options = {}) {
  const periods = options.periods ?? {};
  const liveState = options.liveState ?? meet.referees[2];
  const lights = ["good", "red"];
  let turn = 0;
  const calls = {
    health: () => fetch(server.url + "/api/health").then(async (r) => ({ status: r.status, text: await r.text() })),
    live_state: () => liveState.get("/api/active_state"),
    competitors: () => meet.desk.get("/api/competitors"),
    // Two referees change their lights in turn on the live attempt: each
    // light is a change that is journalled and saved; the third never
    // lights, so the attempt stays live.
    referee_light: () => {
      const referee = turn % 2;
      const decision = lights[Math.floor(turn / 2) % 2];
      turn++;
      return meet.referees[referee].post("/api/judge_decision", {
        competitor_id: meet.active.active_lifter_id, lift_type: meet.active.lift_type,
        attempt_number: meet.active.attempt, decision,
      });
    },
  };
  const only = options.only ?? Object.keys(calls);
  return timedLoops(Object.fromEntries(
    Object.entries(calls).filter(([name]) => only.includes(name)).map(([name, call]) => [name, [periods[name] ?? periodMs, call]])));
}

// One loop per name of `loops` ({name: [periodMs, call]}), each calling its
// `call` once every period until stopped: the latencies in ms by name, and
// the calls that failed or were answered 300 or more. `hold(name)` stops a
// loop once its request under way is answered, `release(name)` starts it again.
export function timedLoops(loops) {
  const samples = {};
  const failures = {};
  const held = {};
  let running = true;
  const running_loops = Object.entries(loops).map(async ([name, [period, call]]) => {
    samples[name] = [];
    failures[name] = 0;
    while (running) {
      if (held[name]) {
        held[name].idle();
        await held[name].released;
        continue;
      }
      const began = performance.now();
      try {
        const answer = await call();
        samples[name].push(performance.now() - began);
        if (answer.status >= 300) failures[name]++;
      } catch {
        failures[name]++;
      }
      const left = period - (performance.now() - began);
      if (left > 0 && !held[name]) await sleep(left);
    }
  });
  return {
    samples,
    failures,
    hold(name) {
      let idle;
      let release;
      const stopped = new Promise((resolve) => (idle = resolve));
      held[name] = { idle, released: new Promise((resolve) => (release = resolve)), release };
      return stopped;
    },
    release(name) {
      const entry = held[name];
      delete held[name];
      entry?.release();
    },
    async stop() {
      running = false;
      for (const name of Object.keys(held)) this.release(name);
      await Promise.all(running_loops);
    },
  };
}

// Prints each loop's latencies in `phase` (p50, p99, max, the requests not
// answered 2xx), its p99 as a multiple of the `baseline` phase's.
export function printMeetLoops(phase, baseline) {
  for (const [kind, values] of Object.entries(phase.loops.samples)) {
    if (values.length === 0) continue;  // a loop not run
    const p99 = percentile(values, 99);
    const base = percentile(baseline.loops.samples[kind], 99);
    const ratio = phase === baseline ? "" : `  p99/baseline ${(p99 / base).toFixed(2)}`;
    console.log(
      `    ${kind.padEnd(14)} n=${String(values.length).padStart(4)}  p50 ${percentile(values, 50).toFixed(2).padStart(7)}` +
        `  p99 ${p99.toFixed(2).padStart(7)}  max ${Math.max(...values).toFixed(2).padStart(7)}` +
        `  not 2xx/failed ${phase.loops.failures[kind]}${ratio}`,
    );
  }
}
