"""Build helpers for sibling modules that share packfold's native types.

The Python API lives in the top-level modules ``pairfold``, ``tallyfold``
and ``rsapack``; this package only locates the C++ headers and the CMake
package installed with them.
"""

from __future__ import annotations

from pathlib import Path

__all__ = ["get_cmake_dir", "get_include"]

_ROOT = Path(__file__).resolve().parent


def get_include() -> str:
    """Directory to add to the include path: holds ``packfold/*.hpp``."""
    return str(_ROOT / "include")


def get_cmake_dir() -> str:
    """Directory holding ``packfoldConfig.cmake``, for ``-Dpackfold_DIR=...``."""
    return str(_ROOT / "share" / "cmake" / "packfold")
