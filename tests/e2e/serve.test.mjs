// scripts/serve, the README's first command, on a fresh data folder: the first
// start prints the administrator's temporary password once, that password
// logs in, and a second start prints none and still accepts it. The script
// runs the already built program (RAKTO_SERVE_BINARY) over plain HTTP.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { RAKTO, childEnv, freePort, httpClient, ok } from "./harness.mjs";

const SERVE = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "scripts", "serve");

// scripts/serve over `root`/data on a free port; resolves once it answers.
async function serve(root) {
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const child = spawn(SERVE, [], {
    env: childEnv({
      RAKTO_SERVE_BINARY: RAKTO,
      RAKTO_DATA_DIR: join(root, "data"),
      RAKTO_USE_SSL: "0",
      RAKTO_HOST: "127.0.0.1",
      RAKTO_PORT: String(port),
    }),
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stdout = "";
  let stderr = "";
  const waiters = [];
  child.stdout.on("data", (chunk) => {
    stdout += chunk;
    waiters.splice(0).forEach((wake) => wake());
  });
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
  for (;;) {
    try {
      const res = await fetch(`${url}/api/health`);
      if (res.ok) break;
    } catch {
      // not listening yet
    }
    const ended = await Promise.race([exited.then(() => true), new Promise((r) => setTimeout(() => r(false), 50))]);
    if (ended) throw new Error(`scripts/serve ended: ${stderr}`);
  }
  return {
    url,
    stdout: () => stdout,
    // The output once it holds `text`. The start lines end with the local
    // address, after the credentials, so once that is read the rest is too.
    async printed(text) {
      while (!stdout.includes(text)) {
        const ended = await Promise.race([new Promise((r) => waiters.push(r)).then(() => false), exited.then(() => true)]);
        if (ended) throw new Error(`scripts/serve ended without "${text}": ${stdout}${stderr}`);
      }
      return stdout;
    },
    async stop() {
      child.kill("SIGTERM");
      await exited;
    },
  };
}

test("a fresh folder: the printed password logs in, once printed, kept across a restart", async () => {
  const root = mkdtempSync(join(tmpdir(), "rakto-serve-"));
  try {
    const first = await serve(root);
    let password;
    try {
      const printed = (await first.printed("Paikallinen: ")).match(/Käyttäjätunnus: admin\n\nVäliaikainen salasana:\n(\S+)\n/);
      assert.ok(printed, first.stdout());
      password = printed[1];
      assert.match(password, /^[A-Za-z0-9_-]{32}$/);
      assert.ok(first.stdout().includes(`Avaa selaimella: http://localhost:`), first.stdout());

      const file = join(root, "ensikaynnistys-admin.json");
      assert.equal(statSync(file).mode & 0o777, 0o600);
      const stored = JSON.parse(readFileSync(file, "utf8"));
      assert.deepEqual(Object.keys(stored), ["username", "password", "created_at"]);
      assert.equal(stored.username, "admin");
      assert.equal(stored.password, password);
      assert.match(stored.created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$/);

      // The browser on this machine gets the same password from the set-up route.
      const credentials = await ok(httpClient(first.url).get("/api/setup/first-run/credentials"));
      assert.equal(credentials.json.username, "admin");
      assert.equal(credentials.json.password, password);

      const office = httpClient(first.url);
      assert.ok((await office.post("/api/login", { username: "admin", password: "wrong-password-1234" })).status >= 400);
      await ok(office.post("/api/login", { username: "admin", password }));
      assert.equal((await ok(office.get("/api/whoami"))).json.username, "admin");
    } finally {
      await first.stop();
    }

    const second = await serve(root);
    try {
      await ok(httpClient(second.url).post("/api/login", { username: "admin", password }));
    } finally {
      await second.stop();
    }
    // Everything the second start wrote, read after it ended.
    assert.ok(second.stdout().includes("Paikallinen: http://localhost:"), second.stdout());
    assert.ok(!second.stdout().includes(password), second.stdout());
    assert.ok(!second.stdout().includes("Väliaikainen salasana"), second.stdout());
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
