#!/usr/bin/env bash
# The wine side of the Windows tests: a prefix whose COM1..COM16 lead only to
# virtual instruments or to nothing, never to a serial device of this machine.
#
#   wine_ports.sh setup STATE_DIR     start the instruments, map the ports
#   wine_ports.sh check STATE_DIR     refuse (exit 1) unless the mapping holds
#   wine_ports.sh teardown STATE_DIR  stop the instruments and the wine server
#
# Environment: WINE_LOADER (wine or wine64), WINEARCH (win64 or win32),
# Q417_SIM (the Linux q417sim), optional Q417_PORTS (the instruments, below).
# The prefix is STATE_DIR/prefix; the instrument of COMn traces every packet
# to STATE_DIR/simN.log. (No file here is named like a COM port: Windows
# takes "COM1.log" for the port COM1.)
#
# Wine gives the machine's own serial ports COM names each time its server
# starts (here /dev/ttyS0, the console, would become COM1), and a symlink in
# dosdevices does not last. Values under HKLM\Software\Wine\Ports win over
# that: COMn is set to a q417sim link or to a path that does not exist, for
# every n from 1 to 16, the server is restarted, a harmless program runs
# once, and every dosdevices/comN is checked before a test program may run.
# The machine's ports then sit beyond COM16, out of the library's reach.
set -euo pipefail

cmd=${1:?usage: wine_ports.sh setup|check|teardown STATE_DIR}
state=${2:?usage: wine_ports.sh setup|check|teardown STATE_DIR}
state=$(realpath -m "$state")
export WINEPREFIX="$state/prefix"
export WINEARCH=${WINEARCH:-win64}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
loader=${WINE_LOADER:-/usr/lib/wine/wine64}
wineserver_bin=$(dirname "$loader")/wineserver
[ -x "$wineserver_bin" ] || wineserver_bin=wineserver

# COM number and the q417sim options of its instrument. Ports not listed
# lead nowhere.
default_ports=(
  "1|--no-pacing --signal 0=const:1250 --signal 1=const:2500 --digital-in 165"
  "2|--signal 0=const:1250 --digital-in 165"
  "3|--no-pacing --never-sync"
  "4|--no-pacing --signal 0=const:1250"
  "5|--delivery latency-timer:16 --signal 0=ramp:0:5000:600"
  "6|--delivery pass-through --signal 0=ramp:0:5000:600"
  "8|--delivery idle-flush:4 --signal 0=ramp:0:5000:600"
)
if [ -n "${Q417_PORTS:-}" ]; then
  mapfile -t ports <<<"$Q417_PORTS"
else
  ports=("${default_ports[@]}")
fi

link_of() { echo "$state/sim$1.link"; }
absent_of() { echo "$state/absent-com$1"; }
is_mapped() {
  local p
  for p in "${ports[@]}"; do [ "${p%%|*}" = "$1" ] && return 0; done
  return 1
}
# The registry value each COM name gets.
target_of() {
  if is_mapped "$1"; then link_of "$1"; else absent_of "$1"; fi
}
die() {
  echo "wine_ports.sh: $*" >&2
  exit 1
}

# Every COM name in the library's reach must lead to our own link or to
# nothing; a name that resolves to a device node other than a pseudo-terminal
# behind our link stops everything.
check_mapping() {
  [ -f "$state/mapped" ] || die "ports were never mapped in $WINEPREFIX"
  local n value resolved expected
  for n in $(seq 1 16); do
    expected=$(target_of "$n")
    value=$(readlink "$WINEPREFIX/dosdevices/com$n" 2>/dev/null) ||
      die "dosdevices/com$n is missing"
    [ "$value" = "$expected" ] || die "dosdevices/com$n -> $value, expected $expected"
    grep -qF "\"COM$n\"=\"$expected\"" "$WINEPREFIX/system.reg" ||
      die "the registry lost the mapping of COM$n"
    resolved=$(readlink -f "$value" 2>/dev/null || echo "$value")
    case "$resolved" in
      /dev/pts/*) is_mapped "$n" || die "com$n reaches $resolved" ;;
      /dev/*) die "com$n reaches the device $resolved" ;;
    esac
  done
  # COM1 is the main instrument: it must be its pseudo-terminal right now.
  resolved=$(readlink -f "$(link_of 1)" 2>/dev/null || true)
  case "$resolved" in
    /dev/pts/*) ;;
    *) die "COM1 does not lead to its instrument (${resolved:-nothing})" ;;
  esac
}

start_instruments() {
  local p n opts pid
  for p in "${ports[@]}"; do
    n=${p%%|*}
    opts=${p#*|}
    rm -f "$(link_of "$n")"
    # shellcheck disable=SC2086  # the options are words
    "$Q417_SIM" --link "$(link_of "$n")" --trace $opts </dev/null >"$state/sim$n.log" 2>&1 &
    pid=$!
    echo "$pid" >"$state/sim$n.pid"
  done
  for p in "${ports[@]}"; do
    n=${p%%|*}
    for _ in $(seq 300); do
      [ -L "$(link_of "$n")" ] && break
      sleep 0.01
    done
    [ -L "$(link_of "$n")" ] || {
      cat "$state/sim$n.log" >&2
      die "the instrument of COM$n did not start"
    }
  done
}

# A vanishing adapter: while this runs, a file STATE/vanish-N makes the
# instrument of COMN stop (its pseudo-terminal hangs up); STATE/vanished-N
# tells that it has.
start_vanisher() {
  (
    while [ -d "$state" ]; do
      for req in "$state"/vanish-*; do
        [ -e "$req" ] || continue
        n=${req##*vanish-}
        [ -f "$state/sim$n.pid" ] && kill "$(cat "$state/sim$n.pid")" 2>/dev/null
        rm -f "$req" "$state/sim$n.pid"
        : >"$state/vanished-$n"
      done
      sleep 0.05
    done
  ) </dev/null >/dev/null 2>&1 &
  echo $! >"$state/vanisher.pid"
}

# Stops the processes this script started (their PIDs are in STATE), all at
# once, and waits until each has gone.
teardown() {
  local f pid pids=()
  "$wineserver_bin" -k 2>/dev/null || true
  for f in "$state"/sim*.pid "$state"/vanisher.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    kill "$pid" 2>/dev/null && pids+=("$pid")
    rm -f "$f"
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.01
    done
  done
  rm -f "$state/mapped" "$state"/vanish-* "$state"/vanished-*
}

case "$cmd" in
  check)
    check_mapping
    ;;
  teardown)
    teardown
    ;;
  setup)
    [ -x "${Q417_SIM:-}" ] || die "Q417_SIM must name the Linux q417sim program"
    mkdir -p "$state"
    teardown
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      "$loader" wineboot -i </dev/null >"$state/wineboot.log" 2>&1 ||
        die "wineboot failed (see $state/wineboot.log)"
    fi
    start_instruments
    {
      printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n'
      for n in $(seq 1 16); do printf '"COM%d"="%s"\n' "$n" "$(target_of "$n")"; done
    } >"$state/ports.reg"
    "$loader" regedit /S "$state/ports.reg" </dev/null >"$state/regedit.log" 2>&1 ||
      die "regedit failed"
    # The mapping takes effect when the server starts again.
    "$wineserver_bin" -k 2>/dev/null || true
    "$wineserver_bin" -w
    # A persistent server, so test programs join it rather than start one
    # that holds their output open.
    "$wineserver_bin" -p </dev/null >/dev/null 2>&1
    "$loader" cmd /c exit 0 </dev/null >"$state/first-start.log" 2>&1 || true
    : >"$state/mapped"
    if ! (check_mapping); then
      teardown
      exit 1
    fi
    start_vanisher
    echo "wine prefix $WINEPREFIX: COM1 -> $(readlink -f "$(link_of 1)")"
    ;;
  *)
    die "unknown command $cmd"
    ;;
esac
