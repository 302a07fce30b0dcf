// Paced pollers: CLIENTS screens, each asking for every path RATE times a
// second for DURATION seconds over keep-alive, like warm-up and platform
// displays do. Prints the achieved rate and the latency percentiles.
//
//   node poll.mjs http://127.0.0.1:18080 /api/staging /api/active_state
//   BENCH_CLIENTS=200 BENCH_RATE=4 BENCH_SECONDS=20 node poll.mjs ...
import { Agent, request } from "node:http";

const [base, ...paths] = process.argv.slice(2);
if (!base || paths.length === 0) throw new Error("usage: poll.mjs <base url> <path>...");
const CLIENTS = Number(process.env.BENCH_CLIENTS ?? 200);
const RATE = Number(process.env.BENCH_RATE ?? 4);
const SECONDS = Number(process.env.BENCH_SECONDS ?? 20);
const url = new URL(base);

function get(agent, path) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const req = request({ host: url.hostname, port: url.port, path, agent }, (res) => {
      res.on("data", () => {});
      res.on("end", () => {
        if (res.statusCode !== 200) reject(new Error(`${path}: ${res.statusCode}`));
        else resolve(Number(process.hrtime.bigint() - started) / 1e6);
      });
    });
    req.on("error", reject);
    req.end();
  });
}

const latencies = [];
let errors = 0;
const ends = Date.now() + SECONDS * 1000;
const period = 1000 / RATE;

async function client(index) {
  // One connection per screen, as a browser tab keeps it.
  const agent = new Agent({ keepAlive: true, maxSockets: 1 });
  // Screens do not poll in step: spread the first requests over one period.
  await new Promise((r) => setTimeout(r, (index * period) / CLIENTS));
  let next = Date.now();
  while (Date.now() < ends) {
    for (const path of paths) {
      try {
        latencies.push(await get(agent, path));
      } catch {
        errors++;
      }
    }
    next += period;
    const wait = next - Date.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  }
  agent.destroy();
}

const began = Date.now();
await Promise.all(Array.from({ length: CLIENTS }, (_, i) => client(i)));
const elapsed = (Date.now() - began) / 1000;
latencies.sort((a, b) => a - b);
const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))] ?? NaN;
console.log(
  JSON.stringify({
    requests: latencies.length,
    errors,
    rate: Math.round(latencies.length / elapsed),
    p50_ms: +at(0.5).toFixed(2),
    p99_ms: +at(0.99).toFixed(2),
    max_ms: +at(1).toFixed(2),
  }),
);
