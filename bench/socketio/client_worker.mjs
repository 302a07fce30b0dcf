// A share of the benchmark's clients in one process. Reports to the driver
// when all of its clients have the round's event, with the monotonic clock
// (process.hrtime), which every process on the machine shares. With the
// report "each" the message also holds every client's arrival time.
import { io } from "socket.io-client";

const [url, countText, eventName = "bench", report = "last"] = process.argv.slice(2);
const count = Number(countText);
const sockets = [];
const pending = new Map(); // round -> clients still waiting
const firsts = new Map(); // round -> when its first client here had it
const arrivals = new Map(); // round -> arrival times so far (report "each")

function received(round) {
  const now = process.hrtime.bigint();
  if (report === "each") {
    if (!arrivals.has(round)) arrivals.set(round, []);
    arrivals.get(round).push(now.toString());
  }
  if (!firsts.has(round)) firsts.set(round, now);
  const left = (pending.get(round) ?? count) - 1;
  if (left > 0) {
    pending.set(round, left);
    return;
  }
  pending.delete(round);
  const first = firsts.get(round);
  firsts.delete(round);
  const times = arrivals.get(round);
  arrivals.delete(round);
  process.send({ type: "round", round, first: first.toString(), last: now.toString(), ...(times ? { times } : {}) });
}

let connected = 0;
for (let i = 0; i < count; i++) {
  const socket = io(url, { transports: ["websocket"], reconnection: false, forceNew: true });
  // Events without a round number (a server's own announcements) count in
  // the order they arrive.
  let seen = 0;
  socket.on(eventName, (payload) => received(typeof payload?.round === "number" ? payload.round : seen++));
  socket.once("connect", () => {
    if (++connected === count) process.send({ type: "ready" });
  });
  socket.on("connect_error", (err) => {
    console.error(`client ${i}: ${err.message}`);
    process.exit(1);
  });
  sockets.push(socket);
}

process.on("message", (msg) => {
  if (msg === "stop") {
    for (const s of sockets) s.disconnect();
    process.exit(0);
  }
});
