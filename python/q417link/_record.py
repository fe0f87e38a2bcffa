"""The shared parameter record and the scan-timer arithmetic that settings are
checked against before anything is sent."""

from __future__ import annotations

import ctypes
import math
from typing import Tuple

# Line rates by speed code (the record's baudCode).
LINE_RATES: Tuple[int, ...] = (9600, 4800, 2400, 1200, 600, 300)
# The inputs a reading or a scan can select: the two external inputs, the
# internal reference (5000 mV) and the internal zero.
CHANNELS: Tuple[int, ...] = (0, 1, 6, 7)

# The converter settings every Instrument signs on with.
SUB_SAMPLE = 160
CONV_CYCLES = 2
WORD_COUNT = 3

_i16 = ctypes.c_int16
_i32 = ctypes.c_int32
_u8 = ctypes.c_uint8
_f32 = ctypes.c_float
_f64 = ctypes.c_double


class DeviceParams(ctypes.Structure):
    """The shared parameter record: 41 fields, each aligned to its own size
    but to no more than 4 bytes (148 bytes in all), in the header's order."""

    _pack_ = 4
    _fields_ = [
        ("comPort", _i16),
        ("scanInterval", _f64),
        ("numChannels", _i16),
        ("tScan", _i16),
        ("scanChan", _i16),
        ("lastDigInp", _i16),
        ("version", _i16),
        ("pollChan", _i16),
        ("subSample", _i16),
        ("lastCount", _i32),
        ("digOut", _i32),
        ("wordCnt", _i16),
        ("scanStatus", _i32),
        ("spareA", _i32),
        ("spareB", _i16),
        ("divideBy", _i16),
        ("gain", _f64),
        ("convRate", _f32),
        ("convCycles", _i16),
        ("modeRegLo", _i16),
        ("modeRegMid", _i16),
        ("modeRegHi", _i16),
        ("baudCode", _i16),
        ("dac1volts", _f32),
        ("dac2volts", _f32),
        ("dacEnable", _i16),
        ("rateReload", _i32),
        ("echoCount", _i32),
        ("offsetCount", _i32),
        ("avgCount", _i32),
        ("pollMode", _i16),
        ("inQueueSize", _i32),
        ("adModeMid", _i16),
        ("spareC", _f32),
        ("rangeBits", _f64),
        ("intervalLo", _u8),
        ("intervalMid", _u8),
        ("intervalHi", _u8),
        ("syncTries", _i32),
        ("ChanChgFlg", _i16),
        ("millivolts", _f64),
    ]


assert ctypes.sizeof(DeviceParams) == 148, "DeviceParams must be 148 bytes"


def _tick_rate(baud: int) -> float:
    return 4800.0 / float(1 << LINE_RATES.index(baud))


def effective_interval(seconds: float, baud: int = 9600) -> float:
    """The scan interval the instrument's timer runs for a requested one:
    whole ticks (after 50 us are added), at least one."""
    rate = _tick_rate(baud)
    t = (seconds + 0.00005) * rate - 1.0
    ticks = (math.floor(t) if t > 0.0 else 0.0) + 1.0
    return ticks / rate


def interval_range(baud: int = 9600) -> Tuple[float, float]:
    """The shortest and longest scan interval at a line rate, in seconds:
    one reading's conversion or transmission time, whichever is longer, and
    65535 timer ticks."""
    conversion = CONV_CYCLES * SUB_SAMPLE * 5.208333333333334e-05
    transmission = float(1 << LINE_RATES.index(baud)) * 0.0010416666666666667 * WORD_COUNT
    shortest = effective_interval(max(conversion, transmission), baud)
    longest = float(ctypes.c_float(65535.0 / float(ctypes.c_float(_tick_rate(baud)).value)).value)
    return shortest, longest


def new_record(com: int, baud: int, avg: int, interval: float) -> DeviceParams:
    """A record with the settings an Instrument signs on with."""
    r = DeviceParams()
    r.comPort = com - 1
    r.scanInterval = float(interval)
    r.subSample = SUB_SAMPLE
    r.wordCnt = WORD_COUNT
    r.gain = 1.0
    r.convCycles = CONV_CYCLES
    r.modeRegLo = 2
    r.modeRegMid = 128
    r.adModeMid = 128
    r.baudCode = LINE_RATES.index(baud)
    r.avgCount = avg
    r.pollMode = 1
    r.inQueueSize = 32767
    return r
