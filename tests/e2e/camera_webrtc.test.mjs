// The cameras' WebRTC signalling end to end over the official Socket.IO
// client: a camera phone paired and bound by the desk registers as the
// publisher of its device, viewers open watches, descriptions and ICE
// candidates are relayed to the other end only, and the ends hear when the
// other one leaves. A restart forgets every registration.
// ctest passes the program in RAKTO_BINARY.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { io } from "socket.io-client";
import { connect, nextEvent, pairedCamera, startServer, within } from "./harness.mjs";

const PHONE = "phone-e2e-webrtc-01";
const UNAPPROVED = "phone-e2e-unknown-01";

const status = (socket, wanted) => nextEvent(socket, "camera_webrtc_status", (p) => p.status === wanted);

test("cameras publish, viewers watch, descriptions and candidates are relayed with their bounds", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-webrtc-e2e-"));
  let server = await startServer(data);
  const sockets = [];
  const open = async () => {
    const socket = await connect(server.url);
    sockets.push(socket);
    return socket;
  };
  try {
    const token = await pairedCamera(server.url, PHONE);

    const viewer = await open();
    // No publisher yet: waiting, and no watch is opened.
    let got = status(viewer, "waiting");
    viewer.emit("camera_webrtc_watch", { device_id: PHONE });
    assert.deepEqual(await within(5000, got, "waiting"),
      { status: "waiting", device_id: PHONE, message: "Odotetaan kameran WebRTC-lähetystä." });

    const camera = await open();
    got = status(camera, "error");
    camera.emit("camera_webrtc_register", { device_id: UNAPPROVED, publisher_token: token });
    assert.equal((await within(5000, got, "unapproved")).code, "CAMERA_DEVICE_NOT_APPROVED");
    got = status(camera, "error");
    camera.emit("camera_webrtc_register", { device_id: PHONE });
    assert.equal((await within(5000, got, "no token")).code, "CAMERA_AUTH_REQUIRED");
    got = status(camera, "registered");
    camera.emit("camera_webrtc_register", { device_id: PHONE, publisher_token: token });
    await within(5000, got, "registered");

    // A second register from another connection takes over.
    const camera2 = await open();
    const replaced = status(camera, "replaced");
    got = status(camera2, "registered");
    camera2.emit("camera_webrtc_register", { device_id: PHONE, publisher_token: token });
    await within(5000, got, "second registered");
    assert.equal((await within(5000, replaced, "replaced")).message, "Toinen selain otti tämän kameratunnuksen käyttöön.");

    // A watch: the camera is asked, the viewer connects.
    const requested = nextEvent(camera2, "camera_webrtc_watch_requested");
    got = status(viewer, "connecting");
    viewer.emit("camera_webrtc_watch", { device_id: PHONE });
    const connecting = await within(5000, got, "connecting");
    const watchId = connecting.watch_id;
    assert.match(watchId, /^[0-9a-f]{32}$/);
    assert.deepEqual(await within(5000, requested, "requested"), { watch_id: watchId, device_id: PHONE });

    // An offer whose sdp is text is no watch; an answer from the camera is not its to send.
    got = status(camera2, "error");
    camera2.emit("camera_webrtc_offer", { watch_id: watchId, sdp: "v=0" });
    assert.equal((await within(5000, got, "text sdp")).code, "WATCH_NOT_FOUND");
    got = status(camera2, "error");
    camera2.emit("camera_webrtc_answer", { watch_id: watchId, sdp: { type: "answer", sdp: "v=0" } });
    assert.equal((await within(5000, got, "answer from camera")).code, "WATCH_FORBIDDEN");

    // 131072 characters of JSON text are relayed, one more is too large.
    const sized = (chars) => {
      const sdp = { type: "offer", sdp: "" };
      sdp.sdp = "x".repeat(chars - JSON.stringify(sdp).length);
      return sdp;
    };
    const offered = nextEvent(viewer, "camera_webrtc_offer");
    camera2.emit("camera_webrtc_offer", { watch_id: watchId, sdp: sized(131072) });
    const relayed = await within(5000, offered, "offer");
    assert.equal(JSON.stringify(relayed.sdp).length, 131072);
    assert.equal(relayed.device_id, PHONE);
    got = status(camera2, "error");
    camera2.emit("camera_webrtc_offer", { watch_id: watchId, sdp: sized(131073) });
    assert.deepEqual(await within(5000, got, "too large"),
      { status: "error", code: "SDP_TOO_LARGE", message: "WebRTC-kuvaus on liian suuri." });

    // The answer and candidates go to the other end; an oversized candidate vanishes.
    const answered = nextEvent(camera2, "camera_webrtc_answer");
    viewer.emit("camera_webrtc_answer", { watch_id: watchId, sdp: { type: "answer", sdp: "v=0 ä" } });
    assert.deepEqual((await within(5000, answered, "answer")).sdp, { type: "answer", sdp: "v=0 ä" });
    const ice = nextEvent(viewer, "camera_webrtc_ice");
    camera2.emit("camera_webrtc_ice", { watch_id: watchId, candidate: { candidate: "a" } });
    assert.deepEqual(await within(5000, ice, "ice"), { watch_id: watchId, candidate: { candidate: "a" } });
    const big = { candidate: "" };
    big.candidate = "c".repeat(16385 - JSON.stringify(big).length);
    // The viewer's events run in order: the next candidate the camera gets is the small one.
    const small = nextEvent(camera2, "camera_webrtc_ice");
    viewer.emit("camera_webrtc_ice", { watch_id: watchId, candidate: big });
    viewer.emit("camera_webrtc_ice", { watch_id: watchId, candidate: { candidate: "small" } });
    assert.deepEqual((await within(5000, small, "small ice")).candidate, { candidate: "small" });
    const third = await open();
    got = status(third, "error");
    third.emit("camera_webrtc_ice", { watch_id: watchId, candidate: { candidate: "a" } });
    assert.equal((await within(5000, got, "third ice")).code, "WATCH_FORBIDDEN");

    // The viewer goes: the camera hears its watch stopped.
    const stopped = nextEvent(camera2, "camera_webrtc_watch_stopped");
    viewer.disconnect();
    assert.deepEqual(await within(5000, stopped, "viewer gone"), { watch_id: watchId });

    // Watches are bounded per viewer connection.
    const greedy = await open();
    for (let i = 0; i < 4; i += 1) {
      got = status(greedy, "connecting");
      greedy.emit("camera_webrtc_watch", { device_id: PHONE });
      await within(5000, got, `watch ${i + 1}`);
    }
    got = status(greedy, "error");
    greedy.emit("camera_webrtc_watch", { device_id: PHONE });
    assert.deepEqual(await within(5000, got, "fifth watch"),
      { status: "error", code: "WATCH_LIMIT", message: "Liian monta avointa katselua." });

    // The camera goes: every viewer hears it is offline.
    const offline = status(greedy, "offline");
    camera2.disconnect();
    const gone = await within(5000, offline, "camera gone");
    assert.equal(gone.message, "Kameran WebRTC-yhteys katkesi.");
    assert.equal(gone.device_id, PHONE);
    got = status(greedy, "waiting");
    greedy.emit("camera_webrtc_watch", { device_id: PHONE });
    await within(5000, got, "no publisher after the camera left");

    // A restart keeps nothing of the signalling.
    for (const socket of sockets) socket.disconnect();
    sockets.length = 0;
    await server.stop();
    server = await startServer(data);
    const after = await open();
    got = status(after, "waiting");
    after.emit("camera_webrtc_watch", { device_id: PHONE });
    await within(5000, got, "waiting after restart");
  } finally {
    for (const socket of sockets) socket.disconnect();
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});

// A description inside its limit in two-byte characters is larger than the
// transport's old message limit: it must still reach the signalling, which
// relays it, or answers SDP_TOO_LARGE past it with the connection left open,
// over either transport.
test("a description at its limit in non-ASCII characters crosses WebSocket and polling", async () => {
  const data = mkdtempSync(join(tmpdir(), "rakto-webrtc-e2e-"));
  const server = await startServer(data);
  const sockets = [];
  const open = async (transports) => {
    const socket = io(server.url, { transports, reconnection: false, forceNew: true });
    sockets.push(socket);
    await new Promise((resolve, reject) => {
      socket.once("connect", resolve);
      socket.once("connect_error", reject);
    });
    return socket;
  };
  // An sdp whose compact JSON text has `chars` characters, nearly all "ä".
  const sized = (chars) => {
    const sdp = { type: "offer", sdp: "" };
    sdp.sdp = "ä".repeat(chars - JSON.stringify(sdp).length);
    return sdp;
  };
  try {
    const token = await pairedCamera(server.url, PHONE);
    const viewer = await connect(server.url);
    sockets.push(viewer);

    for (const transport of ["websocket", "polling"]) {
      const camera = await open([transport]);
      let got = status(camera, "registered");
      camera.emit("camera_webrtc_register", { device_id: PHONE, publisher_token: token });
      await within(5000, got, `${transport}: registered`);
      got = status(viewer, "connecting");
      viewer.emit("camera_webrtc_watch", { device_id: PHONE });
      const watchId = (await within(5000, got, `${transport}: connecting`)).watch_id;

      const offered = nextEvent(viewer, "camera_webrtc_offer");
      const largest = sized(131071);
      const payload = { watch_id: watchId, sdp: largest };
      // Its packet ("42" and the event) is larger than 256 KiB.
      assert.ok(Buffer.byteLength(JSON.stringify(["camera_webrtc_offer", payload])) + 2 > 256 * 1024);
      camera.emit("camera_webrtc_offer", payload);
      assert.deepEqual((await within(10000, offered, `${transport}: offer`)).sdp, largest);

      got = status(camera, "error");
      camera.emit("camera_webrtc_offer", { watch_id: watchId, sdp: sized(131074) });
      assert.equal((await within(10000, got, `${transport}: too large`)).code, "SDP_TOO_LARGE");
      // Still connected: the next description goes through.
      const small = nextEvent(viewer, "camera_webrtc_offer");
      camera.emit("camera_webrtc_offer", { watch_id: watchId, sdp: { type: "offer", sdp: "v=0" } });
      assert.equal((await within(5000, small, `${transport}: after`)).sdp.sdp, "v=0");
      assert.ok(camera.connected);
      camera.disconnect();
    }
  } finally {
    for (const socket of sockets) socket.disconnect();
    await server.stop();
    rmSync(data, { recursive: true, force: true });
  }
});
