#!/usr/bin/env python3
"""A plot of a scan to a PNG file with matplotlib (no display needed): the
readings in millivolts over the instrument time, one marker per record, so a
record lost on the line shows as a gap.

    python3 examples/scan_plot.py --interval 0.02 --seconds 4 -o scan.png
"""
import argparse
import os
import sys

import matplotlib

matplotlib.use("Agg")  # files only, whatever the display
import matplotlib.pyplot as plt  # noqa: E402

try:
    import q417link
except ImportError:  # run from the source tree
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import q417link


def plot(scan, title, path):
    fig, ax = plt.subplots(figsize=(8, 3.6), dpi=100)
    ax.plot(scan["t_s"], scan["mv"], color="#1f6fb4", linewidth=1.0, marker=".",
            markersize=3)
    ax.set_xlabel("instrument time (s)")
    ax.set_ylabel("mV")
    ax.set_title(title)
    ax.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", help="device path (default: the COM name)")
    p.add_argument("--com", type=int, default=1, help="COM<n>, 1..16 (default 1)")
    p.add_argument("--interval", type=float, default=0.05, help="scan interval, s (default 0.05)")
    p.add_argument("--channel", type=int, default=0, choices=q417link.CHANNELS)
    p.add_argument("--seconds", type=float, default=5.0, help="instrument time (default 5)")
    p.add_argument("-o", "--output", default="scan.png", help="PNG file (default scan.png)")
    a = p.parse_args()
    try:
        with q417link.Instrument(port=a.port, com=a.com, interval=a.interval) as q:
            scan = q.scan_array(seconds=a.seconds, channel=a.channel)
            title = "channel %d, %d records at %.3g s, %d lost" % (
                a.channel, len(scan), q.interval, q.scan_lost)
    except (q417link.Q417Error, ValueError) as e:
        print("scan_plot.py:", e, file=sys.stderr)
        return 1
    plot(scan, title, a.output)
    print("wrote", a.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
