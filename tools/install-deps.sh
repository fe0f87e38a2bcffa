#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages the build, the tests and the demo need,
# only those that are missing; uses sudo when not run as root.
#   tools/install-deps.sh --fuzz   also clang and its libFuzzer runtime
set -euo pipefail

packages=(build-essential cmake pkg-config binutils googletest libgtest-dev
          qt6-base-dev libgl-dev xvfb xauth clang-format)
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
