#!/usr/bin/python3
"""Three attacks on the REST API of the built daemon, measured from outside.

Starts a private session bus and the daemon (HOME a temporary directory, HTTP on a loopback port
outside the ephemeral range from tests/support/loopback_port.py, --mappings runtime mappings), then
runs each attack on its own and reports, per attack, the daemon's resident memory before it, at its
peak and after its bounded deadline, and how long GET /health takes to answer at that deadline:

  length    a 32 MiB body behind each head form that a loose reader frames differently (two
            Content-Length values, folded fields, "+21000", a NUL after the length); each must be
            refused before its body is read. Deadline: at once.
  pipeline  --pipelined GET /api/v1/mapping/list requests sent at once on one connection whose answers
            are never read. Deadline: the idle timeout (30 s) after the last answer bytes were taken.
  slow      --slow connections each sending one header line every 5 s, never ending their heads.
            Deadline: the head timeout (10 s).

  attack=<name> rssBeforeKiB=<n> rssPeakKiB=<n> rssAfterKiB=<n> healthMs=<n> deadlineS=<n> <detail>

Run with the system Python (/usr/bin/python3).
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from daemon_load import pick_port, proc_rss_kib as rss_kib  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(description="Attacks on the REST API of the built daemon.")
    p.add_argument("--daemon", default=os.path.join(ROOT, "build/release/quarnel_daemon"))
    p.add_argument("--attack", choices=["length", "pipeline", "slow", "all"], default="all")
    p.add_argument("--mappings", type=int, default=10000)
    p.add_argument("--pipelined", type=int, default=200)
    p.add_argument("--slow", type=int, default=130)
    p.add_argument("--idle-s", type=float, default=30.0, help="the daemon's idle timeout")
    p.add_argument("--head-s", type=float, default=10.0, help="the daemon's head timeout")
    return p.parse_args(argv)


def raw_request(port, data, read=True, timeout=70.0):
    """Sends bytes on a new connection; returns (status line, seconds) of the first answer."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if not read:
            return "", 0.0
        answer = b""
        while b"\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    return answer.split(b"\r\n", 1)[0].decode(errors="replace"), time.monotonic() - start


def socket_fds(pid):
    count = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            count += os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
        except OSError:
            pass
    return count


def health_ms(port):
    try:
        status, seconds = raw_request(port, b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    except OSError as e:
        return "error:%s" % e.__class__.__name__
    return "%d" % (seconds * 1000) if status.startswith("HTTP/1.1 200") else "status:" + status


class PeakSampler:
    """The daemon's largest resident memory, sampled every 50 ms."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, rss_kib(pid), threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.05):
            self.peak = max(self.peak, rss_kib(self.pid))

    def finish(self):
        self.stop.set()
        self.thread.join()
        return self.peak


def attack_length(port):
    forms = {
        "two_lengths": b"Content-Length: 33554432\r\nContent-Length: 0\r\n",
        "folded_length": b"Content-Length:\r\n 33554432\r\n",
        "folded_chunked": b"Transfer-Encoding:\r\n chunked\r\n",
        "signed_length": b"Content-Length: +33554432\r\n",
        "length_nul": b"Content-Length: 33554432\x00\r\n",
    }
    body = b"{" + b" " * (32 * 1024 * 1024 - 2) + b"}"
    results = []
    for name, head in forms.items():
        status = ""
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(b"POST /v1/command HTTP/1.1\r\nHost: 127.0.0.1\r\n" + head + b"\r\n")
                try:
                    s.sendall(body)
                except OSError:
                    pass
                answer = b""
                try:
                    while b"\r\n" not in answer:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        answer += chunk
                except OSError:
                    pass
                status = answer.split(b"\r\n", 1)[0].decode(errors="replace")
        except OSError as e:
            status = "error:%s" % e.__class__.__name__
        results.append("%s=%s" % (name, status.replace("HTTP/1.1 ", "").split(" ")[0] or "none"))
    return 0.0, " ".join(results)


def attack_pipeline(port, pid, count, idle_s):
    baseline = socket_fds(pid)
    request = b"GET /api/v1/mapping/list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    s.sendall(request * count)
    # Nothing is read; the daemon stops taking requests once its answers wait, and closes the
    # connection when nothing has moved for the idle time. The client cannot see that close (the
    # kernel still holds answers it may not send), so it is watched on the daemon's descriptors.
    closed_after = None
    start = time.monotonic()
    deadline = start + idle_s + 15
    while time.monotonic() < deadline:
        time.sleep(0.5)
        if socket_fds(pid) <= baseline:
            closed_after = time.monotonic() - start
            break
    s.close()
    return idle_s, "requests=%d closedAfterS=%s" % (count, "%.1f" % closed_after if closed_after else "never")


def attack_slow(port, count, head_s):
    sockets = []
    for _ in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(b"GET /health HTTP/1.1\r\n")
            sockets.append(s)
        except OSError:
            pass
    start = time.monotonic()
    health = {}

    def probe():
        health["ms"] = health_ms(port)
        health["at"] = time.monotonic() - start

    prober = threading.Thread(target=probe, daemon=True)
    prober.start()
    line = 0
    while time.monotonic() - start < head_s + 15 and sockets:
        time.sleep(5)
        line += 1
        alive = []
        for s in sockets:
            try:
                s.sendall(b"X-Slow-%d: v\r\n" % line)
                alive.append(s)
            except OSError:
                s.close()
        sockets = alive
    prober.join(timeout=60)
    for s in sockets:
        s.close()
    return head_s, "connections=%d healthAnsweredAtS=%.1f healthDuringMs=%s stillOpen=%d" % (
        count, health.get("at", -1), health.get("ms", "none"), len(sockets))


def main(argv):
    args = parse_args(argv)
    home = tempfile.mkdtemp(prefix="quarnel-attacks-")
    children = []
    try:
        config = os.path.join(home, "quarnel", "config")
        os.makedirs(config)
        port = pick_port()
        with open(os.path.join(config, "daemon_config.json"), "w") as f:
            json.dump({"api": {"http": {"enabled": True, "bind": "127.0.0.1", "port": port}}}, f)
        with open(os.path.join(config, "runtime_mappings.json"), "w") as f:
            json.dump({"catalogVersion": 1, "items": [
                {"compositeKey": str(1000000 + i), "domPath": "plant/line%d/point%d" % (i % 97, i), "scale": 1.0,
                 "offset": 0.0, "unit": "bar", "metadataId": "m%d" % i, "pointId": "p%d" % i}
                for i in range(args.mappings)]}, f)
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, text=True)
        children.append(bus)
        address = bus.stdout.readline().strip()
        env = dict(os.environ, HOME=home, DBUS_SESSION_BUS_ADDRESS=address)
        env.pop("QUARNEL_CONFIG_DIR", None)
        log = open(os.path.join(home, "daemon.log"), "w")
        daemon = subprocess.Popen([args.daemon, "--dbus-bus", "session"], env=env, cwd=home,
                                  stdout=log, stderr=subprocess.STDOUT)
        children.append(daemon)
        for _ in range(300):
            if health_ms(port).isdigit() or daemon.poll() is not None:
                break
            time.sleep(0.1)
        if daemon.poll() is not None:
            print("the daemon did not start")
            return 1
        # Warm: the first list builds what every later one reuses.
        for _ in range(3):
            raw_request(port, b"GET /api/v1/mapping/list HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        time.sleep(1)

        attacks = ["length", "pipeline", "slow"] if args.attack == "all" else [args.attack]
        for name in attacks:
            before = rss_kib(daemon.pid)
            sampler = PeakSampler(daemon.pid)
            if name == "length":
                deadline, detail = attack_length(port)
            elif name == "pipeline":
                deadline, detail = attack_pipeline(port, daemon.pid, args.pipelined, args.idle_s)
            else:
                deadline, detail = attack_slow(port, args.slow, args.head_s)
            health = health_ms(port)
            time.sleep(1)
            after = rss_kib(daemon.pid)
            peak = sampler.finish()
            print("attack=%s rssBeforeKiB=%d rssPeakKiB=%d rssAfterKiB=%d healthMs=%s deadlineS=%.0f %s" % (
                name, before, peak, after, health, deadline, detail), flush=True)
        return 0
    finally:
        for proc in reversed(children):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
