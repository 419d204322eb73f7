#!/usr/bin/env bash
# Builds the daemon and its Modbus RTU plug-in in release mode and runs the daemon in the foreground;
# Ctrl-C (SIGINT) stops it cleanly. Arguments go to the daemon (for example --role Collector).
#
# D-Bus: the daemon answers as com.quarnel.Daemon on a private session bus that this script starts
# with dbus-run-session, because the system bus refuses the name unless the policy file
# packaging/dbus-1/com.quarnel.Daemon.conf is installed. Give --dbus-bus yourself (system, session
# or auto) to use a bus you already have instead.
#
# Configuration: the daemon reads $HOME/quarnel/config/daemon_config.json and keeps its device tree,
# rules, mappings and audit log beside it. This script points HOME at build/run-home, so a run never
# touches your own files, and on the first run writes a daemon_config.json there that loads the
# built plug-in. Edit that file freely: it is never overwritten; delete build/run-home to start
# afresh. QUARNEL_RUN_HOME=/some/dir picks another home (QUARNEL_RUN_HOME="$HOME" for your own).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARNEL_BUILD_TESTS=OFF -DQUARNEL_BUILD_BENCH=OFF
cmake --build build/release --target quarnel_daemon quarnel_modbus_rtu -j "$(nproc)"

daemon="$PWD/build/release/quarnel_daemon"
run_home="${QUARNEL_RUN_HOME:-$PWD/build/run-home}"
config_dir="$run_home/quarnel/config"
mkdir -p "$config_dir"
if [ ! -e "$config_dir/daemon_config.json" ]; then
  # A relative plug-in path is resolved against the configuration directory, its parent, the
  # daemon's own directory and its parent: this one is found beside the built daemon.
  cat > "$config_dir/daemon_config.json" <<'JSON'
{
    "plugins": {
        "protocols": [
            { "path": "plugins/protocols/modbus_rtu/libquarnel_modbus_rtu.so" }
        ]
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
exec dbus-run-session -- "$daemon" --dbus-bus session "$@"
