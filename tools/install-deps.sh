#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages the build, the tests and the demo need,
# only those that are missing; uses sudo when not run as root.
set -euo pipefail

packages=(build-essential cmake pkg-config binutils googletest libgtest-dev
          qt6-base-dev libgl-dev xvfb xauth clang-format)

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
