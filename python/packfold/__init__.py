"""Random sequential addition sphere packings and their pair correlation function.

``import packfold`` is the one import a user needs: it gives the box and point
types, the packer and the two result classes, each with its pybind11
registration in place, and makes all four classes picklable. The extension
modules ``rsapack``, ``pairfold`` and ``tallyfold`` stay importable on their own.
``get_include`` and ``get_cmake_dir`` locate the C++ headers and the CMake
package for sibling modules.
"""

from __future__ import annotations

from pathlib import Path

# rsapack first: it registers Domain and Vector3d before it imports pairfold and
# tallyfold, so that their signatures name rsapack.Domain.
from rsapack import Domain, Vector3d, pack
from pairfold import Result
from tallyfold import Statistics

from ._ensemble import Ensemble, ensemble, run_seeds
from .files import load, load_packing, save

__all__ = ["Domain", "Result", "Statistics", "Vector3d", "get_cmake_dir", "get_include", "pack"]
__all__ += ["Ensemble", "ensemble", "load", "load_packing", "run_seeds", "save"]

_ROOT = Path(__file__).resolve().parent


def get_include() -> str:
    """Directory to add to the include path: holds ``packfold/*.hpp``."""
    return str(_ROOT / "include")


def get_cmake_dir() -> str:
    """Directory holding ``packfoldConfig.cmake``, for ``-Dpackfold_DIR=...``."""
    return str(_ROOT / "share" / "cmake" / "packfold")
