#!/usr/bin/env bash
# The Debian packages of debian/, built as a packager builds them: the
# tracked files of the working tree (committed or not; untracked files are
# left out) copied to a temporary folder, dpkg-buildpackage -us -uc -b there,
# lintian on the .changes with no error and no warning. Run as root (CI), the
# packages are then installed into this machine, used, purged, and nothing of
# theirs may be left behind; run as a user, that part is skipped.
#   debhelper_test.sh SOURCE_DIR CMAKE
# Exit 77 (skipped) when dpkg-buildpackage is missing.
set -euo pipefail
src=$1 cmake=$2
command -v dpkg-buildpackage >/dev/null || { echo "dpkg-buildpackage not found: skipped"; exit 77; }

packages=(libq417link1 libq417link-dev q417-tools q417-demo python3-q417link)
work=$(mktemp -d)
sim="" installed=""
cleanup() {
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  if [ -n "$installed" ]; then dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }
started=$SECONDS

# ---- the build, from the tracked files alone ----
mkdir "$work/src"
git -C "$src" ls-files -z | tar -C "$src" --null --ignore-failed-read -T - -cf - | tar -C "$work/src" -xf -
[ -f "$work/src/debian/control" ] || fail "debian/ is not tracked"
(cd "$work/src" && dpkg-buildpackage -us -uc -b -j"$(nproc)") >"$work/build.log" 2>&1 ||
  { tail -n 60 "$work/build.log"; fail "dpkg-buildpackage"; }
echo "built in $((SECONDS - started)) s"
changes=$(ls "$work"/q417_*.changes)
version=$(sed -n '1s/^q417 (\([^)]*\)).*/\1/p' "$work/src/debian/changelog")
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb() { local a=$arch; [ "$1" = python3-q417link ] && a=all; echo "$work/${1}_${version}_$a.deb"; }
for p in "${packages[@]}"; do
  [ -f "$(deb "$p")" ] || fail "no package $p"
  printf '%-22s %8s bytes, installed %6s KiB\n' "$p" "$(stat -c %s "$(deb "$p")")" \
    "$(dpkg-deb -f "$(deb "$p")" Installed-Size)"
done
for p in libq417link1 q417-tools q417-demo; do
  [ -f "$work/${p}-dbgsym_${version}_$arch.deb" ] || fail "no debug symbols package for $p"
done

# ---- lintian: no error, no warning; the overridden tags are listed ----
lintian --show-overrides "$changes" >"$work/lintian.log" 2>&1 || true
grep -q '^[EW]: ' "$work/lintian.log" && { cat "$work/lintian.log"; fail "lintian"; }
grep -q '^\(internal error\|lintian: \)' "$work/lintian.log" && { cat "$work/lintian.log"; fail "lintian run"; }
echo "lintian: no error, no warning; overridden:"
grep '^O: ' "$work/lintian.log" | sed 's/^/  /' || echo "  (none)"

# ---- what each package holds ----
contents() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | sed 's|^\./|/|'; }
has() { contents "$1" | grep -qx "$2" || fail "$1 lacks $2"; }
lacks() { if contents "$1" | grep -q "$2"; then fail "$1 holds $2"; fi; }
has libq417link1 "/usr/lib/$ma/libq417link.so.1"
lacks libq417link1 "libq417link\.so$"
has libq417link-dev "/usr/lib/$ma/libq417link.so"
has libq417link-dev /usr/include/q417link.h
has libq417link-dev "/usr/lib/$ma/pkgconfig/q417link.pc"
has libq417link-dev "/usr/lib/$ma/cmake/q417link/q417linkConfig.cmake"
has q417-tools /usr/bin/q417cli
has q417-tools /usr/bin/q417sim
has q417-tools "/lib/systemd/system/q417-logger@.service"
has q417-tools /usr/share/man/man1/q417cli.1.gz
has q417-tools /usr/share/man/man1/q417sim.1.gz
has q417-demo /usr/libexec/q417/q417demo
has q417-demo /usr/libexec/q417/Q417.cfg
has q417-demo /usr/bin/q417scope
has q417-demo /usr/share/applications/q417demo.desktop
has q417-demo /usr/share/applications/q417scope.desktop
has python3-q417link /usr/lib/python3/dist-packages/q417link/__init__.py
has python3-q417link /usr/lib/python3/dist-packages/q417link/py.typed
has python3-q417link /usr/share/doc/python3-q417link/examples/read.py
for p in "${packages[@]}"; do has "$p" "/usr/share/doc/$p/copyright"; done
dpkg-deb --ctrl-tarfile "$(deb libq417link1)" | tar -t | grep -qx './symbols' || fail "no symbols file"
dpkg-deb -f "$(deb python3-q417link)" Depends | grep -q 'libq417link1' || fail "python3-q417link: no libq417link1"
for p in q417-tools q417-demo python3-q417link; do
  if dpkg-deb -f "$(deb "$p")" Depends | grep -q 'libq417link-dev'; then fail "$p needs the dev package"; fi
done
# The template unit is neither enabled nor started by the maintainer scripts.
if dpkg-deb --ctrl-tarfile "$(deb q417-tools)" | tar -xO ./postinst 2>/dev/null |
     grep -q 'deb-systemd-helper enable\|deb-systemd-invoke start\|systemctl .*\(enable\|start\)'; then
  fail "q417-tools postinst enables or starts the logger unit"
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the packages are not installed and used here (CI runs this part)"
  echo "debhelper test passed in $((SECONDS - started)) s"
  exit 0
fi

# ---- installed into this machine: used, then purged ----
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then
    fail "$p is installed already: purge it first (dpkg --purge ${packages[*]})"
  fi
done
# Every path the packages ship, and which of them this system has already
# (shared folders such as /usr/bin): after the purge only those may remain.
for p in "${packages[@]}"; do contents "$p"; done | sed 's|/$||; /^$/d' | sort -u >"$work/paths"
while read -r f; do if [ -e "$f" ] || [ -L "$f" ]; then echo "$f"; fi; done <"$work/paths" >"$work/before"
find /etc /var/lib/systemd -name '*q417*' 2>/dev/null | sort >"$work/before-state" || true

# Without the development package first: the programs, the demo's library
# name and the Python module all use the runtime library.
installed=yes
dpkg -i "$(deb libq417link1)" "$(deb q417-tools)" "$(deb q417-demo)" "$(deb python3-q417link)" \
  >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
[ ! -e "/usr/lib/$ma/libq417link.so" ] || fail "the unversioned link is there without the dev package"
[ -e /usr/libexec/q417/libq417link.so ] || fail "the demo's library link is dangling"
ldconfig -p | grep -q "libq417link.so.1 " || fail "libq417link.so.1 not in the linker cache"

mkdir "$work/run"
cd "$work/run"
/usr/bin/q417sim --link ./COM1 --no-pacing --signal 0=const:1250 >sim.log 2>&1 &
sim=$!
deadline=$((SECONDS + 10))
until [ -L COM1 ]; do
  [ $SECONDS -lt $deadline ] || { cat sim.log; fail "no COM1 link from q417sim"; }
  kill -0 "$sim" 2>/dev/null || { cat sim.log; fail "q417sim ended"; }
  sleep 0.01
done
port=$work/run/COM1

/usr/bin/q417cli --port "$port" info | grep -qx "version: 17" || fail "installed q417cli info"
five_readings() { [ "$(grep -cx '1250.0000 mV' <<<"$1")" -eq 5 ]; }
# Debian's own python3, the one the package depends on (not another in PATH).
loaded=$(env -u Q417LINK_LIBRARY -u PYTHONPATH /usr/bin/python3 -c \
  'import q417link; print(q417link.__file__); print(q417link.lib()._name)') || fail "import q417link"
grep -qx /usr/lib/python3/dist-packages/q417link/__init__.py <<<"$loaded" || fail "module from elsewhere: $loaded"
grep -qx "/usr/lib/$ma/libq417link.so.1" <<<"$loaded" || fail "library from elsewhere: $loaded"
out=$(env -u Q417LINK_LIBRARY -u PYTHONPATH /usr/bin/python3 /usr/share/doc/python3-q417link/examples/read.py \
      --port "$port" -n 5) || fail "installed Python example: $out"
five_readings "$out" || fail "Python readings: $out"

# The development package: pkg-config and find_package(q417link).
dpkg -i "$(deb libq417link-dev)" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i dev"; }
flags=$(pkg-config --cflags --libs q417link) || fail "pkg-config q417link"
grep -q -- '-lq417link' <<<"$flags" || fail "pkg-config flags: $flags"
# shellcheck disable=SC2086
cc -o pc_host "$src/examples/minimal_host.c" $flags || fail "pkg-config build"
out=$(./pc_host) || fail "pkg-config host run: $out"
five_readings "$out" || fail "pkg-config host readings: $out"
"$cmake" -S "$src/tests/install/consumer" -B "$work/consumer" \
  -DQ417_HOST_SOURCE="$src/examples/minimal_host.c" >"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log"; fail "find_package"; }
grep -q "q417link [0-9.]* from /usr/lib/$ma/cmake/q417link" "$work/consumer.log" ||
  { cat "$work/consumer.log"; fail "package found elsewhere"; }
"$cmake" --build "$work/consumer" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "consumer build"; }
out=$("$work/consumer/host") || fail "find_package host run: $out"
five_readings "$out" || fail "find_package host readings: $out"

kill "$sim"; wait "$sim" 2>/dev/null || true; sim=""
cd "$work"

# Purged, nothing of theirs is left.
dpkg --purge "${packages[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
installed=""
left=$(while read -r f; do
         if { [ -e "$f" ] || [ -L "$f" ]; } && ! grep -qxF "$f" "$work/before"; then echo "$f"; fi
       done <"$work/paths")
[ -z "$left" ] || fail "left behind after purge: $left"
left=$(find /usr/lib/python3/dist-packages/q417link 2>/dev/null || true)
[ -z "$left" ] || fail "byte code left behind: $left"
left=$(find /etc /var/lib/systemd -name '*q417*' 2>/dev/null | sort | comm -13 "$work/before-state" - || true)
[ -z "$left" ] || fail "left behind under /etc or /var/lib/systemd: $left"
if ldconfig -p | grep -q libq417link; then fail "libq417link still in the linker cache"; fi
echo "debhelper test passed in $((SECONDS - started)) s"
