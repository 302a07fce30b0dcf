#!/usr/bin/env python3
"""Reads during back-to-back saves: wrk on a read route while idle and while one
client saves without pause, side by side in one run. Also the competitor list
with gzip against plain, its If-None-Match repeat, and the server's RSS with
500 Socket.IO connections open (WebSocket, answering the server's pings).

Usage: stall.py --base http://127.0.0.1:PORT --pid SERVER_PID [--lifters 1000]
"""
import argparse
import base64
import http.client
import json
import os
import re
import selectors
import socket
import subprocess
import threading
import time
import urllib.parse


def connect(base):
    u = urllib.parse.urlparse(base)
    return http.client.HTTPConnection(u.hostname, u.port, timeout=60)


class Client:
    def __init__(self, base):
        self.base = base
        self.conn = connect(base)
        self.cookie = None

    def call(self, method, path, body=None, headers=None):
        h = {"Content-Type": "application/json"}
        if self.cookie:
            h["Cookie"] = self.cookie
        if headers:
            h.update(headers)
        data = json.dumps(body).encode() if body is not None else None
        self.conn.request(method, path, body=data, headers=h)
        r = self.conn.getresponse()
        payload = r.read()
        for k, v in r.getheaders():
            if k.lower() == "set-cookie":
                self.cookie = v.split(";", 1)[0]
        return r.status, payload, dict((k.lower(), v) for k, v in r.getheaders())


def wrk(url, seconds, threads, connections, headers=()):
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency"]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [url], capture_output=True, text=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    def pct(p):
        m = re.search(rf"\s{p}%\s+([\d.]+)(us|ms|s)\b", out)
        if not m:
            return float("nan")
        v, unit = float(m.group(1)), m.group(2)
        return v / 1000 if unit == "us" else (v * 1000 if unit == "s" else v)
    return rate, pct(50), pct(99)


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def ws_send_text(sock, text):
    # A client's frames are masked (RFC 6455); our texts are short.
    data = text.encode()
    mask = os.urandom(4)
    sock.sendall(bytes([0x81, 0x80 | len(data)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


def open_sockets(base, count):
    """Opens `count` Socket.IO connections over WebSocket and keeps them alive
    (a thread answers each ping) until the returned event is set."""
    u = urllib.parse.urlparse(base)
    socks = []
    for _ in range(count):
        s = socket.create_connection((u.hostname, u.port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall((f"GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: {u.hostname}\r\n"
                   f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError("socket closed during the handshake")
            head += chunk
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise RuntimeError(head.split(b"\r\n", 1)[0].decode())
        ws_send_text(s, "40")
        s.setblocking(False)
        socks.append(s)
    stop = threading.Event()

    def pump():
        sel = selectors.DefaultSelector()
        for s in socks:
            sel.register(s, selectors.EVENT_READ)
        while not stop.is_set():
            for key, _ in sel.select(timeout=0.2):
                try:
                    data = key.fileobj.recv(65536)
                except (BlockingIOError, ConnectionError):
                    continue
                # An Engine.IO ping ("2") in a small unmasked text frame.
                if b"\x81\x012" in data:
                    key.fileobj.setblocking(True)
                    ws_send_text(key.fileobj, "3")
                    key.fileobj.setblocking(False)
        for s in socks:
            s.close()

    t = threading.Thread(target=pump, daemon=True)
    t.start()
    return stop


def saver(base, ids, stop, stats):
    c = Client(base)
    c.call("POST", "/api/login", {"username": "admin", "password": ADMIN_PASSWORD})
    n = 0
    times = []
    while not stop.is_set():
        cid = ids[n % len(ids)]
        t0 = time.perf_counter()
        status, _, _ = c.call("PATCH", f"/api/competitor/{cid}", {"first_name": f"Nostaja{n}"})
        times.append((time.perf_counter() - t0) * 1000)
        if status >= 300:
            stats["errors"] = stats.get("errors", 0) + 1
        n += 1
    stats["saves"] = n
    stats["times"] = times


ADMIN_PASSWORD = "bench-admin-password-1234"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--base", required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--lifters", type=int, default=1000)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--connections", type=int, default=16)
    ap.add_argument("--sockets", type=int, default=500)
    a = ap.parse_args()

    c = Client(a.base)
    s, body, _ = c.call("POST", "/api/login", {"username": "admin", "password": ADMIN_PASSWORD})
    assert s == 200, body
    t0 = time.perf_counter()
    ids = []
    for i in range(a.lifters):
        s, body, _ = c.call("POST", "/api/quick_competitor", {
            "first_name": f"Nostaja{i}", "last_name": f"Numero{i}", "club_name": f"Seura{i % 40}",
            "squat_start": 100 + i % 80, "bench_start": 70 + i % 50, "deadlift_start": 150 + i % 90,
            "lot_no": i + 1})
        assert s < 300, body
        ids.append(json.loads(body)["competitor"]["id"])
    created = time.perf_counter() - t0
    print(f"created {a.lifters} lifters through the API in {created:.1f} s "
          f"({created / a.lifters * 1000:.1f} ms per create); RSS {rss_mb(a.pid):.0f} MB")

    sockets_done = open_sockets(a.base, a.sockets)
    print(f"opened {a.sockets} Socket.IO connections; RSS {rss_mb(a.pid):.0f} MB")

    health = f"{a.base}/api/health"
    comps = f"{a.base}/api/competitors"
    W = dict(seconds=a.seconds, threads=a.threads, connections=a.connections)
    wrk(health, 1, a.threads, a.connections)  # warm-up
    idle_h = wrk(health, **W)
    idle_c = wrk(comps, **W)
    gz_c = wrk(comps, headers=["Accept-Encoding: gzip"], **W)
    print(f"rss after list load (10 s) with the sockets open: {rss_mb(a.pid):.0f} MB (target < 80 MB)")

    results = {}
    for name, url in (("health", health), ("competitors", comps)):
        stop = threading.Event()
        stats = {}
        t = threading.Thread(target=saver, args=(a.base, ids, stop, stats))
        t.start()
        time.sleep(0.5)
        busy = wrk(url, **W)
        stop.set()
        t.join()
        times = sorted(stats["times"])
        results[name] = (busy, stats["saves"], times[len(times) // 2] if times else float("nan"), stats.get("errors", 0))

    def line(label, idle, busy):
        print(f"{label:<28} idle {idle[0]:>9.0f} req/s (p50 {idle[1]:.2f} ms, p99 {idle[2]:.2f} ms) | "
              f"saving {busy[0]:>9.0f} req/s (p50 {busy[1]:.2f} ms, p99 {busy[2]:.2f} ms) | "
              f"ratio {busy[0] / idle[0]:.2f} (target >= 0.80)")
    line("GET /api/health", idle_h, results["health"][0])
    line("GET /api/competitors", idle_c, results["competitors"][0])
    for name in ("health", "competitors"):
        _, saves, p50, errors = results[name]
        print(f"  saver during {name}: {saves} saves in {a.seconds} s, p50 {p50:.1f} ms per PATCH, {errors} errors")
    print(f"GET /api/competitors gzip {gz_c[0]:.0f} req/s vs plain {idle_c[0]:.0f} req/s: "
          f"ratio {gz_c[0] / idle_c[0]:.2f} (target >= 0.90)")

    c2 = Client(a.base)
    s1, b1, h1 = c2.call("GET", "/api/competitors", headers={"Accept-Encoding": "gzip"})
    s2, b2, h2 = c2.call("GET", "/api/competitors",
                         headers={"Accept-Encoding": "gzip", "If-None-Match": h1.get("etag", "")})
    print(f"list: {len(b1)} bytes gzip ({h1.get('content-encoding')}), ETag {h1.get('etag')}; "
          f"repeat with If-None-Match -> {s2} ({len(b2)} bytes)")
    print(f"RSS at the end: {rss_mb(a.pid):.0f} MB (target < 80 MB)")
    sockets_done.set()


if __name__ == "__main__":
    main()
