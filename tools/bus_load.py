#!/usr/bin/python3
"""Load for the daemon's serial side: several bus taps at once (tools/bus_tap.py), one per line.

Realistic load (the default): N lines (8) at a baud rate (115200), each a pymodbus master polling
its slave back to back, every byte copied to the line's daemon terminal. After --duration seconds
(or on SIGTERM/SIGINT) the taps are stopped by their pids and the frames each line carried are
reported:

  line<i> endpoint=<path> polls=<n> answered=<n> errors=<n> frames=<n> daemonBytes=<n> droppedBytes=<n>
  total lines=<N> seconds=<s> frames=<n> framesPerSecond=<x> droppedBytes=<n>

"frames" counts every frame that crossed the line (requests and responses) as the tap relayed it;
"droppedBytes" are bytes the daemon's terminal would not take because its reader fell behind (a
sniffer loses them); both must be read next to the daemon's own pipeline counters.

Upper bound (--ramp RATE): the taps repeat one captured request/response pair on the daemon's
terminals instead, RATE pairs per second per line, doubled every --step-seconds until a step loses
frames or --ramp-max is passed:

  step rate=<pairs/s per line> seconds=<s> frames=<n> framesPerSecondPerLine=<x> totalFramesPerSecond=<x>
       droppedBytes=<n> [daemonIn=<n> daemonOut=<n> daemonError=<n> framedShare=<x> daemonDrop=<n>
       daemonMergeDrop=<n>] lost=<yes|no>
  highest lossless rate=<pairs/s per line> framesPerSecondPerLine=<x> totalFramesPerSecond=<x>

A step counts as lossy when a terminal refused bytes, or, with --counters-url, when the daemon's
counters "drop" or "mergeDrop" grew, or the share of carried frames that it framed ("out" plus
"error") fell more than 1 % below the first step's share. --counters-url names the daemon's
GET /api/v1/pipeline/counters on loopback; the answer's "data" object is read. A URL that gives
no counters (no daemon listening after --settle, another answer) ends the run with a message and
exit code 1.

--link-dir DIR keeps a link DIR/line<i> to each daemon terminal (the names the daemon is
configured with); --device-tree FILE writes a device_tree.json with one enabled serial node per
line (endpoint, baud rate, protocol "modbus_rtu"), then waits --settle seconds before it measures,
for the daemon to be started on it. --drain reads the daemon terminals in this process instead of a
daemon and counts the whole frames by CRC: the ceiling of the taps and terminals alone.

Exit codes: 0 done; 1 a tap did not start or the counters URL gave no counters; 2 (--ramp) every
step lost frames.

Run with the system Python (/usr/bin/python3), which sees Debian's python3-pymodbus.
"""

import argparse
import http.client
import json
import os
import select
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TAP = os.path.join(HERE, "bus_tap.py")
sys.path.insert(0, HERE)
from bus_tap import die_with_parent  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(description="Several bus taps at once, for load on the daemon's serial side.")
    p.add_argument("--lines", type=int, default=8, metavar="N", help="bus taps, one serial line each (default 8)")
    p.add_argument("--baud", type=int, default=115200, help="baud rate of each line (default 115200)")
    p.add_argument("--count", type=int, default=4, help="registers per read (default 4)")
    p.add_argument("--start", type=int, default=100, help="first register read (default 100)")
    p.add_argument("--duration", type=float, default=60.0, metavar="SECONDS",
                   help="seconds of realistic load (default 60)")
    p.add_argument("--link-dir", default="", metavar="DIR",
                   help="keep a link DIR/line<i> to each daemon terminal and name the lines by it")
    p.add_argument("--device-tree", default="", metavar="FILE",
                   help="write FILE, a device_tree.json with one serial node per line, for the daemon to start on")
    p.add_argument("--settle", type=float, default=0.0, metavar="SECONDS",
                   help="seconds to wait after the start before measuring: time to start the daemon (default 0)")
    p.add_argument("--ramp", type=float, default=0.0, metavar="RATE",
                   help="upper-bound mode: the first rate, in request and response pairs a second per line, "
                        "doubled every step until a step loses frames")
    p.add_argument("--ramp-max", type=float, default=100000.0, metavar="RATE",
                   help="upper-bound mode: the highest rate tried (default 100000)")
    p.add_argument("--step-seconds", type=float, default=5.0, metavar="SECONDS",
                   help="upper-bound mode: seconds per rate (default 5)")
    p.add_argument("--counters-url", default="", metavar="URL",
                   help="upper-bound mode: the daemon's GET /api/v1/pipeline/counters on loopback, read before "
                        "and after each step; a URL that gives no counters ends the run with exit code 1")
    p.add_argument("--drain", action="store_true", help="read the daemon terminals here (no daemon)")
    return p.parse_args(argv)


class Tap:
    """One bus tap child and the lines it prints."""

    def __init__(self, index, args):
        self.index = index
        argv = ["/usr/bin/python3", TAP, "--baud", str(args.baud), "--count", str(args.count),
                "--start", str(args.start)]
        self.link = os.path.join(args.link_dir, "line%d" % index) if args.link_dir else ""
        if self.link:
            argv += ["--link", self.link]
        if args.ramp > 0:
            argv += ["--replay-rate", str(args.ramp)]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1,
                                     preexec_fn=die_with_parent)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.daemon_path = ""

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def wait_for(self, prefix, timeout, start=0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(start, len(self.lines)):
                    line = self.lines[i]
                    if line is None:
                        return None, i
                    if line.startswith(prefix):
                        return line, i
                left = deadline - time.monotonic()
                if left <= 0:
                    return None, len(self.lines)
                self.cond.wait(left)

    def wait_ready(self):
        line, _ = self.wait_for("ready ", 30)
        if line is None:
            return False
        self.daemon_path = line.split()[1].split("=", 1)[1]
        return True

    def send(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def stats(self):
        with self.cond:
            start = len(self.lines)
        self.send("stats")
        line, _ = self.wait_for("stats ", 5, start)
        return parse_stats(line) if line else {}

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=5)
        finals = [l for l in self.lines if l and l.startswith("stats ")]
        return parse_stats(finals[-1]) if finals else {}

    @property
    def endpoint(self):
        return self.link or self.daemon_path


def parse_stats(line):
    out = {}
    for kv in line.split()[1:]:
        k, v = kv.split("=", 1)
        out[k] = int(v)
    return out


class Drain:
    """Reads the daemon terminals in place of a daemon and counts whole frames by CRC."""

    def __init__(self, paths):
        import termios
        import tty
        self.fds = []
        for p in paths:
            fd = os.open(p, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            tty.setraw(fd, termios.TCSANOW)
            self.fds.append(fd)
        self.buffers = {fd: b"" for fd in self.fds}
        self.frames = 0
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        from pymodbus.utilities import checkCRC
        while not self.stop:
            r, _, _ = select.select(self.fds, [], [], 0.1)
            for fd in r:
                try:
                    data = os.read(fd, 65536)
                except OSError:
                    continue
                buf = self.buffers[fd] + data
                # Read-holding-register traffic only: requests of 8 bytes, responses of 5 + 2n.
                at = 0
                while len(buf) - at >= 8:
                    size = 8
                    if buf[at + 1] == 3 and len(buf) - at >= 5 + buf[at + 2] and \
                            checkCRC(buf[at:at + 3 + buf[at + 2]], int.from_bytes(buf[at + 3 + buf[at + 2]:at + 5 + buf[at + 2]], "big")):
                        size = 5 + buf[at + 2]
                    elif not checkCRC(buf[at:at + 6], int.from_bytes(buf[at + 6:at + 8], "big")):
                        at += 1
                        continue
                    self.frames += 1
                    at += size
                self.buffers[fd] = buf[at:]

    def close(self):
        self.stop = True
        self.thread.join(timeout=2)
        for fd in self.fds:
            os.close(fd)


COUNTERS = ("in", "out", "drop", "error", "mergeDrop")


class CountersUnavailable(Exception):
    """The counters URL gave no counters; the message says what came instead."""


def read_counters(url):
    if not url:
        return None
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            body = json.loads(r.read().decode())
    except urllib.error.HTTPError as e:
        raise CountersUnavailable("%s answered HTTP %d" % (url, e.code))
    except (urllib.error.URLError, OSError, http.client.HTTPException) as e:
        raise CountersUnavailable("no daemon answers at %s (%s)" % (url, getattr(e, "reason", e)))
    except ValueError as e:  # not UTF-8 or not JSON
        raise CountersUnavailable("%s answered no JSON (%s)" % (url, e))
    data = body.get("data", body) if isinstance(body, dict) else None
    if not isinstance(data, dict) or not all(k in data for k in COUNTERS):
        raise CountersUnavailable("%s answered no pipeline counters" % url)
    return data


def write_device_tree(path, taps, baud):
    nodes = []
    for t in taps:
        nodes.append({"id": "line%d" % t.index, "name": "bus tap line %d" % t.index, "type": "serial",
                      "endpoint": t.endpoint, "enabled": True,
                      "params": {"baudRate": baud, "protocol": "modbus_rtu"}})
    with open(path, "w") as f:
        json.dump(nodes, f, indent=4)
        f.write("\n")


def main(argv):
    args = parse_args(argv)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))

    def sleep(seconds):
        end = time.monotonic() + seconds
        while not stopping and time.monotonic() < end:
            time.sleep(min(0.1, end - time.monotonic()))

    taps = [Tap(i, args) for i in range(args.lines)]
    drain = None
    code = 0
    try:
        for t in taps:
            if not t.wait_ready():
                print("error tap %d not ready" % t.index, flush=True)
                return 1
        print("ready " + " ".join("line%d=%s" % (t.index, t.endpoint) for t in taps), flush=True)
        if args.device_tree:
            write_device_tree(args.device_tree, taps, args.baud)
        if args.drain:
            drain = Drain([t.daemon_path for t in taps])
        sleep(args.settle)
        if args.ramp > 0 and not stopping:
            read_counters(args.counters_url)  # the daemon is to answer before the first step

        if args.ramp <= 0:
            first = [t.stats() for t in taps]
            began = time.monotonic()
            sleep(args.duration)
            seconds = time.monotonic() - began
            finals = [t.stop() for t in taps]
            if drain:
                time.sleep(0.2)  # the last frames the taps wrote, read
            total_frames = total_dropped = 0
            for t, a, b in zip(taps, first, finals):
                polls = b.get("sent", 0) - a.get("sent", 0)
                answered = b.get("ok", 0) - a.get("ok", 0)
                errors = b.get("errors", 0) - a.get("errors", 0)
                dropped = b.get("droppedBytes", 0) - a.get("droppedBytes", 0)
                frames = b.get("lineFrames", 0) - a.get("lineFrames", 0)
                total_frames += frames
                total_dropped += dropped
                print("line%d endpoint=%s polls=%d answered=%d errors=%d frames=%d daemonBytes=%d droppedBytes=%d"
                      % (t.index, t.endpoint, polls, answered, errors, frames,
                         b.get("daemonBytes", 0) - a.get("daemonBytes", 0), dropped), flush=True)
            # The drain opened the terminals after the taps began, but a terminal keeps what was
            # written before it was opened: both counts run from each tap's start.
            extra = (" drainedFrames=%d of %d since start" % (drain.frames, sum(b.get("lineFrames", 0) for b in finals))
                     if drain else "")
            print("total lines=%d seconds=%.1f frames=%d framesPerSecond=%.0f droppedBytes=%d%s"
                  % (len(taps), seconds, total_frames, total_frames / seconds if seconds else 0, total_dropped, extra),
                  flush=True)
            return 0

        rate = args.ramp
        best = None
        first_share = None
        while rate <= args.ramp_max and not stopping:
            for t in taps:
                t.send("rate %g" % rate)
            sleep(0.5)  # let the new rate settle before the step is measured
            a = [t.stats() for t in taps]
            c0 = read_counters(args.counters_url)
            d0 = drain.frames if drain else 0
            began = time.monotonic()
            sleep(args.step_seconds)
            seconds = time.monotonic() - began
            b = [t.stats() for t in taps]
            c1 = read_counters(args.counters_url)
            frames = sum(y.get("replayFrames", 0) - x.get("replayFrames", 0) for x, y in zip(a, b))
            dropped = sum(y.get("droppedBytes", 0) - x.get("droppedBytes", 0) for x, y in zip(a, b))
            lost = dropped > 0
            extra = ""
            if c0 is not None and c1 is not None:
                delta = {k: c1[k] - c0[k] for k in COUNTERS}
                # Every frame the daemon framed counts in "out" (a response it parsed) or "error" (a
                # request, or a response no profile or mapping takes). A request and its response
                # written back to back are sometimes framed as one, so the share framed sits a little
                # below 1 at any rate; a step loses frames when it falls clearly below the first
                # step's share.
                framed = delta["out"] + delta["error"]
                share = framed / frames if frames else 1.0
                if first_share is None:
                    first_share = share
                lost = lost or delta["drop"] > 0 or delta["mergeDrop"] > 0 or share < first_share - 0.01
                extra = " daemonIn=%d daemonOut=%d daemonError=%d framedShare=%.4f daemonDrop=%d daemonMergeDrop=%d" % (
                    delta["in"], delta["out"], delta["error"], share, delta["drop"], delta["mergeDrop"])
            if drain:
                drained = drain.frames - d0
                extra += " drainedFrames=%d" % drained
            per_line = frames / seconds / len(taps)
            print("step rate=%g seconds=%.1f frames=%d framesPerSecondPerLine=%.0f totalFramesPerSecond=%.0f "
                  "droppedBytes=%d%s lost=%s" % (rate, seconds, frames, per_line, frames / seconds, dropped,
                                                 extra, "yes" if lost else "no"), flush=True)
            # The taps could not write as fast as asked: the ceiling is theirs, not the reader's.
            if per_line < 0.9 * 2 * rate:
                print("generator limit reached: %.0f of %.0f frames/s per line" % (per_line, 2 * rate), flush=True)
                if not lost:
                    best = (rate, per_line, frames / seconds)
                break
            if lost:
                break
            best = (rate, per_line, frames / seconds)
            rate *= 2
        if best:
            print("highest lossless rate=%g framesPerSecondPerLine=%.0f totalFramesPerSecond=%.0f" % best, flush=True)
        else:
            print("highest lossless rate=none", flush=True)
            code = 2
        return code
    except CountersUnavailable as e:
        print("error %s: the daemon was to run with HTTP enabled on the lines' device tree within --settle %g s"
              % (e, args.settle), flush=True)
        return 1
    finally:
        if drain:
            drain.close()
        for t in taps:
            t.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
