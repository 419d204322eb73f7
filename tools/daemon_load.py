#!/usr/bin/python3
"""The daemon under realistic serial load, measured from outside.

Starts N bus taps (tools/bus_tap.py; default 8 at 115200 baud, polled back to back), a private
session bus and the daemon itself (HOME a temporary directory with its configuration, HTTP on a
loopback port outside the ephemeral range, from tests/support/loopback_port.py), lets it run for
--duration seconds and reports:

  cpu=<share of one core> cpuPerFrameUs=<x> ctxPerFrame=<x>   the daemon's own process, from /proc:
      rssStartKiB=<n> rssEndKiB=<n> seconds=<x>                 CPU time and context switches
                                                                (voluntary and not, every thread) per
                                                                frame on the lines
  thread <name> cpu=<x> ctxPerS=<x> ...                         the same per thread, by thread name
  frames=<n> responses=<n> processed=<n> lost=<n>               line frames and responses;
                                                                processed = frames the daemon framed
                                                                and ran through its stages (counters out
                                                                + error); lost = frames - processed
  points=<n> pointsLost=<n> early=<n>                           (data-point log on) responses seen by
                                                                their sequence point; pointsLost =
                                                                responses without it; early = points
                                                                logged before the tap's own stamp of the
                                                                response (latency 0)
  latencyMs p50=<x> p99=<x> max=<x> samples=<n>                 (data-point log on) a response's last
                                                                byte on the line to its data point in
                                                                the daemon's log
  counters in=<n> out=<n> drop=<n> error=<n> mergeDrop=<n>      GET /api/v1/pipeline/counters
  ingressErrors poolExhausted=<n>/<n> queueFull=<n>/<n>         the daemon's "memory pool exhausted" and
                                                                "ingress queue full" log lines, in the
                                                                measurement / in the whole run (the
                                                                lines themselves in HOME/ingress_errors.log)

The measurement window starts and ends on a quiet line: the pymodbus masters are stopped (SIGSTOP)
until the exchange in flight has crossed and the daemon's counters stand still, so that the frames
the taps logged inside the window and the counters' change over it cover the same frames.

--idle keeps the masters stopped through the measurement: the daemon with its lines open and quiet
(cpu=<share of one core> ctxPerS=<context switches a second>).

--no-points switches the daemon's data-point lines off (the logging category
quarnel.pipeline.datapoints), as a deployment under load would: the CPU figures then leave out their
formatting and their way through the log pipe, and the latency and pointsLost are not measured.
--log-rules adds Qt logging rules (e.g. "quarnel.serial.reads.info=false").

When the measurement starts it prints "measuring http=127.0.0.1:<port>" (flushed), so that an outside
HTTP load (wrk) can be aimed at the daemon while the lines run.

How the latency is taken: line i polls registers 100+10i to 103+10i, and its slave raises register
103+10i by one before every read, so each response carries a number of its own. The configuration's
device profile names that register "line<i>/seq", so every response gives one data point whose value
is that number. The tap's frame log stamps the moment each response's last byte left the line
(CLOCK_MONOTONIC); this program stamps each "enriched message" line of the daemon's log as it
arrives through a pipe (the same clock). The difference includes the log's own path to this process,
so it is an upper bound of the time to egress.

--stop renames line0's node over HTTP after --settle and stops the daemon with SIGTERM while the lines
run: "stop seconds=<x> exit=<code> killed=<0|1> renamed=<0|1> treeSaved=<0|1> linesAfterSignal=<n>
pointsAfterSignal=<n>" (treeSaved: device_tree.json holds the new name), then the stop's last log lines;
exit status 0 only for a clean stop that saved the tree. --stop-log keeps every line after the signal.
--log-read-rate B reads the daemon's log at most B bytes a second, as a journal on slow storage does: the
daemon's log writes then wait for the pipe once it is full (64 KiB), as they do under such a reader.
Under the conditions a slow, busy gateway meets, for example:
  taskset -c 2-5 stress-ng --cpu 18 --vm 6 --vm-bytes 256M --cache 6 &
  tools/daemon_load.py --daemon <a script that execs taskset -c 2-5 build/asan/quarnel_daemon "$@">
      --plugin build/asan/plugins/protocols/modbus_rtu/libquarnel_modbus_rtu.so --stop --settle 10
      --start-timeout 150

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
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from bus_tap import die_with_parent  # noqa: E402
from loopback_port import pick_port  # noqa: E402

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
    p.add_argument("--no-points", action="store_true", help="data-point log lines off (no latency measured)")
    p.add_argument("--idle", action="store_true", help="the lines stay quiet during the measurement")
    p.add_argument("--log-rules", default="", help="more Qt logging rules, separated by ';'")
    p.add_argument("--start-timeout", type=float, default=30.0, help="seconds the daemon has to start")
    p.add_argument("--stop", action="store_true",
                   help="after --settle, rename a tree node over HTTP and stop the daemon with SIGTERM while the "
                        "lines run; report the stop (no measurement)")
    p.add_argument("--stop-timeout", type=float, default=60.0, help="seconds before a stop is ended with SIGKILL")
    p.add_argument("--stop-log", default="", help="with --stop: write the log lines after SIGTERM here, each with "
                                                  "its milliseconds since the signal")
    p.add_argument("--log-read-rate", type=int, default=0,
                   help="bytes a second this program reads of the daemon's log (0: as fast as it comes)")
    return p.parse_args(argv)


def proc_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def thread_stats(pid):
    """{tid: (name, CPU nanoseconds, context switches)} of every thread of the process now."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tids:
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(base + "stat") as f:
                head, rest = f.read().rsplit(")", 1)
            name = head.split("(", 1)[1]
            with open(base + "schedstat") as f:
                ns = int(f.read().split()[0])  # time on a CPU, user and kernel, in nanoseconds
            switches = 0
            with open(base + "status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        switches += int(line.split()[1])
            out[tid] = (name, ns, switches)
        except (OSError, IndexError, ValueError):
            continue
    return out


def children_with_role(pid, role):
    """Pids of the direct children of pid started with "--role <role>" (the tap's master or slave)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid != pid:
                continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
        except (OSError, IndexError, ValueError):
            continue
        if b"--role" in argv and argv.index(b"--role") + 1 < len(argv) and argv[argv.index(b"--role") + 1] == role:
            found.append(int(entry))
    return found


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


def stop_under_load(args, proc, port, config, reader, signalled, after_signal):
    """A node renamed over HTTP, then SIGTERM with the lines running: how long the stop took, how it
    ended, whether the file holds the new name, and the stop's own last log lines."""
    name = "renamed-%d" % os.getpid()
    request = urllib.request.Request("http://127.0.0.1:%d/api/v1/device-tree/nodes/line0" % port, method="PATCH",
                                     data=json.dumps({"name": name}).encode())
    try:
        with urllib.request.urlopen(request, timeout=30) as r:
            patched = r.status == 200
    except OSError as e:
        print("the rename failed: %s" % e)
        patched = False
    signalled.append(time.monotonic_ns())
    proc.send_signal(signal.SIGTERM)
    killed = False
    try:
        code = proc.wait(timeout=args.stop_timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        code = proc.wait()
        killed = True
    seconds = (time.monotonic_ns() - signalled[0]) / 1e9
    reader.join(timeout=10)
    try:
        with open(os.path.join(config, "device_tree.json")) as f:
            saved = any(node.get("name") == name for node in json.load(f))
    except (OSError, ValueError, AttributeError):
        saved = False
    lines = list(after_signal)
    points = sum(1 for _, line in lines if "enriched message" in line)
    print("stop seconds=%.2f exit=%s killed=%d renamed=%d treeSaved=%d linesAfterSignal=%d pointsAfterSignal=%d" % (
        seconds, code, int(killed), int(patched), int(saved), len(lines), points))
    if args.stop_log:
        with open(args.stop_log, "w") as f:
            for ns, line in lines:
                f.write("%9.1f %s\n" % (ns / 1e6, line))
    for ns, line in lines[-12:]:
        print("  %9.1f ms %s" % (ns / 1e6, line))
    return 0 if code == 0 and saved and not killed else 2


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
    port = pick_port()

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

        rules = ["quarnel.pipeline.datapoints.info=%s" % ("false" if args.no_points else "true")]
        rules += [r.strip() for r in args.log_rules.split(";") if r.strip()]
        env = dict(os.environ, HOME=home, DBUS_SESSION_BUS_ADDRESS=address,
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(home, "no-system-bus"),
                   QT_LOGGING_RULES="\n".join(rules))
        env.pop("QUARNEL_CONFIG_DIR", None)
        proc = spawn([daemon, "--dbus-bus", "session"], env=env, cwd=home,
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

        # Every data point of a sequence register, stamped as its log line arrives.
        points = {}  # (line, value) -> arrivals in ns, in order (the counter wraps at 65536)
        ingress_errors = {"memory pool exhausted": [], "ingress queue full": []}  # arrivals in ns
        error_log = open(os.path.join(home, "ingress_errors.log"), "w")
        ready_event = threading.Event()
        signalled = []  # the monotonic ns of SIGTERM, once sent (--stop)
        after_signal = []  # (ns since SIGTERM, line)

        def log_lines():
            if args.log_read_rate <= 0:
                yield from proc.stdout
                return
            # Reads of at most a fiftieth of a second's worth, each followed by its time: the pipe
            # fills behind them.
            fd, step, rest = proc.stdout.fileno(), max(1, args.log_read_rate // 50), b""
            while True:
                data = os.read(fd, step)
                if not data:
                    break
                time.sleep(len(data) / args.log_read_rate)
                *whole, rest = (rest + data).split(b"\n")
                for raw in whole:
                    yield raw + b"\n"
            if rest:
                yield rest

        def read_log():
            for raw in log_lines():
                now = time.monotonic_ns()
                line = raw.decode(errors="replace")
                if signalled:
                    after_signal.append((now - signalled[0], line.rstrip("\n")))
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
        if not ready_event.wait(args.start_timeout) or proc.poll() is not None:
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

        masters = [m for t, _, _ in taps for m in children_with_role(t.pid, b"master")]
        if len(masters) != len(taps):
            print("found %d masters for %d taps" % (len(masters), len(taps)))
            return 1

        def quiet_counters():
            """Stops the masters and waits until the line is quiet and the daemon has taken it all."""
            for m in masters:
                os.kill(m, signal.SIGSTOP)
            last, steady, deadline = None, 0, time.monotonic() + 15
            while time.monotonic() < deadline:
                time.sleep(0.25)
                c = counters()
                done = (c.get("in", -1), c.get("out", -1), c.get("error", -1), c.get("drop", -1))
                steady = steady + 1 if done == last else 0
                last = done
                if steady >= 2:
                    return c
            return counters()

        def resume():
            for m in masters:
                os.kill(m, signal.SIGCONT)

        time.sleep(args.settle)
        if args.stop:
            return stop_under_load(args, proc, port, config, reader, signalled, after_signal)
        c0 = quiet_counters()
        start_ns = time.monotonic_ns()
        ticks0, rss0, threads0 = proc_ticks(proc.pid), proc_rss_kib(proc.pid), thread_stats(proc.pid)
        if not args.idle:
            resume()
        soak_thread = threading.Thread(target=soak, daemon=True) if args.soak else None
        if soak_thread:
            soak_thread.start()
        print("measuring http=127.0.0.1:%d" % port, flush=True)
        end = time.monotonic() + args.duration
        while not stopping and time.monotonic() < end and proc.poll() is None:
            time.sleep(0.2)
        soak_stop.set()
        c1 = quiet_counters()
        end_ns = time.monotonic_ns()
        ticks1, rss1, threads1 = proc_ticks(proc.pid), proc_rss_kib(proc.pid), thread_stats(proc.pid)
        resume()
        for t, _, _ in taps:
            stop(t)
        stop(proc)
        reader.join(timeout=5)

        hz = os.sysconf("SC_CLK_TCK")
        seconds = (end_ns - start_ns) / 1e9
        line_frames = 0
        for _, _, log in taps:
            with open(log) as f:
                line_frames += sum(1 for entry in f if start_ns <= int(entry.split()[0]) <= end_ns)
        switches = sum(v[2] - threads0.get(tid, (None, 0, 0))[2] for tid, v in threads1.items())
        # Nanoseconds from the threads alive at both ends; clock ticks when a thread came or went.
        same_threads = set(threads0) == set(threads1)
        cpu_seconds = (sum(v[1] - threads0[tid][1] for tid, v in threads1.items()) / 1e9 if same_threads
                       else (ticks1 - ticks0) / hz)
        per_frame = max(1, line_frames)
        if args.idle:
            print("cpu=%.4f ctxPerS=%.1f rssStartKiB=%d rssEndKiB=%d seconds=%.1f" % (
                cpu_seconds / seconds, switches / seconds, rss0, rss1, seconds))
        else:
            print("cpu=%.3f cpuPerFrameUs=%.1f ctxPerFrame=%.2f rssStartKiB=%d rssEndKiB=%d seconds=%.1f" % (
                cpu_seconds / seconds, cpu_seconds / per_frame * 1e6, switches / per_frame, rss0, rss1, seconds))
        by_name = collections.OrderedDict()
        for tid, (name, ns, sw) in sorted(threads1.items(), key=lambda kv: int(kv[0])):
            _, n0, s0 = threads0.get(tid, (name, 0, 0))
            total = by_name.setdefault(name, [0, 0, 0])
            total[0] += 1
            total[1] += ns - n0
            total[2] += sw - s0
        for name, (count, ns, sw) in by_name.items():
            print("thread %s x%d cpu=%.4f ctxPerS=%.0f ctxPerFrame=%.2f" % (
                name, count, ns / 1e9 / seconds, sw / seconds, sw / per_frame))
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
        processed = (c1.get("out", 0) - c0.get("out", 0)) + (c1.get("error", 0) - c0.get("error", 0)) \
            if c0 and c1 else -1
        print("frames=%d responses=%d processed=%d lost=%d" % (frames, responses, processed, frames - processed))
        if not args.no_points:
            print("points=%d pointsLost=%d early=%d" % (len(latencies), lost, early))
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
