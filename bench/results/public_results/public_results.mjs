// The public results of a large meet as displays and phones poll them, and
// the other screens a venue polls beside the meet. The server program loads
// the generated meet (every attempt decided; 2,000 lifters in groups of 34 by
// default) and runs a live group of 14 beside it (bench/meet_beside.mjs). The
// parts, in this order (`--only` runs some of them):
//   reads    after a change (the publication note saved), the first read, the
//            repeat reads with nothing changed, and a read naming the ETag it
//            was given (a 304 where the server answers one); gzip accepted,
//            as a browser does;
//   phones   the meet's four loops (each every 100 ms) alone (the baseline),
//            then beside `--phones` phones each reading the public results
//            once a second, as a browser page does (gzip, and the ETag of its
//            last answer in If-None-Match);
//   changes  the venue (referees lighting the live attempt every 2 s, the
//            secretary's live state 4 times a second) beside the phones,
//            while a club is renamed, a result entered and a lift judged in
//            turn (`--changes` of each): for each change, when every phone had
//            an answer showing it (the latest phone), and how long after the
//            change was answered a phone that asked after it still got the
//            state before it;
//   screens  the venue alone, then beside one screen polling each kept answer
//            in turn (the public results, the meet summary, the results
//            workspace, the award display, the big-screen display, a referee
//            device's live state), `--screen-seconds` each: the screen's
//            answers, the lights' p99 and how many took over a second, and the
//            live state's p99;
//   unchanged each kept answer read, then read again 1.2 s later naming its
//            ETag with nothing changed (a 304 where it is kept).
//
//   node public_results.mjs --rakto PATH --meet PATH [--lifters 2000] [--group-size 34] [--seconds 20]
//        [--phones 20] [--rounds 10] [--changes 3] [--screen-seconds 60] [--only reads,phones,changes,screens,unchanged]
//
// --meet names the program that writes the generated meet's state file
// (public_results_meet of a Release build with -DRAKTO_BUILD_BENCH=ON).
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, statSync } from "node:fs";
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
  console.error(
    "usage: node public_results.mjs --rakto PATH --meet PATH [--lifters 2000] [--group-size 34] [--seconds 20] " +
      "[--phones 20] [--rounds 10] [--changes 3] [--screen-seconds 60] [--only reads,phones,changes,screens,unchanged]",
  );
  process.exit(2);
}
const seconds = Number(option("seconds", 20));
const phoneCount = Number(option("phones", 20));
const rounds = Number(option("rounds", 10));
const lifters = Number(option("lifters", 2000));
const groupSize = Number(option("group-size", 34));
const changeCount = Number(option("changes", 3));
const screenSeconds = Number(option("screen-seconds", 60));
const only = option("only", "reads,phones,changes,screens,unchanged").split(",");
const PERIOD_MS = 100;
const PATH = "/api/public/results";
// The venue as a real one runs: a light every 2 s, the secretary's live state 4 times a second.
const VENUE = { only: ["live_state", "referee_light"], periods: { referee_light: 2000, live_state: 250 } };

process.env.RAKTO_BINARY = path.resolve(raktoPath);
const harness = await import("../../../tests/e2e/harness.mjs");
const { percentile } = await import("../../support.mjs");
const { login, meetLoops, printMeetLoops, setUpMeet } = await import("../../meet_beside.mjs");

// One GET on `agent`'s kept connection, as a browser asks (gzip; the ETag it
// holds, a cookie): status, ETag, the bytes as sent, the time to the last byte (ms).
function read(server, agent, { path: target = PATH, etag = null, cookie = null } = {}) {
  const headers = { "Accept-Encoding": "gzip" };
  if (etag) headers["If-None-Match"] = etag;
  if (cookie) headers.Cookie = cookie;
  const began = performance.now();
  return new Promise((resolve, reject) => {
    const request = http.get({ host: "127.0.0.1", port: server.port, path: target, agent, headers }, (res) => {
      const chunks = [];
      res.on("data", (chunk) => chunks.push(chunk));
      res.on("end", () =>
        resolve({
          status: res.statusCode,
          etag: res.headers.etag ?? null,
          gzip: res.headers["content-encoding"] === "gzip",
          cacheControl: res.headers["cache-control"] ?? "",
          body: Buffer.concat(chunks),
          began,
          ended: performance.now(),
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
const count = (tally, key) => (tally[key] = (tally[key] ?? 0) + 1);

// `n` pollers of `target` every `everyMs` (spread over the period), each on a
// kept connection holding its last ETag; each answer is noted with its
// ETag (for a 304 the one it named), and the first body of each ETag kept.
function pollers(server, n, { target = PATH, everyMs = 1000, cookie = null } = {}) {
  const answers = [];
  const bodies = new Map();
  const statuses = {};
  let running = true;
  const each = Array.from({ length: n }, async (_, i) => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    let etag = null;
    let gzip = false;
    await sleep((everyMs * i) / n);
    while (running) {
      const began = performance.now();
      try {
        const answer = await read(server, agent, { path: target, etag, cookie });
        count(statuses, answer.status);
        if (answer.status === 200) {
          etag = answer.etag;
          gzip = answer.gzip;
          if (etag && !bodies.has(etag)) bodies.set(etag, { body: answer.body, gzip });
        }
        answers.push({ phone: i, status: answer.status, etag, began: answer.began, ended: answer.ended, ms: answer.ms });
      } catch {
        count(statuses, "failed");
      }
      const left = everyMs - (performance.now() - began);
      if (left > 0) await sleep(left);
    }
    agent.destroy();
  });
  return {
    answers,
    bodies,
    statuses,
    async stop() {
      running = false;
      await Promise.all(each);
    },
  };
}

const data = mkdtempSync(path.join(tmpdir(), "public-results-"));
execFileSync(meetProgram, [path.join(data, "state.json"), "--lifters", String(lifters), "--group-size", String(groupSize)]);
const stateBytes = statSync(path.join(data, "state.json")).size;
const server = await harness.startServer(data);
const verdicts = [];
try {
  const meet = await setUpMeet(harness, server);
  const admin = await login(server.url, "admin", harness.ADMIN_PASSWORD);
  const secretary = await login(server.url, harness.SECRETARY.username, harness.SECRETARY.password);
  const referee = await login(server.url, harness.REFEREES[2].username, harness.REFEREE_PASSWORD);
  const call = (method, target, body, cookie = admin) =>
    fetch(server.url + target, {
      method,
      headers: { "Content-Type": "application/json", Origin: server.url, Cookie: cookie },
      body: body === undefined ? undefined : JSON.stringify(body),
    }).then(async (r) => {
      const text = await r.text();
      if (r.status >= 300) throw new Error(`${method} ${target}: ${r.status} ${text}`);
      return text ? JSON.parse(text) : null;
    });
  console.log(`a meet of ${lifters} lifters in groups of ${groupSize} and the live group of 14: ` +
    `state file ${(stateBytes / 1e6).toFixed(1)} MB`);

  // ---- reads after a change and with nothing changed
  if (only.includes("reads")) {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const warm = await read(server, agent);
    const sizes = { bytes: warm.body.length, text: (warm.gzip ? gunzipSync(warm.body) : warm.body).length };
    const first = [];
    const repeat = [];
    const known = [];
    const knownStatus = {};
    for (let round = 0; round < rounds; round++) {
      await call("POST", "/api/results_publication", { note: `kierros ${round}` });
      const answer = await read(server, agent);
      first.push(answer.ms);
      for (let i = 0; i < 5; i++) repeat.push((await read(server, agent)).ms);
      const revalidated = await read(server, agent, { etag: answer.etag });
      known.push(revalidated.ms);
      count(knownStatus, revalidated.status);
    }
    agent.destroy();
    console.log(`public results: ${(sizes.text / 1e6).toFixed(2)} MB of JSON, ` +
      `${(sizes.bytes / 1e3).toFixed(0)} kB sent (${warm.gzip ? "gzip" : "identity"}), ETag ${warm.etag ? "given" : "none"}`);
    console.log(`  first read after a change   median ${fmt(median(first))} ms  max ${fmt(Math.max(...first))} ms`);
    console.log(`  repeat read, nothing changed median ${fmt(median(repeat))} ms  max ${fmt(Math.max(...repeat))} ms` +
      `  repeat/first ${(median(repeat) / median(first)).toFixed(3)}`);
    console.log(`  read naming its ETag         median ${fmt(median(known))} ms  statuses ${JSON.stringify(knownStatus)}` +
      `  /first ${(median(known) / median(first)).toFixed(3)}`);
    verdicts.push(["the first read after a change (the build) <= 500 ms", median(first) <= 500]);
    verdicts.push(["repeat read <= 1/10 of the first", median(repeat) <= median(first) / 10]);
    verdicts.push(["a known ETag answered 304", (knownStatus[304] ?? 0) === rounds]);
  }

  // ---- the meet alone, then beside the phones
  if (only.includes("phones")) {
    const baseline = { loops: meetLoops(server, meet, PERIOD_MS) };
    await sleep(seconds * 1000);
    await baseline.loops.stop();
    const withPhones = { loops: meetLoops(server, meet, PERIOD_MS) };
    const phones = pollers(server, phoneCount);
    await sleep(seconds * 1000);
    await withPhones.loops.stop();
    await phones.stop();
    const phoneMs = phones.answers.map((a) => a.ms);
    console.log(`meet loops every ${PERIOD_MS} ms, ${seconds} s each`);
    console.log("  baseline");
    printMeetLoops(baseline, baseline);
    console.log(`  beside ${phoneCount} phones reading the public results every second`);
    printMeetLoops(withPhones, baseline);
    console.log(`  phones  n=${phoneMs.length}  p50 ${fmt(percentile(phoneMs, 50))}  p99 ${fmt(percentile(phoneMs, 99))}` +
      `  max ${fmt(Math.max(...phoneMs))}  statuses ${JSON.stringify(phones.statuses)}`);
    verdicts.push(["phones p50 <= 300 ms", percentile(phoneMs, 50) <= 300]);
  }

  // ---- changes seen by the phones
  if (only.includes("changes")) await changesSeen(meet, call);

  // ---- one screen polling each kept answer, beside the venue
  if (only.includes("screens")) await screensBeside(meet, { admin, referee, secretary });

  // ---- a kept answer read again with nothing changed
  if (only.includes("unchanged")) await unchangedReads({ admin, referee });

  for (const [what, met] of verdicts) console.log(`${met ? "OK     " : "MISSED "} ${what}`);
  process.exitCode = verdicts.every(([, met]) => met) ? 0 : 1;
} finally {
  await server.stop();
  rmSync(data, { recursive: true, force: true });
}

// A generated lifter of the public results (official, three-lift): the
// `n`-th one past the first hundred.
function generatedLifter(n) {
  for (let i = 100 + 50 * n; ; i++) {
    if (i % 25 !== 0 && i % 40 < 32) return `00000000-0000-4000-8000-${String(100000000000 + i)}`;
  }
}

async function changesSeen(meet, call) {
  const venue = meetLoops(server, meet, PERIOD_MS, { ...VENUE, liveState: meet.desk });
  const phones = pollers(server, phoneCount);
  await sleep(3000);
  const entryOf = (snapshot, id) => snapshot.flat_results?.find((e) => e.id === id);
  const changes = [];
  const kinds = ["club renamed", "result entered", "lift judged"];
  for (let n = 0; n < changeCount; n++) {
    for (const kind of kinds) {
      let holds;
      let answered;
      if (kind === "club renamed") {
        const id = generatedLifter(n);
        const club = `Uusi Seura ${n}`;
        await call("PATCH", `/api/competitor/${id}`, { club_name: club });
        answered = performance.now();
        holds = (snapshot) => entryOf(snapshot, id)?.club_name === club;
      } else if (kind === "result entered") {
        // The heaviest deadlift of a generated lifter turned to the other result.
        const id = generatedLifter(n + 20);
        const lifter = (await call("GET", "/api/competitors")).find((c) => c.id === id);
        const weights = lifter.attempts.deadlift;
        const attempt = weights.indexOf(Math.max(...weights)) + 1;
        const good = lifter.decisions.deadlift[attempt - 1].filter((l) => l === "good").length >= 2;
        const before = (await readEntry(id)).best_deadlift;
        await call("POST", "/api/manual_decision", {
          competitor_id: id, lift_type: "deadlift", attempt_number: attempt, result: good ? "no_lift" : "good",
        });
        answered = performance.now();
        holds = (snapshot) => {
          const entry = entryOf(snapshot, id);
          return entry !== undefined && entry.best_deadlift !== before;
        };
      } else {
        // The live attempt lit good by all three referees: the lifter's best squat.
        await venue.hold("referee_light");
        const live = meet.active;
        for (const judge of meet.referees) {
          const answer = await judge.post("/api/judge_decision", {
            competitor_id: live.active_lifter_id, lift_type: live.lift_type,
            attempt_number: live.attempt, decision: "good",
          });
          if (answer.status >= 300) throw new Error(`judge_decision: ${answer.status} ${answer.text}`);
        }
        answered = performance.now();
        holds = (snapshot) => (entryOf(snapshot, live.active_lifter_id)?.[`best_${live.lift_type}`] ?? 0) > 0;
        // The next lifter is called at once: the lights go on with them.
        for (let tries = 0; tries < 100; tries++) {
          const active = (await meet.desk.get("/api/active_state")).json;
          if (active.active_lifter_id && (active.active_lifter_id !== live.active_lifter_id ||
              active.attempt !== live.attempt || active.lift_type !== live.lift_type)) {
            meet.active = active;
            break;
          }
          await sleep(20);
        }
        venue.release("referee_light");
      }
      changes.push({ kind, answered, holds });
      await sleep(4000);
    }
  }
  await sleep(2000);
  await phones.stop();
  await venue.stop();

  // Each kept body is read once; each answer is judged by the ETag it holds.
  const snapshots = new Map();
  for (const [etag, { body, gzip }] of phones.bodies) {
    snapshots.set(etag, JSON.parse((gzip ? gunzipSync(body) : body).toString("utf8")));
  }
  console.log(`changes beside ${phoneCount} phones reading the public results every second ` +
    `(lights every 2 s, the live state 4 times a second)`);
  console.log("  change           seen by every phone after   an answer without it, asked after it, at most");
  const seenAll = [];
  const staleAll = [];
  changes.forEach((change, i) => {
    const until = i + 1 < changes.length ? changes[i + 1].answered : Infinity;
    const firstSeen = new Map();
    let stale = 0;
    let staleCount = 0;
    for (const answer of phones.answers) {
      if (answer.ended < change.answered || answer.began >= until) continue;
      const snapshot = snapshots.get(answer.etag);
      const shows = snapshot !== undefined && change.holds(snapshot);
      if (shows && !firstSeen.has(answer.phone)) firstSeen.set(answer.phone, answer.ended - change.answered);
      if (!shows && answer.began >= change.answered) {
        stale = Math.max(stale, answer.ended - change.answered);
        staleCount++;
      }
    }
    const seen = firstSeen.size === phoneCount ? Math.max(...firstSeen.values()) : Infinity;
    seenAll.push(seen);
    staleAll.push(stale);
    console.log(`  ${change.kind.padEnd(16)} ${Number.isFinite(seen) ? fmt(seen) + " ms" : `not by ${phoneCount - firstSeen.size} phones`}` +
      `                ${staleCount ? `${fmt(stale)} ms (${staleCount} answers)` : "none"}`);
  });
  console.log(`  phones' answers ${phones.answers.length}, statuses ${JSON.stringify(phones.statuses)}, ` +
    `${phones.bodies.size} distinct answers`);
  verdicts.push(["a change seen by every phone within 2.5 s", Math.max(...seenAll) <= 2500]);
  verdicts.push(["no answer older than a change answered before it past 2.5 s", Math.max(...staleAll) <= 2500]);

  async function readEntry(id) {
    const agent = new http.Agent({ keepAlive: false });
    const answer = await read(server, agent);
    return json(answer).flat_results.find((e) => e.id === id);
  }
}

async function screensBeside(meet, cookies) {
  const screens = [
    { name: "none" },
    { name: "public results", target: PATH, everyMs: 1000 },
    { name: "meet summary", target: "/api/meet_summary", everyMs: 2000 },
    { name: "results workspace", target: "/api/results_workspace", everyMs: 1000, cookie: cookies.admin },
    { name: "award display", target: "/api/public/award_session", everyMs: 1000 },
    { name: "big-screen display", target: "/api/melvi_display", everyMs: 1000 },
    { name: "referee live state", target: "/api/judge/live_state", everyMs: 1000, cookie: cookies.referee },
  ];
  const rows = [];
  for (const screen of screens) {
    const venue = meetLoops(server, meet, PERIOD_MS, { ...VENUE, liveState: meet.desk });
    const poll = screen.target ? pollers(server, 1, screen) : null;
    await sleep(screenSeconds * 1000);
    await venue.stop();
    if (poll) await poll.stop();
    const lights = venue.samples.referee_light;
    const live = venue.samples.live_state;
    rows.push({
      name: screen.name,
      answer: poll ? median(poll.answers.map((a) => a.ms)) : null,
      statuses: poll ? poll.statuses : {},
      lightP99: percentile(lights, 99),
      slowLights: lights.filter((ms) => ms > 1000).length,
      lights: lights.length,
      liveP99: percentile(live, 99),
      failures: venue.failures.referee_light + venue.failures.live_state,
    });
  }
  console.log(`one screen polling each kept answer beside the venue (lights every 2 s, the live state 4 times a second), ` +
    `${screenSeconds} s each`);
  console.log("  screen               its answer p50   statuses            light p99   lights over 1 s   live state p99");
  for (const row of rows) {
    console.log(`  ${row.name.padEnd(20)} ${row.answer === null ? "      -" : fmt(row.answer)} ms   ` +
      `${JSON.stringify(row.statuses).padEnd(18)}  ${fmt(row.lightP99)} ms   ${`${row.slowLights} of ${row.lights}`.padEnd(16)}` +
      `  ${fmt(row.liveP99)} ms${row.failures ? `  (${row.failures} not 2xx)` : ""}`);
  }
  const none = rows[0];
  for (const row of rows.slice(1)) {
    verdicts.push([`beside the ${row.name}: light p99 <= 2 x ${none.lightP99.toFixed(0)} + 150 ms, none over 1 s, ` +
      `live state p99 <= 2 x ${none.liveP99.toFixed(0)} + 150 ms`,
    row.lightP99 <= 2 * none.lightP99 + 150 && row.slowLights === 0 && row.liveP99 <= 2 * none.liveP99 + 150]);
  }
}

async function unchangedReads(cookies) {
  const screens = [
    { name: "public results", target: PATH },
    { name: "meet summary", target: "/api/meet_summary" },
    { name: "results workspace", target: "/api/results_workspace", cookie: cookies.admin },
    { name: "award display", target: "/api/public/award_session" },
    { name: "big-screen display", target: "/api/melvi_display" },
    { name: "loading preview", target: "/api/loading_preview" },
    { name: "referee live state", target: "/api/judge/live_state", cookie: cookies.referee },
  ];
  console.log("each kept answer read, then again 1.2 s later naming its ETag (nothing changed)");
  for (const screen of screens) {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const first = await read(server, agent, { path: screen.target, cookie: screen.cookie });
    await sleep(1200);
    const again = await read(server, agent, { path: screen.target, cookie: screen.cookie, etag: first.etag });
    agent.destroy();
    console.log(`  ${screen.name.padEnd(20)} ${first.status} ${fmt(first.ms)} ms, ${(first.body.length / 1e3).toFixed(0).padStart(5)} kB` +
      ` ${first.gzip ? "gzip" : "    "}  then ${again.status} ${fmt(again.ms)} ms   Cache-Control: ${first.cacheControl || "(none)"}`);
    if (screen.name === "award display" || screen.name === "results workspace") {
      verdicts.push([`the ${screen.name} read again 1.2 s later, nothing changed: 304`, again.status === 304]);
    }
  }
}
