// A worker thread of fair_bounds.mjs: `count` WebSockets over TLS from the
// `addresses` in turn, each opening its Engine.IO session and connecting the
// Socket.IO namespace, then never reading again. Its own thread, so that the
// TLS work of a thousand sockets does not delay the reading client measured
// in the main one.
//
// The meet's pushes are notices of a hundred bytes: the ~4 MB that the kernel
// lets pile up between the program and a peer that does not read would take
// them hours to fill. So each peer, once paused, also sends pings (up to
// `fillBytes`, half again the ~4 MB) that the program answers with pongs it
// cannot deliver.
//
// Posts {opened: {key, pausedAt}} for each peer (key: its address and port as
// /proc/net/tcp spells the far end of the program's side; pausedAt: ms since
// the epoch), {ready: {refused}} once all are open; on any message, {filledMb} (the pings
// taken) and ends all.
import { parentPort, workerData } from "node:worker_threads";
import { performance } from "node:perf_hooks";
import { setTimeout as sleep } from "node:timers/promises";
import { frame, openWebSocket, serverFrames } from "./raw_websocket.mjs";

const { port, count, addresses, fillBytes } = workerData;
const now = () => performance.timeOrigin + performance.now();
const hex = (n, width) => n.toString(16).toUpperCase().padStart(width, "0");
const procKey = (address, localPort) =>
  address.split(".").map(Number).reverse().map((b) => hex(b, 2)).join("") + ":" + hex(localPort, 4);

const pings = Buffer.concat(Array.from({ length: 500 }, () => frame(0x9, Buffer.alloc(125, 0x61))));
const sockets = [];
const fills = [];
let refused = 0;
let filled = 0;

// Pings while the program takes them. A program that stops reading a peer
// while its writes to it are stuck leaves the chunk waiting; should the
// kernel take its writes again (another connection's buffers freed), it
// reads on and the pongs fill the room made.
async function fill(socket) {
  let sent = 0;
  while (sent < fillBytes && !socket.destroyed) {
    if (!socket.write(pings)) {
      const drained = await new Promise((resolve) => {
        socket.once("drain", () => resolve(true));
        socket.once("close", () => resolve(false));
      });
      if (!drained) break;
    }
    sent += pings.length;
    filled += pings.length;
  }
}

async function open(address) {
  const ws = await openWebSocket(port, "/socket.io/?EIO=4&transport=websocket", address, { tls: true }).catch(() => null);
  if (!ws || ws.status !== 101) {
    refused++;
    ws?.socket.destroy();
    return;
  }
  const { socket, rest } = ws;
  sockets.push(socket);
  // The namespace's connect ("40"), then its answer ("40{sid}").
  const connected = new Promise((resolve) => {
    const reader = serverFrames((opcode, payload) => {
      const text = payload.toString();
      if (opcode === 0x1 && text.startsWith("0")) socket.write(frame(0x1, Buffer.from("40")));
      if (opcode === 0x1 && text.startsWith("40")) resolve(true);
    });
    socket.on("data", reader);
    socket.once("close", () => resolve(false));
    reader(rest);
  });
  if (!(await Promise.race([connected, sleep(10000).then(() => false)]))) {
    refused++;
    socket.destroy();
    return;
  }
  socket.removeAllListeners("data");
  socket.pause();
  const key = procKey(address, socket.localPort);
  parentPort.postMessage({ opened: { key, pausedAt: now() } });
  fills.push(fill(socket));
}

// Opened 50 at a time; each fills while the next are opened.
for (let i = 0; i < count; i += 50) {
  const batch = Array.from({ length: Math.min(50, count - i) }, (_, j) => addresses[(i + j) % addresses.length]);
  await Promise.all(batch.map((address) => open(address).catch(() => refused++)));
}
parentPort.postMessage({ ready: { refused } });
parentPort.once("message", () => {
  parentPort.postMessage({ filledMb: filled / 2 ** 20 });
  for (const socket of sockets) socket.destroy();
  process.exit(0);
});
