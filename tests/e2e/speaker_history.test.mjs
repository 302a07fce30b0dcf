// The speaker's lifter history and the administrator's personal-best lookup
// through the server program, against one loopback stand-in for the
// Kirvanesto service serving both addresses: a read without the network, a
// refresh, its cooldown, a failed refresh that keeps the data, and a restart
// that answers from the cache files unchanged. ctest passes the program in
// RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ADMIN_PASSWORD, addReadyLifter, httpClient, ok, startServer } from "./harness.mjs";

const SPEAKER = { username: "kuuluttaja", password: "kuuluttajan-salasana-1" };

function profilePage(heading, rows) {
  const cells = (row) => `<tr>${row.map((cell) => `<td>${cell}</td>`).join("")}</tr>`;
  return `<html><body><h1>${heading}</h1><h2>Tulokset</h2><table>` +
    "<tr><th>Pvm</th><th>Varuste</th><th>Kilpailu</th><th>SQ</th><th>BP</th><th>DL</th><th>Yht</th></tr>" +
    rows.map(cells).join("") + "</table></body></html>";
}

async function kirvanesto() {
  const seen = [];
  const pages = new Map();
  const server = createServer((req, res) => {
    seen.push(req.url);
    const page = pages.get(req.url);
    res.writeHead(page ? page.status : 404, { "Content-Type": "text/html; charset=utf-8" });
    res.end(page ? page.body : "<h1>Ei löydy</h1>");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    seen,
    page: (path, body, status = 200) => pages.set(path, { body, status }),
    close: () => server.close(),
  };
}

test("speaker history: read, refresh, cooldown, a failed refresh and a restart; the lookup", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-speaker-e2e-"));
  const site = await kirvanesto();
  const settings = { RAKTO_KIRVANESTO_PROFILE_BASE_URL: site.url, RAKTO_KIRVANESTO_BASE_URL: `${site.url}/` };
  const annPage = "/lifters/Ann/M%C3%A4ki/1992/";
  site.page(annPage, profilePage("Ann Mäki / 1992", [
    ["12.3.2022", "Klassinen", "SM 2022", "150", "85", "180", "415"],
    ["13.3.2023", "Klassinen", "SM 2023", "160", "90", "185", "DQ"],
    ["11.11.2024", "Varuste", "Penkki-SM", "–", "120", "–", "120"],
  ]));
  let server = await startServer(data, settings);
  try {
    const office = httpClient(server.url);
    await ok(office.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    await ok(office.post("/api/users", { ...SPEAKER, role: "speaker" }));
    const ann = await addReadyLifter(office, { first_name: "Ann", last_name: "Mäki", birth_year: 1992, lot_no: 1 });
    const eino = await addReadyLifter(office, { first_name: "Eino", last_name: "Virta", birth_year: 1990, lot_no: 2 });

    const speaker = httpClient(server.url);
    await ok(speaker.post("/api/login", SPEAKER));
    const first = await ok(speaker.get(`/api/speaker_history/${ann.id}`));
    assert.equal(first.headers.get("cache-control"), "no-store");
    assert.equal(first.json.reason, "identity_unverified");
    assert.equal(first.json.can_refresh, true);
    assert.match(first.json.refresh_nonce, /^[0-9a-f]{64}$/);
    assert.deepEqual(site.seen, []);

    const refresh = (client, id, nonce, body = {}) => fetch(`${server.url}/api/speaker_history/${id}/refresh`, {
      method: "POST",
      headers: { Origin: server.url, "Content-Type": "application/json", "X-RAKTO-Speaker-History-Nonce": nonce,
        Cookie: client.cookie },
      body: JSON.stringify(body),
    });
    // The client's cookie, read back from a call that sets none.
    speaker.cookie = await sessionCookie(server.url, SPEAKER);
    const nonceOf = async (id) => (await ok(sessionGet(server.url, speaker.cookie, `/api/speaker_history/${id}`)))
      .json.refresh_nonce;

    let answer = await refresh(speaker, ann.id, await nonceOf(ann.id));
    let body = await answer.json();
    assert.equal(answer.status, 200, JSON.stringify(body));
    assert.deepEqual(body.groups.map((group) => group.mode), ["classic_pl", "equipped_bp"]);
    assert.equal(body.groups[0].pbs.total.value, 415);
    assert.equal(body.match.method, "profile_name_birth_year");
    assert.equal(body.source.profile_url, site.url + annPage);
    assert.equal(body.stale, false);

    answer = await refresh(speaker, ann.id, await nonceOf(ann.id));
    body = await answer.json();
    assert.equal(answer.status, 429);
    assert.equal(body.code, "refresh_cooldown");
    assert.equal(answer.headers.get("retry-after"), String(body.retry_after));
    answer = await refresh(speaker, ann.id, await nonceOf(eino.id));  // another lifter's token
    assert.equal(answer.status, 403);

    // Eino's page is missing: no earlier data, the provider's reason.
    answer = await refresh(speaker, eino.id, await nonceOf(eino.id));
    body = await answer.json();
    assert.equal(answer.status, 502);
    assert.equal(body.reason, "profile_http_error");
    assert.equal(body.error, "Haku epäonnistui. Aiemmat tiedot säilytettiin.");

    const before = (await ok(sessionGet(server.url, speaker.cookie, `/api/speaker_history/${ann.id}`))).json;
    assert.equal(readdirSync(join(data, "speaker_history")).filter((name) => name.startsWith("kirvanesto-")).length, 1);

    // The lookup of the administrator, on the same service.
    site.page("/lifters/Ann/M%C3%A4ki/1992/", profilePage("Ann Mäki / 1992", []) +
      "<h2>Ennätykset (klassinen)</h2><table><tr><td>Yhteistulos</td><td>415,5</td></tr></table>");
    const lookup = (await ok(office.post("/api/kirvanesto_fetch_prs",
      { first_name: "Ann", last_name: "Mäki", birth_date: "15.4.1992" }))).json;
    assert.equal(lookup.url, site.url + annPage);
    assert.equal(lookup.pr_total, 415.5);
    const missing = await office.post("/api/hvx_fetch_prs", { first_name: "No", last_name: "Body", birth_year: 1990 });
    assert.equal(missing.status, 404);
    assert.equal(missing.json.error, "Nostajasivua ei löytynyt (HTTP 404)");

    // A restart answers from the cache files unchanged.
    await server.stop();
    server = await startServer(data, settings);
    const cookie = await sessionCookie(server.url, SPEAKER);
    const after = (await ok(sessionGet(server.url, cookie, `/api/speaker_history/${ann.id}`))).json;
    delete before.refresh_nonce;
    delete after.refresh_nonce;
    assert.deepEqual(after, before);
  } finally {
    await server.stop();
    site.close();
    rmSync(data, { recursive: true, force: true });
  }
});

async function sessionCookie(url, account) {
  const res = await fetch(`${url}/api/login`, {
    method: "POST", headers: { Origin: url, "Content-Type": "application/json" }, body: JSON.stringify(account),
  });
  assert.equal(res.status, 200);
  return res.headers.getSetCookie()[0].split(";")[0];
}

async function sessionGet(url, cookie, path) {
  const res = await fetch(url + path, { headers: { Cookie: cookie } });
  const text = await res.text();
  return { status: res.status, text, json: JSON.parse(text) };
}
