#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages the build, the tests, the packaging and
# the demo need, only those that are missing; uses sudo when not run as root.
#   tools/install-deps.sh              build, tests, man pages, .deb, Python (numpy,
#                                      pandas, matplotlib, mypy, venv)
#   tools/install-deps.sh screenshot   also what tools/screenshot.sh needs
#   tools/install-deps.sh fuzz         also clang and its libFuzzer runtime
set -euo pipefail

packages=(build-essential cmake pkg-config binutils dpkg-dev googletest libgtest-dev
          qt6-base-dev libgl-dev libfftw3-dev xvfb xauth clang-format help2man python3
          libmosquitto-dev mosquitto mosquitto-clients openssl systemd
          debhelper dh-python fakeroot lintian git
          python3-numpy python3-pandas python3-matplotlib mypy python3-venv)
for extra in "$@"; do
  case "$extra" in
    screenshot) packages+=(xvfb xauth xdotool x11-apps imagemagick fonts-dejavu-core) ;;
    fuzz | --fuzz) packages+=(clang libclang-rt-14-dev) ;;
    *) echo "install-deps.sh: unknown set '$extra' (known: screenshot, fuzz)" >&2; exit 2 ;;
  esac
done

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
