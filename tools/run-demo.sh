#!/usr/bin/env bash
# Installs what is missing, builds, starts the virtual instrument behind a
# COM1 link and opens the demo window on it; the simulator stops when the
# window closes. Without a display it runs a short session on the virtual
# instrument on the command line instead (info, five readings, a 3 s scan to
# CSV on standard output) and says how to see the window.
#   Q417_JOBS=N limits the parallel build jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build
cmake --build build -j"${Q417_JOBS:-$(nproc)}"
bin=$PWD/build/bin

sim=""
work=""
cleanup() {
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  [ -z "$work" ] || rm -rf "$work"
}
trap cleanup EXIT
# Starts q417sim with a COM1 link in the current directory: a slow sine on
# input 0 and a ramp on input 1, so readings move.
start_sim() {
  rm -f COM1
  "$bin/q417sim" --link ./COM1 --signal 0=sine:2000:0.1:2500 --signal 1=ramp:0:5000:20 >sim.log &
  sim=$!
  for _ in $(seq 100); do
    [ -e COM1 ] && return 0
    kill -0 "$sim" 2>/dev/null || { echo "q417sim did not start" >&2; cat sim.log >&2; exit 1; }
    sleep 0.05
  done
  echo "q417sim made no COM1 link" >&2
  exit 1
}

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  work=$(mktemp -d)
  cd "$work"
  start_sim
  echo
  echo "No display (DISPLAY and WAYLAND_DISPLAY are unset), so here is a short session on the"
  echo "virtual instrument on the command line instead:"
  echo
  echo "\$ q417cli --interval 0.25 info read 5 scan --time 3"
  "$bin/q417cli" --interval 0.25 info read 5 scan --time 3
  echo
  echo "To see the demo window, run tools/run-demo.sh in a desktop session. Without one,"
  echo "tools/screenshot.sh /tmp/q417demo.png --signed-on takes a picture of the window"
  echo "under a virtual display, after Sign On and a first Get Conversion."
  exit 0
fi

cd build/bin
start_sim
echo "Virtual instrument on COM1; press Sign On in the window."
./q417demo
