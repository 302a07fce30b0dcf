// The meet's working papers end to end against the program: the competition
// form download, the attempt cards, a lifter's tactics, the class standings
// and the print pack, over HTTP with a signed-in desk.
// ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ADMIN_PASSWORD, addGroup, addReadyLifter, httpClient, ok, startServer } from "./harness.mjs";

test("forms, cards, tactics, standings and the print pack", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-reports-e2e-"));
  const server = await startServer(data);
  try {
    const desk = httpClient(server.url);
    await ok(desk.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    const group = await addGroup(desk, "Ryhmä 1");
    const salo = await addReadyLifter(desk, {
      first_name: "Eero", last_name: "Salo", club_name: "Voima", group_id: group, lot_no: 2,
      squat_start: 200, bench_start: 140, deadlift_start: 250,
    });
    await addReadyLifter(desk, {
      first_name: "Jussi", last_name: "Aalto", club_name: "Kuula <b>", group_id: group, lot_no: 1,
      squat_start: 210, bench_start: 130, deadlift_start: 240,
    });

    const status = (await ok(desk.get("/api/official_forms/status"))).json;
    assert.equal(status.all_available, true);
    const form = await ok(desk.get("/api/official_forms/voimanosto.xlsx"));
    assert.equal(form.headers.get("content-type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    assert.match(form.headers.get("content-disposition"), /OKPA_kilpailulomakkeet_VN_/);
    assert.ok(form.headers.get("etag"));
    assert.equal((await desk.get("/api/official_forms/foo.xlsx")).json.error, "Tuntematon kilpailulomake.");

    const cards = await ok(desk.get("/api/operations/competition-print?lift=bench&density=4"));
    assert.equal(cards.headers.get("cache-control"), "private, no-store");
    const keys = [...cards.text.matchAll(/class="card" data-key="([^"]+)"/g)].map((m) => m[1]);
    assert.equal(keys.length, 2);
    assert.equal(keys[1], `c:${salo.id}`);
    assert.ok(!cards.text.includes("Kuula <b>"));
    assert.ok(cards.text.includes("Kuula &lt;b&gt;"));

    const tactics = await desk.get(`/api/operations/tactics/${salo.id}?weight=abc`);
    assert.equal(tactics.status, 400);
    assert.equal(tactics.json.error, "Paino: anna kelvollinen numero.");
    const proposal = (await ok(desk.get(`/api/operations/tactics/${salo.id}?weight=260`))).json;
    assert.equal(proposal.categories.length, 1);

    const standings = (await ok(httpClient(server.url).get(`/api/public/related_standings?group_id=${group}`))).json;
    assert.equal(standings.group, "Ryhmä 1");
    assert.equal(standings.categories[0].rows.length, 2);

    const pack = await ok(desk.get(`/api/operations/print-pack?group_id=${group}&pack=speaker`));
    assert.ok(pack.text.includes("Kuuluttajakortti · Eero Salo"));
    assert.equal((await desk.get("/api/operations/print-pack?pack=cards")).json.error, "Valitse tulostepaketti.");
  } finally {
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
