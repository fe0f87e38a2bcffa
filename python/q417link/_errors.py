"""Q417Error and what each status of each call means."""

from __future__ import annotations

from typing import Dict

# The library's statuses, as its header lists them.
_REASONS: Dict[str, Dict[int, str]] = {
    "SignOn": {
        1: "the port, the synchronisation, the speed code or the mode echo failed",
        2: "a calibration reading failed",
        4: "the calibration span is below 1000 counts",
    },
    "GetConversion": {1: "the reading failed"},
    "SetChanCode": {1: "the channel packet was not sent within 3000 ms"},
    "SetDigOut": {1: "the digital output packet was not sent within 3000 ms"},
    "GetDigIn": {
        1: "the check byte is wrong",
        2: "a wrong echo",
        3: "the reply is incomplete",
        4: "not a digital-input token",
    },
    "ChangeAnalogOutput": {1: "not an analog output (1 or 2)"},
    "GetVer": {1: "no version byte", 2: "a wrong echo", 3: "no echo"},
    "GetCheckSum": {2: "a wrong echo", 3: "the reply is incomplete"},
    "SysCal": {
        1: "the calibration span is zero",
        2: "a calibration reading failed",
        4: "the calibration span is below 1000 counts",
    },
    "StartScanning": {1: "a wrong echo of the start token", 2: "no echo of the start token"},
    "StartScanningNow": {1: "a wrong echo of the start token", 2: "no echo of the start token"},
    "GetOneScan": {
        2: "the receive queue overflowed: the instrument sent records faster than they "
        "were read",
    },
    "GetNumScansInBuffer": {-1: "the port stopped answering"},
}


def reason_for(call: str, status: int) -> str:
    """What a status of a call means ("" when the table does not say)."""
    return _REASONS.get(call, {}).get(status, "")


class Q417Error(Exception):
    """A call that failed: the library function (or the step of a scan) that
    failed, its status, the reason (for a sign-on the library's own account,
    GetLastFailure, otherwise what the status means) and, for a sign-on, the
    system's error code (an errno value on Linux; 0 when there was none)."""

    def __init__(self, call: str, status: int, reason: str = "", code: int = 0) -> None:
        if not reason:
            reason = reason_for(call, status)
        text = "%s failed (status %d)" % (call, status)
        if reason:
            text += ": " + reason
        super().__init__(text)
        self.call = call
        self.status = status
        self.reason = reason
        self.code = code
