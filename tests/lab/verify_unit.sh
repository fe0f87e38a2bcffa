#!/usr/bin/env bash
# The logger service's unit file: systemd-analyze verify accepts an instance
# of it without a warning (with the build's q417cli in ExecStart, as the
# installed file names the installed one), a broken unit is refused by the
# same check, and the CMake install puts the unit where systemd looks.
#   verify_unit.sh CONFIGURED-UNIT Q417CLI BUILD-DIR
set -euo pipefail
unit=$1 cli=$2 build=$3
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is not installed (tools/install-deps.sh installs systemd)"
  exit 77
fi
dir=$(mktemp -d /tmp/q417unit-XXXXXX)
trap 'rm -rf "$dir"' EXIT

verify() {  # prints what systemd-analyze says; fails when it fails or warns
  local out
  out=$(systemd-analyze verify --man=no "$1" 2>&1) || { echo "$out"; return 1; }
  [ -z "$out" ] || { echo "$out"; return 1; }
}

sed -E "s|^ExecStart=[^ ]*/q417cli |ExecStart=$cli |" "$unit" >"$dir/q417-logger@.service"
grep -q "^ExecStart=$cli " "$dir/q417-logger@.service"
verify "$dir/q417-logger@ttyUSB0.service"

# What the service promises, as systemd reads it.
for want in 'DynamicUser=yes' 'SupplementaryGroups=dialout' 'Restart=on-failure' \
            'KillSignal=SIGTERM' 'EnvironmentFile=/etc/q417/logger-%i.conf' \
            'StateDirectory=q417/%i'; do
  grep -qx "$want" "$dir/q417-logger@.service" || { echo "missing: $want"; exit 1; }
done
grep -q -- '--output-dir ${Q417_OUTPUT_DIR}' "$dir/q417-logger@.service"
grep -q -- 'scan --continuous$' "$dir/q417-logger@.service"

# The check can fail: a unit with a bad setting and a missing program.
printf '[Service]\nExecStart=%s/none\nRestart=sometimes\n' "$dir" >"$dir/broken@.service"
if verify "$dir/broken@x.service" >/dev/null; then
  echo "systemd-analyze verify accepted a broken unit"
  exit 1
fi

# Installed where systemd looks for units under the prefix.
# (cli/ alone: the whole install needs every target built.)
cmake -DCMAKE_INSTALL_PREFIX="$dir/prefix" -P "$build/cli/cmake_install.cmake" >/dev/null
installed="$dir/prefix/lib/systemd/system/q417-logger@.service"
[ -f "$installed" ] || { echo "not installed: $installed"; exit 1; }
cmp "$installed" "$unit"
[ -f "$dir/prefix/share/doc/q417/logger-ttyUSB0.conf.example" ]
echo "unit verified: q417-logger@ttyUSB0.service"
