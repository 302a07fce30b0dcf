// Cards through the relay end to end: the server program and its relay process
// over one data folder, phones registered on the relay's WebSocket. A verdict
// on attempt 1 opens the athlete's card, whose answer comes back through the
// relay's callback and is stored; a referee card sent by hand and a break's
// reminder reach their phones, and their answers are acknowledged.
// ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  ADMIN_PASSWORD, REFEREES, addGroup, addOfficials, addReadyLifter, httpClient, loginOfficials, ok, phoneSocket,
  startRelay, startServer,
} from "./harness.mjs";

test("a declaration card, a referee card and a reminder go through the relay and are answered",
  { timeout: 120000 }, async () => {
    const data = mkdtempSync(join(tmpdir(), "rakto-phone-cards-e2e-"));
    // The relay first, as the launcher starts them.
    const relay = await startRelay(data);
    const relayPort = relay.port;
    let server;
    const phones = [];
    try {
      server = await startServer(data, (port) => ({
        ...relay.serverSettings, RAKTO_PUBLIC_BASE_URL: `http://127.0.0.1:${port}`,
      }));
      const url = server.url;
      const office = httpClient(url);
      await ok(office.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
      await addOfficials(office);
      await ok(office.post("/api/users", { username: "juryjasen", password: "juryn-salasana-1234", role: "jury" }));
      const { desk, referees } = await loginOfficials(url);

      const group = await addGroup(office, "Ryhmä 1");
      const lifter = await addReadyLifter(office, {
        first_name: "Onni", last_name: "Laine", squat_start: 100, bench_start: 80, deadlift_start: 150, group_id: group,
      });
      const head = (await ok(office.post("/api/judges", { name: "Pää Tuomari", level: "K1", username: "paa" }))).json.judge;
      const jury = (await ok(office.post("/api/judges", { name: "Juha Jury", level: "K1", username: "juryjasen" }))).json.judge;

      // Phones paired through links and registered on the relay.
      async function phone(role, subject, deviceId) {
        const link = (await ok(office.post("/api/companion/pairings", { role, subject_id: String(subject) }))).json;
        const pairingToken = new URL(link.deep_link).searchParams.get("token");
        const claimed = await ok(office.post(`/api/companion/pairings/${pairingToken}/claim`, { device_id: deviceId }));
        const socket = phoneSocket(`ws://127.0.0.1:${relayPort}/relay`);
        phones.push(socket);
        await socket.opened;
        socket.send({ type: "register", deviceId, role, deviceToken: claimed.json.device_token, platform: "android" });
        await socket.find((f) => f.type === "registered", 0, `${role} registered`);
        return socket;
      }
      const athletePhone = await phone("declaration", lifter.id, "phone-e2e-athlete");
      const headPhone = await phone("judge_main", head.id, "phone-e2e-head");
      const juryPhone = await phone("jury", jury.id, "phone-e2e-jury");

      // Attempt 1's verdict opens the window; its card reaches the athlete's phone.
      await ok(desk.post("/api/set_attempt_weight", { competitor_id: lifter.id, lift_type: "squat", attempt: 1, weight: 100 }));
      await ok(desk.post("/api/secretary/select_group", { group_id: group, lift_type: "squat", attempt: 1 }));
      await ok(desk.post("/api/secretary/set_active_lifter", { competitor_id: lifter.id }));
      for (let i = 0; i < REFEREES.length; i++) {
        await ok(referees[i].post("/api/judge_decision",
          { competitor_id: lifter.id, lift_type: "squat", attempt_number: 1, decision: "good" }));
      }
      const card = await athletePhone.find((f) => f.type === "open_overlay", 0, "declaration card");
      assert.equal(card.payload.attemptNumber, 1);
      assert.equal(card.payload.overlayKind, "declaration");
      assert.equal(typeof card.payload.windowId, "string");
      assert.equal(typeof card.payload.deadlineUnixMs, "number");
      assert.equal(card.payload.previousWeightKg, 100);
      assert.equal(card.payload.context, undefined);

      const answered = athletePhone.count();
      athletePhone.send({ type: "submit_attempt", correlationId: card.payload.correlationId, weightKg: "107,5" });
      const receipt = await athletePhone.find((f) => f.type === "submission_received", answered, "declaration receipt");
      assert.deepEqual(receipt, { type: "submission_received", ok: true, message: "", correlationId: card.payload.correlationId });
      const competitors = (await ok(desk.get("/api/competitors"))).json;
      const stored = (Array.isArray(competitors) ? competitors : competitors.competitors).find((c) => c.id === lifter.id);
      assert.equal(stored.attempts.squat[1], 107.5);
      assert.equal((await ok(desk.get("/api/active_state"))).json.declaration_countdowns.length, 0);

      // A referee card sent by hand, and the phone closing it.
      const sent = await desk.post("/api/mobile_companion/send",
        { device_id: "phone-e2e-head", overlay_kind: "judge", lift_type: "squat", title: "Tarkista" });
      assert.equal(sent.status, 202, sent.text);
      const judgeCard = await headPhone.find((f) => f.type === "open_judge_overlay", 0, "referee card");
      assert.equal(judgeCard.payload.reasons.length, 5);
      const closing = headPhone.count();
      headPhone.send({ type: "overlay_closed", correlationId: judgeCard.payload.correlationId, reason: "dismissed" });
      const closedReceipt = await headPhone.find((f) => f.type === "submission_received", closing, "referee receipt");
      assert.equal(closedReceipt.ok, true);
      assert.equal(closedReceipt.message, "");

      // A break for the group's bench reminds the officials; the jury phone acknowledges.
      await ok(desk.post("/api/competition_flow/start_break",
        { duration_minutes: 2, reason: "Lajinvaihto", next_group_id: group, next_lift_type: "bench", next_attempt: 1 }));
      const reminder = await juryPhone.find((f) => f.type === "open_reminder", 0, "jury reminder");
      assert.equal(reminder.payload.title, "Lajinvaihto");
      assert.equal(reminder.payload.roleLabel, "Jury");
      assert.ok(reminder.payload.countdownSeconds > 100 && reminder.payload.countdownSeconds <= 120);
      const headReminder = await headPhone.find((f) => f.type === "open_reminder", 0, "head referee reminder");
      assert.equal(headReminder.payload.roleLabel, "Paatuomari");
      const acking = juryPhone.count();
      juryPhone.send({ type: "companion_reminder_ack", correlationId: reminder.payload.correlationId });
      const ack = await juryPhone.find((f) => f.type === "submission_received", acking, "reminder receipt");
      assert.equal(ack.ok, true);
    } finally {
      for (const { close } of phones) close();
      await relay.stop();
      await server?.stop();
      rmSync(data, { recursive: true, force: true });
    }
  });
