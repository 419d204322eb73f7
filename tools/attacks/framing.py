"""Attacks on how requests are framed and answered: lengths a loose reader would take differently, the
close a request asks for, offers to change protocols, and HEAD."""

import socket
import time

from attacks.common import HEALTH, answer_heads, answers_in, attack, post, read_answer, whole_answers


@attack("length")
def attack_length(t):
    """A 32 MiB body behind each head form that a loose reader frames differently (two Content-Length
    values, folded fields, "+21000", a NUL after the length); each must be refused before its body is
    read. Deadline: at once."""
    port = t.port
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


@attack("close")
def attack_close(t):
    """A request with "Connection: close", one in HTTP/1.0 without keep-alive and one with it: how long
    after its answer each connection is closed."""
    port = t.port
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


@attack("upgrade")
def attack_upgrade(t):
    """Requests that offer an upgrade (a WebSocket, HTTP/2 over plain TCP), each followed on its
    connection by GET /health, and a bind that offers one. Pass: exactly one answer for each request,
    each with its own status (/health 200 after every one)."""
    port = t.port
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


@attack("head")
def attack_head(t):
    """HEAD of /health, of the mapping list and of a missing path, each with a GET /health pipelined
    behind it. Pass: each HEAD answered with the status and Content-Length of its GET and no body, and
    the GET behind it answered on its own."""
    port = t.port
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
