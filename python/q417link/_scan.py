"""One continuous scan: its start, taking the records that are in, what to
wait for before asking again, and its stop.

The waits follow the way the library hands out records. When no whole
record is in, the wait is on the port's descriptor until bytes arrive and
then, if they were not yet a whole record, for the rest of a record and the
silence after it; so the library takes each record in as it comes and knows
when it came. No wait outlasts a second, so a stop request or an instrument
that went quiet is seen in time. Where the descriptor cannot be waited on
(Windows) a nap of a quarter of an interval, at most 20 ms, stands in for
it.

A stop takes no record more: it sends the stop at once, whatever is queued
and however fast the instrument sends.
"""

from __future__ import annotations

import asyncio
import ctypes
import select
import sys
import threading
import time
from typing import TYPE_CHECKING, Callable, Optional, Tuple

from ._errors import Q417Error
from ._library import has_export
from ._record import CHANNELS, LINE_RATES

if TYPE_CHECKING:
    from ._instrument import Instrument

# (slot, t_s, count, millivolts) of each record taken.
Sink = Callable[[int, float, int, float], None]

# The token the scans start with: a plain stream of readings.
_SCAN_TOKEN = 139
_LONGEST_WAIT = 1.0
# A scan that has sent nothing for this many times (interval + 1 s) ends with
# an error rather than waiting forever on an instrument that went away.
_STALL_FACTOR = 3.0


def slots_for(seconds: float, interval: float) -> int:
    """How many slots a span of instrument time holds."""
    n = int(seconds / interval + 1e-9)
    if n < 1:
        raise ValueError("seconds=%g is shorter than one scan interval (%g s)" % (seconds, interval))
    return n


class ScanRun:
    """A scan from its start to its stop, for one Instrument."""

    def __init__(
        self,
        inst: "Instrument",
        channel: int,
        samples: Optional[int] = None,
        seconds: Optional[float] = None,
    ) -> None:
        if channel not in CHANNELS:
            raise ValueError("channel must be one of %s" % (CHANNELS,))
        if samples is not None and samples < 1:
            raise ValueError("samples must be 1 or more")
        inst._need_idle()
        self.inst = inst
        self.L = inst._library()
        self.r = inst.record
        self.channel = channel
        self.interval = self.r.scanInterval
        self.samples = samples
        self.slots = None if seconds is None else slots_for(seconds, self.interval)
        self.taken = 0
        self.lost = 0
        self.done = False
        self.has_slots = has_export(self.L, "GetScanSlot")
        self._slot = ctypes.c_int64()
        self._arrival = ctypes.c_int64()
        self._lost = ctypes.c_int64()
        self.fd: Optional[int] = None
        self.last = 0.0
        self.bytes_came = False
        baud = LINE_RATES[self.r.baudCode]
        self.rest = (self.r.wordCnt + 3) * 10.0 / baud + 0.002
        self.nap = max(0.001, min(0.02, self.interval / 4))
        # An asyncio scan starts and stops in a worker thread; a stop waits
        # for a start still under way.
        self._lock = threading.Lock()

    # -- start and stop --

    def start(self) -> None:
        with self._lock:
            self._start()

    def _start(self) -> None:
        self.inst._need_idle()
        L, r = self.L, self.r
        r.scanChan = self.channel
        r.pollMode = 0
        L.SetChanCode()
        L.ClearVoltageArray()
        r.scanStatus = 0
        name = "StartScanningNow" if has_export(L, "StartScanningNow") else "StartScanning"
        self.inst._scan = self
        status = int(getattr(L, name)(_SCAN_TOKEN, 0))
        if status != 0:
            # The start may have reached the instrument although its echo
            # did not come back: stop it all the same.
            self._stop()
            raise Q417Error(name, status)
        self.interval = r.scanInterval
        now = time.monotonic()
        self.last = now
        self.fd = self.inst._wait_handle()

    @property
    def active(self) -> bool:
        return self.inst._scan is self and not self.done

    def stop(self) -> None:
        """Stops the instrument, once; a scan already stopped (by close(),
        for instance) is left alone."""
        with self._lock:
            self._stop()

    async def start_async(self) -> None:
        await asyncio.get_running_loop().run_in_executor(None, self.start)

    async def stop_async(self) -> None:
        try:
            await asyncio.get_running_loop().run_in_executor(None, self.stop)
        finally:
            self.stop()  # at once, where the wait for the worker was cut short

    def _stop(self) -> None:
        if self.inst._scan is not self:
            return
        self.done = True
        try:
            stopped = int(self.L.StopScanning()) == 0
            self.inst._scan = None
            for _ in range(2):
                if stopped:
                    break
                stopped = int(self.L.StopScanning()) == 0
        finally:
            self.inst._scan = None
            self.r.pollMode = 1
            self.L.SetChanCode()

    # -- records --

    def take(self, sink: Sink, room: int) -> int:
        """Takes up to `room` of the records that are in and hands each to
        sink; returns how many. Waits for nothing but the rest of a record
        whose bytes have begun to arrive."""
        if not self.active or room <= 0:
            return 0
        L, r = self.L, self.r
        queued = int(L.GetNumScansInBuffer())
        if queued < 0:
            if r.scanStatus == 3:
                raise Q417Error("GetNumScansInBuffer", -1, "the receive queue overflowed: the "
                                "instrument sent records faster than they were read")
            raise Q417Error("GetNumScansInBuffer", -1)
        n = 0
        for _ in range(min(queued, room)):
            status = int(L.GetOneScan())
            if status == 2:
                raise Q417Error("GetOneScan", 2)
            if status != 0:
                break  # a record cut short; the library counts it lost
            L.Gconv()
            slot, arrival = self._slot_of_record()
            if self.slots is not None and slot >= self.slots:
                self.done = True
                break
            sink(slot, slot * self.interval, int(r.lastCount), float(r.millivolts))
            n += 1
            self.taken += 1
            self.last = arrival
            self.bytes_came = False
            if self.samples is not None and self.taken >= self.samples:
                self.done = True
                break
            if self.slots is not None and slot >= self.slots - 1:
                self.done = True
                break
        return n

    def _slot_of_record(self) -> Tuple[int, float]:
        now = time.monotonic()
        if self.has_slots:
            status = self.L.GetScanSlot(
                ctypes.byref(self._slot), ctypes.byref(self._arrival), ctypes.byref(self._lost)
            )
            if int(status) == 0:
                self.lost = self._lost.value
                arrival = self._arrival.value / 1e6
                # The library's clock is this process's monotonic clock; a
                # reading far from it is not trusted for planning the waits.
                if abs(arrival - now) > 1.0:
                    arrival = now
                return self._slot.value, arrival
        return self.taken, now

    # -- waits --

    def plan(self) -> Tuple[Optional[int], float]:
        """What to wait for before asking again: the descriptor to wait on
        (None: a plain timer) and the longest wait in seconds."""
        now = time.monotonic()
        quiet = now - self.last
        if quiet > _STALL_FACTOR * (self.interval + 1.0):
            raise Q417Error(
                "scan", 1, "no record from the instrument for %.1f s (check the cable and the "
                "instrument's power)" % quiet
            )
        overdue_at = self.last + self.interval + 1.0
        cap = min(_LONGEST_WAIT, overdue_at - now) if now < overdue_at else _LONGEST_WAIT
        cap = max(0.001, cap)
        if self.fd is None:
            return None, min(self.nap, cap)
        if self.bytes_came:
            self.bytes_came = False
            return None, self.rest
        return self.fd, cap

    def wait(self) -> None:
        """Sleeps as plan() says; a signal (Ctrl-C) ends the sleep at once."""
        fd, seconds = self.plan()
        if sys.platform == "win32" or fd is None:
            time.sleep(seconds)
            return
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        self.bytes_came = bool(poller.poll(max(1, int(seconds * 1000 + 0.999))))

    async def wait_async(self) -> None:
        """The same wait on the running event loop: add_reader on the
        descriptor, or a timer."""
        fd, seconds = self.plan()
        loop = asyncio.get_running_loop()
        if fd is None:
            await asyncio.sleep(seconds)
            return
        ready: "asyncio.Future[bool]" = loop.create_future()

        def settle(value: bool) -> None:
            if not ready.done():
                ready.set_result(value)

        try:
            loop.add_reader(fd, settle, True)
        except NotImplementedError:  # an event loop without add_reader
            await asyncio.sleep(min(seconds, self.nap))
            return
        timer = loop.call_later(seconds, settle, False)
        try:
            self.bytes_came = await ready
        finally:
            timer.cancel()
            loop.remove_reader(fd)


def poll_supported() -> bool:
    """Whether the port's descriptor can be waited on here."""
    return sys.platform != "win32" and hasattr(select, "poll")
