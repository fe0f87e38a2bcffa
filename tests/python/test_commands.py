"""The device commands of q417link.Instrument send what the C interface sends
for the same settings: the instrument's packet trace of a run of
commands_host (the C interface) and of the same run through the module must
agree packet for packet, from the sign-on to the close. Values out of range
are refused before anything is sent.
"""

import os
import subprocess
import sys
import unittest

from simulator import BIN, Simulator, wait_for

import q417link

SIM_OPTIONS = ("--digital-in", "90", "--signal", "1=const:2000")


def closed(sim: Simulator) -> bool:
    """The close's stop packet and lone 0 are in the trace."""
    return sim.kinds()[-2:] == ["scan-stop", "sync"]


def python_run(device: str) -> str:
    """The commands of commands_host, in its order, through the module."""
    q = q417link.Instrument(port=device).sign_on()
    try:
        q.set_digital_out(0xA5)
        q.set_digital_out(0)
        checked = q.digital_in()
        plain = q.digital_in(checked=False)
        q.set_analog_out(1, 1.0)
        q.set_analog_out(2, 2.5)
        q.set_analog_out(1, 5.0)
        q.set_analog_out(2, 0.0)
        q.set_analog_out(1, 0.3)
        version = q.version
        checksum = 0 if q.checksum_ok else 1
        q.calibrate()
        mv = q.read(channel=1)
    finally:
        q.close()
    return "digital in %d %d, version %d, checksum %d, channel 1 %.4f mV\n" % (
        checked, plain, version, checksum, mv)


class SameBytesAsTheCInterface(unittest.TestCase):
    def test_a_run_of_commands_sends_the_same_packets(self):
        with Simulator(*SIM_OPTIONS) as c_sim:
            c = subprocess.run([os.path.join(BIN, "python_commands_host"), c_sim.link],
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(c.returncode, 0, c.stderr)
            self.assertTrue(wait_for(lambda: closed(c_sim), 10), c_sim.output())
            c_packets = c_sim.packets()
        with Simulator(*SIM_OPTIONS) as py_sim:
            py_result = python_run(py_sim.link)
            self.assertTrue(wait_for(lambda: closed(py_sim), 10), py_sim.output())
            py_packets = py_sim.packets()
        self.assertEqual(py_result, c.stdout)
        self.assertEqual(py_result,
                         "digital in 90 90, version 17, checksum 0, channel 1 1999.9999 mV\n")
        self.assertEqual(py_packets, c_packets)
        # The commands themselves, as the instrument's protocol frames them.
        commands = [p for p in py_packets if p[0] in ("digital-out", "digital-in", "dac-low",
                                                      "dac-high", "version", "check")]
        self.assertEqual(commands, [
            ("digital-out", "02 A5 A7"), ("digital-out", "02 00 02"),
            ("digital-in", "8E 4C DA"), ("digital-in", "80 4C CC"),
            ("dac-low", "08 CC D4"), ("dac-high", "09 0C 15"),
            ("dac-low", "08 FF 07"), ("dac-high", "09 9F A8"),
            ("dac-low", "08 FF 07"), ("dac-high", "09 3F 48"),
            ("dac-low", "08 01 09"), ("dac-high", "09 80 89"),
            ("dac-low", "08 D6 DE"), ("dac-high", "09 03 0C"),
            ("version", "86 01 87"), ("check", "87 00 87"),
        ])


class RefusedBeforeAnythingIsSent(unittest.TestCase):
    def test_values_out_of_range(self):
        cases = [
            ("set_digital_out", (256,)), ("set_digital_out", (-1,)),
            ("set_digital_out", (1.5,)), ("set_analog_out", (1, 5.01)),
            ("set_analog_out", (2, -0.1)), ("set_analog_out", (3, 1.0)),
            ("set_analog_out", (0, 1.0)), ("set_analog_out", (1, float("nan"))),
            ("read", (2,)), ("read", (8,)),
            ("scan_array", (10, None, 5)), ("scan_array", (0,)),
            ("scan_array", (None, 0.01)), ("scan_blocks", (0,)),
        ]
        with Simulator() as sim:
            with q417link.Instrument(port=sim.link) as q:
                q.read()  # the last exchange before the refused calls
                self.assertTrue(sim.wait_for_packet("conversion", 6))
                before = sim.packets()
                for name, args in cases:
                    with self.subTest(call=name, args=args):
                        with self.assertRaises(ValueError):
                            result = getattr(q, name)(*args)
                            next(iter(result))  # a generator starts at its first record
                q.read()  # a marker: the next packet after the refused calls
                self.assertTrue(sim.wait_for_packet("conversion", 7))
            after = sim.packets()
        self.assertEqual(after[:len(before)], before)
        self.assertEqual(after[len(before)], ("conversion", "81 01 82"))

    def test_bad_settings_are_refused_before_any_port(self):
        for kw in ({"baud": 9601}, {"com": 0}, {"com": 17}, {"avg": 0}, {"avg": 103},
                   {"interval": 0.001}, {"interval": 14.0}, {"interval": float("inf")},
                   {"baud": 300, "interval": 0.02}):
            with self.subTest(**kw):
                with self.assertRaises(ValueError):
                    q417link.Instrument(**kw)

    def test_commands_need_a_sign_on(self):
        q = q417link.Instrument(port="/nonexistent/q417")
        for call in (lambda: q.read(), lambda: q.set_digital_out(1), lambda: q.version,
                     lambda: q.digital_in(), lambda: q.calibrate()):
            with self.assertRaises(RuntimeError):
                call()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
