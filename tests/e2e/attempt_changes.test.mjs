// The platform clock and the rules of weight changes through the server
// program: two groups, opener changes while the first group lifts and the
// speaker's missed-announcement minute, the attempt clock with its warm-up
// cue, tactical third attempts locked at the call, and a short attempt clock
// that really runs out. A Socket.IO client of the official library watches
// the pushes. ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ADMIN_PASSWORD, addGroup, addReadyLifter, connect, httpClient, ok, startServer, watch, within } from "./harness.mjs";

const SECRETARY = { username: "sihteeri", password: "sihteerin-salasana-1" };
const SPEAKER = { username: "kuuluttaja", password: "kuuluttajan-salasana-1" };
const REASON = "Testiajo: vaihe siirretty";

test("opener changes, the attempt clock, tactical thirds and a run-out clock over two groups", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-attempt-changes-e2e-"));
  const server = await startServer(data);
  let socket;
  try {
    const office = httpClient(server.url);
    await ok(office.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    await ok(office.post("/api/users", { ...SECRETARY, role: "secretary" }));
    await ok(office.post("/api/users", { ...SPEAKER, role: "speaker" }));
    const groups = [];
    let lot = 1;
    for (const [name, size] of [["Ryhmä A", 3], ["Ryhmä B", 2]]) {
      const id = await addGroup(office, name);
      const lifters = [];
      for (let i = 0; i < size; i++) {
        const added = await addReadyLifter(office, {
          first_name: ["Aino", "Eero", "Helmi"][i], last_name: `${name.slice(-1)}-nostaja`, group_id: id, lot_no: lot++,
          squat_start: 150 + 10 * i, bench_start: 100 + 10 * i, deadlift_start: 120 + 10 * i,
        });
        lifters.push(added.id);
      }
      groups.push({ id, lifters });
    }
    const [A, B] = groups;
    socket = await connect(server.url);
    const desk = httpClient(server.url);
    await ok(desk.post("/api/login", SECRETARY));
    const speaker = httpClient(server.url);
    await ok(speaker.post("/api/login", SPEAKER));
    const saved = () => JSON.parse(readFileSync(server.stateFile, "utf8"));
    const enter = (id, lift, attempt, weight) =>
      desk.post("/api/set_attempt_weight", { competitor_id: id, lift_type: lift, attempt, weight });
    const refused = async (promise, status, error) => {
      const answer = await promise;
      assert.equal(answer.status, status, answer.text);
      assert.equal(answer.json.error, error);
    };

    const started = await ok(desk.post("/api/secretary/control/advance", {}));
    assert.equal(started.json.executed_action, "start_competition");

    // ---- opener changes while group A lifts its first squat round -------------------
    let pushes = watch(socket, ["update_competitors"]);
    await ok(enter(B.lifters[0], "squat", 1, "152,5"));
    await within(5000, pushes, "update_competitors");
    assert.deepEqual(saved().competition_flow.opening_attempt_changes[`${B.lifters[0]}:squat`].weight, 152.5);
    await refused(enter(B.lifters[0], "squat", 1, 155), 409, "Tämän lajin yksi aloituspainon muutos on jo käytetty.");
    await refused(enter(A.lifters[1], "squat", 1, 162.5), 409, "Ryhmän ensimmäinen kierros on jo alkanut.");

    // Group A in its third squat round with all three still to lift: B's
    // openers are locked and the displays say so.
    for (const [i, id] of A.lifters.entries()) {
      const base = 150 + 10 * i;
      await ok(desk.put(`/api/competitor/${id}`, {
        results: { squat: ["good", "good"] }, attempts: { squat: [base, base + 5, base + 10] },
      }));
    }
    const third = await ok(desk.post("/api/secretary/set_stage",
      { group_id: A.id, lift_type: "squat", attempt: 3, reason: REASON }));
    assert.deepEqual(third.json.competition_flow.opening_attempt_window, {
      visible: true, status: "locked", deadline_kind: "attempts", target_group_id: B.id,
      target_group_name: "Ryhmä B", lift_type: "squat", attempts_remaining: 3, warning_threshold_attempts: 5,
      lock_threshold_attempts: 3, label: "Aloituspainot lukittu",
      detail: "Seuraavan ryhmän aloituspainoja ei enää saa muuttaa.",
    });
    await refused(enter(B.lifters[1], "squat", 1, 162.5), 409,
      "Edellisellä ryhmällä on enintään kolme yritystä jäljellä.");

    // The speaker's one minute for group B.
    const notice = { group_id: B.id, lift_type: "squat", reason: "Kuulutus jäi väliin", confirm_missing_notice: true };
    await refused(speaker.post("/api/opening_attempt_notice", { ...notice, reason: "123456789" }), 400,
      "Vahvista puuttunut kuulutus ja kirjaa perustelu (vähintään 10 merkkiä).");
    await refused(speaker.post("/api/opening_attempt_notice", { ...notice, confirm_missing_notice: "true" }), 400,
      "Vahvista puuttunut kuulutus ja kirjaa perustelu (vähintään 10 merkkiä).");
    pushes = watch(socket, ["competition_flow_updated"]);
    const minute = await ok(speaker.post("/api/opening_attempt_notice", notice));
    await within(5000, pushes, "competition_flow_updated");
    assert.equal(minute.json.message,
      "Kuuluta nyt: aloituspainon muutokseen on yksi minuutti. Muutoskertoja ei palauteta.");
    assert.equal(minute.json.actor, SPEAKER.username);
    assert.ok(Math.abs(minute.json.end_ts - (Date.now() / 1000 + 60)) < 5);
    await ok(enter(B.lifters[1], "squat", 1, 162.5));
    await refused(enter(B.lifters[0], "squat", 1, 155), 409, "Tämän lajin yksi aloituspainon muutos on jo käytetty.");
    await refused(speaker.post("/api/opening_attempt_notice", notice), 409,
      "Ryhmän erillinen kuulutus on jo käytetty. Minuuttia ei voi aloittaa uudelleen.");

    // ---- the attempt clock and the warm-up cue -------------------------------------------
    const onPlatform = third.json.active_lifter_id;
    assert.ok(onPlatform);
    pushes = watch(socket, ["countdown_start"]);
    const clock = await ok(speaker.post("/api/start_countdown", { duration: 60 }));
    assert.equal(clock.json.message, "ok");
    assert.ok(Math.abs(clock.json.end_ts - Date.now() / 1000 - 60) < 5);
    const [[, countdown]] = await within(5000, pushes, "countdown_start");
    assert.deepEqual(countdown, { end_ts: clock.json.end_ts, reset_seconds: 60 });
    assert.ok(saved().competition_flow.called_attempts[`${onPlatform}:squat:3`]);
    const cueAnswer = await fetch(`${server.url}/api/warmup_cue`);
    assert.equal(cueAnswer.headers.get("cache-control"), "no-store");
    const cue = await cueAnswer.json();
    assert.equal(typeof cue.cue_id, "string");
    assert.equal(cue.acknowledged, false);
    await refused(desk.post("/api/warmup_cue/acknowledge", { cue_id: "vanha" }), 409,
      "Nostaja tai nostokello on vaihtunut. Tarkista nykyinen nosto.");
    for (let i = 0; i < 2; i++) {
      pushes = watch(socket, ["warmup_cue_updated"]);
      const acknowledged = await ok(desk.post("/api/warmup_cue/acknowledge", { cue_id: cue.cue_id }));
      assert.equal(acknowledged.json.acknowledged, true);
      assert.deepEqual((await within(5000, pushes, "warmup_cue_updated"))[0][1], {});
    }
    const paused = await ok(speaker.post("/api/pause_countdown"));
    assert.equal(paused.json.message, "ok");
    assert.ok(paused.json.remaining > 50 && paused.json.remaining <= 60);
    await ok(speaker.post("/api/start_countdown", {}));
    assert.equal((await (await fetch(`${server.url}/api/warmup_cue`)).json()).cue_id, cue.cue_id);
    pushes = watch(socket, ["countdown_stop"]);
    await ok(speaker.post("/api/stop_countdown"));
    assert.equal((await within(5000, pushes, "countdown_stop"))[0][1].reason, "manual_stop");
    assert.deepEqual((await ok(speaker.post("/api/pause_countdown"))).json, { message: "not_running" });
    await refused(speaker.post("/api/adjust_countdown", { delta: 10 }), 400, "Kisakello ei ole käynnissä tai tauolla.");
    await refused(speaker.post("/api/start_countdown", { duration: 1.5 }), 400, "Virheellinen kesto.");

    // ---- tactical thirds of the deadlift --------------------------------------------------
    for (const [i, id] of A.lifters.entries()) {
      await ok(desk.put(`/api/competitor/${id}`, {
        results: { deadlift: ["good", "good"] }, attempts: { deadlift: [120 + 10 * i, 130 + 10 * i] },
      }));
    }
    const [first, second] = A.lifters;
    for (const weight of [140, 142.5, 137.5]) await ok(enter(first, "deadlift", 3, weight));
    await refused(enter(first, "deadlift", 3, 145), 409,
      "Kaksi sallittua kolmannen yrityksen painonmuutosta on jo käytetty.");
    await ok(enter(second, "deadlift", 3, 150));
    await refused(enter(second, "deadlift", 3, 151), 409, "Normaalin yrityksen kuorman pitää olla 2,5 kg jaollinen.");
    await refused(enter(second, "deadlift", 3, 137.5), 400,
      "Yrityksen 3 paino ei voi olla pienempi kuin edellinen yritys (140.0 kg).");
    await ok(enter(A.lifters[2], "deadlift", 3, 160));
    // A powerlifter's bench third is no tactical attempt.
    for (const weight of [110, 111, 115]) await ok(enter(first, "bench", 3, weight));

    const deadlift = await ok(desk.post("/api/secretary/set_stage",
      { group_id: A.id, lift_type: "deadlift", attempt: 3, reason: REASON }));
    const called = deadlift.json.active_lifter_id;
    assert.equal(called, first);  // the lightest third, 137.5
    pushes = watch(socket, ["third_attempt_change_locked", "countdown_start"]);
    await ok(speaker.post("/api/start_countdown", { duration: 60 }));
    const [[, lock]] = await within(5000, pushes, "third_attempt_change_locked");
    assert.deepEqual(lock, { competitor_id: called, lift_type: "deadlift", attempt: 3 });
    await refused(enter(called, "deadlift", 3, 140), 409,
      "Kuuluttaja on jo kutsunut nostajan lastatulle tangolle. Painoa ei voi enää muuttaa.");
    // The manual stop's push must be in before the expiry is watched for.
    pushes = watch(socket, ["countdown_stop"]);
    await ok(speaker.post("/api/stop_countdown"));
    assert.equal((await within(5000, pushes, "countdown_stop"))[0][1].reason, "manual_stop");

    // ---- a short attempt clock that runs out -----------------------------------------------
    pushes = watch(socket, ["countdown_stop", "attempt_time_expired"]);
    await ok(speaker.post("/api/start_countdown", { duration: 2 }));
    const expired = await within(10000, pushes, "the clock's expiry");
    assert.deepEqual(expired[0][1], { reason: "expired", reset_seconds: 60, hide_overlay: true });
    assert.equal(expired[1][1].athleteId, called);
    await refused(speaker.post("/api/start_countdown", { duration: 60 }), 409,
      "Edellisen noston päättynyt nostoaika odottaa tuomareiden vahvistusta.");
  } finally {
    socket?.close();
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
