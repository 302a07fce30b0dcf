// The fallback pages in a real browser (headless Chromium driven over its
// DevTools protocol): a referee logs in on the judge page, sees the live
// lifter and gives a good light; an athlete's page opened with its device
// token declares the next attempt in the open window. The pages run under
// their Content-Security-Policy without a violation. ctest passes the program
// in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import WebSocket from "ws";
import { ADMIN_PASSWORD, addGroup, addReadyLifter, httpClient, ok, startServer } from "./harness.mjs";

const CHROMIUM = process.env.CHROMIUM_BINARY || "chromium";

// A headless Chromium with one page target, driven over the DevTools protocol.
async function startBrowser() {
  const profile = mkdtempSync(join(tmpdir(), "rakto-fallback-chromium-"));
  // Port 0: the browser listens where the system lets it and names the port.
  // HOME the test's own: Chromium writes its settings and crash reports there.
  const child = spawn(CHROMIUM, [
    "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
    "--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1", `--user-data-dir=${profile}`,
    "about:blank",
  ], { stdio: ["ignore", "ignore", "pipe"], detached: true, env: { ...process.env, HOME: profile } });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const port = await new Promise((resolve, reject) => {
    let said = "";
    const listening = (chunk) => {
      said += chunk;
      const found = said.match(/DevTools listening on ws:\/\/127\.0\.0\.1:(\d+)\//);
      if (!found) return;
      child.stderr.off("data", listening);
      child.stderr.resume();  // the rest is not read
      resolve(Number(found[1]));
    };
    child.stderr.on("data", listening);
    exited.then(() => reject(new Error(`chromium ended: ${said}`)));
  });
  let targets;
  for (let i = 0; i < 200; i++) {
    try {
      targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
      if (targets.some((t) => t.type === "page")) break;
    } catch {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const page = targets.find((t) => t.type === "page");
  const socket = new WebSocket(page.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => {
    socket.once("open", resolve);
    socket.once("error", reject);
  });
  let next = 1;
  const pending = new Map();
  const events = [];
  socket.on("message", (data) => {
    const message = JSON.parse(data.toString());
    if (message.id && pending.has(message.id)) {
      const { resolve, reject } = pending.get(message.id);
      pending.delete(message.id);
      if (message.error) reject(new Error(JSON.stringify(message.error)));
      else resolve(message.result);
    } else if (message.method) {
      events.push(message);
    }
  });
  const send = (method, params = {}) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    socket.send(JSON.stringify({ id, method, params }));
  });
  await send("Page.enable");
  await send("Runtime.enable");
  await send("Log.enable");
  // Every CSP violation of every page is kept on the page's window.
  await send("Page.addScriptToEvaluateOnNewDocument", {
    source: "window.__csp = []; document.addEventListener('securitypolicyviolation', (e) => " +
      "window.__csp.push(e.violatedDirective + ' ' + e.blockedURI));",
  });
  // Every state poll a page starts is counted, and every text its status line
  // shows is kept, so a test can wait for polls rather than for time.
  await send("Page.addScriptToEvaluateOnNewDocument", {
    source: "window.__statePolls = 0; const pageFetch = window.fetch; window.fetch = function (url) { " +
      "if (String(url).endsWith('/state')) window.__statePolls += 1; return pageFetch.apply(this, arguments); }; " +
      "window.__statusTexts = []; document.addEventListener('DOMContentLoaded', () => { " +
      "const line = document.querySelector('[data-status]'); if (!line) return; " +
      "new MutationObserver(() => window.__statusTexts.push(line.textContent))" +
      ".observe(line, { childList: true, characterData: true, subtree: true }); });",
  });
  const evaluate = async (expression) => {
    const answer = await send("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true });
    if (answer.exceptionDetails) throw new Error(JSON.stringify(answer.exceptionDetails));
    return answer.result.value;
  };
  return {
    events,
    evaluate,
    send,
    async open(url) {
      await send("Page.navigate", { url });
      await this.until("document.readyState === 'complete'", `load ${url}`);
    },
    // Waits (polling the page, at most 10 s) until the expression is truthy.
    async until(expression, what) {
      const deadline = Date.now() + 10000;
      for (;;) {
        const value = await evaluate(expression).catch(() => false);
        if (value) return value;
        if (Date.now() > deadline) {
          const status = await evaluate("(document.querySelector('[data-status]') || {}).textContent").catch(() => "");
          throw new Error(`${what}: not reached (status: ${status})`);
        }
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    },
    async close() {
      socket.close();
      // The browser and its helper processes: the group it leads.
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {
        // already gone
      }
      await exited;
      rmSync(profile, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
    },
  };
}

// The page's answer to a request with a Host header of our choosing.
function getWithHost(url, path, host) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve, reject) => {
    const req = httpRequest({ hostname, port, path, headers: { Host: host } }, (res) => {
      let body = "";
      res.on("data", (chunk) => (body += chunk));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("error", reject);
    req.end();
  });
}

test("a referee lights the live attempt and an athlete declares from the fallback pages", { timeout: 120000 }, async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-fallback-e2e-"));
  const server = await startServer(data);
  let browser;
  try {
    const desk = httpClient(server.url);
    await ok(desk.post("/api/login", { username: "admin", password: ADMIN_PASSWORD }));
    await ok(desk.post("/api/users", { username: "paa", password: "tuomarin-salasana-12", role: "judge_main" }));
    const group = await addGroup(desk, "Ryhmä 1");
    const aino = await addReadyLifter(desk, {
      first_name: "Aino", last_name: "<b>Laine</b>", lot_no: 1, squat_start: 95, bench_start: 60, deadlift_start: 120,
      group_id: group,
    });
    const eero = await addReadyLifter(desk, {
      first_name: "Eero", last_name: "Virta", lot_no: 2, squat_start: 100, bench_start: 70, deadlift_start: 130,
      group_id: group,
    });
    const started = await ok(desk.post("/api/secretary/control/advance", {}));
    assert.equal(started.json.executed_action, "start_competition");
    const saved = () => JSON.parse(readFileSync(server.stateFile, "utf8"));

    browser = await startBrowser();
    // The referee: log in on the page, see the lifter, press good.
    await browser.open(`${server.url}/fallback/judge.html`);
    await browser.until("!document.querySelector('[data-login-form]').hidden", "login form");
    // A wrong password: the login's own answer stays on screen through the
    // page's polls until the next login try.
    const pollText = "Kirjaudu tai avaa toimitsijan antama parituslinkki.";
    await browser.until(`document.querySelector('[data-status]').textContent === ${JSON.stringify(pollText)}`, "poll answer");
    await browser.evaluate(`(() => {
      document.querySelector('input[name=username]').value = 'paa';
      document.querySelector('input[name=password]').value = 'vaara-salasana';
      document.querySelector('button[data-login]').click();
      return true; })()`);
    const refused = await httpClient(server.url).post("/api/fallback/login", { username: "paa", password: "vaara-salasana" });
    assert.equal(refused.status, 401);
    const loginAnswer = refused.json.error;
    assert.notEqual(loginAnswer, pollText);
    await browser.until(`window.__statusTexts.includes(${JSON.stringify(loginAnswer)})`, "login answer shown");
    const polls = await browser.evaluate("window.__statePolls");
    await browser.until(`window.__statePolls >= ${polls + 2}`, "two more polls");
    const shown = await browser.evaluate("window.__statusTexts");
    assert.deepEqual(shown.slice(shown.indexOf(loginAnswer)).filter((text) => text !== loginAnswer), []);
    assert.equal(await browser.evaluate("document.querySelector('[data-status]').textContent"), loginAnswer);
    await browser.evaluate(`(() => {
      document.querySelector('input[name=username]').value = 'paa';
      document.querySelector('input[name=password]').value = 'tuomarin-salasana-12';
      document.querySelector('button[data-login]').click();
      return true; })()`);
    await browser.until("document.querySelector('[data-title]').textContent.includes('Aino')", "live lifter shown");
    // The lifter's name is shown as text, never as markup.
    assert.equal(await browser.evaluate("document.querySelector('[data-title] b') === null"), true);
    assert.match(await browser.evaluate("document.querySelector('[data-title]').textContent"), /<b>Laine<\/b>/);
    await browser.until("!document.querySelector('button[data-decision=good]').disabled", "ticket received");
    await browser.evaluate("document.querySelector('button[data-decision=good]').click(), true");
    await browser.until("document.querySelector('[data-status]').textContent.length > 0", "answer shown");
    const lifted = saved().competitors.find((c) => c.id === aino.id);
    assert.deepEqual(lifted.decisions.squat[0], [null, "good", null]);
    assert.deepEqual(await browser.evaluate("window.__csp"), []);

    // The athlete: a phone link's token in the fragment, a window open.
    const link = (await ok(desk.post("/api/companion/pairings", { role: "declaration", subject_id: eero.id }))).json;
    const pairing = new URL(link.deep_link).searchParams.get("token");
    const claimed = await ok(desk.post(`/api/companion/pairings/${pairing}/claim`, { device_id: "phone-fallback-e2e" }));
    await ok(desk.post("/api/declaration_countdown/start",
      { competitor_id: eero.id, lift_type: "squat", attempt: 1, duration: 60 }));
    await browser.open(`${server.url}/fallback/athlete.html#token=${encodeURIComponent(claimed.json.device_token)}`);
    await browser.until("document.querySelector('[data-title]').textContent.includes('Eero')", "athlete shown");
    assert.equal(await browser.evaluate("location.hash"), "");
    await browser.until("!document.querySelector('button[data-submit]').disabled", "window ticket");
    await browser.evaluate(`(() => {
      document.querySelector('input[name=weight]').value = '102,5';
      document.querySelector('button[data-submit]').click();
      return true; })()`);
    await browser.until("document.querySelector('[data-status]').textContent.includes('102.5')", "declaration stored");
    const declared = saved().competitors.find((c) => c.id === eero.id);
    assert.equal(declared.attempts.squat[1], 102.5);
    assert.deepEqual(await browser.evaluate("window.__csp"), []);

    // Markup in the Host header never reaches the page as markup.
    const crafted = await getWithHost(server.url, "/fallback/judge.html", "evil\"><script>alert(1)</script>");
    assert.equal(crafted.body.includes("<script>alert"), false);
  } finally {
    if (browser) await browser.close();
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});

test("the placeholder start page fits a phone and points to the fallback pages", { timeout: 60000 }, async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-placeholder-e2e-"));
  const server = await startServer(data);
  let browser;
  try {
    browser = await startBrowser();
    // A phone: without a viewport of its own a page is laid out 980 pixels wide.
    await browser.send("Emulation.setDeviceMetricsOverride", { width: 390, height: 844, deviceScaleFactor: 3, mobile: true });
    await browser.open(`${server.url}/`);
    assert.equal(await browser.evaluate("document.documentElement.clientWidth"), 390);
    const text = await browser.evaluate("document.body.innerText");
    assert.match(text, /asennetaan erikseen/);
    const links = await browser.evaluate("[...document.querySelectorAll('a')].map((a) => a.href)");
    assert.deepEqual(links, ["/fallback/", "/fallback/judge.html", "/fallback/athlete.html"].map((p) => server.url + p));
    for (const link of links) assert.equal((await fetch(link)).status, 200, link);
  } finally {
    if (browser) await browser.close();
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
