"""What every attack on the daemon's REST API shares: the daemon on a private bus of its own, the
clients' sockets and how they read answers, the probes of /health and D-Bus, readings of memory and
descriptors, the options, and the line that reports each attack.

An attack is a function registered with @attack(name): it gets the Target it runs against and returns
(its deadline in seconds, the detail of its report line); its docstring describes it, and is what
`tools/http_attacks.py --help` lists.
"""

import argparse
import collections
import inspect
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

# tools/ is on the path, as it is for the entry point that imports this package.
from daemon_load import pick_port, proc_rss_kib as rss_kib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

LIST = b"GET /api/v1/mapping/list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
HEALTH = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
CHUNKED = b"POST /v1/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
MIB = 1024  # KiB in a MiB


class Attack:
    """An attack as registered: what it runs, and what its daemon starts with."""

    def __init__(self, name, run, mappings, files, nofile):
        self.name, self.run, self.mappings, self.files, self.nofile = name, run, mappings, files, nofile
        self.description = " ".join(inspect.cleandoc(run.__doc__ or "").split())


REGISTERED = {}


def attack(name, mappings=None, files=None, nofile=0):
    """Registers the function below as the attack name. mappings(args) gives the runtime mappings its
    daemon starts with (by default --mappings short ones), files() the other files of its configuration
    ({file name: JSON}), nofile the daemon's descriptor limit, soft and hard (--nofile overrides it; 0: this
    process's)."""
    def register(run):
        assert name not in REGISTERED, name
        REGISTERED[name] = Attack(name, run, mappings or default_mappings, files or dict, nofile)
        return run
    return register


class Target:
    """The daemon an attack runs against: its process (pid), HTTP port, the address of its private bus,
    its HOME, the options, and start_again(home), which starts another as this one was started
    (returning (daemon or None, port, address))."""

    def __init__(self, args, daemon, port, address, home, start_again):
        self.args, self.daemon, self.port, self.address, self.home = args, daemon, port, address, home
        self.start_again = start_again

    @property
    def pid(self):
        return self.daemon.pid


def mapping_items(count, path_bytes):
    """count runtime mappings, each domPath padded to path_bytes."""
    return [{"compositeKey": str(1000000 + i), "domPath": ("plant/line%d/point%d/" % (i % 97, i)).ljust(path_bytes, "p"),
             "scale": 1.0, "offset": 0.0, "unit": "bar", "metadataId": "m%d" % i, "pointId": "p%d" % i}
            for i in range(count)]


def default_mappings(args):
    return mapping_items(args.mappings, 0)


def large_list(args):
    """The mappings that make the list the --large-mb MB most of the attacks ask for."""
    # Beside its domPath, an item takes about 110 bytes of the list.
    return mapping_items(args.large_mappings, int(args.large_mb * 1e6 / args.large_mappings) - 110)


def post(path, body):
    """A POST whose JSON body is padded to 60 bytes, the size of an ordinary small request."""
    body = body.ljust(60).encode()
    return b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (
        path.encode(), len(body), body)


# A key the tables of mapping_items() hold: a full table still takes it.
BIND = post("/api/v1/mapping/bind", '{"compositeKey": "1000007", "domPath": "plant/bound"}')
COMMAND = post("/v1/command", '{"action": "get_status"}')


def parse_args(argv, names, description, epilog):
    """The options; names are the attacks --attack may name, besides "all"."""
    p = argparse.ArgumentParser(description=description, epilog=epilog, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--daemon", default=os.path.join(ROOT, "build/release/quarnel_daemon"))
    p.add_argument("--attack", choices=names + ["all"], default="all")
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
    p.add_argument("--large-mb", type=float, default=2.4, help="the list most of the newer attacks ask for")
    p.add_argument("--large-mappings", type=int, default=4096)
    p.add_argument("--reset-mb", type=float, default=2.4, help="a list the table may still change, within the stored bound of its texts")
    p.add_argument("--moderate-kb", type=float, default=64.0)
    p.add_argument("--watch-s", type=float, default=20.0, help="how long a held attack is watched")
    p.add_argument("--trickle-watch-s", type=float, default=45.0, help="how long each fasttrickle phase is watched")
    p.add_argument("--body-clients", type=int, default=128)
    p.add_argument("--body-kb", type=float, default=200.0)
    p.add_argument("--upload-clients", type=int, default=55)
    p.add_argument("--upload-kb", type=float, default=900.0)
    p.add_argument("--upload-rounds", type=int, default=3)
    p.add_argument("--flood-s", type=float, default=45.0, help="how long bindflood's clients bind")
    p.add_argument("--slowclose-wait-s", type=float, default=20.0,
                   help="how long slowclose's readers read before /health is asked (past the 15 s in which a reader is judged)")
    p.add_argument("--log-flood-s", type=float, default=60.0,
                   help="how long logflood's clients send commands with keys that nothing reads")
    p.add_argument("--nofile", type=int, default=0,
                   help="the daemon's descriptor limit, soft and hard (default: besidecap 1024, the others this one's)")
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


def request_ms(port, request, timeout=70.0):
    """Milliseconds until the status line of the answer to request on a new connection, as text; "status:<line>"
    for an answer other than 200, "error:<name>" for a connection that failed."""
    try:
        status, seconds = raw_request(port, request, timeout=timeout)
    except OSError as e:
        return "error:%s" % e.__class__.__name__
    return "%d" % (seconds * 1000) if status.startswith("HTTP/1.1 200") else "status:" + status


def health_ms(port, timeout=70.0):
    return request_ms(port, HEALTH, timeout)


def dbus_send(address, method, *args, timeout=60.0):
    """A call of the daemon's D-Bus method on the attack's private bus: (its reply as dbus-send prints it,
    or "error:<name>"; seconds)."""
    start = time.monotonic()
    try:
        done = subprocess.run(["dbus-send", "--session", "--print-reply", "--reply-timeout=%d" % (timeout * 1000),
                               "--dest=com.quarnel.Daemon", "/com/quarnel/Daemon", "com.quarnel.Daemon." + method] + list(args),
                              env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address), capture_output=True, text=True,
                              timeout=timeout + 10)
        # dbus-send says "Error org.freedesktop.DBus.Error.NoReply: ..." when the call fails.
        reply = done.stdout if done.returncode == 0 else "error:" + (
            done.stderr.split(":", 1)[0].split()[-1] if done.stderr.strip() else "exit%d" % done.returncode)
    except subprocess.TimeoutExpired:
        reply = "error:timeout"
    return reply, time.monotonic() - start


def dbus_ms(address, method, timeout=60.0):
    reply, seconds = dbus_send(address, method, timeout=timeout)
    return reply if reply.startswith("error:") else "%d" % (seconds * 1000)


def dbus_command(address, action, params):
    """executeCommand on D-Bus: (the reply's code as text, or what went wrong; seconds)."""
    reply, seconds = dbus_send(address, "executeCommand",
                               "string:" + json.dumps({"id": "1", "action": action, "params": params}))
    if reply.startswith("error:"):
        return reply, seconds
    try:
        return str(json.loads(reply[reply.index("{"):reply.rindex("}") + 1]).get("code")), seconds
    except ValueError:
        return "unreadable", seconds


def log_path(home):
    """The daemon's log: its standard output and error."""
    return os.path.join(home, "daemon.log")


def log_lines(home, text):
    """The lines of the daemon's log that hold text."""
    with open(log_path(home), errors="replace") as log:
        return [line.rstrip("\n") for line in log if text in line]


class PeakSampler:
    """The largest value of read() (the daemon's resident memory, say), sampled every 50 ms."""

    def __init__(self, read):
        self.read, self.stop = read, threading.Event()
        self.start = self.peak = read()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.05):
            self.peak = max(self.peak, self.read())

    def finish(self):
        self.stop.set()
        self.thread.join()
        return self.peak


def open_connections(port, requests, rcvbuf=0):
    """A new connection for each of requests, sent at once; those that could not be opened or sent on
    are left out."""
    sockets = []
    for request in requests:
        s = socket.socket()
        try:
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            s.settimeout(5)
            s.connect(("127.0.0.1", port))
            s.sendall(request)
            sockets.append(s)
        except OSError:
            s.close()
    return sockets


def close_all(sockets):
    for s in sockets:
        s.close()


def tally(counts):
    return ",".join("%s:%d" % kv for kv in sorted(counts.items())) or "none"


def status_of(wire):
    return bytes(wire.split(b" ", 2)[1]).decode(errors="replace") if wire.startswith(b"HTTP/") else "none"


def answer_heads(wire, at=0):
    """The head that starts at `at` in wire as (status, {field: value}, where the head ends)."""
    head_end = wire.find(b"\r\n\r\n", at)
    if head_end < 0:
        return None
    lines = bytes(wire[at:head_end]).decode(errors="replace").split("\r\n")
    fields = {line.split(":", 1)[0].strip().lower(): line.split(":", 1)[1].strip() for line in lines[1:] if ":" in line}
    status = lines[0].split(" ", 2)[1] if lines[0].startswith("HTTP/") and " " in lines[0] else "none"
    return status, fields, head_end + 4


def whole_answers(wire, at=0, bodies=True):
    """The whole answers in wire from `at` on, each framed by its Content-Length (without bodies: by its head
    alone, as the answers to HEADs are), as [(status, {field: value})], and where the bytes after them begin."""
    answers = []
    while True:
        head = answer_heads(wire, at)
        if head is None:
            return answers, at
        status, fields, body_at = head
        length = fields.get("content-length", "") if bodies else "0"
        if not length.isdigit() or len(wire) < body_at + int(length):
            return answers, at
        answers.append((status, fields))
        at = body_at + int(length)


def answers_in(wire):
    """How many whole answers, each with a Content-Length, wire begins with."""
    return len(whole_answers(wire)[0])


def says_close(fields):
    return "close" in [token.strip() for token in fields.get("connection", "").lower().split(",")]


def read_answer(s, deadline, answers=1):
    """answers whole answers from a blocking socket: (status of the first, bytes, whole). Ends early on
    the peer's close, and lets a reset through."""
    wire = bytearray()
    while time.monotonic() < deadline:
        s.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            chunk = s.recv(1 << 20)
        except socket.timeout:
            break
        if not chunk:
            break
        wire += chunk
        if answers_in(wire) >= answers:
            return status_of(wire), len(wire), True
    return status_of(wire), len(wire), False


def fetch(port, request, timeout):
    """request on a new connection and its answer read whole: (status, bytes, whole, seconds)."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(request)
            status, size, whole = read_answer(s, start + timeout)
    except OSError as e:
        status, size, whole = "error:%s" % e.__class__.__name__, 0, False
    return status, size, whole, time.monotonic() - start


def fetches_at_once(port, requests, timeout):
    """fetch() of each request, all on threads at once, in the order of requests."""
    results = [None] * len(requests)

    def run(i):
        results[i] = fetch(port, requests[i], timeout)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(requests))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def answered_within(result, limit_s):
    status, _, whole, seconds = result
    return status == "200" and whole and seconds < limit_s


def timing(name, result):
    status, _, whole, seconds = result
    return "%sS=%.2f%s" % (name, seconds, "" if status == "200" and whole else "(%s)" % status)


def answer_ms(result):
    """fetch()'s result as a prober's ask() returns it: the milliseconds of a whole 200, or else the status and
    when it came ("503@30.1s"; "partial" for a 200 cut short)."""
    status, _, whole, seconds = result
    if status == "200" and whole:
        return "%d" % (seconds * 1000)
    return "%s@%.1fs" % ("partial" if status == "200" else status, seconds)


class HealthProber:
    """Asks GET /health every 250 ms on a new connection (or what ask() asks: it returns milliseconds as
    health_ms() does); keeps the slowest answer and the failures (an answer later than timeout is one).
    With every_s, a probe starts every every_s seconds on a thread of its own, answered or not the ones
    before it: a daemon that keeps each waiting for long is still asked at that pace."""

    def __init__(self, port, timeout=70.0, ask=None, every_s=0.0):
        self.port, self.stop, self.slowest_ms, self.failures, self.count = port, threading.Event(), 0, [], 0
        self.start, self.slowest_at, self.timeout, self.answered_ms = time.monotonic(), 0.0, timeout, []
        self.ask = ask or (lambda: health_ms(port, timeout))
        self.every_s, self.probes, self.lock = every_s, [], threading.Lock()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        if not self.every_s:
            while not self.stop.wait(0.25):
                self.record(self.ask())
            return
        while not self.stop.wait(self.every_s):
            probe = threading.Thread(target=lambda: self.record(self.ask()), daemon=True)
            probe.start()
            self.probes.append(probe)

    def record(self, ms):
        with self.lock:
            self.count += 1
            if ms.isdigit():
                self.answered_ms.append(int(ms))
                if int(ms) > self.slowest_ms:
                    self.slowest_ms, self.slowest_at = int(ms), time.monotonic() - self.start
            else:
                self.failures.append(ms)

    def finish(self, label="health"):
        self.stop.set()
        self.thread.join()
        for probe in self.probes:
            probe.join()
        return "{0}Probes={1} {0}SlowestMs={2} {0}SlowestAtS={3:.1f} {0}Failures={4}{5}".format(
            label, self.count, self.slowest_ms, self.slowest_at, len(self.failures),
            "(%s)" % tally(collections.Counter(self.failures)) if self.failures else "")

    def held(self, limit_ms):
        """Whether every probe was answered, and within limit_ms."""
        return self.count > 0 and not self.failures and self.slowest_ms < limit_ms

    def median_ms(self):
        return sorted(self.answered_ms)[len(self.answered_ms) // 2] if self.answered_ms else -1


def read_answers(s, count, deadline, bodies=True):
    """Reads from a blocking socket as fast as answers come until count whole answers or an end:
    (answers [(status, {field: value})], end: "whole", "eof", "reset", "timeout" or "error:...", bytes
    after the last whole answer)."""
    answers, wire = [], bytearray()
    try:
        while len(answers) < count:
            if time.monotonic() >= deadline:
                return answers, "timeout", len(wire)
            s.settimeout(max(0.1, deadline - time.monotonic()))
            chunk = s.recv(1 << 20)
            if not chunk:
                return answers, "eof", len(wire)
            wire += chunk
            more, at = whole_answers(wire, bodies=bodies)
            answers += more
            del wire[:at]
    except socket.timeout:
        return answers, "timeout", len(wire)
    except ConnectionResetError:
        return answers, "reset", len(wire)
    except OSError as e:
        return answers, "error:%s" % e.__class__.__name__, len(wire)
    return answers, "whole", len(wire)


def peek_status(s):
    """The status and Retry-After of the first answer waiting on a socket that reads nothing else."""
    try:
        s.setblocking(False)
        head = s.recv(4096, socket.MSG_PEEK)
    except OSError as e:
        return "error:%s" % e.__class__.__name__, False
    return status_of(head), b"\r\nretry-after:" in head.lower()


class Trickle:
    """count connections, each on a thread of its own, sending first and then one byte of pattern (over
    and over) every interval_s. An answer or a close ends a connection; with reopen a new one takes its
    place."""

    def __init__(self, port, count, first, pattern, interval_s, reopen=False):
        self.port, self.first, self.pattern, self.interval_s, self.reopen = port, first, pattern, interval_s, reopen
        self.count, self.stop, self.lock, self.ends = count, threading.Event(), threading.Lock(), collections.Counter()
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(count)]
        for t in self.threads:
            t.start()

    def run(self):
        while not self.stop.is_set():
            end = "stopped"
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                    s.sendall(self.first)
                    s.settimeout(self.interval_s)
                    sent = 0
                    while not self.stop.is_set():
                        try:
                            data = s.recv(4096)
                        except socket.timeout:
                            s.send(self.pattern[sent % len(self.pattern):][:1])
                            sent += 1
                            continue
                        end = status_of(data) if data else "eof"
                        break
            except OSError as e:
                end = "error:%s" % e.__class__.__name__
            if end != "stopped":
                with self.lock:
                    self.ends[end] += 1
            if not self.reopen:
                return
            if end.startswith("error:"):
                self.stop.wait(self.interval_s)

    def finish(self, label):
        self.stop.set()
        for t in self.threads:
            t.join()
        return "%s=%d %sEnds=%s" % (label, self.count, label, tally(self.ends))


def start_daemon(args, home, mappings, children, files=None, nofile=0):
    """The daemon on a bus of its own, home its HOME, under a descriptor limit of nofile (soft and hard)
    when one is given: (daemon or None, port, the bus's address)."""
    config = os.path.join(home, "quarnel", "config")
    os.makedirs(config)
    with open(os.path.join(config, "runtime_mappings.json"), "w") as f:
        json.dump({"catalogVersion": 1, "items": mappings}, f)
    for file_name, content in (files or {}).items():
        with open(os.path.join(config, file_name), "w") as f:
            json.dump(content, f)
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, text=True)
    children.append(bus)
    address = bus.stdout.readline().strip()
    env = dict(os.environ, HOME=home, DBUS_SESSION_BUS_ADDRESS=address)
    env.pop("QUARNEL_CONFIG_DIR", None)
    log_file = log_path(home)
    # The picked port can still be taken by a process that names it: then another is picked.
    for _ in range(5):
        port = pick_port()
        with open(os.path.join(config, "daemon_config.json"), "w") as f:
            json.dump({"api": {"http": {"enabled": True, "bind": "127.0.0.1", "port": port}}}, f)
        with open(log_file, "w") as log:
            # prlimit sets the limit and then is the daemon (same process).
            daemon = subprocess.Popen((["prlimit", "--nofile=%d:%d" % (nofile, nofile)] if nofile else [])
                                      + [args.daemon, "--dbus-bus", "session"], env=env, cwd=home,
                                      stdout=log, stderr=subprocess.STDOUT)
        children.append(daemon)
        for _ in range(300):
            if health_ms(port).isdigit() or daemon.poll() is not None:
                break
            time.sleep(0.1)
        if daemon.poll() is None:
            break
        with open(log_file) as log:
            if "tcp_listen_failed" not in log.read():
                return None, port, address
    if daemon.poll() is not None:
        return None, port, address
    # Warm: the first list builds what every later one reuses.
    for _ in range(3):
        raw_request(port, b"GET /api/v1/mapping/list HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    time.sleep(1)
    return daemon, port, address


def daemon_rss_kib(daemon):
    """The daemon's resident memory; 0 once it has ended (stopchange ends it)."""
    try:
        return rss_kib(daemon.pid)
    except OSError:
        return 0


def run_attack(name, args):
    """Runs one attack on a daemon and bus of its own in a temporary home, and prints its line; False when
    the daemon did not start."""
    chosen = REGISTERED[name]
    home = tempfile.mkdtemp(prefix="quarnel-attacks-")
    children = []
    try:
        def start(in_home):
            return start_daemon(args, in_home, chosen.mappings(args), children, chosen.files(),
                                args.nofile or chosen.nofile)

        daemon, port, address = start(home)
        if daemon is None:
            print("attack=%s the daemon did not start" % name, flush=True)
            return False
        before = daemon_rss_kib(daemon)
        sampler = PeakSampler(lambda: daemon_rss_kib(daemon))
        deadline, detail = chosen.run(Target(args, daemon, port, address, home, start))
        health = health_ms(port)
        time.sleep(1)
        after = daemon_rss_kib(daemon)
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
