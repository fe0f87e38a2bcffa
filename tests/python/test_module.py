"""q417link.Instrument against the virtual instrument on a pseudo-terminal:
readings, failures, scans into numpy arrays and pandas frames, scans stopped
early or by a signal while the instrument floods the line, and asyncio with
two instruments at once.
"""

import asyncio
import errno
import os
import signal
import subprocess
import sys
import textwrap
import time
import unittest

import numpy as np

from simulator import SOURCE, Simulator, wait_for

import q417link

SIGNALS = ("--signal", "0=const:1250", "--signal", "1=const:2000")
COUNT_1250 = 2097252  # 100 + 1250 x 1677.7216


def python(*args, **kw):
    return subprocess.Popen([sys.executable] + list(args), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **kw)


class Readings(unittest.TestCase):
    def test_reads_channels_commands_and_closes(self):
        with Simulator(*SIGNALS, "--digital-in", "0xC3") as sim:
            q = q417link.Instrument(port=sim.link, avg=4, interval=0.2).sign_on()
            try:
                self.assertIs(q.library, q417link.lib())
                self.assertEqual(q.version, 17)
                self.assertTrue(q.checksum_ok)
                self.assertEqual(q.digital_in(), 0xC3)
                self.assertEqual(q.digital_in(checked=False), 0xC3)
                for channel, mv in ((None, 1250.0), (1, 2000.0), (6, 5000.0), (7, 0.0),
                                    (0, 1250.0)):
                    with self.subTest(channel=channel):
                        self.assertAlmostEqual(q.read(channel), mv, places=3)
                q.calibrate()
                self.assertAlmostEqual(q.read(), 1250.0, places=3)
                self.assertAlmostEqual(q.interval, 0.2)
                handle = q.port_handle()
                self.assertIsNotNone(handle)
                self.assertEqual(os.path.realpath("/proc/self/fd/%d" % handle),
                                 os.path.realpath(sim.link))
                self.assertEqual(q.device, os.path.realpath(sim.link))
            finally:
                q.close()
            self.assertIsNone(q.port_handle())
            self.assertFalse(q.signed_on)

    def test_failed_sign_on_says_why(self):
        with Simulator() as sim:
            missing = os.path.join(sim.folder, "ttyUSB5")
            with self.assertRaises(q417link.Q417Error) as e:
                q417link.Instrument(port=missing).sign_on()
            self.assertEqual((e.exception.call, e.exception.status, e.exception.code),
                             ("SignOn", 1, errno.ENOENT))
            self.assertEqual(e.exception.reason, "open %s: No such file or directory" % missing)
            self.assertEqual(str(e.exception),
                             "SignOn failed (status 1): open %s: No such file or directory"
                             % missing)
            # The library is free again: the next sign-on uses it.
            with q417link.Instrument(port=sim.link) as q:
                self.assertIs(q.library, q417link.lib())

    def test_a_silent_instrument_fails_each_call_with_its_reason(self):
        with Simulator(*SIGNALS) as sim:
            with q417link.Instrument(port=sim.link) as q:
                sim.proc.send_signal(signal.SIGSTOP)  # the instrument answers nothing
                try:
                    with self.assertRaises(q417link.Q417Error) as e:
                        q.version
                    self.assertEqual((e.exception.call, e.exception.status),
                                     ("GetVer", 3))
                    self.assertEqual(str(e.exception), "GetVer failed (status 3): no echo")
                finally:
                    sim.proc.send_signal(signal.SIGCONT)


class Scans(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator(*SIGNALS)
        self.q = q417link.Instrument(port=self.sim.link, interval=0.05).sign_on()

    def tearDown(self):
        self.q.close()
        self.sim.close()

    def assert_records(self, a, slots, mv=1250.0, count=COUNT_1250):
        self.assertEqual(a.dtype, q417link.scan_dtype())
        self.assertEqual(a.dtype.names, ("slot", "t_s", "count", "mv"))
        self.assertEqual(list(a["slot"]), list(slots))
        self.assertEqual(list(a["t_s"]), [s * self.q.interval for s in slots])
        self.assertTrue((a["count"] == count).all(), a["count"])
        self.assertTrue(np.allclose(a["mv"], mv), a["mv"])

    def test_scan_array_of_samples_and_of_seconds(self):
        self.assert_records(self.q.scan_array(samples=20), range(20))
        self.assert_records(self.q.scan_array(seconds=0.5, channel=1), range(10), 2000.0,
                            100 + round(2000 * 1677.7216))
        self.assertTrue(self.sim.wait_for_packet("scan-stop", 2))

    def test_scan_array_fills_the_callers_array_in_place(self):
        out = np.zeros(30, dtype=q417link.scan_dtype())
        filled = self.q.scan_array(out=out)
        self.assertTrue(np.shares_memory(filled, out))
        self.assertEqual(len(filled), 30)
        self.assert_records(out, range(30))
        part = self.q.scan_array(samples=5, out=out)
        self.assertEqual(len(part), 5)
        self.assertTrue(np.shares_memory(part, out))
        with self.assertRaises(ValueError):
            self.q.scan_array(out=np.zeros(3))
        with self.assertRaises(ValueError):
            self.q.scan_array()

    def test_scan_blocks_are_exactly_block_records_the_last_shorter(self):
        blocks = list(self.q.scan_blocks(4, seconds=0.5))
        self.assertEqual([len(b) for b in blocks], [4, 4, 2])
        self.assert_records(np.concatenate(blocks), range(10))
        self.assertFalse(self.q.scanning)

    def test_classic_scan_of_readings(self):
        readings = list(self.q.scan(samples=3))
        self.assertEqual([r.index for r in readings], [0, 1, 2])
        self.assertEqual([r.t_s for r in readings], [0.0, 0.05, 0.1])
        self.assertEqual([(r.count, r.millivolts) for r in readings], [(COUNT_1250, 1250.0)] * 3)
        index, t_s, count, mv = readings[1]
        self.assertEqual((index, count), (1, COUNT_1250))

    def test_slots_and_times_come_from_the_library(self):
        a = self.q.scan_array(samples=40)
        self.assert_records(a, range(40))
        self.assertEqual(self.q.scan_lost, 0)
        self.assertTrue(q417link._library.has_export(self.q.library, "GetScanSlot"))
        # The record's slot and arrival as the library has them.
        slot, arrival, lost = (q417link._library.ctypes.c_int64() for _ in range(3))
        byref = q417link._library.ctypes.byref
        self.assertEqual(self.q.library.GetScanSlot(byref(slot), byref(arrival), byref(lost)), 0)
        self.assertEqual((slot.value, lost.value), (39, 0))
        self.assertLess(abs(arrival.value / 1e6 - time.monotonic()), 5.0)

    def test_an_older_library_without_the_slot_exports(self):
        from unittest import mock
        real = q417link._scan.has_export
        older = lambda handle, name: name not in ("StartScanningNow", "GetScanSlot") and real(
            handle, name)
        with mock.patch.object(q417link._scan, "has_export", older):
            self.assert_records(self.q.scan_array(samples=5), range(5))
            self.assertEqual([r.t_s for r in self.q.scan(samples=2)], [0.0, 0.05])
        self.assertTrue(self.sim.wait_for_packet("scan-start", 2))

    def test_to_dataframe_indexed_by_t_s(self):
        frame = q417link.to_dataframe(self.q.scan_array(samples=6))
        self.assertEqual(frame.index.name, "t_s")
        self.assertEqual(list(frame.columns), ["slot", "count", "mv"])
        self.assertEqual(list(frame.index), [s * 0.05 for s in range(6)])
        self.assertEqual(list(frame["slot"]), list(range(6)))
        self.assertEqual(str(frame["slot"].dtype), "int64")
        self.assertEqual(str(frame["count"].dtype), "int32")
        self.assertTrue((frame["mv"] == 1250.0).all())

    def test_a_block_generator_stopped_early_stops_the_scan(self):
        blocks = self.q.scan_blocks(3)
        first = next(blocks)
        self.assertEqual(list(first["slot"]), [0, 1, 2])
        self.assertTrue(self.q.scanning)
        blocks.close()
        self.assertFalse(self.q.scanning)
        self.assertTrue(self.sim.wait_for_packet("scan-stop"))
        # Polled readings work at once, and so does the next sign-on.
        self.assertAlmostEqual(self.q.read(), 1250.0, places=3)
        for _ in self.q.scan_blocks(2):
            break
        self.assertFalse(self.q.scanning)
        self.q.close()
        with q417link.Instrument(port=self.sim.link) as again:
            self.assertAlmostEqual(again.read(), 1250.0, places=3)
        kinds = self.sim.kinds()
        self.assertEqual(kinds.count("scan-start"), 2)
        # Each scan's stop, then a close's stop after each sign-on.
        self.assertEqual(kinds.count("scan-stop"), 4)

    def test_leaving_the_with_block_stops_a_generator_left_open(self):
        self.q.close()
        with q417link.Instrument(port=self.sim.link, interval=0.05) as q:
            blocks = q.scan_blocks(2)
            next(blocks)
            readings = q.scan()
            with self.assertRaises(RuntimeError):
                next(readings)  # one scan at a time
        self.assertFalse(q.scanning)
        self.assertEqual(list(blocks), [])  # the scan has ended
        self.assertTrue(self.sim.wait_for_packet("scan-stop", 2))
        kinds = self.sim.kinds()
        self.assertEqual(kinds[kinds.index("scan-start"):].count("scan-stop"), 2)

    def test_without_numpy_and_pandas(self):
        script = textwrap.dedent("""
            import sys
            sys.modules["numpy"] = None   # as if neither were installed
            sys.modules["pandas"] = None
            import q417link
            with q417link.Instrument(port=sys.argv[1], interval=0.05) as q:
                print("%.1f" % q.read())
                print([r.index for r in q.scan(samples=2)])
                for call in (lambda: q.scan_array(samples=2), lambda: q.scan_blocks(2),
                             lambda: q417link.scan_dtype(), lambda: q417link.to_dataframe(None)):
                    try:
                        call()
                    except ImportError as e:
                        print(e)
            """)
        self.q.close()
        p = python("-c", script, self.sim.link)
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(out.splitlines(), [
            "1250.0", "[0, 1]",
            "q417link.scan_array needs numpy, which is not installed "
            "(python3-numpy on Debian, numpy from pip)",
            "q417link.scan_blocks needs numpy, which is not installed "
            "(python3-numpy on Debian, numpy from pip)",
            "q417link.scan_dtype needs numpy, which is not installed "
            "(python3-numpy on Debian, numpy from pip)",
            "q417link.to_dataframe needs pandas, which is not installed "
            "(python3-pandas on Debian, pandas from pip)",
        ])


# A scan under a flood of records, stopped as the script's argument says.
FLOOD_SCRIPT = textwrap.dedent("""
    import signal, sys, q417link
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    with q417link.Instrument(port=sys.argv[1]) as q:
        try:
            for block in q.scan_blocks(16):
                print(len(block), flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)


class LossyLine(unittest.TestCase):
    """Stray bytes on the line: a record they spoil is lost, and its slot stays
    empty in every form of the scan."""

    def setUp(self):
        self.sim = Simulator(*SIGNALS, "--garbage", "8", "--seed", "7")
        self.q = q417link.Instrument(port=self.sim.link, interval=0.05).sign_on()

    def tearDown(self):
        self.q.close()
        self.sim.close()

    def test_a_lost_record_leaves_its_slot_empty(self):
        readings = list(self.q.scan(seconds=4.0))
        slots = [r.index for r in readings]
        self.assertEqual(slots, sorted(slots))
        self.assertEqual([r.t_s for r in readings], [s * self.q.interval for s in slots])
        self.assertLess(len(readings), slots[-1] + 1, "no record was lost")
        a = self.q.scan_array(seconds=4.0)
        self.assertTrue((np.diff(a["slot"]) >= 0).all())
        self.assertTrue((a["t_s"] == a["slot"] * self.q.interval).all())
        self.assertLess(len(a), int(a["slot"][-1]) + 1, "no record was lost")


class StopWins(unittest.TestCase):
    """Records back to back, faster than any interval: a stop still sends the
    stop at once, whatever is queued."""

    def setUp(self):
        self.sim = Simulator(*SIGNALS, "--flood-scan")

    def tearDown(self):
        self.sim.close()

    def assert_stopped_and_usable(self, since):
        self.assertTrue(self.sim.wait_for_packet("scan-stop", 1, timeout=20), self.sim.output())
        latency = time.monotonic() - since
        print("stop in the trace %.2f s after the request" % latency, file=sys.stderr)
        # The trace shows it a tenth of a second late; an unbounded drain
        # would never get there at all.
        self.assertLess(latency, 5.0)
        with q417link.Instrument(port=self.sim.link) as q:
            self.assertAlmostEqual(q.read(), 1250.0, places=3)

    def test_ctrl_c_and_sigterm(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                self.sim.close()
                self.sim = Simulator(*SIGNALS, "--flood-scan")
                p = python("-c", FLOOD_SCRIPT, self.sim.link)
                try:
                    for _ in range(20):  # 320 records a second come in blocks of 16
                        self.assertEqual(p.stdout.readline(), "16\n")
                    p.send_signal(sig)
                    sent = time.monotonic()
                    out, err = p.communicate(timeout=30)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                self.assertEqual(p.returncode, 0, err)
                self.assertTrue(out.endswith("interrupted\n"), out)
                self.assert_stopped_and_usable(sent)

    def test_a_loop_left_early(self):
        with q417link.Instrument(port=self.sim.link) as q:
            for block in q.scan_blocks(64):
                self.assertEqual(len(block), 64)
                left = time.monotonic()
                break
            self.assertFalse(q.scanning)
            self.assertLess(time.monotonic() - left, 5.0)
        self.assert_stopped_and_usable(left)

    def test_the_with_block_left_with_the_generator_open(self):
        with q417link.Instrument(port=self.sim.link) as q:
            blocks = q.scan_blocks(64)
            next(blocks)
            left = time.monotonic()
        self.assertFalse(q.scanning)
        self.assert_stopped_and_usable(left)
        blocks.close()


class TwoInstrumentsWithAsyncio(unittest.TestCase):
    def test_two_scans_at_once_on_one_event_loop(self):
        with Simulator(*SIGNALS) as a, Simulator("--signal", "0=const:2000") as b:
            events = []

            async def scan(q, name):
                blocks = []
                async for block in q.ascan_blocks(5, seconds=2.0):
                    events.append(name)
                    blocks.append(block)
                return np.concatenate(blocks)

            async def main():
                qa = q417link.Instrument(port=a.link, interval=0.05)
                qb = q417link.Instrument(port=b.link, interval=0.05)
                async with qa, qb:
                    self.assertIsNot(qa.library, qb.library)
                    self.assertNotEqual(q417link.library_path(qa.library),
                                        q417link.library_path(qb.library))
                    return await asyncio.gather(scan(qa, "a"), scan(qb, "b"))

            got_a, got_b = asyncio.run(main())
            for got, mv in ((got_a, 1250.0), (got_b, 2000.0)):
                self.assertEqual(list(got["slot"]), list(range(40)))
                self.assertTrue(np.allclose(got["mv"], mv))
            # The two ran side by side, not one after the other.
            self.assertEqual(sorted(events), ["a"] * 8 + ["b"] * 8)
            self.assertLess(events.index("b"), len(events) - 1 - events[::-1].index("a"))
            self.assertLess(events.index("a"), len(events) - 1 - events[::-1].index("b"))
            for sim in (a, b):
                self.assertTrue(sim.wait_for_packet("scan-stop", 2))

    def test_a_cancelled_task_stops_its_scan(self):
        with Simulator(*SIGNALS) as sim:
            async def main():
                async with q417link.Instrument(port=sim.link, interval=0.05) as q:
                    seen = asyncio.Event()

                    async def scan():
                        async for _ in q.ascan_blocks(2):
                            seen.set()

                    task = asyncio.create_task(scan())
                    await asyncio.wait_for(seen.wait(), 30)
                    task.cancel()
                    with self.assertRaises(asyncio.CancelledError):
                        await task
                    self.assertFalse(q.scanning)
                    return q.read()

            self.assertAlmostEqual(asyncio.run(main()), 1250.0, places=3)
            self.assertTrue(sim.wait_for_packet("scan-stop", 2))


if __name__ == "__main__":
    unittest.main(verbosity=2)
