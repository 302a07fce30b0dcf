// The public results of a 1,000-lifter meet as displays and phones poll them.
// The server program loads the generated meet (every attempt decided) and
// runs a live group of 14 beside it (bench/meet_beside.mjs). In turn:
//   - reads: after a change (the publication note saved), the first read,
//     the repeat reads with nothing changed, and a read naming the ETag it
//     was given (a 304 where the server answers one); gzip accepted, as a
//     browser does;
//   - the meet's four loops alone (the baseline), then beside `--phones`
//     phones each reading the public results once a second, as a browser
//     page does (gzip, and the ETag of its last answer in If-None-Match);
//   - a lifter's club renamed while the phones poll: the time from the
//     rename's answer until a read shows it.
//
//   node public_results.mjs --rakto PATH --meet PATH [--seconds 20] [--phones 20] [--rounds 10] [--lifters 1000]
//
// --meet names the program that writes the generated meet's state file
// (public_results_meet of a Release build with -DRAKTO_BUILD_BENCH=ON).
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { setTimeout as sleep } from "node:timers/promises";
import { gunzipSync } from "node:zlib";
import { option } from "../../options.mjs";

const raktoPath = option("rakto", null);
const meetProgram = option("meet", null);
if (!raktoPath || !meetProgram) {
  console.error("usage: node public_results.mjs --rakto PATH --meet PATH [--seconds 20] [--phones 20] [--rounds 10] [--lifters 1000]");
  process.exit(2);
}
const seconds = Number(option("seconds", 20));
const phoneCount = Number(option("phones", 20));
const rounds = Number(option("rounds", 10));
const lifters = Number(option("lifters", 1000));
const PERIOD_MS = 100;
const PATH = "/api/public/results";

process.env.RAKTO_BINARY = path.resolve(raktoPath);
const harness = await import("../../../tests/e2e/harness.mjs");
const { percentile } = await import("../../support.mjs");
const { login, meetLoops, printMeetLoops, setUpMeet } = await import("../../meet_beside.mjs");

// One GET of the public results on `agent`'s kept connection: status, ETag,
// the bytes as sent, the time to the last byte (ms).
function read(server, agent, etag) {
  const headers = { "Accept-Encoding": "gzip" };
  if (etag) headers["If-None-Match"] = etag;
  const began = performance.now();
  return new Promise((resolve, reject) => {
    const request = http.get({ host: "127.0.0.1", port: server.port, path: PATH, agent, headers }, (res) => {
      const chunks = [];
      res.on("data", (chunk) => chunks.push(chunk));
      res.on("end", () =>
        resolve({
          status: res.statusCode,
          etag: res.headers.etag ?? null,
          gzip: res.headers["content-encoding"] === "gzip",
          body: Buffer.concat(chunks),
          ms: performance.now() - began,
        }),
      );
      res.on("error", reject);
    });
    request.on("error", reject);
  });
}

const json = (answer) => JSON.parse((answer.gzip ? gunzipSync(answer.body) : answer.body).toString("utf8"));
const median = (values) => percentile(values, 50);
const fmt = (ms) => ms.toFixed(1).padStart(7);

const data = mkdtempSync(path.join(tmpdir(), "public-results-"));
execFileSync(meetProgram, [path.join(data, "state.json"), "--lifters", String(lifters)]);
const server = await harness.startServer(data);
try {
  const meet = await setUpMeet(harness, server);
  const admin = await login(server.url, "admin", harness.ADMIN_PASSWORD);
  const post = (method, target, body) =>
    fetch(server.url + target, {
      method,
      headers: { "Content-Type": "application/json", Origin: server.url, Cookie: admin },
      body: JSON.stringify(body),
    }).then(async (r) => {
      if (r.status >= 300) throw new Error(`${method} ${target}: ${r.status} ${await r.text()}`);
    });

  // ---- reads after a change and with nothing changed
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const warm = await read(server, agent);
  const sizes = { bytes: warm.body.length, text: (warm.gzip ? gunzipSync(warm.body) : warm.body).length };
  const first = [];
  const repeat = [];
  const known = [];
  const knownStatus = {};
  for (let round = 0; round < rounds; round++) {
    await post("POST", "/api/results_publication", { note: `kierros ${round}` });
    const answer = await read(server, agent);
    first.push(answer.ms);
    for (let i = 0; i < 5; i++) repeat.push((await read(server, agent)).ms);
    const revalidated = await read(server, agent, answer.etag);
    known.push(revalidated.ms);
    knownStatus[revalidated.status] = (knownStatus[revalidated.status] ?? 0) + 1;
  }
  agent.destroy();
  console.log(`public results of ${lifters + 14} lifters: ${(sizes.text / 1e6).toFixed(2)} MB of JSON, ` +
    `${(sizes.bytes / 1e3).toFixed(0)} kB sent (${warm.gzip ? "gzip" : "identity"}), ETag ${warm.etag ? "given" : "none"}`);
  console.log(`  first read after a change   median ${fmt(median(first))} ms  max ${fmt(Math.max(...first))} ms`);
  console.log(`  repeat read, nothing changed median ${fmt(median(repeat))} ms  max ${fmt(Math.max(...repeat))} ms` +
    `  repeat/first ${(median(repeat) / median(first)).toFixed(3)}`);
  console.log(`  read naming its ETag         median ${fmt(median(known))} ms  statuses ${JSON.stringify(knownStatus)}` +
    `  /first ${(median(known) / median(first)).toFixed(3)}`);

  // ---- the meet alone, then beside the phones
  const baseline = { loops: meetLoops(server, meet, PERIOD_MS) };
  await sleep(seconds * 1000);
  await baseline.loops.stop();

  const phoneSamples = [];
  const phoneStatus = {};
  let polling = true;
  const phones = Array.from({ length: phoneCount }, async (_, i) => {
    const own = new http.Agent({ keepAlive: true, maxSockets: 1 });
    let etag = null;
    await sleep((1000 * i) / phoneCount);  // spread over the second
    while (polling) {
      const began = performance.now();
      try {
        const answer = await read(server, own, etag);
        phoneSamples.push(answer.ms);
        phoneStatus[answer.status] = (phoneStatus[answer.status] ?? 0) + 1;
        if (answer.status === 200) etag = answer.etag;
      } catch {
        phoneStatus.failed = (phoneStatus.failed ?? 0) + 1;
      }
      const left = 1000 - (performance.now() - began);
      if (left > 0) await sleep(left);
    }
    own.destroy();
  });
  const withPhones = { loops: meetLoops(server, meet, PERIOD_MS) };
  await sleep(seconds * 1000);

  // ---- a club renamed, while the phones poll
  const renamedId = "00000000-0000-4000-8000-100000000001";
  const seen = [];
  const watcher = new http.Agent({ keepAlive: true, maxSockets: 1 });
  for (let n = 1; n <= 3; n++) {
    const club = `Uusi Seura ${n}`;
    await post("PATCH", `/api/competitor/${renamedId}`, { club_name: club });
    const answered = performance.now();
    for (;;) {
      const entry = json(await read(server, watcher)).flat_results?.find((e) => e.id === renamedId);
      if (entry?.club_name === club) break;
      if (performance.now() - answered > 10000) throw new Error("the renamed club was not seen within 10 s");
      await sleep(20);
    }
    seen.push(performance.now() - answered);
  }
  watcher.destroy();
  await withPhones.loops.stop();
  polling = false;
  await Promise.all(phones);

  console.log(`meet loops every ${PERIOD_MS} ms, ${seconds} s each`);
  console.log("  baseline");
  printMeetLoops(baseline, baseline);
  console.log(`  beside ${phoneCount} phones reading the public results every second`);
  printMeetLoops(withPhones, baseline);
  console.log(`  phones  n=${phoneSamples.length}  p50 ${fmt(percentile(phoneSamples, 50))}  p99 ${fmt(percentile(phoneSamples, 99))}` +
    `  max ${fmt(Math.max(...phoneSamples))}  statuses ${JSON.stringify(phoneStatus)}`);
  console.log(`club renamed, seen after ${seen.map((ms) => ms.toFixed(0)).join(", ")} ms`);

  const live = percentile(withPhones.loops.samples.live_state, 99);
  const verdicts = [
    ["repeat read <= 1/10 of the first", median(repeat) <= median(first) / 10],
    ["a known ETag answered 304", (knownStatus[304] ?? 0) === rounds],
    ["phones p50 <= 300 ms", percentile(phoneSamples, 50) <= 300],
    ["live-state p99 <= 100 ms beside the phones", live <= 100],
    ["a renamed club seen within 1 s", Math.max(...seen) <= 1000],
  ];
  for (const [what, met] of verdicts) console.log(`${met ? "OK     " : "MISSED "} ${what}`);
  process.exitCode = verdicts.every(([, met]) => met) ? 0 : 1;
} finally {
  await server.stop();
  rmSync(data, { recursive: true, force: true });
}
