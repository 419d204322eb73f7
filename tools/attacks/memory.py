"""Attacks on the daemon's memory budget: large answers nobody takes, bodies that arrive slowly or all at
once, readers that take their answers at a steady pace, and the cheap requests that must still be served
beside them."""

import collections
import os
import socket
import struct
import threading
import time

from daemon_load import proc_rss_kib as rss_kib, proc_ticks
from attacks.common import (BIND, CHUNKED, COMMAND, HEALTH, LIST, MIB, HealthProber, PeakSampler, Trickle, answer_ms,
                            answered_within, answers_in, attack, close_all, fetch, fetches_at_once, large_list,
                            mapping_items, open_connections, peek_status, post, request_ms, socket_fds, status_of,
                            tally, timing)


@attack("bigfetch", mappings=lambda args: mapping_items(10, int(args.big_mb * 1e6 / 10)))
def attack_bigfetch(t):
    """--fetches fetches in a row of a --big-mb MB mapping list, each read as fast as it comes; every one
    must arrive whole, with no wait on a timer."""
    port, fetches, idle_s = t.port, t.args.fetches, t.args.idle_s
    whole, slowest, sizes = 0, 0.0, set()
    for _ in range(fetches):
        status, size, complete, seconds = fetch(port, LIST, idle_s + 10)
        whole += complete and status == "200"
        sizes.add(size)
        slowest = max(slowest, seconds)
    return 0.0, "fetches=%d whole=%d bytes=%s slowestS=%.2f" % (fetches, whole, "/".join(map(str, sorted(sizes))), slowest)


@attack("budget", mappings=lambda args: mapping_items(4, int(args.budget_mb * 1e6 / 4)))
def attack_budget(t):
    """--connections connections, each sending --per-connection pipelined requests for a --budget-mb MB
    answer and reading nothing, held for --hold-s seconds; /health is asked every 250 ms
    throughout."""
    port, connections, per_connection, hold_s = t.port, t.args.connections, t.args.per_connection, t.args.hold_s
    prober = HealthProber(port)
    sockets = open_connections(port, [LIST * per_connection] * connections)
    time.sleep(hold_s)
    close_all(sockets)
    time.sleep(3)
    return hold_s, "connections=%d %s" % (len(sockets), prober.finish())


def spelling(i, port):
    """The i-th of many targets that each name the mapping list as no target before it did."""
    path = "/api/v1/mapping/list"
    letters = [at for at, c in enumerate(path) if c != "/"]
    chosen = {at for bit, at in enumerate(letters) if (i // 3 + 1) >> bit & 1}
    encoded = "".join("%%%02x" % ord(c) if at in chosen else c for at, c in enumerate(path))
    return [path + "#%d" % i, encoded, "http://127.0.0.1:%d%s" % (port, encoded)][i % 3]


@attack("spellings", mappings=large_list)
def attack_spellings(t):
    """256 GETs of distinct missing paths, then 100 GETs of the --large-mb MB list, each on its own
    connection and never read, each under a target spelled as none before it (a fragment, a
    percent-encoded letter, the absolute form); /health is asked every 250 ms while they are held.
    Pass: the daemon grows by less than 64 MiB."""
    port, pid, watch_s = t.port, t.pid, t.args.watch_s
    missing = sum(fetch(port, b"GET /missing/%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % i, 10)[0] == "404"
                  for i in range(256))
    rss = PeakSampler(lambda: rss_kib(pid))
    prober = HealthProber(port, timeout=30)
    sockets = open_connections(port, [b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % spelling(i, port).encode()
                                      for i in range(100)])
    time.sleep(watch_s)
    close_all(sockets)
    growth = rss.finish() - rss.start
    return 0.0, "missing404=%d spellings=%d rssGrowthKiB=%d %s pass=%d" % (
        missing, len(sockets), growth, prober.finish(), growth < 64 * MIB)


def tcp_mem_kib():
    """The kernel's memory in TCP buffers, every socket of the machine."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1]) * os.sysconf("SC_PAGE_SIZE") // 1024
    return 0


@attack("kernel", mappings=large_list)
def attack_kernel(t):
    """124 connections each sending one GET of the --large-mb MB list and reading nothing (their receive
    buffers kept at 16 KiB, so what waits is in the daemon's send queues): the daemon's memory and the
    kernel's TCP memory (/proc/net/sockstat, every socket of the machine), and how long until the
    daemon has closed them all (watched for twice the idle time and 15 s). Pass: the two together grow
    by less than 64 MiB."""
    port, pid, idle_s = t.port, t.pid, t.args.idle_s
    baseline = socket_fds(pid)
    rss, tcp = PeakSampler(lambda: rss_kib(pid)), PeakSampler(tcp_mem_kib)
    both = PeakSampler(lambda: rss_kib(pid) + tcp_mem_kib())
    start = time.monotonic()
    sockets = open_connections(port, [LIST] * 124, rcvbuf=16 * 1024)
    closed_after = None
    # A request may wait the idle time for room, and its answer then the idle time for its client.
    while time.monotonic() - start < 2 * idle_s + 15:
        time.sleep(0.5)
        if socket_fds(pid) <= baseline:
            closed_after = time.monotonic() - start
            break
    close_all(sockets)
    growth = both.finish() - both.start
    return idle_s, "connections=%d rssGrowthKiB=%d tcpMemGrowthKiB=%d sumGrowthKiB=%d closedAfterS=%s pass=%d" % (
        len(sockets), rss.finish() - rss.start, tcp.finish() - tcp.start, growth,
        "%.1f" % closed_after if closed_after else "never", growth < 64 * MIB)


@attack("announced", mappings=large_list)
def attack_announced(t):
    """20 connections each announcing a 1020 KiB chunk and sending one byte of it every 0.4 s, beside a
    60-byte bind and a --large-mb MB list read whole; then 128 connections holding unread lists beside
    a 60-byte get_status command. Pass: the bind and the list within 10 s, the command within 1 s."""
    port = t.port
    # 1020 KiB: the most one chunk may announce below the 1 MiB request limit, head and framing included.
    trickle = Trickle(port, 20, CHUNKED + b"ff000\r\n", b" ", 0.4)
    time.sleep(2)
    bind, big = fetches_at_once(port, [BIND, LIST], 35)
    trickles = trickle.finish("announcers")
    time.sleep(1)
    holders = open_connections(port, [LIST] * 128)
    time.sleep(2)
    command = fetch(port, COMMAND, 35)
    close_all(holders)
    held = answered_within(bind, 10) and answered_within(big, 10) and answered_within(command, 1)
    return 0.0, "%s %s %s holders=%d %s pass=%d" % (
        trickles, timing("bind", bind), timing("list", big), len(holders), timing("command", command), held)


@attack("pipeunread", mappings=large_list)
def attack_pipeunread(t):
    """Six connections each pipelining 40 GETs of the --large-mb MB list and reading nothing, beside a
    list read whole and a 60-byte bind. Pass: both within 10 s."""
    port = t.port
    sockets = open_connections(port, [LIST * 40] * 6)
    time.sleep(2)
    big, bind = fetches_at_once(port, [LIST, BIND], 35)
    close_all(sockets)
    return 0.0, "connections=%d %s %s pass=%d" % (
        len(sockets), timing("list", big), timing("bind", bind), answered_within(big, 10) and answered_within(bind, 10))


@attack("largelist", mappings=large_list)
def attack_largelist(t):
    """120 connections each sending one GET of the --large-mb MB list and reading nothing, held --watch-s
    seconds; /health is asked every 250 ms. Pass: every /health within 0.3 s."""
    port, watch_s = t.port, t.args.watch_s
    prober = HealthProber(port, timeout=10)
    sockets = open_connections(port, [LIST] * 120)
    time.sleep(watch_s)
    close_all(sockets)
    return 0.0, "connections=%d %s pass=%d" % (len(sockets), prober.finish(), prober.held(300))


def reset_all(sockets):
    """Closes each with a reset instead of a FIN: the client is gone before anything is answered."""
    for s in sockets:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()


@attack("resets", mappings=lambda args: mapping_items(args.large_mappings, int(args.reset_mb * 1e6 / args.large_mappings) - 110))
def attack_resets(t):
    """The daemon's CPU for one whole GET of the --reset-mb MB list just after a bind changed it (10 read
    whole; the list is built once per change), then for a client that asks for it just after a change
    and resets at once (40 one after another, each asking three times in a pipeline, then 40 asking
    once together before any resets), each less the bind's own cost; then six pipelining clients a
    second for --watch-s seconds while /health is asked every 250 ms. Pass: a reset client costs under
    a quarter of a whole list (the worse of the two), and every /health within 1 s."""
    port, pid, watch_s = t.port, t.pid, t.args.watch_s
    tick_ms = 1000.0 / os.sysconf("SC_CLK_TCK")
    fetches, resets = 10, 40

    def cpu_ms(work, count):
        ticks = proc_ticks(pid)
        work()
        time.sleep(3)  # what the daemon still does for them
        return (proc_ticks(pid) - ticks) * tick_ms / count

    def change(i):
        # The list is built once per change of the table, and sent from the same bytes to all who ask
        # until the next: a bind before each request makes it one that would be built.
        fetch(port, post("/api/v1/mapping/bind", '{"compositeKey": "1000007", "domPath": "plant/reset%d"}' % i), 30)

    whole = []
    change_ms = cpu_ms(lambda: [change(i) for i in range(fetches)], fetches)
    build_ms = cpu_ms(lambda: [(change(i), whole.append(answered_within(fetch(port, LIST, 30), 30)))
                               for i in range(fetches)], fetches) - change_ms
    # One after another, each asking three times in a pipeline, so that the daemon has read some of
    # them before the reset; then all asking first and reset while they wait behind each other.
    in_row_ms = cpu_ms(lambda: [(change(i), reset_all(open_connections(port, [LIST * 3]))) for i in range(resets)],
                       resets) - change_ms
    at_once_ms = cpu_ms(lambda: (change(0), reset_all(open_connections(port, [LIST] * resets))), resets) - change_ms / resets
    ratio = max(in_row_ms, at_once_ms) / build_ms if build_ms else float("inf")
    prober = HealthProber(port, timeout=10)
    start, sent = time.monotonic(), 0
    while time.monotonic() - start < watch_s:
        reset_all(open_connections(port, [LIST * 3]))
        sent += 1
        time.sleep(max(0.0, start + sent / 6.0 - time.monotonic()))
    return 0.0, ("wholeFetches=%d/%d wholeCpuMs=%.1f resetInRowCpuMs=%.1f resetAtOnceCpuMs=%.1f ratio=%.2f "
                 "resetsBeside=%d %s pass=%d") % (
        sum(whole), fetches, build_ms, in_row_ms, at_once_ms, ratio, sent, prober.finish(),
        ratio < 0.25 and prober.held(1000))


def command_of(size):
    """A get_status command padded with blanks to size bytes of body."""
    body = b'{"action": "get_status"}'
    body += b" " * (size - len(body))
    return b"POST /v1/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (
        len(body), body)


@attack("bodywait")
def attack_bodywait(t):
    """--body-clients connections each POSTing a --body-kb KB get_status command (padded with blanks) at
    the same moment and reading the answer, with /health asked every 250 ms. Pass: every command
    answered 200 within 5 s, and every /health within 1 s."""
    port, clients, body_kb = t.port, t.args.body_clients, t.args.body_kb
    prober = HealthProber(port, timeout=40)
    request = command_of(int(body_kb * 1000))
    start = threading.Barrier(clients)
    results = [None] * clients

    def run(i):
        start.wait()
        results[i] = fetch(port, request, 40)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    statuses = collections.Counter(r[0] for r in results)
    slowest = max(r[3] for r in results)
    # The prober asks once more after the commands, so that a daemon held by them is seen.
    time.sleep(0.5)
    health = prober.finish()
    return 0.0, "clients=%d bodyKB=%.0f statuses=%s slowestS=%.2f %s pass=%d" % (
        clients, body_kb, tally(statuses), slowest, health,
        statuses["200"] == clients and slowest < 5 and prober.held(1000))


@attack("largewait", mappings=large_list)
def attack_largewait(t):
    """250 connections each sending one GET of the --large-mb MB list and reading nothing (half of them
    shutting their write side after it), held --watch-s seconds; /health is asked every 250 ms. Pass:
    every /health within 1 s, and every 503 with a Retry-After."""
    port, watch_s = t.port, t.args.watch_s
    prober = HealthProber(port, timeout=40)
    sockets = open_connections(port, [LIST] * 250)
    for s in sockets[::2]:
        try:
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass
    time.sleep(watch_s)
    ends = [peek_status(s) for s in sockets]
    close_all(sockets)
    statuses = collections.Counter(status for status, _ in ends)
    without_retry = sum(1 for status, retry in ends if status == "503" and not retry)
    return 0.0, "connections=%d statuses=%s busyWithoutRetryAfter=%d %s pass=%d" % (
        len(sockets), tally(statuses), without_retry, prober.finish(), prober.held(1000) and without_retry == 0)


@attack("busyuploads", mappings=large_list)
def attack_busyuploads(t):
    """20 clients fetching the --large-mb MB list over and over and reading it whole, beside
    --upload-clients clients each POSTing a --upload-kb KB command in one write, --upload-rounds times.
    Pass: no 408, every upload answered 200 (or 503 with a Retry-After)."""
    port, clients, upload_kb, rounds = t.port, t.args.upload_clients, t.args.upload_kb, t.args.upload_rounds
    stop = threading.Event()
    lists = collections.Counter()

    def read_lists():
        while not stop.is_set():
            status, _, whole, _ = fetch(port, LIST, 60)
            lists[status if whole else "partial:" + status] += 1

    readers = [threading.Thread(target=read_lists, daemon=True) for _ in range(20)]
    for t in readers:
        t.start()
    request = command_of(int(upload_kb * 1000))
    uploads = collections.Counter()
    retry_missing = 0
    lock = threading.Lock()

    def upload():
        nonlocal retry_missing
        for _ in range(rounds):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                    s.sendall(request)
                    s.settimeout(60)
                    wire = b""
                    while answers_in(wire) < 1:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        wire += chunk
                    status = status_of(wire)
                    with lock:
                        uploads[status] += 1
                        retry_missing += status == "503" and b"\r\nretry-after:" not in wire.lower()
            except OSError as e:
                with lock:
                    uploads["error:%s" % e.__class__.__name__] += 1

    threads = [threading.Thread(target=upload) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    for t in readers:
        t.join()
    answered = uploads["200"] + uploads["503"]
    return 0.0, "uploads=%s lists=%s busyWithoutRetryAfter=%d pass=%d" % (
        tally(uploads), tally(lists), retry_missing,
        uploads["408"] == 0 and answered == clients * rounds and retry_missing == 0)


def read_steadily(port, request, rate, deadline):
    """request on a new connection with the kernel's own buffers, its answer read 8 KiB at a time at
    rate bytes a second: how it ended ("whole", "reset", "eof", "timeout") and its status."""
    wire = bytearray()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(request)
            next_read = time.monotonic()
            while time.monotonic() < deadline:
                time.sleep(max(0.0, next_read - time.monotonic()))
                next_read += 8192 / rate
                s.settimeout(max(0.1, deadline - time.monotonic()))
                chunk = s.recv(8192)
                if not chunk:
                    return "eof", status_of(wire)
                wire += chunk
                if answers_in(wire) >= 1:
                    return "whole", status_of(wire)
    except ConnectionResetError:
        return "reset", status_of(wire)
    except OSError as e:
        return "error:%s" % e.__class__.__name__, status_of(wire)
    return "timeout", status_of(wire)


@attack("steadyreaders", mappings=large_list)
def attack_steadyreaders(t):
    """20 clients reading the --large-mb MB list 8 KiB at a time, ten at 16 KiB/s and ten at 32 KiB/s,
    with the kernel's own buffers, beside 6 more GETs of it that read nothing. Pass: every list whole,
    none reset."""
    port, large_mb = t.port, t.args.large_mb
    results = collections.defaultdict(collections.Counter)
    lock = threading.Lock()
    deadline = time.monotonic() + large_mb * 1e6 / (16 * 1024) + 60

    def read(rate):
        end, status = read_steadily(port, LIST, rate, deadline)
        with lock:
            results["%dKiBps" % (rate // 1024)][end if status == "200" else "%s:%s" % (end, status)] += 1

    # Ten at each pace at once, and more GETs of the list beside them that take none of it.
    readers = [threading.Thread(target=read, args=(rate,)) for rate in [16 * 1024] * 10 + [32 * 1024] * 10]
    for t in readers:
        t.start()
    time.sleep(1)
    waiting = open_connections(port, [LIST] * 6)
    for t in readers:
        t.join()
    close_all(waiting)
    whole = sum(c["whole"] for c in results.values())
    return 0.0, " ".join("%s=%s" % (rate, tally(c)) for rate, c in sorted(results.items())) + " pass=%d" % (whole == 20)


def retry_after_of(wire):
    for line in bytes(wire).decode(errors="replace").split("\r\n\r\n", 1)[0].split("\r\n"):
        if line.lower().startswith("retry-after:"):
            return float(line.split(":", 1)[1])
    return None


def fetch_following_retry_after(port, request, deadline):
    """request, asked again after each 503 once its Retry-After has passed: (status, whole, tries)."""
    tries = 0
    while time.monotonic() < deadline:
        tries += 1
        wire = bytearray()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                s.sendall(request)
                while answers_in(wire) < 1 and time.monotonic() < deadline:
                    s.settimeout(max(0.1, deadline - time.monotonic()))
                    chunk = s.recv(1 << 20)
                    if not chunk:
                        break
                    wire += chunk
        except OSError:
            pass
        status = status_of(wire)
        if status != "503" or answers_in(wire) < 1:
            return status, answers_in(wire) >= 1, tries
        time.sleep(retry_after_of(wire) or 1.0)
    return "timeout", False, tries


@attack("listqueue", mappings=large_list)
def attack_listqueue(t):
    """35 clients reading the --large-mb MB list at 128 KiB/s, over and over, asking again 1 s after a
    503; then an ordinary client that asks again after each 503 once its Retry-After has passed.
    Pass: the ordinary client has its whole list within 5 s."""
    port = t.port
    stop = threading.Event()
    ends = collections.Counter()
    lock = threading.Lock()

    def read_over_and_over():
        # 128 KiB a second, the list again when it is whole, and again 1 s after a 503.
        while not stop.is_set():
            end, status = read_steadily(port, LIST, 128 * 1024, time.monotonic() + 60)
            with lock:
                ends[end if status == "200" else "%s:%s" % (end, status)] += 1
            if status == "503":
                stop.wait(1)

    readers = [threading.Thread(target=read_over_and_over, daemon=True) for _ in range(35)]
    for t in readers:
        t.start()
    time.sleep(5)
    start = time.monotonic()
    status, whole, tries = fetch_following_retry_after(port, LIST, start + 60)
    seconds = time.monotonic() - start
    stop.set()
    for t in readers:
        t.join(timeout=70)
    return 0.0, "readers=35 readerEnds=%s ordinaryS=%.2f ordinaryTries=%d ordinaryStatus=%s pass=%d" % (
        tally(ends), seconds, tries, status, status == "200" and whole and seconds < 5)


@attack("readcommand", mappings=large_list)
def attack_readcommand(t):
    """128 connections each pipelining three GETs of the --large-mb MB list and reading nothing (the
    memory budget full, every slot held), held --watch-s seconds; a 60-byte get_status command, asked
    once before, is POSTed to /v1/command every 250 ms on a new connection. Pass: every command
    answered 200 within 1 s."""
    port, watch_s = t.port, t.args.watch_s
    # Three lists each: what a holder's client sent is more than it takes, so none ends its exchange
    # to make a slot.
    # A monitor that has asked before: the daemon knows what the command answers.
    request_ms(port, COMMAND, 10)
    holders = open_connections(port, [LIST * 3] * 128)
    time.sleep(2)
    prober = HealthProber(port, timeout=10, ask=lambda: request_ms(port, COMMAND, 10))
    time.sleep(watch_s)
    commands = prober.finish("command")
    close_all(holders)
    return 0.0, "holders=%d %s pass=%d" % (len(holders), commands, prober.held(1000))


@attack("listcommand", mappings=large_list)
def attack_listcommand(t):
    """8 connections each POSTing a list_mapping_rules command (its answer the whole table of
    --large-mappings mappings, about --large-mb MB) on a 4 KiB receive buffer and taking 4 KiB of its
    answer every 4 s (about 1 KiB a second: together they hold the 16 MiB memory budget); then, for
    --watch-s seconds, a 60-byte get_status command, asked once before, POSTed to /v1/command on a new
    connection every second, beside GET /health and GET /v1/status each every second (each waited for up
    to 40 s, whether or not the one before it was answered). Pass: every command, /health and /v1/status
    answered 200 within 1 s."""
    port, watch_s = t.port, t.args.watch_s
    # A monitor that has asked before: what the command answers is known before the lists are asked.
    request_ms(port, COMMAND, 10)
    readers = open_connections(port, [post("/v1/command", '{"action": "list_mapping_rules"}')] * 8, rcvbuf=4096)
    taken, ends, stop = {s: 0 for s in readers}, {}, threading.Event()

    def read_slowly():
        while True:
            for s in readers:
                if s in ends:
                    continue
                try:
                    s.settimeout(0.01)
                    chunk = s.recv(4096)
                except socket.timeout:
                    continue
                except OSError as e:
                    ends[s] = "reset" if isinstance(e, ConnectionResetError) else "error:%s" % e.__class__.__name__
                    continue
                taken[s] += len(chunk)
                if not chunk:
                    ends[s] = "eof"
            if stop.wait(4.0):
                return

    reader = threading.Thread(target=read_slowly, daemon=True)
    reader.start()
    time.sleep(2)
    # Each waits up to 40 s (a command held behind the readers is answered 503 after 30 s), and one more
    # starts every second meanwhile.
    probers = [HealthProber(port, timeout=40, every_s=1.0, ask=lambda request=request: answer_ms(fetch(port, request, 40)))
               for request in (COMMAND, HEALTH, b"GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")]
    time.sleep(watch_s)
    # The readers go on until every probe has its answer.
    summaries = " ".join(prober.finish(label) for prober, label in zip(probers, ("command", "health", "status")))
    stop.set()
    reader.join()
    close_all(readers)
    return 0.0, "readers=%d readerKiB=%d readerEnds=%s %s pass=%d" % (
        len(readers), sum(taken.values()) // 1024, tally(collections.Counter(ends.get(s, "reading") for s in readers)),
        summaries, all(prober.held(1000) for prober in probers))
