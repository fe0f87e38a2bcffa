#!/usr/bin/env bash
# q417cli.exe and the minimal host under wine against the instrument behind
# COM1 (tests/windows/wine_ports.sh: 1250 mV on input 0, digital input 165):
# the device commands, info, the scan logger to a CSV file and as JSON Lines,
# bad arguments refused before the port is touched, a name that Windows
# takes for a device refused as an output file, ports, and Ctrl-C (wine
# delivers SIGINT to a Windows program as CTRL_C_EVENT) stopping a scan
# cleanly.
#   cli_session.sh WINE_RUN Q417CLI.EXE MINIMAL_HOST.EXE WINE_STATE_DIR
set -euo pipefail
wine_run=$1
cli=$2
host=$3
state=$4
trace=$state/sim1.log # the packets of the instrument behind COM1
work=$(mktemp -d)
scan_pid=""
cleanup() {
  [ -n "$scan_pid" ] && kill -INT "$scan_pid" 2>/dev/null && wait "$scan_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
fail() {
  echo "FAILED: $1 (last exit status ${rc:-none})"
  for f in err.txt out.txt; do [ -f "$f" ] && echo "  $f ($(wc -c <"$f") bytes):" && sed "s/^/    /" "$f"; done
  exit 1
}
# Runs the program; its output with CR LF read as LF in out.txt and err.txt,
# its exit status in $rc.
run() {
  rc=0
  "$wine_run" "$cli" "$@" >out.raw 2>err.raw || rc=$?
  tr -d '\r' <out.raw >out.txt
  tr -d '\r' <err.raw >err.txt
}
# Waits up to 10 s for the command to succeed.
eventually() {
  for _ in $(seq 200); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}
stops_in_trace() { grep -c -- "-> scan-stop " "$trace" || true; }
rows_of() {
  if [ -f "$1" ]; then grep -cE '^[0-9]+,' "$1" || true; else echo 0; fi
}
# Conditions to wait for: a stop reached the instrument since $stops was
# taken; run.csv holds three records.
stopped_since() { [ "$(stops_in_trace)" -gt "$stops" ]; }
three_rows() { [ "$(rows_of run.csv)" -ge 3 ]; }

# ---- the device commands, and a short scan to standard output ----
run --debug 1 version checksum chan 0 read 2 digin dac 2 2.5 echo 3 scan 1.5
cat out.txt
[ $rc -eq 0 ] || fail "session exit $rc"
grep -qx "signed on to COM1 at 9600 baud" err.txt || fail "sign-on line on stderr"
grep -qx "version 17" out.txt || fail "version"
grep -qx "checksum OK" out.txt || fail "checksum"
[ "$(grep -cx '1250.0000 mV' out.txt)" -eq 2 ] || fail "two readings of 1250 mV"
grep -qx "digital input 165 (0xA5)" out.txt || fail "digital input"
grep -qx "3 echo tests passed" out.txt || fail "echo tests"
grep -qx "index,t_s,count,millivolts" out.txt || fail "scan header"
grep -qx "0,0.000000,2097252,1250.000000" out.txt || fail "scan record"
head -c 16 debug.txt | grep -q "entering SignOn" || fail "debug.txt starts with the dump"
rm debug.txt

# ---- info and readings ----
run --interval 0.25 info
[ $rc -eq 0 ] || fail "info exit $rc"
expected='port: COM1
device: \\.\COM1
line rate: 9600 baud
version: 17
checksum: OK
offsetCount: 100
gain: 0.000596046448 mV per count
convRate: 120 conversions per second
scan interval: 0.25 s (1200 ticks)'
[ "$(cat out.txt)" = "$expected" ] || {
  diff <(echo "$expected") out.txt || true
  fail "info"
}
run -q read 3
[ $rc -eq 0 ] && [ "$(cat out.txt)" = $'1250.0000 mV\n1250.0000 mV\n1250.0000 mV' ] ||
  fail "read 3"
[ ! -s err.txt ] || fail "--quiet still printed"

# ---- scan --samples to a CSV file: its '#' lines, header and rows ----
stops=$(stops_in_trace)
run --interval 0.25 -q scan --samples 4 -o out.csv
[ $rc -eq 0 ] || fail "scan to a file, exit $rc"
[ ! -s out.txt ] || fail "a scan to a file printed records"
# A Windows text file: every line ends in CR LF.
lf=$(tr -cd '\n' <out.csv | wc -c)
crlf=$(LC_ALL=C grep -c $'\r$' out.csv || true)
[ "$lf" -eq 13 ] && [ "$crlf" -eq 13 ] || fail "out.csv: $lf lines, $crlf ending in CR LF"
tr -d '\r' <out.csv >out.lf
cat out.lf
sed -n 1p out.lf | grep -qE '^# program: q417cli [0-9]+\.[0-9]+\.[0-9]+$' || fail "program line"
sed -n 2p out.lf | grep -qE '^# start: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z$' ||
  fail "start line"
# The start is the wall clock's, in UTC: within a minute of this machine's.
start=$(sed -n 's/^# start: \(.*\)Z$/\1/p' out.lf)
skew=$(($(date -u +%s) - $(date -u -d "${start/T/ } UTC" +%s)))
[ "${skew#-}" -le 60 ] || fail "start time $start is $skew s off the clock"
expected='# port: COM1
# device: \\.\COM1
# line_rate: 9600
# interval_s: 0.25
# scan_channel: 0
# instrument_version: 17
index,t_s,count,millivolts
0,0.000000,2097252,1250.000000
1,0.250000,2097252,1250.000000
2,0.500000,2097252,1250.000000
3,0.750000,2097252,1250.000000'
[ "$(sed -n '3,$p' out.lf)" = "$expected" ] || {
  diff <(echo "$expected") <(sed -n '3,$p' out.lf) || true
  fail "out.csv"
}
eventually stopped_since || fail "no stop reached the instrument"

# ---- JSON Lines to standard output ----
run --interval 0.2 --format jsonl -q scan --samples 2
[ $rc -eq 0 ] || fail "jsonl exit $rc"
sed -n 1p out.txt | grep -qE '^\{"program":"q417cli [0-9.]+","start":"[0-9T:.Z-]+","port":"COM1","device":"\\\\\\\\\.\\\\COM1","line_rate":9600,"interval_s":0\.2,"scan_channel":0,"instrument_version":17\}$' ||
  fail "jsonl metadata"
[ "$(sed -n '2,$p' out.txt)" = '{"index":0,"t_s":0.000000,"count":2097252,"millivolts":1250.000000}
{"index":1,"t_s":0.200000,"count":2097252,"millivolts":1250.000000}' ] || fail "jsonl records"

# ---- bad arguments: exit 2 before the port is touched ----
# --debug 1 makes a sign-on write debug.txt: none may appear, nor out.csv.
rm -f out.csv
while IFS='|' read -r args says; do
  # shellcheck disable=SC2086  # the arguments are words
  run --debug 1 $args
  [ $rc -eq 2 ] || fail "'$args' exited $rc"
  grep -qF "q417cli: $says" err.txt || fail "'$args' did not say '$says'"
  grep -q "^usage: q417cli" err.txt || fail "'$args' without the usage line"
  [ ! -s out.txt ] || fail "'$args' printed"
  [ ! -e debug.txt ] || fail "'$args' signed on"
  [ ! -e out.csv ] || fail "'$args' left out.csv"
done <<'EOF'
--baud 115200 version|--baud 115200: not a line rate; use 9600, 4800, 2400, 1200, 600 or 300
--com 17 version|--com 17: not a port number 1..16
scan -o out.csv|scan: needs --samples N, --time SECONDS or --continuous
-o out.csv version|-o out.csv: only a scan writes a file
--interval 20 scan 40 -o out.csv|--interval 20: outside the scan timer's range
--port|--port: needs a device path, e.g. \\.\COM12
-o COM5.csv scan 2|-o COM5.csv: Windows opens the device COM5 for this name, not a file
-o sub\lpt1.txt scan 2|-o sub\lpt1.txt: Windows opens the device LPT1 for this name
-o \\.\COM4 scan 2|-o \\.\COM4: a device path, not a file
EOF

# ---- ports: the COM names and their devices, no instrument needed ----
run --debug 1 ports
[ $rc -eq 0 ] || fail "ports exit $rc"
cat out.txt
grep -qx "COM ports (the device each name leads to):" out.txt || fail "ports heading"
for n in 1 2 3 4 16; do
  grep -qE "^  COM$n +\\\\Device\\\\" out.txt || fail "ports lacks COM$n"
done
grep -q "^--com N opens \\\\\\\\.\\\\COM<N>" out.txt || fail "ports: what --com opens"
[ ! -e debug.txt ] || fail "ports signed on"

# ---- doctor: the COM device is there and signs on; one with nothing behind it ----
run doctor --port '\\.\COM1'
cat out.txt
[ $rc -eq 0 ] || fail "doctor exit $rc"
grep -q '^ok    \\\\\.\\COM1: present, ' out.txt || fail "doctor: COM1 present"
grep -qxF 'ok    sign-on to \\.\COM1 at 9600 baud: version 17, check sum OK' out.txt ||
  fail "doctor: sign-on"
grep -qx 'All is well.' out.txt || fail "doctor: all is well"
run doctor --com 9 --port '\\.\COM9'
cat out.txt
[ $rc -eq 1 ] || fail "doctor on an absent port exit $rc"
grep -q '^FAIL  ' out.txt && grep -q '^      fix: ' out.txt || fail "doctor: the absent port's finding"

# ---- Ctrl-C ends a scan cleanly: the stop, the records kept, the exit ----
ctrl_c_scan() { # EXPECTED_EXIT SCAN_ARGS...
  local want=$1 rc=0
  shift
  rm -f run.csv
  stops=$(stops_in_trace)
  "$wine_run" "$cli" --interval 0.1 -o run.csv scan "$@" >out.raw 2>err.raw &
  scan_pid=$!
  eventually three_rows || fail "records did not come (scan $*)"
  kill -INT "$scan_pid"
  wait "$scan_pid" || rc=$?
  scan_pid=""
  tr -d '\r' <err.raw >err.txt
  [ $rc -eq "$want" ] || fail "scan $* stopped by Ctrl-C exited $rc, not $want"
  kept=$(sed -n 's/^q417cli: scan stopped by Ctrl-C after \([0-9]*\) records\{0,1\}.*/\1/p' err.txt)
  [ -n "$kept" ] || fail "no stop message (scan $*)"
  stop_message=$(cat err.txt)
  [ "$(rows_of run.csv)" -eq "$kept" ] || fail "$kept records said, $(rows_of run.csv) in run.csv"
  [ "$(tail -c 2 run.csv | od -An -c | tr -d ' ')" = '\r\n' ] || fail "run.csv ends mid-line"
  eventually stopped_since || fail "no stop reached the instrument"
  # The instrument is idle: the next program signs on at once.
  run version
  [ $rc -eq 0 ] && grep -qx "version 17" out.txt || fail "no sign-on after the stop"
}
ctrl_c_scan 0 --continuous
ctrl_c_scan 130 --samples 100000
grep -q "after [0-9]* records of 100000, 0 lost$" <<<"$stop_message" || fail "the cut-short scan's count"

# ---- the minimal C host signs on to COM1 by name ----
rc=0
"$wine_run" "$host" >out.raw 2>err.raw || rc=$?
tr -d '\r' <out.raw >out.txt
tr -d '\r' <err.raw >err.txt
[ $rc -eq 0 ] && [ "$(grep -cx '1250.0000 mV' out.txt)" -eq 5 ] || fail "minimal host readings"

# A symbolic link planted as debug.txt (wine shows it as a plain file) is not
# followed: the file it points to keeps its text, the session runs on.
mkdir planted
echo "keep me" >planted/precious.txt
ln -s precious.txt planted/debug.txt
(cd planted && "$wine_run" "$cli" --debug 1 version | tr -d '\r' | grep -qx "version 17") ||
  fail "session with a planted link"
[ "$(cat planted/precious.txt)" = "keep me" ] || fail "the planted link was followed"
# Nor is one that points nowhere: nothing is created at its end.
rm planted/debug.txt
ln -s nowhere.txt planted/debug.txt
(cd planted && "$wine_run" "$cli" --debug 1 version | tr -d '\r' | grep -qx "version 17") ||
  fail "session with a dangling link"
[ ! -e planted/nowhere.txt ] || fail "the dangling link was followed"

# ---- failures ----
# A COM name with nothing behind it: a clear failure, a hint, exit 1.
run --com 9 version
[ $rc -eq 1 ] || fail "absent port exit $rc"
grep -q "sign-on to COM9 failed (status 1, 0 failed sync tries): open \\\\\\\\.\\\\COM9: " err.txt ||
  fail "absent port message"
grep -q "^q417cli: hint: " err.txt || fail "absent port without a hint"
# A failed sign-on leaves no output file behind.
run -q --com 9 scan 2 -o out.csv
[ $rc -eq 1 ] && [ ! -e out.csv ] || fail "failed sign-on left out.csv"
run --help
grep -q "^Usage: q417cli" out.txt || fail "help"
grep -qF -- '--port PATH        the device of that port instead, e.g. \\.\COM12' out.txt ||
  fail "help: the Windows device path"
run bogus
[ $rc -eq 2 ] || fail "unknown command accepted"
echo "cli session under wine passed"
