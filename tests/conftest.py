# rsapack first, whatever order the test modules import in: it registers Domain
# and Vector3d before pairfold renders its signatures, which then name
# rsapack.Domain (the tests pin those texts).
# --- packfold_sibling: test-only native module ------------------------------
# Statistics and Result values reach Python only from native code, so the
# tests build a small sibling extension module (tests/sibling) that returns
# records with chosen fields, and holds the tests' switch between the
# estimator's kernel paths (the core's private header; nothing in the wheel).
# It links the installed package's core, is compiled once per interpreter into
# build/sibling-<cpXY> (-sanitize or -tsan for the instrumented runs; kept
# between runs, rebuilt incrementally) and imported by path. A failed build
# fails every test that needs it.
import fcntl
import os
import shutil
import subprocess
import sys
import sysconfig
import threading
import uuid
from pathlib import Path

import pytest
from helpers import load_module
from hypothesis import HealthCheck, settings

import rsapack  # noqa: F401

# Generation is slow under the sanitizers; that is no fault of the code under test.
settings.register_profile("packfold", max_examples=200, deadline=None, print_blob=True,
                          suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("packfold")

_REPO_ROOT = Path(__file__).resolve().parent.parent
_SIBLING_SOURCE = _REPO_ROOT / "tests" / "sibling"


def _venv_tool(name: str) -> str:
    candidate = Path(sysconfig.get_path("scripts")) / name
    if candidate.is_file():
        return str(candidate)
    found = shutil.which(name)
    if found is None:
        pytest.fail(f"{name} is needed to build the test sibling module but was not found", pytrace=False)
    return found


def _run_build_step(command: list) -> None:
    completed = subprocess.run(command, capture_output=True, text=True, check=False)
    if completed.returncode != 0:
        pytest.fail(
            f"building the test sibling module failed: {' '.join(command)}\n"
            f"{completed.stdout}\n{completed.stderr}",
            pytrace=False,
        )


def _sibling_build_dir() -> Path:
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    # An instrumented build of its own: the runs may go side by side.
    if os.environ.get("PACKFOLD_SANITIZE"):
        tag += "-sanitize"
    elif os.environ.get("PACKFOLD_TSAN"):
        tag += "-tsan"
    build_dir = _REPO_ROOT / "build" / f"sibling-{tag}"
    build_dir.mkdir(parents=True, exist_ok=True)
    return build_dir


def _lock_sibling_build(build_dir: Path):
    """Holds the build folder for this process until the returned file is closed."""
    lock = open(build_dir.parent / f"{build_dir.name}.lock", "w")  # noqa: SIM115  (closed by the caller)
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def _build_unless_stamped(build_dir: Path, run: str | None) -> None:
    """Builds the module unless the stamp names this test run (the lock held)."""
    stamp = build_dir / "built-for-test-run"
    if run is None or not stamp.is_file() or stamp.read_text() != run:
        stamp.unlink(missing_ok=True)
        _build_sibling(build_dir)
        if run is not None:
            stamp.write_text(run)


_early_build: threading.Thread | None = None


def pytest_configure(config):
    """A parallel run of the whole suite starts building the sibling module at once, in the process that
    hands out the tests, so that the build goes on while the workers start and collect (about 20 s
    under the sanitizers) instead of holding up every worker that reaches a test needing it."""
    global _early_build
    if hasattr(config, "workerinput") or not config.getoption("numprocesses", default=None):
        return
    if [Path(arg).resolve() for arg in config.args] != [_REPO_ROOT / "tests"] or config.option.markexpr:
        return  # a chosen part of the suite may need no sibling
    # The id the workers will be given, chosen here so that the build is stamped with it.
    if config.getoption("testrunuid", default=None) is None:
        config.option.testrunuid = uuid.uuid4().hex
    build_dir = _sibling_build_dir()
    lock = _lock_sibling_build(build_dir)

    def build() -> None:
        try:
            _build_unless_stamped(build_dir, config.option.testrunuid)
        except BaseException:  # noqa: BLE001  a worker builds again and reports the failure
            pass
        finally:
            lock.close()

    _early_build = threading.Thread(target=build, name="sibling module build")
    _early_build.start()


def pytest_unconfigure(config):
    if _early_build is not None:
        _early_build.join()


@pytest.fixture(scope="session")
def sibling_path() -> Path:
    """Path of the built packfold_sibling extension for this interpreter."""
    build_dir = _sibling_build_dir()
    # Parallel test workers each ask for the module: the first builds it (or the process handing out the
    # tests already does), the others wait for it and skip the build once the stamp names this test run
    # (pytest-xdist gives each run its own id).
    with _lock_sibling_build(build_dir):
        _build_unless_stamped(build_dir, os.environ.get("PYTEST_XDIST_TESTRUNUID"))
    path = build_dir / ("packfold_sibling" + sysconfig.get_config_var("EXT_SUFFIX"))
    if not path.is_file():
        pytest.fail(f"the test sibling module was built but {path} is missing", pytrace=False)
    return path


def _build_sibling(build_dir: Path) -> None:
    import pybind11

    import packfold

    _run_build_step([
        _venv_tool("cmake"), "-S", str(_SIBLING_SOURCE), "-B", str(build_dir), "-G", "Ninja",
        f"-DCMAKE_MAKE_PROGRAM={_venv_tool('ninja')}",
        f"-DPython_EXECUTABLE={sys.executable}",
        f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
        f"-Dpackfold_DIR={packfold.get_cmake_dir()}",
        "-DCMAKE_BUILD_TYPE=Release",
        "-DPACKFOLD_WERROR=ON",
    ])
    _run_build_step([_venv_tool("cmake"), "--build", str(build_dir)])


@pytest.fixture(scope="session")
def sibling(sibling_path):
    """The packfold_sibling module: make_statistics(**fields), make_result(...)."""
    return sys.modules.get("packfold_sibling") or load_module("packfold_sibling", sibling_path)


# --- end packfold_sibling ----------------------------------------------------
