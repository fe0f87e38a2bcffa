#!/usr/bin/env bash
# Installs the build into a prefix whose path holds a space, moves the tree
# elsewhere (the installation is relocatable), and builds a host program
# against it through pkg-config and through find_package; both, the installed
# q417cli and the installed Python module then run against the installed
# q417sim through a COM1 link in a directory of the test's own.
#   install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER CMAKE MAN_PAGES(ON|OFF) DEMO(ON|OFF)
set -euo pipefail
build=$1 src=$2 cc=$3 cmake=$4 man=$5 demo=$6
work=$(mktemp -d)
sim=""
cleanup() {
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

prefix="$work/first prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }

# The layout.
for f in bin/q417cli bin/q417sim include/q417link.h lib/libq417link.so.1 \
         lib/pkgconfig/q417link.pc lib/cmake/q417link/q417linkConfig.cmake \
         lib/cmake/q417link/q417linkConfigVersion.cmake lib/cmake/q417link/q417linkTargets.cmake \
         lib/python3/dist-packages/q417link/__init__.py lib/python3/dist-packages/q417link/py.typed \
         share/doc/q417/LICENSE share/doc/q417/CHANGELOG.md \
         share/doc/q417/examples/read.py share/doc/q417/examples/scan_to_csv.py; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
[ "$(readlink "$prefix/lib/libq417link.so")" = "libq417link.so.1" ] || fail "namelink"
[ -L "$prefix/lib/libq417link.so.1" ] || fail "soname link"
if [ "$demo" = ON ]; then
  [ -x "$prefix/libexec/q417/q417demo" ] || fail "demo in libexec/q417"
  [ -f "$prefix/libexec/q417/Q417.cfg" ] || fail "Q417.cfg beside the demo"
  [ "$(readlink "$prefix/bin/q417demo")" = "../libexec/q417/q417demo" ] || fail "bin/q417demo link"
  [ ! -e "$prefix/bin/Q417.cfg" ] || fail "Q417.cfg in bin"
  # The demo loads the library by name at its first call; the dynamic
  # linker looks through the program's own run path for it.
  runpath=$(readelf -d "$prefix/libexec/q417/q417demo" | sed -n 's/.*runpath: \[\(.*\)\]/\1/p')
  [ -e "${runpath/\$ORIGIN/$prefix/libexec/q417}/libq417link.so" ] || fail "demo run path: $runpath"
fi
if [ "$man" = ON ]; then
  for page in q417cli q417sim; do
    gzip -dc "$prefix/share/man/man1/$page.1.gz" | grep -q "^.TH ${page^^} \"1\"" || fail "man page $page"
  done
fi
! grep -q -e "$build" -e "$src" -e "$prefix" "$prefix/lib/pkgconfig/q417link.pc" \
  "$prefix"/lib/cmake/q417link/*.cmake || fail "an absolute path in the package files"

# Moved as a whole: nothing may still point at the first place.
moved="$work/moved prefix"
mv "$prefix" "$moved"

run="$work/run"
mkdir "$run"
cd "$run"
"$moved/bin/q417sim" --link ./COM1 --no-pacing --signal 0=const:1250 >sim.log 2>&1 &
sim=$!
for _ in $(seq 500); do [ -L COM1 ] && break; sleep 0.01; done
[ -L COM1 ] || { cat sim.log; fail "no COM1 link from the installed q417sim"; }
five_readings() { [ "$(grep -cx '1250.0000 mV' <<<"$1")" -eq 5 ]; }
# A program built here without the sanitizers, run against an instrumented
# library (a sanitizer build), needs the sanitizer runtime loaded first.
uninstrumented() {
  if [ -n "${Q417_TEST_PRELOAD:-}" ]; then LD_PRELOAD=$Q417_TEST_PRELOAD "$@"; else "$@"; fi
}

# pkg-config. Its output escapes the space with a backslash, which the shell
# reads back through eval.
export PKG_CONFIG_PATH="$moved/lib/pkgconfig"
[ "$(pkg-config --modversion q417link)" = "$("$moved/bin/q417cli" --version | cut -d' ' -f2)" ] ||
  fail "pkg-config version"
eval "\"\$cc\" -o host_pc \"\$src/examples/minimal_host.c\" $(pkg-config --cflags --libs q417link) \
  -Wl,-rpath,$(pkg-config --variable=libdir q417link)"
out=$(uninstrumented ./host_pc) || fail "pkg-config host run"
five_readings "$out" || fail "pkg-config host readings: $out"

# find_package, with the version asked for.
"$cmake" -S "$src/tests/install/consumer" -B "$work/consumer build" \
  -DCMAKE_PREFIX_PATH="$moved" -DQ417_HOST_SOURCE="$src/examples/minimal_host.c" \
  -DCMAKE_C_COMPILER="$cc" >"$work/consumer.log" || { cat "$work/consumer.log"; fail "find_package"; }
grep -q "q417link [0-9.]* from $moved/lib/cmake/q417link" "$work/consumer.log" || fail "package found elsewhere"
"$cmake" --build "$work/consumer build" >>"$work/consumer.log" || { cat "$work/consumer.log"; fail "consumer build"; }
out=$(uninstrumented "$work/consumer build/host") || fail "find_package host run"
five_readings "$out" || fail "find_package host readings: $out"
if "$cmake" -S "$src/tests/install/consumer" -B "$work/too new" -DCMAKE_PREFIX_PATH="$moved" \
     -DQ417_HOST_SOURCE="$src/examples/minimal_host.c" -DQ417_WANTED_VERSION=2.0 >/dev/null 2>&1; then
  fail "find_package accepted version 2.0"
fi

# The installed programs and the Python module, found relative to themselves.
"$moved/bin/q417cli" -q --interval 0.25 scan --samples 2 -o run.csv || fail "installed q417cli"
[ "$(grep -c '^[01],' run.csv)" -eq 2 ] || fail "installed q417cli records"
out=$(uninstrumented env -u Q417LINK_LIBRARY PYTHONPATH="$moved/lib/python3/dist-packages" \
      python3 "$moved/share/doc/q417/examples/read.py" -n 5) || fail "installed Python module"
five_readings "$out" || fail "Python readings: $out"
pyversion=$(uninstrumented env -u Q417LINK_LIBRARY PYTHONPATH="$moved/lib/python3/dist-packages" \
            python3 -c 'import q417link; print(q417link.__version__)') || fail "Python version"
[ "$pyversion" = "$("$moved/bin/q417cli" --version | cut -d' ' -f2)" ] ||
  fail "Python module version: $pyversion"
echo "install test passed"
