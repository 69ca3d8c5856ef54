"""Loading the modules: one import for everything, one module per interpreter, lazy NumPy, and the interpreter
version check."""

import importlib
import json
import os
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

import pairfold

BUILT_FOR = {(3, 12): "3.12", (3, 13): "3.13"}


def run_python(code, *args):
    completed = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True, timeout=120
    )
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout)


def test_repeated_import_returns_the_first_module(monkeypatch):
    first = sys.modules["pairfold"]
    monkeypatch.delitem(sys.modules, "pairfold")
    again = importlib.import_module("pairfold")
    assert again is first
    assert again.Result is pairfold.Result


def test_module_holds_only_the_result_class():
    assert [name for name in vars(pairfold) if not name.startswith("__")] == ["Result"]
    assert pairfold.__doc__ is None
    assert pairfold.Result.__doc__ is None


def test_imports_neither_rsapack_nor_numpy_until_an_array_is_made():
    seen = run_python(
        """
        import json, sys
        import pairfold
        seen = {"rsapack after pairfold": "rsapack" in sys.modules}
        import rsapack
        result = pairfold.Result([[0.0, 0.0, 0.0]], [1.0], rsapack.Domain(1.0, 1.0, 1.0, True))
        result.compute_pair_correlation_function(4, 10, 0)
        seen["numpy before an array"] = "numpy" in sys.modules
        result.radii
        seen["numpy after an array"] = "numpy" in sys.modules
        print(json.dumps(seen))
        """
    )
    assert seen == {"rsapack after pairfold": False, "numpy before an array": False, "numpy after an array": True}


def test_module_built_for_another_interpreter_refuses_to_load(tmp_path):
    running = sys.version_info[:2]
    if running not in BUILT_FOR:
        pytest.skip(f"wheels are built for CPython 3.12 and 3.13 only, not {running[0]}.{running[1]}")
    wheelhouse = os.environ.get("PACKFOLD_WHEELHOUSE")
    if not wheelhouse:
        pytest.skip("PACKFOLD_WHEELHOUSE is not set: it must name the directory holding the cp312 and cp313 wheels")
    other = "3.13" if BUILT_FOR[running] == "3.12" else "3.12"
    tag = "cp" + other.replace(".", "")
    wheels = sorted(Path(wheelhouse).glob(f"packfold-*-{tag}-{tag}-*.whl"))
    assert wheels, f"no {tag} wheel in {wheelhouse}"
    with zipfile.ZipFile(wheels[-1]) as wheel:
        members = [name for name in wheel.namelist() if name.startswith("pairfold") and name.endswith(".so")]
        assert len(members) == 1, f"expected one pairfold extension in {wheels[-1].name}, found {members}"
        module_path = wheel.extract(members[0], tmp_path)

    # Lazy binding lets the module reach its own version check instead of failing on a missing symbol.
    outcome = run_python(
        """
        import importlib.util, json, os, sys
        sys.setdlopenflags(os.RTLD_LAZY)
        spec = importlib.util.spec_from_file_location("pairfold", sys.argv[1])
        try:
            spec.loader.exec_module(importlib.util.module_from_spec(spec))
            outcome = ["loaded", "", sys.version]
        except ImportError as error:
            outcome = [type(error).__name__, str(error), sys.version]
        print(json.dumps(outcome))
        """,
        module_path,
    )
    error_type, message, interpreter_version = outcome
    assert error_type == "ImportError"
    assert message == (
        f"Python version mismatch: module was compiled for Python {other}, "
        f"but the interpreter version is incompatible: {interpreter_version}."
    )


OURS = ("packfold", "rsapack", "pairfold", "tallyfold")


@pytest.mark.parametrize(
    ("first", "loaded"),
    [
        ("pairfold", ["pairfold"]),
        ("tallyfold", ["tallyfold"]),
        ("rsapack", ["rsapack", "pairfold", "tallyfold"]),
        ("packfold", ["packfold", "rsapack", "pairfold", "tallyfold"]),
    ],
)
def test_what_each_import_brings(first, loaded):
    seen = run_python(
        f"""
        import json, sys
        import {first}
        print(json.dumps([name for name in {OURS!r} if name in sys.modules]))
        """
    )
    assert seen == loaded


def test_packfold_gives_the_five_names_with_their_registrations():
    seen = run_python(
        """
        import json, packfold, pairfold, rsapack, tallyfold
        result, stats = packfold.pack(packfold.Domain(4.0, 4.0, 4.0, True), 0.5, 0.5, max_spheres=2)
        print(json.dumps({
            "same": [packfold.Domain is rsapack.Domain, packfold.Vector3d is rsapack.Vector3d,
                     packfold.pack is rsapack.pack, packfold.Result is pairfold.Result,
                     packfold.Statistics is tallyfold.Statistics],
            "types": [type(result) is packfold.Result, type(stats) is packfold.Statistics],
            "all": sorted(packfold.__all__),
        }))
        """
    )
    assert seen["same"] == [True] * 5 and seen["types"] == [True, True]
    assert {"Domain", "Vector3d", "pack", "Result", "Statistics"} <= set(seen["all"])


@pytest.mark.parametrize(
    ("imports", "named"),
    [("packfold", True), ("rsapack", True), ("pairfold, rsapack", False)],
    ids=["packfold", "rsapack", "pairfold-first"],
)
def test_help_texts_name_rsapack_classes_unless_pairfold_came_first(imports, named):
    """pybind11 renders a signature when the function is defined, with the names registered by then."""
    docs = run_python(
        f"""
        import json
        import {imports}
        import pairfold, rsapack
        print(json.dumps([pairfold.Result.__init__.__doc__, rsapack.pack.__doc__]))
        """
    )
    init_doc, pack_doc = docs
    assert ("domain: rsapack.Domain" in init_doc and "Sequence[rsapack.Vector3d]" in init_doc) is named
    assert ("packfold::Domain" in init_doc) is not named
    assert "-> tuple[pairfold.Result, tallyfold.Statistics]\n" in pack_doc
