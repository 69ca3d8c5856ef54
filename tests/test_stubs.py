"""The shipped type stubs describe the built modules, and mypy reads them from the installed wheel."""

from __future__ import annotations

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from helpers import load_module

REPO = Path(__file__).resolve().parent.parent
EXAMPLES = REPO / "examples"


generate_stubs = load_module("generate_stubs", REPO / "tools" / "generate_stubs.py")


def _installed_stub(module: str) -> Path:
    origin = Path(importlib.util.find_spec(module).origin)
    return origin.parent / f"{module}-stubs" / "__init__.pyi"


@pytest.fixture(scope="module")
def regenerated() -> dict[str, str]:
    version = generate_stubs.installed_stubgen_version()
    assert version is not None, "pybind11-stubgen is not installed"
    if version != generate_stubs.STUBGEN_VERSION:
        pytest.skip(f"stubs are generated with pybind11-stubgen {generate_stubs.STUBGEN_VERSION}, found {version}")
    return generate_stubs.generate()


@pytest.mark.parametrize("module", generate_stubs.MODULES)
def test_committed_and_installed_stubs_match_the_built_module(regenerated, module):
    committed = REPO / "stubs" / f"{module}.pyi"
    installed = _installed_stub(module)
    hint = "run `python tools/generate_stubs.py` with the new wheel installed"
    assert committed.read_text() == regenerated[module], f"{committed} is out of date: {hint}"
    assert installed.read_text() == regenerated[module], f"{installed} is out of date: rebuild the wheel"


# --- mypy against the installed stubs ------------------------------------------------------------

MYPY_CONFIG = """\
[mypy]
check_untyped_defs = True
warn_unused_ignores = True

[mypy-matplotlib.*]
ignore_missing_imports = True
"""

# Each line that mypy must reject ends in "# E: <error code>"; every other line must pass.
TYPED_USE = """\
import numpy as np
import numpy.typing as npt

import packfold
import pairfold
import rsapack
import tallyfold

box = rsapack.Domain(4.0, 4.0, 4.0, periodic=True)
result = pairfold.Result([[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]], [0.5, 0.5], box)
from_points = pairfold.Result([rsapack.Vector3d(0.0, 0.0, 0.0)], [0.5], domain=box)
from_arrays = pairfold.Result(np.zeros((2, 3)), np.full(2, 0.5), box)
from_tuples = packfold.Result(((0, 0, 0), (1, 1, 1)), (0.5, 0.5), packfold.Domain(4.0, 4.0, 4.0, False))
points_and_array = pairfold.Result([rsapack.Vector3d(0.0, 0.0, 0.0)], np.ones(1), box)
result.compute_pair_correlation_function(bins=10, maximum_number_of_pairs=1000, random_seed=3)
values: npt.NDArray[np.float64] = result.pair_correlation_values
edge: float = result.domain.length_x + result.domain_box.volume
periodic: bool = box.periodic


def sphere_count(statistics: tallyfold.Statistics) -> int:
    statistics.print()
    return statistics.sphere_count + statistics.attempted_insertions


label: str = box.length_x  # E: assignment
result.compute_pair_correlation_function(bins="ten")  # E: arg-type
result.radii = values  # E: misc
pairfold.Result(positions=[], radii=[])  # E: call-overload
pairfold.Result({"x": 1.0}, [0.5], box)  # E: call-overload
result.compute_pair_correlation(10)  # E: attr-defined
packed, statistics = rsapack.pack(box, 0.1, 0.2)
packed_positions: npt.NDArray[np.float64] = packed.positions
count: str = statistics.sphere_count  # E: assignment
one_import: tuple[pairfold.Result, tallyfold.Statistics] = packfold.pack(packfold.Domain(4.0, 4.0, 4.0, True), 0.1, 0.2)
"""


def _run_mypy(tmp_path: Path, *targets: Path) -> subprocess.CompletedProcess:
    config = tmp_path / "mypy.ini"
    config.write_text(MYPY_CONFIG)
    env = {key: value for key, value in os.environ.items() if key not in ("MYPYPATH", "PYTHONPATH")}
    # cwd is tmp_path, so nothing in the source tree can stand in for the installed stubs.
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(config), "--cache-dir", str(tmp_path / "cache"),
         "--show-error-codes", "--no-pretty", "--no-error-summary", *map(str, targets)],
        cwd=tmp_path, env=env, capture_output=True, text=True, check=False,
    )


def test_mypy_reads_the_installed_stubs(tmp_path):
    source = tmp_path / "typed_use.py"
    source.write_text(TYPED_USE)
    expected = {
        (number, match.group(1))
        for number, line in enumerate(TYPED_USE.splitlines(), start=1)
        if (match := re.search(r"# E: ([\w-]+)$", line))
    }
    completed = _run_mypy(tmp_path, source)
    reported = set(re.findall(r"^typed_use\.py:(\d+): error: .*\[([\w-]+)\]$", completed.stdout, re.M))
    assert {(int(line), code) for line, code in reported} == expected, completed.stdout + completed.stderr


def documented_examples() -> dict[str, str]:
    """The ```python blocks of the README and of the documentation's pages, by where they stand.

    The documentation's code cells run when the site is built; its ```python blocks (such as the
    cluster example, which needs a scheduler elsewhere) do not, so mypy is their check."""
    examples = {}
    for page in [REPO / "README.md", *sorted((REPO / "docs").glob("*.md"))]:
        blocks = re.findall(r"^```python\n(.*?)^```$", page.read_text(encoding="utf-8"), re.M | re.S)
        for number, block in enumerate(blocks, start=1):
            examples[f"{page.stem}_{number}"] = block
    return examples


def test_mypy_accepts_the_documented_examples(tmp_path):
    examples = documented_examples()
    assert "README_1" in examples, "README.md has no ```python blocks"
    targets = []
    for name, example in examples.items():
        targets.append(tmp_path / f"example_{name.replace('-', '_')}.py")
        targets[-1].write_text(example)
    completed = _run_mypy(tmp_path, *targets)
    assert completed.returncode == 0, completed.stdout + completed.stderr


def test_mypy_accepts_the_examples(tmp_path):
    completed = _run_mypy(tmp_path, *sorted(EXAMPLES.glob("*.py")))
    assert completed.returncode == 0, completed.stdout + completed.stderr
