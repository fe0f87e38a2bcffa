"""Instrument: sign-on, readings, device commands, scans and close."""

from __future__ import annotations

import asyncio
import ctypes
import math
import os
import sys
from types import TracebackType
from typing import (
    TYPE_CHECKING,
    AsyncIterator,
    Iterator,
    List,
    NamedTuple,
    Optional,
    Type,
)

from . import _arrays
from ._errors import Q417Error
from ._library import pool
from ._record import CHANNELS, LINE_RATES, effective_interval, interval_range, new_record
from ._scan import ScanRun, poll_supported

if TYPE_CHECKING:
    import numpy
    from numpy.typing import NDArray


class Reading(NamedTuple):
    """One record of the classic scan: its slot (the scan intervals since the
    scan started, as q417cli's index: a lost record leaves its index out), its
    instrument time (slot x interval), the count and the millivolts."""

    # index and count shadow tuple's methods of those names, as their
    # fields always have.
    index: int  # type: ignore[assignment]
    t_s: float
    count: int  # type: ignore[assignment]
    millivolts: float


class Instrument:
    """One instrument: signs on, reads, commands, scans and closes.

    port: a device path (e.g. "/dev/ttyUSB0"), or None to use the COM<com>
    name (a COM<com> entry in the current directory, else /dev/ttyS<com-1>).
    baud: the line rate; avg: readings in the running average; interval: the
    scan interval in seconds (the instrument runs it in whole timer ticks;
    `interval` holds the one it runs). Settings out of range raise ValueError
    before any port is touched.

    As a context manager (with, or async with) it signs on at the start and,
    however the block ends, stops a scan still running and closes the device.
    """

    def __init__(
        self,
        port: Optional[str] = None,
        com: int = 1,
        baud: int = 9600,
        avg: int = 1,
        interval: float = 1.0,
        library: Optional[ctypes.CDLL] = None,
    ) -> None:
        if baud not in LINE_RATES:
            raise ValueError("baud must be one of %s" % (LINE_RATES,))
        if not isinstance(com, int) or not 1 <= com <= 16:
            raise ValueError("com must be 1..16")
        if not isinstance(avg, int) or not 1 <= avg <= 102:
            raise ValueError("avg must be 1..102")
        shortest, longest = interval_range(baud)
        if not (isinstance(interval, (int, float)) and math.isfinite(interval)):
            raise ValueError("interval must be a number of seconds")
        runs = effective_interval(float(interval), baud)
        if not shortest <= runs <= longest:
            raise ValueError(
                "interval %g s is outside the scan timer's range at %d baud, %.6g to %.6g s"
                % (interval, baud, shortest, longest)
            )
        self.port = port
        self.com = com
        self.baud = baud
        self.avg = avg
        # The record lives as long as this object, at a fixed address.
        self.record = new_record(com, baud, avg, interval)
        self._given_library = library
        self._lib: Optional[ctypes.CDLL] = None
        self._advice = ctypes.create_string_buffer(64)
        self._signed_on = False
        self._scan: Optional[ScanRun] = None
        self._lost = 0

    # -- connection --

    def sign_on(self, debug: int = 0) -> "Instrument":
        """Opens the port, finds and programs the instrument and calibrates.
        Raises Q417Error with the library's reason on failure."""
        if self._signed_on:
            self.close()
        if self._lib is None:
            self._lib = self._given_library if self._given_library is not None else pool.acquire()
        L = self._lib
        # A device given here, or none: then the COM name (an earlier
        # registration for this port index is removed).
        L.SetPortDevice(self.record.comPort, os.fsencode(self.port) if self.port else None)
        L.SetPtrs(ctypes.byref(self.record), 0, self._advice)
        status = int(L.SignOn(0, debug))
        if status != 0:
            text = ctypes.create_string_buffer(1024)
            code = int(L.GetLastFailure(text, len(text)))
            L.CloseDevice()
            self._release()
            raise Q417Error("SignOn", status, text.value.decode(errors="replace"), code)
        self._signed_on = True
        L.ClearVoltageArray()
        return self

    def close(self) -> None:
        """Stops a scan still running and closes the device."""
        try:
            if self._scan is not None:
                self._scan.stop()
            if self._signed_on and self._lib is not None:
                self._lib.CloseDevice()
        finally:
            self._signed_on = False
            self._release()

    def _release(self) -> None:
        if self._lib is not None and self._given_library is None:
            pool.release(self._lib)
            self._lib = None

    def __enter__(self) -> "Instrument":
        return self.sign_on()

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()

    async def __aenter__(self) -> "Instrument":
        # A sign-on takes seconds: in a worker thread, so that the event loop
        # (and another instrument on it) goes on meanwhile.
        await asyncio.get_running_loop().run_in_executor(None, self.sign_on)
        return self

    async def __aexit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        await asyncio.get_running_loop().run_in_executor(None, self.close)

    # -- state --

    @property
    def signed_on(self) -> bool:
        return self._signed_on

    @property
    def library(self) -> Optional[ctypes.CDLL]:
        """The loaded library this instrument uses while signed on."""
        return self._lib

    @property
    def interval(self) -> float:
        """The scan interval the instrument runs, in seconds."""
        return float(self.record.scanInterval)

    @property
    def scanning(self) -> bool:
        return self._scan is not None

    @property
    def device(self) -> str:
        """The device the port resolves to: the path given, or what the
        COM<n> name leads to."""
        if sys.platform == "win32":
            return self.port if self.port else "\\\\.\\COM%d" % self.com
        path = self.port
        if not path:
            local = "COM%d" % self.com
            path = local if os.path.lexists(local) else "/dev/ttyS%d" % (self.com - 1)
        return os.path.realpath(path) if os.path.islink(path) else path

    def port_handle(self) -> Optional[int]:
        """The open port's file descriptor (a HANDLE on Windows), for waiting
        on it with select or poll only; None while no port is open. The
        library reads ahead: wait only when no whole record is waiting."""
        if self._lib is None:
            return None
        handle = ctypes.c_ssize_t(-1)
        return handle.value if int(self._lib.GetPortHandle(ctypes.byref(handle))) == 0 else None

    def _wait_handle(self) -> Optional[int]:
        return self.port_handle() if poll_supported() else None

    def _library(self) -> ctypes.CDLL:
        if not self._signed_on or self._lib is None:
            raise RuntimeError("the instrument is not signed on: sign_on() first, or use it "
                               "in a with block")
        return self._lib

    def _need_idle(self) -> ctypes.CDLL:
        L = self._library()
        if self._scan is not None:
            raise RuntimeError("a scan is running: end it (leave its loop, or close its "
                               "generator) first")
        return L

    def _check(self, call: str, status: int) -> None:
        if status != 0:
            raise Q417Error(call, status)

    # -- readings --

    def read(self, channel: Optional[int] = None) -> float:
        """One averaged polled reading, in millivolts; with a channel, that
        input is selected first (and the average starts afresh)."""
        L = self._need_idle()
        if channel is not None:
            if channel not in CHANNELS:
                raise ValueError("channel must be one of %s" % (CHANNELS,))
            self.record.pollChan = channel
            self._check("SetChanCode", int(L.SetChanCode()))
            L.ClearVoltageArray()
        status = int(L.GetConversion())
        if status != 0:
            advice = self._advice.value.decode(errors="replace")
            self._advice.value = b""
            raise Q417Error("GetConversion", status,
                            "the reading failed" + ("; " + advice if advice else ""))
        return float(self.record.millivolts)

    # -- device commands --

    def set_digital_out(self, value: int) -> None:
        """Sets the 8-bit digital output port to value, 0..255."""
        if not isinstance(value, int) or not 0 <= value <= 255:
            raise ValueError("digital output value must be 0..255")
        L = self._need_idle()
        self.record.digOut = value
        self._check("SetDigOut", int(L.SetDigOut()))

    def digital_in(self, checked: bool = True) -> int:
        """Reads the digital input port (0..255). checked: the request whose
        reply carries a check byte (the library's GetDigIn(142)); False asks
        as the classic hosts do, GetDigIn(128)."""
        L = self._need_idle()
        self._check("GetDigIn", int(L.GetDigIn(142 if checked else 128)))
        return int(self.record.lastDigInp) & 0xFF

    def set_analog_out(self, dac: int, volts: float) -> None:
        """Sets analog output dac (1 or 2) to volts, 0 to 5 V (14 bits)."""
        if dac not in (1, 2):
            raise ValueError("dac must be 1 or 2")
        if not isinstance(volts, (int, float)) or not 0.0 <= volts <= 5.0:
            raise ValueError("volts must be 0 to 5")
        L = self._need_idle()
        if dac == 1:
            self.record.dac1volts = volts
        else:
            self.record.dac2volts = volts
        self._check("ChangeAnalogOutput", int(L.ChangeAnalogOutput(dac)))

    def calibrate(self) -> None:
        """Measures the offset on the internal zero and the gain on the
        internal reference again (the library's SysCal); the running average
        starts afresh."""
        L = self._need_idle()
        status = int(L.SysCal())
        L.ClearVoltageArray()
        self._check("SysCal", status)

    @property
    def version(self) -> int:
        """The instrument's version byte (asked at each use)."""
        L = self._need_idle()
        self._check("GetVer", int(L.GetVer()))
        return int(self.record.version) & 0xFF

    @property
    def checksum_ok(self) -> bool:
        """Whether the instrument's check byte agrees with the sum of every
        byte received since the last check (asked at each use)."""
        L = self._need_idle()
        status = int(L.GetCheckSum())
        if status not in (0, 1):
            raise Q417Error("GetCheckSum", status)
        return status == 0

    # -- scans --

    @property
    def scan_lost(self) -> int:
        """The records known lost so far in the current or the last scan."""
        return self._lost

    @staticmethod
    def _check_scan_args(
        channel: int, samples: Optional[int] = None, seconds: Optional[float] = None
    ) -> None:
        if channel not in CHANNELS:
            raise ValueError("channel must be one of %s" % (CHANNELS,))
        if samples is not None and (not isinstance(samples, int) or samples < 1):
            raise ValueError("samples must be 1 or more")
        if seconds is not None and not (isinstance(seconds, (int, float)) and seconds > 0):
            raise ValueError("seconds must be more than 0")

    def _run(self, channel: int, samples: Optional[int], seconds: Optional[float]) -> ScanRun:
        run = ScanRun(self, channel, samples, seconds)
        self._lost = 0
        return run

    def _fill(self, run: ScanRun, out: "NDArray[numpy.void]") -> int:
        """Fills out with records as they come; returns how many (all of
        out, or fewer where the scan ended)."""
        n = 0
        size = len(out)

        def put(slot: int, t_s: float, count: int, mv: float) -> None:
            nonlocal n
            out[n] = (slot, t_s, count, mv)
            n += 1

        while n < size and run.active:
            if run.take(put, size - n) == 0 and run.active:
                run.wait()
            self._lost = run.lost
        return n

    def scan(
        self, samples: Optional[int] = None, seconds: Optional[float] = None, channel: int = 0
    ) -> Iterator[Reading]:
        """Yields a Reading for each scan record: `samples` records, or
        `seconds` of instrument time (the first to end), or until the caller
        stops (Ctrl-C, break, close()). Needs no numpy. The instrument is
        stopped however the loop ends."""
        self._check_scan_args(channel, samples, seconds)
        return self._readings(channel, samples, seconds)

    def _readings(
        self, channel: int, samples: Optional[int], seconds: Optional[float]
    ) -> Iterator[Reading]:
        run = self._run(channel, samples, seconds)
        taken: List[Reading] = []

        def put(slot: int, t_s: float, count: int, mv: float) -> None:
            taken.append(Reading(slot, t_s, count, mv))

        run.start()
        try:
            while run.active:
                if run.take(put, 64) == 0 and run.active:
                    run.wait()
                self._lost = run.lost
                for reading in taken:
                    yield reading
                taken.clear()
        finally:
            run.stop()

    def scan_array(
        self,
        samples: Optional[int] = None,
        seconds: Optional[float] = None,
        channel: int = 0,
        out: "Optional[NDArray[numpy.void]]" = None,
    ) -> "NDArray[numpy.void]":
        """Scans `samples` records, or `seconds` of instrument time (the
        first to end), into a structured array (fields slot, t_s, count, mv;
        see scan_dtype()) allocated once, or into `out`, an array of that
        dtype that the caller allocated (then up to len(out) records).
        Returns the part filled: shorter than asked where records were lost
        within `seconds`."""
        self._check_scan_args(channel, samples, seconds)
        if out is not None:
            np = _arrays.need("numpy", "scan_array")
            if not isinstance(out, np.ndarray) or out.dtype != _arrays.scan_dtype():
                raise ValueError("out must be a numpy array of q417link.scan_dtype()")
            if out.ndim != 1 or not out.flags.writeable:
                raise ValueError("out must be a writeable one-dimensional array")
            if samples is None or samples > len(out):
                samples = len(out)
        elif samples is None and seconds is None:
            raise ValueError("scan_array needs samples, seconds or out")
        else:
            _arrays.need("numpy", "scan_array")
        run = self._run(channel, samples, seconds)
        size = samples if samples is not None else 0
        if run.slots is not None:
            size = run.slots if samples is None else min(samples, run.slots)
        array = out if out is not None else _arrays.new_scan_array(size, "scan_array")
        n = 0
        if size > 0:
            run.start()
            try:
                n = self._fill(run, array[:size])
            finally:
                run.stop()
        filled: "NDArray[numpy.void]" = array[:n]
        return filled

    def scan_blocks(
        self, block: int, channel: int = 0, seconds: Optional[float] = None
    ) -> Iterator["NDArray[numpy.void]"]:
        """Yields scan arrays of exactly `block` records (a new array each)
        until the scan ends: after `seconds` of instrument time (the last
        block may be shorter), or when the caller stops (Ctrl-C, break,
        close()). Waits on the port and never spins."""
        self._check_block(block, channel, seconds, "scan_blocks")
        return self._blocks(block, channel, seconds)

    def _blocks(
        self, block: int, channel: int, seconds: Optional[float]
    ) -> Iterator["NDArray[numpy.void]"]:
        run = self._run(channel, None, seconds)
        run.start()
        try:
            while run.active:
                array = _arrays.new_scan_array(block, "scan_blocks")
                n = self._fill(run, array)
                if n:
                    yield array if n == block else array[:n]
        finally:
            run.stop()

    def ascan_blocks(
        self, block: int, channel: int = 0, seconds: Optional[float] = None
    ) -> AsyncIterator["NDArray[numpy.void]"]:
        """scan_blocks for asyncio: `async for block in q.ascan_blocks(n)`. It
        waits with the event loop's add_reader on the port's descriptor, so
        other tasks (another instrument) run meanwhile. Cancelling the task
        or leaving the loop stops the scan."""
        self._check_block(block, channel, seconds, "ascan_blocks")
        return self._ablocks(block, channel, seconds)

    async def _ablocks(
        self, block: int, channel: int, seconds: Optional[float]
    ) -> AsyncIterator["NDArray[numpy.void]"]:
        run = self._run(channel, None, seconds)
        try:
            # The start and the stop wait for the instrument's echo: in a
            # worker thread, so that the event loop goes on meanwhile.
            await run.start_async()
            while run.active:
                array = _arrays.new_scan_array(block, "ascan_blocks")
                n = 0

                def put(slot: int, t_s: float, count: int, mv: float) -> None:
                    nonlocal n
                    array[n] = (slot, t_s, count, mv)
                    n += 1

                while n < block and run.active:
                    if run.take(put, block - n) == 0 and run.active:
                        await run.wait_async()
                    self._lost = run.lost
                if n:
                    yield array if n == block else array[:n]
                # Records that were all in already take no wait: the other
                # tasks get their turn here.
                await asyncio.sleep(0)
        finally:
            await run.stop_async()

    def _check_block(self, block: int, channel: int, seconds: Optional[float], what: str) -> None:
        if not isinstance(block, int) or block < 1:
            raise ValueError("block must be 1 or more")
        self._check_scan_args(channel, None, seconds)
        _arrays.need("numpy", what)
