#!/usr/bin/env bash
# The logger unit bound to an adapter (q417-logger-dev@.service):
# systemd-analyze verify accepts an instance named by a by-id path without a
# warning (with the build's q417cli in ExecStart), a unit with a broken device
# dependency is refused by the same check, the instance stands for that path,
# the example udev rule pulls in exactly that instance, and the CMake install
# puts the unit where systemd looks and the rule beside the other examples.
#   verify_device_unit.sh CONFIGURED-UNIT RULE-EXAMPLE Q417CLI BUILD-DIR
set -euo pipefail
unit=$1 rule=$2 cli=$3 build=$4
if ! command -v systemd-analyze >/dev/null 2>&1 || ! command -v systemd-escape >/dev/null 2>&1; then
  echo "systemd-analyze is not installed (tools/install-deps.sh installs systemd)"
  exit 77
fi
dir=$(mktemp -d /tmp/q417devunit-XXXXXX)
trap 'rm -rf "$dir"' EXIT

verify() {  # prints what systemd-analyze says; fails when it fails or warns
  local out
  out=$(systemd-analyze verify --man=no "$1" 2>&1) || { echo "$out"; return 1; }
  [ -z "$out" ] || { echo "$out"; return 1; }
}

port=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0
instance=$(systemd-escape --template=q417-logger-dev@.service --path "$port")
[ "$instance" = 'q417-logger-dev@dev-serial-by\x2did-usb\x2dFTDI_FT232R_USB_UART_A10K1234\x2dif00\x2dport0.service' ]
sed -E "s|^ExecStart=[^ ]*/q417cli |ExecStart=$cli |" "$unit" >"$dir/q417-logger-dev@.service"
grep -q "^ExecStart=$cli " "$dir/q417-logger-dev@.service"
verify "$dir/$instance"
# The instance unescaped is the port: what %f gives ExecStart, and %i.device
# the device unit systemd makes for that link.
escaped=${instance#q417-logger-dev@}
escaped=${escaped%.service}
[ "$(systemd-escape --unescape --path "$escaped")" = "$port" ]

# What the service promises, as systemd reads it.
for want in 'BindsTo=%i.device' 'After=%i.device' 'WantedBy=%i.device' 'DynamicUser=yes' \
            'SupplementaryGroups=dialout' 'Restart=on-failure' 'KillSignal=SIGTERM' \
            'EnvironmentFile=/etc/q417/logger-%i.conf' 'StateDirectory=q417/%i' \
            'Description=Q417 data logger on %f'; do
  grep -qxF "$want" "$dir/q417-logger-dev@.service" || { echo "missing: $want"; exit 1; }
done
grep -q -- '--port %f ' "$dir/q417-logger-dev@.service"
grep -q -- '--output-dir ${Q417_OUTPUT_DIR}' "$dir/q417-logger-dev@.service"
grep -q -- 'scan --continuous --reconnect$' "$dir/q417-logger-dev@.service"

# The check can fail: a dependency on no valid device unit.
sed 's/^BindsTo=%i.device$/BindsTo=%i.devic/' "$dir/q417-logger-dev@.service" \
  >"$dir/broken-dev@.service"
if verify "$dir/broken-dev@${escaped}.service" >/dev/null; then
  echo "systemd-analyze verify accepted a broken device dependency"
  exit 1
fi

# The example rule: tags the device for systemd and wants that instance, its
# backslashes doubled for systemd's reading of SYSTEMD_WANTS.
line=$(grep -v '^#' "$rule" | grep 'SYSTEMD_WANTS')
[[ "$line" == *'TAG+="systemd"'* ]] || { echo "no systemd tag: $line"; exit 1; }
[[ "$line" == *'ENV{ID_MM_DEVICE_IGNORE}="1"'* ]] || { echo "no ModemManager ignore: $line"; exit 1; }
wanted=$(sed -E 's/.*ENV\{SYSTEMD_WANTS\}\+="([^"]*)".*/\1/' <<<"$line")
[ "${wanted//\\\\/\\}" = "$instance" ] || { echo "wants $wanted, not $instance"; exit 1; }
grep -qF "# For $port:" "$rule"

# Installed where systemd looks for units under the prefix, beside the
# logger unit that was there before. (cli/ alone: the whole install needs
# every target built.)
cmake -DCMAKE_INSTALL_PREFIX="$dir/prefix" -P "$build/cli/cmake_install.cmake" >/dev/null
for u in q417-logger@.service q417-logger-dev@.service; do
  [ -f "$dir/prefix/lib/systemd/system/$u" ] || { echo "not installed: $u"; exit 1; }
done
cmp "$dir/prefix/lib/systemd/system/q417-logger-dev@.service" "$unit"
cmp "$dir/prefix/share/doc/q417/90-q417-logger.rules.example" "$rule"
echo "unit verified: $instance"
