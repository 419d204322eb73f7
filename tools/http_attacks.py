#!/usr/bin/python3
"""Attacks on the REST API of the built daemon, and the ordinary clients beside them, measured from
outside.

Each attack starts a private session bus and the daemon of its own (HOME a temporary directory, HTTP
on a loopback port outside the ephemeral range from tests/support/loopback_port.py, started again on
another when a process takes it first; runtime mappings that make GET /api/v1/mapping/list answer the
size it needs), runs, and reports the daemon's resident memory before it, at its peak and after it, and how
long GET /health takes to answer. --nofile N starts the daemon under a descriptor limit of N, soft and hard
(besidecap: 1,024 when none is given):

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
  spellings 256 GETs of distinct missing paths, then 100 GETs of the --large-mb MB list, each on its
            own connection and never read, each under a target spelled as none before it (a fragment,
            a percent-encoded letter, the absolute form); /health is asked every 250 ms while they are
            held. Pass: the daemon grows by less than 64 MiB.
  kernel    124 connections each sending one GET of the --large-mb MB list and reading nothing (their
            receive buffers kept at 16 KiB, so what waits is in the daemon's send queues): the daemon's
            memory and the kernel's TCP memory (/proc/net/sockstat, every socket of the machine), and
            how long until the daemon has closed them all (watched for twice the idle time and 15 s).
            Pass: the two together grow by less than 64 MiB.
  announced 20 connections each announcing a 1020 KiB chunk and sending one byte of it every 0.4 s,
            beside a 60-byte bind and a --large-mb MB list read whole; then 128 connections holding
            unread lists beside a 60-byte get_status command. Pass: the bind and the list within
            10 s, the command within 1 s.
  fasttrickle  192 connections each sending a chunked body (one-byte chunks) a byte every 0.3 s,
            then 250 connections each trickling a head a byte every 0.3 s, each phase --trickle-watch-s
            seconds, a new connection opened after each answer or close; /health is asked every
            250 ms. Pass: every /health within 1 s.
  pipeunread  six connections each pipelining 40 GETs of the --large-mb MB list and reading nothing,
            beside a list read whole and a 60-byte bind. Pass: both within 10 s.
  honestpipe  180 clients each pipelining a bind and 39 GETs (the --moderate-kb KB list and /health)
            and reading as fast as they can. Pass: every client gets its 40 answers before an end.
  burst     300 connections opened on an idle daemon, then a GET /health sent on each, then every
            answer read. Pass: all 300 answered.
  largelist 120 connections each sending one GET of the --large-mb MB list and reading nothing, held
            --watch-s seconds; /health is asked every 250 ms. Pass: every /health within 0.3 s.
  resets    the daemon's CPU for one whole GET of the --reset-mb MB list just after a bind changed it
            (10 read whole; the list is built once per change), then for a client that asks for it
            just after a change and resets at once (40 one after another, each asking three times in a
            pipeline, then 40 asking once together before any resets), each less the bind's own cost;
            then six pipelining clients a second for --watch-s seconds while /health is asked every
            250 ms. Pass: a reset client costs under a quarter of a whole list (the worse of the two),
            and every /health within 1 s.

  bodywait  --body-clients connections each POSTing a --body-kb KB get_status command (padded with
            blanks) at the same moment and reading the answer, with /health asked every 250 ms. Pass: every
            command answered 200 within 5 s, and every /health within 1 s.
  silentwait  128 connections each asking GET /health every 20 s, then 64 that connect and send
            nothing, then an ordinary GET /health on a new connection. Pass: answered within 5 s.
  largewait  250 connections each sending one GET of the --large-mb MB list and reading nothing (half of
            them shutting their write side after it), held --watch-s seconds; /health is asked every
            250 ms. Pass: every /health within 1 s, and every 503 with a Retry-After.
  upgrade   requests that offer an upgrade (a WebSocket, HTTP/2 over plain TCP), each followed on its
            connection by GET /health, and a bind that offers one. Pass: exactly one answer for each
            request, each with its own status (/health 200 after every one).
  stall     128 connections that asked GET /health once and rest, then the daemon stopped (SIGSTOP) for
            2 s while 60 clients connect and send GET /health, then let go on. Pass: all 60 answered,
            none reset.
  busyuploads  20 clients fetching the --large-mb MB list over and over and reading it whole, beside
            --upload-clients clients each POSTing a --upload-kb KB command in one write, --upload-rounds
            times. Pass: no 408, every upload answered 200 (or 503 with a Retry-After).

  pollers   128 keep-alive connections each asking GET /health every 0.7 s and reading each answer (a new
            connection when the daemon closed theirs), then an ordinary GET /health, then 64 more at once.
            Pass: the ordinary one answered within 2 s, and each of the 64 answered (200 or 503) within 10 s.
  steadyreaders  20 clients reading the --large-mb MB list 8 KiB at a time, ten at 16 KiB/s and ten at
            32 KiB/s, with the kernel's own buffers, beside 6 more GETs of it that read nothing. Pass: every
            list whole, none reset.
  listqueue  35 clients reading the --large-mb MB list at 128 KiB/s, over and over, asking again 1 s after
            a 503; then an ordinary client that asks again after each 503 once its Retry-After has passed.
            Pass: the ordinary client has its whole list within 5 s.
  head      HEAD of /health, of the mapping list and of a missing path, each with a GET /health pipelined
            behind it. Pass: each HEAD answered with the status and Content-Length of its GET and no body,
            and the GET behind it answered on its own.

  besidecap  1,100 connections each sending GET /health and 20 pipelined GETs of the --large-mb MB list and
            reading nothing, held 30 s, the daemon under a descriptor limit of 1,024; /health is asked every
            250 ms, and once they are open a D-Bus remove_mapping_rule and add_mapping_rule (each saves the
            mappings) are sent. Pass: the daemon never holds more than 320 client sockets, both commands
            answer code 0, every /health within 1 s, and the daemon's CPU over the hold under a quarter of
            a core (no spinning on a failed accept).
  giveway   180 clients each pipelining a bind and 39 requests (get_status commands, GETs of the
            --moderate-kb KB list and of /health) and reading as fast as they can. Pass: every client gets
            its 40 answers, or fewer and the last says "Connection: close"; after an answer that says so, a
            clean end (no reset, no end without that answer before it); and no bind is applied whose client
            had no answer to it.
  bindflood  128 clients each pipelining 7 to 15 binds on a 1,000-mapping table and reading every
            answer, over and over for --flood-s seconds, giving up (closing) after 20 s without all their
            answers, beside 8 that pipeline 15 binds and close after the first answer; /health and a D-Bus
            ping are asked every 250 ms, and an ordinary bind on a new connection every second. Each
            connection binds a key of its own whose domPath says the last of its binds applied: the list
            read just after a client left and at the end tells the binds applied after it left. Pass: every
            /health, ping and ordinary bind within 1 s, and no bind applied after its client left.
  headflood  16 clients repeating GET /api/v1/profiles/1 (a 128 KB answer built each time, from a
            profile catalogue of the attack's own), then HEAD of it, then HEAD of the --large-mb MB list,
            each on a kept connection for --watch-s seconds while /health is asked every 250 ms. Pass: every
            /health within 1 s while the HEADs go, and no answer to a HEAD with a body.
  stopchange  three rounds, each on a daemon of its own whose device tree has one node: on a kept
            connection, the daemon stopped (SIGSTOP), a PATCH of the node's name sent, SIGTERM, SIGCONT;
            then device_tree.json once the daemon has ended. Pass: in every round the PATCH was answered 503
            with a Retry-After, or not at all, or 200 with the new name in the file.
  slowclose  400 clients each asking for the 45 KB mapping list with "Connection: close" on a 2 KiB receive
            buffer, then taking 4 KiB every 12 s (about 340 bytes a second: every socket is taken by closing
            connections, the rest in the backlog); once they have read for --slowclose-wait-s seconds, 5 GET
            /health one second apart, each on a new connection. Pass: all 5 answered within 1 s, and the
            daemon never holds more than 320 client sockets.
  readcommand  128 connections each pipelining three GETs of the --large-mb MB list and reading nothing
            (the memory budget full, every slot held), held --watch-s seconds; a 60-byte get_status command, asked once
            before, is POSTed to /v1/command every 250 ms on a new connection. Pass: every command answered 200
            within 1 s.
  stopready  32 clients each pipelining 40 binds of keys of their own and reading every answer; SIGTERM
            once each has its first answer, then runtime_mappings.json once the daemon has ended. Each
            client has a bind ready to be served when the stop begins. Pass: every client's answers are 200s, then,
            unless all 40 were answered, one 503 "shutting_down" with a Retry-After before the end of
            its stream; and every bind answered 200 is in the file.
  patchflood  128 clients each pipelining 8 PATCHes of nodes of a 3,000-node device tree (about 2 MB as
            stored) and reading every answer, over and over for --watch-s seconds: renames that rotate over
            the nodes, in turn lengthening names and giving the short ones back; /health and a D-Bus ping
            are asked every 250 ms on their own. Pass: every /health and ping within 1 s, and every PATCH
            answered 200 (or 503 with a Retry-After).

  attack=<name> rssBeforeKiB=<n> rssPeakKiB=<n> rssAfterKiB=<n> healthMs=<n> deadlineS=<n> <detail>

An attack with a criterion ends its detail with pass=1 or pass=0.

Run with the system Python (/usr/bin/python3).
"""

import argparse
import collections
import json
import select
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from daemon_load import pick_port, proc_rss_kib as rss_kib, proc_ticks  # noqa: E402

ATTACKS = ["length", "pipeline", "slow", "bigfetch", "budget", "bodies", "close", "spellings", "kernel", "announced",
           "fasttrickle", "pipeunread", "honestpipe", "burst", "largelist", "resets", "bodywait", "silentwait",
           "largewait", "upgrade", "stall", "busyuploads", "pollers", "steadyreaders", "listqueue", "head",
           "besidecap", "giveway", "bindflood", "headflood", "stopchange", "slowclose", "readcommand", "stopready", "patchflood"]
LIST = b"GET /api/v1/mapping/list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
HEALTH = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
CHUNKED = b"POST /v1/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
MIB = 1024  # KiB in a MiB


def post(path, body):
    """A POST whose JSON body is padded to 60 bytes, the size of an ordinary small request."""
    body = body.ljust(60).encode()
    return b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (
        path.encode(), len(body), body)


# A key every table of mappings_for() holds: a full table still takes it.
BIND = post("/api/v1/mapping/bind", '{"compositeKey": "1000007", "domPath": "plant/bound"}')
COMMAND = post("/v1/command", '{"action": "get_status"}')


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


def health_ms(port, timeout=70.0):
    try:
        status, seconds = raw_request(port, HEALTH, timeout=timeout)
    except OSError as e:
        return "error:%s" % e.__class__.__name__
    return "%d" % (seconds * 1000) if status.startswith("HTTP/1.1 200") else "status:" + status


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


def log_lines(home, text):
    """The lines of the daemon's log that hold text."""
    with open(os.path.join(home, "daemon.log"), errors="replace") as log:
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


def attack_slow(port, count, head_s):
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


def attack_bigfetch(port, fetches, idle_s):
    whole, slowest, sizes = 0, 0.0, set()
    for _ in range(fetches):
        status, size, complete, seconds = fetch(port, LIST, idle_s + 10)
        whole += complete and status == "200"
        sizes.add(size)
        slowest = max(slowest, seconds)
    return 0.0, "fetches=%d whole=%d bytes=%s slowestS=%.2f" % (fetches, whole, "/".join(map(str, sorted(sizes))), slowest)


class HealthProber:
    """Asks GET /health every 250 ms on a new connection (or what ask() asks: it returns milliseconds as
    health_ms() does); keeps the slowest answer and the failures (an answer later than timeout is one)."""

    def __init__(self, port, timeout=70.0, ask=None):
        self.port, self.stop, self.slowest_ms, self.failures, self.count = port, threading.Event(), 0, [], 0
        self.start, self.slowest_at, self.timeout, self.answered_ms = time.monotonic(), 0.0, timeout, []
        self.ask = ask or (lambda: health_ms(port, timeout))
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.25):
            ms = self.ask()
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
        return "{0}Probes={1} {0}SlowestMs={2} {0}SlowestAtS={3:.1f} {0}Failures={4}{5}".format(
            label, self.count, self.slowest_ms, self.slowest_at, len(self.failures),
            "(%s)" % tally(collections.Counter(self.failures)) if self.failures else "")

    def held(self, limit_ms):
        """Whether every probe was answered, and within limit_ms."""
        return self.count > 0 and not self.failures and self.slowest_ms < limit_ms

    def median_ms(self):
        return sorted(self.answered_ms)[len(self.answered_ms) // 2] if self.answered_ms else -1


def attack_budget(port, connections, per_connection, hold_s):
    prober = HealthProber(port)
    sockets = open_connections(port, [LIST * per_connection] * connections)
    time.sleep(hold_s)
    close_all(sockets)
    time.sleep(3)
    return hold_s, "connections=%d %s" % (len(sockets), prober.finish())


def attack_bodies(port, count, trickle_s, hold_s):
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


def spelling(i, port):
    """The i-th of many targets that each name the mapping list as no target before it did."""
    path = "/api/v1/mapping/list"
    letters = [at for at, c in enumerate(path) if c != "/"]
    chosen = {at for bit, at in enumerate(letters) if (i // 3 + 1) >> bit & 1}
    encoded = "".join("%%%02x" % ord(c) if at in chosen else c for at, c in enumerate(path))
    return [path + "#%d" % i, encoded, "http://127.0.0.1:%d%s" % (port, encoded)][i % 3]


def attack_spellings(port, pid, watch_s):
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


def attack_kernel(port, pid, idle_s):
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


def attack_announced(port):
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


def attack_fasttrickle(port, watch_s, head_s):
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


def attack_pipeunread(port):
    sockets = open_connections(port, [LIST * 40] * 6)
    time.sleep(2)
    big, bind = fetches_at_once(port, [LIST, BIND], 35)
    close_all(sockets)
    return 0.0, "connections=%d %s %s pass=%d" % (
        len(sockets), timing("list", big), timing("bind", bind), answered_within(big, 10) and answered_within(bind, 10))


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


def attack_honestpipe(port):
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


def attack_giveway(port):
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


def attack_burst(port):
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


def attack_largelist(port, watch_s):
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


def attack_resets(port, pid, watch_s):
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


def command_of(size):
    """A get_status command padded with blanks to size bytes of body."""
    body = b'{"action": "get_status"}'
    body += b" " * (size - len(body))
    return b"POST /v1/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (
        len(body), body)


def attack_bodywait(port, clients, body_kb):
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


def attack_silentwait(port):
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


def peek_status(s):
    """The status and Retry-After of the first answer waiting on a socket that reads nothing else."""
    try:
        s.setblocking(False)
        head = s.recv(4096, socket.MSG_PEEK)
    except OSError as e:
        return "error:%s" % e.__class__.__name__, False
    return status_of(head), b"\r\nretry-after:" in head.lower()


def attack_largewait(port, watch_s):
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


def statuses_in(wire):
    """The status of each whole answer wire begins with."""
    return [status for status, _ in whole_answers(wire)[0]]


def wire_on(request, port, wait_s=1.0):
    """Every byte answered to the bytes sent on one new connection, read until nothing more comes for
    wait_s."""
    wire = b""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        s.settimeout(wait_s)
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                wire += chunk
        except socket.timeout:
            pass
    return wire


def answers_on(request, port, wait_s=1.0):
    """The statuses of every answer to the bytes sent on one new connection."""
    return statuses_in(wire_on(request, port, wait_s))


def attack_upgrade(port):
    offers = {
        "websocket": b"Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                     b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
        "h2c": b"Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n",
    }
    results, ok = [], True
    for name, offer in offers.items():
        for target, status in ((b"/health", "200"), (b"/v1/status", "200"), (b"/missing", "404")):
            statuses = answers_on(b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + offer + b"\r\n" + HEALTH, port)
            results.append("%s%s=%s" % (name, target.decode().replace("/", "_"), "/".join(statuses) or "none"))
            ok = ok and statuses == [status, "200"]
    bind = post("/api/v1/mapping/bind", '{"compositeKey": "1000007", "domPath": "plant/upgraded"}')
    bind = bind.replace(b"Content-Type", b"Connection: Upgrade\r\nUpgrade: websocket\r\nContent-Type", 1)
    statuses = answers_on(bind + HEALTH, port)
    results.append("bind=%s" % ("/".join(statuses) or "none"))
    ok = ok and statuses == ["200", "200"]
    return 0.0, "%s pass=%d" % (" ".join(results), ok)


def attack_stall(port, pid):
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


def attack_busyuploads(port, clients, upload_kb, rounds):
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


def attack_pollers(port):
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


def attack_steadyreaders(port, large_mb):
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


def attack_listqueue(port):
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


def attack_head(port):
    results, ok = [], True
    for target in (b"/health", b"/api/v1/mapping/list", b"/missing"):
        get = wire_on(b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", port)
        get_status, get_fields, _ = answer_heads(get) or ("none", {}, 0)
        wire = wire_on(b"HEAD " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + HEALTH, port)
        status, fields, end = answer_heads(wire) or ("none", {}, 0)
        behind = wire[end:]
        # The answer behind the head starts where the head ends, and is the pipelined GET's own.
        next_ok = behind.startswith(b"HTTP/1.1 200") and statuses_in(behind) == ["200"]
        same = status == get_status and fields.get("content-length") == get_fields.get("content-length")
        results.append("%s=%s/%s%s" % (target.decode().replace("/", "_"), status, "next200" if next_ok else "nextWrong",
                                       "" if same else "(GET:%s,%s)" % (get_status, get_fields.get("content-length"))))
        ok = ok and answers_in(get) == 1 and next_ok and same
    return 0.0, "%s pass=%d" % (" ".join(results), ok)


# The client sockets the daemon holds at most with its default limits, whatever their state.
SOCKET_BOUND = 320


def attack_besidecap(port, pid, address, home, connections=1100, pipelined=20, hold_s=30.0):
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


def attack_bindflood(port, address, flood_s):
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


def attack_headflood(port, watch_s):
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


def attack_patchflood(port, address, watch_s):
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


def attack_stopchange(daemon, port, first_home, start_again, rounds=3):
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


def attack_slowclose(port, pid, wait_s, clients=400, probes=5):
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


def command_ms(port, timeout=70.0):
    try:
        status, seconds = raw_request(port, COMMAND, timeout=timeout)
    except OSError as e:
        return "error:%s" % e.__class__.__name__
    return "%d" % (seconds * 1000) if status.startswith("HTTP/1.1 200") else "status:" + status


def attack_readcommand(port, watch_s):
    # Three lists each: what a holder's client sent is more than it takes, so none ends its exchange
    # to make a slot.
    # A monitor that has asked before: the daemon knows what the command answers.
    command_ms(port, 10)
    holders = open_connections(port, [LIST * 3] * 128)
    time.sleep(2)
    prober = HealthProber(port, timeout=10, ask=lambda: command_ms(port, 10))
    time.sleep(watch_s)
    commands = prober.finish("command")
    close_all(holders)
    return 0.0, "holders=%d %s pass=%d" % (len(holders), commands, prober.held(1000))


def attack_stopready(daemon, port, home, clients=32, binds=40):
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
    # Beside its domPath, an item takes about 110 bytes of the list.
    if name in ("spellings", "kernel", "announced", "pipeunread", "largelist", "largewait", "busyuploads", "steadyreaders",
                "listqueue", "besidecap", "headflood", "readcommand"):
        return items(args.large_mappings, int(args.large_mb * 1e6 / args.large_mappings) - 110)
    if name == "resets":
        return items(args.large_mappings, int(args.reset_mb * 1e6 / args.large_mappings) - 110)
    if name in ("honestpipe", "giveway"):
        return items(128, int(args.moderate_kb * 1e3 / 128) - 110)
    if name in ("bindflood", "stopready"):
        return items(1000, 0)
    if name == "slowclose":
        # About 45 KB.
        return items(300, 40)
    return items(args.mappings, 0)


def config_files_for(name):
    """The files beside the mappings that the attack needs in the daemon's configuration directory."""
    if name == "headflood":
        # One device's profile whose answer is about 128 KB, built again for every GET.
        mappings = [{"pointId": ("device1/point%d" % i).ljust(40, "p"), "metadataId": "m%d" % i, "registerAddress": 100 + i,
                     "byteLength": 2, "scaleFactor": 0.1} for i in range(540)]
        return {"device_profiles.json": {"catalogVersion": "1", "profiles": [
            {"deviceId": "1", "protocol": "modbus_rtu", "mappings": mappings}]}}
    if name == "stopchange":
        return {"device_tree.json": [{"id": "node-1", "name": "before", "type": "virtual", "enabled": False}]}
    if name == "patchflood":
        return {"device_tree.json": patch_tree(PATCH_TREE_NODES)}
    return {}


def descriptor_limit_for(name, args):
    return args.nofile or (1024 if name == "besidecap" else 0)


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
    log_path = os.path.join(home, "daemon.log")
    # The picked port can still be taken by a process that names it: then another is picked.
    for _ in range(5):
        port = pick_port()
        with open(os.path.join(config, "daemon_config.json"), "w") as f:
            json.dump({"api": {"http": {"enabled": True, "bind": "127.0.0.1", "port": port}}}, f)
        with open(log_path, "w") as log:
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
        with open(log_path) as log:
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
    home = tempfile.mkdtemp(prefix="quarnel-attacks-")
    children = []
    try:
        def start(in_home):
            return start_daemon(args, in_home, mappings_for(name, args), children, config_files_for(name),
                                descriptor_limit_for(name, args))

        daemon, port, address = start(home)
        if daemon is None:
            print("attack=%s the daemon did not start" % name, flush=True)
            return False
        before = daemon_rss_kib(daemon)
        sampler = PeakSampler(lambda: daemon_rss_kib(daemon))
        runs = {
            "length": lambda: attack_length(port),
            "pipeline": lambda: attack_pipeline(port, daemon.pid, args.pipelined, args.idle_s),
            "slow": lambda: attack_slow(port, args.slow, args.head_s),
            "bigfetch": lambda: attack_bigfetch(port, args.fetches, args.idle_s),
            "budget": lambda: attack_budget(port, args.connections, args.per_connection, args.hold_s),
            "bodies": lambda: attack_bodies(port, args.bodies, args.trickle_s, args.hold_s),
            "close": lambda: attack_close(port),
            "spellings": lambda: attack_spellings(port, daemon.pid, args.watch_s),
            "kernel": lambda: attack_kernel(port, daemon.pid, args.idle_s),
            "announced": lambda: attack_announced(port),
            "fasttrickle": lambda: attack_fasttrickle(port, args.trickle_watch_s, args.head_s),
            "pipeunread": lambda: attack_pipeunread(port),
            "honestpipe": lambda: attack_honestpipe(port),
            "burst": lambda: attack_burst(port),
            "largelist": lambda: attack_largelist(port, args.watch_s),
            "resets": lambda: attack_resets(port, daemon.pid, args.watch_s),
            "bodywait": lambda: attack_bodywait(port, args.body_clients, args.body_kb),
            "silentwait": lambda: attack_silentwait(port),
            "largewait": lambda: attack_largewait(port, args.watch_s),
            "upgrade": lambda: attack_upgrade(port),
            "stall": lambda: attack_stall(port, daemon.pid),
            "busyuploads": lambda: attack_busyuploads(port, args.upload_clients, args.upload_kb, args.upload_rounds),
            "pollers": lambda: attack_pollers(port),
            "steadyreaders": lambda: attack_steadyreaders(port, args.large_mb),
            "listqueue": lambda: attack_listqueue(port),
            "head": lambda: attack_head(port),
            "besidecap": lambda: attack_besidecap(port, daemon.pid, address, home),
            "giveway": lambda: attack_giveway(port),
            "bindflood": lambda: attack_bindflood(port, address, args.flood_s),
            "headflood": lambda: attack_headflood(port, args.watch_s),
            "stopchange": lambda: attack_stopchange(daemon, port, home, start),
            "slowclose": lambda: attack_slowclose(port, daemon.pid, args.slowclose_wait_s),
            "readcommand": lambda: attack_readcommand(port, args.watch_s),
            "stopready": lambda: attack_stopready(daemon, port, home),
            "patchflood": lambda: attack_patchflood(port, address, args.watch_s),
        }
        deadline, detail = runs[name]()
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


def main(argv):
    args = parse_args(argv)
    args.daemon = os.path.abspath(args.daemon)  # the daemon runs in its home, not here
    ok = True
    for name in ATTACKS if args.attack == "all" else [args.attack]:
        ok = run_attack(name, args) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
