// The reference database through the server program: a national records
// sync against a loopback records service, the status, the record preview,
// an opener above the class record, a record changed by another program
// (the sqlite3 shell), and a restart. ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ADMIN_PASSWORD, addGroup, addReadyLifter, httpClient, ok, startServer } from "./harness.mjs";

const SECRETARY = { username: "sihteeri", password: "sihteerin-salasana-1" };

// Every page: squat 83 kg under a heading, bench and deadlift in section rows.
// The men's open classic page holds the deadlift record of class 83: 200 kg.
function recordPage(path) {
  const row = (cls, result) =>
    `<tr><td>${cls}</td><td>Kalle Ennätys / 88</td><td>Voimaseura</td><td>82,9</td><td>${result}</td>` +
    "<td>9.3.2024</td><td>Tampere</td></tr>";
  const deadlift = path === "/records/1/1/M/0/" ? row("83 kg", "200,0") : row("120+", "320");
  return `<html><body><h2>Jalkakyykky</h2><table>${row("83 kg", "250,5")}</table>` +
    `<table><tr><td>Penkkipunnerrus</td></tr>${row("+84", "150")}<tr><td>Maastanosto</td></tr>${deadlift}</table>` +
    "</body></html>";
}

async function recordsService() {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push(req.url);
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(recordPage(req.url));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, seen, close: () => server.close() };
}

test("records sync, status, preview, an opener above the record, an outside change and a restart", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-reference-e2e-"));
  const records = await recordsService();
  const settings = { RAKTO_OKPA_RECORDS_BASE_URL: `${records.url}/` };
  let server = await startServer(data, settings);
  try {
    const office = httpClient(server.url);
    await ok(office.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    const fresh = (await ok(office.get("/api/reference/status"))).json;
    assert.equal(fresh.db_path, join(data, "reference_data.sqlite3"));
    assert.equal(fresh.se_records_count, 0);
    assert.equal(fresh.last_se_sync, null);

    const synced = (await ok(office.post("/api/reference/sync_se_records"))).json;
    assert.equal(synced.message, "ok");
    assert.equal(synced.record_count, 84);
    assert.equal(records.seen.length, 28);
    const status = (await ok(office.get("/api/reference/status"))).json;
    assert.equal(status.se_records_count, 84);
    assert.equal(status.last_se_sync.status, "completed");

    const preview = async (deadlift) => (await ok(office.post("/api/reference/record_preview", {
      category_id: "M_Miehet_83_PL", gender: "male", competition_mode: "classic_pl", deadlift_start: deadlift,
    }))).json.lifts.deadlift;
    assert.deepEqual(await preview(200), {
      proposed_kg: 200, record_result_kg: 200, record_holder_name: "Kalle Ennätys", record_date: "2024-03-09",
      is_record_attempt: false,
    });
    assert.equal((await preview("200,5")).is_record_attempt, true);

    // A live meet: the deadlift opener 200.5 is a record attempt, so its step holds.
    await ok(office.post("/api/users", { ...SECRETARY, role: "secretary" }));
    const group = await addGroup(office, "Ryhmä A");
    const lifter = await addReadyLifter(office, {
      first_name: "Eero", last_name: "Nostaja", group_id: group, lot_no: 1,
      squat_start: 150, bench_start: 100, deadlift_start: 180,
    });
    const desk = httpClient(server.url);
    await ok(desk.post("/api/login", SECRETARY));
    await ok(desk.post("/api/secretary/control/advance", {}));
    const opener = (weight) => desk.post("/api/set_attempt_weight", {
      competitor_id: lifter.id, lift_type: "deadlift", attempt: 1, weight,
    });
    const refused = await opener(199.5);
    assert.equal(refused.status, 409, refused.text);
    assert.equal(refused.json.error, "Normaalin yrityksen kuorman pitää olla 2,5 kg jaollinen.");
    await ok(opener(200.5));

    // Another program raises the record: the next preview reads it.
    execFileSync("sqlite3", [join(data, "reference_data.sqlite3"),
      "UPDATE national_records SET result_kg = 201 WHERE age_class_code = 'M' AND competition_mode = 'classic_pl'" +
      " AND lift_code = 'deadlift'"]);
    assert.equal((await preview(200.5)).is_record_attempt, false);
    assert.equal((await preview(201.5)).record_result_kg, 201);

    // A restart keeps the records and the runs.
    await server.stop();
    server = await startServer(data, settings);
    const again = httpClient(server.url);
    await ok(again.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    const kept = (await ok(again.get("/api/reference/status"))).json;
    assert.equal(kept.se_records_count, 84);
    assert.equal(kept.last_se_sync.id, 1);
    assert.equal(kept.last_se_sync.status, "completed");
  } finally {
    await server.stop();
    records.close();
    rmSync(data, { recursive: true, force: true });
  }
});
