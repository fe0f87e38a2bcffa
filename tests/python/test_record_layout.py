"""The Python record matches the C header field for field: the same names in
the same order, and every field at the offset and of the size the C compiler
gives it (a program generated from the header's own field list reports them).
The module declares every function the header exports, with its types.

    test_record_layout.py HEADER CC
"""
import ctypes
import os
import re
import subprocess
import sys
import tempfile
import unittest

import q417link

HEADER = CC = None


def header_fields(text):
    """(type, name) of each field of DeviceParams, in order."""
    body = re.search(r"typedef struct DeviceParams \{(.*?)\} DeviceParams;", text, re.S).group(1)
    body = re.sub(r"/\*.*?\*/", "", body, flags=re.S)
    return re.findall(r"^\s*(\w+)\s+(\w+)\s*;", body, re.M)


class RecordLayout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(HEADER) as f:
            cls.fields = header_fields(f.read())
        lines = ['#include <stddef.h>', '#include <stdio.h>', '#include "q417link.h"',
                 "int main(void) {",
                 '    printf("sizeof %zu\\n", sizeof(DeviceParams));']
        for _, name in cls.fields:
            lines.append('    printf("%s %%zu %%zu\\n", offsetof(DeviceParams, %s), '
                         'sizeof(((DeviceParams*)0)->%s));' % (name, name, name))
        lines += ["    return 0;", "}"]
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "offsets.c")
            exe = os.path.join(tmp, "offsets")
            with open(src, "w") as f:
                f.write("\n".join(lines) + "\n")
            subprocess.run([CC, "-std=c11", "-I", os.path.dirname(HEADER), src, "-o", exe],
                           check=True)
            out = subprocess.run([exe], check=True, capture_output=True, text=True).stdout
        cls.c = {}
        for line in out.splitlines():
            parts = line.split()
            cls.c[parts[0]] = tuple(int(p) for p in parts[1:])

    def test_the_header_has_all_41_fields(self):
        self.assertEqual(len(self.fields), 41)

    def test_same_names_in_the_same_order(self):
        self.assertEqual([n for n, _ in q417link.DeviceParams._fields_],
                         [n for _, n in self.fields])

    def test_every_field_at_the_c_offset_with_the_c_size(self):
        for name, ctype in q417link.DeviceParams._fields_:
            with self.subTest(field=name):
                descriptor = getattr(q417link.DeviceParams, name)
                self.assertEqual((descriptor.offset, descriptor.size), self.c[name])
                self.assertEqual(ctypes.sizeof(ctype), self.c[name][1])

    def test_whole_record_is_148_bytes_as_in_c(self):
        self.assertEqual(self.c["sizeof"], (148,))
        self.assertEqual(ctypes.sizeof(q417link.DeviceParams), 148)

    def test_signedness_follows_the_header(self):
        kinds = {"int16_t": ctypes.c_int16, "int32_t": ctypes.c_int32,
                 "uint8_t": ctypes.c_uint8, "float": ctypes.c_float, "double": ctypes.c_double}
        for (ctype_name, name), (_, ptype) in zip(self.fields, q417link.DeviceParams._fields_):
            with self.subTest(field=name):
                self.assertIs(ptype, kinds[ctype_name])


C_TYPES = {
    "int16_t": ctypes.c_int16, "int32_t": ctypes.c_int32, "uint8_t": ctypes.c_uint8,
    "void": None, "double*": ctypes.POINTER(ctypes.c_double),
    "DeviceParams*": ctypes.POINTER(q417link.DeviceParams),
    "char*": ctypes.c_char_p, "const char*": ctypes.c_char_p,
    "intptr_t*": ctypes.POINTER(ctypes.c_ssize_t),
    "int64_t*": ctypes.POINTER(ctypes.c_int64),
}


def header_functions(text):
    """name -> (result type, [argument types]) of every Q417_API function."""
    functions = {}
    # Q417_CALL is the calling convention (__stdcall on 32-bit Windows).
    pattern = r"^Q417_API\s+([\w ]+?\*?)\s*(?:Q417_CALL\s+)?(\w+)\(([^)]*)\);"
    for result, name, args in re.findall(pattern, text, re.M):
        types = []
        for arg in args.split(","):
            arg = " ".join(arg.split())
            if arg in ("void", ""):
                continue
            types.append(re.sub(r"\s*\b\w+$", "", arg).replace(" *", "*"))
        functions[name] = (result.strip(), types)
    return functions


class Exports(unittest.TestCase):
    def test_every_header_function_with_its_types(self):
        with open(HEADER) as f:
            functions = header_functions(f.read())
        self.assertGreaterEqual(len(functions), 27)
        tables = q417link._library.EXPORTS + q417link._library.OPTIONAL_EXPORTS
        declared = {name: (res, args) for name, res, args in tables}
        self.assertEqual(sorted(set(functions) - set(declared)), [])
        # Declared beyond this header: only the exports older builds lack.
        optional = {name for name, _, _ in q417link._library.OPTIONAL_EXPORTS}
        self.assertLessEqual(set(declared) - set(functions), optional)
        for name, (result, args) in functions.items():
            with self.subTest(function=name):
                self.assertIs(declared[name][0], C_TYPES[result])
                self.assertEqual(declared[name][1], [C_TYPES[a] for a in args])

    def test_the_loaded_library_has_every_export_the_module_needs(self):
        handle = q417link.lib()
        for name, _, _ in q417link._library.EXPORTS:
            with self.subTest(function=name):
                self.assertTrue(q417link._library.has_export(handle, name))


if __name__ == "__main__":
    HEADER, CC = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
