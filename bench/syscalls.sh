#!/usr/bin/env bash
# System calls per polled reading and per scan record, counted by strace in
# the host's main thread (the virtual instrument's thread is not followed),
# as the difference between a long and a short run, so that sign-on and
# set-up drop out. The host's own waiting between scan polls (select) is left
# out of the scan figure.
#   bench/syscalls.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
bench=$build/bin/syscall_bench
command -v strace >/dev/null || { echo "needs strace (apt-get install strace)"; exit 1; }

count() {  # mode n [excluded syscall]
  local out
  out=$(mktemp)
  strace -c -o "$out" "$bench" "$1" "$2" >/dev/null
  awk -v skip="${3:-none}" '$NF != skip && $NF != "syscall" && $(NF) != "total" && NF >= 5 \
       && $1 ~ /^[0-9.]+$/ { calls += $4 } END { print calls }' "$out"
  rm -f "$out"
}

per() {  # mode short long [excluded]
  local a b
  a=$(count "$1" "$2" "${4:-none}")
  b=$(count "$1" "$3" "${4:-none}")
  awk -v a="$a" -v b="$b" -v n=$(($3 - $2)) 'BEGIN { printf "%.1f", (b - a) / n }'
}

echo "system calls per polled reading: $(per polled 50 250)"
echo "system calls per scan record:    $(per scan 60 300 pselect6)"
"$bench" cpu --readings 1000

# The same exchange from a plain Python host, against the simulator program.
if command -v python3 >/dev/null; then
  dir=$(mktemp -d)
  "$build/bin/q417sim" --link "$dir/COM1" >"$dir/sim.log" 2>&1 &
  sim=$!
  for _ in $(seq 100); do [ -e "$dir/COM1" ] && break; sleep 0.05; done
  python3 "$(dirname "$0")/plain_host.py" "$dir/COM1" 1000 || true
  kill "$sim"
  wait "$sim" 2>/dev/null || true
  rm -rf "$dir"
fi
