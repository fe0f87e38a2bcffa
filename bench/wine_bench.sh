#!/usr/bin/env bash
# The benchmark of a Windows build under wine (bench/wine_link_bench.cpp),
# in the build's own prefix with its own instruments: COM1 paced at the
# line speed, COM2 silent.
#   bench/wine_bench.sh BUILD_DIR [--conversions N]
# BUILD_DIR is a cross build with its tests configured (its wine-run and
# Q417_HOST_SIM); the tests' instruments must not be running.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:?usage: wine_bench.sh BUILD_DIR [--conversions N]}")
shift
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
export WINE_LOADER=$(cache Q417_WINE_LOADER)
export WINEARCH=$(cache Q417_WINEARCH)
export Q417_SIM=$(cache Q417_HOST_SIM)
export Q417_PORTS=$'1|--signal 0=const:1250\n2|--silent'
state="$build/wine"
ports="$here/../tests/windows/wine_ports.sh"
trap '"$ports" teardown "$state"' EXIT
"$ports" setup "$state"
# The server of this prefix, whose CPU counts beside the program's.
server=""
for p in /proc/[0-9]*; do
  case "$(cat "$p/comm" 2>/dev/null)" in wineserver*) ;; *) continue ;; esac
  tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qx "WINEPREFIX=$state/prefix" && server=${p#/proc/}
done
export Q417_WINESERVER_PID=$server
cd "$state"
"$build/wine-run" "$build/bin/wine_link_bench.exe" "$@" | tr -d '\r'
