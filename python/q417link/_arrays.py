"""Scan records as numpy structured arrays and pandas frames. numpy and pandas
are imported only when one of these is used."""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any, Tuple

if TYPE_CHECKING:
    import numpy
    from numpy.typing import NDArray

# The fields of a scan array: the record's slot (scan intervals since the
# scan started; a lost record leaves its slot out), its instrument time
# slot x interval, the count and the millivolts.
SCAN_FIELDS: Tuple[Tuple[str, str], ...] = (
    ("slot", "int64"),
    ("t_s", "float64"),
    ("count", "int32"),
    ("mv", "float64"),
)

_INSTALL = {
    "numpy": "python3-numpy on Debian, numpy from pip",
    "pandas": "python3-pandas on Debian, pandas from pip",
}


def need(package: str, what: str) -> Any:
    """The package, or an ImportError that says which call needs it."""
    try:
        return importlib.import_module(package)
    except ImportError as e:
        raise ModuleNotFoundError(
            "q417link.%s needs %s, which is not installed (%s)" % (what, package, _INSTALL[package]),
            name=package,
        ) from e


def scan_dtype() -> "numpy.dtype[numpy.void]":
    """The numpy dtype of a scan array: slot int64, t_s float64, count int32,
    mv float64."""
    np = need("numpy", "scan_dtype")
    dtype: "numpy.dtype[numpy.void]" = np.dtype(list(SCAN_FIELDS))
    return dtype


def new_scan_array(n: int, what: str) -> "NDArray[numpy.void]":
    np = need("numpy", what)
    array: "NDArray[numpy.void]" = np.zeros(n, dtype=scan_dtype())
    return array


def to_dataframe(array: "NDArray[numpy.void]") -> Any:
    """A pandas DataFrame of a scan array: indexed by t_s (index name "t_s"),
    with the columns slot, count and mv."""
    pd = need("pandas", "to_dataframe")
    names = array.dtype.names or ()
    missing = [n for n, _ in SCAN_FIELDS if n not in names]
    if missing:
        raise ValueError("not a scan array: no field %s" % ", ".join(missing))
    return pd.DataFrame(
        {"slot": array["slot"], "count": array["count"], "mv": array["mv"]},
        index=pd.Index(array["t_s"], name="t_s"),
    )
