"""Finding and loading the q417link library, with every export's types set.

The library keeps one instrument connection per loaded copy (its state has
no handle), so an Instrument that signs on while another one holds the
library gets a private copy of its own: the same file copied to a temporary
folder and loaded from there.
"""

from __future__ import annotations

import atexit
import ctypes
import os
import shutil
import sys
import sysconfig
import tempfile
import threading
from typing import Any, Iterator, List, Optional, Tuple

from ._record import DeviceParams

_P = ctypes.POINTER
_i16 = ctypes.c_int16
_i32 = ctypes.c_int32
_i64 = ctypes.c_int64
_u8 = ctypes.c_uint8
_f64 = ctypes.c_double

_Types = Tuple[str, Any, List[Any]]

# Every export of the classic interface and the library's own extensions:
# (name, result type, argument types).
EXPORTS: List[_Types] = [
    ("SetPtrs", _i16, [_P(DeviceParams), _i32, ctypes.c_char_p]),
    ("SetPortDevice", _i16, [_i16, ctypes.c_char_p]),
    ("GetLastFailure", _i32, [ctypes.c_char_p, _i32]),
    ("GetPortHandle", _i16, [_P(ctypes.c_ssize_t)]),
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

# Exports that older builds of the library lack; the module works without
# them (scans then start with StartScanning and number their records in
# the order they came).
OPTIONAL_EXPORTS: List[_Types] = [
    ("StartScanningNow", _i16, [_i32, _i32]),
    ("GetScanSlot", _i16, [_P(_i64), _P(_i64), _P(_i64)]),
]

if sys.platform == "win32":
    LIBRARY_NAME = "q417link.dll"
else:
    LIBRARY_NAME = "libq417link.so.1"

_HERE = os.path.dirname(os.path.abspath(__file__))


def _candidates() -> Iterator[str]:
    env = os.environ.get("Q417LINK_LIBRARY")
    if env:
        yield env
        return
    # The copy a wheel carries beside this file.
    yield os.path.join(_HERE, LIBRARY_NAME)
    # Installed: <prefix>/lib/python3/dist-packages/q417link/, the library
    # in <prefix>/lib/ or Debian's <prefix>/lib/<multiarch>/.
    libdir = os.path.normpath(os.path.join(_HERE, "..", "..", ".."))
    yield os.path.join(libdir, LIBRARY_NAME)
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:
        yield os.path.join(libdir, multiarch, LIBRARY_NAME)
    # The source tree: python/q417link/ beside build/bin/.
    yield os.path.normpath(os.path.join(_HERE, "..", "..", "build", "bin", LIBRARY_NAME))
    yield LIBRARY_NAME  # the system's own search


def _open(path: str) -> ctypes.CDLL:
    if sys.platform == "win32":
        # __stdcall on 32-bit Windows; the one convention on 64-bit.
        return ctypes.WinDLL(path)
    return ctypes.CDLL(path)


def _set_types(handle: ctypes.CDLL) -> None:
    for name, result, args in EXPORTS:
        fn = getattr(handle, name)
        fn.restype = result
        fn.argtypes = args
    for name, result, args in OPTIONAL_EXPORTS:
        try:
            fn = getattr(handle, name)
        except AttributeError:
            continue
        fn.restype = result
        fn.argtypes = args


def has_export(handle: ctypes.CDLL, name: str) -> bool:
    """Whether the loaded library has this export."""
    try:
        getattr(handle, name)
    except AttributeError:
        return False
    return True


def load_library(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads the library (from path, or the first place that has it) and
    sets every export's argument and result types.

    Without a path: the file named by the environment variable
    Q417LINK_LIBRARY; the copy a wheel carries in this package; the installed
    layout around the package; a build in build/ beside the source tree's
    python/ folder; then the system's search."""
    tried: List[str] = []
    for candidate in [path] if path else _candidates():
        if os.sep in candidate and not os.path.exists(candidate):
            tried.append(candidate)
            continue
        try:
            handle = _open(candidate)
        except OSError as e:
            tried.append("%s (%s)" % (candidate, e))
            continue
        _set_types(handle)
        return handle
    raise OSError("the q417link library was not found; tried: " + "; ".join(tried))


def library_path(handle: ctypes.CDLL) -> str:
    """The file a loaded library came from."""
    if sys.platform == "win32":
        buf = ctypes.create_unicode_buffer(32768)
        get_name = ctypes.windll.kernel32.GetModuleFileNameW
        get_name.argtypes = [ctypes.c_void_p, ctypes.c_wchar_p, ctypes.c_uint32]
        get_name.restype = ctypes.c_uint32
        if get_name(handle._handle, buf, len(buf)):
            return buf.value
        return str(handle._name)

    class LinkMap(ctypes.Structure):
        _fields_ = [("l_addr", ctypes.c_void_p), ("l_name", ctypes.c_char_p)]

    try:
        dlinfo = ctypes.CDLL(None).dlinfo
    except AttributeError:
        return os.path.abspath(str(handle._name))
    dlinfo.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    dlinfo.restype = ctypes.c_int
    entry = _P(LinkMap)()
    rtld_di_linkmap = 2
    if dlinfo(handle._handle, rtld_di_linkmap, ctypes.byref(entry)) == 0 and entry:
        name = entry.contents.l_name
        if name:
            return os.fsdecode(name)
    return os.path.abspath(str(handle._name))


_shared: Optional[ctypes.CDLL] = None
_shared_lock = threading.Lock()


def lib() -> ctypes.CDLL:
    """The library every Instrument uses first, loading it at the first call."""
    global _shared
    with _shared_lock:
        if _shared is None:
            _shared = load_library()
        return _shared


class _Pool:
    """The loaded copies of the library and which of them an Instrument
    holds."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._copies: List[ctypes.CDLL] = []
        self._held: List[ctypes.CDLL] = []
        self._left: List[Tuple[ctypes.CDLL, str]] = []  # files to remove at exit

    def acquire(self) -> ctypes.CDLL:
        first = lib()
        with self._lock:
            for handle in [first] + self._copies:
                if not any(h is handle for h in self._held):
                    self._held.append(handle)
                    return handle
            handle = self._private_copy(first, len(self._copies) + 1)
            self._copies.append(handle)
            self._held.append(handle)
            return handle

    def release(self, handle: ctypes.CDLL) -> None:
        with self._lock:
            self._held = [h for h in self._held if h is not handle]

    def _private_copy(self, first: ctypes.CDLL, n: int) -> ctypes.CDLL:
        source = library_path(first)
        folder = tempfile.mkdtemp(prefix="q417link-")
        stem, dot, ext = os.path.basename(source).partition(".")
        target = os.path.join(folder, "%s-%d%s%s" % (stem, n, dot, ext))
        try:
            shutil.copyfile(source, target)
            handle = load_library(target)
        except OSError as e:
            shutil.rmtree(folder, ignore_errors=True)
            raise OSError(
                "a second instrument at the same time needs a copy of the library of its own; "
                "loading it from %s failed (%s). Set TMPDIR to a folder that allows loading "
                "libraries." % (folder, e)
            ) from e
        if sys.platform == "win32":
            # A loaded DLL cannot be removed: that waits for the exit.
            self._left.append((handle, folder))
        else:
            # The loaded copy stays mapped; its file is no longer needed.
            shutil.rmtree(folder, ignore_errors=True)
        return handle

    def remove_left_files(self) -> None:
        for handle, folder in self._left:
            if sys.platform == "win32":
                free = ctypes.windll.kernel32.FreeLibrary
                free.argtypes = [ctypes.c_void_p]
                free(handle._handle)
            shutil.rmtree(folder, ignore_errors=True)
        self._left = []


pool = _Pool()
atexit.register(pool.remove_left_files)

