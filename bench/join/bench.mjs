// Joined phones against paired phones on the same device route, in one run: a
// 1,000-lifter meet, 300 paired and 300 joined athlete phones, then 600 home
// reads interleaved at one concurrency. Prints p50/p99 of each and the p99 ratio.
import { createHash, randomBytes } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { ADMIN_PASSWORD, httpClient, ok, startServer } from "../../tests/e2e/harness.mjs";
import { addLiftersInGroups, percentile } from "../support.mjs";

const LIFTERS = Number(process.env.BENCH_LIFTERS || 1000);
const PHONES = Number(process.env.BENCH_PHONES || 300);
const CONCURRENCY = Number(process.env.BENCH_CONCURRENCY || 16);

// One request from a chosen loopback source address (rate limits count per address).
function request(url, method, path, { body, headers = {}, from = "127.0.0.1" } = {}) {
  const target = new URL(url + path);
  const data = body === undefined ? "" : JSON.stringify(body);
  const all = { ...headers };
  if (method !== "GET") {
    all["Content-Type"] = "application/json";
    all["Content-Length"] = Buffer.byteLength(data);
  }
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: target.hostname, port: target.port, path: target.pathname + target.search, method, headers: all, localAddress: from },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (chunk) => (text += chunk));
        res.on("end", () => {
          let json = null;
          try { json = JSON.parse(text); } catch { /* not JSON */ }
          resolve({ status: res.statusCode, headers: res.headers, json, text });
        });
      },
    );
    req.on("error", reject);
    if (data) req.write(data);
    req.end();
  });
}

function must(answer, what) {
  if (answer.status >= 300) throw new Error(`${what}: ${answer.status} ${answer.text}`);
  return answer.json;
}

const source = (i) => `127.0.${1 + Math.floor(i / 200)}.${1 + (i % 200)}`;

async function pairPhone(desk, subject, deviceId) {
  const link = (await ok(desk.post("/api/companion/pairings", { role: "declaration", subject_id: subject }))).json;
  const token = new URL(link.deep_link).searchParams.get("token");
  return (await ok(desk.post(`/api/companion/pairings/${token}/claim`, { device_id: deviceId }))).json.device_token;
}

async function joinPhone(url, deskHeaders, contextId, subject, i) {
  const proof = randomBytes(32).toString("hex");
  const requestId = randomBytes(16).toString("hex");
  const from = source(i);
  const phone = { Authorization: `Join ${proof}` };
  const created = must(await request(url, "POST", "/api/companion/join/requests", {
    from,
    body: { context_id: contextId, request_id: requestId, proof_hash: createHash("sha256").update(proof).digest("hex"),
            device_name: `Puhelin ${i}`, user_name: `Nostaja ${i}`, actor_kind: "athlete" },
  }), "create");
  const payload = must(await request(url, "POST", "/api/companion/join/lookup", { from, headers: deskHeaders, body: { code: created.code } }), "lookup");
  must(await request(url, "POST", `/api/companion/join/requests/${requestId}/approve`, {
    from, headers: deskHeaders, body: { roles: ["declaration"], subject_id: subject, approval_context: payload.approval_context },
  }), "approve");
  const polled = must(await request(url, "GET", `/api/companion/join/requests/${requestId}`, { from, headers: phone }), "poll");
  const claim = must(await request(url, "POST", `/api/companion/join/requests/${requestId}/confirm`, {
    from, headers: phone, body: { approval_id: polled.approval_id, confirm: true },
  }), "confirm");
  return claim.device_token;
}

async function timed(url, token) {
  const start = performance.now();
  const res = await request(url, "GET", "/api/companion/me", { headers: { Authorization: `Bearer ${token}` } });
  if (res.status !== 200) throw new Error(`/api/companion/me: ${res.status} ${res.text}`);
  return performance.now() - start;
}

const data = mkdtempSync(join(tmpdir(), "rakto-join-bench-"));
const server = await startServer(data);
try {
  const desk = httpClient(server.url);
  await ok(desk.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
  const ids = await addLiftersInGroups(desk, LIFTERS);
  const paired = [];
  for (let i = 0; i < PHONES; i++) paired.push(await pairPhone(desk, ids[i], `bench-phone-${i}`));

  // The desk's own login, origin and nonce.
  const login = await request(server.url, "POST", "/api/login", { body: { username: "admin", password: ADMIN_PASSWORD } });
  const cookie = String(login.headers["set-cookie"][0]).split(";")[0];
  const deskView = must(await request(server.url, "GET", "/api/companion/join/desk", { headers: { Cookie: cookie, Origin: server.url } }), "desk");
  const deskHeaders = { Cookie: cookie, Origin: server.url, "X-RAKTO-Join-Nonce": deskView.nonce };
  const contextId = must(await request(server.url, "GET", "/api/companion/join/event"), "event").context_id;
  const joined = [];
  for (let i = 0; i < PHONES; i++) joined.push(await joinPhone(server.url, deskHeaders, contextId, ids[PHONES + i], i));

  const work = [];
  for (let i = 0; i < PHONES; i++) work.push(["paired", paired[i]], ["joined", joined[i]]);
  const times = { paired: [], joined: [] };
  let next = 0;
  async function worker() {
    while (next < work.length) {
      const [kind, token] = work[next++];
      times[kind].push(await timed(server.url, token));
    }
  }
  await Promise.all(Array.from({ length: CONCURRENCY }, worker));
  const row = (kind) => `${kind}: p50 ${percentile(times[kind], 50).toFixed(1)} ms, p99 ${percentile(times[kind], 99).toFixed(1)} ms`;
  console.log(`${LIFTERS} lifters, ${PHONES} paired and ${PHONES} joined phones, concurrency ${CONCURRENCY}`);
  console.log(row("paired"));
  console.log(row("joined"));
  const ratio = percentile(times.joined, 99) / percentile(times.paired, 99);
  console.log(`p99 ratio joined/paired: ${ratio.toFixed(2)} (target <= 2): ${ratio <= 2 ? "met" : "NOT met"}`);
} finally {
  await server.stop();
  rmSync(data, { recursive: true, force: true });
}
