// A referee's decisions beside the administrator's picture uploads. The
// server program runs a live group (bench/meet_beside.mjs) on cores of its
// own (--server-cores). For --rounds rounds, one session of the
// administrator sends at once 8 photographs of 7.8 MB (4600 x 3450 JPEG,
// made with ffmpeg) to 8 lifters' profile pictures and an 8 MiB CSV file to
// the quick import's preview, and waits for the 9 answers (uploads.mjs, a
// process of its own on --upload-cores); meanwhile this process (on
// --measure-cores) runs the meet's four loops, one of each every 100 ms, a
// referee's light on the live attempt among them. First a phase without
// uploads as the baseline. Prints the loops' latencies, how many lights
// took over 0.5 s, and the rounds' answers and times.
//
//   node picture_uploads.mjs --rakto PATH [--rounds 5] [--baseline 10] [--import 0]  (0: the photographs alone)
//        [--server-cores 0,1] [--upload-cores 2,3] [--measure-cores 4]
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { option, requiredOption } from "../options.mjs";

const raktoPath = requiredOption("rakto", "node picture_uploads.mjs --rakto PATH [--rounds 5] [--baseline 10]");
const rounds = Number(option("rounds", 5));
const baselineSeconds = Number(option("baseline", 10));
const serverCores = option("server-cores", "0,1");
const uploadCores = option("upload-cores", "2,3");
const measureCores = option("measure-cores", "4");
const withImport = option("import", "1") !== "0";
const PERIOD_MS = 100;
const here = path.dirname(fileURLToPath(import.meta.url));

process.env.RAKTO_BINARY = path.resolve(raktoPath);
const harness = await import("../../tests/e2e/harness.mjs");
const { meetLoops, printMeetLoops, setUpMeet, login } = await import("../meet_beside.mjs");

function pin(pid, cores) {
  execFileSync("taskset", ["-a", "-p", "-c", cores, String(pid)], { stdio: "ignore" });
}

// A photograph of 7.8 MB (noise that JPEG cannot make small); its file.
function photograph(folder) {
  const file = path.join(folder, "kuva.jpg");
  execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i",
    "color=c=gray:size=4600x3450,noise=alls=60:allf=u", "-frames:v", "1", "-q:v", "4", file]);
  return file;
}

// An entry list of 1,000 rows and 8 MiB; its file.
function entryList(folder) {
  const rows = ["Etunimi,Sukunimi,Syntymävuosi,Sukupuoli,Seura,Huomio"];
  for (let i = 0; i < 1000; i++) {
    rows.push(`Nostaja${i},Tuonti,${1960 + (i % 40)},${i % 2 ? "N" : "M"},Seura ${i % 30},${"x".repeat(8300)}`);
  }
  const file = path.join(folder, "ilmoittautuneet.csv");
  writeFileSync(file, rows.join("\n"));
  return file;
}

// The rounds of uploads, in a process of their own; resolves to their results.
function uploadRounds(server, cookie, lifters, photo, list) {
  const args = [path.join(here, "uploads.mjs"), "--url", server.url, "--cookie", cookie, "--photo", photo,
    "--lifters", lifters.join(","), "--rounds", String(rounds)];
  if (list) args.push("--import", list);
  const child = spawn("taskset", ["-c", uploadCores, process.execPath, ...args], { stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
  child.stdout.on("data", (chunk) => (out += chunk));
  return new Promise((resolve) => child.once("exit", () =>
    resolve(out.split("\n").filter((l) => l.trim()).map((l) => JSON.parse(l)))));
}

pin(process.pid, measureCores);
const data = mkdtempSync(path.join(tmpdir(), "rakto-bench-pictures-"));
const photo = photograph(data);
const list = withImport ? entryList(data) : null;
const server = await harness.startServer(data);
pin(server.proc.child.pid, serverCores);
const phases = [];
let roundResults = [];
try {
  const meet = await setUpMeet(harness, server);
  const cookie = await login(server.url, "admin", harness.ADMIN_PASSWORD);
  const admin = harness.httpClient(server.url);
  await harness.ok(admin.post("/api/login", { username: "admin", password: harness.ADMIN_PASSWORD }));
  const lifters = (await harness.ok(admin.get("/api/competitors"))).json.map((c) => c.id);

  let loops = meetLoops(server, meet, PERIOD_MS);
  await sleep(baselineSeconds * 1000);
  await loops.stop();
  phases.push({ name: "no uploads (baseline)", loops });

  loops = meetLoops(server, meet, PERIOD_MS);
  const began = performance.now();
  roundResults = await uploadRounds(server, cookie, lifters.slice(0, 8), photo, list);
  const uploading = (performance.now() - began) / 1000;
  await sleep(1000);
  await loops.stop();
  phases.push({ name: `${rounds} rounds of 8 photographs of ${(statSync(photo).size / 1e6).toFixed(1)} MB` +
    (list ? ` and an import of ${(statSync(list).size / 1048576).toFixed(1)} MiB` : "") +
    ` from one session (${uploading.toFixed(1)} s)`, loops });
} finally {
  await server.stop();
  rmSync(data, { recursive: true, force: true });
}
console.log(`\nserver on cores ${serverCores}, uploads on ${uploadCores}, measures on ${measureCores}; the meet's loops every ${PERIOD_MS} ms (ms):`);
for (const phase of phases) {
  console.log(`\n  ${phase.name}`);
  printMeetLoops(phase, phases[0]);
  const lights = phase.loops.samples.referee_light;
  console.log(`    referee lights over 0.5 s: ${lights.filter((ms) => ms > 500).length} of ${lights.length}`);
}
console.log("\n  rounds (the last answer's time; statuses of the 8 photographs and the import):");
for (const [i, r] of roundResults.entries()) {
  console.log(`    ${i + 1}: ${(r.ms / 1000).toFixed(2)} s  ${r.answers.map((a) => `${a.status}/${(a.ms / 1000).toFixed(2)}s`).join(" ")}`);
}
