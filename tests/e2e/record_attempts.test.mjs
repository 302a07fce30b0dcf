// A national-record attempt end to end: a record of the lifter's class put
// into the reference database by another program (the sqlite3 shell), three
// web referees with confirmed seats judging the squat above it, the pending
// record pushed with the result, and after a restart the bench and deadlift
// that complete the total registering it once, however often the results
// are built again. ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ADMIN_PASSWORD, connect, httpClient, ok, startServer, watch, within } from "./harness.mjs";

const PASSWORD = "tuomari-salasana-123";

function sql(data, statement) {
  return execFileSync("sqlite3", [join(data, "reference_data.sqlite3"), statement]).toString().trim();
}

test("a pending squat record becomes official with the total; a restart keeps it and rebuilding adds nothing", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-record-attempts-e2e-"));
  let server = await startServer(data);
  let socket;
  try {
    const desk = httpClient(server.url);
    await ok(desk.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    await ok(desk.get("/api/reference/status"));
    sql(data, "INSERT INTO national_records (sync_run_id, federation_code, source_system, competition_mode, equipment," +
      " sex_code, age_path, age_class_code, lift_code, lift_label, weight_class_key, lifter_name, result_kg, source_url," +
      " scraped_at) VALUES (1, 'OKPA', 'kirvanesto', 'classic_pl', 'classic', 'M', '0', 'M', 'squat', 'Kyykky', '83'," +
      " 'Vanha Ennätys', 149.0, 'https://records.invalid/', 'x')");

    const seats = ["judge_left", "judge_main", "judge_right"];
    const referees = [];
    for (let i = 0; i < 3; i++) {
      const username = `tuomari${i + 1}`;
      await ok(desk.post("/api/users", { username, password: PASSWORD, role: "judge" }));
      const judge = (await ok(desk.post("/api/judges", { name: `Tuomari ${i + 1}`, level: "Kansallinen I luokka", username }))).json.judge;
      await ok(desk.post("/api/judge_assignments", { judge_id: judge.id, task_role: seats[i], status: "asked" }));
      const client = httpClient(server.url);
      await ok(client.post("/api/login", { username, password: PASSWORD }));
      const mine = (await ok(client.get("/api/judge/me/assignments"))).json;
      await ok(client.post("/api/judge_assignments/respond", { assignment_id: mine[0].id, response: "confirmed" }));
      referees.push(client);
    }
    const group = (await ok(desk.post("/api/group", { name: "Ryhmä 1", discipline: "powerlifting", max_size: 14 }))).json.id;
    const created = await ok(desk.post("/api/quick_competitor", {
      first_name: "Onni", last_name: "Laine", gender: "male", body_weight: "82,4", category_id: "M_Miehet_83_PL",
      club_name: "Oulun Atleettiklubi", squat_start: 150, bench_start: 110, deadlift_start: 200, group_id: group,
    }));
    const id = created.json.competitor.id;
    for (const [lift_type, weight] of [["squat", 150], ["bench", 110], ["deadlift", 200]]) {
      await ok(desk.post("/api/set_attempt_weight", { competitor_id: id, lift_type, attempt: 1, weight }));
    }
    await ok(desk.post("/api/secretary/select_group", { group_id: group, lift_type: "squat", attempt: 1 }));

    const listed = (await ok(desk.get("/api/record_attempts"))).json;
    assert.equal(listed.required_level, "K1 tai ylempi");
    assert.equal(listed.items.length, 1);
    assert.equal(listed.items[0].record_attempt.label, "Lajin SE-yritys · kyykky");

    socket = await connect(server.url);
    const pushes = watch(socket, ["attempt_result"]);
    for (const referee of referees) {
      await ok(referee.post("/api/judge_decision", { competitor_id: id, lift_type: "squat", attempt_number: 1, decision: "good" }));
    }
    const [[, result]] = await within(5000, pushes, "the result");
    assert.equal(result.record_attempt.label, "Lajin SE-tulos odottaa yhteistulosta · kyykky");
    assert.equal(result.record_attempt.eligibility.source, "group_assignment");
    assert.equal(sql(data, "SELECT COUNT(*) FROM competition_record_events"), "0");

    // A restart keeps the attempt and its event.
    socket.disconnect();
    socket = undefined;
    await server.stop();
    server = await startServer(data);
    const again = httpClient(server.url);
    await ok(again.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    const kept = (await ok(again.get("/api/record_attempts"))).json;
    assert.equal(kept.items[0].record_attempt.label, "Lajin SE-tulos odottaa yhteistulosta · kyykky");
    const outcomes = async () => (await ok(again.get("/api/competition_events?event_type=finnish_record_attempt"))).json
      .events.map((e) => e.record_outcome);
    assert.deepEqual(await outcomes(), ["pending_total_record"]);

    // The bench and the deadlift, each live, complete the total: the squat record is registered.
    for (const lift_type of ["bench", "deadlift"]) {
      await ok(again.post("/api/secretary/select_group", { group_id: group, lift_type, attempt: 1 }));
      await ok(again.post("/api/manual_decision", {
        competitor_id: id, lift_type, attempt_number: 1, result: "good", active_only: true,
      }));
    }
    assert.equal(sql(data, "SELECT lift_code || ':' || weight_kg || ':' || previous_record_kg FROM competition_record_events"),
      "squat:150.0:149.0");
    assert.deepEqual(await outcomes(), ["pending_total_record", "official_record"]);
    const competitors = (await ok(again.get("/api/competitors"))).json;
    const lifter = (Array.isArray(competitors) ? competitors : competitors.competitors).find((c) => c.id === id);
    assert.equal(lifter.record_status.has_new_record, true);
    assert.equal(lifter.record_status.attempts.squat[0].label, "Uusi lajin SE · kyykky");

    // Corrected results are built again: no row and no event is added.
    socket = await connect(server.url);
    const corrections = watch(socket, ["attempt_result_corrected", "attempt_result_corrected"]);
    for (const lift_type of ["deadlift", "squat"]) {
      await ok(again.post("/api/admin_judge_decision", {
        competitor_id: id, lift_type, attempt_number: 1, decision: "red", slot: 2,
      }));
    }
    const [, [, squat]] = await within(5000, corrections, "the corrected results");
    assert.equal(squat.lift_type, "squat");
    assert.equal(squat.record_attempt.label, "Uusi lajin SE · kyykky");
    assert.equal(sql(data, "SELECT COUNT(*) FROM competition_record_events"), "1");
    assert.deepEqual(await outcomes(), ["pending_total_record", "official_record"]);
  } finally {
    socket?.disconnect();
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
