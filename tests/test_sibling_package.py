"""Sibling modules built from the installed CMake package share pybind11's type registry with ours.

sibling_values returns native Result and Statistics values, which surface as pairfold.Result and
tallyfold.Statistics.

Both are built the way a sibling author would build one (find_package(packfold), packfold::core,
the same pybind11), but rogue_result registers packfold::Result itself. Whichever of it and pairfold is
imported second must fail to import with pybind11's refusal as the ImportError text.
"""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import packfold

REPO = Path(__file__).resolve().parent.parent
SIBLING_SOURCE = Path(__file__).resolve().parent / "sibling_package"
ALREADY_REGISTERED = 'generic_type: type "Result" is already registered!'


def _tool(name: str) -> str | None:
    beside_python = Path(sysconfig.get_path("scripts")) / name
    return str(beside_python) if beside_python.is_file() else shutil.which(name)


@pytest.fixture(scope="module")
def sibling_build(tmp_path_factory) -> Path:
    """Build folder holding the compiled sibling modules."""
    import pybind11
    if pybind11.__version__ != "3.0.1":
        pytest.skip(f"siblings must be built with pybind11 3.0.1, found {pybind11.__version__}")
    cmake, ninja = _tool("cmake"), _tool("ninja")
    if cmake is None or ninja is None:
        pytest.skip("cmake and ninja are needed to build a sibling module")
    build = tmp_path_factory.mktemp("sibling_package")
    for step in (
        [cmake, "-S", str(SIBLING_SOURCE), "-B", str(build), "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}",
         f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
         f"-Dpackfold_DIR={packfold.get_cmake_dir()}"],
        [cmake, "--build", str(build)],
    ):
        completed = subprocess.run(step, capture_output=True, text=True, check=False)
        assert completed.returncode == 0, f"{' '.join(step)}\n{completed.stdout}\n{completed.stderr}"
    return build


IMPORT_IN_ORDER = """
import json, sys
sys.path.insert(0, sys.argv[1])
first, second = sys.argv[2:]
first_module = __import__(first)
report = {"core_linked": first_module.particle_count() if first == "rogue_result" else None}
try:
    __import__(second)
except BaseException as error:
    report.update(type=type(error).__name__, message=str(error), cause=repr(error.__cause__))
report["second_in_sys_modules"] = second in sys.modules
report["first_result_class"] = first_module.Result.__module__ + "." + first_module.Result.__qualname__
print(json.dumps(report))
"""


@pytest.mark.parametrize(
    ("first", "second"),
    [("rogue_result", "pairfold"), ("pairfold", "rogue_result")],
)
def test_second_registration_of_result_fails_the_import(sibling_build, tmp_path, first, second):
    completed = subprocess.run(
        [sys.executable, "-c", IMPORT_IN_ORDER, str(sibling_build), first, second],
        cwd=tmp_path, capture_output=True, text=True, check=False,
    )
    assert completed.returncode == 0, completed.stderr
    report = json.loads(completed.stdout)
    assert report["type"] == "ImportError"
    assert report["message"] == ALREADY_REGISTERED
    assert report["cause"] == "None"
    assert report["second_in_sys_modules"] is False
    assert report["first_result_class"] == f"{first}.Result"
    if first == "rogue_result":
        assert report["core_linked"] == 2


SIBLING_VALUES = """
import json, sys
sys.path.insert(0, sys.argv[1])
import sibling_values
try:
    sibling_values.run_statistics()
except TypeError as error:
    unregistered = str(error)
import pairfold, rsapack, tallyfold
statistics = sibling_values.run_statistics()
result = sibling_values.lattice_result()
print(json.dumps({
    "unregistered": unregistered,
    "statistics_class": type(statistics) is tallyfold.Statistics,
    "result_class": type(result) is pairfold.Result,
    "counts": [statistics.sphere_count, statistics.attempted_insertions, statistics.rejected_insertions],
    "radius_mean": statistics.radius_mean,
    "positions": result.positions.tolist(),
    "domain": repr(result.domain),
    "centers": result.pair_correlation_centers.tolist(),
    "values": result.pair_correlation_values.tolist(),
}))
"""


def test_sibling_values_surface_as_our_classes(sibling_build, tmp_path):
    completed = subprocess.run(
        [sys.executable, "-c", SIBLING_VALUES, str(sibling_build)],
        cwd=tmp_path, capture_output=True, text=True, check=False,
    )
    assert completed.returncode == 0, completed.stderr
    report = json.loads(completed.stdout)
    assert "Unable to convert function return value" in report["unregistered"]
    assert report["statistics_class"] and report["result_class"]
    assert report["counts"] == [3, 5, 2]
    assert report["radius_mean"] == 0.25
    assert report["positions"] == [[0.5, 0.5, 0.5], [0.5, 1.5, 0.5], [1.5, 0.5, 0.5], [1.5, 1.5, 0.5]]
    assert report["domain"] == "Domain(length_x=4.0, length_y=4.0, length_z=4.0, periodic=True)"
    # The sibling ran the estimator (2 bins, 1000 pairs) before handing the Result over: r_max = 2,
    # and every pair of the square lies 1 or sqrt(2) apart, so all 1000 draws land in bin 1.
    density, pairs_per_particle = 4 / 64.0, 1000 / 4
    divisor = (((8.0 - 1.0) * 4.1887902047863905) * density) * pairs_per_particle
    assert report["centers"] == [0.5, 1.5]
    assert report["values"] == [0.0, 1000 / divisor]


def test_installed_headers_are_the_source_headers():
    installed = Path(packfold.get_include()) / "packfold"
    source = REPO / "include" / "packfold"
    names = sorted(path.name for path in source.glob("*.hpp"))
    assert sorted(path.name for path in installed.glob("*.hpp")) == names
    for name in names:
        assert (installed / name).read_bytes() == (source / name).read_bytes(), name
