// The strength-bench panel end to end: the server program over a fresh data
// folder, the panel's calls over HTTP with its write token, an official
// Socket.IO client counting the pushes, the downloads, and a restart over the
// same folder. ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ADMIN_PASSWORD, connect, startServer, within } from "./harness.mjs";

// The panel: a logged-in browser that keeps the last view it was answered.
async function panel(url) {
  const login = await fetch(url + "/api/login", {
    method: "POST",
    headers: { "Content-Type": "application/json", Origin: url },
    body: JSON.stringify({ username: "admin", password: ADMIN_PASSWORD }),
  });
  assert.equal(login.status, 200);
  const cookie = login.headers.getSetCookie()[0].split(";")[0];
  const get = async (path) => {
    const res = await fetch(url + path, { headers: { Cookie: cookie } });
    // Decoded keeping a byte order mark, which the CSV must begin with.
    const text = new TextDecoder("utf-8", { ignoreBOM: true }).decode(await res.arrayBuffer());
    return { status: res.status, headers: res.headers, text };
  };
  let view = JSON.parse((await get("/api/strength_bench")).text);
  const command = async (name, payload) => {
    const res = await fetch(url + "/api/strength_bench", {
      method: "POST",
      headers: {
        Cookie: cookie,
        Origin: url,
        "Content-Type": "application/json",
        "X-Strength-Bench-CSRF": view.csrf_token,
      },
      body: JSON.stringify({ command: name, revision: view.revision, competition_id: view.active_id, payload }),
    });
    const json = await res.json();
    if (res.status === 200) view = json;
    return { status: res.status, json };
  };
  return { get, command, view: () => view };
}

test("a max competition through the panel, its pushes, downloads and a restart", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-bench-e2e-"));
  let server = await startServer(data);
  try {
    const socket = await connect(server.url);
    const pushes = [];
    socket.on("strength_bench_updated", (payload) => pushes.push(payload));
    const desk = await panel(server.url);

    const noSelection = await desk.get("/api/strength_bench/checkpoint.json");
    assert.equal(noSelection.status, 400);
    assert.deepEqual(JSON.parse(noSelection.text), { error: "Select a competition first.", code: "invalid" });
    assert.equal(noSelection.headers.get("cache-control"), "no-store");

    const commands = [
      ["create", { name: "Pelvostra Cup", date: "2026-05-16", discipline: "max", pilot_acknowledged: true }],
      ["athlete_add", { name: "Eka Nostaja", gender: "M", birth_year: 1980, bodyweight: "130", age_class: "open", lot: 1, opener: "100", club: "=SUM(A1)" }],
      ["ready", { confirm: true }],
      ["start", { confirm: true }],
    ];
    for (const [name, payload] of commands) {
      const answer = await desk.command(name, payload);
      assert.equal(answer.status, 200, JSON.stringify(answer.json));
    }
    const call = desk.view().competition.active;
    assert.equal((await desk.command("confirm_attempt", { call_id: call.call_id, confirm: true, referee: "Tuomari", verdict: "good" })).status, 200);
    const refused = await desk.command("declare", { athlete_id: call.athlete_id, attempt: 2, load: "100" });
    assert.equal(refused.status, 400);

    // One push per applied command, the last one with the final revision.
    const revision = desk.view().revision;
    await within(5000, (async () => {
      while (pushes.length < 5) await new Promise((resolve) => setTimeout(resolve, 20));
    })(), "strength_bench_updated");
    assert.equal(pushes.length, 5);
    assert.deepEqual(pushes.at(-1), { revision, competition_id: desk.view().active_id });

    const csv = await fetch(server.url + "/api/strength_bench/export.csv", { headers: { Cookie: "" } });
    assert.equal(csv.status, 401);
    const download = await desk.get("/api/strength_bench/export.csv");
    assert.equal(download.status, 200);
    assert.equal(download.headers.get("content-type"), "text/csv; charset=utf-8");
    assert.equal(download.headers.get("content-disposition"), 'attachment; filename="pelvostra-tulokset.csv"');
    assert.equal(download.text.charCodeAt(0), 0xfeff);
    const lines = download.text.slice(1).split("\r\n");
    assert.equal(lines[0].split(",").length, 15);
    assert.equal(lines[1], "EI SERTIFIOITU,Pelvostra Cup,2026-05-16,maksimipelvostra,käynnissä,M,avoin,'+120,1,Eka Nostaja,'=SUM(A1),130,100,tulos,");
    assert.equal(lines[2], "");
    socket.close();

    await server.stop();
    server = await startServer(data);
    const again = await panel(server.url);
    assert.equal(again.view().revision, revision);
    assert.equal(again.view().competition.athletes[0].attempts[1].load, "102.5");
  } finally {
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
