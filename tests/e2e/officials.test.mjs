// Referee phones end to end: the server program and its relay process over one
// data folder, phones paired through links and registered on the relay's
// WebSocket. Three referee phones light a live deadlift; an official
// Socket.IO client gets the result once, each phone the result card and the
// officials' wake-up; a jury phone's message reaches the referees' phones;
// a restart keeps the board. ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import WebSocket from "ws";
import {
  ADMIN_PASSWORD, addReadyLifter, connect, httpClient, ok, recordPushes, startRelay, startServer,
  phoneCall, phoneSocket,
} from "./harness.mjs";

test("three referee phones decide a live deadlift over the relay; a jury message reaches them; a restart keeps it",
  { timeout: 120000 }, async () => {
    const data = mkdtempSync(join(tmpdir(), "rakto-officials-e2e-"));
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

      // Judges, and a phone for each: three referees and the jury.
      const roles = ["judge_left", "judge_main", "judge_right", "jury"];
      const officials = [];
      for (let i = 0; i < roles.length; i++) {
        const judge = (await ok(desk.post("/api/judges", { name: `Tuomari ${i + 1}`, level: "K1" }))).json.judge;
        const link = (await ok(desk.post("/api/companion/pairings", { role: roles[i], subject_id: String(judge.id) }))).json;
        const pairingToken = new URL(link.deep_link).searchParams.get("token");
        const deviceId = `phone-e2e-${roles[i]}`;
        const claimed = await ok(desk.post(`/api/companion/pairings/${pairingToken}/claim`, { device_id: deviceId }));
        const phone = phoneSocket(`ws://127.0.0.1:${relayPort}/relay`);
        phones.push(phone);
        await phone.opened;
        phone.send({ type: "register", deviceId, role: roles[i], deviceToken: claimed.json.device_token, platform: "android" });
        await phone.find((f) => f.type === "registered", 0, `${roles[i]} registered`);
        officials.push({ role: roles[i], deviceId, token: claimed.json.device_token, phone });
      }
      const referees = officials.slice(0, 3);
      const jury = officials[3];

      // Two lifters, the group live on the deadlift.
      const group = (await ok(desk.post("/api/group", { name: "Ryhmä 1", discipline: "powerlifting", max_size: 14 }))).json.id;
      const ids = [];
      for (const [first, weight] of [["Onni", 200], ["Eero", 210]]) {
        const lifter = await addReadyLifter(desk, {
          first_name: first, last_name: "Laine", squat_start: 150, bench_start: 100, deadlift_start: weight, group_id: group,
        });
        await ok(desk.post("/api/set_attempt_weight", { competitor_id: lifter.id, lift_type: "deadlift", attempt: 1, weight }));
        ids.push(lifter.id);
      }
      await ok(desk.post("/api/secretary/select_group", { group_id: group, lift_type: "deadlift", attempt: 1 }));
      await ok(desk.post("/api/secretary/set_active_lifter", { competitor_id: ids[0] }));

      socket = await connect(server.url);
      const pushes = recordPushes(socket);
      const from = pushes.mark();
      const frameFrom = referees.map(({ phone }) => phone.count());
      for (const [i, decision] of [[0, "good"], [1, "good"], [2, "red"]]) {
        const answer = await phoneCall(server.url, referees[i].token, "POST", "/api/companion/me/judge-decision",
          { decision, competitor_id: ids[0], lift_type: "deadlift", attempt: 1 });
        assert.equal(answer.status, 200, answer.text);
        assert.equal(answer.json.message, "Tuomio tallennettu.");
      }
      const result = await pushes.next("attempt_result", { competitor_id: ids[0], lift_type: "deadlift" }, from);
      assert.deepEqual(result.payload.decisions, ["good", "good", "red"]);
      assert.equal(result.payload.result, "good");
      for (const [i, { phone, role }] of referees.entries()) {
        const card = await phone.find((f) => f.type === "attempt_result_revealed", frameFrom[i], `${role} result card`);
        assert.equal(card.payload.liftLabel, "Maastanosto");
        assert.equal(card.payload.result, "good");
        assert.deepEqual(card.payload.decisions, ["good", "good", "red"]);
        await phone.find((f) => f.type === "state_changed" && f.payload.reason === "judge_decision_updated",
          frameFrom[i], `${role} wake-up`);
      }
      pushes.settle();

      // The jury writes to the referees; each referee phone is told.
      const juryFrom = referees.map(({ phone }) => phone.count());
      const posted = await phoneCall(server.url, jury.token, "POST", "/api/companion/messages",
        { body: "Tarkistakaa lukot.", recipient_scope: "judges" });
      assert.equal(posted.status, 201, posted.text);
      assert.equal(posted.json.message.sender_name, "Tuomari 4");
      assert.equal(posted.json.message.sender_device_id, undefined);
      for (const [i, { phone, role }] of referees.entries()) {
        const told = await phone.find((f) => f.type === "companion_message", juryFrom[i], `${role} message`);
        assert.equal(told.payload.messageId, posted.json.message.id);
      }

      // A restart keeps the board; the referee phone still reads it.
      socket.close();
      socket = undefined;
      await server.stop();
      server = await startServer(data, relaySettings);
      const board = await phoneCall(server.url, referees[1].token, "GET", "/api/companion/messages");
      assert.equal(board.status, 200, board.text);
      assert.deepEqual(board.json.messages.map((m) => m.body), ["Tarkistakaa lukot."]);
    } finally {
      if (socket) socket.close();
      for (const { close } of phones) close();
      await relay.stop();
      await server?.stop();
      rmSync(data, { recursive: true, force: true });
    }
  });
