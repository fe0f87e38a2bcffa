#!/usr/bin/env bash
# Runs bench/scope_bench.cpp with the windows shown on an Xvfb display of
# its own (Xvfb picks a free display number itself, as tools/screenshot.sh
# starts it):
#   bench/scope_bench.sh BUILD_DIR [scope_bench arguments]
set -euo pipefail
build=${1:?usage: scope_bench.sh BUILD_DIR [--seconds S] [--warmup S]}
shift
work=$(mktemp -d)
xvfb=""
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")
unset QT_QPA_PLATFORM
"$build/bin/scope_bench" "$@"
