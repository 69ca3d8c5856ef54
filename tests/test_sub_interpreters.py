"""The three modules load in the main interpreter only: a sub-interpreter's import fails with ImportError.

A legacy sub-interpreter used to import them, and once it was destroyed the main interpreter crashed on
its next use of pairfold; each case therefore runs in a child process.
"""

import json
import subprocess
import sys
import textwrap

import pytest

MODULES = ("rsapack", "pairfold", "tallyfold")

# Creates a sub-interpreter of the given kind, tries to import each module there, destroys it, and
# reports [module, error type, message] per module on standard output, as one JSON line.
SUB_INTERPRETER_IMPORTS = """
import json, os

try:
    import _interpreters  # CPython 3.13

    def create(kind):
        return _interpreters.create(kind)

    def run(interpreter, code):
        failure = _interpreters.exec(interpreter, code)
        assert failure is None, failure.formatted
except ImportError:
    import _xxsubinterpreters as _interpreters  # CPython 3.12

    def create(kind):
        return _interpreters.create(isolated=kind == "isolated")

    def run(interpreter, code):
        _interpreters.run_string(interpreter, code)

IMPORT_EACH = '''
import importlib, json, os
outcomes = []
for name in {modules!r}:
    try:
        importlib.import_module(name)
        outcomes.append([name, None, None])
    except Exception as error:
        outcomes.append([name, type(error).__name__, str(error)])
os.write(1, (json.dumps(outcomes) + "\\\\n").encode())
'''

def import_in_sub_interpreter(kind):
    interpreter = create(kind)
    try:
        run(interpreter, IMPORT_EACH)
    finally:
        _interpreters.destroy(interpreter)
"""

# Uses all three modules in the main interpreter, NumPy included, and prints "ok".
USE_IN_MAIN = """
import pairfold, rsapack, tallyfold
result, statistics = rsapack.pack(rsapack.Domain(4.0, 4.0, 4.0, True), 0.3, 0.5, seed=1, max_spheres=20)
assert result.positions.shape == (statistics.sphere_count, 3) and statistics.sphere_count > 1
result.compute_pair_correlation_function(8, 1000, 0)
assert result.pair_correlation_values.shape == (8,)
print("ok")
"""


@pytest.mark.parametrize("kind", ["legacy", "isolated"])
@pytest.mark.parametrize("main_first", [False, True], ids=["sub-interpreter first", "main interpreter first"])
def test_sub_interpreter_import_is_refused_and_main_interpreter_keeps_working(kind, main_first):
    script = SUB_INTERPRETER_IMPORTS + (USE_IN_MAIN if main_first else "") + (
        f"import_in_sub_interpreter({kind!r})\n" + USE_IN_MAIN
    )
    completed = subprocess.run(
        [sys.executable, "-c", script.replace("{modules!r}", repr(MODULES))],
        capture_output=True, text=True, timeout=120,
    )
    assert completed.returncode == 0, completed.stderr
    lines = completed.stdout.splitlines()
    assert lines[-1] == "ok"
    outcomes = json.loads(lines[-2])
    assert [name for name, _, _ in outcomes] == list(MODULES)
    for name, error_type, message in outcomes:
        assert error_type == "ImportError", (name, error_type, message)
        if kind == "legacy":  # isolated ones may be refused by CPython first, with its own words
            assert message == f"{name} cannot be imported in a sub-interpreter; import it in the main interpreter only."
        assert name in message
