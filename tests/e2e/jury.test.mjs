// The jury and the run-out clock end to end: the server program and its relay
// process over one data folder, phones paired through links and registered on
// the relay's WebSocket. Two jury phones overturn a split no lift, the
// athlete's phone gets the jury's message; a clock that runs out waits for
// the head referee; a restart keeps the review, its votes and the jury mark.
// ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import WebSocket from "ws";
import {
  ADMIN_PASSWORD, addReadyLifter, connect, httpClient, ok, startRelay, startServer, watch, within,
  phoneCall, phoneSocket,
} from "./harness.mjs";

// The saved state file of the data folder (the one holding the jury's reviews).
function savedState(data) {
  for (const name of readdirSync(data)) {
    if (!name.endsWith(".json")) continue;
    const parsed = JSON.parse(readFileSync(join(data, name), "utf8"));
    if (parsed && typeof parsed === "object" && "companion_jury_reviews" in parsed) return parsed;
  }
  throw new Error("no state file");
}

test("two jury phones overturn a split no lift, a run-out clock waits for the head referee, a restart keeps the review",
  { timeout: 120000 }, async () => {
    const data = mkdtempSync(join(tmpdir(), "rakto-jury-e2e-"));
    // The relay first, as the launcher starts them.
    const relay = await startRelay(data);
    const relayPort = relay.port;
    const relaySettings = relay.serverSettings;
    let server;
    let socket;
    const phones = [];
    try {
      server = await startServer(data, relaySettings);
      const desk = httpClient(server.url);
      await ok(desk.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));

      const group = (await ok(desk.post("/api/group", { name: "Ryhmä 1", discipline: "powerlifting", max_size: 14 }))).json.id;
      const ids = [];
      for (const [first, weight] of [["Onni", 200], ["Eero", 210]]) {
        const lifter = await addReadyLifter(desk, {
          first_name: first, last_name: "Laine", squat_start: 150, bench_start: 100, deadlift_start: weight, group_id: group,
        });
        await ok(desk.post("/api/set_attempt_weight", { competitor_id: lifter.id, lift_type: "deadlift", attempt: 1, weight }));
        ids.push(lifter.id);
      }

      // Three referee phones, two jury phones and the first lifter's own phone.
      const roles = ["judge_left", "judge_main", "judge_right", "jury", "jury", "declaration"];
      const officials = [];
      for (let i = 0; i < roles.length; i++) {
        let subject = ids[0];
        if (roles[i] !== "declaration") {
          subject = String((await ok(desk.post("/api/judges", { name: `Tuomari ${i + 1}`, level: "K1" }))).json.judge.id);
        }
        const link = (await ok(desk.post("/api/companion/pairings", { role: roles[i], subject_id: subject }))).json;
        const pairingToken = new URL(link.deep_link).searchParams.get("token");
        const deviceId = `phone-e2e-${i}-${roles[i]}`;
        const claimed = await ok(desk.post(`/api/companion/pairings/${pairingToken}/claim`, { device_id: deviceId }));
        const phone = phoneSocket(`ws://127.0.0.1:${relayPort}/relay`);
        phones.push(phone);
        await phone.opened;
        phone.send({ type: "register", deviceId, role: roles[i], deviceToken: claimed.json.device_token, platform: "android" });
        await phone.find((f) => f.type === "registered", 0, `${roles[i]} registered`);
        officials.push({ role: roles[i], deviceId, token: claimed.json.device_token, phone });
      }
      const referees = officials.slice(0, 3);
      const jury = officials.slice(3, 5);
      const athlete = officials[5];

      await ok(desk.post("/api/secretary/select_group", { group_id: group, lift_type: "deadlift", attempt: 1 }));
      await ok(desk.post("/api/secretary/set_active_lifter", { competitor_id: ids[0] }));
      socket = await connect(server.url);

      // A split no lift opens the review on the jury phones.
      const juryFrom = jury.map(({ phone }) => phone.count());
      for (const [i, decision] of [[0, "good"], [1, "red"], [2, "red"]]) {
        const answer = await phoneCall(server.url, referees[i].token, "POST", "/api/companion/me/judge-decision", { decision });
        assert.equal(answer.status, 200, answer.text);
      }
      const reviewId = `jury-review:${ids[0]}:deadlift:1`;
      for (const [i, { phone }] of jury.entries()) {
        const ready = await phone.find((f) => f.type === "jury_review_ready", juryFrom[i], "review ready");
        assert.equal(ready.payload.reviewId, reviewId);
      }

      // Both jury phones say good: the result changes, the athlete hears of it.
      const corrected = watch(socket, ["attempt_result_corrected"]);
      const athleteFrom = athlete.phone.count();
      const first = await phoneCall(server.url, jury[0].token, "POST", "/api/companion/me/jury-vote", { decision: "good" });
      assert.equal(first.status, 200, first.text);
      assert.equal(first.json.status, "partial");
      const second = await phoneCall(server.url, jury[1].token, "POST", "/api/companion/me/jury-vote",
        { review_id: reviewId, decision: "good", reason: "lukitus näkyi" });
      assert.equal(second.status, 200, second.text);
      assert.equal(second.json.status, "resolved");
      const [[, change]] = await within(5000, corrected, "attempt_result_corrected");
      assert.deepEqual(change.decisions, ["good", "good", "good"]);
      assert.equal(change.suppress_overlay, true);
      for (const [i, { phone }] of jury.entries()) {
        const resolved = await phone.find((f) => f.type === "jury_review_resolved", juryFrom[i], "review resolved");
        assert.deepEqual(resolved.payload, { reviewId, finalResult: "good", changed: true });
      }
      const told = await athlete.phone.find((f) => f.type === "companion_message", athleteFrom, "athlete message");
      const board = await phoneCall(server.url, athlete.token, "GET", "/api/companion/messages");
      assert.equal(board.status, 200, board.text);
      const message = board.json.messages.find((m) => m.id === told.payload.messageId);
      assert.equal(message.body, "Juryn ratkaisu: nosto hyväksyttiin. Maastanosto, yritys 1, 200 kg. Peruste: lukitus näkyi");

      // The next lifter's 2 s clock runs out; the head referee says the lift started in time.
      await ok(desk.post("/api/secretary/set_active_lifter", { competitor_id: ids[1] }));
      const refFrom = referees.map(({ phone }) => phone.count());
      const expired = watch(socket, ["attempt_time_expired"]);
      await ok(desk.post("/api/start_countdown", { duration: 2 }));
      await within(10000, expired, "the clock's expiry");
      let expiryId;
      for (const [i, { phone, role }] of referees.entries()) {
        const card = await phone.find((f) => f.type === "attempt_time_expired", refFrom[i], `${role} expiry card`);
        expiryId = card.payload.correlationId ?? card.payload.expiryId ?? expiryId;
      }
      const refused = await phoneCall(server.url, referees[0].token, "POST", "/api/companion/me/judge-decision", { decision: "good" });
      assert.equal(refused.status, 409, refused.text);
      assert.equal(refused.json.time_expired, true);
      const started = await phoneCall(server.url, referees[1].token, "POST", "/api/companion/me/attempt-time-expiry",
        { action: "started_in_time" });
      assert.equal(started.status, 200, started.text);
      assert.equal(started.json.message, "Nosto vahvistettiin määräajassa alkaneeksi.");
      for (const [i, { phone, role }] of referees.entries()) {
        const done = await phone.find((f) => f.type === "attempt_time_expiry_resolved", refFrom[i], `${role} expiry resolved`);
        assert.equal(done.payload.resolution, "started_in_time");
      }
      const accepted = await phoneCall(server.url, referees[0].token, "POST", "/api/companion/me/judge-decision", { decision: "good" });
      assert.equal(accepted.status, 200, accepted.text);

      // A restart keeps the review with its votes and the jury mark.
      socket.close();
      socket = undefined;
      await server.stop();
      server = await startServer(data, relaySettings);
      const saved = savedState(data);
      const review = saved.companion_jury_reviews[reviewId];
      assert.equal(review.status, "resolved");
      assert.deepEqual(Object.keys(review.votes).sort(), jury.map(({ deviceId }) => deviceId).sort());
      const again = await phoneCall(server.url, jury[0].token, "POST", "/api/companion/me/jury-vote",
        { review_id: reviewId, decision: "no_lift" });
      assert.equal(again.status, 409, again.text);
      const office = httpClient(server.url);
      await ok(office.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
      const competitors = await ok(office.get("/api/competitors"));
      const lifter = (Array.isArray(competitors.json) ? competitors.json : competitors.json.competitors)
        .find((c) => c.id === ids[0]);
      assert.deepEqual(lifter.jury_marks.deadlift, ["good", null, null]);
    } finally {
      if (socket) socket.close();
      for (const { close } of phones) close();
      await relay.stop();
      await server?.stop();
      rmSync(data, { recursive: true, force: true });
    }
  });
