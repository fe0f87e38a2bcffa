#!/usr/bin/env bash
# cpack -G DEB: the package's dependencies come from dpkg-shlibdeps, its files
# lie under /usr in the installed layout, and the programs run from the
# unpacked tree against its own q417sim.
#   deb_test.sh BUILD_DIR CPACK DEMO(ON|OFF)
set -euo pipefail
build=$1 cpack=$2 demo=$3
work=$(mktemp -d)
sim=""
cleanup() {
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/*.deb)
echo "built $(basename "$deb")"
dpkg-deb -f "$deb" Package Version Architecture Depends
[ "$(dpkg-deb -f "$deb" Package)" = q417 ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libgcc-s1; do
  grep -q "\b$lib\b" <<<"$depends" || fail "no dependency on $lib: $depends"
done
if [ "$demo" = ON ]; then
  grep -q "libqt6widgets6" <<<"$depends" || fail "no dependency on Qt 6 widgets: $depends"
fi
grep -q "q417" <<<"$depends" && fail "depends on itself: $depends"

files=$(dpkg-deb -c "$deb")
for f in ./usr/bin/q417cli ./usr/bin/q417sim ./usr/include/q417link.h ./usr/lib/libq417link.so.1 \
         ./usr/lib/pkgconfig/q417link.pc ./usr/lib/cmake/q417link/q417linkConfig.cmake \
         ./usr/lib/python3/dist-packages/q417link/__init__.py ./usr/share/man/man1/q417cli.1.gz \
         ./usr/share/doc/q417/LICENSE; do
  grep -q " $f\( \|$\)" <<<"$files" || fail "missing $f"
done
if [ "$demo" = ON ]; then
  grep -q " ./usr/libexec/q417/Q417.cfg$" <<<"$files" || fail "missing Q417.cfg"
  grep -q " ./usr/bin/q417demo -> ../libexec/q417/q417demo$" <<<"$files" || fail "missing bin/q417demo link"
fi
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -q '^./shlibs$' || fail "no shlibs file"

# The unpacked tree runs as it is.
dpkg-deb -x "$deb" "$work/root"
cd "$work"
"$work/root/usr/bin/q417sim" --link ./COM1 --no-pacing >sim.log 2>&1 &
sim=$!
for _ in $(seq 500); do [ -L COM1 ] && break; sleep 0.01; done
[ -L COM1 ] || { cat sim.log; fail "no COM1 link"; }
"$work/root/usr/bin/q417cli" info | grep -qx "version: 17" || fail "unpacked q417cli"
echo "deb test passed"
