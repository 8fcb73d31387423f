#!/usr/bin/env python3
"""Sends across hosts through a NATS JetStream hub, whole process: `kiv send`
on one host until the row is in the target's spool on the other, against the
same sends to a perch of the sending host, and an idle bridge's CPU.

    hub_latency.py --kiv PATH/TO/kiv --out FILE.json [--messages N]

Two hosts are two HOMEs on this machine, each with its bridge (`kiv hub
run`), on one nats-server (JetStream, a temporary store) started here on a
free loopback port. For 1 and 16 concurrent senders, N messages each way:
from just before `kiv send` starts to the row being seen in the target's
spool (a reader polls it every millisecond). Then 10 s with nothing to
carry: the bridge's CPU ticks (/proc/PID/stat) and wake-ups (voluntary
context switches of its threads), with 10 open perches. Writes
{"rows": [...], "idle": {...}} to --out and prints it. Exits 77 when
nats-server is not installed.
"""
import argparse
import json
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.05)
    return check()


class Host:
    def __init__(self, kiv, root, name, url):
        self.kiv_path, self.name = kiv, name
        self.home = os.path.join(root, name)
        os.makedirs(self.home)
        self.env = dict(os.environ, HOME=self.home)
        self.env.pop("KIV", None)
        self.run("init")
        self.run("hub", "join", url, "--host", name, "--workspace", "bench")
        self.bridge = None

    def run(self, *args, check=True):
        r = subprocess.run([self.kiv_path, *args], env=self.env, capture_output=True, text=True, timeout=60)
        if check and r.returncode != 0:
            raise RuntimeError(f"kiv {' '.join(args)}: {r.stderr}")
        return r

    def start_bridge(self):
        self.bridge = subprocess.Popen([self.kiv_path, "hub", "run"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop_bridge(self):
        if self.bridge:
            self.bridge.terminate()
            self.bridge.wait(10)

    def spool(self, agent):
        return os.path.join(self.home, ".claude", "vantle", "kivery", agent, "spool.db")

    def knows(self, agent):
        r = self.run("hub", "agents", "--json", check=False)
        try:
            return any(a.get("id") == agent for a in json.loads(r.stdout))
        except ValueError:
            return False


class SpoolClock(threading.Thread):
    """Records when each body appears in a spool (time.monotonic())."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path, self.seen, self.stop, self.ready = path, {}, False, False

    def run(self):
        last = None  # rows already there are not this run's
        db = None
        while not self.stop:
            try:
                if db is None:
                    db = sqlite3.connect(f"file:{self.path}?mode=ro", uri=True, timeout=1)
                if last is None:
                    last = db.execute("SELECT COALESCE(MAX(id), 0) FROM messages").fetchone()[0]
                    self.ready = True
                rows = db.execute("SELECT id, body FROM messages WHERE id > ?", (last,)).fetchall()
                now = time.monotonic()
                for rid, body in rows:
                    self.seen.setdefault(body, now)
                    last = max(last, rid)
            except sqlite3.Error:
                db = None
            time.sleep(0.001)


def measure(sender, target_host, target, senders, messages, tag):
    clock = SpoolClock(target_host.spool(target))
    clock.start()
    wait_until(lambda: clock.ready, 10)
    started = {}

    def send(k):
        for i in range(messages):
            body = f"{tag}-{k}-{i}"
            started[body] = time.monotonic()
            sender.run("send", "--from", "bencher", target, body)

    t0 = time.monotonic()
    threads = [threading.Thread(target=send, args=(k,)) for k in range(senders)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wait_until(lambda: len(clock.seen) >= len(started), 60)
    elapsed = time.monotonic() - t0
    clock.stop = True
    clock.join()
    lat = sorted((clock.seen[b] - s) * 1000 for b, s in started.items() if b in clock.seen)
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] if lat else None
    return {"senders": senders, "sent": len(started), "stored": len(lat),
            "p50_ms": statistics.median(lat) if lat else None, "p99_ms": p99,
            "per_s": len(lat) / elapsed if elapsed > 0 else None}


def idle(host):
    pid = host.bridge.pid

    def ticks():
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def wakes():
        total = 0
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        return total

    t, w = ticks(), wakes()
    time.sleep(10)
    return {"seconds": 10, "ticks": ticks() - t, "ticks_per_s": os.sysconf("SC_CLK_TCK"),
            "wakeups": wakes() - w}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kiv", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--messages", type=int, default=50)
    args = parser.parse_args()
    server = shutil.which("nats-server")
    if not server:
        print("hub_latency.py: nats-server is not installed", file=sys.stderr)
        return 77
    root = tempfile.mkdtemp(prefix="kiv-hub-bench-")
    port = free_port()
    nats = subprocess.Popen([server, "-js", "-sd", os.path.join(root, "js"), "-a", "127.0.0.1", "-p", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    holder = subprocess.Popen(["sleep", "3600"])
    hosts = []
    try:
        url = f"nats://127.0.0.1:{port}"
        if not wait_until(lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, 10):
            raise RuntimeError("nats-server did not start")
        a, b = Host(args.kiv, root, "hosta", url), Host(args.kiv, root, "hostb", url)
        hosts = [a, b]
        a.run("perch", "open", "near", "--pid", str(holder.pid))
        b.run("perch", "open", "far", "--pid", str(holder.pid))
        for i in range(9):
            b.run("perch", "open", f"idle{i}", "--pid", str(holder.pid))
        a.start_bridge()
        b.start_bridge()
        if not wait_until(lambda: a.knows("far"), 20):
            raise RuntimeError("the hosts did not see each other")
        rows = []
        for senders in (1, 16):
            per = max(1, args.messages // senders) if senders > 1 else args.messages
            rows.append(dict(measure(a, a, "near", senders, per, f"local{senders}"), path="one host"))
            rows.append(dict(measure(a, b, "far", senders, per, f"hub{senders}"), path="across the hub"))
        time.sleep(2)  # what the sends left settles
        result = {"rows": rows, "idle": idle(b)}
        with open(args.out, "w") as f:
            json.dump(result, f)
        print(json.dumps(result, indent=1))
        return 0
    finally:
        for h in hosts:
            h.stop_bridge()
        holder.kill()
        nats.terminate()
        nats.wait(10)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
