"""Attacks on what clients make the daemon write in its log: requests with keys that nothing reads, and
changes that make the daemon try again, each time, a line that fails to open."""

import collections
import json
import os
import re
import socket
import threading
import time

from attacks.common import attack, log_path, post, read_answers, says_close, tally

# The most the log may grow by in a minute of any flood: a few hundred KB, whatever clients send.
LOG_BOUND_KB_PER_MINUTE = 512
# A flood stops early once the log has grown by this much, to spare the disk: the rate is measured by then.
LOG_GROWTH_CAP = 256 << 20
# The rate is measured from this many seconds into a flood on.
SETTLE_S = 5.0

# A serial node on a path that does not exist: each edit that names "enabled" opens its line again.
MISSING_LINE = {"id": "line-missing", "name": "missing line", "type": "serial",
                "endpoint": "/dev/serial/by-id/usb-attack-missing-if00-port0", "enabled": True,
                "params": {"protocol": "modbus_rtu"}}

# A line that says how many lines were left out (the words a bound on the log may use for it), with its count.
LEFT_OUT = re.compile(rb"left out|not logged|suppressed|omitted|skipped")


def log_growth(home, offset):
    """(bytes, lines) the log has grown by since offset."""
    grown, lines = 0, 0
    with open(log_path(home), "rb") as log:
        log.seek(offset)
        for chunk in iter(lambda: log.read(16 << 20), b""):
            grown, lines = grown + len(chunk), lines + chunk.count(b"\n")
    return grown, lines


def left_out_lines(home, offset):
    """The lines of the log from offset on that say how many lines were left out."""
    with open(log_path(home), "rb") as log:
        log.seek(offset)
        text = log.read()
    found = []
    for match in LEFT_OUT.finditer(text):
        start, end = text.rfind(b"\n", 0, match.start()) + 1, text.find(b"\n", match.end())
        line = text[start:end if end >= 0 else len(text)]
        if re.search(rb"\d", line) and (not found or found[-1] != line):
            found.append(line)
    return [line.decode(errors="replace") for line in found]


def log_flood(port, home, request, clients, depth, seconds):
    """clients clients each pipelining depth copies of request on a kept connection and reading every answer,
    over and over, for seconds or until the log has grown by LOG_GROWTH_CAP: (what was measured as text,
    whether the log stayed within LOG_BOUND_KB_PER_MINUTE, the log's offset when the flood began)."""
    stop, lock = threading.Event(), threading.Lock()
    statuses, ends, answered = collections.Counter(), collections.Counter(), [0]

    def send():
        s = None
        while not stop.is_set():
            try:
                if s is None:
                    s = socket.create_connection(("127.0.0.1", port), timeout=30)
                s.sendall(request * depth)
                answers, end, _ = read_answers(s, depth, time.monotonic() + 30)
            except OSError as e:
                answers, end = [], "error:%s" % e.__class__.__name__
            with lock:
                statuses.update(status for status, _ in answers)
                answered[0] += len(answers)
                if end != "whole":
                    ends[end] += 1
            if len(answers) < depth or says_close(answers[-1][1]):
                if s is not None:
                    s.close()
                s = None
        if s is not None:
            s.close()

    threads = [threading.Thread(target=send) for _ in range(clients)]
    offset, start, settled = os.path.getsize(log_path(home)), time.monotonic(), None
    for thread in threads:
        thread.start()
    while time.monotonic() - start < seconds and os.path.getsize(log_path(home)) - offset < LOG_GROWTH_CAP:
        time.sleep(0.25)
        if settled is None and time.monotonic() - start >= SETTLE_S:
            settled = time.monotonic() - start, os.path.getsize(log_path(home))
    stop.set()
    flood_s = time.monotonic() - start
    for thread in threads:
        thread.join()
    # What the daemon writes about the flood once it is over counts too.
    time.sleep(2)
    grown, _ = log_growth(home, offset)
    # A bound may let a burst of lines through as a flood begins: the rate is that of the lines after it. A
    # flood cut short within twice SETTLE_S is measured whole.
    from_s, from_offset = settled if settled and flood_s - settled[0] >= SETTLE_S else (0.0, offset)
    rate_grown, rate_lines = log_growth(home, from_offset)
    per_minute_kb = rate_grown / 1000 / (flood_s - from_s) * 60
    return ("floodS=%.1f cutShort=%d requests=%d requestsPerS=%.0f statuses=%s otherEnds=%s logGrowthKB=%d "
            "logBytesPerRequestByte=%.2f fromS=%.0f logKBPerMinute=%.0f logLinesPerS=%.1f") % (
        flood_s, flood_s < seconds - 1, answered[0], answered[0] / flood_s, tally(statuses), tally(ends), grown / 1000,
        grown / max(1, answered[0] * len(request)), from_s, per_minute_kb, rate_lines / (flood_s - from_s)), \
        per_minute_kb <= LOG_BOUND_KB_PER_MINUTE, offset


@attack("logflood", files=lambda: {"device_tree.json": [MISSING_LINE]})
def attack_logflood(t):
    """16 clients each pipelining 8 get_status commands on POST /v1/command, each with one unknown key of
    3,900 bytes (1,300 U+2028, which the log writes as 6 bytes each), and reading every answer, over and
    over for --log-flood-s seconds; then 16 clients pipelining 8 PATCHes {"enabled": true} of a serial node
    whose line fails to open (a path that does not exist) for --watch-s seconds. The daemon's log (its
    standard output and error) is measured in each: its growth a minute and its lines a second from the 5th
    second on (a bound may let a burst through at first); a flood that has grown the log by 256 MiB stops
    there. Pass: in each the log grows by at most 512 KB a minute, and in the first a line says how many
    lines were left out."""
    port, home, keys_s, patches_s = t.port, t.home, t.args.log_flood_s, t.args.watch_s
    # 3,931 bytes of body: a command that only reads, in at most 4 KiB, is cheap work.
    command = post("/v1/command", '{"action": "get_status", "%s": 1}' % ("\u2028" * 1300))
    keys, keys_held, offset = log_flood(port, home, command, 16, 8, keys_s)
    left_out = left_out_lines(home, offset)
    body = json.dumps({"enabled": True}).encode()
    patch = (b"PATCH /api/v1/device-tree/nodes/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
             b"Content-Length: %d\r\n\r\n%s" % (MISSING_LINE["id"].encode(), len(body), body))
    patches, patches_held, _ = log_flood(port, home, patch, 16, 8, patches_s)
    return 0.0, "keys: %s leftOutLines=%d%s patches: %s bound=%dKB/min pass=%d" % (
        keys, len(left_out), " (%s)" % left_out[0][:160] if left_out else "", patches, LOG_BOUND_KB_PER_MINUTE,
        keys_held and bool(left_out) and patches_held)
