#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into corpus/.

    tests/fuzz/make_seeds.py            # rewrites the seed-* files only

The reply seeds are scripts in the format reply_fuzz.cpp reads: whole
sessions (sign-on, readings, scans, every device command) and the usual
ways a line goes wrong, also behind a USB adapter's latency timer or idle
flush, with line errors and bytes the receiver loses. The configuration
seeds are the reader's edge cases (those of tests/demo/config_reader_test.cpp)
as whole files. Inputs the fuzzer found stay beside them under their own
names.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# ---- reply scripts ----

OPS = ["SignOn", "GetConversion", "GetVoltage", "GetOneScan", "Gconv", "ClearVoltageArray",
       "SysCal", "OffsetCal", "FullScaleCal", "StartScanning", "StopScanning",
       "GetNumScansInBuffer", "CheckScanTime", "SetChanCode", "SetDigOut", "GetDigIn",
       "ChangeAnalogOutput", "GetVer", "GetCheckSum", "SendADMode", "EchoTest", "CloseDevice",
       "RemFromBuffer", "SetPtrs", "line event", "record change"]
OP = {name: i for i, name in enumerate(OPS)}

# The line events of the adapter and the receiver, and the choices they read.
ADAPTER_EVENTS = 236
PACKETS = [62, 64, 1, 3, 8, 512]
JITTERS = [0, 0, 500, 3000]
LINE_ERRORS = ["framing", "parity", "break"]

SILENT = bytearray([0])
ANSWER = bytearray([3])


def answer(*values, delay=0):
    """The instrument's answer; values are what the model takes from the input."""
    return bytearray([3 | (delay << 3)] + list(values))


def literal(data, delay=0):
    return bytearray([2 | (delay << 3), len(data)] + list(data))


def echo(more=(), delay=0):
    return bytearray([1 | (delay << 3), len(more)] + list(more))


def count_bytes(count, words=3):
    return [(count >> (8 * i)) & 0xFF for i in range(words)]


class Script:
    def __init__(self, word_cnt=3, avg=1, poll_mode=1, advice=True, picks=None):
        # One selector byte per record field, in setUpRecord's order; 0 picks
        # the first usual value.
        p = {"comPort": 0, "baudCode": 0, "subSample": 0, "convCycles": 0,
             "wordCnt": 0 if word_cnt == 3 else 1, "avgCount": {1: 0, 2: 1, 4: 2}[avg],
             "pollMode": 0 if poll_mode == 1 else 1, "pollChan": 0, "scanChan": 0,
             "inQueueSize": 0, "modeRegHi": 0, "modeRegMid": 0, "adModeMid": 0, "divideBy": 0,
             "rateReload": 0, "digOut": 0, "dac1volts": 1, "dac2volts": 2, "gain": 0,
             "offsetCount": 0, "scanInterval": 1, "ChanChgFlg": 0, "echoCount": 0}
        if picks:
            p.update(picks)
        self.words = word_cnt
        self.avg = avg
        self.restart = p["ChanChgFlg"] == 0  # the usual value 1: the average restarts
        self.b = bytearray(p.values())
        self.b.append(1 if advice else 0)

    def op(self, name, *args):
        if name == "ClearVoltageArray":
            self.restart = True
        self.b.append(OP[name])
        for a in args:
            self.b.extend(a if isinstance(a, (list, bytes, bytearray)) else [a])
        return self

    def delivery(self, kind, amount=1, packet=62, phase=0, jitter=0, seed=0):
        """From now the adapter hands bytes on by this rule: kind is pass-through,
        latency-timer (amount: ms) or idle-flush (amount: characters); phase in
        256ths of the timer."""
        rule = 0
        if kind != "pass-through":
            rule = {"latency-timer": 1, "idle-flush": 2}[kind] + 3 * (amount - 1)
        return self.op("line event", ADAPTER_EVENTS, rule, PACKETS.index(packet), phase,
                       JITTERS.index(jitter), seed)

    def line_error(self, after_us, value, kind):
        """A byte with a line error comes off the line after_us from now."""
        return self.op("line event", ADAPTER_EVENTS + 1, list(struct.pack("<H", after_us // 10)),
                       value, LINE_ERRORS.index(kind))

    def lose(self, after_us, count):
        """The receiver loses the next count bytes from after_us on."""
        return self.op("line event", ADAPTER_EVENTS + 2, list(struct.pack("<H", after_us // 10)),
                       count - 1)

    def mark_line_errors(self, on):
        return self.op("line event", ADAPTER_EVENTS + 3, 1 if on else 0)

    def reading(self, count):
        """The conversions one GetConversion takes."""
        n = 2 if self.restart else 1
        self.restart = False
        out = bytearray()
        for _ in range(n):
            out += self.conversion(count)
        return out

    def conversion(self, count, delay=0):
        return answer(*count_bytes(count, self.words), delay=delay)

    def sign_on(self, mode=0, level=0, zero=100, ref=8388708):
        self.op("SignOn", mode, level)
        self.b += ANSWER        # the wake-up 0 is answered with 3
        self.b += SILENT        # 136
        self.b += ANSWER        # the speed code, echoed
        if mode == 1:
            return self
        self.mode_load()
        return self.calibration(zero, ref)

    def mode_load(self):
        self.b += SILENT        # the lone 0 before the mode load
        self.b += SILENT        # (modeRegHi, modeRegMid)
        self.b += SILENT        # (convCycles, rateReload)
        self.b += ANSWER        # (divideBy, 0) = (0, 0): the mode echo
        self.b += SILENT        # (0, 0)
        self.b += SILENT * 5    # the scan-interval packets
        return self

    def calibration(self, zero=100, ref=8388708):
        self.b += SILENT        # channel 7
        # A discarded reading (two while the average restarts), then N.
        for _ in range(self.avg + (2 if self.restart else 1)):
            self.b += self.conversion(zero)
        self.restart = False
        self.b += SILENT        # channel 6
        for _ in range(self.avg + 1):
            self.b += self.conversion(ref)
        self.b += SILENT        # the working channel
        return self

    def scan(self, token_pick=0, records=5, interval_ms=16, values=(0x1234,)):
        self.op("StartScanning", token_pick, 0)
        extra = 1 if token_pick in (2, 3) else 0
        rec = []
        for i in range(records):
            rec += count_bytes(values[i % len(values)], self.words) + [i] * extra
        self.b += ANSWER + bytearray([records, interval_ms - 1] + rec)
        return self

    def write(self, name):
        with open(os.path.join(HERE, "corpus", "reply", "seed-" + name), "wb") as f:
            f.write(bytes(self.b))


def reply_seeds():
    s = Script()
    s.sign_on()
    s.op("ClearVoltageArray")
    s.op("GetConversion", s.reading(0x123456))
    s.op("GetConversion", s.conversion(0x123460))
    s.op("Gconv")
    s.op("GetVoltage", s.conversion(0x100))
    s.op("SetChanCode", SILENT)
    s.op("SetDigOut", SILENT)
    s.op("GetDigIn", 0, answer(0x5A))
    s.op("GetDigIn", 1, answer(0xC8))
    s.op("GetDigIn", 2)
    s.op("ChangeAnalogOutput", 0, SILENT, SILENT)
    s.op("ChangeAnalogOutput", 1, SILENT, SILENT)
    s.op("ChangeAnalogOutput", 2)
    s.op("GetVer", answer(17))
    s.op("GetCheckSum", answer(0))
    s.op("SendADMode", answer(), SILENT, literal([0, 128, 2]))
    s.op("EchoTest", ANSWER)
    s.op("EchoTest", literal([7]))
    s.op("CheckScanTime", 1)
    s.op("CheckScanTime", 2)
    s.op("RemFromBuffer", [0, 0, 0, 0])
    s.op("CloseDevice", answer(), SILENT)
    s.write("session")

    s = Script()
    s.sign_on()
    s.op("CheckScanTime", 1)
    s.sign_on()
    s.op("record change", 0, 1)  # pollMode 0
    s.op("SetChanCode", SILENT)
    s.op("ClearVoltageArray")
    s.restart = False  # the scan readings below come from the stream
    s.scan(records=20, values=(100, 200, 300, 400))
    for _ in range(6):
        s.op("GetNumScansInBuffer")
        s.op("GetOneScan")
    s.op("GetVoltage")
    s.op("GetVoltage")
    s.op("StopScanning", answer())
    s.op("record change", 0, 0)  # pollMode 1
    s.write("scan")

    s = Script()
    s.sign_on()
    s.scan(token_pick=2, records=3)  # 140: firstScan, records of 4 bytes
    for _ in range(5):
        s.op("GetOneScan")
    s.op("StopScanning", answer())
    s.scan(token_pick=3, records=3)  # 141
    s.op("GetNumScansInBuffer")
    s.op("GetOneScan")
    s.op("StopScanning", SILENT)
    s.write("scan-tokens")

    s = Script()
    s.sign_on(mode=1)
    s.b += SILENT
    s.op("SignOn", 0, 0)  # continues at the mode load
    s.mode_load()
    s.calibration()
    s.write("sync-only-then-full")

    s = Script()
    s.sign_on(level=1)
    s.op("GetConversion", s.conversion(5))
    s.op("ChangeAnalogOutput", 0, SILENT, SILENT)
    s.op("SignOn", 0, 2)
    s.b += SILENT * 12   # nothing answers: ten tries, then failure exit A
    s.op("GetConversion", SILENT)
    s.write("log-levels")

    s = Script(word_cnt=2, avg=4)
    s.sign_on(zero=10, ref=40000)
    s.op("ClearVoltageArray")
    for v in (1000, 1010, 1014, 1020, 1030):
        s.op("GetConversion", s.reading(v))
    s.op("SysCal")
    s.calibration(zero=10, ref=40000)
    s.write("word-count-2")

    s = Script()
    s.op("SignOn", 0, 0)
    s.write("silent-instrument")

    s = Script()
    s.sign_on()
    s.scan(records=10)
    s.op("GetOneScan")
    s.op("line event", 2)  # hang-up
    s.op("GetOneScan")
    s.op("GetNumScansInBuffer")
    s.op("StopScanning", SILENT)
    s.op("GetVer", SILENT)
    s.op("CloseDevice", SILENT, SILENT)
    s.op("line event", 3)  # replug
    s.sign_on()
    s.write("hang-up-mid-scan")

    s = Script()
    s.sign_on()
    s.op("GetConversion", echo([0x34, 0x12], delay=1))    # cut reply
    s.op("GetConversion", literal([128, 1, 2, 3]))         # wrong echo
    s.op("GetConversion", answer(1, 2, 3, delay=31))  # late
    s.op("line event", 0, 3, 0x55, 0x55, 0x55)             # stray bytes
    s.op("GetConversion", s.conversion(77))
    s.op("GetConversion", [7, 1, 2, 3])                    # a late answer
    s.op("GetConversion", [6, 8, 0x81, 0x55, 0, 1, 2, 3, 4, 5, 10])  # noise
    s.op("line event", 5, 0xAB)                            # a flood
    s.op("GetNumScansInBuffer")
    s.op("GetOneScan")
    s.op("StopScanning", [5])                              # writes stall
    s.op("GetVer", [4])                                    # hang-up at once
    s.write("bad-replies")

    s = Script()
    s.sign_on()
    s.op("SendADMode", answer(), SILENT, literal([0xE0, 128, 2]))  # high bits masked
    s.op("SendADMode", answer(), SILENT, literal([0, 129, 2]))
    s.op("SendADMode", literal([131]))
    s.op("SendADMode", SILENT)
    s.op("GetCheckSum", literal([135, 135]))
    s.op("GetCheckSum", literal([135]))
    s.op("GetCheckSum", literal([134, 1]))
    s.op("GetVer", literal([134]))
    s.op("GetVer", literal([135, 1]))
    s.op("GetDigIn", 1, literal([142, 16, 159]))
    s.op("GetDigIn", 1, literal([143, 16, 159]))
    s.op("GetDigIn", 0, literal([128]))
    s.op("EchoTest", literal([0]))
    s.op("EchoTest", SILENT)
    s.write("command-failures")

    s = Script()
    s.delivery("latency-timer", 16)
    s.sign_on()
    s.op("ClearVoltageArray")
    s.op("GetConversion", s.reading(0x123456))
    s.op("GetVer", answer(17))
    s.op("EchoTest", ANSWER)
    s.op("GetDigIn", 1, answer(0xC8))
    s.op("record change", 0, 1)  # pollMode 0
    s.scan(records=12, interval_ms=10, values=(100, 200, 300))
    for _ in range(6):
        s.op("GetOneScan")
    s.op("StopScanning", answer())
    s.write("latency-timer-16ms")

    s = Script()
    s.delivery("latency-timer", 1, packet=8, phase=128)
    s.sign_on()
    s.op("record change", 0, 1)
    s.scan(token_pick=2, records=10, interval_ms=2, values=(0x10203, 0x40506))
    for _ in range(4):
        s.op("GetNumScansInBuffer")
        s.op("GetOneScan")
    s.op("StopScanning", answer())
    s.delivery("latency-timer", 32, packet=64, jitter=3000, seed=7)
    s.op("GetConversion", s.reading(0x200))
    s.write("latency-timer-packets")

    s = Script(word_cnt=2)
    s.delivery("idle-flush", 4)
    s.sign_on(zero=10, ref=40000)
    s.op("GetConversion", s.reading(0x4321))
    s.op("GetCheckSum", answer(0))
    s.delivery("idle-flush", 16, packet=3)
    s.op("GetConversion", s.conversion(0x4322))
    s.op("record change", 0, 1)
    s.scan(records=8, interval_ms=1)
    s.op("GetOneScan")
    s.op("GetOneScan")
    s.op("StopScanning", answer())
    s.write("idle-flush")

    s = Script()
    s.sign_on()
    s.lose(0, 1)                                    # the echo of the next request
    s.op("GetConversion", s.reading(0x1000), echo())  # the fence byte echoed
    s.line_error(0, 0x55, "framing")                # a bad byte before the request
    s.op("GetConversion", s.conversion(0x1001))
    s.line_error(1500, 0x81, "parity")              # inside the reply
    s.op("GetConversion", s.conversion(0x1002))
    s.line_error(0, 0, "break")
    s.op("GetVer", answer(17))
    s.mark_line_errors(False)
    s.line_error(0, 0x34, "framing")
    s.op("GetConversion", s.conversion(0x1003))
    s.lose(1000, 2)                                 # the version and what follows
    s.op("GetVer", answer(17), echo())
    s.op("line event", 4, list(struct.pack("<H", 4000)))  # 4 s pass
    s.op("EchoTest", ANSWER)
    s.write("line-errors-and-losses")

    s = Script()
    s.delivery("latency-timer", 16)
    s.mark_line_errors(False)
    s.sign_on()
    s.op("record change", 0, 1)
    s.scan(records=10, interval_ms=20)
    s.line_error(30000, 0xFF, "framing")
    s.lose(70000, 1)
    for _ in range(6):
        s.op("GetOneScan")
    s.op("GetNumScansInBuffer")
    s.op("StopScanning", answer())
    s.write("scan-behind-adapter-with-faults")


# ---- configuration files ----

GOOD = ["1", "129", "3", "6", "170", "4",
        "5", "2", "COM4", "2000", "0", "9", "1.5", "110.5", "131",
        "0", "0", "0", "0",
        "0", "0", "6",
        "10", "20", "30", "0.25", "8", "0",
        "1.25", "2.5", "3", "TEXT", "0", "0", "0", "0",
        "0.5", "4", "86"]
LINE_ENDS = [6, 15, 19, 22, 28, 36, 39]


def build(positions, eol="\r\n"):
    text, line = "", 0
    for i, p in enumerate(positions):
        text += p
        if line < len(LINE_ENDS) and i + 1 == LINE_ENDS[line]:
            text += eol
            line += 1
        elif i + 1 < len(positions):
            text += ","
    return text


def config_seeds():
    files = {
        "good": build(GOOD),
        "sample": open(os.path.join(HERE, "..", "..", "demo", "Q417.cfg"), newline="").read(),
        "lone-cr": build(GOOD, "\r"),
        "lone-lf": build(GOOD, "\n"),
        "each-on-its-own-line": "".join(p + "\r\n" for p in GOOD),
        "trailing-text": build(GOOD) + "garbage,\"\r\n1e999\r\n",
        "empty": "",
        "ends-after-25": build(GOOD[:25]),
        "rest-of-line-commas": build(GOOD[:5] + ["4,99,98"] + GOOD[6:]),
    }
    edits = {
        "com10": (9, "COM10"), "comx": (9, "COMX"), "lone-3": (9, "3"),
        "quoted-com": (9, "\"COM3\""), "queue-0": (10, "0"), "queue-100000": (10, "100000"),
        "queue-minus": (10, "-5"), "half-even": (5, "160.5"), "half-odd": (5, "161.5"),
        "byte-256": (23, "256"), "byte-minus-1": (23, "-1"), "int16-over": (1, "32768"),
        "int32-over": (16, "2147483648"), "double-over": (26, "1e400"),
        "single-over": (29, "-1e999"), "int32-half": (38, "2147483647.5"),
        "exponent-d": (26, "2.5D-3"), "text-lower": (32, "text"), "text-quoted-comma": (32, "\"TE,XT\""),
        "empty-item": (12, ""), "remark": (15, "130 ; mode byte, reloaded"),
        "blanks": (4, "   1"), "space-letter": (4, "7 x"), "hex-like": (3, "&H10"),
        "avg-count-huge": (38, "1e12"),
        "nul-byte": (3, "\0"), "unclosed-quote": (32, "\"TEXT"),
    }
    for name, (position, value) in edits.items():
        positions = list(GOOD)
        positions[position - 1] = value
        files[name] = build(positions)
    for name, text in files.items():
        with open(os.path.join(HERE, "corpus", "config", "seed-" + name), "wb") as f:
            f.write(text.encode("latin-1"))


if __name__ == "__main__":
    os.makedirs(os.path.join(HERE, "corpus", "reply"), exist_ok=True)
    os.makedirs(os.path.join(HERE, "corpus", "config"), exist_ok=True)
    reply_seeds()
    config_seeds()
