// The reference: a Node socket.io 4 server with the same trigger route as our
// test server (POST /test/emit {"event","payload"} broadcasts). Prints its port.
import { createServer } from "node:http";
import { Server } from "socket.io";

const http = createServer((req, res) => {
  if (req.method !== "POST" || req.url !== "/test/emit") {
    res.writeHead(404).end();
    return;
  }
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
    io.emit(body.event, body.payload);
    res.writeHead(200, { "Content-Type": "application/json" }).end('{"ok":true}');
  });
});
const io = new Server(http, { transports: ["websocket", "polling"], pingInterval: 25000, pingTimeout: 20000 });
http.listen(0, "127.0.0.1", () => console.log(http.address().port));
