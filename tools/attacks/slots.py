"""Attacks on the daemon's slots and sockets: connections that hold a slot without finishing a request,
rest between requests, send nothing, connect in bursts or past every socket the daemon may hold, and
what a client that speaks at once meets beside them."""

import collections
import errno
import os
import resource
import select
import signal
import socket
import threading
import time

from daemon_load import proc_ticks
from attacks.common import (CHUNKED, HEALTH, LIST, HealthProber, PeakSampler, Trickle, answer_ms, answered_within,
                            answers_in, attack, close_all, dbus_command, fetch, fetches_at_once, health_ms, large_list,
                            log_lines, mapping_items, open_connections, peek_status, read_answer, socket_fds, status_of,
                            tally, timing)


@attack("pipeline")
def attack_pipeline(t):
    """--pipelined GET /api/v1/mapping/list requests sent at once on one connection whose answers are
    never read. Deadline: the idle timeout (30 s) after the last answer bytes were taken."""
    port, pid, count, idle_s = t.port, t.pid, t.args.pipelined, t.args.idle_s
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


@attack("slow")
def attack_slow(t):
    """--slow connections each sending one header line every 5 s, never ending their heads. Deadline: the
    head timeout (10 s)."""
    port, count, head_s = t.port, t.args.slow, t.args.head_s
    sockets = open_connections(port, [b"GET /health HTTP/1.1\r\n"] * count)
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
    close_all(sockets)
    return head_s, "connections=%d healthAnsweredAtS=%.1f healthDuringMs=%s stillOpen=%d" % (
        count, health.get("at", -1), health.get("ms", "none"), len(sockets))


@attack("bodies")
def attack_bodies(t):
    """--bodies connections, each sending a whole head and then its 1000-byte body one byte every
    --trickle-s seconds, for --hold-s seconds; /health is asked every 250 ms throughout, and each
    connection's end is watched."""
    port, count, trickle_s, hold_s = t.port, t.args.bodies, t.args.trickle_s, t.args.hold_s
    prober = HealthProber(port)
    start = time.monotonic()
    head = b"POST /v1/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
    open_sockets, answers, ends = open_connections(port, [head] * count), {}, []
    for s in open_sockets:
        s.setblocking(False)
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
                answers.setdefault(s, status_of(data))
                continue
            ends.append((time.monotonic() - start, answers.get(s, "none")))
            open_sockets.remove(s)
            s.close()
    close_all(open_sockets)
    statuses = collections.Counter(status for _, status in ends)
    return hold_s, "connections=%d ended=%s lastEndS=%.1f stillOpen=%d %s" % (
        count, tally(statuses), max([t for t, _ in ends] or [0]),
        len(open_sockets), prober.finish())


@attack("fasttrickle")
def attack_fasttrickle(t):
    """192 connections each sending a chunked body (one-byte chunks) a byte every 0.3 s, then 250
    connections each trickling a head a byte every 0.3 s, each phase --trickle-watch-s seconds, a new
    connection opened after each answer or close; /health is asked every 250 ms. Pass: every /health
    within 1 s."""
    port, watch_s, head_s = t.port, t.args.trickle_watch_s, t.args.head_s
    prober = HealthProber(port, timeout=10)
    trickle = Trickle(port, 192, CHUNKED, b"1\r\n \r\n", 0.3, reopen=True)
    time.sleep(watch_s)
    bodies = "%s %s" % (trickle.finish("bodyTrickles"), prober.finish("bodiesHealth"))
    held = prober.held(1000)
    time.sleep(2)
    prober = HealthProber(port, timeout=10)
    trickle = Trickle(port, 250, b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n", b"X-Slow: v\r\n", 0.3, reopen=True)
    time.sleep(watch_s)
    heads = "%s %s" % (trickle.finish("headTrickles"), prober.finish("headsHealth"))
    return head_s, "%s %s pass=%d" % (bodies, heads, held and prober.held(1000))


@attack("burst")
def attack_burst(t):
    """300 connections opened on an idle daemon, then a GET /health sent on each, then every answer read.
    Pass: all 300 answered."""
    port = t.port
    count = 300
    sockets = open_connections(port, [b""] * count)
    ends = collections.Counter()
    for s in sockets:
        try:
            s.sendall(HEALTH)
        except OSError:
            pass  # read below, which tells the close from the answer
    deadline = time.monotonic() + 30
    for s in sockets:
        try:
            status, size, whole = read_answer(s, deadline)
            ends["answered" if whole and status == "200" else "timeout" if time.monotonic() >= deadline
                 else "eof" if size == 0 else "partial:" + status] += 1
        except OSError as e:
            ends["error:%s" % e.__class__.__name__] += 1
    close_all(sockets)
    ends["notOpened"] += count - len(sockets)
    return 0.0, "requests=%d %s pass=%d" % (
        count, " ".join("%s=%d" % kv for kv in sorted(ends.items()) if kv[1]), ends["answered"] == count)


@attack("silentwait")
def attack_silentwait(t):
    """128 connections each asking GET /health every 20 s, then 64 that connect and send nothing, then an
    ordinary GET /health on a new connection. Pass: answered within 5 s."""
    port = t.port
    stop = threading.Event()
    resting = open_connections(port, [HEALTH] * 128)
    for s in resting:
        read_answer(s, time.monotonic() + 10)

    def ask_again():
        # Every 20 s each asks again, as a client that polls does.
        while not stop.wait(20):
            for s in resting:
                try:
                    s.sendall(HEALTH)
                    read_answer(s, time.monotonic() + 1)
                except OSError:
                    pass

    poller = threading.Thread(target=ask_again, daemon=True)
    poller.start()
    silent = open_connections(port, [b""] * 64)
    time.sleep(0.5)
    probe = fetch(port, HEALTH, 60)
    stop.set()
    close_all(silent)
    close_all(resting)
    return 0.0, "resting=%d silent=%d %s pass=%d" % (len(resting), len(silent), timing("health", probe),
                                                    answered_within(probe, 5))


@attack("stall")
def attack_stall(t):
    """128 connections that asked GET /health once and rest, then the daemon stopped (SIGSTOP) for 2 s
    while 60 clients connect and send GET /health, then let go on. Pass: all 60 answered, none
    reset."""
    port, pid = t.port, t.pid
    resting = open_connections(port, [HEALTH] * 128)
    for s in resting:
        read_answer(s, time.monotonic() + 10)
    os.kill(pid, signal.SIGSTOP)
    try:
        probes = open_connections(port, [HEALTH] * 60)
        time.sleep(2)
    finally:
        os.kill(pid, signal.SIGCONT)
    ends = collections.Counter()
    deadline = time.monotonic() + 20
    for s in probes:
        try:
            status, size, whole = read_answer(s, deadline)
            ends["answered" if whole and status == "200" else "eof" if size == 0 else "partial:" + status] += 1
        except OSError as e:
            ends["error:%s" % e.__class__.__name__] += 1
    close_all(probes)
    close_all(resting)
    return 0.0, "probes=%d %s pass=%d" % (len(probes), " ".join("%s=%d" % kv for kv in sorted(ends.items())),
                                         ends["answered"] == 60)


@attack("pollers")
def attack_pollers(t):
    """128 keep-alive connections each asking GET /health every 0.7 s and reading each answer (a new
    connection when the daemon closed theirs), then an ordinary GET /health, then 64 more at once.
    Pass: the ordinary one answered within 2 s, and each of the 64 answered (200 or 503) within
    10 s."""
    port = t.port
    stop = threading.Event()
    counts = collections.Counter()
    lock = threading.Lock()

    def poll():
        # As a monitor that keeps its connection: GET /health every 0.7 s, and a new connection when
        # the daemon closed the old one.
        s = None
        while not stop.is_set():
            try:
                if s is None:
                    s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.sendall(HEALTH)
                status, size, whole = read_answer(s, time.monotonic() + 10)
                with lock:
                    counts["answered" if whole else "reconnected" if size == 0 else "partial"] += 1
                if not whole:
                    s.close()
                    s = None
                    continue
            except OSError:
                with lock:
                    counts["reconnected"] += 1
                if s is not None:
                    s.close()
                s = None
            stop.wait(0.7)
        if s is not None:
            s.close()

    pollers = [threading.Thread(target=poll, daemon=True) for _ in range(128)]
    for t in pollers:
        t.start()
    time.sleep(3)
    ordinary = fetch(port, HEALTH, 60)
    # Then 64 at once, each on a connection of its own.
    waiting = fetches_at_once(port, [HEALTH] * 64, 60)
    stop.set()
    for t in pollers:
        t.join()
    statuses = collections.Counter(r[0] if r[2] else "none:" + r[0] for r in waiting)
    slowest = max(r[3] for r in waiting)
    answered = statuses["200"] + statuses["503"]
    return 0.0, "pollers=128 polls=%s %s waiting=%s waitingSlowestS=%.2f pass=%d" % (
        tally(counts), timing("health", ordinary), tally(statuses), slowest,
        answered_within(ordinary, 2) and answered == 64 and slowest < 10)


# The client sockets the daemon holds at most with its default limits, whatever their state.
SOCKET_BOUND = 320


@attack("besidecap", mappings=large_list, nofile=1024)
def attack_besidecap(t):
    """1,100 connections each sending GET /health and 20 pipelined GETs of the --large-mb MB list and
    reading nothing, held 30 s, the daemon under a descriptor limit of 1,024; /health is asked every
    250 ms, and once they are open a D-Bus remove_mapping_rule and add_mapping_rule (each saves the
    mappings) are sent. Pass: the daemon never holds more than 320 client sockets, both commands
    answer code 0, every /health within 1 s, and the daemon's CPU over the hold under a quarter of a
    core (no spinning on a failed accept)."""
    port, pid, address, home = t.port, t.pid, t.address, t.home
    connections, pipelined, hold_s = 1100, 20, 30.0
    tick_ms = 1000.0 / os.sysconf("SC_CLK_TCK")
    baseline = socket_fds(pid)
    client_sockets = PeakSampler(lambda: socket_fds(pid) - baseline)
    descriptors = PeakSampler(lambda: len(os.listdir("/proc/%d/fd" % pid)))
    prober = HealthProber(port, timeout=60)
    ticks, start = proc_ticks(pid), time.monotonic()
    held = open_connections(port, [HEALTH + LIST * pipelined] * connections)
    opened_s = time.monotonic() - start
    # Each saves the mappings file, which needs a descriptor while the clients hold theirs.
    removed = dbus_command(address, "remove_mapping_rule", {"compositeKey": "1000007"})
    added = dbus_command(address, "add_mapping_rule", {"compositeKey": "1000007", "domPath": "plant/besidecap"})
    time.sleep(max(0.0, start + hold_s - time.monotonic()))
    cores = (proc_ticks(pid) - ticks) * tick_ms / ((time.monotonic() - start) * 1000)
    ends = collections.Counter(peek_status(s)[0] for s in held)
    close_all(held)
    time.sleep(1)
    health = prober.finish()
    peak = client_sockets.finish()
    stated = [line.rsplit(", at most ", 1)[-1] for line in log_lines(home, "listening http://")]
    limit = [line.split("Descriptors: ", 1)[1] for line in log_lines(home, "Descriptors: ")]
    return hold_s, ("connections=%d openedS=%.1f firstAnswers=%s clientSocketsPeak=%d bound=%d (log: %s; %s) "
                    "descriptorsPeak=%d dbusRemove=%s(%.2fs) dbusAdd=%s(%.2fs) cpuCores=%.2f acceptFailedLines=%d "
                    "%s pass=%d") % (
        len(held), opened_s, tally(ends), peak, SOCKET_BOUND, ",".join(stated) or "no bound logged",
        ",".join(limit) or "no limit logged", descriptors.finish(), removed[0], removed[1], added[0], added[1], cores,
        len(log_lines(home, "accepting a connection failed")), health,
        peak <= SOCKET_BOUND and removed[0] == "0" and added[0] == "0" and prober.held(1000) and cores < 0.25)


@attack("slowclose", mappings=lambda args: mapping_items(300, 40))
def attack_slowclose(t):
    """400 clients each asking for the 45 KB mapping list with "Connection: close" on a 2 KiB receive
    buffer, then taking 4 KiB every 12 s (about 340 bytes a second: every socket is taken by closing
    connections, the rest in the backlog); once they have read for --slowclose-wait-s seconds, 5 GET
    /health one second apart, each on a new connection. Pass: all 5 answered within 1 s, and the
    daemon never holds more than 320 client sockets."""
    port, pid, wait_s = t.port, t.pid, t.args.slowclose_wait_s
    clients, probes = 400, 5
    baseline = socket_fds(pid)
    client_sockets = PeakSampler(lambda: socket_fds(pid) - baseline)
    listed = fetch(port, LIST, 30)
    request = LIST.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n")
    readers = open_connections(port, [request] * clients, rcvbuf=2048)
    for s in readers:
        s.setblocking(False)
    stop, wires, ends = threading.Event(), {s: bytearray() for s in readers}, {}

    def read_each(size):
        for s in readers:
            if s in ends:
                continue
            try:
                chunk = s.recv(size)
            except BlockingIOError:
                continue
            except OSError as e:
                ends[s] = "reset" if isinstance(e, ConnectionResetError) else "error:%s" % e.__class__.__name__
                continue
            if chunk:
                wires[s] += chunk
            else:
                ends[s] = "whole" if answers_in(wires[s]) >= 1 else "eof"

    def read_slowly():
        # 4 KiB of each every 12 s, until its stream ends.
        while True:
            read_each(4096)
            if stop.wait(12.0):
                return

    reader = threading.Thread(target=read_slowly, daemon=True)
    reader.start()
    time.sleep(wait_s)
    answered = []
    for _ in range(probes):
        answered.append(fetch(port, HEALTH, 10))
        time.sleep(max(0.0, 1.0 - answered[-1][3]))
    stop.set()
    reader.join()
    # How each has ended so far: a reader that was cut sees its reset once it reads again.
    read_each(4096)
    outcomes = collections.Counter(ends.get(s, "whole" if answers_in(wires[s]) >= 1 else "reading") for s in readers)
    close_all(readers)
    time.sleep(1)
    peak = client_sockets.finish()
    within = sum(answered_within(r, 1) for r in answered)
    return 0.0, "listBytes=%d readers=%d readerEnds=%s probesWithin1s=%d/%d %s clientSocketsPeak=%d bound=%d pass=%d" % (
        listed[1], len(readers), tally(outcomes), within, probes, timing("slowestProbe", max(answered, key=lambda r: r[3])),
        peak, SOCKET_BOUND, within == probes and peak <= SOCKET_BOUND)


class SilentFlood:
    """A client that opens rate connections a second to port and sends nothing on any of them, closing each
    once it has held it kept_s seconds, on a thread of its own until finish(). It holds at most most
    descriptors: an opening past them is counted, not made."""

    def __init__(self, port, rate, kept_s, most):
        self.port, self.rate, self.kept_s, self.most = port, rate, kept_s, most
        self.held, self.counts, self.stop = collections.deque(), collections.Counter(), threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def close_oldest(self):
        _, s = self.held.popleft()
        try:
            # Connected by now, or not: its handshake may still wait for room in the backlog (a dropped SYN
            # is sent again), or it was refused or reset.
            s.getpeername()
            self.counts["connectedAtClose"] += 1
        except OSError:
            self.counts["notConnectedAtClose"] += 1
        s.close()

    def open_one(self):
        """A connection whose handshake goes on in the kernel: the client never waits for it."""
        if len(self.held) >= self.most:
            self.counts["notOpened"] += 1
            return
        try:
            s = socket.socket()
        except OSError:
            self.counts["failed"] += 1
            return
        s.setblocking(False)
        if s.connect_ex(("127.0.0.1", self.port)) not in (0, errno.EINPROGRESS):
            s.close()
            self.counts["failed"] += 1
            return
        self.held.append((time.monotonic(), s))
        self.counts["opened"] += 1

    def run(self):
        start, tried = time.monotonic(), 0
        while not self.stop.wait(0.005):
            now = time.monotonic()
            while self.held and now - self.held[0][0] >= self.kept_s:
                self.close_oldest()
            while tried < self.rate * (now - start):
                self.open_one()
                tried += 1
            self.counts["heldPeak"] = max(self.counts["heldPeak"], len(self.held))

    def finish(self):
        self.stop.set()
        self.thread.join()
        while self.held:
            self.close_oldest()
        return self.counts


@attack("silentflood")
def attack_silentflood(t):
    """A client that opens 200 connections a second and sends nothing on any of them, each kept 32 s, for
    45 s; then one that opens 400 a second, each kept 15 s, for 30 s. Throughout, GET /health is asked on a
    new connection every second (each waited for up to 40 s, whether or not the one before it was answered,
    the flood going on until the last is answered). Pass: every /health answered 200 within 1 s in both
    phases."""
    port, pid = t.port, t.pid
    phases = [(200, 32.0, 45.0), (400, 15.0, 30.0)]
    # The flood holds rate times kept_s descriptors at once; what this process's limit does not allow is
    # left out, and said.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = max(int(rate * kept_s) for rate, kept_s, _ in phases) + 1024
    if soft != resource.RLIM_INFINITY and soft < needed:
        soft = needed if hard == resource.RLIM_INFINITY else min(needed, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    baseline = socket_fds(pid)
    results, ok = ["clientDescriptorLimit=%d" % soft], True
    for rate, kept_s, flood_s in phases:
        client_sockets = PeakSampler(lambda: socket_fds(pid) - baseline)
        flood = SilentFlood(port, rate, kept_s, soft - 1024)
        time.sleep(1)
        prober = HealthProber(port, timeout=40, every_s=1.0, ask=lambda: answer_ms(fetch(port, HEALTH, 40)))
        time.sleep(flood_s - 1)
        health = prober.finish("health%d" % rate)
        counts = flood.finish()
        results.append("rate%d=%s keptS=%.0f %s clientSocketsPeak=%d" % (
            rate, tally(counts), kept_s, health, client_sockets.finish()))
        ok = ok and prober.held(1000)
        # What the flood left waiting in the backlog is closed before the next phase.
        time.sleep(3)
    return 0.0, "%s bound=%d pass=%d" % (" ".join(results), SOCKET_BOUND, ok)
