"""The Python module and its examples against the virtual instrument: the
q417sim program serving a COM1 link in a directory of the test's own.

    test_examples.py BIN_DIR SOURCE_DIR
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BIN = SRC = None


def wait_for(pred, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.02)
    return pred()


def line_count(path):
    if not os.path.exists(path):
        return 0
    with open(path) as f:
        return f.read().count("\n")


class WithInstrument(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.sim_out = open(os.path.join(self.dir, "sim.log"), "w")
        self.sim = subprocess.Popen(
            [os.path.join(BIN, "q417sim"), "--link", "./COM1", "--no-pacing", "--trace",
             "--signal", "0=const:1250", "--signal", "1=const:2000"],
            cwd=self.dir, stdout=self.sim_out, stderr=subprocess.STDOUT)
        self.assertTrue(wait_for(lambda: os.path.islink(os.path.join(self.dir, "COM1")), 10))

    def tearDown(self):
        self.sim.terminate()
        self.sim.wait(10)
        self.sim_out.close()
        self.tmp.cleanup()

    def example(self, name, *args, **kw):
        return subprocess.run([sys.executable, os.path.join(SRC, "examples", name)] + list(args),
                              cwd=self.dir, capture_output=True, text=True, timeout=60, **kw)

    def trace(self):
        with open(os.path.join(self.dir, "sim.log")) as f:
            return f.read()


class Examples(WithInstrument):
    def test_read_prints_the_version_and_the_readings(self):
        r = self.example("read.py", "-n", "3")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "version 17\n" + "1250.0000 mV\n" * 3)

    def test_scan_to_csv_records_the_instrument_time_asked_for(self):
        out = os.path.join(self.dir, "run.csv")
        r = self.example("scan_to_csv.py", "--interval", "0.25", "--seconds", "1", "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "index,t_s,count,millivolts")
        self.assertEqual(lines[1:], ["%d,%.6f,2097252,1250.000000" % (i, i * 0.25)
                                     for i in range(4)])
        self.assertIn("scan-stop", self.trace())

    def test_ctrl_c_stops_the_scan_and_keeps_the_rows(self):
        out = os.path.join(self.dir, "run.csv")
        p = subprocess.Popen([sys.executable, os.path.join(SRC, "examples", "scan_to_csv.py"),
                              "--interval", "0.1", "-o", out], cwd=self.dir,
                             stderr=subprocess.PIPE, text=True)
        try:
            self.assertTrue(wait_for(lambda: line_count(out) >= 4, 20))
            p.send_signal(signal.SIGINT)
            _, err = p.communicate(timeout=20)
        finally:
            if p.poll() is None:
                p.kill()
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("stopped after", err)
        with open(out) as f:
            text = f.read()
        self.assertTrue(text.endswith("\n"))
        rows = text.splitlines()[1:]
        self.assertGreaterEqual(len(rows), 3)
        self.assertEqual([r.split(",")[0] for r in rows], [str(i) for i in range(len(rows))])
        self.assertIn("scan-stop", self.trace())
        # Not left streaming: the next sign-on works at once.
        r = self.example("read.py", "-n", "1")
        self.assertEqual(r.returncode, 0, r.stderr)


class Module(WithInstrument):
    def setUp(self):
        super().setUp()
        import q417link
        self.q417link = q417link
        self.cwd = os.getcwd()
        os.chdir(self.dir)

    def tearDown(self):
        os.chdir(self.cwd)
        super().tearDown()

    def test_instrument_reads_channels_scans_and_closes(self):
        q = self.q417link.Instrument(interval=0.2, avg=4).sign_on()
        try:
            self.assertEqual(q.version(), 17)
            self.assertTrue(q.checksum_ok())
            self.assertAlmostEqual(q.read(), 1250.0, places=3)
            self.assertAlmostEqual(q.read(channel=1), 2000.0, places=3)
            self.assertAlmostEqual(q.read(channel=6), 5000.0, places=3)
            self.assertAlmostEqual(q.interval, 0.2)
            handle = q.port_handle()
            self.assertIsNotNone(handle)
            self.assertEqual(os.path.realpath("/proc/self/fd/%d" % handle),
                             os.path.realpath(os.path.join(self.dir, "COM1")))
            readings = list(q.scan(samples=3, channel=0))
            self.assertEqual([r.index for r in readings], [0, 1, 2])
            self.assertEqual([round(r.t_s, 6) for r in readings], [0.0, 0.2, 0.4])
            self.assertTrue(all(r.count == 2097252 for r in readings))
            # A scan the caller leaves early is stopped all the same.
            for r in q.scan():
                break
            self.assertAlmostEqual(q.read(channel=0), 1250.0, places=3)
        finally:
            q.close()
        self.assertIsNone(q.port_handle())
        # Each scan ends with a stop, and closing the device sends one more.
        self.assertEqual(self.trace().count("scan-stop"), 3)

    def test_failed_sign_on_says_why(self):
        q = self.q417link.Instrument(port=os.path.join(self.dir, "ttyUSB5"))
        with self.assertRaises(self.q417link.Q417Error) as e:
            q.sign_on()
        self.assertEqual(e.exception.status, 1)
        self.assertEqual(e.exception.code, 2)  # ENOENT
        self.assertEqual(e.exception.failure,
                         "open %s: No such file or directory" % os.path.join(self.dir, "ttyUSB5"))
        self.assertIn("sign-on failed (status 1): open ", str(e.exception))

    def test_bad_settings_are_refused_before_any_port(self):
        for kw in ({"baud": 9601}, {"com": 0}, {"com": 17}, {"avg": 0}, {"avg": 103}):
            with self.subTest(**kw):
                with self.assertRaises(ValueError):
                    self.q417link.Instrument(**kw)


if __name__ == "__main__":
    BIN, SRC = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
