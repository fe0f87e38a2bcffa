#!/usr/bin/env bash
# Installs what is missing, builds, starts the virtual instrument behind a
# COM1 link and opens the demo window on it. The simulator stops when the
# window closes.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "q417demo needs a display: no DISPLAY or WAYLAND_DISPLAY is set." >&2
  echo "Run it from a desktop session (or under Xvfb: xvfb-run -a tools/run-demo.sh)." >&2
  exit 1
fi
tools/install-deps.sh
cmake -S . -B build
cmake --build build -j"$(nproc)"

cd build/bin
rm -f COM1
# A slow sine on input 0 and a ramp on input 1, so readings move.
./q417sim --link ./COM1 --signal 0=sine:2000:0.1:2500 --signal 1=ramp:0:5000:20 &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -e COM1 ] && break
  kill -0 "$sim" 2>/dev/null || { echo "q417sim did not start" >&2; exit 1; }
  sleep 0.05
done
[ -e COM1 ] || { echo "q417sim made no COM1 link" >&2; exit 1; }
echo "Virtual instrument on COM1; press Sign On in the window."
./q417demo
