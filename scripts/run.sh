#!/usr/bin/env bash
# Builds the daemon in release mode and runs it; arguments go to the daemon.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARNEL_BUILD_TESTS=OFF
cmake --build build/release -j "$(nproc)"

if [ -x build/release/quarnel_daemon ]; then
  exec build/release/quarnel_daemon "$@"
fi
echo "Built the libraries and plug-ins; the daemon's process entry is not built yet."
