#!/usr/bin/env python3
"""Statistics of a scan with numpy: the mean, spread and extremes of the
readings, the noise in counts, and the records lost on the line.

    python3 examples/scan_stats.py --interval 0.05 --samples 200
    python3 examples/scan_stats.py --port /dev/ttyUSB0 --seconds 60 --channel 1

Typed throughout: mypy --strict checks it together with the module.
"""
from __future__ import annotations

import argparse
import os
import sys
from typing import Dict, List, Optional

import numpy as np
from numpy.typing import NDArray

try:
    import q417link
except ImportError:  # run from the source tree
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import q417link


def statistics(scan: NDArray[np.void], interval: float) -> Dict[str, float]:
    """The figures of a scan array (fields slot, t_s, count, mv)."""
    mv: NDArray[np.float64] = scan["mv"]
    counts: NDArray[np.int32] = scan["count"]
    slots: NDArray[np.int64] = scan["slot"]
    span_slots = int(slots[-1] - slots[0]) + 1 if len(slots) else 0
    return {
        "records": float(len(scan)),
        "lost": float(span_slots - len(scan)),
        "span_s": float(span_slots * interval),
        "mean_mv": float(np.mean(mv)),
        "std_mv": float(np.std(mv)),
        "min_mv": float(np.min(mv)),
        "max_mv": float(np.max(mv)),
        "p2p_mv": float(np.ptp(mv)),
        "std_counts": float(np.std(counts.astype(np.float64))),
    }


def report(figures: Dict[str, float]) -> str:
    return (
        "records    %d (%d lost)\n" % (figures["records"], figures["lost"])
        + "span       %.3f s\n" % figures["span_s"]
        + "mean       %.4f mV\n" % figures["mean_mv"]
        + "std        %.4f mV (%.2f counts)\n" % (figures["std_mv"], figures["std_counts"])
        + "min, max   %.4f, %.4f mV\n" % (figures["min_mv"], figures["max_mv"])
        + "peak-peak  %.4f mV\n" % figures["p2p_mv"]
    )


def main(argv: Optional[List[str]] = None) -> int:
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", help="device path (default: the COM name)")
    p.add_argument("--com", type=int, default=1, help="COM<n>, 1..16 (default 1)")
    p.add_argument("--interval", type=float, default=0.1, help="scan interval, s (default 0.1)")
    p.add_argument("--channel", type=int, default=0, choices=q417link.CHANNELS)
    end = p.add_mutually_exclusive_group()
    end.add_argument("--samples", type=int, default=100, help="records (default 100)")
    end.add_argument("--seconds", type=float, help="instrument time to record")
    a = p.parse_args(argv)
    try:
        with q417link.Instrument(port=a.port, com=a.com, interval=a.interval) as q:
            if a.seconds is not None:
                scan = q.scan_array(seconds=a.seconds, channel=a.channel)
            else:
                scan = q.scan_array(samples=a.samples, channel=a.channel)
            interval = q.interval
    except (q417link.Q417Error, ValueError) as e:
        print("scan_stats.py:", e, file=sys.stderr)
        return 1
    if len(scan) == 0:
        print("scan_stats.py: no record came", file=sys.stderr)
        return 1
    sys.stdout.write(report(statistics(scan, interval)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
