#!/usr/bin/python3
"""Attacks on the REST API of the built daemon, and the ordinary clients beside them, measured from
outside.

Each attack starts a private session bus and the daemon of its own (HOME a temporary directory, HTTP
on a loopback port outside the ephemeral range from tests/support/loopback_port.py, started again on
another when a process takes it first; runtime mappings that make GET /api/v1/mapping/list answer the
size it needs), runs, and reports the daemon's resident memory before it, at its peak and after it, and how
long GET /health takes to answer:

  length    a 32 MiB body behind each head form that a loose reader frames differently (two
            Content-Length values, folded fields, "+21000", a NUL after the length); each must be
            refused before its body is read. Deadline: at once.
  pipeline  --pipelined GET /api/v1/mapping/list requests sent at once on one connection whose answers
            are never read. Deadline: the idle timeout (30 s) after the last answer bytes were taken.
  slow      --slow connections each sending one header line every 5 s, never ending their heads.
            Deadline: the head timeout (10 s).
  bigfetch  --fetches fetches in a row of a --big-mb MB mapping list, each read as fast as it comes;
            every one must arrive whole, with no wait on a timer.
  budget    --connections connections, each sending --per-connection pipelined requests for a
            --budget-mb MB answer and reading nothing, held for --hold-s seconds; /health is asked
            every 250 ms throughout.
  bodies    --bodies connections, each sending a whole head and then its 1000-byte body one byte
            every --trickle-s seconds, for --hold-s seconds; /health is asked every 250 ms
            throughout, and each connection's end is watched.
  close     a request with "Connection: close", one in HTTP/1.0 without keep-alive and one with it:
            how long after its answer each connection is closed.

  attack=<name> rssBeforeKiB=<n> rssPeakKiB=<n> rssAfterKiB=<n> healthMs=<n> deadlineS=<n> <detail>

Run with the system Python (/usr/bin/python3).
"""

import argparse
import json
import select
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

ATTACKS = ["length", "pipeline", "slow", "bigfetch", "budget", "bodies", "close"]
LIST = b"GET /api/v1/mapping/list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def parse_args(argv):
    p = argparse.ArgumentParser(description="Attacks on the REST API of the built daemon.")
    p.add_argument("--daemon", default=os.path.join(ROOT, "build/release/quarnel_daemon"))
    p.add_argument("--attack", choices=ATTACKS + ["all"], default="all")
    p.add_argument("--mappings", type=int, default=10000)
    p.add_argument("--pipelined", type=int, default=200)
    p.add_argument("--slow", type=int, default=130)
    p.add_argument("--fetches", type=int, default=20)
    p.add_argument("--big-mb", type=float, default=10.0)
    p.add_argument("--budget-mb", type=float, default=4.0)
    p.add_argument("--connections", type=int, default=128)
    p.add_argument("--per-connection", type=int, default=3)
    p.add_argument("--bodies", type=int, default=160)
    p.add_argument("--trickle-s", type=float, default=20.0)
    p.add_argument("--hold-s", type=float, default=80.0)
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


def read_answer(s, deadline):
    """One whole answer with a Content-Length from a blocking socket: (status, bytes, whole)."""
    wire = b""
    while time.monotonic() < deadline:
        s.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            chunk = s.recv(1 << 20)
        except socket.timeout:
            break
        if not chunk:
            break
        wire += chunk
        head_end = wire.find(b"\r\n\r\n")
        if head_end >= 0:
            head = wire[:head_end].decode(errors="replace").lower()
            length = [int(line.split(":", 1)[1]) for line in head.split("\r\n") if line.startswith("content-length:")]
            if length and len(wire) >= head_end + 4 + length[0]:
                return wire.split(b" ", 2)[1].decode(), len(wire), True
    return (wire.split(b" ", 2)[1].decode() if wire.startswith(b"HTTP/") else "none"), len(wire), False


def attack_bigfetch(port, fetches, idle_s):
    whole, slowest, sizes = 0, 0.0, set()
    for _ in range(fetches):
        start = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(LIST)
            status, size, complete = read_answer(s, start + idle_s + 10)
        whole += complete and status == "200"
        sizes.add(size)
        slowest = max(slowest, time.monotonic() - start)
    return 0.0, "fetches=%d whole=%d bytes=%s slowestS=%.2f" % (fetches, whole, "/".join(map(str, sorted(sizes))), slowest)


class HealthProber:
    """Asks GET /health every 250 ms on a new connection; keeps the slowest answer and the failures."""

    def __init__(self, port):
        self.port, self.stop, self.slowest_ms, self.failures, self.count = port, threading.Event(), 0, [], 0
        self.start, self.slowest_at = time.monotonic(), 0.0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.25):
            ms = health_ms(self.port)
            self.count += 1
            if ms.isdigit():
                if int(ms) > self.slowest_ms:
                    self.slowest_ms, self.slowest_at = int(ms), time.monotonic() - self.start
            else:
                self.failures.append(ms)

    def finish(self):
        self.stop.set()
        self.thread.join()
        return "healthProbes=%d healthSlowestMs=%d healthSlowestAtS=%.1f healthFailures=%d%s" % (
            self.count, self.slowest_ms, self.slowest_at, len(self.failures),
            "(%s)" % ",".join(self.failures) if self.failures else "")


def attack_budget(port, connections, per_connection, hold_s):
    prober = HealthProber(port)
    sockets = []
    for _ in range(connections):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(LIST * per_connection)
            sockets.append(s)
        except OSError:
            pass
    time.sleep(hold_s)
    for s in sockets:
        s.close()
    time.sleep(3)
    return hold_s, "connections=%d %s" % (len(sockets), prober.finish())


def attack_bodies(port, count, trickle_s, hold_s):
    prober = HealthProber(port)
    start = time.monotonic()
    head = b"POST /v1/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
    open_sockets, answers, ends = [], {}, []
    for _ in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(head)
            s.setblocking(False)
            open_sockets.append(s)
        except OSError:
            pass
    next_byte = start
    while time.monotonic() - start < hold_s and open_sockets:
        if time.monotonic() >= next_byte:
            for s in open_sockets:
                try:
                    s.send(b" ")
                except OSError:
                    pass
            next_byte += trickle_s
        readable, _, _ = select.select(open_sockets, [], [], 0.2)
        for s in readable:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if data:
                answers.setdefault(s, data.split(b" ", 2)[1].decode(errors="replace"))
                continue
            ends.append((time.monotonic() - start, answers.get(s, "none")))
            open_sockets.remove(s)
            s.close()
    for s in open_sockets:
        s.close()
    statuses = {}
    for _, status in ends:
        statuses[status] = statuses.get(status, 0) + 1
    return hold_s, "connections=%d ended=%s lastEndS=%.1f stillOpen=%d %s" % (
        count, ",".join("%s:%d" % kv for kv in sorted(statuses.items())), max([t for t, _ in ends] or [0]),
        len(open_sockets), prober.finish())


def attack_close(port):
    forms = {
        "connection_close": b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        "http10": b"GET /health HTTP/1.0\r\n\r\n",
        "http10_keep_alive": b"GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    }
    results = []
    for name, request in forms.items():
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(request)
            status, _, _ = read_answer(s, time.monotonic() + 5)
            answered = time.monotonic()
            s.settimeout(5)
            try:
                closed = s.recv(1) == b""
            except socket.timeout:
                closed = False
            results.append("%s=%s:%s" % (name, status, "%dms" % ((time.monotonic() - answered) * 1000) if closed else "open"))
    return 0.0, " ".join(results)


def mappings_for(name, args):
    """The runtime mappings that make the mapping list answer the size the attack needs."""
    def items(count, path_bytes):
        return [{"compositeKey": str(1000000 + i), "domPath": ("plant/line%d/point%d/" % (i % 97, i)).ljust(path_bytes, "p"),
                 "scale": 1.0, "offset": 0.0, "unit": "bar", "metadataId": "m%d" % i, "pointId": "p%d" % i}
                for i in range(count)]
    if name == "bigfetch":
        return items(10, int(args.big_mb * 1e6 / 10))
    if name == "budget":
        return items(4, int(args.budget_mb * 1e6 / 4))
    return items(args.mappings, 0)


def start_daemon(args, home, mappings, children):
    config = os.path.join(home, "quarnel", "config")
    os.makedirs(config)
    with open(os.path.join(config, "runtime_mappings.json"), "w") as f:
        json.dump({"catalogVersion": 1, "items": mappings}, f)
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, text=True)
    children.append(bus)
    address = bus.stdout.readline().strip()
    env = dict(os.environ, HOME=home, DBUS_SESSION_BUS_ADDRESS=address)
    env.pop("QUARNEL_CONFIG_DIR", None)
    log_path = os.path.join(home, "daemon.log")
    # The picked port can still be taken by a process that names it: then another is picked.
    for _ in range(5):
        port = pick_port()
        with open(os.path.join(config, "daemon_config.json"), "w") as f:
            json.dump({"api": {"http": {"enabled": True, "bind": "127.0.0.1", "port": port}}}, f)
        with open(log_path, "w") as log:
            daemon = subprocess.Popen([args.daemon, "--dbus-bus", "session"], env=env, cwd=home,
                                      stdout=log, stderr=subprocess.STDOUT)
        children.append(daemon)
        for _ in range(300):
            if health_ms(port).isdigit() or daemon.poll() is not None:
                break
            time.sleep(0.1)
        if daemon.poll() is None:
            break
        with open(log_path) as log:
            if "tcp_listen_failed" not in log.read():
                return None, port
    if daemon.poll() is not None:
        return None, port
    # Warm: the first list builds what every later one reuses.
    for _ in range(3):
        raw_request(port, b"GET /api/v1/mapping/list HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    time.sleep(1)
    return daemon, port


def run_attack(name, args):
    home = tempfile.mkdtemp(prefix="quarnel-attacks-")
    children = []
    try:
        daemon, port = start_daemon(args, home, mappings_for(name, args), children)
        if daemon is None:
            print("attack=%s the daemon did not start" % name, flush=True)
            return False
        before = rss_kib(daemon.pid)
        sampler = PeakSampler(daemon.pid)
        if name == "length":
            deadline, detail = attack_length(port)
        elif name == "pipeline":
            deadline, detail = attack_pipeline(port, daemon.pid, args.pipelined, args.idle_s)
        elif name == "slow":
            deadline, detail = attack_slow(port, args.slow, args.head_s)
        elif name == "bigfetch":
            deadline, detail = attack_bigfetch(port, args.fetches, args.idle_s)
        elif name == "budget":
            deadline, detail = attack_budget(port, args.connections, args.per_connection, args.hold_s)
        elif name == "bodies":
            deadline, detail = attack_bodies(port, args.bodies, args.trickle_s, args.hold_s)
        else:
            deadline, detail = attack_close(port)
        health = health_ms(port)
        time.sleep(1)
        after = rss_kib(daemon.pid)
        peak = sampler.finish()
        print("attack=%s rssBeforeKiB=%d rssPeakKiB=%d rssAfterKiB=%d healthMs=%s deadlineS=%.0f %s" % (
            name, before, peak, after, health, deadline, detail), flush=True)
        return True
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


def main(argv):
    args = parse_args(argv)
    ok = True
    for name in ATTACKS if args.attack == "all" else [args.attack]:
        ok = run_attack(name, args) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
