// Raw WebSocket clients for the benchmarks that must send what the official
// client never would: frames written by hand, over sockets from a chosen address.
import { once } from "node:events";
import { connect as connectSocket } from "node:net";
import { connect as connectTls } from "node:tls";

// One client frame (masked with a zero key, so that one payload buffer
// serves every connection): its header, to be written before the payload.
export function frameHeader(opcode, size, fin = true) {
  const head = [(fin ? 0x80 : 0) | opcode];
  if (size < 126) {
    head.push(0x80 | size);
  } else if (size <= 0xffff) {
    head.push(0x80 | 126, size >> 8, size & 0xff);
  } else {
    head.push(0x80 | 127, 0, 0, 0, 0, (size >>> 24) & 0xff, (size >> 16) & 0xff, (size >> 8) & 0xff, size & 0xff);
  }
  return Buffer.concat([Buffer.from(head), Buffer.alloc(4)]);
}
export const frame = (opcode, payload) => Buffer.concat([frameHeader(opcode, payload.length), payload]);

// A WebSocket's handshake over a raw socket from `localAddress` (over TLS
// with `tls`, trusting whatever certificate the server shows); answers the
// status and the bytes that followed the answer's head.
export async function openWebSocket(port, target, localAddress = "127.0.0.1", { tls = false } = {}) {
  const socket = tls
    ? connectTls({ port, host: "127.0.0.1", localAddress, rejectUnauthorized: false })
    : connectSocket({ port, host: "127.0.0.1", localAddress });
  socket.setNoDelay(true);
  socket.on("error", () => {});
  await once(socket, tls ? "secureConnect" : "connect");
  socket.write(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  let received = Buffer.alloc(0);
  let closed = false;
  socket.once("close", () => (closed = true));
  while (received.indexOf("\r\n\r\n") < 0 && !closed) {
    const chunk = await new Promise((resolve) => {
      const take = (data) => {
        socket.off("close", end);
        resolve(data);
      };
      const end = () => {
        socket.off("data", take);
        resolve(null);
      };
      socket.once("data", take);
      socket.once("close", end);
    });
    if (!chunk) break;
    received = Buffer.concat([received, chunk]);
  }
  const end = received.indexOf("\r\n\r\n");
  const status = end < 0 ? 0 : Number(received.subarray(0, end).toString("latin1").split(" ")[1]);
  return { socket, status, rest: end < 0 ? Buffer.alloc(0) : received.subarray(end + 4) };
}

// The text of the first server frame in `bytes` (short frames only: the open packet).
export function firstText(bytes) {
  let size = bytes[1] & 0x7f;
  let offset = 2;
  if (size === 126) {
    size = bytes.readUInt16BE(2);
    offset = 4;
  }
  return bytes.length >= offset + size ? bytes.subarray(offset, offset + size).toString("utf8") : null;
}

// Server frames from a stream of chunks: (opcode, payload) for each.
export function serverFrames(onFrame) {
  let pending = Buffer.alloc(0);
  return (chunk) => {
    pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
    for (;;) {
      if (pending.length < 2) return;
      let size = pending[1] & 0x7f;
      let offset = 2;
      if (size === 126) {
        if (pending.length < 4) return;
        size = pending.readUInt16BE(2);
        offset = 4;
      } else if (size === 127) {
        if (pending.length < 10) return;
        size = Number(pending.readBigUInt64BE(2));
        offset = 10;
      }
      if (pending.length < offset + size) return;
      const opcode = pending[0] & 0x0f;
      const payload = pending.subarray(offset, offset + size);
      pending = pending.subarray(offset + size);
      onFrame(opcode, payload);
    }
  };
}
