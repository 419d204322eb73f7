#!/usr/bin/env bash
# Installs every Debian package that building and testing the daemon needs.
# Safe to run again: it only asks apt for what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git lld
  qt6-base-dev qt6-base-dev-tools qt6-httpserver-dev qt6-serialport-dev qt6-websockets-dev
  libqt6dbus6 libqt6network6 libqt6serialport6
  libudev-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  dbus-daemon dbus-bin socat iproute2 util-linux wrk curl python3 python3-pymodbus python3-serial python3-serial-asyncio
)

# One dpkg-query for the whole list: a process per package costs seconds on a busy machine. It names
# the installed ones; a package dpkg has never seen is only reported on stderr.
declare -A installed=()
while read -r name status; do
  if [ "$status" = "install ok installed" ]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  if [ -z "${installed[$p]:-}" ]; then missing+=("$p"); fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
