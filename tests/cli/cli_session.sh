#!/usr/bin/env bash
# A scripted session of the command-line front end against the simulator
# program, through a COM1 link in the current directory.
#   cli_session.sh BIN_DIR
set -euo pipefail
bin=$1
work=$(mktemp -d)
sim=""
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

"$bin/q417sim" --link ./COM1 --no-pacing --signal 0=const:1250 --digital-in 165 >sim.log 2>&1 &
sim=$!
for _ in $(seq 200); do [ -L COM1 ] && break; sleep 0.01; done
[ -L COM1 ] || { echo "no COM1 link"; cat sim.log; exit 1; }

out=$("$bin/q417cli" --debug 1 version checksum chan 0 read 2 digin dac 2 2.5 echo 3 scan 1.5 2>err.txt)
echo "$out"
fail() { echo "FAILED: $1"; cat err.txt; exit 1; }
grep -qx "signed on to COM1 at 9600 baud" err.txt || fail "sign-on line on stderr"
grep -qx "version 17" <<<"$out" || fail "version"
grep -qx "checksum OK" <<<"$out" || fail "checksum"
[ "$(grep -cx '1250.0000 mV' <<<"$out")" -eq 2 ] || fail "two readings of 1250 mV"
grep -qx "digital input 165 (0xA5)" <<<"$out" || fail "digital input"
grep -qx "3 echo tests passed" <<<"$out" || fail "echo tests"
grep -qx "index,t_s,count,millivolts" <<<"$out" || fail "scan header"
grep -qE "^0,0\.000000,[0-9]+,1250\.000000$" <<<"$out" || fail "scan record"
head -c 16 debug.txt | grep -q "entering SignOn" || fail "debug.txt starts with the dump"

# The minimal C host reads the same input through the same link.
[ "$("$bin/q417_minimal_host" | grep -cx '1250.0000 mV')" -eq 5 ] || fail "minimal host readings"

# A port that is not there: a clear failure and a nonzero exit.
if "$bin/q417cli" --com 5 --port "$work/nothing" version 2>err.txt; then fail "absent port"; fi
grep -q "sign-on to COM5 failed (status 1" err.txt || fail "absent port message"
"$bin/q417cli" --help | grep -q "^Usage: q417cli" || fail "help"
"$bin/q417cli" bogus 2>/dev/null && fail "unknown command accepted"
echo "cli session passed"
