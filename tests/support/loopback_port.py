#!/usr/bin/python3
"""The loopback port for a server that a test or a tool starts in another process and must name in
its configuration (the daemon refuses port 0), such as the daemon itself or the demo's daemon.

Every test, script test and tool takes such a port from here: the C++ tests run this file
(tests/support/LoopbackPort.h), the Python tools import pick_port.

A port that a probe found free and released can be taken by any other process before the server
binds it. Ports of the kernel's ephemeral range (/proc/sys/net/ipv4/ip_local_port_range) are the
ones every bind to port 0 and every outgoing connection takes, thousands a second on a busy machine,
so the port comes from outside that range, where only a process that names a port takes it. Such a
process can still come first: the starter then sees its server end with "tcp_listen_failed" and
asks for another port.

Tests run in parallel: the candidates of a pick start at a place derived from the caller's process
(seed), so that two tests picking at the same moment probe different ports, and step on by a large
stride with each pick the caller made before (index), so that a caller picking again gets another
port even when the first is free again.

    loopback_port.py [--ipv6] [--seed N] [--index N]     prints the port
"""

import argparse
import hashlib
import itertools
import os
import socket
import sys

RANGE_FILE = "/proc/sys/net/ipv4/ip_local_port_range"
# Below this are the well-known ports and the registered ports of common services.
LOWEST = 10000
HIGHEST = 65535
# The usual default of the range, when the file cannot be read.
DEFAULT_EPHEMERAL = (32768, 60999)
# A prime: successive picks of one caller start far apart and come back to a start only after as
# many picks as there are ports.
STRIDE = 7919

_picks = itertools.count()


def ephemeral_range(path=RANGE_FILE):
    try:
        with open(path) as f:
            low, high = (int(x) for x in f.read().split()[:2])
        return low, high
    except (OSError, ValueError):
        return DEFAULT_EPHEMERAL


def candidate_ports(low, high):
    """The ports from LOWEST to HIGHEST outside [low, high], in order; all of them if none is."""
    ports = [p for p in range(LOWEST, HIGHEST + 1) if p < low or p > high]
    return ports or list(range(LOWEST, HIGHEST + 1))


def is_free(port, ipv6=False):
    """True when nothing holds the port on the loopback address now. Bound without SO_REUSEADDR,
    so that a port still in TIME_WAIT counts as taken too."""
    family, address = (socket.AF_INET6, "::1") if ipv6 else (socket.AF_INET, "127.0.0.1")
    try:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.bind((address, port))
        return True
    except OSError:
        return False


def pick_port(ipv6=False, seed=None, index=None):
    """A port outside the ephemeral range that was free on the loopback address just now; 0 when
    none is. seed and index default to this process and its own count of picks."""
    seed = os.getpid() if seed is None else seed
    index = next(_picks) if index is None else index
    ports = candidate_ports(*ephemeral_range())
    digest = hashlib.sha256(str(seed).encode()).digest()
    start = (int.from_bytes(digest[:4], "big") + index * STRIDE) % len(ports)
    for i in range(len(ports)):
        port = ports[(start + i) % len(ports)]
        if is_free(port, ipv6):
            return port
    return 0


def main(argv):
    p = argparse.ArgumentParser(description="A loopback port outside the ephemeral range, free just now.")
    p.add_argument("--ipv6", action="store_true", help="probe ::1 instead of 127.0.0.1")
    p.add_argument("--seed", default=None, help="the caller's own number (default: this process id)")
    p.add_argument("--index", type=int, default=None, help="how many ports the caller picked before")
    args = p.parse_args(argv)
    port = pick_port(args.ipv6, args.seed, args.index)
    if port == 0:
        print("no free loopback port outside the ephemeral range", file=sys.stderr)
        return 1
    print(port)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
