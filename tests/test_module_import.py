"""Loading the modules: one import for everything, one module per interpreter, lazy NumPy, and the interpreter
version check."""

from __future__ import annotations

import importlib
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest
from helpers import IMPORT_HELPERS, assert_exited_cleanly, run_python
from test_texts import VERSION_MISMATCH

import pairfold

BUILT_FOR = {(3, 12): "3.12", (3, 13): "3.13"}


def run_python_json(code, *args):
    completed = run_python(code, *args)
    assert_exited_cleanly(completed)
    return json.loads(completed.stdout)


@pytest.mark.parametrize(("module", "class_name"), [("pairfold", "Result"), ("tallyfold", "Statistics")])
def test_repeated_import_returns_the_first_module(monkeypatch, request, module, class_name):
    first = importlib.import_module(module)
    first_class = getattr(first, class_name)
    monkeypatch.delitem(sys.modules, module)
    again = importlib.import_module(module)
    assert again is first
    assert getattr(again, class_name) is first_class
    if module == "tallyfold":  # native values still surface as the first module's class
        assert type(request.getfixturevalue("sibling").make_statistics()) is first_class


def test_module_holds_only_the_result_class():
    assert [name for name in vars(pairfold) if not name.startswith("__")] == ["Result"]


def test_imports_neither_rsapack_nor_numpy_until_an_array_is_made():
    seen = run_python_json(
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


def _interpreter(version: str) -> str | None:
    """The path of a working `python<version>`, or None (a pyenv shim that names no installed version fails)."""
    found = shutil.which(f"python{version}")
    if found is None:
        return None
    probe = subprocess.run([found, "-c", "import sys; print(sys.executable)"], capture_output=True, text=True,
                           check=False)
    return probe.stdout.strip() if probe.returncode == 0 else None


@pytest.mark.parametrize("module", ["pairfold", "tallyfold"])
def test_module_built_for_another_interpreter_refuses_to_load(module):
    """The installed module, built for the running interpreter, is loaded by the other one: each interpreter's
    test session checks its own build, so a full run checks both directions without building both wheels."""
    running = sys.version_info[:2]
    if running not in BUILT_FOR:
        pytest.skip(f"wheels are built for CPython 3.12 and 3.13 only, not {running[0]}.{running[1]}")
    built_for = BUILT_FOR[running]
    other = "3.13" if built_for == "3.12" else "3.12"
    other_python = _interpreter(other)
    if other_python is None:
        if os.environ.get("PACKFOLD_WHEELHOUSE"):  # the nox sessions: both interpreters are required there
            pytest.fail(f"python{other} is needed to load the {built_for} build into another interpreter")
        pytest.skip(f"python{other} is not installed")
    module_path = importlib.util.find_spec(module).origin

    # Lazy binding lets the module reach its own version check instead of failing on a missing symbol.
    code = IMPORT_HELPERS + textwrap.dedent("""
        import json, os
        from helpers import load_module
        sys.setdlopenflags(os.RTLD_LAZY)
        try:
            load_module(sys.argv[2], sys.argv[1])
            outcome = ["loaded", "", sys.version]
        except ImportError as error:
            outcome = [type(error).__name__, str(error), sys.version]
        print(json.dumps(outcome))
        """)
    environment = {name: value for name, value in os.environ.items() if not name.startswith("PYTHON")}
    completed = subprocess.run([other_python, "-c", code, module_path, module], capture_output=True, text=True,
                               env=environment, timeout=120, check=False)
    assert_exited_cleanly(completed)
    error_type, message, interpreter_version = json.loads(completed.stdout)
    assert error_type == "ImportError"
    assert interpreter_version.startswith(other)
    assert message == VERSION_MISMATCH.format(built_for, interpreter_version)


OURS = ("packfold", "rsapack", "pairfold", "tallyfold", "pairscan")


@pytest.mark.parametrize(
    ("first", "loaded"),
    [
        ("pairfold", ["pairfold"]),
        ("tallyfold", ["tallyfold"]),
        ("rsapack", ["rsapack", "pairfold", "tallyfold"]),
        ("packfold", ["packfold", "rsapack", "pairfold", "tallyfold", "pairscan"]),
        ("pairscan", ["pairfold", "pairscan"]),
    ],
)
def test_what_each_import_brings(first, loaded):
    seen = run_python_json(
        f"""
        import json, sys
        import {first}
        print(json.dumps([name for name in {OURS!r} if name in sys.modules]))
        """
    )
    assert seen == loaded


def test_packfold_gives_the_five_names_with_their_registrations():
    seen = run_python_json(
        """
        import json, packfold, pairfold, rsapack, tallyfold
        result, stats = packfold.pack(packfold.Domain(4.0, 4.0, 4.0, True), 0.5, 0.5, max_spheres=2)
        print(json.dumps({
            "same": [packfold.Domain is rsapack.Domain, packfold.Vector3d is rsapack.Vector3d,
                     packfold.Result is pairfold.Result, packfold.Statistics is tallyfold.Statistics],
            # pack is the native one behind a Python signature, so that misuse reads as one sentence.
            "pack": packfold.pack.__module__,
            "types": [type(result) is packfold.Result, type(stats) is packfold.Statistics],
            "all": sorted(packfold.__all__),
        }))
        """
    )
    assert seen["same"] == [True] * 4 and seen["types"] == [True, True]
    assert seen["pack"] == "packfold._packing"
    assert {"Domain", "Vector3d", "pack", "Result", "Statistics"} <= set(seen["all"])


@pytest.mark.parametrize(
    ("imports", "named"),
    [("packfold", True), ("rsapack", True), ("pairfold, rsapack", False)],
    ids=["packfold", "rsapack", "pairfold-first"],
)
def test_help_texts_name_rsapack_classes_unless_pairfold_came_first(imports, named):
    """pybind11 renders a signature when the function is defined, with the names registered by then."""
    docs = run_python_json(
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


@pytest.mark.threads
@pytest.mark.skipif(not os.environ.get("PACKFOLD_TSAN"), reason="a check of the ThreadSanitizer run (nox -s tsan)")
@pytest.mark.parametrize("module", ["pairfold", "pairscan", "rsapack", "tallyfold"])
def test_the_thread_sanitizer_run_loads_instrumented_modules(module):
    # Modules the build's flags did not reach would run the threaded tests unwatched, and the run would
    # pass having checked nothing.
    with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
        assert "libtsan" in maps.read(), "the ThreadSanitizer runtime is not loaded"
    with open(importlib.util.find_spec(module).origin, "rb") as library:
        assert b"__tsan_func_entry" in library.read(), f"{module} is not instrumented"
