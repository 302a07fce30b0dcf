// The official result protocol end to end: lifters entered and decided over
// HTTP (one in a class made by hand through POST /api/category), then the
// TSV, the printable page and the workbook taken from the server program
// without a login. ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ADMIN_PASSWORD, addGroup, addReadyLifter, httpClient, ok, startServer } from "./harness.mjs";

test("the protocol downloads rank, lay out and hand out the meet", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-protocol-e2e-"));
  const server = await startServer(data);
  try {
    const desk = httpClient(server.url);
    await ok(desk.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    await ok(desk.post("/api/category", { category_id: "M_Open_74_PL", name: "Open 74", gender: "male", weight_limit: 74 }));
    const group = await addGroup(desk, "Ryhmä 1");
    // [last name, category, body weight, squat, bench, deadlift, failed third bench]
    const lifters = [
      ["Salo", "M_Miehet_83_PL", 80.5, 200, 140, 250],
      ["Aalto", "M_Miehet_83_PL", 82.5, 200, 100, 290, 102.5],
      ["Reipas", "M_Open_74_PL", 73.0, 180, 120, 200],
    ];
    const liftTypes = ["squat", "bench", "deadlift"];
    for (const [last, category, weight, squat, bench, deadlift, failed] of lifters) {
      const lifter = await addReadyLifter(desk, {
        first_name: "Testi", last_name: last, body_weight: weight, category_id: category, club_name: "Kuula",
        group_id: group, squat_start: 100, bench_start: 100, deadlift_start: 100,
      });
      const lifts = [squat, bench, deadlift];
      for (let i = 0; i < 3; i++) {
        await ok(desk.post("/api/set_attempt_weight", { competitor_id: lifter.id, lift_type: liftTypes[i], attempt: 1, weight: lifts[i] }));
        await ok(desk.post("/api/manual_decision", { competitor_id: lifter.id, lift_type: liftTypes[i], attempt_number: 1, result: "good" }));
      }
      if (failed) {
        await ok(desk.post("/api/set_attempt_weight", { competitor_id: lifter.id, lift_type: "bench", attempt: 2, weight: failed }));
        await ok(desk.post("/api/manual_decision", { competitor_id: lifter.id, lift_type: "bench", attempt_number: 2, result: "no_lift" }));
      }
    }

    const anyone = httpClient(server.url);
    const tsv = await ok(anyone.get("/api/export_okpa_tsv"));
    assert.equal(tsv.headers.get("content-type"), "text/tab-separated-values; charset=utf-8");
    assert.match(tsv.headers.get("content-disposition"), /okpa_virallinen\.tsv/);
    assert.ok(tsv.text.endsWith("\n"));
    const lines = tsv.text.slice(0, -1).split("\n");
    assert.ok(lines.every((line) => line.split("\t").length === 20));
    const rows = lines.slice(2).map((line) => line.split("\t")).map((cells) => [cells[0], cells[2], cells[4]]);
    assert.deepEqual(rows, [
      ["", "", "Klassinen"],
      ["", "", "Miehet"],
      ["1.", "'83", "Testi Salo / 90"],
      ["2.", "'83", "Testi Aalto / 90"],
      ["1.", "'74M", "Testi Reipas / 90"],
    ]);
    const aalto = lines[5].split("\t");
    assert.deepEqual(aalto.slice(10, 14), ["100,0", "(102,5)", "", "100,0"]);
    assert.equal(aalto[18], "590,0");

    const page = await ok(anyone.get("/api/export_okpa_html"));
    assert.equal(page.headers.get("content-type"), "text/html; charset=utf-8");
    assert.ok(page.text.includes('<span style="text-decoration: line-through;">102,5</span>'));

    const workbook = await fetch(server.url + "/api/export_poytakirja_excel");
    assert.equal(workbook.status, 200);
    assert.equal(workbook.headers.get("content-type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    const bytes = Buffer.from(await workbook.arrayBuffer());
    assert.equal(bytes.subarray(0, 2).toString(), "PK");
    const exported = readdirSync(join(data, "exports")).sort();
    assert.equal(exported.length, 2);
    assert.match(exported[0], /^poytakirja_\d{8}_\d{6}_[0-9a-f]{8}\.json$/);
  } finally {
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
