"""The examples against the virtual instrument: q417sim serving a COM1 link in
a folder of the test's own, where each example runs as a user would run it.
"""

import csv
import os
import re
import signal
import struct
import subprocess
import sys
import unittest

from simulator import SOURCE, Simulator, wait_for

import q417link

SIGNALS = ("--signal", "0=const:1250", "--signal", "1=const:2000")
ROW = re.compile(r"^\d+,\d+\.\d{6},\d+,-?\d+\.\d{6}$")


def line_count(path):
    if not os.path.exists(path):
        return 0
    with open(path) as f:
        return f.read().count("\n")


class Examples(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator(*SIGNALS)
        self.dir = self.sim.folder

    def tearDown(self):
        self.sim.close()

    def command(self, name, *args):
        return [sys.executable, os.path.join(SOURCE, "examples", name)] + list(args)

    def example(self, name, *args):
        return subprocess.run(self.command(name, *args), cwd=self.dir, capture_output=True,
                              text=True, timeout=120)

    def test_read_prints_the_version_and_the_readings(self):
        r = self.example("read.py", "-n", "3")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "version 17\n" + "1250.0000 mV\n" * 3)

    def test_help_shows_the_whole_description(self):
        for name in ("read.py", "scan_to_csv.py", "scan_stats.py", "scan_pandas_csv.py",
                     "scan_plot.py"):
            with self.subTest(example=name):
                r = self.example(name, "--help")
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(os.path.join(SOURCE, "examples", name)) as f:
                    doc = f.read().split('"""')[1].strip()
                for line in doc.splitlines():
                    self.assertIn(line.strip(), r.stdout)

    def test_scan_to_csv_writes_what_q417cli_writes(self):
        out = os.path.join(self.dir, "run.csv")
        r = self.example("scan_to_csv.py", "--interval", "0.25", "--seconds", "1", "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out) as f:
            lines = f.read().splitlines()
        meta = lines[:8]
        self.assertEqual([m.split(":")[0] for m in meta],
                         ["# program", "# start", "# port", "# device", "# line_rate",
                          "# interval_s", "# scan_channel", "# instrument_version"])
        self.assertEqual(meta[0], "# program: scan_to_csv.py " + q417link.__version__)
        self.assertRegex(meta[1], r"^# start: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual(meta[2:], [
            "# port: COM1", "# device: " + os.path.realpath(self.sim.link),
            "# line_rate: 9600", "# interval_s: 0.25", "# scan_channel: 0",
            "# instrument_version: 17"])
        self.assertEqual(lines[8], "index,t_s,count,millivolts")
        self.assertEqual(lines[9:], ["%d,%.6f,2097252,1250.000000" % (i, i * 0.25)
                                     for i in range(4)])
        self.assertTrue(self.sim.wait_for_packet("scan-stop"))

    def test_scan_to_csv_and_q417cli_agree_line_by_line(self):
        cli = os.path.join(os.environ["Q417_BIN"], "q417cli")
        ours = os.path.join(self.dir, "ours.csv")
        theirs = os.path.join(self.dir, "theirs.csv")
        r = self.example("scan_to_csv.py", "--interval", "0.1", "--samples", "3", "-o", ours)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = subprocess.run([cli, "-q", "--interval", "0.1", "scan", "--samples", "3", "-o",
                            theirs], cwd=self.dir, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(ours) as f:
            a = f.read().splitlines()
        with open(theirs) as f:
            b = f.read().splitlines()
        # The same lines but for the program's name and the start time.
        self.assertEqual(len(a), len(b))
        for x, y in zip(a, b):
            if x.startswith("# program: ") or x.startswith("# start: "):
                self.assertEqual(x.split(":")[0], y.split(":")[0])
            else:
                self.assertEqual(x, y)

    def test_ctrl_c_stops_the_scan_and_keeps_the_rows(self):
        out = os.path.join(self.dir, "run.csv")
        p = subprocess.Popen(self.command("scan_to_csv.py", "--interval", "0.1", "-o", out),
                             cwd=self.dir, stderr=subprocess.PIPE, text=True)
        try:
            self.assertTrue(wait_for(lambda: line_count(out) >= 9 + 3, 30))
            p.send_signal(signal.SIGINT)
            _, err = p.communicate(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("stopped after", err)
        with open(out) as f:
            text = f.read()
        self.assertTrue(text.endswith("\n"))
        rows = text.splitlines()[9:]
        self.assertGreaterEqual(len(rows), 3)
        self.assertTrue(all(ROW.match(r) for r in rows), rows)
        self.assertEqual([r.split(",")[0] for r in rows], [str(i) for i in range(len(rows))])
        self.assertIn("stopped after %d records" % len(rows), err)
        self.assertTrue(self.sim.wait_for_packet("scan-stop"))
        # Not left streaming: the next sign-on works at once.
        r = self.example("read.py", "-n", "1")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_scan_stats(self):
        r = self.example("scan_stats.py", "--interval", "0.02", "--samples", "50",
                         "--channel", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(), [
            "records    50 (0 lost)",
            "span       1.000 s",
            "mean       1999.9999 mV",
            "std        0.0000 mV (0.00 counts)",
            "min, max   1999.9999, 1999.9999 mV",
            "peak-peak  0.0000 mV",
        ])

    def test_scan_through_pandas_to_csv(self):
        out = os.path.join(self.dir, "frame.csv")
        r = self.example("scan_pandas_csv.py", "--interval", "0.05", "--samples", "8", "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out) as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[0], ["t_s", "slot", "count", "mv"])
        self.assertEqual(rows[1:], [["%.6f" % (i * 0.05), str(i), "2097252", "1250.000000"]
                                    for i in range(8)])
        self.assertIn("mean", r.stderr)

    def test_scan_plot_writes_a_png(self):
        out = os.path.join(self.dir, "scan.png")
        r = self.example("scan_plot.py", "--interval", "0.05", "--seconds", "1", "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "wrote %s\n" % out)
        with open(out, "rb") as f:
            data = f.read()
        self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", data[16:24]), (800, 360))


if __name__ == "__main__":
    unittest.main(verbosity=2)
