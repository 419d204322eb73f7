#!/usr/bin/env bash
# Builds the daemon and its Modbus RTU plug-in in release mode (build/release) and runs the daemon in
# the foreground. Ctrl-C (SIGINT), SIGTERM and SIGHUP stop it cleanly; this script returns only after
# the daemon has ended, with the daemon's exit code. ./scripts/run.sh --help describes the options.
#
# D-Bus: the daemon answers as com.quarnel.Daemon on a private session bus that this script starts
# (the system bus refuses the name unless the policy file packaging/dbus-1/com.quarnel.Daemon.conf is
# installed). The bus's address is printed and written to <home>/dbus-session-address while the
# daemon runs (by the first of two runs on one home only), and the bus is stopped after the daemon.
# Give --dbus-bus yourself (system, session or auto) to use a bus you already have instead.
#
# Configuration: the daemon reads $HOME/quarnel/config/daemon_config.json and keeps its device tree,
# rules, mappings and audit log beside it. This script points HOME at build/run-home, so a run never
# touches your own files, and on the first run writes a daemon_config.json there that loads the
# built plug-in and serves HTTP on 127.0.0.1:18080. Edit that file freely: it is never overwritten;
# delete build/run-home to start afresh. QUARNEL_RUN_HOME=/some/dir picks another home
# (QUARNEL_RUN_HOME="$HOME" for your own).
#
# --with-tap (first argument): no hardware needed; tools/bus_demo.py runs the daemon on a bus tap.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
daemon="$PWD/$build/quarnel_daemon"

usage() {
  cat <<'EOF'
Usage: ./scripts/run.sh [daemon options]
       ./scripts/run.sh --with-tap [demo options]

Installs the Debian packages it needs (scripts/install-deps.sh), builds the daemon and its Modbus RTU
plug-in (Release, build/release) and runs the daemon in the foreground. Ctrl-C stops it cleanly; the
script returns after the daemon has ended, with its exit code (0 clean stop, 1 start-up failure or
failed final save).

  (no option)        HOME is build/run-home (QUARNEL_RUN_HOME=/some/dir picks another); its
                     quarnel/config/daemon_config.json is written on the first run (Modbus RTU
                     plug-in, HTTP on 127.0.0.1:18080) and never overwritten. The daemon answers as
                     com.quarnel.Daemon on a private session bus that this script starts and stops;
                     its address is printed and kept in <home>/dbus-session-address while it runs.
  --dbus-bus BUS     system, session or auto: the daemon uses that bus of yours, no private one.
  --role ROLE        CoreRouter (default), Collector, CollectorSerial, CollectorCan or SqlServer;
                     only CoreRouter serves D-Bus and HTTP.
  -v, --version      the built daemon's version (no home, configuration or bus).
  --with-tap         first argument: no hardware needed. The daemon runs on a bus tap (a pymodbus
                     master polling a pymodbus slave over pseudo-terminals) with its own bus, HTTP on
                     127.0.0.1:18080 and a temporary home, removed at the end; data points show in
                     the log within seconds. Options after it go to tools/bus_demo.py: --http-port N,
                     --interval-ms N, --home DIR, --keep-home (./scripts/run.sh --with-tap --help).
  -h, --help         this text.
EOF
}

if [ "${1:-}" = "--with-tap" ]; then
  for arg in "$@"; do
    case "$arg" in
      -h|--help) exec /usr/bin/python3 tools/bus_demo.py --help ;;
    esac
  done
else
  for arg in "$@"; do
    case "$arg" in
      -h|--help) usage; exit 0 ;;
    esac
  done
fi

./scripts/install-deps.sh

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARNEL_BUILD_TESTS=OFF -DQUARNEL_BUILD_BENCH=OFF
cmake --build "$build" --target quarnel_daemon quarnel_modbus_rtu -j "$(nproc)"

if [ "${1:-}" = "--with-tap" ]; then
  shift
  exec /usr/bin/python3 tools/bus_demo.py --daemon "$daemon" "$@"
fi
# The version is the built daemon's own: it needs no home, no configuration and no bus.
for arg in "$@"; do
  case "$arg" in
    -v|--version) exec "$daemon" --version ;;
  esac
done
run_home="${QUARNEL_RUN_HOME:-$PWD/build/run-home}"
config_dir="$run_home/quarnel/config"
mkdir -p "$config_dir"
if [ ! -e "$config_dir/daemon_config.json" ]; then
  # A relative plug-in path is resolved against the configuration directory, its parent, the
  # daemon's own directory and its parent: this one is found beside the built daemon. The pipeline
  # section holds the engine's defaults, so that they can be seen and changed.
  cat > "$config_dir/daemon_config.json" <<'JSON'
{
    "plugins": {
        "protocols": [
            { "path": "plugins/protocols/modbus_rtu/libquarnel_modbus_rtu.so" }
        ]
    },
    "pipeline": {
        "parallelPipeline": true,
        "parseWorkerCount": 2,
        "orderedEgress": true,
        "framedQueueMax": 4096,
        "maxReorderDepth": 256
    },
    "api": {
        "http": { "enabled": true, "bind": "127.0.0.1", "port": 18080, "allowedOrigins": [] }
    }
}
JSON
fi
echo "run.sh: configuration directory $config_dir" >&2

export HOME="$run_home"
for arg in "$@"; do
  case "$arg" in
    --dbus-bus|--dbus-bus=*) exec "$daemon" "$@" ;;
  esac
done

# The private bus and the daemon run in the background of this script, which waits for the daemon:
# the terminal's Ctrl-C reaches the daemon directly (same process group) while the bus, started in
# the background, ignores it and lives until the daemon is done with it.
#
# The address file belongs to the run that holds the home's lock, and the bus that run started holds
# the lock too, so that the file is only ever replaced or removed by the run whose bus it names: a
# second run on the same home (whose daemon finds the configuration folder locked by the first run's
# daemon and ends with code 1) keeps its address to itself and leaves the first run's file alone. A run that was killed leaves the lock with its bus; once that
# is gone, the next run takes the file over.
address_file="$run_home/dbus-session-address"
own_address_file="$run_home/.dbus-session-address.$$"
exec {home_lock}>"$run_home/.run.lock"
owns_address_file=""
if flock -n "$home_lock"; then owns_address_file=1; fi
bus_pid=""
daemon_pid=""
stop_bus() {
  if [ -n "$bus_pid" ]; then
    kill -TERM "$bus_pid" 2>/dev/null || true
    wait "$bus_pid" 2>/dev/null || true
    bus_pid=""
  fi
  rm -f "$own_address_file"
  if [ -n "$owns_address_file" ]; then rm -f "$address_file"; fi
}
trap stop_bus EXIT
# Until the daemon runs, a signal ends the script (and with it the bus, through the EXIT trap).
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

rm -f "$own_address_file"
dbus-daemon --session --nofork --print-address=3 3>"$own_address_file" &
bus_pid=$!
address=""
for _ in $(seq 200); do
  # read fails until the whole line, newline included, is in the file.
  if read -r address < "$own_address_file" 2>/dev/null; then break; fi
  address=""
  kill -0 "$bus_pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$address" ]; then
  echo "run.sh: the private session bus (dbus-daemon) did not start" >&2
  exit 1
fi
if [ -n "$owns_address_file" ]; then
  mv -f "$own_address_file" "$address_file"
  echo "run.sh: private session bus $address (address also in $address_file while the daemon runs)" >&2
  echo "run.sh: try  DBUS_SESSION_BUS_ADDRESS=\$(cat $address_file) dbus-send --session --print-reply" \
    "--dest=com.quarnel.Daemon /com/quarnel/Daemon com.quarnel.Daemon.getStatus" >&2
else
  rm -f "$own_address_file"
  echo "run.sh: private session bus $address; another run.sh uses $run_home, and $address_file stays" \
    "that run's" >&2
fi

# The lock stays with this script and the bus, not with the daemon.
DBUS_SESSION_BUS_ADDRESS="$address" "$daemon" --dbus-bus session "$@" {home_lock}>&- &
daemon_pid=$!
# SIGTERM and SIGHUP sent to this script alone are passed on; SIGINT comes from the terminal to the
# daemon itself, so the script ignores it. Trapped, it would break off bash's wait; and when the
# daemon had already ended on the same Ctrl-C by the time bash took the signal (a busy machine), bash
# lost the daemon's end and waited on for the bus, which lives until this script stops it.
trap 'kill -TERM "$daemon_pid" 2>/dev/null || true' TERM
trap 'kill -HUP "$daemon_pid" 2>/dev/null || true' HUP
trap '' INT
code=0
while :; do
  finished=""
  code=0
  # A trap interrupts wait and leaves `finished` empty; only the daemon's end sets it.
  wait -n -p finished "$daemon_pid" || code=$?
  if [ -n "${finished:-}" ]; then break; fi
done
exit "$code"
