#!/usr/bin/env python3
"""Record a continuous scan to CSV: a number of records, a span of instrument
time, or until Ctrl-C. The instrument is stopped however the run ends.

    python3 examples/scan_to_csv.py --interval 0.1 --seconds 10 -o run.csv
    python3 examples/scan_to_csv.py --port /dev/ttyUSB0        # until Ctrl-C
"""
import argparse
import csv
import os
import signal
import sys

try:
    import q417link
except ImportError:  # run from the source tree
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import q417link


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", help="device path (default: the COM name)")
    p.add_argument("--com", type=int, default=1, help="COM<n>, 1..16 (default 1)")
    p.add_argument("--baud", type=int, default=9600, choices=q417link.LINE_RATES)
    p.add_argument("--interval", type=float, default=1.0, help="scan interval, s (default 1)")
    p.add_argument("--channel", type=int, default=0, choices=(0, 1, 6, 7))
    end = p.add_mutually_exclusive_group()
    end.add_argument("--samples", type=int, help="records to take")
    end.add_argument("--seconds", type=float, help="instrument time to record")
    p.add_argument("-o", "--output", help="CSV file (default: standard output)")
    a = p.parse_args()

    # SIGTERM ends the run like Ctrl-C does.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    out = open(a.output, "w", newline="") if a.output else sys.stdout
    rows = 0
    try:
        with q417link.Instrument(port=a.port, com=a.com, baud=a.baud, interval=a.interval) as q:
            writer = csv.writer(out, lineterminator="\n")
            writer.writerow(["index", "t_s", "count", "millivolts"])
            out.flush()
            try:
                for r in q.scan(samples=a.samples, seconds=a.seconds, channel=a.channel):
                    writer.writerow([r.index, "%.6f" % r.t_s, r.count, "%.6f" % r.millivolts])
                    out.flush()  # each record as it comes
                    rows += 1
            except KeyboardInterrupt:
                print("scan_to_csv.py: stopped after %d records" % rows, file=sys.stderr)
    except q417link.Q417Error as e:
        print("scan_to_csv.py:", e, file=sys.stderr)
        return 1
    finally:
        if out is not sys.stdout:
            out.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
