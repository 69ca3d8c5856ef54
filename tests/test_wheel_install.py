"""The repaired (manylinux) wheel for the running interpreter installs into a clean virtual environment and
runs the demo: its saturated pack, table and g(r).

Runs only when PACKFOLD_WHEELHOUSE names the folder of built wheels (the nox test sessions set it).
Needs the package index for numpy (and matplotlib when the demo imports it).
"""

from __future__ import annotations

import ast
import json
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

WHEELHOUSE = os.environ.get("PACKFOLD_WHEELHOUSE")
DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"

pytestmark = pytest.mark.skipif(not WHEELHOUSE, reason="PACKFOLD_WHEELHOUSE is not set")


def _wheel_for_running_interpreter() -> Path:
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    wheels = sorted(Path(WHEELHOUSE).glob(f"packfold-*-{tag}-{tag}-*.whl"))
    if len(wheels) != 1:
        pytest.fail(f"expected one packfold wheel for {tag} in {WHEELHOUSE}, found {wheels}", pytrace=False)
    return wheels[0]


def test_the_wheel_is_a_manylinux_wheel():
    """An index refuses a linux_x86_64 wheel: the build repairs it into a manylinux one, tags and metadata alike."""
    wheel = _wheel_for_running_interpreter()
    platform = wheel.stem.rpartition("-")[2]
    assert platform.startswith("manylinux_2_") and platform.endswith("_x86_64"), wheel.name
    with zipfile.ZipFile(wheel) as archive:
        (metadata,) = [name for name in archive.namelist() if name.endswith(".dist-info/WHEEL")]
        tags = [line.partition(": ")[2] for line in archive.read(metadata).decode().splitlines()
                if line.startswith("Tag: ")]
    assert tags and all(tag.rpartition("-")[2] in platform.split(".") for tag in tags), tags


def _imported_top_level_names(path: Path) -> set[str]:
    names = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            names.update(alias.name.partition(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
            names.add(node.module.partition(".")[0])
    return names


def _run(command: list, cwd: Path, env: dict, timeout: float) -> subprocess.CompletedProcess:
    completed = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout,
                               check=False)
    assert completed.returncode == 0, f"{' '.join(map(str, command))}\n{completed.stdout}\n{completed.stderr}"
    return completed


def test_demo_runs_from_the_wheel_in_a_clean_venv(tmp_path):
    if not DEMO.is_file():
        pytest.skip("examples/demo.py does not exist yet")
    wheel = _wheel_for_running_interpreter()
    venv = tmp_path / "venv"
    python = venv / "bin" / "python"
    env = {key: value for key, value in os.environ.items() if not key.startswith(("PYTHON", "VIRTUAL_ENV"))}
    env.update(VIRTUAL_ENV=str(venv), PATH=f"{venv / 'bin'}{os.pathsep}{env.get('PATH', '')}", MPLBACKEND="Agg")

    _run([sys.executable, "-m", "venv", str(venv)], tmp_path, env, timeout=120)
    # The wheel's own metadata brings numpy; its `demo` extra brings matplotlib.
    requirement = f"{wheel}[demo]" if "matplotlib" in _imported_top_level_names(DEMO) else str(wheel)
    _run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check", requirement], tmp_path, env,
         timeout=600)

    where = _run([python, "-c", "import json, packfold, pairfold, rsapack, tallyfold as t; "
                  "print(json.dumps([m.__file__ for m in (packfold, pairfold, rsapack, t)]))"],
                 tmp_path, env, timeout=60)
    for module_file in json.loads(where.stdout):
        assert Path(module_file).resolve().is_relative_to(venv.resolve()), module_file

    demo = shutil.copy(DEMO, tmp_path / "demo.py")
    ran = _run([python, demo, "--output", "gr.png"], tmp_path, env, timeout=300)
    # The saturated packing's table, whole, and a plot of its g(r).
    assert "| sphere count                   |" in ran.stdout
    assert "| total_runtime [seconds]        |" in ran.stdout
    assert (tmp_path / "gr.png").read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
