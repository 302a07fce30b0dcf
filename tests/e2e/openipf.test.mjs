// The OpenIPF rows through the server program: the administrators' import
// of a ZIP file, an upload job followed to its end, the federation's form
// import that reads its personal bests from the stored rows, and a restart.
// ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { ADMIN_PASSWORD, httpClient, ok, startServer } from "./harness.mjs";

const FIXTURES = join(dirname(fileURLToPath(import.meta.url)), "..", "fixtures", "workbooks");

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A ZIP of stored members: [[name, text], ...].
function zipOf(members) {
  const locals = [];
  const central = [];
  let offset = 0;
  for (const [name, text] of members) {
    const data = Buffer.from(text, "utf8");
    const file = Buffer.from(name, "utf8");
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(file.length, 26);
    locals.push(local, file, data);
    const entry = Buffer.alloc(46);
    entry.writeUInt32LE(0x02014b50, 0);
    entry.writeUInt16LE(20, 4);
    entry.writeUInt16LE(20, 6);
    entry.writeUInt16LE(0x0800, 8);
    entry.writeUInt32LE(crc, 16);
    entry.writeUInt32LE(data.length, 20);
    entry.writeUInt32LE(data.length, 24);
    entry.writeUInt16LE(file.length, 28);
    entry.writeUInt32LE(offset, 42);
    central.push(entry, file);
    offset += 30 + file.length + data.length;
  }
  const directory = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(members.length, 8);
  end.writeUInt16LE(members.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

const HEADER = "Name,Sex,Event,Equipment,AgeClass,Division,BodyweightKg,WeightClassKg,Best3SquatKg,Best3BenchKg," +
  "Best3DeadliftKg,TotalKg,Goodlift,Country,Federation,Date,MeetName";
const openipfZip = (rows) => zipOf([
  ["openipf-2026-04-04/openipf-2026-04-04-abc123.csv", [HEADER, ...rows].join("\n") + "\n"],
  ["openipf-2026-04-04/README.txt", "OpenIPF"],
]);

async function login(url) {
  const res = await fetch(url + "/api/login", {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ username: "admin", password: ADMIN_PASSWORD }),
  });
  assert.equal(res.status, 200);
  return res.headers.getSetCookie()[0].split(";")[0];
}

async function upload(url, cookie, path, fields, filename, bytes) {
  const form = new FormData();
  for (const [name, value] of Object.entries(fields)) form.append(name, value);
  form.append("file", new Blob([bytes]), filename);
  const res = await fetch(url + path, { method: "POST", headers: { Cookie: cookie }, body: form });
  return { status: res.status, json: await res.json() };
}

async function settled(office) {
  for (;;) {
    const job = (await ok(office.get("/api/reference/openipf/update"))).json;
    if (!["receiving", "downloading", "importing"].includes(job.status)) return job;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

test("OpenIPF import, upload job, personal bests of the form import and a restart", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-openipf-e2e-"));
  let server = await startServer(data);
  try {
    const office = httpClient(server.url);
    await ok(office.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));

    const zipPath = join(data, "openipf-import.zip");
    writeFileSync(zipPath, openipfZip([
      "Bea Berg,F,SBD,Raw,24-34,Open,62.1,63,120,70,150,340,70.1,Finland,SVNL,2024-05-01,SM",
      "Sven Svensson,M,SBD,Raw,24-34,Open,92.1,93,220,150,260,630,80.2,Sweden,SVEF,2024-05-01,SM",
    ]));
    const imported = (await ok(office.post("/api/reference/import_openipf", { zip_path: zipPath, region: "Finland" }))).json;
    assert.equal(imported.message, "ok");
    assert.equal(imported.row_count, 1);
    assert.equal(imported.source_version, "openipf-2026-04-04-abc123");
    assert.equal((await office.post("/api/reference/import_openipf", { zip_path: join(data, "none.zip") })).status, 404);

    // The upload replaces the rows in the background.
    const cookie = await login(server.url);
    const started = await upload(server.url, cookie, "/api/reference/openipf/update", { region: "finland" },
      "openipf.zip", openipfZip([
        "Aino Aalto,F,SBD,Raw,18-19,Juniors,56.0,57,110,60,130,300,65.5,Finland,SVNL,2025-02-01,SM",
        "Aino Aalto,F,SBD,Raw,18-19,Juniors,56.5,57,105,62.5,135,302.5,66.0,Finland,SVNL,2025-06-01,SM",
      ]));
    assert.equal(started.status, 202, JSON.stringify(started.json));
    assert.equal(started.json.source, "upload");
    const job = await settled(office);
    assert.equal(job.status, "completed", JSON.stringify(job));
    assert.equal(job.result.row_count, 2);
    assert.deepEqual(readdirSync(data).filter((name) => name.startsWith("openipf-update-")), []);

    // The federation's form: Aino's bests come from the stored rows.
    const form = await upload(server.url, cookie, "/api/registrations/import_okpa_xls", {}, "kisalomake.xls",
      readFileSync(join(FIXTURES, "okpa_powerlifting.xls")));
    assert.equal(form.status, 200, JSON.stringify(form.json));
    assert.equal(form.json.matched_reference, 1);
    const registrations = (await ok(office.get("/api/registrations"))).json;
    const list = Array.isArray(registrations) ? registrations : registrations.registrations ?? Object.values(registrations);
    const aino = list.find((r) => r.last_name === "Aalto");
    assert.equal(aino.pr_squat, 110);
    assert.equal(aino.pr_bench, 62.5);
    assert.equal(aino.pr_total, 302.5);

    // A restart keeps the rows and the runs; the job starts idle.
    await server.stop();
    server = await startServer(data);
    const again = httpClient(server.url);
    await ok(again.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    const status = (await ok(again.get("/api/reference/status"))).json;
    assert.equal(status.openipf_rows_count, 2);
    assert.equal(status.last_openipf_import.status, "completed");
    assert.equal(status.last_openipf_import.region_label, "Suomi");
    assert.deepEqual((await ok(again.get("/api/reference/openipf/update"))).json, { status: "idle" });
  } finally {
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
