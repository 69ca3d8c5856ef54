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
from rsapack import Domain, Vector3d
from pairfold import Result
from tallyfold import Statistics
# The exact pair statistics' native module, imported here: an extension module's first import needs
# more stack than a small thread has, and the functions that use it may run on one.
import pairscan  # noqa: F401
# isort: on

from ._version import __version__ as __version__  # written by the build from pyproject.toml

# pack is rsapack.pack behind a Python signature, which inspect.signature and editors read; type
# checkers read the native function's overloads, which tell the tuple's length from return_attempts.
if TYPE_CHECKING:
    from rsapack import pack
else:
    from ._packing import pack

__all__ = ["Domain", "Result", "Statistics", "Vector3d", "get_cmake_dir", "get_include", "pack"]
__all__ += ["Ensemble", "Provenance", "ensemble", "load", "load_packing", "load_provenance", "run_seeds", "save"]
__all__ += ["PairCorrelation", "contact_edges", "contact_numbers", "overlaps", "pair_correlation"]

# Ensembles and files need NumPy; they load on first use, so that `import packfold` does not.
_LAZY = {"Ensemble": "_ensemble", "ensemble": "_ensemble", "run_seeds": "_ensemble",
         "load": "files", "load_packing": "files", "load_provenance": "files", "Provenance": "files", "save": "files",
         "PairCorrelation": "_pairs", "contact_edges": "_pairs", "contact_numbers": "_pairs", "overlaps": "_pairs",
         "pair_correlation": "_pairs"}

if TYPE_CHECKING:
    from ._ensemble import Ensemble, ensemble, run_seeds
    from ._pairs import PairCorrelation, contact_edges, contact_numbers, overlaps, pair_correlation
    from .files import Provenance, load, load_packing, load_provenance, save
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
    """The directory to add to a sibling module's include path: it holds ``packfold/*.hpp``.

    Returns
    -------
    str
        An absolute path inside the installed package.
    """
    return str(_ROOT / "include")


def get_cmake_dir() -> str:
    """The directory holding ``packfoldConfig.cmake``, for CMake's ``-Dpackfold_DIR=...``.

    Returns
    -------
    str
        An absolute path inside the installed package; ``find_package(packfold CONFIG)`` then
        gives the target ``packfold::core``.
    """
    return str(_ROOT / "share" / "cmake" / "packfold")
