"""Test matrix: `nox -s tests` builds a wheel per interpreter and runs the suite on each."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import nox

ROOT = Path(__file__).resolve().parent
WHEELHOUSE = ROOT / "build" / "wheelhouse"
PYTHONS = ["3.12", "3.13"]
NUMPY = {"3.12": "numpy==1.26.4", "3.13": "numpy>=2,<3"}
BUILD_PINS = ["scikit-build-core>=0.10", "pybind11==3.0.1", "cmake>=3.18", "ninja"]
TEST_PINS = ["pytest>=8"]

nox.options.default_venv_backend = "venv"
nox.options.sessions = ["tests"]
nox.options.reuse_venv = "yes"
nox.options.download_python = "never"


def _expose_pyenv_interpreters() -> None:
    """pyenv's shims answer `python3.12` only for the versions PYENV_VERSION names."""
    pyenv = shutil.which("pyenv")
    if not pyenv or "PYENV_VERSION" in os.environ:
        return
    listed = subprocess.run([pyenv, "versions", "--bare"], capture_output=True, text=True, check=False)
    versions = [v.strip() for v in listed.stdout.split() if v.strip() and "/" not in v]
    if versions:
        os.environ["PYENV_VERSION"] = ":".join(versions)


_expose_pyenv_interpreters()


def _wheel_for(python: str) -> Path:
    tag = "cp" + python.replace(".", "")
    wheels = sorted(WHEELHOUSE.glob(f"packfold-*-{tag}-{tag}-*.whl"))
    if not wheels:
        raise RuntimeError(f"no wheel for Python {python} in {WHEELHOUSE}")
    return wheels[-1]


@nox.session(python=PYTHONS)
def build(session: nox.Session) -> None:
    """Build the wheel for one interpreter, incrementally under build/."""
    session.install(*BUILD_PINS, "wheel")
    tag = "cp" + session.python.replace(".", "")
    for old in WHEELHOUSE.glob(f"packfold-*-{tag}-*.whl"):
        old.unlink()
    session.run(
        "pip", "wheel", ".", "--no-deps", "--no-build-isolation", "-w", str(WHEELHOUSE),
        f"-Cbuild-dir=build/{tag}", "-Ccmake.define.PACKFOLD_WERROR=ON",
    )


@nox.session(python=PYTHONS, requires=[f"build-{p}" for p in PYTHONS])
def tests(session: nox.Session) -> None:
    """Run the test suite against the installed wheel."""
    session.install(NUMPY[session.python], *TEST_PINS, *BUILD_PINS)
    session.install("--no-deps", "--force-reinstall", str(_wheel_for(session.python)))
    env = {"PACKFOLD_WHEELHOUSE": str(WHEELHOUSE)}
    session.run("pytest", *(session.posargs or ["tests"]), env=env)
