#!/usr/bin/python3
"""Runs the daemon on a Modbus RTU line made of a bus tap, so that data points show within seconds.

What it sets up, all ended again on Ctrl-C (SIGINT) or SIGTERM, by pid:
  - a bus tap (tools/bus_tap.py): a pymodbus master polling holding registers 100-103 of unit 1 on a
    pymodbus slave every 200 ms, every byte copied to the daemon's pseudo-terminal;
  - a private session bus (dbus-daemon), whose address it prints for dbus-send;
  - a configuration directory HOME/quarnel/config (HOME a new temporary directory unless --home is
    given) with: the Modbus RTU plug-in, HTTP on 127.0.0.1:--http-port, a metadata dictionary and a
    device profile that name the four registers, and one serial node on the tap's terminal;
  - the daemon itself, with HOME pointing there and --dbus-bus session; its log goes to this
    terminal, where each poll shows up as "PipelineEngine: enriched message" lines.

It prints a curl and a dbus-send command to try while it runs, and a "set" hint: typing
"set 1 100 4242" and Enter changes register 100 in the slave.

Run with the system Python (/usr/bin/python3), which sees Debian's python3-pymodbus.
"""

import argparse
import json
import os
import select
import signal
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
    p.add_argument("--home", default="", help="HOME for the daemon (default: a new temporary directory)")
    p.add_argument("--http-port", type=int, default=18080)
    p.add_argument("--interval-ms", type=float, default=200.0)
    return p.parse_args(argv)


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f, indent=4)
        f.write("\n")


def main(argv):
    args = parse_args(argv)
    daemon = os.path.abspath(args.daemon)
    plugin = args.plugin or os.path.join(os.path.dirname(daemon), "plugins/protocols/modbus_rtu/libquarnel_modbus_rtu.so")
    for path, what in ((daemon, "daemon"), (plugin, "plug-in")):
        if not os.path.exists(path):
            print("no %s at %s (build first, or name it with --%s)" % (what, path, "daemon" if what == "daemon" else "plugin"))
            return 1
    home = args.home or tempfile.mkdtemp(prefix="quarnel-demo-")
    config = os.path.join(home, "quarnel", "config")
    os.makedirs(config, exist_ok=True)

    children = []

    def spawn(argv, **kw):
        proc = subprocess.Popen(argv, preexec_fn=die_with_parent, **kw)
        children.append(proc)
        return proc

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    code = 0
    try:
        tap = spawn(["/usr/bin/python3", os.path.join(HERE, "bus_tap.py"), "--interval-ms", str(args.interval_ms),
                     "--init", "100=215,101=1013,102=42"],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        ready = tap.stdout.readline().split()
        if not ready or ready[0] != "ready":
            print("the bus tap did not start: " + " ".join(ready))
            return 1
        terminal = ready[1].split("=", 1)[1]

        bus = spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                    stdout=subprocess.PIPE, text=True)
        address = bus.stdout.readline().strip()

        write_json(os.path.join(config, "daemon_config.json"), {
            "plugins": {"protocols": [{"path": plugin}]},
            "api": {"http": {"enabled": True, "bind": "127.0.0.1", "port": args.http_port}},
        })
        write_json(os.path.join(config, "device_tree.json"), [{
            "id": "demo-line", "name": "bus tap", "type": "serial", "endpoint": terminal, "enabled": True,
            "params": {"baudRate": 115200, "protocol": "modbus_rtu"}}])
        for name, content in (("metadata_dictionary.json", DICTIONARY), ("device_profiles.json", PROFILES)):
            path = os.path.join(config, name)
            if not os.path.exists(path):
                write_json(path, content)

        env = dict(os.environ, HOME=home, DBUS_SESSION_BUS_ADDRESS=address,
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(home, "no-system-bus"))
        env.pop("QUARNEL_CONFIG_DIR", None)
        print("configuration: " + config)
        print("serial line:   " + terminal + " (pymodbus master and slave behind it)")
        print("try:  curl -s http://127.0.0.1:%d/api/v1/pipeline/counters" % args.http_port)
        print("try:  DBUS_SESSION_BUS_ADDRESS='%s' dbus-send --session --print-reply --dest=com.quarnel.Daemon "
              "/com/quarnel/Daemon com.quarnel.Daemon.executeCommand string:'{\"action\":\"get_status\"}'" % address)
        print("type: set 1 100 250   (and Enter) to change register 100 in the slave; Ctrl-C ends it all")
        sys.stdout.flush()
        proc = spawn([daemon, "--dbus-bus", "session"], env=env, cwd=home)

        watched = [sys.stdin, tap.stdout]
        while not stopping and proc.poll() is None:
            r, _, _ = select.select(watched, [], [], 0.5)
            if sys.stdin in r:
                line = sys.stdin.readline()
                if not line:
                    watched.remove(sys.stdin)  # no terminal: nothing more to read there
                elif line.startswith("set "):
                    tap.stdin.write(line)
                    tap.stdin.flush()
            if tap.stdout in r:
                line = tap.stdout.readline()
                if line.startswith("error"):
                    print("bus tap: " + line.strip())
        if proc.poll() is not None and not stopping:
            print("the daemon ended with code %d" % proc.returncode)
            code = proc.returncode or 1
    finally:
        # The daemon first, so that it saves its tree while its line still exists; then the rest.
        for proc in reversed(children):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
