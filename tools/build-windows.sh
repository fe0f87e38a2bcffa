#!/usr/bin/env bash
# Builds q417link.dll, q417cli.exe and the minimal host for 64-bit and 32-bit
# Windows with Debian's mingw-w64 cross compilers, runs their tests under
# wine against the Linux q417sim, and writes one zip for Windows users.
#
#   tools/build-windows.sh            install what is missing, build, test, zip
#   tools/build-windows.sh --no-tests build and zip only
#   tools/build-windows.sh --bench    also run the benchmark of each build
#
# Folders: build-windows/host (the Linux q417sim and q417cli the tests talk
# to and compare with), build-windows/win64, build-windows/win32; the zip is
# build-windows/q417link-<version>-windows.zip with win64/ and win32/, and the
# Python wheels build-windows/q417link-<version>-py3-none-{win_amd64,win32}.whl.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/build-windows
tests=1
bench=0
for arg in "$@"; do
  case "$arg" in
    --no-tests) tests=0 ;;
    --bench) bench=1 ;;
    *)
      echo "usage: tools/build-windows.sh [--no-tests] [--bench]" >&2
      exit 2
      ;;
  esac
done

# ---- packages ----
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
packages=(build-essential cmake g++-mingw-w64-x86-64 g++-mingw-w64-i686 googletest wine64 wine32)
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  # wine32 is an i386 package.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

# ---- the Linux programs the Windows tests use ----
cmake -S . -B "$out/host" -DQ417_BUILD_DEMO=OFF -DQ417_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
cmake --build "$out/host" -j"$jobs" --target q417sim q417cli

# ---- the two Windows builds ----
declare -A toolchain=([win64]=x86_64 [win32]=i686)
status=0
for target in win64 win32; do
  build=$out/$target
  test_args=(-DQ417_BUILD_TESTS=OFF)
  if [ $tests -eq 1 ] || [ $bench -eq 1 ]; then
    test_args=(-DQ417_BUILD_TESTS=ON -DQ417_HOST_SIM="$out/host/bin/q417sim"
               -DQ417_HOST_CLI="$out/host/bin/q417cli")
  fi
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release "${test_args[@]}" \
    --toolchain "$root/cmake/toolchains/mingw-w64-${toolchain[$target]}.cmake"
  cmake --build "$build" -j"$jobs"
  if [ $tests -eq 1 ]; then
    start=$(date +%s)
    if ! ctest --test-dir "$build" --output-on-failure -j4; then status=1; fi
    echo "$target tests: $(($(date +%s) - start)) s"
  fi
  if [ $bench -eq 1 ]; then
    bench/wine_bench.sh "$build" || status=1
  fi
done
[ $status -eq 0 ] || {
  echo "tools/build-windows.sh: Windows tests failed" >&2
  exit 1
}

# ---- the zip ----
version=$(sed -n 's/^project(q417 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
stage=$out/zip
rm -rf "$stage"
for target in win64 win32; do
  mkdir -p "$stage/$target"
  cp "$out/$target/bin/q417link.dll" "$out/$target/bin/q417link.def" \
    "$out/$target/lib/q417link.lib" "$out/$target/bin/q417cli.exe" \
    "$out/$target/bin/q417_minimal_host.exe" link/q417link.h examples/minimal_host.c \
    "$stage/$target/"
  # Without their symbols: the export table stays, the size drops.
  for f in "$stage/$target"/*.dll "$stage/$target"/*.exe; do
    "${toolchain[$target]}-w64-mingw32-strip" --strip-unneeded "$f"
  done
done
cp docs/windows-readme.txt "$stage/README.txt"
zip=$out/q417link-$version-windows.zip
rm -f "$zip"
(cd "$stage" && cmake -E tar cf "$zip" --format=zip README.txt win64 win32)
echo "wrote $zip"

# ---- the Python wheels, each with its DLL ----
tools/build-wheel.sh --windows --out "$out"
