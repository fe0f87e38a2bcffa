"""The q417link driver library from Python, through ctypes.

Standard library only. The module finds the library by itself: the path in
the environment variable Q417LINK_LIBRARY; the installed layout around this
file (<prefix>/lib/python3/dist-packages/ next to <prefix>/lib/); a build in
build/ beside the source tree's python/ folder; then the system's search
("libq417link.so.1").

    from q417link import Instrument
    with Instrument(port="/dev/ttyUSB0") as q:      # or com=1 and a ./COM1 link
        print(q.read(), "mV")
        for r in q.scan(samples=10):
            print(r.index, r.t_s, r.count, r.millivolts)

The library holds one instrument connection per process: use one Instrument
at a time. The raw interface is there as well: DeviceParams is the record
with the library's exact layout and `lib()` the loaded library with every
export's argument and result types set.
"""

import ctypes
import os
import sys
import sysconfig
import time
from collections import namedtuple

__all__ = [
    "DeviceParams",
    "Instrument",
    "Q417Error",
    "Reading",
    "LINE_RATES",
    "lib",
    "load_library",
]

# Line rates by speed code (the record's baudCode).
LINE_RATES = (9600, 4800, 2400, 1200, 600, 300)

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

_P = ctypes.POINTER
# Every export: (name, result type, argument types).
_EXPORTS = [
    ("SetPtrs", _i16, [_P(DeviceParams), _i32, ctypes.c_char_p]),
    ("SetPortDevice", _i16, [_i16, ctypes.c_char_p]),
    ("GetLastFailure", _i32, [ctypes.c_char_p, _i32]),
    ("GetPortHandle", _i16, [_P(ctypes.c_ssize_t)]),
    ("StartScanningNow", _i16, [_i32, _i32]),
    ("GetScanSlot", _i16, [_P(ctypes.c_int64), _P(ctypes.c_int64), _P(ctypes.c_int64)]),
    ("SignOn", _i16, [_i16, _u8]),
    ("CloseDevice", None, []),
    ("GetOneScan", _i16, []),
    ("GetVoltage", _i16, []),
    ("GetConversion", _i16, []),
    ("Gconv", None, []),
    ("ClearVoltageArray", _i16, []),
    ("SysCal", _i16, []),
    ("OffsetCal", _i16, []),
    ("FullScaleCal", _i16, []),
    ("StartScanning", _i16, [_i32, _i32]),
    ("StopScanning", _i16, []),
    ("GetNumScansInBuffer", _i32, []),
    ("CheckScanTime", _i16, [_P(_f64), _P(_f64), _P(_f64)]),
    ("RemFromBuffer", None, [_i32]),
    ("SetChanCode", _i16, []),
    ("SetDigOut", _i16, []),
    ("GetDigIn", _i16, [_i32]),
    ("ChangeAnalogOutput", _i16, [_i16]),
    ("GetVer", _i16, []),
    ("GetCheckSum", _i16, []),
    ("SendADMode", _i16, []),
    ("EchoTest", _i16, []),
]

_SONAME = "libq417link.so.1"


def _candidates():
    here = os.path.dirname(os.path.abspath(__file__))
    env = os.environ.get("Q417LINK_LIBRARY")
    if env:
        yield env
        return
    # Installed: <prefix>/lib/python3/dist-packages/q417link.py
    libdir = os.path.normpath(os.path.join(here, "..", ".."))
    yield os.path.join(libdir, _SONAME)
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:
        yield os.path.join(libdir, multiarch, _SONAME)
    # The source tree: python/ beside build/bin/
    yield os.path.join(here, "..", "build", "bin", _SONAME)
    yield _SONAME  # the dynamic linker's own search


def load_library(path=None):
    """Loads the library (from path, or the first place that has it) and
    sets every export's argument and result types."""
    tried = []
    for candidate in [path] if path else _candidates():
        if os.sep in candidate and not os.path.exists(candidate):
            tried.append(candidate)
            continue
        try:
            handle = ctypes.CDLL(candidate)
        except OSError as e:
            tried.append("%s (%s)" % (candidate, e))
            continue
        for name, result, args in _EXPORTS:
            fn = getattr(handle, name)
            fn.restype = result
            fn.argtypes = args
        return handle
    raise OSError("libq417link not found; tried: " + "; ".join(tried))


_lib = None


def lib():
    """The loaded library, loading it at the first call."""
    global _lib
    if _lib is None:
        _lib = load_library()
    return _lib


class Q417Error(Exception):
    """A call that failed: the operation, its status, and for a sign-on the
    library's account of why (GetLastFailure) and the system error code."""

    def __init__(self, what, status, failure="", code=0):
        text = "%s failed (status %d)" % (what, status)
        if failure:
            text += ": " + failure
        super().__init__(text)
        self.what = what
        self.status = status
        self.failure = failure
        self.code = code


Reading = namedtuple("Reading", "index t_s count millivolts")


class Instrument:
    """One instrument: signs on, reads, scans and closes.

    port: a device path (e.g. "/dev/ttyUSB0"), or None to use the COM<com>
    name (a COM<com> entry in the current directory, else /dev/ttyS<com-1>).
    baud: the line rate; avg: readings in the running average; interval:
    the scan interval in seconds (the instrument runs it in whole ticks;
    `interval` holds the real one after sign-on).
    """

    def __init__(self, port=None, com=1, baud=9600, avg=1, interval=1.0, library=None):
        if baud not in LINE_RATES:
            raise ValueError("baud must be one of %s" % (LINE_RATES,))
        if not 1 <= com <= 16:
            raise ValueError("com must be 1..16")
        if not 1 <= avg <= 102:
            raise ValueError("avg must be 1..102")
        self._lib = library if library is not None else lib()
        self.port = port
        self.com = com
        # The record lives as long as this object, at a fixed address.
        self.record = DeviceParams()
        r = self.record
        r.comPort = com - 1
        r.scanInterval = float(interval)
        r.subSample = 160
        r.wordCnt = 3
        r.gain = 1.0
        r.convCycles = 2
        r.modeRegLo = 2
        r.modeRegMid = 128
        r.adModeMid = 128
        r.baudCode = LINE_RATES.index(baud)
        r.avgCount = avg
        r.pollMode = 1
        r.inQueueSize = 32767
        self._advice = ctypes.create_string_buffer(64)
        self._signed_on = False
        self._scanning = False

    # -- connection --

    def sign_on(self, debug=0):
        """Opens the port, finds and programs the instrument and calibrates.
        Raises Q417Error with the library's reason on failure."""
        L = self._lib
        # A device given here, or none: then the COM name (an earlier
        # registration for this port index is removed).
        L.SetPortDevice(self.record.comPort, os.fsencode(self.port) if self.port else None)
        L.SetPtrs(ctypes.byref(self.record), 0, self._advice)
        status = L.SignOn(0, debug)
        if status != 0:
            text = ctypes.create_string_buffer(1024)
            code = L.GetLastFailure(text, len(text))
            L.CloseDevice()
            raise Q417Error("sign-on", status, text.value.decode(errors="replace"), code)
        self._signed_on = True
        L.ClearVoltageArray()
        return self

    def close(self):
        """Stops a scan still running and closes the device."""
        if self._scanning:
            self._stop_scan()
        if self._signed_on:
            self._lib.CloseDevice()
            self._signed_on = False

    def __enter__(self):
        return self.sign_on()

    def __exit__(self, *exc):
        self.close()
        return False

    # -- results --

    @property
    def interval(self):
        """The scan interval the instrument runs, in seconds."""
        return self.record.scanInterval

    def version(self):
        self._check("version", self._lib.GetVer())
        return self.record.version

    def port_handle(self):
        """The open port's file descriptor (a HANDLE on Windows), for waiting
        on it with select or poll only; None while no port is open. The
        library reads ahead: wait only when no whole record is waiting."""
        handle = ctypes.c_ssize_t(-1)
        return handle.value if self._lib.GetPortHandle(ctypes.byref(handle)) == 0 else None

    def checksum_ok(self):
        return self._lib.GetCheckSum() == 0

    def read(self, channel=None):
        """One averaged polled reading, in millivolts."""
        if channel is not None:
            self.record.pollChan = channel
            self._check("channel select", self._lib.SetChanCode())
            self._lib.ClearVoltageArray()
        self._check("reading", self._lib.GetConversion())
        return self.record.millivolts

    def scan(self, samples=None, seconds=None, channel=0):
        """Yields Reading(index, t_s, count, millivolts) for each scan record:
        `samples` records, or `seconds` of instrument time (seconds over the
        interval records), or until the caller stops (Ctrl-C, break). The
        instrument is stopped however the loop ends."""
        L, r = self._lib, self.record
        if samples is None and seconds is not None:
            samples = int(seconds / r.scanInterval + 1e-9)
        r.scanChan = channel
        r.pollMode = 0
        L.SetChanCode()
        L.ClearVoltageArray()
        r.scanStatus = 0
        status = L.StartScanning(139, 0)
        self._scanning = True
        if status != 0:
            self._stop_scan()
            raise Q417Error("scan start", status)
        nap = min(0.02, r.scanInterval / 4)
        index = 0
        try:
            while samples is None or index < samples:
                queued = L.GetNumScansInBuffer()
                if queued < 0:
                    raise Q417Error(
                        "scan (receive queue overflow)" if r.scanStatus == 3 else "scan", -1
                    )
                if queued == 0:
                    time.sleep(nap)
                    continue
                for _ in range(queued):
                    if samples is not None and index >= samples:
                        break
                    status = L.GetOneScan()
                    if status != 0:
                        raise Q417Error("scan reading", status)
                    L.Gconv()
                    yield Reading(index, index * r.scanInterval, r.lastCount, r.millivolts)
                    index += 1
        finally:
            self._stop_scan()

    def _stop_scan(self):
        L = self._lib
        for _ in range(3):
            if L.StopScanning() == 0:
                break
        self.record.pollMode = 1
        L.SetChanCode()
        self._scanning = False

    @staticmethod
    def _check(what, status):
        if status != 0:
            raise Q417Error(what, status)


if __name__ == "__main__":
    # python3 q417link.py [PORT]: version and one reading.
    with Instrument(port=sys.argv[1] if len(sys.argv) > 1 else None) as q:
        print("version", q.version())
        print("%.4f mV" % q.read())
