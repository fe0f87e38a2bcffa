#!/usr/bin/env python3
"""Record a continuous scan to CSV in the format of q417cli: a number of
records, a span of instrument time, or until Ctrl-C or SIGTERM. The instrument
is stopped however the run ends, and every record taken before is written.

The file starts with the metadata lines q417cli writes (# program, # start,
# port, # device, # line_rate, # interval_s, # scan_channel,
# instrument_version), then the header index,t_s,count,millivolts and one
line per record; t_s is the record's instrument time, slot x interval, so a
record lost on the line leaves a gap in t_s.

    python3 examples/scan_to_csv.py --interval 0.1 --seconds 10 -o run.csv
    python3 examples/scan_to_csv.py --port /dev/ttyUSB0        # until Ctrl-C
"""
import argparse
import datetime
import os
import signal
import sys

try:
    import q417link
except ImportError:  # run from the source tree
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import q417link


def utc_now():
    """ISO 8601 in UTC with milliseconds, as q417cli writes its start."""
    t = datetime.datetime.now(datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)


def one_line(text):
    return "".join("?" if ord(c) < 0x20 else c for c in text)


def metadata(q, start, channel, version):
    lines = [
        ("program", "scan_to_csv.py " + q417link.__version__),
        ("start", start),
        ("port", "COM%d" % q.com),
        ("device", q.device),
        ("line_rate", str(q.baud)),
        ("interval_s", "%.9g" % q.interval),
        ("scan_channel", str(channel)),
        ("instrument_version", str(version)),
    ]
    return "".join("# %s: %s\n" % (k, one_line(v)) for k, v in lines)


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", help="device path (default: the COM name)")
    p.add_argument("--com", type=int, default=1, help="COM<n>, 1..16 (default 1)")
    p.add_argument("--baud", type=int, default=9600, choices=q417link.LINE_RATES)
    p.add_argument("--interval", type=float, default=1.0, help="scan interval, s (default 1)")
    p.add_argument("--channel", type=int, default=0, choices=q417link.CHANNELS)
    end = p.add_mutually_exclusive_group()
    end.add_argument("--samples", type=int, help="records to take")
    end.add_argument("--seconds", type=float, help="instrument time to record")
    p.add_argument("-o", "--output", help="CSV file (default: standard output)")
    a = p.parse_args()

    # SIGTERM ends the run like Ctrl-C does.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    rows = 0
    out = None
    try:
        with q417link.Instrument(port=a.port, com=a.com, baud=a.baud, interval=a.interval) as q:
            version = q.version
            out = open(a.output, "w", newline="") if a.output else sys.stdout
            out.write(metadata(q, utc_now(), a.channel, version))
            out.write("index,t_s,count,millivolts\n")
            out.flush()
            try:
                for r in q.scan(samples=a.samples, seconds=a.seconds, channel=a.channel):
                    out.write("%d,%.6f,%d,%.6f\n" % (r.index, r.t_s, r.count, r.millivolts))
                    out.flush()  # each record as it comes
                    rows += 1
            except KeyboardInterrupt:
                print("scan_to_csv.py: stopped after %d records" % rows, file=sys.stderr)
    except (q417link.Q417Error, ValueError, OSError) as e:
        print("scan_to_csv.py:", e, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("scan_to_csv.py: stopped before the scan began", file=sys.stderr)
        return 1
    finally:
        if out is not None and out is not sys.stdout:
            out.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
