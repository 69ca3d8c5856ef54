"""Build helpers for sibling modules that share packfold's native types.

The Python API lives in the top-level modules ``pairfold``, ``tallyfold``
and ``rsapack``; this package only locates the C++ headers and the CMake
package installed with them.
"""

from __future__ import annotations

from pathlib import Path

from ._ensemble import Ensemble, ensemble, run_seeds
from .files import load, load_packing, save

__all__ = ["get_cmake_dir", "get_include"]
__all__ += ["Ensemble", "ensemble", "run_seeds", "load", "load_packing", "save"]

_ROOT = Path(__file__).resolve().parent


def get_include() -> str:
    """Directory to add to the include path: holds ``packfold/*.hpp``."""
    return str(_ROOT / "include")


def get_cmake_dir() -> str:
    """Directory holding ``packfoldConfig.cmake``, for ``-Dpackfold_DIR=...``."""
    return str(_ROOT / "share" / "cmake" / "packfold")
