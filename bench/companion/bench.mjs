// The phones' home at venue scale, the results reads and the secretary's
// edits, in one run over a 1,000-lifter meet with 300 paired athlete phones:
//
// 1. Server CPU per read (the server's threads' CPU time over sequential
//    reads): the phone's home against GET /api/active_state, at 20 and at
//    300 phones, each round after a change (a weigh-in edit; target <= 5x).
// 2. Latency after a change: every phone reads its home once at the
//    concurrency, then GET /api/active_state is read alone as often at the
//    same concurrency; p50 and p99 of both, at 20 and at 300 phones (goal:
//    the phones' p99 under 100 ms on a quiet machine).
// 3. GET /api/final_results after a change and again unchanged (target: the
//    second at most 0.2x the first), and GET /api/competitors right after a
//    results read (target: under 20 ms CPU).
// 4. 30 club-name edits (PATCH /api/competitor/<id>) on this server and on a
//    second one over a copy of the meet with RAKTO_FAST_LIVE_SAVE=1, in
//    alternation (target: median at most 1.35x), and both against the
//    one-fsync floor: the same state text written and fsynced once.
import { closeSync, cpSync, fsyncSync, mkdtempSync, openSync, readFileSync, readdirSync, renameSync, rmSync, statSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { ADMIN_PASSWORD, httpClient, ok, startServer } from "../../tests/e2e/harness.mjs";
import { addLiftersInGroups, percentile } from "../support.mjs";

const LIFTERS = Number(process.env.BENCH_LIFTERS || 1000);
const PHONES = Number(process.env.BENCH_PHONES || 300);
const FEW_PHONES = Math.min(20, PHONES);
const CONCURRENCY = Number(process.env.BENCH_CONCURRENCY || 16);
const EDITS = Number(process.env.BENCH_EDITS || 30);
const ROUNDS = 5;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => percentile(values, 50);
const fmt = (v) => v.toFixed(2);

async function pairPhone(desk, role, subject, deviceId) {
  const body = subject ? { role, subject_id: subject } : { role };
  const link = (await ok(desk.post("/api/companion/pairings", body))).json;
  const token = new URL(link.deep_link).searchParams.get("token");
  return (await ok(desk.post(`/api/companion/pairings/${token}/claim`, { device_id: deviceId }))).json.device_token;
}

// CPU time of every thread of the server, in ms.
function serverCpuMs(pid) {
  let ns = 0;
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      ns += Number(readFileSync(`/proc/${pid}/task/${task}/schedstat`, "utf8").split(" ")[0]);
    } catch {
      // a thread that ended meanwhile
    }
  }
  return ns / 1e6;
}

async function fetchOk(url, path, options = {}) {
  const res = await fetch(url + path, options);
  await res.arrayBuffer();
  if (res.status !== 200) throw new Error(`${path}: ${res.status}`);
}

async function timed(url, path, token) {
  const headers = token ? { Authorization: `Bearer ${token}` } : {};
  const start = performance.now();
  await fetchOk(url, path, { headers });
  return performance.now() - start;
}

// `count` reads at the concurrency; answers their latencies.
async function concurrently(count, read) {
  const times = [];
  let next = 0;
  async function worker() {
    for (;;) {
      const i = next++;
      if (i >= count) return;
      times.push(await read(i));
    }
  }
  await Promise.all(Array.from({ length: CONCURRENCY }, worker));
  return times;
}

// A weigh-in edit of a lifter without a phone: a change that moves results.
let edits = 0;
async function change(desk, id) {
  edits += 1;
  await ok(desk.patch(`/api/competitor/${id}`, { body_weight: 80 + (edits % 20) / 10 }));
}

// One verdict on the live attempt (three developer-panel lights), then the
// next lifter comes up.
async function verdict(server, developer) {
  for (const judge_slot of [0, 1, 2]) {
    const res = await fetch(server.url + "/api/companion/me/developer-judge-decision", {
      method: "POST",
      headers: { Authorization: `Bearer ${developer}`, "Content-Type": "application/json" },
      body: JSON.stringify({ decision: "good", judge_slot }),
    });
    if (res.status !== 200) throw new Error(`light: ${res.status} ${await res.text()}`);
  }
  await sleep(200);
}

// A change's own work runs on after its answer (the snapshot database, the
// checkpoint, the pushes): waits until the server is idle, so that the reads
// measured next are charged only with what they do themselves.
async function settled(server) {
  let last = serverCpuMs(server.proc.child.pid);
  for (let i = 0; i < 200; i++) {
    await sleep(25);
    const now = serverCpuMs(server.proc.child.pid);
    if (now - last < 0.2) return;
    last = now;
  }
}

// The server's CPU per read over `count` sequential reads.
async function cpuPerRead(server, count, read) {
  const before = serverCpuMs(server.proc.child.pid);
  for (let i = 0; i < count; i++) await read(i);
  return (serverCpuMs(server.proc.child.pid) - before) / count;
}

// The one-fsync floor: the state text written to a new file and fsynced once.
function oneFsyncWrite(folder, text) {
  const path = join(folder, ".bench-floor.tmp");
  const start = performance.now();
  const fd = openSync(path, "w", 0o600);
  writeSync(fd, text);
  fsyncSync(fd);
  closeSync(fd);
  renameSync(path, join(folder, ".bench-floor.json"));
  return performance.now() - start;
}

const data = mkdtempSync(join(tmpdir(), "rakto-companion-bench-"));
const fastData = mkdtempSync(join(tmpdir(), "rakto-companion-bench-fast-"));
let server = await startServer(data);
let fast = null;
try {
  let desk = httpClient(server.url);
  await ok(desk.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
  const ids = await addLiftersInGroups(desk, LIFTERS);
  const tokens = [];
  for (let i = 0; i < PHONES; i++) tokens.push(await pairPhone(desk, "declaration", ids[i], `bench-phone-${i}`));
  const developer = await pairPhone(desk, "developer", "", "bench-developer");
  await ok(desk.post("/api/secretary/control/advance", {}));
  await verdict(server, developer);
  const changed = ids[ids.length - 1];
  const load = readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
  console.log(`lifters ${LIFTERS}, phones ${PHONES}, concurrency ${CONCURRENCY}, load average ${load}`);

  const home = (i) => timed(server.url, "/api/companion/me", tokens[i]);
  const live = () => timed(server.url, "/api/active_state");

  // 1. CPU per read.
  for (const phones of [FEW_PHONES, PHONES]) {
    const ratios = [];
    const homeCpu = [];
    const liveCpu = [];
    for (let round = 0; round < ROUNDS; round++) {
      await change(desk, changed);
      await settled(server);
      const h = await cpuPerRead(server, phones, home);
      const l = await cpuPerRead(server, phones, live);
      homeCpu.push(h);
      liveCpu.push(l);
      ratios.push(h / l);
    }
    const ratio = median(ratios);
    console.log(`CPU per read, ${phones} phones, after a change: home ${fmt(median(homeCpu))} ms, ` +
      `live state ${fmt(median(liveCpu))} ms, ratio ${fmt(ratio)} (target <= 5: ${ratio <= 5 ? "met" : "NOT met"})`);
  }

  // 2. Latency after a verdict; the live state read alone afterwards.
  for (const phones of [FEW_PHONES, PHONES]) {
    await change(desk, changed);
    const homes = await concurrently(phones, home);
    const lives = await concurrently(phones, live);
    const homeP99 = percentile(homes, 99);
    const liveP99 = percentile(lives, 99);
    console.log(`${phones} phones: GET /api/companion/me p50 ${fmt(percentile(homes, 50))} ms p99 ${fmt(homeP99)} ms; ` +
      `GET /api/active_state alone p50 ${fmt(percentile(lives, 50))} ms p99 ${fmt(liveP99)} ms; ` +
      `p99 ratio ${fmt(homeP99 / liveP99)}` + (phones === PHONES ? `; phones' p99 under 100 ms: ${homeP99 < 100 ? "met" : "NOT met"}` : ""));
  }

  // 3. Results reads.
  {
    const firsts = [];
    const agains = [];
    const lists = [];
    const read = (path) => fetchOk(server.url, path, { headers: { Cookie: "" } });
    for (let round = 0; round < ROUNDS; round++) {
      await change(desk, changed);
      await settled(server);
      firsts.push(await cpuPerRead(server, 1, () => read("/api/final_results")));
      agains.push(await cpuPerRead(server, 1, () => read("/api/final_results")));
      await read("/api/competitors");
      await read("/api/public/results");
      lists.push(await cpuPerRead(server, 1, () => read("/api/competitors")));
    }
    const ratio = median(agains) / median(firsts);
    console.log(`GET /api/final_results CPU: first after a change ${fmt(median(firsts))} ms, unchanged ${fmt(median(agains))} ms, ` +
      `ratio ${fmt(ratio)} (target <= 0.2: ${ratio <= 0.2 ? "met" : "NOT met"})`);
    console.log(`GET /api/competitors right after a results read: ${fmt(median(lists))} ms CPU ` +
      `(target < 20 ms: ${median(lists) < 20 ? "met" : "NOT met"})`);
  }

  // 4. Club-name edits, normal save against fast live save, and the floor.
  await server.stop();
  cpSync(data, fastData, { recursive: true });
  server = await startServer(data);
  fast = await startServer(fastData, { RAKTO_FAST_LIVE_SAVE: "1" });
  desk = httpClient(server.url);
  const fastDesk = httpClient(fast.url);
  for (const client of [desk, fastDesk]) await ok(client.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
  const normal = [];
  const quick = [];
  const floor = [];
  const stateText = readFileSync(server.stateFile, "utf8");
  for (let i = 0; i < EDITS; i++) {
    const id = ids[PHONES + (i % Math.max(1, LIFTERS - PHONES))];
    const edit = async (client, into) => {
      const start = performance.now();
      await ok(client.patch(`/api/competitor/${id}`, { club_name: `Seura ${i}` }));
      into.push(performance.now() - start);
    };
    if (i % 2 === 0) {
      await edit(desk, normal);
      await edit(fastDesk, quick);
    } else {
      await edit(fastDesk, quick);
      await edit(desk, normal);
    }
    floor.push(oneFsyncWrite(data, stateText));
  }
  const ratio = median(normal) / median(quick);
  console.log(`club-name edit (state file ${(statSync(server.stateFile).size / 1e6).toFixed(1)} MB), median of ${EDITS}: ` +
    `normal ${fmt(median(normal))} ms, RAKTO_FAST_LIVE_SAVE=1 ${fmt(median(quick))} ms, ratio ${fmt(ratio)} ` +
    `(target <= 1.35: ${ratio <= 1.35 ? "met" : "NOT met"})`);
  console.log(`one-fsync floor (the same text written and fsynced once) ${fmt(median(floor))} ms: ` +
    `normal edit ${fmt(median(normal) / median(floor))}x, fast edit ${fmt(median(quick) / median(floor))}x`);
  console.log(`load average at the end ${readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")}`);
} finally {
  await server.stop();
  if (fast) await fast.stop();
  rmSync(data, { recursive: true, force: true });
  rmSync(fastData, { recursive: true, force: true });
}
