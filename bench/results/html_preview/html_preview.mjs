// The HTML reader's time budget through the federation preview of a whole
// server program: pages of end tags of 17 names cycled under 250 SVG elements
// (each once walked the elements open twice, in the count and again in the
// parse) at every size from 0.5 to 1.5 MiB, each answered within 1.2 s and
// 1.2 s of the server's processor time; and a 740 kB result page of the
// powerlifting layout, which with --before PATH is previewed by both
// programs in alternating rounds, so that the reader reads it as fast as
// before. The processor time is the server's own, all its threads', from the
// request to its answer.
//
//   node html_preview.mjs --rakto PATH [--before PATH] [--rounds 15]
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { option, requiredOption } from "../../options.mjs";

const raktoPath = requiredOption("rakto", "node html_preview.mjs --rakto PATH [--before PATH] [--rounds 15]");
const beforePath = option("before", null);
const rounds = Number(option("rounds", 15));

// Each deep page within these, and never past the hard ones.
const TARGET_SECONDS = 1.2;
const TARGET_PROCESSOR_SECONDS = 1.2;
const HARD_SECONDS = 2.0;
const HARD_PROCESSOR_SECONDS = 1.5;
// The result page's medians, after against before.
const TARGET_RATIO = 1.05;

// The end-to-end harness starts the program it finds in RAKTO_BINARY when it
// is loaded: one instance of it per program.
async function harnessFor(program, instance) {
  process.env.RAKTO_BINARY = path.resolve(program);
  return import(`../../../tests/e2e/harness.mjs?${instance}`);
}
const after = await harnessFor(raktoPath, "after");
const { percentile } = await import("../../support.mjs");
const { login } = await import("../../meet_beside.mjs");

// ---------------------------------------------------------------- the pages

function deepForeignPage(bytes) {
  let page = "<svg>" + "<g>".repeat(250);
  for (let i = 0; ; i++) {
    const tag = `</z${i % 17}>`;
    if (page.length + tag.length > bytes) return page;
    page += tag;
  }
}

function resultPage(bytes) {
  const cells = (texts) => texts.map((t) => `<th>${t}</th>`).join("");
  let page = "<!DOCTYPE html><html><body><h2>Miehet 83 kg</h2><table><tr>" +
    cells(["Sij.", "M/N", "Sarja", "Paino", "Nimi", "Seura"]) + '<th colspan="4">Jalkakyykky</th>' +
    '<th colspan="4">Penkkipunnerrus</th><th colspan="4">Maastanosto</th>' + cells(["Tulos", "IPF GL"]) +
    "</tr><tr>" + cells(["1.", "2.", "3.", "Tulos"]).repeat(3) + "</tr>";
  const attempts = '<td class="good">200</td><td class="bad">210</td><td class="good">210</td><td>210</td>'.repeat(3);
  const end = "</table></body></html>";
  for (let r = 0; page.length + end.length < bytes; r++) {
    page += `<tr><td>${r + 1}</td><td>M</td><td>83</td><td>82,1</td><td>Nostaja ${r} / 1990</td>` +
      `<td>Voimaseura Kaarnaniemen Rauta</td>${attempts}<td>630</td><td>80,5</td></tr>\n`;
  }
  return page + end;
}

// ---------------------------------------------------------------- the server

// The processor time of every thread of the process so far, in seconds.
function processorSeconds(pid) {
  let ns = 0;
  try {
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      ns += Number(readFileSync(`/proc/${pid}/task/${task}/schedstat`, "utf8").split(" ")[0]);
    }
    return ns / 1e9;
  } catch {
    // No schedstat: the process's own figure, in clock ticks.
    const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    return (Number(fields[11]) + Number(fields[12])) / 100;
  }
}

// A program over a fresh data folder, with the secretary's session and the
// federation panel's nonce.
async function startPrepared(starter, label) {
  const data = mkdtempSync(path.join(tmpdir(), "rakto-bench-html-"));
  const server = await starter.startServer(data);
  const office = starter.httpClient(server.url);
  await starter.ok(office.post("/api/login", { username: "admin", password: starter.ADMIN_PASSWORD }));
  await starter.addOfficials(office);
  const secretary = await login(server.url, starter.SECRETARY.username, starter.SECRETARY.password);
  const panel = await fetch(server.url + "/api/federation/contexts", { headers: { Cookie: secretary, Origin: server.url } });
  if (panel.status !== 200) throw new Error(`federation panel: ${panel.status}`);
  const nonce = (await panel.json()).nonce;
  const cookie = (panel.headers.getSetCookie()[0] || secretary).split(";")[0];
  return { label, data, server, cookie, nonce };
}

function form(page) {
  const parts = [];
  for (const [name, value] of [["format", "html"], ["sport", "PL"]]) {
    parts.push(Buffer.from(`--page\r\nContent-Disposition: form-data; name="${name}"\r\n\r\n${value}\r\n`));
  }
  parts.push(Buffer.from('--page\r\nContent-Disposition: form-data; name="file"; filename="tulokset.html"\r\n' +
    "Content-Type: text/html\r\n\r\n"));
  parts.push(Buffer.from(page));
  parts.push(Buffer.from("\r\n--page--\r\n"));
  return Buffer.concat(parts);
}

// One preview: its time from the first byte sent to the answer's end, the
// server's processor time meanwhile, and what it answered.
async function preview(prepared, body) {
  const { server } = prepared;
  const cpu = processorSeconds(server.proc.child.pid);
  const began = performance.now();
  const res = await fetch(server.url + "/api/federation/preview", {
    method: "POST",
    headers: {
      Origin: server.url,
      Cookie: prepared.cookie,
      "X-RAKTO-Federation-Nonce": prepared.nonce,
      "Content-Type": "multipart/form-data; boundary=page",
    },
    body,
  });
  const text = await res.text();
  const seconds = (performance.now() - began) / 1000;
  const processor = processorSeconds(server.proc.child.pid) - cpu;
  let answer = String(res.status);
  try {
    const json = JSON.parse(text);
    answer += json.rows ? ` ${json.rows.length} rows` : json.error ? ` ${json.error.slice(0, 48)}` : "";
  } catch {}
  return { seconds, processor, answer };
}

// ---------------------------------------------------------------- main

const programs = [await startPrepared(after, "after")];
if (beforePath) programs.unshift(await startPrepared(await harnessFor(beforePath, "before"), "before"));
let met = true;
try {
  const MiB = 1024 * 1024;
  console.log("end tags of 17 names under 250 SVG elements (one preview each; the processor time is the server's):");
  console.log(`  ${"page".padEnd(10)} ${"program".padEnd(8)} ${"seconds".padStart(8)} ${"processor s".padStart(12)}  answer`);
  for (const size of [0.5, 0.75, 1.0, 1.25, 1.5]) {
    const body = form(deepForeignPage(Math.round(size * MiB)));
    for (const prepared of programs) {
      const run = await preview(prepared, body);
      let verdict = "";
      if (prepared.label === "after") {
        const hard = run.seconds > HARD_SECONDS || run.processor > HARD_PROCESSOR_SECONDS;
        const missed = run.seconds > TARGET_SECONDS || run.processor > TARGET_PROCESSOR_SECONDS;
        if (missed) met = false;
        verdict = hard ? "  MISSED (past the hard bound)" : missed ? "  MISSED" : "";
      }
      console.log(`  ${(size + " MiB").padEnd(10)} ${prepared.label.padEnd(8)} ${run.seconds.toFixed(3).padStart(8)}` +
        ` ${run.processor.toFixed(3).padStart(12)}  ${run.answer}${verdict}`);
    }
  }
  console.log(`target: each within ${TARGET_SECONDS} s and ${TARGET_PROCESSOR_SECONDS} processor s ` +
    `(never past ${HARD_SECONDS} s, ${HARD_PROCESSOR_SECONDS} s): ${met ? "met" : "missed"}`);

  const page = resultPage(740_000);
  const body = form(page);
  const runs = Object.fromEntries(programs.map((p) => [p.label, []]));
  for (const prepared of programs) await preview(prepared, body);  // each program's first read warms it
  for (let round = 0; round < rounds; round++) {
    // Alternating which program goes first, so that drift cancels.
    const order = round % 2 === 0 ? programs : [...programs].reverse();
    for (const prepared of order) runs[prepared.label].push(await preview(prepared, body));
  }
  const median = (list, key) => percentile(list.map((r) => r[key]), 50);
  console.log(`\na result page of ${page.length} bytes, median of ${rounds} previews:`);
  for (const prepared of programs) {
    const list = runs[prepared.label];
    console.log(`  ${prepared.label.padEnd(8)} ${(median(list, "seconds") * 1000).toFixed(1).padStart(8)} ms` +
      ` ${(median(list, "processor") * 1000).toFixed(1).padStart(8)} processor ms  ${list[0].answer}`);
  }
  if (beforePath) {
    const ratio = (key) => median(runs.after, key) / median(runs.before, key);
    const ok = ratio("processor") <= TARGET_RATIO;
    if (!ok) met = false;
    console.log(`  after/before: time ${ratio("seconds").toFixed(3)}, processor ${ratio("processor").toFixed(3)}` +
      ` (target processor at most ${TARGET_RATIO}): ${ok ? "met" : "missed"}`);
  }
} finally {
  for (const prepared of programs) {
    await prepared.server.stop();
    rmSync(prepared.data, { recursive: true, force: true });
  }
}
process.exit(met ? 0 : 1);
