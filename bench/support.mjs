// Shared by the Node benchmarks that drive the server program.
import { connect as connectSocket } from "node:net";
import { addGroup, addReadyLifter } from "../tests/e2e/harness.mjs";

// The p-th percentile (0 < p <= 100) of the values, nearest rank.
export function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

// `count` ready lifters in groups of 14 (lots 1..count); answers their ids in lot order.
export async function addLiftersInGroups(desk, count) {
  const groups = [];
  for (let g = 0; g < Math.ceil(count / 14); g++) groups.push(await addGroup(desk, `Ryhmä ${g + 1}`));
  const ids = [];
  for (let i = 0; i < count; i++) {
    const lifter = await addReadyLifter(desk, {
      first_name: `Nostaja${i}`, last_name: "Penkki", lot_no: i + 1, group_id: groups[Math.floor(i / 14)],
      squat_start: 100 + (i % 50), bench_start: 60 + (i % 40), deadlift_start: 120 + (i % 60),
    });
    ids.push(lifter.id);
  }
  return ids;
}

// Counts a raw connection's answer by its status ("cut" when it had none) in
// a sender's tally ({ answered: {status: n}, cut }).
export function countAnswer(tally, received) {
  const status = received.startsWith("HTTP/1.1 ") ? received.slice(9, 12) : null;
  if (status) tally.answered[status] = (tally.answered[status] || 0) + 1;
  else tally.cut++;
}

// `count` connections to the server on `port`, from `addressOf(i)`, each
// opened again at once when the server ends it. `start(socket, state)` sends
// what the connection sends, adding the bytes to `state.sent`; a client that
// reads its answer stops sending (`state.answered`). Tallies the connections
// opened, the answers (by status), the connections cut without one and the
// bytes sent; `stop()` ends them all.
export function reconnectingSenders(port, count, addressOf, start) {
  const tally = { opened: 0, answered: {}, cut: 0, sent: 0 };
  const sockets = new Set();
  let running = true;
  const open = (i) => {
    if (!running) return;
    const socket = connectSocket({ host: "127.0.0.1", port, localAddress: addressOf(i) });
    const state = { sent: 0, answered: false };
    tally.opened++;
    sockets.add(socket);
    let received = "";
    socket.on("connect", () => start(socket, state));
    socket.on("data", (chunk) => {
      received += chunk.toString("latin1");
      state.answered = true;
    });
    socket.on("error", () => {});
    socket.on("close", () => {
      sockets.delete(socket);
      tally.sent += state.sent;
      countAnswer(tally, received);
      setImmediate(() => open(i));
    });
  };
  for (let i = 0; i < count; i++) open(i);
  return {
    tally,
    stop() {
      running = false;
      for (const socket of sockets) socket.destroy();
    },
  };
}
