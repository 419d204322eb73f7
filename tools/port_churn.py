#!/usr/bin/python3
"""Takes ephemeral loopback ports the way a busy machine does (build servers, browsers, other test
suites), so that the tests can be run beside it: every 1/--rate seconds it listens on 127.0.0.1
port 0, which takes a port of the kernel's ephemeral range, and holds each port --hold seconds. It
stops by itself after --duration seconds (or on SIGINT/SIGTERM) and reports:

  churn rate=<ports a second> hold=<s> seconds=<x> taken=<n> distinct=<n> refused=<n> heldMax=<n>

taken counts the listens, distinct the different ports among them, refused the listens the kernel
turned down (no free port, no descriptor), heldMax the most ports held at once.

    tools/port_churn.py --rate 1000 --hold 2 --duration 600 &
"""

import argparse
import collections
import resource
import signal
import socket
import sys
import time


def parse_args(argv):
    p = argparse.ArgumentParser(description="Takes ephemeral loopback ports at a steady rate.")
    p.add_argument("--rate", type=float, default=1000.0, help="ports taken a second")
    p.add_argument("--hold", type=float, default=2.0, help="seconds each port is held")
    p.add_argument("--duration", type=float, default=600.0, help="seconds until it stops by itself")
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    # Every held port is a descriptor: rate * hold of them at once, and some room.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = int(args.rate * args.hold) + 256
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))

    held = collections.deque()  # (release time, socket), oldest first
    ports = set()
    taken = refused = held_max = 0
    start = time.monotonic()
    end = start + args.duration
    interval = 1.0 / args.rate
    next_take = start
    while not stopping:
        now = time.monotonic()
        if now >= end:
            break
        while held and held[0][0] <= now:
            held.popleft()[1].close()
        # Catch up after a late wake-up rather than drift: the rate is what the run is about.
        while next_take <= now:
            next_take += interval
            s = None
            try:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.bind(("127.0.0.1", 0))
                s.listen(1)
            except OSError:
                if s is not None:
                    s.close()
                refused += 1
                continue
            ports.add(s.getsockname()[1])
            taken += 1
            held.append((now + args.hold, s))
        held_max = max(held_max, len(held))
        time.sleep(max(0.0, min(next_take, end) - time.monotonic()))
    for _, s in held:
        s.close()
    print("churn rate=%g hold=%g seconds=%.1f taken=%d distinct=%d refused=%d heldMax=%d"
          % (args.rate, args.hold, time.monotonic() - start, taken, len(ports), refused, held_max), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
