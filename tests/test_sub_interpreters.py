"""The modules load in the main interpreter only: a sub-interpreter's import fails with ImportError.

A legacy sub-interpreter used to import them, and once it was destroyed the main interpreter crashed on
its next use of pairfold; each case therefore runs in a child process.
"""

import json
import sys

import pytest
from helpers import assert_exited_cleanly, run_python

MODULES = ["rsapack", "pairfold", "tallyfold", "pairscan"]

# Run in the sub-interpreter: tries each module of sys.argv[1] and writes one JSON line of
# [module, error type, message] to file descriptor 1 (the sub-interpreter has its own sys.stdout).
IMPORT_EACH = """
import importlib, json, os
outcomes = []
for name in {modules}:
    try:
        importlib.import_module(name)
        outcomes.append([name, None, None])
    except Exception as error:
        outcomes.append([name, type(error).__name__, str(error)])
os.write(1, (json.dumps(outcomes) + "\\n").encode())
"""

# Run in the child's main interpreter. sys.argv: [-c, kind, main_first, code for the sub-interpreter].
CHILD = """
import sys

kind, main_first, sub_interpreter_code = sys.argv[1], sys.argv[2] == "True", sys.argv[3]

try:
    import _interpreters  # CPython 3.13

    def run_in_sub_interpreter(code):
        # An isolated configuration that shares the main interpreter's GIL is refused all the same.
        config = _interpreters.new_config("isolated", gil="shared") if kind == "isolated-shared-gil" else kind
        interpreter = _interpreters.create(config)
        try:
            failure = _interpreters.exec(interpreter, code)
            assert failure is None, failure.formatted
        finally:
            _interpreters.destroy(interpreter)
except ImportError:
    import _xxsubinterpreters as _interpreters  # CPython 3.12

    if kind == "isolated-shared-gil":
        print("unavailable")
        sys.exit(0)

    def run_in_sub_interpreter(code):
        interpreter = _interpreters.create(isolated=kind == "isolated")
        try:
            _interpreters.run_string(interpreter, code)
        finally:
            _interpreters.destroy(interpreter)


def use_all_three_modules():
    import pairfold, rsapack, tallyfold

    box = rsapack.Domain(4.0, 4.0, 4.0, True)
    result, statistics = rsapack.pack(box, 0.3, 0.5, seed=1, max_spheres=20)
    assert result.positions.shape == (statistics.sphere_count, 3) and statistics.sphere_count > 1
    result.compute_pair_correlation_function(8, 1000, 0)
    assert result.pair_correlation_values.shape == (8,)


if main_first:
    use_all_three_modules()
run_in_sub_interpreter(sub_interpreter_code)
use_all_three_modules()  # crashed here when the sub-interpreter had imported the modules
print("ok")
"""


@pytest.mark.parametrize("kind", ["legacy", "isolated", "isolated-shared-gil"])
@pytest.mark.parametrize("main_first", [False, True], ids=["sub-interpreter-first", "main-interpreter-first"])
def test_sub_interpreter_import_is_refused_and_main_interpreter_keeps_working(kind, main_first):
    completed = run_python(CHILD, kind, main_first, IMPORT_EACH.format(modules=MODULES))
    assert_exited_cleanly(completed)
    if completed.stdout == "unavailable\n":
        version = f"{sys.version_info.major}.{sys.version_info.minor}"
        pytest.skip(f"Python {version} cannot make an isolated sub-interpreter that shares the GIL")
    *_, outcome_line, last_line = completed.stdout.splitlines()
    assert last_line == "ok"
    outcomes = json.loads(outcome_line)
    assert [name for name, _, _ in outcomes] == MODULES
    for name, error_type, message in outcomes:
        assert error_type == "ImportError", (name, error_type, message)
        assert name in message
        if kind == "legacy":
            assert message == f"{name} cannot be imported in a sub-interpreter; import it in the main interpreter only."
        else:  # CPython refuses it first, in its own words
            assert f"module {name} does not support loading in subinterpreters" in message
