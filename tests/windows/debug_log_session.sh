#!/usr/bin/env bash
# One scripted session of q417cli, run by the Linux build against a Linux
# q417sim through ./COM2 and by the Windows build under wine against the
# same instrument behind COM2 (tests/windows/wine_ports.sh): the two
# debug.txt files must be equal byte for byte once the Windows file's line
# ends, CR LF by the platform's text convention, are read as LF. Three
# values are the port driver's own answers and differ by platform: the
# packet length and the settable parameters of its properties, and its
# continue-on-XOFF setting, which the settings text leaves as the port had
# it. Those three lines must be there with a value; everything else must be
# equal.
#   debug_log_session.sh WINE_RUN Q417CLI.EXE LINUX_Q417CLI LINUX_Q417SIM
set -euo pipefail
wine_run=$1
win_cli=$2
linux_cli=$3
linux_sim=$4
session=(--com 2 --debug 1 version checksum chan 0 read 2 digin dac 2 2.5 echo 3 cal)

work=$(mktemp -d)
sim=""
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $1"
  exit 1
}
mkdir "$work/linux" "$work/windows"

# The Linux build, through a COM2 link in its current directory. The same
# options as the instrument behind the prefix's COM2, line pacing on so
# that every reply comes at the same moment of the session on both.
cd "$work/linux"
"$linux_sim" --link ./COM2 --signal 0=const:1250 --digital-in 165 >sim.log 2>&1 &
sim=$!
for _ in $(seq 300); do [ -L COM2 ] && break; sleep 0.01; done
[ -L COM2 ] || fail "no COM2 link"
"$linux_cli" "${session[@]}" >out.txt || fail "the Linux session"
kill "$sim" && wait "$sim" 2>/dev/null || true
sim=""

cd "$work/windows"
"$wine_run" "$win_cli" "${session[@]}" >out.raw || fail "the Windows session"
tr -d '\r' <out.raw >out.txt
cmp -s out.txt ../linux/out.txt || {
  diff ../linux/out.txt out.txt || true
  fail "the two sessions printed different results"
}
cat out.txt

# Line ends: CR LF everywhere, no bare LF and no bare CR.
[ -s debug.txt ] || fail "no debug.txt"
lf=$(tr -cd '\n' <debug.txt | wc -c)
cr=$(tr -cd '\r' <debug.txt | wc -c)
crlf=$(LC_ALL=C grep -c $'\r$' debug.txt || true)
[ "$lf" -gt 0 ] && [ "$lf" -eq "$crlf" ] && [ "$cr" -eq "$crlf" ] ||
  fail "debug.txt has line ends other than CR LF ($lf LF, $cr CR, $crlf CR LF)"
tr -d '\r' <debug.txt >debug.lf

own='^(wPacketLength|dwSettableParams|dcb\.fTXContinueOnXoff): [0-9A-F]+$'
for f in debug.lf ../linux/debug.txt; do
  [ "$(grep -cE "$own" "$f")" -eq 3 ] || fail "$f lacks the port's own three lines"
done
mask() { sed -E "s/$own/\\1: (the port's own)/" "$1"; }
if ! cmp -s <(mask ../linux/debug.txt) <(mask debug.lf); then
  diff <(mask ../linux/debug.txt) <(mask debug.lf) || true
  fail "debug.txt differs from the Linux build's"
fi
echo "The port's own values, Linux then Windows:"
grep -E "$own" ../linux/debug.txt | paste -sd' '
grep -E "$own" debug.lf | paste -sd' '
echo "debug.txt equal to the Linux build's ($(wc -c <debug.lf) bytes after CR LF -> LF)"
