"""Random sequential addition sphere packings and their pair correlation function.

``import packfold`` is the one import a user needs: it gives the box and point
types, the packer and the two result classes, each with its pybind11
registration in place, and makes all four classes picklable. The extension
modules ``rsapack``, ``pairfold`` and ``tallyfold`` stay importable on their own.
``get_include`` and ``get_cmake_dir`` locate the C++ headers and the CMake
package for sibling modules; ``__version__`` is the package's version.
"""

from __future__ import annotations

import importlib
from pathlib import Path
from typing import TYPE_CHECKING, Any

# rsapack first: it registers Domain and Vector3d before it imports pairfold and
# tallyfold, so that their signatures name rsapack.Domain.
# isort: off
from rsapack import Domain, Vector3d, pack
from pairfold import Result
from tallyfold import Statistics
# isort: on

from ._version import __version__ as __version__  # written by the build from pyproject.toml

__all__ = ["Domain", "Result", "Statistics", "Vector3d", "get_cmake_dir", "get_include", "pack"]
__all__ += ["Ensemble", "ensemble", "load", "load_packing", "run_seeds", "save"]

# Ensembles and files need NumPy; they load on first use, so that `import packfold` does not.
_LAZY = {"Ensemble": "_ensemble", "ensemble": "_ensemble", "run_seeds": "_ensemble",
         "load": "files", "load_packing": "files", "save": "files"}

if TYPE_CHECKING:
    from ._ensemble import Ensemble, ensemble, run_seeds
    from .files import load, load_packing, save
else:
    def __getattr__(name: str) -> Any:
        if name not in _LAZY:
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        value = getattr(importlib.import_module(f"{__name__}.{_LAZY[name]}"), name)
        globals()[name] = value
        return value

    def __dir__() -> list[str]:
        return sorted(set(globals()) | set(_LAZY))

_ROOT = Path(__file__).resolve().parent


def get_include() -> str:
    """Directory to add to the include path: holds ``packfold/*.hpp``."""
    return str(_ROOT / "include")


def get_cmake_dir() -> str:
    """Directory holding ``packfoldConfig.cmake``, for ``-Dpackfold_DIR=...``."""
    return str(_ROOT / "share" / "cmake" / "packfold")
