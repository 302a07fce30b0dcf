// The phones' home after a verdict against the live active state, in one run:
// a 1,000-lifter meet, 300 athlete phones, three developer-panel lights on the
// live attempt, then 300 home reads and 300 active-state reads interleaved at
// the same concurrency. Prints p50/p99 of each and the p99 ratio.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { ADMIN_PASSWORD, httpClient, ok, startServer } from "../../tests/e2e/harness.mjs";
import { addLiftersInGroups, percentile } from "../support.mjs";

const LIFTERS = Number(process.env.BENCH_LIFTERS || 1000);
const PHONES = Number(process.env.BENCH_PHONES || 300);
const CONCURRENCY = Number(process.env.BENCH_CONCURRENCY || 16);

async function pairPhone(desk, role, subject, deviceId) {
  const body = subject ? { role, subject_id: subject } : { role };
  const link = (await ok(desk.post("/api/companion/pairings", body))).json;
  const token = new URL(link.deep_link).searchParams.get("token");
  return (await ok(desk.post(`/api/companion/pairings/${token}/claim`, { device_id: deviceId }))).json.device_token;
}

async function timed(url, path, token) {
  const headers = token ? { Authorization: `Bearer ${token}` } : {};
  const start = performance.now();
  const res = await fetch(url + path, { headers });
  await res.arrayBuffer();
  if (res.status !== 200) throw new Error(`${path}: ${res.status}`);
  return performance.now() - start;
}

const data = mkdtempSync(join(tmpdir(), "rakto-companion-bench-"));
const server = await startServer(data);
try {
  const desk = httpClient(server.url);
  await ok(desk.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
  const ids = await addLiftersInGroups(desk, LIFTERS);
  const tokens = [];
  for (let i = 0; i < PHONES; i++) tokens.push(await pairPhone(desk, "declaration", ids[i], `bench-phone-${i}`));
  const developer = await pairPhone(desk, "developer", "", "bench-developer");
  await ok(desk.post("/api/secretary/control/advance", {}));
  // One verdict on the live attempt.
  for (const judge_slot of [0, 1, 2]) {
    const res = await fetch(server.url + "/api/companion/me/developer-judge-decision", {
      method: "POST",
      headers: { Authorization: `Bearer ${developer}`, "Content-Type": "application/json" },
      body: JSON.stringify({ decision: "good", judge_slot }),
    });
    if (res.status !== 200) throw new Error(`light: ${res.status} ${await res.text()}`);
  }
  // Warm both paths once.
  await timed(server.url, "/api/companion/me", tokens[0]);
  await timed(server.url, "/api/active_state");

  const home = [];
  const active = [];
  let next = 0;
  async function worker() {
    for (;;) {
      const i = next++;
      if (i >= PHONES) return;
      home.push(await timed(server.url, "/api/companion/me", tokens[i]));
      active.push(await timed(server.url, "/api/active_state"));
    }
  }
  await Promise.all(Array.from({ length: CONCURRENCY }, worker));
  const fmt = (v) => v.toFixed(2);
  const homeP99 = percentile(home, 99);
  const activeP99 = percentile(active, 99);
  console.log(`lifters ${LIFTERS}, phones ${PHONES}, concurrency ${CONCURRENCY}`);
  console.log(`GET /api/companion/me   p50 ${fmt(percentile(home, 50))} ms  p99 ${fmt(homeP99)} ms`);
  console.log(`GET /api/active_state   p50 ${fmt(percentile(active, 50))} ms  p99 ${fmt(activeP99)} ms`);
  console.log(`p99 ratio ${(homeP99 / activeP99).toFixed(2)} (target <= 3)`);
} finally {
  await server.stop();
  rmSync(data, { recursive: true, force: true });
}
