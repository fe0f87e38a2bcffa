"""python3 -m q417link [PORT]: the module's version, the library it loaded,
the instrument's version and one reading."""

import sys

from . import Instrument, Q417Error, __version__, lib, library_path


def main() -> int:
    print("q417link", __version__, "with", library_path(lib()))
    try:
        with Instrument(port=sys.argv[1] if len(sys.argv) > 1 else None) as q:
            print("version", q.version)
            print("%.4f mV" % q.read())
    except Q417Error as e:
        print("q417link:", e, file=sys.stderr)
        return 1
    return 0


sys.exit(main())
