"""The q417link driver library from Python, through ctypes.

    import q417link
    with q417link.Instrument(port="/dev/ttyUSB0") as q:   # or com=1 and a ./COM1 link
        print(q.version, q.read(), "mV")
        data = q.scan_array(samples=100)                  # numpy: slot, t_s, count, mv
        for block in q.scan_blocks(50, seconds=60):
            print(block["mv"].mean())

The module finds the library by itself: the file named by the environment
variable Q417LINK_LIBRARY; the copy a wheel carries in this package; the
installed layout around the package (<prefix>/lib/python3/dist-packages/
beside <prefix>/lib/); a build in build/ beside the source tree's python/
folder; then the system's search ("libq417link.so.1", "q417link.dll").

read(), the device commands and scan() need nothing beyond the standard
library; scan_array(), scan_blocks() and ascan_blocks() need numpy, and
to_dataframe() pandas.

The library keeps one connection per loaded copy: an Instrument that signs
on while another holds the library gets a private copy of it, so several
instruments run at once (each on its own port). One Instrument is used by
one thread at a time.

The raw interface is there as well: DeviceParams is the record with the
library's exact layout and lib() the loaded library with every export's
argument and result types set.
"""

from __future__ import annotations

import importlib
import os
from typing import TYPE_CHECKING

from ._arrays import SCAN_FIELDS, scan_dtype, to_dataframe
from ._errors import Q417Error
from ._instrument import Instrument, Reading
from ._library import LIBRARY_NAME, lib, library_path, load_library
from ._record import CHANNELS, LINE_RATES, DeviceParams, effective_interval, interval_range

if TYPE_CHECKING:
    import numpy
    from numpy.typing import NDArray

    # A scan array: a one-dimensional structured array of scan_dtype().
    ScanArray = NDArray[numpy.void]
else:
    ScanArray = "numpy.typing.NDArray[numpy.void]"


def _version() -> str:
    try:
        # Written by the wheel's build and the installation.
        return str(importlib.import_module("._version", __name__).VERSION)
    except ImportError:
        pass
    # The source tree: the one place the project keeps its version.
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
    try:
        with open(top, encoding="utf-8") as f:
            for line in f:
                if line.startswith("project(q417 VERSION "):
                    return line.split()[2]
    except OSError:
        pass
    return "0+unknown"


__version__ = _version()

__all__ = [
    "CHANNELS",
    "DeviceParams",
    "Instrument",
    "LIBRARY_NAME",
    "LINE_RATES",
    "Q417Error",
    "Reading",
    "SCAN_FIELDS",
    "ScanArray",
    "__version__",
    "effective_interval",
    "interval_range",
    "lib",
    "library_path",
    "load_library",
    "scan_dtype",
    "to_dataframe",
]
