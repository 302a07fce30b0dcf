// scripts/serve, the README's first command, on a fresh data folder: the first
// start prints the administrator's temporary password, that password logs in,
// every later start prints it again until the administrator changes it, and a
// start on a port in use says so without printing an address or the password.
// The script runs the already built program (RAKTO_SERVE_BINARY) over plain HTTP.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { PORT_TAKEN, RAKTO, childEnv, freshPort, httpClient, ok } from "./harness.mjs";

const SERVE = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "scripts", "serve");

function serveProcess(root, port) {
  return spawn(SERVE, [], {
    env: childEnv({
      RAKTO_SERVE_BINARY: RAKTO,
      RAKTO_DATA_DIR: join(root, "data"),
      RAKTO_USE_SSL: "0",
      RAKTO_HOST: "127.0.0.1",
      RAKTO_PORT: String(port),
    }),
    stdio: ["ignore", "pipe", "pipe"],
  });
}

// scripts/serve over `root`/data on a port of its own; resolves once it
// listens (it prints the local address only then, after the credentials).
// A start that found its port taken is made again on another.
async function serve(root) {
  for (let attempt = 1; ; attempt++) {
    const port = await freshPort();
    const child = serveProcess(root, port);
    let stdout = "";
    let stderr = "";
    const waiters = [];
    const wake = () => waiters.splice(0).forEach((w) => w());
    child.stdout.on("data", (chunk) => {
      stdout += chunk;
      wake();
    });
    child.stderr.on("data", (chunk) => (stderr += chunk));
    const exited = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
    // Once the output is read to its end too.
    const closed = new Promise((resolve) => child.once("close", resolve));
    closed.then(wake);
    const served = {
      url: `http://127.0.0.1:${port}`,
      stdout: () => stdout,
      // The output once it holds `text`.
      async printed(text) {
        while (!stdout.includes(text)) {
          const ended = await Promise.race([new Promise((r) => waiters.push(r)).then(() => false), closed.then(() => true)]);
          if (ended && !stdout.includes(text)) throw new Error(`scripts/serve ended without "${text}": ${stdout}${stderr}`);
        }
        return stdout;
      },
      async stop() {
        child.kill("SIGTERM");
        await exited;
      },
    };
    try {
      await served.printed("Paikallinen: ");
      return served;
    } catch (error) {
      await closed;
      if (attempt < 8 && stderr.includes(PORT_TAKEN)) continue;
      throw error;
    }
  }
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

    // A later start prints the unchanged temporary password again.
    const second = await serve(root);
    const office = httpClient(second.url);
    try {
      const printed = await second.printed("Paikallinen: ");
      assert.ok(printed.includes("Ylläpitotunnuksen väliaikainen salasana on yhä käytössä"), printed);
      assert.ok(printed.includes(`Väliaikainen salasana:\n${password}\n`), printed);
      await ok(office.post("/api/login", { username: "admin", password }));
      await ok(office.post("/api/account/password", { current_password: password, new_password: "oma-uusi-salasana-2026" }));
    } finally {
      await second.stop();
    }

    // Once changed, no start prints it.
    const third = await serve(root);
    try {
      await third.printed("Paikallinen: ");
      await ok(httpClient(third.url).post("/api/login", { username: "admin", password: "oma-uusi-salasana-2026" }));
    } finally {
      await third.stop();
    }
    assert.ok(third.stdout().includes("Paikallinen: http://localhost:"), third.stdout());
    assert.ok(!third.stdout().includes(password), third.stdout());
    assert.ok(!third.stdout().includes("Väliaikainen salasana"), third.stdout());
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test("a port in use: said before any address, and the next start shows the password the failed one made", async () => {
  const root = mkdtempSync(join(tmpdir(), "rakto-serve-"));
  const other = createServer();
  await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
  const { port } = other.address();
  try {
    const child = serveProcess(root, port);
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (chunk) => (stdout += chunk));
    child.stderr.on("data", (chunk) => (stderr += chunk));
    const code = await new Promise((resolve) => child.once("exit", resolve));
    assert.notEqual(code, 0);
    assert.ok(stderr.includes(`Portti ${port} on jo toisen ohjelman käytössä`), stderr);
    assert.ok(!stdout.includes("Paikallinen:") && !stdout.includes("LAN-osoite:"), stdout);
    assert.ok(!stdout.includes("Väliaikainen salasana"), stdout);
    const stored = JSON.parse(readFileSync(join(root, "ensikaynnistys-admin.json"), "utf8"));
    await new Promise((resolve) => other.close(resolve));

    const next = await serve(root);
    try {
      const printed = await next.printed("Paikallinen: ");
      assert.ok(printed.includes(`Väliaikainen salasana:\n${stored.password}\n`), printed);
      await ok(httpClient(next.url).post("/api/login", { username: "admin", password: stored.password }));
    } finally {
      await next.stop();
    }
  } finally {
    if (other.listening) other.close();
    rmSync(root, { recursive: true, force: true });
  }
});
