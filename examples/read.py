#!/usr/bin/env python3
"""Sign on to the instrument and print its version and a few readings.

    python3 examples/read.py --port /dev/ttyUSB0 -n 5
    python3 examples/read.py              # COM1: a ./COM1 link, e.g. from q417sim
"""
import argparse
import os
import sys

try:
    import q417link
except ImportError:  # run from the source tree
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import q417link


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", help="device path (default: the COM name)")
    p.add_argument("--com", type=int, default=1, help="COM<n>, 1..16 (default 1)")
    p.add_argument("--baud", type=int, default=9600, choices=q417link.LINE_RATES)
    p.add_argument("--avg", type=int, default=1, help="readings averaged (default 1)")
    p.add_argument("-n", "--count", type=int, default=5, help="readings (default 5)")
    a = p.parse_args()
    try:
        with q417link.Instrument(port=a.port, com=a.com, baud=a.baud, avg=a.avg) as q:
            print("version", q.version)
            for _ in range(a.count):
                print("%.4f mV" % q.read())
    except (q417link.Q417Error, ValueError) as e:
        print("read.py:", e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
