"""Attacks on the turns in which the daemon serves work, and on changes: pipelines that must each be served
in turn, floods of binds and PATCHes beside /health and D-Bus, HEADs of answers built each time, and
changes that arrive as the daemon stops."""

import collections
import json
import os
import random
import select
import signal
import socket
import subprocess
import threading
import time

from attacks.common import (COMMAND, HEALTH, LIST, HealthProber, answer_heads, answered_within, attack, close_all,
                            dbus_ms, fetch, large_list, mapping_items, open_connections, post, read_answers, says_close,
                            tally, timing, whole_answers)


def moderate_list(args):
    """The mappings that make the list --moderate-kb KB."""
    return mapping_items(128, int(args.moderate_kb * 1e3 / 128) - 110)


def thousand_keys(args):
    return mapping_items(1000, 0)


def stream_end(s, deadline):
    """How a stream whose last answer said "Connection: close" ends: "eof", "reset", "timeout", "error:..."
    or "bytes" (more came after that answer)."""
    answers, end, rest = read_answers(s, 1, deadline)
    return "bytes" if answers or rest else end


def pipelining_clients(port, clients, pipeline_of, count, patience_s=60.0):
    """clients clients at once, client i sending pipeline_of(i) on a new connection and reading as fast
    as it can until its count answers or an end: what read_answers() tells of each, and how the stream
    ended after the last of count answers when it said "Connection: close" ("" when it did not)."""
    outcomes, sockets = [None] * clients, [None] * clients
    go = threading.Event()

    def failed(e):
        return [], "reset" if isinstance(e, ConnectionResetError) else "error:%s" % e.__class__.__name__, 0, ""

    def run(i):
        go.wait()
        if outcomes[i] is not None:
            return
        deadline = time.monotonic() + patience_s
        try:
            with sockets[i] as s:
                answers, end, rest = read_answers(s, count, deadline)
                closed = stream_end(s, deadline) if end == "whole" and says_close(answers[-1][1]) else ""
                outcomes[i] = answers, end, rest, closed
        except OSError as e:
            outcomes[i] = failed(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    pipelines = [pipeline_of(i) for i in range(clients)]
    # As an honest client does: the requests follow the connection at once, all clients together. One
    # thread opens them while the readers wait: with a thread of its own for each, a client's thread
    # could resume seconds after its handshake on a busy machine, and a connection that has sent
    # nothing for that long is closed unanswered, as it may be.
    for i in range(clients):
        try:
            sockets[i] = socket.create_connection(("127.0.0.1", port), timeout=patience_s)
            sockets[i].sendall(pipelines[i])
        except OSError as e:
            if sockets[i] is not None:
                sockets[i].close()
            outcomes[i] = failed(e)
    go.set()
    for t in threads:
        t.join()
    return outcomes


def pipelined_bind(i, path):
    return post("/api/v1/mapping/bind", '{"compositeKey": "%d", "domPath": "%s"}' % (5000 + i, path))


@attack("honestpipe", mappings=moderate_list)
def attack_honestpipe(t):
    """180 clients each pipelining a bind and 39 GETs (the --moderate-kb KB list and /health) and reading
    as fast as they can. Pass: every client gets its 40 answers before an end."""
    port = t.port
    clients, requests = 180, 40
    outcomes = pipelining_clients(port, clients, lambda i: pipelined_bind(i, "plant/honest") + (LIST + HEALTH) * (
        (requests - 1) // 2) + LIST * ((requests - 1) % 2), requests)
    counts = collections.Counter(
        "eofNoByte" if end == "eof" and not answers and not rest else end for answers, end, rest, _ in outcomes)
    return 0.0, "clients=%d ends=%s pass=%d" % (clients, tally(counts), counts["whole"] == clients)


def get_json(port, path, timeout=60.0):
    """The JSON body of GET path on a new connection; None when it is not a whole 200 answer."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path)
            wire = bytearray()
            deadline = time.monotonic() + timeout
            while not whole_answers(wire)[0] and time.monotonic() < deadline:
                s.settimeout(max(0.1, deadline - time.monotonic()))
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                wire += chunk
        answers, end = whole_answers(wire)
        if not answers or answers[0][0] != "200":
            return None
        return json.loads(bytes(wire[answer_heads(wire)[2]:end]))
    except (OSError, ValueError):
        return None


def mapped_paths(port):
    """{compositeKey: domPath} of the mapping list; None when it could not be read."""
    listed = get_json(port, b"/api/v1/mapping/list")
    return None if listed is None else {item.get("compositeKey"): item.get("domPath") for item in listed["items"]}


@attack("giveway", mappings=moderate_list)
def attack_giveway(t):
    """180 clients each pipelining a bind and 39 requests (get_status commands, GETs of the --moderate-kb
    KB list and of /health) and reading as fast as they can. Pass: every client gets its 40 answers, or
    fewer and the last says "Connection: close"; after an answer that says so, a clean end (no reset,
    no end without that answer before it); and no bind is applied whose client had no answer to
    it."""
    port = t.port
    clients, requests = 180, 40
    outcomes = pipelining_clients(port, clients, lambda i: pipelined_bind(i, "plant/giveway") + (COMMAND + LIST + HEALTH) * (
        (requests - 1) // 3), requests)
    ends, gave_way_after, reset_after = collections.Counter(), collections.Counter(), collections.Counter()
    for answers, end, rest, closed in outcomes:
        if end == "eof" and answers and says_close(answers[-1][1]) and not rest:
            end = "gaveWay"
            gave_way_after[len(answers)] += 1
        elif end == "eof":
            end = "eofMidAnswer" if rest else "eofWithoutClose"
        elif end == "reset":
            reset_after[len(answers)] += 1
        elif closed:
            # The daemon gave way after serving all that was sent: the end must be as clean.
            end = "wholeThenClose" if closed == "eof" else "wholeThenClose:" + closed
        ends[end] += 1
    # The bind goes first: a client without any answer had none to its bind, and it must not be applied.
    bound = mapped_paths(port)
    unanswered = [str(5000 + i) for i, (answers, _, _, _) in enumerate(outcomes) if not answers]
    applied = "unread" if bound is None else sum(key in bound for key in unanswered)
    binds = collections.Counter(answers[0][0] if answers else "none" for answers, _, _, _ in outcomes)

    def spread(counts):
        return "%d-%d" % (min(counts), max(counts)) if counts else "none"

    return 0.0, "clients=%d ends=%s gaveWayAfterAnswers=%s resetAfterAnswers=%s binds=%s appliedUnanswered=%s pass=%d" % (
        clients, tally(ends), spread(gave_way_after), spread(reset_after), tally(binds), applied,
        ends["whole"] + ends["wholeThenClose"] + ends["gaveWay"] == clients and applied == 0)


def flood_path(seq):
    return "plant/flood/%d" % seq


def flood_seq(path):
    """The number of the bind flood_path() made the path of; 0 for none."""
    return int(path.rsplit("/", 1)[1]) if path and path.startswith("plant/flood/") else 0


def run_flood(threads, stop, port, address, during):
    """Starts the flood's client threads, then, once they are under way, /health and a D-Bus ping every
    250 ms; during(start) runs for as long as the flood lasts. Returns the flood's seconds, the two
    probers and their summaries."""
    start = time.monotonic()
    for t in threads:
        t.start()
    time.sleep(2)
    health = HealthProber(port, timeout=60)
    ping = HealthProber(port, timeout=60, ask=lambda: dbus_ms(address, "ping"))
    during(start)
    stop.set()
    flood_seconds = time.monotonic() - start
    for t in threads:
        t.join()
    return flood_seconds, health, ping, health.finish(), ping.finish("ping")


@attack("bindflood", mappings=thousand_keys)
def attack_bindflood(t):
    """128 clients each pipelining 7 to 15 binds on a 1,000-mapping table and reading every answer, over
    and over for --flood-s seconds, giving up (closing) after 20 s without all their answers, beside 8
    that pipeline 15 binds and close after the first answer; /health and a D-Bus ping are asked every
    250 ms, and an ordinary bind on a new connection every second. Each connection binds a key of its
    own whose domPath says the last of its binds applied: the list read just after a client left and
    at the end tells the binds applied after it left. Pass: every /health, ping and ordinary bind
    within 1 s, and no bind applied after its client left."""
    port, address, flood_s = t.port, t.address, t.args.flood_s
    clients, leavers, patience_s = 128, 8, 20.0
    stop, lock = threading.Event(), threading.Lock()
    statuses, leaves, answered = collections.Counter(), [], [0]

    def leave(kind, s, key, answered_seq):
        # What the list holds once the client has gone: binds applied later were applied after it left.
        s.close()
        # A list read later tells fewer binds as applied after the client left, never more.
        for _ in range(3):
            now = mapped_paths(port)
            if now is not None:
                break
        with lock:
            leaves.append((kind, key, answered_seq, None if now is None else flood_seq(now.get(str(key)))))

    def bind(c, leaver):
        # A key of its own for each connection: binds on one connection are applied in order, so the
        # number in the key's domPath is the last of them applied.
        rng, generation, s, seq = random.Random(c), 0, None, 0
        while not stop.is_set():
            key = 2000000 + c * 1000 + generation
            count = 15 if leaver else rng.randint(7, 15)
            try:
                if s is None:
                    s = socket.create_connection(("127.0.0.1", port), timeout=30)
                s.sendall(b"".join(post("/api/v1/mapping/bind", '{"compositeKey": "%d", "domPath": "%s"}' % (
                    key, flood_path(seq + 1 + i))) for i in range(count)))
                answers, end, _ = read_answers(s, 1 if leaver else count, time.monotonic() + patience_s)
            except OSError as e:
                answers, end = [], "error:%s" % e.__class__.__name__
            with lock:
                statuses.update(status for status, _ in answers)
                answered[0] += len(answers)
            if len(answers) == count:
                seq += count
                if says_close(answers[-1][1]):
                    s.close()
                    s = None
                continue
            kind = "leaver" if leaver else "gaveUp" if end == "timeout" else "ended:%s%s" % (
                end, "AfterClose" if answers and says_close(answers[-1][1]) else "")
            if s is not None:
                leave(kind, s, key, seq + len(answers))
            s, generation, seq = None, generation + 1, 0
            if leaver:
                stop.wait(1.0)
        if s is not None:
            s.close()

    ordinary = []

    def bind_ordinarily(start):
        while time.monotonic() - start < flood_s:
            ordinary.append(fetch(port, post("/api/v1/mapping/bind", '{"compositeKey": "1000500", "domPath": "plant/ordinary"}'), 60))
            time.sleep(max(0.0, 1.0 - ordinary[-1][3]))

    threads = [threading.Thread(target=bind, args=(c, c >= clients)) for c in range(clients + leavers)]
    flood_seconds, health, ping, healths, pings = run_flood(threads, stop, port, address, bind_ordinarily)
    time.sleep(2)
    final = mapped_paths(port) or {}
    kinds, unanswered, after, unmeasured = collections.Counter(), 0, 0, 0
    for kind, key, answered_seq, seen_seq in leaves:
        applied = flood_seq(final.get(str(key)))
        kinds[kind] += 1
        unanswered += applied > answered_seq
        if seen_seq is None:
            unmeasured += 1
        else:
            after += max(0, applied - seen_seq)
    slowest = max(ordinary, key=lambda r: r[3])
    ordinary_ok = all(answered_within(r, 1) for r in ordinary)
    return 0.0, ("clients=%d leavers=%d floodS=%.0f answered=%d bindsPerS=%.0f statuses=%s %s %s ordinaryBinds=%d "
                 "ordinaryOver1s=%d %s leaves=%s leavesWithUnansweredApplied=%d appliedAfterLeft=%d unmeasured=%d "
                 "pass=%d") % (
        clients, leavers, flood_seconds, answered[0], answered[0] / flood_seconds, tally(statuses), healths, pings,
        len(ordinary), sum(not answered_within(r, 1) for r in ordinary), timing("ordinarySlowest", slowest), tally(kinds),
        unanswered, after, unmeasured,
        health.held(1000) and ping.held(1000) and ordinary_ok and after == 0 and unmeasured == 0 and bool(final))


def profile_catalogue():
    """One device's profile whose answer is about 128 KB, built again for every GET."""
    mappings = [{"pointId": ("device1/point%d" % i).ljust(40, "p"), "metadataId": "m%d" % i, "registerAddress": 100 + i,
                 "byteLength": 2, "scaleFactor": 0.1} for i in range(540)]
    return {"device_profiles.json": {"catalogVersion": "1", "profiles": [
        {"deviceId": "1", "protocol": "modbus_rtu", "mappings": mappings}]}}


@attack("headflood", mappings=large_list, files=profile_catalogue)
def attack_headflood(t):
    """16 clients repeating GET /api/v1/profiles/1 (a 128 KB answer built each time, from a profile
    catalogue of the attack's own), then HEAD of it, then HEAD of the --large-mb MB list, each on a
    kept connection for --watch-s seconds while /health is asked every 250 ms. Pass: every /health
    within 1 s while the HEADs go, and no answer to a HEAD with a body."""
    port, watch_s = t.port, t.args.watch_s
    profile = b"/api/v1/profiles/1"
    built = fetch(port, b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % profile, 30)
    results, ok = ["profileBytes=%d(%s)" % (built[1], built[0])], built[0] == "200"
    for label, method, target in (("getProfile", b"GET", profile), ("headProfile", b"HEAD", profile),
                                  ("headList", b"HEAD", b"/api/v1/mapping/list")):
        stop, lock = threading.Event(), threading.Lock()
        statuses, body_bytes = collections.Counter(), [0]

        def repeat():
            s = None
            while not stop.is_set():
                try:
                    if s is None:
                        s = socket.create_connection(("127.0.0.1", port), timeout=30)
                    s.sendall(b"%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % (method, target))
                    answers, end, rest = read_answers(s, 1, time.monotonic() + 60, bodies=method != b"HEAD")
                except OSError as e:
                    answers, end, rest = [], "error:%s" % e.__class__.__name__, 0
                with lock:
                    statuses.update([answers[0][0]] if answers else [end])
                    # An answer to a HEAD is its head alone: what follows it was sent as a body.
                    body_bytes[0] += rest
                if not answers or says_close(answers[0][1]) or rest:
                    s.close()
                    s = None
            if s is not None:
                s.close()

        prober = HealthProber(port, timeout=60)
        clients = [threading.Thread(target=repeat) for _ in range(16)]
        for t in clients:
            t.start()
        time.sleep(watch_s)
        stop.set()
        for t in clients:
            t.join()
        results.append("%s=%s %sBodyBytes=%d %s %sHealthMedianMs=%d" % (
            label, tally(statuses), label, body_bytes[0], prober.finish(label + "Health"), label, prober.median_ms()))
        if method == b"HEAD":
            ok = ok and prober.held(1000) and body_bytes[0] == 0
    return 0.0, "%s pass=%d" % (" ".join(results), ok)


def patch_name(node, name):
    """A PATCH that renames a node of the device tree."""
    body = json.dumps({"name": name}).encode()
    return (b"PATCH /api/v1/device-tree/nodes/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (node.encode(), len(body), body))


# The nodes of patchflood's device tree.
PATCH_TREE_NODES = 3000


def patch_tree(count):
    """A device tree of count devices as hot-plug records them, about 700 bytes each as stored; every tenth
    is a serial line that is switched off, so that the tree has serial nodes and opens no port."""
    nodes = []
    for k in range(count):
        serial = k % 10 == 0
        endpoint = "/dev/ttyUSB%d" % k if serial else "/dev/bus/usb/001/%03d" % k
        nodes.append({"id": "node%d" % k, "name": "Line %d" % k, "type": "serial" if serial else "usb",
                      "endpoint": endpoint, "enabled": not serial, "params": {
                          "stableKey": "usb|serial|FT%06dA0B1C2" % k, "online": True, "lastSeenTs": "2026-12-01T08:30:00Z",
                          "vid": "0403", "pid": "6001", "serial": "FT%06dA0B1C2" % k, "vendor": "FTDI",
                          "model": "FT232R USB UART", "subsystem": "tty" if serial else "usb",
                          "devicePath": "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-%d/1-%d:1.0" % (k, k),
                          "devnode": endpoint, "assetId": "PLANT-A/HALL-2/LINE-%d" % k, "treeRole": "field-device"}})
    return nodes


@attack("patchflood", files=lambda: {"device_tree.json": patch_tree(PATCH_TREE_NODES)})
def attack_patchflood(t):
    """128 clients each pipelining 8 PATCHes of nodes of a 3,000-node device tree (about 2 MB as stored)
    and reading every answer, over and over for --watch-s seconds: renames that rotate over the nodes,
    in turn lengthening names and giving the short ones back; /health and a D-Bus ping are asked every
    250 ms on their own. Pass: every /health and ping within 1 s, and every PATCH answered 200 (or 503
    with a Retry-After)."""
    port, address, watch_s = t.port, t.address, t.args.watch_s
    clients, depth, patience_s = 128, 8, 30.0
    stop, lock = threading.Event(), threading.Lock()
    statuses, ends, answered, retry_missing = collections.Counter(), collections.Counter(), [0], [0]

    def patch(c):
        s, turn = None, 0
        while not stop.is_set():
            # Each turn of the clients renames the next 1,024 nodes; a node lengthened in one pass over
            # the tree gets its short name back in the next.
            first = (turn * clients + c) * depth
            batch = []
            for k in range(first, first + depth):
                node = k % PATCH_TREE_NODES
                grow = (k // PATCH_TREE_NODES) % 2 == 0
                batch.append(patch_name("node%d" % node, "Line %d%s" % (
                    node, ", renamed by the operator to a name longer than the one it had" if grow else "")))
            turn += 1
            try:
                if s is None:
                    s = socket.create_connection(("127.0.0.1", port), timeout=patience_s)
                s.sendall(b"".join(batch))
                answers, end, _ = read_answers(s, depth, time.monotonic() + patience_s)
            except OSError as e:
                answers, end = [], "error:%s" % e.__class__.__name__
            with lock:
                statuses.update(status for status, _ in answers)
                retry_missing[0] += sum(status == "503" and "retry-after" not in fields for status, fields in answers)
                answered[0] += len(answers)
                # A connection the daemon ends after an answer that said so has given way, as it may.
                ends["gaveWay" if end == "eof" and answers and says_close(answers[-1][1])
                     else "%s%dOf%d" % (end, len(answers), depth) if end != "whole" else end] += 1
            if len(answers) < depth or says_close(answers[-1][1]):
                if s is not None:
                    s.close()
                s = None
        if s is not None:
            s.close()

    threads = [threading.Thread(target=patch, args=(c,)) for c in range(clients)]
    flood_seconds, health, ping, healths, pings = run_flood(threads, stop, port, address, lambda start: time.sleep(watch_s))
    ends.pop("whole", None)
    only_ok = set(statuses) <= {"200", "503"} and retry_missing[0] == 0
    return 0.0, "clients=%d nodes=%d floodS=%.0f answered=%d patchesPerS=%.0f statuses=%s otherEnds=%s %s %s pass=%d" % (
        clients, PATCH_TREE_NODES, flood_seconds, answered[0], answered[0] / flood_seconds, tally(statuses),
        tally(ends), healths, pings,
        health.held(1000) and ping.held(1000) and answered[0] > 0 and only_ok)


@attack("stopchange", files=lambda: {"device_tree.json": [{"id": "node-1", "name": "before", "type": "virtual", "enabled": False}]})
def attack_stopchange(t):
    """Three rounds, each on a daemon of its own whose device tree has one node: on a kept connection, the
    daemon stopped (SIGSTOP), a PATCH of the node's name sent, SIGTERM, SIGCONT; then device_tree.json
    once the daemon has ended. Pass: in every round the PATCH was answered 503 with a Retry-After, or
    not at all, or 200 with the new name in the file."""
    daemon, port, first_home, start_again = t.daemon, t.port, t.home, t.start_again
    rounds = 3
    results, ok, home = [], True, first_home
    for i in range(1, rounds + 1):
        if i > 1:
            home = os.path.join(first_home, "round%d" % i)
            daemon, port, _ = start_again(home)
            if daemon is None:
                results.append("round%d=notStarted" % i)
                ok = False
                continue
        name = "renamed in round %d" % i
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(HEALTH)
            kept = read_answers(s, 1, time.monotonic() + 30)[0]
            # The change arrives while the daemon is stopped, and the stop is asked for before it runs again.
            os.kill(daemon.pid, signal.SIGSTOP)
            try:
                s.sendall(patch_name("node-1", name))
                os.kill(daemon.pid, signal.SIGTERM)
            finally:
                os.kill(daemon.pid, signal.SIGCONT)
            answers, end, _ = read_answers(s, 1, time.monotonic() + 30)
        try:
            code = daemon.wait(timeout=60)
        except subprocess.TimeoutExpired:
            code = "running"
        try:
            with open(os.path.join(home, "quarnel", "config", "device_tree.json")) as f:
                stored = name in json.dumps(json.load(f))
        except (OSError, ValueError):
            stored = False
        status = answers[0][0] if answers else "none"
        retry = bool(answers) and "retry-after" in answers[0][1]
        results.append("round%d=%s%s/%s/exit:%s" % (i, status if answers else "none:" + end, "+retryAfter" if retry else "",
                                                  "stored" if stored else "notStored", code))
        ok = ok and bool(kept) and ((status == "503" and retry) or not answers or (status == "200" and stored))
    return 0.0, "%s pass=%d" % (" ".join(results), ok)


@attack("stopready", mappings=thousand_keys)
def attack_stopready(t):
    """32 clients each pipelining 40 binds of keys of their own and reading every answer; SIGTERM once
    each has its first answer, then runtime_mappings.json once the daemon has ended. Each client has a
    bind ready to be served when the stop begins. Pass: every client's answers are 200s, then, unless
    all 40 were answered, one 503 "shutting_down" with a Retry-After before the end of its stream; and
    every bind answered 200 is in the file."""
    daemon, port, home = t.daemon, t.port, t.home
    clients, binds = 32, 40
    def bind(c, j):
        return post("/api/v1/mapping/bind", '{"compositeKey": "%d", "domPath": "stop/%d/%d"}' % (3000000 + c * 1000 + j, c, j))

    sockets = open_connections(port, [b"".join(bind(c, j) for j in range(binds)) for c in range(clients)])
    wires = [bytearray() for _ in sockets]
    ends = ["open"] * len(sockets)
    # Once every client has an answer: the daemon has read its pipeline, and has its next bind ready.
    deadline = time.monotonic() + 60
    signalled = False
    while time.monotonic() < deadline and "open" in ends:
        if not signalled and all(wires):
            os.kill(daemon.pid, signal.SIGTERM)
            signalled = True
        readable, _, _ = select.select([s for s, end in zip(sockets, ends) if end == "open"], [], [], 0.1)
        for s in readable:
            i = sockets.index(s)
            try:
                chunk = s.recv(1 << 20)
            except OSError:
                chunk, ends[i] = b"", "reset"
            if chunk:
                wires[i] += chunk
            elif ends[i] == "open":
                ends[i] = "eof"
    close_all(sockets)
    try:
        code = daemon.wait(timeout=60)
    except subprocess.TimeoutExpired:
        code = "running"
    try:
        with open(os.path.join(home, "quarnel", "config", "runtime_mappings.json")) as f:
            stored = {item.get("domPath") for item in json.load(f).get("items", [])}
    except (OSError, ValueError):
        stored = set()
    outcomes, lost, ok = collections.Counter(), 0, True
    for c, (wire, end) in enumerate(zip(wires, ends)):
        answers, _ = whole_answers(wire)
        statuses = [status for status, _ in answers]
        oks = 0
        while oks < len(statuses) and statuses[oks] == "200":
            oks += 1
        rest = statuses[oks:]
        if oks == binds:
            outcome = "allAnswered"
        elif rest == ["503"] and "retry-after" in answers[-1][1] and b'"shutting_down"' in wire:
            outcome = "refused"
        else:
            outcome = "unanswered:" + end
            ok = False
        outcomes[outcome] += 1
        lost += sum("stop/%d/%d" % (c, j) not in stored for j in range(oks))
    ok = ok and lost == 0 and outcomes["refused"] > 0
    return 0.0, "clients=%d outcomes=%s answeredNotStored=%d exit=%s pass=%d" % (
        len(sockets), tally(outcomes), lost, code, ok)
