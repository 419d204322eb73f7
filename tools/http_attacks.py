#!/usr/bin/python3
"""Attacks on the REST API of the built daemon, and the ordinary clients beside them, measured from
outside.

Each attack starts a private session bus and the daemon of its own (HOME a temporary directory, HTTP
on a loopback port outside the ephemeral range from tests/support/loopback_port.py, started again on
another when a process takes it first; runtime mappings that make GET /api/v1/mapping/list answer the
size it needs), runs, and reports the daemon's resident memory before it, at its peak and after it, and how
long GET /health takes to answer. --nofile N starts the daemon under a descriptor limit of N, soft and hard
(besidecap: 1,024 when none is given).

The attacks live in tools/attacks/, by kind, each described beside its code; --help lists them all, in
the order that --attack all runs them:

  framing.py  how requests are framed and answered: lengths, the close a request asks for, upgrades, HEAD
  slots.py    slots and sockets: connections that hold a slot, rest, send nothing or come in floods
  memory.py   the memory budget: large answers nobody takes, bodies, readers at a steady pace
  turns.py    turns of work and changes: pipelines, floods of binds and PATCHes, changes at a stop
  logs.py     what clients make the daemon write in its log
  common.py   what they share: the daemon and its bus, the clients' sockets, probes, options, reports

Each attack prints one line:

  attack=<name> rssBeforeKiB=<n> rssPeakKiB=<n> rssAfterKiB=<n> healthMs=<n> deadlineS=<n> <detail>

An attack with a criterion ends its detail with pass=1 or pass=0.

Run with the system Python (/usr/bin/python3).
"""

import os
import sys
import textwrap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from attacks import common, framing, logs, memory, slots, turns  # noqa: E402

# Each registers its attacks as it is imported.
KINDS = (framing, slots, memory, turns, logs)

# The order of --attack all: the order in which the attacks were written.
ORDER = ["length", "pipeline", "slow", "bigfetch", "budget", "bodies", "close", "spellings", "kernel", "announced",
         "fasttrickle", "pipeunread", "honestpipe", "burst", "largelist", "resets", "bodywait", "silentwait",
         "largewait", "upgrade", "stall", "busyuploads", "pollers", "steadyreaders", "listqueue", "head",
         "besidecap", "giveway", "bindflood", "headflood", "stopchange", "slowclose", "readcommand", "stopready",
         "patchflood", "listcommand", "silentflood", "logflood"]


def attack_list():
    """Each attack and its description, for --help."""
    return "attacks:\n" + "\n".join(
        textwrap.fill(common.REGISTERED[name].description, width=110, initial_indent="  %-14s" % name,
                      subsequent_indent=" " * 16) for name in ORDER)


def main(argv):
    assert set(ORDER) == set(common.REGISTERED), "ORDER and the registered attacks differ: %s" % sorted(
        set(ORDER) ^ set(common.REGISTERED))
    args = common.parse_args(argv, ORDER, __doc__.split("\n\n", 1)[0], attack_list())
    args.daemon = os.path.abspath(args.daemon)  # the daemon runs in its home, not here
    ok = True
    for name in ORDER if args.attack == "all" else [args.attack]:
        ok = common.run_attack(name, args) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
