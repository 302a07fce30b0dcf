// The judge administration end to end on the server program: a task request
// copied into the competition as an assignment, the judge's refusal, an
// audit row, and the meet officials list, all still there after a restart
// (the items and audit rows live in the snapshot database, the rest in the
// state file). ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ADMIN_PASSWORD, httpClient, ok, startServer } from "./harness.mjs";

const PASSWORD = "koordinaatio-salasana-1";

async function login(url, username, password = PASSWORD) {
  const client = httpClient(url);
  await ok(client.post("/api/login", { username, password }));
  return client;
}

test("coordination items, audit rows, the synced assignment and the officials list survive a restart",
  { timeout: 120000 }, async () => {
    const data = mkdtempSync(join(tmpdir(), "rakto-coordination-e2e-"));
    let server = await startServer(data);
    try {
      const admin = httpClient(server.url);
      await ok(admin.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
      for (const [username, role] of [["tuomarivastaava", "judge_admin"], ["matti", "judge"], ["sihteeri", "secretary"]]) {
        await ok(admin.post("/api/users", { username, password: PASSWORD, role, display_name: `Käyttäjä ${username}` }));
      }
      const judge = (await ok(admin.post("/api/judges", { name: "Matti Meikäläinen", level: "K1", username: "matti" })))
        .json.judge;

      const manager = await login(server.url, "tuomarivastaava");
      const sent = await manager.post("/api/judge_admin/coordination", {
        judge_id: judge.id, kind: "assignment", body: "Päätuomariksi   lauantaina", task_role: "judge_main",
        competition_name: "SM", competition_date: "2026-05-01", sync_to_competition: true,
      });
      assert.equal(sent.status, 201, sent.text);
      assert.equal(sent.json.message, "Tehtäväpyyntö lähetetty.");
      assert.equal(sent.json.assignment.status, "asked");
      const itemId = sent.json.item.id;
      const assignmentId = sent.json.assignment.id;

      const referee = await login(server.url, "matti");
      const answered = await ok(referee.post(`/api/judge/me/coordination/${itemId}/respond`,
        { status: "declined", response_note: "Olen estynyt" }));
      assert.equal(answered.json.item.status, "declined");
      await ok(manager.post("/api/judge_admin/send_access/tuomarivastaava"));

      const desk = await login(server.url, "sihteeri");
      const created = await desk.post("/api/officials", { name: "Pekka Puhuja", roles: ["speaker"] });
      assert.equal(created.status, 201, created.text);
      const officialId = created.json.officials[0].id;

      await server.stop();
      server = await startServer(data);

      const manager2 = await login(server.url, "tuomarivastaava");
      const items = (await ok(manager2.get("/api/judge_admin/coordination"))).json.items;
      assert.equal(items.length, 1);
      assert.equal(items[0].id, itemId);
      assert.equal(items[0].status, "declined");
      assert.equal(items[0].response_note, "Olen estynyt");
      assert.equal(items[0].synced_assignment_id, assignmentId);
      const assignments = (await ok(manager2.get("/api/judge_assignments"))).json;
      const synced = assignments.find((a) => a.id === assignmentId);
      assert.equal(synced.status, "declined");
      assert.equal(synced.decline_reason, "Olen estynyt");
      assert.equal(synced.coordination_id, itemId);

      const history = (await ok(manager2.get("/api/judge_admin/history"))).json;
      assert.equal(history.length, 1);
      assert.equal(history[0].action, "access_email_sent");
      assert.equal("before_json" in history[0], false);
      const refused = await manager2.post(`/api/judge_admin/history/${history[0].id}/restore`);
      assert.equal(refused.status, 400);
      assert.equal(refused.json.error, "Tätä audit-riviä ei voi palauttaa.");

      const desk2 = await login(server.url, "sihteeri");
      const officials = (await ok(desk2.get("/api/officials"))).json.officials;
      assert.deepEqual(officials.map((o) => [o.id, o.name, o.roles]), [[officialId, "Pekka Puhuja", ["speaker"]]]);
    } finally {
      await server.stop();
      rmSync(data, { recursive: true, force: true });
    }
  });
