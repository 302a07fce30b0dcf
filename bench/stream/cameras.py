#!/usr/bin/env python3
"""The stream benchmark's meet and cameras.

  cameras.py seed  --base URL --password PW --lifters 1000 --cameras 30 --out cameras.json
  cameras.py beat  --cameras cameras.json --base URL [--seconds 20] [--interval 2] [--once]

`seed` logs in as the administrator, creates the lifters through the API,
pairs the camera phones (role camera, each through its own pairing link),
registers each to an angle and writes their device ids and tokens. `beat`
sends every camera's heartbeat with its Bearer token every `interval`
seconds (the same report each time, as a phone that changes nothing does)
and prints the count, failures and latency percentiles.
"""

import argparse
import http.client
import json
import sys
import threading
import time
from urllib.parse import urlparse, parse_qs

# The open classes of both sexes: a meet's lifters spread over 16 categories.
CLASSES = [f"M_Miehet_{w}_PL" for w in (59, 66, 74, 83, 93, 105, 120, 999)] + \
          [f"N_Naiset_{w}_PL" for w in (47, 52, 57, 63, 69, 76, 84, 999)]
ANGLES = ["front_diagonal", "rear_high", "front", "side", "walk_in", "backstage", "audience"]


class Client:
    def __init__(self, base):
        u = urlparse(base)
        self.base = base
        self.conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
        self.cookie = ""

    def call(self, method, path, body=None, headers=None):
        h = {"Origin": self.base}
        if self.cookie:
            h["Cookie"] = self.cookie
        data = None
        if body is not None:
            data = json.dumps(body)
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        self.conn.request(method, path, body=data, headers=h)
        r = self.conn.getresponse()
        text = r.read()
        cookie = r.getheader("Set-Cookie")
        if cookie:
            self.cookie = cookie.split(";")[0]
        return r.status, text


def seed(a):
    c = Client(a.base)
    s, body = c.call("POST", "/api/login", {"username": "admin", "password": a.password})
    assert s == 200, body
    t0 = time.perf_counter()
    for i in range(a.lifters):
        s, body = c.call("POST", "/api/quick_competitor", {
            "first_name": f"Nostaja{i}", "last_name": f"Numero{i}", "club_name": f"Seura{i % 40}",
            "category_id": CLASSES[i % len(CLASSES)],
            "gender": "male" if CLASSES[i % len(CLASSES)].startswith("M") else "female",
            "squat_start": 100 + i % 80, "bench_start": 70 + i % 50, "deadlift_start": 150 + i % 90,
            "lot_no": i + 1})
        assert s < 300, body
    print(f"created {a.lifters} lifters in {time.perf_counter() - t0:.1f} s", flush=True)
    cameras = []
    for i in range(a.cameras):
        s, body = c.call("POST", "/api/companion/pairings", {"role": "camera"})
        assert s == 201, body
        token = parse_qs(urlparse(json.loads(body)["deep_link"]).query)["token"][0]
        device = f"bench-camera-{i:04d}"
        s, body = c.call("POST", f"/api/companion/pairings/{token}/claim", {"device_id": device})
        assert s == 200, body
        device_token = json.loads(body)["device_token"]
        s, body = c.call("POST", "/api/camera_companions/register",
                         {"device_id": device, "camera_id": ANGLES[i % len(ANGLES)]})
        assert s == 200, body
        cameras.append({"device_id": device, "token": device_token})
    with open(a.out, "w") as f:
        json.dump(cameras, f)
    print(f"paired and registered {a.cameras} cameras", flush=True)


def beat(a):
    with open(a.cameras) as f:
        cameras = json.load(f)
    latencies = []
    failures = [0]
    lock = threading.Lock()
    ends = time.monotonic() + a.seconds

    def run(index, camera):
        c = Client(a.base)
        body = {"device_id": camera["device_id"], "publish_url": f"webrtc://{camera['device_id']}",
                "quality_preset": "720p", "session_id": "bench", "display_name": camera["device_id"],
                "media_profile": {"width": 1280, "height": 720, "frame_rate": 30}}
        headers = {"Authorization": f"Bearer {camera['token']}", "User-Agent": "RaktoBenchCamera/1.0"}
        # Cameras do not beat in step: spread the first beats over one interval.
        time.sleep(0 if a.once else index * a.interval / len(cameras))
        next_at = time.monotonic()
        while True:
            t0 = time.perf_counter()
            status, text = c.call("POST", "/api/camera_companion/heartbeat", body, headers)
            with lock:
                latencies.append((time.perf_counter() - t0) * 1000)
                if status != 200:
                    failures[0] += 1
                    print(f"heartbeat {camera['device_id']}: {status} {text[:200]!r}", file=sys.stderr)
            if a.once or time.monotonic() >= ends:
                return
            next_at += a.interval
            time.sleep(max(0.0, next_at - time.monotonic()))

    threads = [threading.Thread(target=run, args=(i, cam)) for i, cam in enumerate(cameras)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    latencies.sort()
    pct = lambda p: latencies[min(len(latencies) - 1, int(p / 100 * len(latencies)))]
    print(f"heartbeats: {len(latencies)} from {len(cameras)} cameras, {failures[0]} failed; "
          f"p50 {pct(50):.1f} ms, p99 {pct(99):.1f} ms, max {latencies[-1]:.1f} ms", flush=True)
    return 1 if failures[0] else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["seed", "beat"])
    ap.add_argument("--base", required=True)
    ap.add_argument("--password", default="")
    ap.add_argument("--lifters", type=int, default=1000)
    ap.add_argument("--cameras", default="30")
    ap.add_argument("--out", default="cameras.json")
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--interval", type=float, default=2)
    ap.add_argument("--once", action="store_true")
    a = ap.parse_args()
    if a.mode == "seed":
        a.cameras = int(a.cameras)
        seed(a)
        return 0
    return beat(a)


if __name__ == "__main__":
    sys.exit(main())
