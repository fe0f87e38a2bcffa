#!/usr/bin/env python3
"""A scan through pandas to CSV: the scan array becomes a DataFrame indexed by
the instrument time t_s, with the columns slot, count and mv, written with
DataFrame.to_csv. A summary of the readings goes to standard error.

    python3 examples/scan_pandas_csv.py --interval 0.1 --seconds 10 -o run.csv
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
    p.add_argument("--interval", type=float, default=0.1, help="scan interval, s (default 0.1)")
    p.add_argument("--channel", type=int, default=0, choices=q417link.CHANNELS)
    end = p.add_mutually_exclusive_group(required=True)
    end.add_argument("--samples", type=int, help="records to take")
    end.add_argument("--seconds", type=float, help="instrument time to record")
    p.add_argument("-o", "--output", default="-", help="CSV file (default: standard output)")
    a = p.parse_args()
    try:
        with q417link.Instrument(port=a.port, com=a.com, interval=a.interval) as q:
            scan = q.scan_array(samples=a.samples, seconds=a.seconds, channel=a.channel)
    except (q417link.Q417Error, ValueError) as e:
        print("scan_pandas_csv.py:", e, file=sys.stderr)
        return 1
    frame = q417link.to_dataframe(scan)
    frame.to_csv(sys.stdout if a.output == "-" else a.output, float_format="%.6f")
    print(frame["mv"].describe().to_string(), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
