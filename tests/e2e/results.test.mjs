// Live results end to end: lifters entered and decided over HTTP, the public
// results ranked (a lifter who failed all three squats shown but not placed),
// club points and the publication changed by the executive, the change pushed
// to an official Socket.IO client, and a restart that keeps all of it.
// ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ADMIN_PASSWORD, addGroup, addReadyLifter, connect, httpClient, ok, startServer, watch, within } from "./harness.mjs";

const places = (answer) =>
  answer.category_results.find((b) => b.key === "M_Miehet_83_PL::classic_pl").entries.map((e) => [e.last_name, e.place]);

test("results are ranked, published and pushed; a restart keeps scheme, publication and places", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-results-e2e-"));
  let server = await startServer(data);
  let socket;
  try {
    const desk = httpClient(server.url);
    await ok(desk.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    const group = await addGroup(desk, "Ryhmä 1");
    // [last name, body weight, club, squat, bench, deadlift]; 0 fails the lift three times.
    const lifters = [
      ["Salo", 80.5, "Voima", 200, 140, 250],
      ["Aalto", 82.0, "Kuula", 210, 130, 250],
      ["Carlsson", 83.0, "Voima", 0, 150, 260],
    ];
    for (const [last, weight, club, ...lifts] of lifters) {
      const lifter = await addReadyLifter(desk, {
        first_name: "Testi", last_name: last, body_weight: weight, club_name: club, group_id: group,
        squat_start: 100, bench_start: 100, deadlift_start: 100,
      });
      const liftTypes = ["squat", "bench", "deadlift"];
      for (let i = 0; i < 3; i++) {
        const rounds = lifts[i] === 0 ? [1, 2, 3] : [1];
        for (const attempt of rounds) {
          const weightKg = lifts[i] === 0 ? 220 : lifts[i];
          await ok(desk.post("/api/set_attempt_weight", { competitor_id: lifter.id, lift_type: liftTypes[i], attempt, weight: weightKg }));
          await ok(desk.post("/api/manual_decision", {
            competitor_id: lifter.id, lift_type: liftTypes[i], attempt_number: attempt, result: lifts[i] === 0 ? "no_lift" : "good",
          }));
        }
      }
    }

    const shown = (await ok(desk.get("/api/public/results"))).json;
    assert.equal(shown.visible, true);
    assert.deepEqual(places(shown), [["Salo", 1], ["Aalto", 2], ["Carlsson", null]]);
    const carlsson = shown.flat_results.find((e) => e.last_name === "Carlsson");
    assert.equal(carlsson.result_value, 410);
    assert.equal(carlsson.gl_points, null);
    assert.equal(shown.best_lifters.overall.length, 2);

    const scheme = (await ok(desk.post("/api/club_points_scheme", { scheme: "10, x, -1, 5" }))).json;
    assert.deepEqual(scheme.scheme, [10, 5]);
    assert.deepEqual(scheme.club_points_report.clubs.map((c) => [c.club_name, c.points]), [["Voima", 10], ["Kuula", 5]]);

    socket = await connect(server.url);
    const pushed = watch(socket, ["results_publication_updated"]);
    const answer = (await ok(desk.post("/api/results_publication", { status: "FINAL", note: " tarkistettu " }))).json;
    assert.equal(answer.message, "ok");
    const [[, record]] = await within(5000, pushed, "results_publication_updated");
    assert.deepEqual(record, answer.publication);
    assert.equal(record.status, "final");
    assert.equal(record.note, "tarkistettu");
    assert.equal(record.updated_by, "admin");
    // An empty body keeps status and scope and clears the note.
    await ok(desk.call("POST", "/api/results_publication", undefined));

    socket.disconnect();
    socket = undefined;
    await server.stop();
    server = await startServer(data);
    const again = httpClient(server.url);
    const restarted = (await ok(again.get("/api/public/results"))).json;
    assert.deepEqual(places(restarted), [["Salo", 1], ["Aalto", 2], ["Carlsson", null]]);
    assert.equal(restarted.publication.status, "final");
    assert.equal(restarted.publication.note, "");
    const final = (await ok(again.get("/api/final_results"))).json;
    assert.deepEqual(final.map((e) => e.name), ["Testi Salo", "Testi Aalto", "Testi Carlsson"]);
    await ok(again.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    const kept = (await ok(again.post("/api/club_points_scheme", {}))).json;
    assert.deepEqual(kept.scheme, [10, 5]);
  } finally {
    socket?.disconnect();
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
