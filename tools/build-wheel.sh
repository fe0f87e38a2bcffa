#!/usr/bin/env bash
# Writes the Python wheel of q417link, with the library built for its
# platform inside (the module loads that copy first):
#   dist/q417link-<version>-py3-none-<platform>.whl
# Offline, with the standard library's zipfile: no PyPI, no build backend.
#
#   tools/build-wheel.sh                  this machine's wheel, from build/
#                                         (the library is built there first
#                                         when it is missing)
#   tools/build-wheel.sh --windows        win_amd64 and win32 wheels from the
#                                         mingw builds of tools/build-windows.sh
#   tools/build-wheel.sh --platform win64 one of them (linux, win64, win32);
#                                         repeat for more
#   --library FILE   the library to carry (one platform only; default: the
#                    build's own)
#   --out DIR        where the wheels go (default: dist/)
#
# Then: python3 -m venv v && v/bin/pip install --no-index dist/q417link-*.whl
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

platforms=()
library=""
out=$root/dist
usage() {
  echo "usage: tools/build-wheel.sh [--windows] [--platform linux|win64|win32]... [--library FILE] [--out DIR]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --windows) platforms+=(win64 win32) ;;
    --platform)
      [ $# -ge 2 ] || usage
      case "$2" in linux | win64 | win32) platforms+=("$2") ;; *) usage ;; esac
      shift
      ;;
    --library)
      [ $# -ge 2 ] || usage
      library=$(realpath "$2")
      shift
      ;;
    --out)
      [ $# -ge 2 ] || usage
      out=$2
      shift
      ;;
    *) usage ;;
  esac
  shift
done
[ ${#platforms[@]} -gt 0 ] || platforms=(linux)
if [ -n "$library" ] && [ ${#platforms[@]} -ne 1 ]; then
  echo "build-wheel.sh: --library names the library of one platform" >&2
  exit 2
fi

# The version: the one place the project keeps it.
version=$(sed -n 's/^project(q417 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "build-wheel.sh: no version in CMakeLists.txt" >&2; exit 1; }

# Debian's interpreter when there is one, else whichever python3 is first.
python=/usr/bin/python3
[ -x "$python" ] || python=python3

mkdir -p "$out"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

for platform in "${platforms[@]}"; do
  lib=$library
  strip_tool=strip
  case "$platform" in
    linux)
      if [ -z "$lib" ]; then
        lib=$root/build/bin/libq417link.so.1
        if [ ! -e "$lib" ]; then
          cmake -S . -B build >/dev/null
          cmake --build build --target q417link -j"${Q417_JOBS:-4}" >/dev/null
        fi
      fi
      ;;
    win64)
      [ -n "$lib" ] || lib=$root/build-windows/win64/bin/q417link.dll
      strip_tool=x86_64-w64-mingw32-strip
      ;;
    win32)
      [ -n "$lib" ] || lib=$root/build-windows/win32/bin/q417link.dll
      strip_tool=i686-w64-mingw32-strip
      ;;
  esac
  if [ ! -e "$lib" ]; then
    echo "build-wheel.sh: no library at $lib (for $platform: tools/build-windows.sh --no-tests builds it)" >&2
    exit 1
  fi
  # Without its symbols: the exports stay, the size drops.
  copy=$stage/$platform-$(basename "$lib")
  cp -L "$lib" "$copy"
  if command -v "$strip_tool" >/dev/null; then "$strip_tool" --strip-unneeded "$copy"; fi
  "$python" - "$root" "$version" "$platform" "$copy" "$out" <<'PY'
import base64
import hashlib
import os
import struct
import sys
import sysconfig
import time
import zipfile

root, version, platform, library, out = sys.argv[1:]
name = "q417link"
dist_info = "%s-%s.dist-info" % (name, version)

if platform == "linux":
    tag_platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    library_name = "libq417link.so.1"
else:
    tag_platform = {"win64": "win_amd64", "win32": "win32"}[platform]
    library_name = "q417link.dll"
tag = "py3-none-" + tag_platform

# What the library is built for must be what the tag says.
with open(library, "rb") as f:
    head = f.read(4096)
if platform == "linux":
    if head[:4] != b"\x7fELF":
        sys.exit("build-wheel.sh: %s is not an ELF library" % library)
    machine = struct.unpack_from("<H", head, 18)[0]
    expected = {"x86_64": 62, "aarch64": 183, "i686": 3, "armv7l": 40}.get(
        tag_platform.split("_", 1)[1])
else:
    if head[:2] != b"MZ":
        sys.exit("build-wheel.sh: %s is not a Windows DLL" % library)
    pe = struct.unpack_from("<I", head, 0x3C)[0]
    machine = struct.unpack_from("<H", head, pe + 4)[0]
    expected = {"win_amd64": 0x8664, "win32": 0x14C}[tag_platform]
if expected is not None and machine != expected:
    sys.exit("build-wheel.sh: %s is for machine %#x, not %s" % (library, machine, tag_platform))

epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))  # 1980-01-01
stamp = time.gmtime(max(epoch, 315532800))[:6]


def read(path):
    with open(path, "rb") as f:
        return f.read()


files = []  # (name in the wheel, bytes, executable)
package = os.path.join(root, "python", name)
for entry in sorted(os.listdir(package)):
    if (entry.endswith(".py") and entry != "_version.py") or entry == "py.typed":
        files.append(("%s/%s" % (name, entry), read(os.path.join(package, entry)), False))
files.append(("%s/_version.py" % name,
              ('"""The release version."""\n\nVERSION = "%s"\n' % version).encode(), False))
files.append(("%s/%s" % (name, library_name), read(library), True))

metadata = "\n".join([
    "Metadata-Version: 2.1",
    "Name: %s" % name,
    "Version: %s" % version,
    "Summary: The Q417 serial data-acquisition instrument from Python: readings, device "
    "commands, scans into numpy arrays",
    "Author: The q417 authors",
    "Author-email: q417@example.org",
    "License: see LICENSE",
    "Requires-Python: >=3.8",
    "Provides-Extra: numpy",
    'Requires-Dist: numpy ; extra == "numpy"',
    "Provides-Extra: pandas",
    'Requires-Dist: numpy ; extra == "pandas"',
    'Requires-Dist: pandas ; extra == "pandas"',
    "Description-Content-Type: text/markdown",
    "",
    read(os.path.join(root, "docs", "python.md")).decode("utf-8"),
])
wheel = "\n".join([
    "Wheel-Version: 1.0",
    "Generator: q417 tools/build-wheel.sh",
    "Root-Is-Purelib: false",
    "Tag: %s" % tag,
    "",
])
files += [
    ("%s/METADATA" % dist_info, metadata.encode("utf-8"), False),
    ("%s/WHEEL" % dist_info, wheel.encode(), False),
    ("%s/top_level.txt" % dist_info, (name + "\n").encode(), False),
    ("%s/LICENSE" % dist_info, read(os.path.join(root, "LICENSE")), False),
]


def digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


record = "".join("%s,%s,%d\n" % (n, digest(d), len(d)) for n, d, _ in files)
record += "%s/RECORD,,\n" % dist_info
files.append(("%s/RECORD" % dist_info, record.encode(), False))

path = os.path.join(out, "%s-%s-%s.whl" % (name, version, tag))
with zipfile.ZipFile(path + ".part", "w", zipfile.ZIP_DEFLATED) as z:
    for n, data, executable in files:
        info = zipfile.ZipInfo(n, date_time=stamp)
        info.external_attr = ((0o100755 if executable else 0o100644) << 16)
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, data)
os.replace(path + ".part", path)

# Read back: every file is in RECORD with its hash and size.
with zipfile.ZipFile(path) as z:
    listed = {}
    for line in z.read("%s/RECORD" % dist_info).decode().splitlines():
        n, h, size = line.rsplit(",", 2)
        listed[n] = (h, size)
    for n in z.namelist():
        if n.endswith("/RECORD"):
            continue
        data = z.read(n)
        if listed.get(n) != (digest(data), str(len(data))):
            sys.exit("build-wheel.sh: %s: RECORD disagrees about %s" % (path, n))
print("wrote %s" % path)
PY
done
