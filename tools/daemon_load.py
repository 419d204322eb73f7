#!/usr/bin/python3
"""The daemon under realistic serial load, measured from outside.

Starts N bus taps (tools/bus_tap.py; default 8 at 115200 baud, polled back to back), a private
session bus and the daemon itself (HOME a temporary directory with its configuration, HTTP on a free
loopback port), lets it run for --duration seconds and reports:

  cpu=<share of one core> rssStartKiB=<n> rssEndKiB=<n>       the daemon's own process, from /proc
  frames=<n> responses=<n> points=<n> lost=<n> early=<n>        line frames; responses seen by the
                                                                sequence point; lost = responses
                                                                without their data point; early =
                                                                points logged before the tap's own
                                                                stamp of the response (latency 0)
  latencyMs p50=<x> p99=<x> max=<x> samples=<n>                 a response's last byte on the line
                                                                to its data point in the daemon's log
  counters in=<n> out=<n> drop=<n> error=<n> mergeDrop=<n>      GET /api/v1/pipeline/counters
  ingressErrors poolExhausted=<n>/<n> queueFull=<n>/<n>         the daemon's "memory pool exhausted" and
                                                                "ingress queue full" log lines, in the
                                                                measurement / in the whole run (the
                                                                lines themselves in HOME/ingress_errors.log)

When the measurement starts it prints "measuring http=127.0.0.1:<port>" (flushed), so that an outside
HTTP load (wrk) can be aimed at the daemon while the lines run.

How the latency is taken: line i polls registers 100+10i to 103+10i, and its slave raises register
103+10i by one before every read, so each response carries a number of its own. The configuration's
device profile names that register "line<i>/seq", so every response gives one data point whose value
is that number. The tap's frame log stamps the moment each response's last byte left the line
(CLOCK_MONOTONIC); this program stamps each "enriched message" line of the daemon's log as it
arrives through a pipe (the same clock). The difference includes the log's own path to this process,
so it is an upper bound of the time to egress.

--soak polls GET /api/v1/pipeline/status over HTTP and getStatus over D-Bus once a second while the
load runs, and reports the daemon's resident memory once a minute.

Run with the system Python (/usr/bin/python3), which sees Debian's python3-pymodbus.
"""

import argparse
import collections
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from bus_tap import die_with_parent  # noqa: E402

EARLY_NS = 10**9
POINT = re.compile(r'PipelineEngine: enriched message sourceMessageId= "line(\d+)/seq" logicalName= "[^"]*" '
                   r'engineeringValue= "(\d+)"')


def parse_args(argv):
    p = argparse.ArgumentParser(description="The daemon under serial load, measured from outside.")
    p.add_argument("--daemon", default=os.path.join(ROOT, "build/release/quarnel_daemon"))
    p.add_argument("--plugin", default="")
    p.add_argument("--lines", type=int, default=8)
    p.add_argument("--baud", type=int, default=115200)
    p.add_argument("--interval-ms", type=float, default=0.0, help="pause between polls; 0 is back to back")
    p.add_argument("--duration", type=float, default=60.0)
    p.add_argument("--settle", type=float, default=3.0, help="seconds of load before the measurement starts")
    p.add_argument("--soak", action="store_true", help="poll HTTP and D-Bus once a second meanwhile")
    p.add_argument("--keep-home", action="store_true", help="leave the daemon's HOME in place")
    return p.parse_args(argv)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def proc_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def percentile(values, q):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f, indent=4)
        f.write("\n")


def main(argv):
    args = parse_args(argv)
    daemon = os.path.abspath(args.daemon)
    plugin = args.plugin or os.path.join(os.path.dirname(daemon), "plugins/protocols/modbus_rtu/libquarnel_modbus_rtu.so")
    for path in (daemon, plugin):
        if not os.path.exists(path):
            print("not found: " + path)
            return 1
    home = tempfile.mkdtemp(prefix="quarnel-load-")
    config = os.path.join(home, "quarnel", "config")
    os.makedirs(config)
    port = free_port()

    children = []
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))

    def spawn(argv, **kw):
        proc = subprocess.Popen(argv, preexec_fn=die_with_parent, **kw)
        children.append(proc)
        return proc

    def stop(proc, timeout=15):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    try:
        taps = []
        for i in range(args.lines):
            base = 100 + 10 * i
            log = os.path.join(home, "frames%d.log" % i)
            t = spawn(["/usr/bin/python3", os.path.join(HERE, "bus_tap.py"), "--baud", str(args.baud),
                       "--start", str(base), "--count", "4", "--counter", str(base + 3),
                       "--init", "%d=0" % (base + 3), "--interval-ms", str(args.interval_ms), "--frame-log", log],
                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
            ready = t.stdout.readline().split()
            if not ready or ready[0] != "ready":
                print("tap %d did not start" % i)
                return 1
            taps.append((t, ready[1].split("=", 1)[1], log))

        bus = spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE, text=True)
        address = bus.stdout.readline().strip()

        write_json(os.path.join(config, "daemon_config.json"), {
            "plugins": {"protocols": [{"path": plugin}]},
            "api": {"http": {"enabled": True, "bind": "127.0.0.1", "port": port}}})
        write_json(os.path.join(config, "device_tree.json"), [
            {"id": "line%d" % i, "type": "serial", "endpoint": terminal, "enabled": True,
             "params": {"baudRate": args.baud, "protocol": "modbus_rtu"}} for i, (_, terminal, _) in enumerate(taps)])
        write_json(os.path.join(config, "metadata_dictionary.json"), {"catalogVersion": "load-1", "metadatas": [
            {"metadataId": "seq", "name": "Sequence", "unit": "", "domain": "PROCESS_PARAM", "minValue": 0,
             "maxValue": 0}]})
        write_json(os.path.join(config, "device_profiles.json"), {"catalogVersion": "load-1", "profiles": [
            {"deviceId": "*", "protocol": "modbus_rtu", "mappings": [
                {"pointId": "line%d/seq" % i, "metadataId": "seq", "registerAddress": 103 + 10 * i, "byteLength": 2}
                for i in range(args.lines)]}]})

        env = dict(os.environ, HOME=home, DBUS_SESSION_BUS_ADDRESS=address,
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(home, "no-system-bus"),
                   QT_LOGGING_RULES="quarnel.pipeline.datapoints.info=true")
        env.pop("QUARNEL_CONFIG_DIR", None)
        proc = spawn([daemon, "--dbus-bus", "session"], env=env, cwd=home,
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

        # Every data point of a sequence register, stamped as its log line arrives.
        points = {}  # (line, value) -> arrivals in ns, in order (the counter wraps at 65536)
        ingress_errors = {"memory pool exhausted": [], "ingress queue full": []}  # arrivals in ns
        error_log = open(os.path.join(home, "ingress_errors.log"), "w")
        ready_event = threading.Event()

        def read_log():
            for raw in proc.stdout:
                now = time.monotonic_ns()
                line = raw.decode(errors="replace")
                if "D-Bus ready" in line:
                    ready_event.set()
                if "Ingress error" in line:
                    error_log.write("%d %s" % (now, line))
                    error_log.flush()
                    for text in ingress_errors:
                        if text in line:
                            ingress_errors[text].append(now)
                m = POINT.search(line)
                if m:
                    points.setdefault((int(m.group(1)), int(m.group(2))), collections.deque()).append(now)
            ready_event.set()

        reader = threading.Thread(target=read_log, daemon=True)
        reader.start()
        if not ready_event.wait(30) or proc.poll() is not None:
            print("the daemon did not start")
            return 1

        def counters():
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/api/v1/pipeline/counters" % port, timeout=5) as r:
                    body = json.loads(r.read().decode())
                return body.get("data", body)
            except OSError:
                return {}

        soak_stop = threading.Event()
        rss_log = []

        def soak():
            last_rss = 0
            while not soak_stop.wait(1.0):
                try:
                    urllib.request.urlopen("http://127.0.0.1:%d/api/v1/pipeline/status" % port, timeout=5).read()
                except OSError:
                    pass
                subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=com.quarnel.Daemon",
                                "/com/quarnel/Daemon", "com.quarnel.Daemon.getStatus"],
                               env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
                if time.monotonic() - last_rss >= 60:
                    last_rss = time.monotonic()
                    rss_log.append(proc_rss_kib(proc.pid))

        time.sleep(args.settle)
        start_ns = time.monotonic_ns()
        ticks0, rss0 = proc_ticks(proc.pid), proc_rss_kib(proc.pid)
        c0 = counters()
        soak_thread = threading.Thread(target=soak, daemon=True) if args.soak else None
        if soak_thread:
            soak_thread.start()
        print("measuring http=127.0.0.1:%d" % port, flush=True)
        end = time.monotonic() + args.duration
        while not stopping and time.monotonic() < end and proc.poll() is None:
            time.sleep(0.2)
        end_ns = time.monotonic_ns()
        ticks1, rss1 = proc_ticks(proc.pid), proc_rss_kib(proc.pid)
        soak_stop.set()
        for t, _, _ in taps:
            stop(t)
        time.sleep(1.0)  # the last responses reach the log
        c1 = counters()
        stop(proc)
        reader.join(timeout=5)

        hz = os.sysconf("SC_CLK_TCK")
        seconds = (end_ns - start_ns) / 1e9
        print("cpu=%.3f rssStartKiB=%d rssEndKiB=%d seconds=%.1f" % ((ticks1 - ticks0) / hz / seconds, rss0, rss1, seconds))
        if rss_log:
            print("rssPerMinuteKiB=" + ",".join(str(r) for r in rss_log))

        latencies = []
        frames = responses = lost = early = 0
        for i, (_, _, log) in enumerate(taps):
            with open(log) as f:
                # In line order: each response takes the first arrival of its number that is not
                # older than itself; older ones belonged to the same number before the counter wrapped
                # (every 65536 polls, minutes apart). The tap stamps a response after writing it to the
                # three terminals, so on a busy machine the daemon can log its point before the stamp:
                # such an arrival, up to a second early, still belongs to this response ("early").
                for entry in f:
                    stamp, tag, data = entry.split()
                    stamp = int(stamp)
                    raw = bytes.fromhex(data)
                    arrivals = None
                    if tag == "s" and len(raw) == 13:
                        arrivals = points.get((i, int.from_bytes(raw[9:11], "big")))
                        while arrivals and arrivals[0] < stamp - EARLY_NS:
                            arrivals.popleft()
                    if not start_ns <= stamp <= end_ns:
                        continue
                    frames += 1
                    if tag != "s" or len(raw) != 13:
                        continue
                    responses += 1
                    if arrivals and arrivals[0] - stamp < 10 * 10**9:
                        arrival = arrivals.popleft()
                        if arrival < stamp:
                            early += 1
                        latencies.append(max(0, arrival - stamp) / 1e6)
                    else:
                        lost += 1
        print("frames=%d responses=%d points=%d lost=%d early=%d" % (frames, responses, len(latencies), lost, early))
        print("latencyMs p50=%.3f p99=%.3f max=%.3f samples=%d" % (
            percentile(latencies, 0.5), percentile(latencies, 0.99), max(latencies) if latencies else float("nan"),
            len(latencies)))
        if c0 and c1:
            print("counters " + " ".join("%s=%d" % (k, c1.get(k, 0) - c0.get(k, 0))
                                         for k in ("in", "out", "drop", "error", "mergeDrop")))
        def in_window(stamps):
            return sum(1 for t in stamps if start_ns <= t <= end_ns)
        pool, queue = ingress_errors["memory pool exhausted"], ingress_errors["ingress queue full"]
        print("ingressErrors poolExhausted=%d/%d queueFull=%d/%d" % (
            in_window(pool), len(pool), in_window(queue), len(queue)))
        return 0
    finally:
        for proc in reversed(children):
            stop(proc)
        if not args.keep_home:
            shutil.rmtree(home, ignore_errors=True)
        else:
            print("home: " + home)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
