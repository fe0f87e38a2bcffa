#!/usr/bin/env bash
# Takes a screenshot of the demo window on the virtual instrument under Xvfb:
#   tools/screenshot.sh [OUTPUT.png] [--signed-on]
# With --signed-on the window is shown after pressing Sign On and Get
# Conversion. With --scope (alone, or after OUTPUT.png) it shoots the
# q417scope window after ten seconds of a scan instead, by default into
# docs/q417scope.png. Installs what it needs (Xvfb, xdotool, xwd,
# ImageMagick) and builds the programs when they are missing, in build/ or
# in Q417_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--scope" ]; then
  out=docs/q417scope.png
  mode=--scope
else
  out=${1:-docs/q417demo.png}
  mode=${2:-}
fi
build=${Q417_BUILD_DIR:-build}
tools/install-deps.sh screenshot
program=q417demo
[ "$mode" = "--scope" ] && program=q417scope
[ -x "$build/bin/$program" ] || { cmake -S . -B "$build" && cmake --build "$build" -j"${Q417_JOBS:-$(nproc)}"; }

mkdir -p "$(dirname "$out")"
out=$(realpath "$out")
work=$(mktemp -d)
xvfb="" sim="" demo=""
cleanup() {
  for pid in $demo $sim $xvfb; do kill "$pid" 2>/dev/null || true; done
  for pid in $demo $sim $xvfb; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number into the file.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")
for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done

cp -a "$build/bin/." "$work/"
cd "$work"
rm -f COM1
if [ "$mode" = "--scope" ]; then
  # The scope shoots its own window at the end of a timed run.
  ./q417sim --link ./COM1 --signal 0=sine:1000:0.5:2500 --noise 0=0.5 >/dev/null &
  sim=$!
  for _ in $(seq 100); do [ -e COM1 ] && break; sleep 0.05; done
  [ -e COM1 ] || { echo "q417sim made no COM1 link" >&2; exit 1; }
  ./q417scope --port ./COM1 --seconds 10 --screenshot "$out" >scope.log 2>&1 ||
    { cat scope.log >&2; echo "q417scope failed" >&2; exit 1; }
  echo "wrote $out"
  exit 0
fi
./q417sim --link ./COM1 --signal 0=sine:2000:0.1:2500 --signal 1=ramp:0:5000:20 >/dev/null &
sim=$!
for _ in $(seq 100); do [ -e COM1 ] && break; sleep 0.05; done
[ -e COM1 ] || { echo "q417sim made no COM1 link" >&2; exit 1; }
./q417demo >demo.log 2>&1 &
demo=$!
win=""
for _ in $(seq 100); do
  win=$(xdotool search --name '^Form1$' 2>/dev/null | head -n1) && [ -n "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] || { cat demo.log >&2; echo "the demo window did not appear" >&2; exit 1; }
sleep 1
if [ "$mode" = "--signed-on" ]; then
  # Positions from the window's layout at 96 dpi: Sign On, then Get Conversion.
  xdotool mousemove --window "$win" 40 40 click 1
  sleep 4
  xdotool mousemove --window "$win" 45 193 click 1
  sleep 5
fi
xwd -silent -id "$win" -frame | convert xwd:- "$out" 2>/dev/null || xwd -silent -root | convert xwd:- "$out"
echo "wrote $out"
