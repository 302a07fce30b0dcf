// The flood of a login-flood run, in a process of its own (so that it can
// be kept to cores of its own): `--addresses` clients, each from an address
// of its own (127.2.x.y), send wrong-password logins under invented user
// names over one kept-alive connection, the next as soon as the last is
// answered, for `--seconds`. Prints the answers by status as JSON at the end.
//
//   node flood.mjs --port PORT [--addresses 1024] [--seconds 60]
import http from "node:http";
import { option } from "../options.mjs";

const port = Number(option("port", 0));
const addresses = Number(option("addresses", 1024));
const seconds = Number(option("seconds", 60));

const tally = { sent: 0, answered: {}, errors: 0 };
let running = true;

function floodAddress(i) {
  return `127.2.${Math.floor(i / 250)}.${(i % 250) + 1}`;
}

function client(i) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  let n = 0;
  const send = () => {
    if (!running) return;
    const body = JSON.stringify({ username: `arvaus-${i}-${n++}`, password: "väärä-salasana-123" });
    tally.sent++;
    const req = http.request(
      {
        host: "127.0.0.1", port, path: "/api/login", method: "POST", agent, localAddress: floodAddress(i),
        headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) },
      },
      (res) => {
        res.resume();
        res.on("end", () => {
          tally.answered[res.statusCode] = (tally.answered[res.statusCode] || 0) + 1;
          setImmediate(send);
        });
      },
    );
    req.on("error", () => {
      tally.errors++;
      setTimeout(send, 10);
    });
    req.end(body);
  };
  send();
}

for (let i = 0; i < addresses; i++) client(i);
setTimeout(() => {
  running = false;
  process.stdout.write(JSON.stringify(tally) + "\n");
  process.exit(0);
}, seconds * 1000);
