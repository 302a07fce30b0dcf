// The award ceremony and the close-out end to end: the secretary moves the
// desk to the awards (three pushes to an official Socket.IO client), steps
// to the men's podium, finishes the meet, and the executive puts the finished
// meet's bundle on the public results. A restart keeps the bundle on the
// screens and the ceremony where it was.
// ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ADMIN_PASSWORD, SECRETARY, addGroup, addReadyLifter, connect, httpClient, ok, startServer, watch, within } from "./harness.mjs";

// [last name, body weight, group, squat, bench, deadlift]; 0 fails the lift three times.
const LIFTERS = [
  ["Salo", 80.5, "A", 200, 140, 250],
  ["Aalto", 82.0, "B", 210, 130, 250],
  ["Carlsson", 83.0, "B", 0, 150, 260],
];

async function decide(desk, lifter, lifts) {
  const liftTypes = ["squat", "bench", "deadlift"];
  for (let i = 0; i < 3; i++) {
    for (const attempt of lifts[i] === 0 ? [1, 2, 3] : [1]) {
      await ok(desk.post("/api/set_attempt_weight", {
        competitor_id: lifter.id, lift_type: liftTypes[i], attempt, weight: lifts[i] === 0 ? 220 : lifts[i],
      }));
      await ok(desk.post("/api/manual_decision", {
        competitor_id: lifter.id, lift_type: liftTypes[i], attempt_number: attempt, result: lifts[i] === 0 ? "no_lift" : "good",
      }));
    }
  }
}

test("to the awards, finish, the bundle on the screens, and a restart that keeps them", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-awards-e2e-"));
  let server = await startServer(data);
  let socket;
  try {
    const office = httpClient(server.url);
    await ok(office.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    await ok(office.post("/api/users", { ...SECRETARY, role: "secretary" }));
    const groups = { A: await addGroup(office, "Ryhmä A"), B: await addGroup(office, "Ryhmä B") };
    for (const [last, weight, group, ...lifts] of LIFTERS) {
      const lifter = await addReadyLifter(office, {
        first_name: "Testi", last_name: last, body_weight: weight, group_id: groups[group],
        squat_start: 100, bench_start: 100, deadlift_start: 100,
      });
      await decide(office, lifter, lifts);
    }
    const desk = httpClient(server.url);
    await ok(desk.post("/api/login", SECRETARY));

    socket = await connect(server.url);
    const pushed = watch(socket, ["competition_flow_updated", "results_publication_updated", "award_session_updated"]);
    const toAwards = (await ok(desk.post("/api/competition_closeout", { action: "to_awards", group_order: [groups.B, groups.A] }))).json;
    assert.equal(toAwards.award_session.status, "preview");
    const [[, flow], [, publication], [, display]] = await within(5000, pushed, "to_awards");
    assert.deepEqual(flow, toAwards.competition_flow);
    assert.deepEqual(publication, toAwards.publication);
    assert.equal(display.session.session_id, toAwards.award_session.session_id);
    assert.equal(display.visible, false);
    const [b, a] = toAwards.award_session.program.groups;
    assert.deepEqual([b.competitor_count, b.finished_count, b.category_keys], [2, 1, ["M_Miehet_83_PL::classic_pl"]]);
    assert.deepEqual(a.category_keys, []);

    const started = (await ok(desk.post("/api/award_session/control", { action: "start" }))).json;
    const podium = started.award_display.focus.category.podium;
    assert.deepEqual(podium.map((row) => [row.last_name, row.gl_points_category_place]), [["Salo", 1], ["Aalto", 2]]);
    assert.equal((await ok(office.get("/api/public/award_session"))).json.visible, true);
    await ok(desk.post("/api/award_session/control", { action: "pause" }));

    const finished = (await ok(desk.post("/api/competition_closeout", { action: "finish" }))).json;
    assert.match(finished.new_state_filename, /^new_empty_competition_data_\d{8}_\d{6}(_\d+)?\.json$/);
    assert.equal(finished.wizard_redirect_url, "/?id=settings&wizard=1&aftercomp=1");
    const copy = finished.aftercomp.snapshot_file;
    assert.match(copy, /^aftercomp_\d{8}_\d{6}_.+\.json$/);
    assert.ok(readdirSync(data).includes(copy));
    assert.ok(existsSync(join(data, copy.replace(/\.json$/, ".aftercomp.json"))));
    assert.equal((await ok(office.get("/api/public/results"))).json.summary.total_competitors, 0);

    const config = (await ok(office.post("/api/aftercomp/config", { snapshot_file: copy, targets: ["results_live"], enabled: true }))).json;
    assert.deepEqual([config.aftercomp.enabled, config.aftercomp.targets], [true, ["results_live"]]);
    const served = (await ok(office.get("/api/public/results"))).json;
    assert.equal(served.public_display.reason, "aftercomp_snapshot");
    const entries = served.category_results[0].entries.map((e) => [e.last_name, e.place]);
    assert.deepEqual(entries, [["Salo", 1], ["Aalto", 2], ["Carlsson", null]]);

    socket.disconnect();
    socket = undefined;
    await server.stop();
    server = await startServer(data);
    const again = httpClient(server.url);
    const kept = (await ok(again.get("/api/public/results"))).json;
    assert.equal(kept.public_display.reason, "aftercomp_snapshot");
    assert.deepEqual(kept.category_results[0].entries.map((e) => [e.last_name, e.place]), entries);
    const ceremony = (await ok(again.get("/api/public/award_session"))).json;
    assert.equal(ceremony.session.status, "preview");
    assert.equal(ceremony.session.session_id, toAwards.award_session.session_id);
    assert.equal(ceremony.program.group_count, 2);
    assert.deepEqual(ceremony.focus.category.podium.map((row) => row.last_name), ["Salo", "Aalto"]);
  } finally {
    socket?.disconnect();
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
