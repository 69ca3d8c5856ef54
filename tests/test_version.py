"""The version: one number, in pyproject.toml, reported by the package, its metadata and the command line;
the licence travels with the package."""

from __future__ import annotations

import importlib.metadata
import subprocess
import sys
import tomllib
from pathlib import Path

import packfold

REPO = Path(__file__).resolve().parent.parent


def test_version_is_the_one_in_pyproject():
    declared = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["version"]
    assert packfold.__version__ == declared
    assert importlib.metadata.version("packfold") == declared


def test_command_line_prints_the_version():
    done = subprocess.run([sys.executable, "-m", "packfold", "--version"], capture_output=True, text=True,
                          timeout=60, check=False)
    assert (done.returncode, done.stdout, done.stderr) == (0, f"packfold {packfold.__version__}\n", "")


def test_the_installed_package_carries_its_licence():
    metadata = importlib.metadata.metadata("packfold")
    assert metadata["License-Expression"] == "BSD-3-Clause"
    shipped = [file for file in importlib.metadata.files("packfold") if file.name == "LICENSE"]
    assert len(shipped) == 1
    assert shipped[0].read_text() == (REPO / "LICENSE").read_text()
