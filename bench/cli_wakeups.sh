#!/usr/bin/env bash
# What a scan record costs q417cli: wake-ups (voluntary context switches)
# and system calls (strace -f over the whole process) per record, as the
# difference between a short and a long run so that sign-on, start-up and the
# first records (while the library measures how the port delivers) drop out;
# for records that arrive whole (q417sim --no-pacing) and on a paced line, at
# several intervals.
#   bench/cli_wakeups.sh [BUILD_DIR] [Q417CLI]
# Q417CLI defaults to BUILD_DIR/bin/q417cli (another build's, to compare).
set -euo pipefail
build=$(realpath "${1:-build}")
cli=$(realpath "${2:-$build/bin/q417cli}")
sim=$build/bin/q417sim
work=$(mktemp -d)
simpid=""
cleanup() {
  if [ -n "$simpid" ]; then kill "$simpid" 2>/dev/null || true; wait "$simpid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

start_sim() {
  if [ -n "$simpid" ]; then kill "$simpid"; wait "$simpid" 2>/dev/null || true; simpid=""; fi
  rm -f COM1
  "$sim" --link ./COM1 "$@" >sim.log 2>&1 &
  simpid=$!
  for _ in $(seq 500); do [ -L COM1 ] && return 0; sleep 0.01; done
  cat sim.log >&2
  echo "q417sim made no COM1 link" >&2
  exit 1
}

# Prints "wakeups syscalls" of one run of n records.
measure() {
  local interval=$1 n=$2
  python3 - "$cli" "$interval" "$n" <<'PY'
import os, subprocess, sys
cli, interval, n = sys.argv[1:]
args = [cli, "--port", "./COM1", "--interval", interval, "--quiet", "scan", "--samples", n,
        "-o", "run.csv"]
p = subprocess.Popen(args)
_, status, usage = os.wait4(p.pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, "q417cli failed"
p.returncode = 0
r = subprocess.run(["strace", "-f", "-c", "-o", "strace.txt"] + args)
assert r.returncode == 0, "q417cli under strace failed"
total = 0
for line in open("strace.txt"):
    if line.strip().endswith("total"):
        total = int(line.split()[3])
print(usage.ru_nvcsw, total)
PY
}

echo "q417cli: $cli"
echo
echo "| line | interval | wake-ups per record | system calls per record |"
echo "|---|---|---|---|"
for line in whole paced; do
  if [ "$line" = whole ]; then start_sim --no-pacing; else start_sim; fi
  for interval in 0.016667 0.02 0.1 0.5; do
    short=40
    long=$(python3 -c "print(max(120, int(8 / $interval)))")
    read -r w1 s1 < <(measure "$interval" "$short")
    read -r w2 s2 < <(measure "$interval" "$long")
    python3 -c "
d = $long - $short
print('| %s | %s s | %.2f | %.2f |' % ('$line', '$interval', ($w2 - $w1) / d, ($s2 - $s1) / d))"
  done
done
