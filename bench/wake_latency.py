#!/usr/bin/env python3
"""Wake-up latency of an idle interactive Claude Code session, whole process,
with the real CLI (the version scripts/install-deps installs) against the
tests' scripted model server, in a network namespace with only loopback.

    wake_latency.py --kiv PATH/TO/kiv --claude-version VERSION --out FILE.json [--wakes N]

Each of N rounds waits until the session is idle with its waiter blocked,
runs `kiv send`, and measures
  - wake: from `kiv send` returning to the model server receiving the request
    that carries the message;
  - kiv: from the perch's `.has-messages` marker being written (inotify) to
    the waiter's exit (pidfd): kiv's own part of the wake.
Writes {"wake_ms": [...], "kiv_ms": [...], "wake_median_ms", "kiv_median_ms"}
to --out and prints the medians. Exits 77 when the CLI or the namespace
cannot be had.
"""
import argparse
import ctypes
import json
import os
import select
import statistics
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import claude_harness as harness  # noqa: E402

IN_CLOSE_WRITE, IN_ATTRIB, IN_CREATE, IN_MOVED_TO = 0x8, 0x4, 0x100, 0x80


class Clock(threading.Thread):
    """Records when the marker in `perch` is written and when process `pid`
    ends (time.time(), seconds)."""

    def __init__(self, perch, pid):
        super().__init__(daemon=True)
        libc = ctypes.CDLL(None, use_errno=True)
        self.notify = libc.inotify_init1(os.O_NONBLOCK)
        if self.notify < 0 or libc.inotify_add_watch(self.notify, perch.encode(),
                                                      IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        self.pidfd = os.pidfd_open(pid)
        self.marker = None
        self.exit = None

    def run(self):
        poller = select.poll()
        poller.register(self.notify, select.POLLIN)
        poller.register(self.pidfd, select.POLLIN)
        deadline = time.monotonic() + 30
        while self.exit is None and time.monotonic() < deadline:
            for fd, _ in poller.poll(1000):
                now = time.time()
                if fd == self.pidfd:
                    self.exit = now
                    continue
                data = os.read(self.notify, 65536)
                at = 0
                while at < len(data):
                    _, _, _, length = struct.unpack_from("iIII", data, at)
                    name = data[at + 16: at + 16 + length].rstrip(b"\0")
                    at += 16 + length
                    if name == b".has-messages" and self.marker is None:
                        self.marker = now
        os.close(self.notify)
        os.close(self.pidfd)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kiv", required=True)
    parser.add_argument("--claude-version", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--wakes", type=int, default=7)
    args = parser.parse_args()
    try:
        claude = harness.find_claude(args.claude_version)
    except harness.Unavailable as e:
        harness.skip_or_fail(str(e))
    harness.enter_network_namespace()

    server = harness.ModelServer()
    server.script({"rules": [], "default": [{"type": "text", "text": "Noted."}]})
    session = harness.Session(os.path.abspath(args.kiv), claude, server)
    wake_ms, kiv_ms = [], []
    try:
        session.start_interactive()
        session.type_prompt("first task")
        if not harness.wait_until(lambda: server.carrying("first task"), 30):
            raise SystemExit("the first prompt reached no model:\n" + session.screen())
        last_waiter = None
        for i in range(args.wakes):
            pid = harness.wait_until(lambda: (session.waiter_pid() not in (None, last_waiter)) and session.waiter_pid(),
                                     30)
            if not pid:
                raise SystemExit("no new waiter after wake %d:\n%s" % (i, session.screen()))
            last_waiter = pid
            time.sleep(0.5)  # idle: the waiter blocks in its watch
            clock = Clock(session.perch(), pid)
            clock.start()
            text = "wake %d" % i
            subprocess.run([session.kiv_path, "send", "--from", "alice", "bob", text], env=session.env(),
                           check=True, capture_output=True)
            sent = time.time()
            request = harness.wait_until(lambda: server.carrying(text), 30)
            if not request:
                raise SystemExit("wake %d reached no model:\n%s" % (i, session.screen()))
            clock.join(30)
            wake_ms.append((request[0]["time"] - sent) * 1000)
            if clock.marker is not None and clock.exit is not None:
                kiv_ms.append((clock.exit - clock.marker) * 1000)
    finally:
        session.close()
        server.close()
    result = {"wake_ms": wake_ms, "kiv_ms": kiv_ms, "wake_median_ms": statistics.median(wake_ms),
              "kiv_median_ms": statistics.median(kiv_ms) if kiv_ms else None}
    with open(args.out, "w") as f:
        json.dump(result, f)
    print("wake-up, kiv send returning -> the model's request: median %.0f ms over %d wakes"
          % (result["wake_median_ms"], len(wake_ms)))
    if kiv_ms:
        print("kiv's part, marker written -> waiter's exit: median %.1f ms" % result["kiv_median_ms"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
