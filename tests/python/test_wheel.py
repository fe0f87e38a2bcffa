"""The wheel of tools/build-wheel.sh: built from the library under test,
installed with pip --no-index into a fresh venv, and used from a folder
outside the source tree, with no PYTHONPATH, LD_LIBRARY_PATH or
Q417LINK_LIBRARY, against the virtual instrument. And the Windows wheels from
the mingw builds: their tags, their DLL and its exports.

    test_wheel.py                 the wheel of this platform (Q417LINK_LIBRARY)
    test_wheel.py windows DIR     the Windows wheels from DIR/win64, DIR/win32;
                                  exits 77 (skipped) when DIR has no builds
"""

import base64
import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import textwrap
import unittest
import zipfile

from simulator import SOURCE, Simulator

import q417link

VERSION = q417link.__version__
CLEAN = {k: v for k, v in os.environ.items()
         if k not in ("PYTHONPATH", "LD_LIBRARY_PATH", "Q417LINK_LIBRARY", "Q417_BIN",
                      "Q417_SOURCE")}


def build_wheels(out, *args):
    r = subprocess.run([os.path.join(SOURCE, "tools", "build-wheel.sh"), "--out", out] +
                       list(args), capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        raise AssertionError("build-wheel.sh failed:\n" + r.stdout + r.stderr)
    return [line.split(" ", 1)[1] for line in r.stdout.splitlines() if line.startswith("wrote ")]


def check_record(test, path):
    """Every file of the wheel is in its RECORD with its hash and size."""
    with zipfile.ZipFile(path) as z:
        names = z.namelist()
        record = [n for n in names if n.endswith(".dist-info/RECORD")]
        test.assertEqual(len(record), 1, names)
        rows = {}
        for line in z.read(record[0]).decode().splitlines():
            name, digest, size = line.rsplit(",", 2)
            rows[name] = (digest, size)
        test.assertEqual(sorted(rows), sorted(names))
        for name in names:
            if name == record[0]:
                test.assertEqual(rows[name], ("", ""))
                continue
            data = z.read(name)
            digest = "sha256=" + base64.urlsafe_b64encode(
                hashlib.sha256(data).digest()).rstrip(b"=").decode()
            test.assertEqual(rows[name], (digest, str(len(data))), name)
        # The module is the source tree's.
        package = os.path.join(SOURCE, "python", "q417link")
        for entry in os.listdir(package):
            if entry.endswith(".py") or entry == "py.typed":
                with open(os.path.join(package, entry), "rb") as f:
                    test.assertEqual(z.read("q417link/" + entry), f.read(), entry)
        wheel = z.read("q417link-%s.dist-info/WHEEL" % VERSION).decode()
        metadata = z.read("q417link-%s.dist-info/METADATA" % VERSION).decode()
    test.assertIn("Version: %s\n" % VERSION, metadata)
    test.assertIn("Root-Is-Purelib: false\n", wheel)
    return names, wheel


class LinuxWheel(unittest.TestCase):
    def test_installs_into_a_fresh_venv_and_works_outside_the_tree(self):
        with tempfile.TemporaryDirectory(prefix="q417wheel-") as tmp:
            wheels = build_wheels(tmp, "--library", os.environ["Q417LINK_LIBRARY"])
            self.assertEqual(len(wheels), 1)
            wheel = wheels[0]
            self.assertRegex(os.path.basename(wheel),
                             r"^q417link-%s-py3-none-linux_[a-z0-9_]+\.whl$" % VERSION)
            names, tags = check_record(self, wheel)
            self.assertIn("q417link/libq417link.so.1", names)
            self.assertIn("q417link/py.typed", names)
            self.assertIn("Tag: py3-none-linux_", tags)

            venv = os.path.join(tmp, "venv")
            subprocess.run([sys.executable, "-m", "venv", venv], check=True, env=CLEAN,
                           timeout=120)
            py = os.path.join(venv, "bin", "python")
            r = subprocess.run([py, "-m", "pip", "install", "--no-index", wheel],
                               capture_output=True, text=True, env=CLEAN, timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

            outside = os.path.join(tmp, "elsewhere")
            os.mkdir(outside)
            with Simulator("--signal", "0=const:1250", folder=outside) as sim:
                script = textwrap.dedent("""
                    import os, sys
                    import q417link
                    print(os.path.dirname(q417link.__file__))
                    print(q417link.library_path(q417link.lib()))
                    print(q417link.__version__)
                    with q417link.Instrument(interval=0.05) as q:   # ./COM1 here
                        print(q.version, "%.1f" % q.read())
                        print([r.index for r in q.scan(samples=3)])
                        try:
                            q.scan_array(samples=2)
                        except ImportError as e:
                            print(e)
                    """)
                r = subprocess.run([py, "-c", script], cwd=outside, capture_output=True,
                                   text=True, env=CLEAN, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = r.stdout.splitlines()
                site = lines[0]
                self.assertTrue(site.startswith(os.path.realpath(venv) + os.sep) or
                                site.startswith(venv + os.sep), site)
                self.assertEqual(lines[1], os.path.join(site, "libq417link.so.1"))
                self.assertEqual(lines[2:], [
                    VERSION, "17 1250.0", "[0, 1, 2]",
                    "q417link.scan_array needs numpy, which is not installed "
                    "(python3-numpy on Debian, numpy from pip)"])
                r = subprocess.run([py, "-m", "q417link", sim.link], cwd=outside,
                                   capture_output=True, text=True, env=CLEAN, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.splitlines()[1:], ["version 17", "1250.0000 mV"])


def pe_machine_and_exports(data):
    """The machine of a PE file and the names in its export table."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    machine, sections, _, _, _, optional_size = struct.unpack_from("<HHIIIH", data, pe + 4)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    export_rva = struct.unpack_from("<I", data, directories)[0]
    table = []
    for i in range(sections):
        s = optional + optional_size + 40 * i
        size, rva, raw_size, raw = struct.unpack_from("<IIII", data, s + 8)
        table.append((rva, max(size, raw_size), raw))

    def at(rva):
        for start, size, raw in table:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("rva %#x in no section" % rva)

    e = at(export_rva)
    count, names_rva = struct.unpack_from("<I", data, e + 24)[0], struct.unpack_from(
        "<I", data, e + 32)[0]
    names = []
    for i in range(count):
        p = at(struct.unpack_from("<I", data, at(names_rva) + 4 * i)[0])
        names.append(data[p:data.index(b"\0", p)].decode())
    return machine, names


WINDOWS_BUILDS = None


class WindowsWheels(unittest.TestCase):
    def test_win_amd64_and_win32_carry_their_dll(self):
        with tempfile.TemporaryDirectory(prefix="q417wheel-") as tmp:
            for target, tag, machine in (("win64", "win_amd64", 0x8664),
                                         ("win32", "win32", 0x14C)):
                dll = os.path.join(WINDOWS_BUILDS, target, "bin", "q417link.dll")
                built = build_wheels(tmp, "--platform", target, "--library", dll)
                self.assertEqual([os.path.basename(w) for w in built],
                                 ["q417link-%s-py3-none-%s.whl" % (VERSION, tag)])
                names, wheel = check_record(self, built[0])
                self.assertIn("Tag: py3-none-%s\n" % tag, wheel)
                self.assertIn("q417link/q417link.dll", names)
                self.assertNotIn("q417link/libq417link.so.1", names)
                with zipfile.ZipFile(built[0]) as z:
                    found, exports = pe_machine_and_exports(z.read("q417link/q417link.dll"))
                self.assertEqual(found, machine)
                # Every function the module calls, by its plain name (also
                # the __stdcall ones of the 32-bit DLL).
                for name, _, _ in q417link._library.EXPORTS:
                    self.assertIn(name, exports, target)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "windows":
        WINDOWS_BUILDS = sys.argv[2]
        present = [t for t in ("win64", "win32")
                   if os.path.exists(os.path.join(WINDOWS_BUILDS, t, "bin", "q417link.dll"))]
        if len(present) < 2:
            print("no mingw builds in %s (tools/build-windows.sh makes them): skipped"
                  % WINDOWS_BUILDS)
            sys.exit(77)
        unittest.main(argv=sys.argv[:1], defaultTest="WindowsWheels", verbosity=2)
    unittest.main(argv=sys.argv[:1], defaultTest="LinuxWheel", verbosity=2)
