"""The virtual instrument for the Python tests: q417sim serving a link in a
folder of the test's own, with its packet trace read back from its output.

The tests find the programs through the environment: Q417_BIN (the folder of
q417sim and the helpers) and Q417_SOURCE (the source tree).
"""

import os
import re
import signal
import subprocess
import tempfile
import time
from typing import Callable, List, Optional, Tuple

BIN = os.environ.get("Q417_BIN", "")
SOURCE = os.environ.get("Q417_SOURCE", "")

# "    12.345 -> digital-out            02 A5 A7"
_TRACE_LINE = re.compile(r"^\s*([0-9.]+) (->|<-) (\S+)\s+((?:[0-9A-F]{2} ?)*)$")


def wait_for(pred: Callable[[], bool], timeout: float) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.02)
    return pred()


class Simulator:
    """One q417sim on a link named `link` in `folder` (a new temporary
    folder when none is given)."""

    def __init__(self, *options: str, link: str = "COM1", folder: Optional[str] = None,
                 pacing: bool = True) -> None:
        self._tmp = None
        if folder is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="q417py-")
            folder = self._tmp.name
        self.folder = folder
        self.link = os.path.join(folder, link)
        self.log_path = os.path.join(folder, link + ".sim.log")
        self._log = open(self.log_path, "w")
        args = [os.path.join(BIN, "q417sim"), "--link", self.link, "--trace"]
        if not pacing:
            args.append("--no-pacing")
        self.proc = subprocess.Popen(args + list(options), cwd=folder, stdout=self._log,
                                     stderr=subprocess.STDOUT)
        if not wait_for(lambda: os.path.islink(self.link), 10):
            self.close()
            raise RuntimeError("q417sim did not come up: " + self.output())

    def output(self) -> str:
        with open(self.log_path) as f:
            return f.read()

    def packets(self, direction: str = "->") -> List[Tuple[str, str]]:
        """(kind, bytes in hex) of every packet in the trace so far, host to
        instrument ("->") or back ("<-")."""
        found = []
        for line in self.output().splitlines():
            m = _TRACE_LINE.match(line)
            if m and m.group(2) == direction:
                found.append((m.group(3), m.group(4).strip()))
        return found

    def kinds(self, direction: str = "->") -> List[str]:
        return [k for k, _ in self.packets(direction)]

    def wait_for_packet(self, kind: str, count: int = 1, timeout: float = 10) -> bool:
        """Waits until the trace shows `count` packets of this kind sent by
        the host (the trace is printed a tenth of a second behind)."""
        return wait_for(lambda: self.kinds().count(kind) >= count, timeout)

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()
        if self._tmp is not None:
            self._tmp.cleanup()

    def __enter__(self) -> "Simulator":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
