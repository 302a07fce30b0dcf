// The police championship end to end: lifters in a police group and a
// bench-only group (an unofficial guest among them), decided over HTTP; the profile initialised and a lifter's
// participations changed, each pushed to an official Socket.IO client; the
// district table downloaded; a restart keeps profile, participations and
// districts. ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ADMIN_PASSWORD, addReadyLifter, connect, httpClient, ok, startServer, watch, within } from "./harness.mjs";

const districtRows = (results) => results.district_points.map((d) => [d.district, d.powerlifting_points, d.bench_points, d.total_points]);

test("police results: initialise, change a lifter, export and restart", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-police-e2e-"));
  let server = await startServer(data);
  let socket;
  try {
    const desk = httpClient(server.url);
    await ok(desk.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    const police = (await ok(desk.post("/api/group", { name: "Poliisit 1", discipline: "powerlifting", max_size: 10 }))).json.id;
    const bench = (await ok(desk.post("/api/group", { name: "Penkki", discipline: "bench_only", max_size: 10 }))).json.id;
    // [first, last, gender, body weight, category, club, mode ("guest": unofficial), squat, bench, deadlift, groups]
    const lifters = [
      ["Aki", "Ahola", "male", 92.0, "M_Miehet_93_PL", "Helsinki", "classic_pl", 200, 150, 250, [police, bench]],
      ["Cai", "Cronberg", "male", 91.0, "M_Miehet_93_PL", "Oulu", "guest", 240, 150, 250, [police]],
      ["Dan", "Dahl", "male", 93.0, "M_Miehet_93_BP", "Tampere", "classic_bp", null, 160, null, [bench]],
      ["Eva", "Eskola", "female", 63.0, "N_Naiset_63_PL", "Helsinki", "classic_pl", 120, 70, 150, [police]],
    ];
    const ids = {};
    for (const [first, last, gender, weight, category, club, mode, ...rest] of lifters) {
      const groups = rest.pop();
      const lifter = await addReadyLifter(desk, {
        first_name: first, last_name: last, gender, body_weight: weight, category_id: category, club_name: club,
        group_id: groups[0], squat_start: 100, bench_start: 100, deadlift_start: 100,
      });
      ids[last] = lifter.id;
      const guest = mode === "guest";
      await ok(desk.patch(`/api/competitor/${lifter.id}`, guest ? { is_official: false } : { competition_mode: mode }));
      for (const group of groups.slice(1)) await ok(desk.post(`/api/group/${group}/add_competitor`, { competitor_id: lifter.id }));
      const liftTypes = ["squat", "bench", "deadlift"];
      for (let i = 0; i < 3; i++) {
        if (rest[i] === null) continue;
        await ok(desk.post("/api/set_attempt_weight", { competitor_id: lifter.id, lift_type: liftTypes[i], attempt: 1, weight: rest[i] }));
        await ok(desk.post("/api/manual_decision", { competitor_id: lifter.id, lift_type: liftTypes[i], attempt_number: 1, result: "good" }));
      }
    }

    socket = await connect(server.url);
    let pushed = watch(socket, ["competition_profile_updated"]);
    const initialised = (await ok(desk.post("/api/police_championship/initialize", {}))).json;
    assert.equal(initialised.message, "Poliisien kilpailuprofiili alustettu.");
    assert.deepEqual(initialised.initialized, { changed: 5, powerlifting: 3, bench_only: 2 });
    const [[, profile]] = await within(5000, pushed, "competition_profile_updated");
    assert.deepEqual(profile, { competition_profile: "police_championship" });
    assert.deepEqual(districtRows(initialised.results), [["Helsinki", 21, 9, 30], ["Tampere", 0, 12, 12]]);
    assert.equal(initialised.results.best_lifters.combined[0].combined_gl, 150.453);
    const classPlaces = initialised.results.category_results.find((b) => b.key === "powerlifting::classic::M_Miehet_93_PL");
    assert.deepEqual(classPlaces.entries.map((e) => [e.last_name, e.place, e.is_official]), [["Cronberg", 1, false], ["Ahola", 2, true]]);

    pushed = watch(socket, ["police_championship_updated"]);
    const changed = (await ok(desk.patch(`/api/police_championship/competitors/${ids.Eskola}`, { include_powerlifting: false }))).json;
    assert.equal(changed.message, "Poliisien tulososallistumiset tallennettu.");
    const [[, update]] = await within(5000, pushed, "police_championship_updated");
    assert.deepEqual(update, { competitor_id: ids.Eskola });
    assert.deepEqual(districtRows(changed.results), [["Helsinki", 9, 9, 18], ["Tampere", 0, 12, 12]]);
    await ok(desk.patch(`/api/police_championship/competitors/${ids.Dahl}`, { district: "@Itä", include_bench: true }));

    const csv = await ok(desk.get("/api/police_championship/export.csv?scope=districts"));
    assert.equal(csv.headers.get("content-type"), "text/csv; charset=utf-8");
    assert.match(csv.headers.get("content-disposition"), /attachment; filename="poliisien_sm_districts.csv"/);
    // fetch's text() drops the byte-order mark (the in-process tests read it).
    assert.equal(csv.text, "Sija;Poliisiyksikkö;Voimanosto;Penkki;Yhteensä\n1;Helsinki;9;9;18\n2;'@Itä;0;12;12\n");

    socket.disconnect();
    socket = undefined;
    await server.stop();
    server = await startServer(data);
    const again = httpClient(server.url);
    await ok(again.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    const kept = (await ok(again.get("/api/police_championship"))).json;
    assert.equal(kept.competition_profile, "police_championship");
    assert.equal(kept.results.active, true);
    const eskola = kept.competitors.find((c) => c.id === ids.Eskola);
    assert.equal(eskola.include_powerlifting, false);
    assert.deepEqual(eskola.participations.map((p) => [p.id, p.enabled]), [["police_powerlifting", false], ["police_bench", false]]);
    assert.deepEqual(districtRows(kept.results), [["Helsinki", 9, 9, 18], ["@Itä", 0, 12, 12]]);
    // Initialising again adds nothing.
    assert.equal((await ok(again.post("/api/police_championship/initialize", {}))).json.initialized.changed, 0);
  } finally {
    socket?.disconnect();
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
