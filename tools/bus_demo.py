#!/usr/bin/python3
"""Runs the daemon on a Modbus RTU line made of a bus tap, so that data points show within seconds.

What it sets up, all ended again on Ctrl-C (SIGINT) or SIGTERM, by pid, the daemon first:
  - a bus tap (tools/bus_tap.py): a pymodbus master polling holding registers 100-103 of unit 1 on a
    pymodbus slave every 200 ms, every byte copied to the daemon's pseudo-terminal;
  - a private session bus (dbus-daemon), whose address it prints for dbus-send;
  - a configuration directory HOME/quarnel/config (HOME a new temporary directory, removed at the end
    unless --keep-home, or the --home given) with: the Modbus RTU plug-in, HTTP on
    127.0.0.1:--http-port, a metadata dictionary and a device profile that map registers 100-102
    (100 "demo/temperature" scaled by 0.1, 101 "demo/pressure" scaled by 0.01, 102 "demo/flow"), and
    one serial node on the tap's line. daemon_config.json and device_tree.json are written at every
    start, since the tap's line has a new name each time (in a --home, edits of them last until the
    next start); the two catalogues only when missing;
  - when it runs as root, a directory of its own under /dev, removed at the end, holding a
    link to the tap's terminal: the serial node names the link, which "replug" points at the tap's
    new terminal, so that the daemon finds the line again under the same name (after an HTTP edit
    of a node). Elsewhere the node names the terminal itself, which does not come back after
    "unplug"; the tap keeps the old one taken, so that no other program's terminal comes under
    its name;
  - the daemon itself, with HOME pointing there and --dbus-bus session; its log goes to this
    terminal, where each poll shows up as "PipelineEngine: enriched message" lines.

It prints a curl and a dbus-send command to try while it runs. Every line typed on its standard input
goes to the bus tap ("set 1 100 4242" changes register 100 in the slave; "stats", "noise <hex>",
"unplug", "replug"), whose answer is printed after "bus tap:"; the tap refuses what it does not know.
The children run in sessions of their own, so the terminal's Ctrl-C reaches only this script, which
stops the daemon and waits for it, then the rest; it exits with the daemon's exit code.

Run with the system Python (/usr/bin/python3), which sees Debian's python3-pymodbus.
"""

import argparse
import hashlib
import json
import os
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from bus_tap import die_with_parent  # noqa: E402

DICTIONARY = {
    "catalogVersion": "demo-1",
    "metadatas": [
        {"metadataId": "temperature", "name": "Temperature", "unit": "degC", "domain": "PROCESS_PARAM",
         "minValue": -40, "maxValue": 150},
        {"metadataId": "pressure", "name": "Pressure", "unit": "bar", "domain": "PROCESS_PARAM",
         "minValue": 0, "maxValue": 300},
        {"metadataId": "flow", "name": "Flow", "unit": "m3/h", "domain": "PROCESS_PARAM",
         "minValue": 0, "maxValue": 0},
    ],
}

PROFILES = {
    "catalogVersion": "demo-1",
    "profiles": [{"deviceId": "*", "protocol": "modbus_rtu", "mappings": [
        {"pointId": "demo/temperature", "metadataId": "temperature", "registerAddress": 100,
         "byteLength": 2, "scaleFactor": 0.1},
        {"pointId": "demo/pressure", "metadataId": "pressure", "registerAddress": 101,
         "byteLength": 2, "scaleFactor": 0.01},
        {"pointId": "demo/flow", "metadataId": "flow", "registerAddress": 102, "byteLength": 2},
    ]}],
}


def parse_args(argv):
    p = argparse.ArgumentParser(description="The daemon on a bus tap, with data points within seconds.")
    p.add_argument("--daemon", default=os.path.join(ROOT, "build/release/quarnel_daemon"))
    p.add_argument("--plugin", default="",
                   help="the Modbus RTU plug-in library (default: next to the daemon's build)")
    p.add_argument("--home", default="",
                   help="HOME for the daemon (default: a new temporary directory); kept, but its "
                        "daemon_config.json and device_tree.json are written anew at every start")
    p.add_argument("--keep-home", action="store_true",
                   help="keep the temporary HOME at the end (a --home given is always kept)")
    p.add_argument("--http-port", type=int, default=18080)
    p.add_argument("--interval-ms", type=float, default=200.0)
    return p.parse_args(argv)


def link_directory(home):
    """A directory of the demo's own under /dev, or None when not root.

    The daemon opens a serial endpoint only under /dev and through directories that users other
    than root cannot write: it is made 0700, root's. Its name comes from the home, so that a demo
    started again on the same --home names its line as before, and the line's mappings and rules
    (keyed by the endpoint's name) still apply."""
    if os.geteuid() != 0:
        return None
    path = "/dev/quarnel-demo-" + hashlib.sha1(os.path.realpath(home).encode()).hexdigest()[:8]
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        # Left by a demo that did not end cleanly: taken again only as it was made.
        found = os.lstat(path)
        if not stat.S_ISDIR(found.st_mode) or found.st_uid != 0 or found.st_mode & 0o077:
            return None
    except OSError:
        return None
    return path


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f, indent=4)
        f.write("\n")


def say(line):
    # One write per line: the daemon writes its log to this same output, and a line written in two
    # pieces (as print() does when Python runs unbuffered) can have one of the daemon's between them.
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Lines:
    """Whole lines from a file descriptor, read as select() finds it readable (no hidden buffer that
    select cannot see, so two lines arriving at once are both taken)."""

    def __init__(self, fd):
        self.fd = fd
        self.buf = b""
        self.eof = False

    def read(self):
        data = os.read(self.fd, 65536)
        if not data:
            self.eof = True
            rest, self.buf = self.buf, b""
            return [rest.decode(errors="replace")] if rest else []
        self.buf += data
        *lines, self.buf = self.buf.split(b"\n")
        return [line.decode(errors="replace") for line in lines]


def exit_code(proc):
    # A process ended by a signal reports it as the shell does: 128 + the signal number.
    return proc.returncode if proc.returncode >= 0 else 128 - proc.returncode


def main(argv):
    args = parse_args(argv)
    daemon = os.path.abspath(args.daemon)
    plugin = args.plugin or os.path.join(os.path.dirname(daemon), "plugins/protocols/modbus_rtu/libquarnel_modbus_rtu.so")
    for path, what in ((daemon, "daemon"), (plugin, "plug-in")):
        if not os.path.exists(path):
            say("no %s at %s (build first, or name it with --%s)" % (what, path, "daemon" if what == "daemon" else "plugin"))
            return 1
    home = args.home or tempfile.mkdtemp(prefix="quarnel-demo-")
    remove_home = not args.home and not args.keep_home
    config = os.path.join(home, "quarnel", "config")
    os.makedirs(config, exist_ok=True)

    children = []

    def spawn(argv, **kw):
        # A session of its own: the terminal's Ctrl-C reaches only this script, which then stops the
        # children in order instead of all of them dying at once.
        proc = subprocess.Popen(argv, preexec_fn=die_with_parent, start_new_session=True, **kw)
        children.append(proc)
        return proc

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    code = 0
    proc = None
    link_dir = link_directory(home)
    try:
        link = ["--link", os.path.join(link_dir, "line")] if link_dir else []
        tap = spawn(["/usr/bin/python3", os.path.join(HERE, "bus_tap.py"), "--interval-ms", str(args.interval_ms),
                     "--init", "100=215,101=1013,102=42"] + link,
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        tap_lines = Lines(tap.stdout.fileno())
        ready = []
        while not ready and not stopping and not tap_lines.eof:
            if select.select([tap_lines.fd], [], [], 0.5)[0]:
                ready = tap_lines.read()
        words = ready[0].split() if ready else []
        if not words or words[0] != "ready":
            say("the bus tap did not start: " + " ".join(words))
            return 1
        terminal = words[1].split("=", 1)[1]
        line = link[1] if link else terminal

        bus = spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                    stdout=subprocess.PIPE, text=True)
        address = bus.stdout.readline().strip()
        if not address:
            say("the private session bus (dbus-daemon) did not start")
            return 1

        write_json(os.path.join(config, "daemon_config.json"), {
            "plugins": {"protocols": [{"path": plugin}]},
            "pipeline": {"parallelPipeline": True},
            "api": {"http": {"enabled": True, "bind": "127.0.0.1", "port": args.http_port}},
        })
        write_json(os.path.join(config, "device_tree.json"), [{
            "id": "demo-line", "name": "bus tap", "type": "serial", "endpoint": line, "enabled": True,
            "params": {"baudRate": 115200, "protocol": "modbus_rtu"}}])
        for name, content in (("metadata_dictionary.json", DICTIONARY), ("device_profiles.json", PROFILES)):
            path = os.path.join(config, name)
            if not os.path.exists(path):
                write_json(path, content)

        env = dict(os.environ, HOME=home, DBUS_SESSION_BUS_ADDRESS=address,
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(home, "no-system-bus"))
        env.pop("QUARNEL_CONFIG_DIR", None)
        say("configuration: " + config)
        if link:
            say("serial line:   %s -> %s (pymodbus master and slave behind it; replug points the link at "
                "the tap's new terminal)" % (line, terminal))
        else:
            say("serial line:   %s (pymodbus master and slave behind it; not root, so no link "
                "under /dev: after unplug the line does not come back)" % terminal)
        say("try:  curl -s http://127.0.0.1:%d/api/v1/pipeline/counters" % args.http_port)
        say("try:  DBUS_SESSION_BUS_ADDRESS='%s' dbus-send --session --print-reply --dest=com.quarnel.Daemon "
            "/com/quarnel/Daemon com.quarnel.Daemon.executeCommand string:'{\"action\":\"get_status\"}'" % address)
        say("data: register 100 is demo/temperature (scaled by 0.1: 215 shows as 21.5), 101 demo/pressure "
            "(by 0.01), 102 demo/flow")
        say("type: set 1 100 250   (and Enter) to change register 100 in the slave; also stats, noise <hex>, "
            "unplug, replug; Ctrl-C ends it all")
        proc = spawn([daemon, "--dbus-bus", "session"], env=env, cwd=home)

        typed = Lines(sys.stdin.fileno())
        watched = [typed, tap_lines]
        while not stopping and proc.poll() is None:
            try:
                r, _, _ = select.select([w.fd for w in watched], [], [], 0.5)
            except InterruptedError:
                continue
            if typed.fd in r:
                # Every typed line goes to the tap, which answers each one, refusals included.
                for line in typed.read():
                    if line.strip():
                        try:
                            tap.stdin.write((line.strip() + "\n").encode())
                        except BrokenPipeError:
                            say("bus tap: gone")
                if typed.eof:
                    watched.remove(typed)  # no terminal: nothing more to read there
            if tap_lines.fd in r:
                for line in tap_lines.read():
                    say("bus tap: " + line.strip())
                if tap_lines.eof:
                    watched.remove(tap_lines)
        if proc.poll() is not None and not stopping:
            say("the daemon ended with code %d" % exit_code(proc))
    finally:
        # The daemon first, so that it saves its tree while its line still exists; then the rest.
        # A daemon saving to a slow disk is given time: the script returns after it, with its code.
        for child in reversed(children):
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
                try:
                    child.wait(timeout=60 if child is proc else 10)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        if proc is not None:
            code = exit_code(proc)
        if remove_home:
            shutil.rmtree(home, ignore_errors=True)
        if link_dir:
            shutil.rmtree(link_dir, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
