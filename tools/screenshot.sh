#!/usr/bin/env bash
# Takes a screenshot of the demo window on the virtual instrument under Xvfb:
#   tools/screenshot.sh [OUTPUT.png] [--signed-on]
# With --signed-on the window is shown after pressing Sign On and Get
# Conversion. Needs xvfb, x11-apps (xwd), imagemagick and xdotool.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/q417demo.png}
mode=${2:-}
for tool in Xvfb xwd convert xdotool; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install xvfb x11-apps imagemagick xdotool)" >&2; exit 1; }
done
[ -x build/bin/q417demo ] || { cmake -S . -B build && cmake --build build -j"$(nproc)"; }

mkdir -p "$(dirname "$out")"
out=$(realpath "$out")
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp &
xvfb=$!
work=$(mktemp -d)
cleanup() {
  kill "${demo:-}" "${sim:-}" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export DISPLAY=$display
for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done

cp -a build/bin/. "$work/"
cd "$work"
./q417sim --link ./COM1 --signal 0=sine:2000:0.1:2500 --signal 1=ramp:0:5000:20 >/dev/null &
sim=$!
for _ in $(seq 100); do [ -e COM1 ] && break; sleep 0.05; done
./q417demo &
demo=$!
win=""
for _ in $(seq 100); do
  win=$(xdotool search --name '^Form1$' 2>/dev/null | head -n1) && [ -n "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] || { echo "the demo window did not appear" >&2; exit 1; }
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
