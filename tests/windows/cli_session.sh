#!/usr/bin/env bash
# q417cli.exe and the minimal host under wine against the instrument behind
# COM1 (tests/windows/wine_ports.sh: 1250 mV on input 0, digital input 165).
#   cli_session.sh WINE_RUN Q417CLI.EXE MINIMAL_HOST.EXE
set -euo pipefail
wine_run=$1
cli=$2
host=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() {
  echo "FAILED: $1"
  exit 1
}

out=$("$wine_run" "$cli" --debug 1 version checksum chan 0 read 2 digin dac 2 2.5 echo 3 scan 1.5 |
  tr -d '\r')
echo "$out"
grep -qx "signed on to COM1 at 9600 baud" <<<"$out" || fail "sign-on line"
grep -qx "version 17" <<<"$out" || fail "version"
grep -qx "checksum OK" <<<"$out" || fail "checksum"
[ "$(grep -cx '1250.0000 mV' <<<"$out")" -eq 2 ] || fail "two readings of 1250 mV"
grep -qx "digital input 165 (0xA5)" <<<"$out" || fail "digital input"
grep -qx "3 echo tests passed" <<<"$out" || fail "echo tests"
grep -qE "^1	1250\.0000 mV$" <<<"$out" || fail "scan record"
head -c 16 debug.txt | grep -q "entering SignOn" || fail "debug.txt starts with the dump"

# The minimal C host signs on to COM1 by name.
[ "$("$wine_run" "$host" | tr -d '\r' | grep -cx '1250.0000 mV')" -eq 5 ] ||
  fail "minimal host readings"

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

# A COM name with nothing behind it: a clear failure and a nonzero exit.
if "$wine_run" "$cli" --com 9 version 2>err.txt; then fail "absent port"; fi
grep -q "sign-on to COM9 failed (status 1" err.txt || fail "absent port message"
"$wine_run" "$cli" --help | grep -q "^usage: q417cli" || fail "help"
if "$wine_run" "$cli" bogus 2>/dev/null; then fail "unknown command accepted"; fi
echo "cli session under wine passed"
