"""Helpers the test modules share: loading an extension module by path, running code in a fresh
interpreter, uniform random points and the bit-exact form of floats."""

from __future__ import annotations

import importlib.util
import os
import random
import subprocess
import sys
import textwrap
from pathlib import Path


def load_module(name: str, path: Path | str):
    """Imports the module at `path` (an extension or a script) as `name` and registers it in sys.modules."""
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


TESTS = Path(__file__).resolve().parent

# Lets a child script import this file (standard library only), to load modules the same way.
IMPORT_HELPERS = f"""\
import sys
sys.path.insert(0, {str(TESTS)!r})
"""

# Child scripts that need the test sibling module start with this; its path is sys.argv[1].
LOAD_SIBLING = IMPORT_HELPERS + """\
import os
from helpers import load_module

sibling = load_module("packfold_sibling", sys.argv[1])
"""


def run_python(code: str, *args, sibling_path=None, text=True, env=None, drop_env=("PYTHONUNBUFFERED",),
               stdout=subprocess.PIPE, cwd=None, timeout=120) -> subprocess.CompletedProcess:
    """Runs `code` (dedented) in a fresh interpreter with `args` as sys.argv[1:], and returns the
    completed process. With `sibling_path`, the test sibling module is loaded first as `sibling`
    and the path is sys.argv[1].

    PYTHONUNBUFFERED is dropped by default: users' usually is not set, and with it the interpreter
    switches C stdio buffering off and would hide a missing flush. Standard output is a pipe unless
    `stdout` names an open file.
    """
    environment = {name: value for name, value in os.environ.items() if name not in drop_env}
    environment.update(env or {})
    code = textwrap.dedent(code)
    if sibling_path is not None:
        code = LOAD_SIBLING + code
        args = (sibling_path, *args)
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], stdout=stdout, stderr=subprocess.PIPE,
                          text=text, env=environment, cwd=cwd, timeout=timeout, check=False)


# Runs the body of `work` in a thread with Python's smallest stack, then prints what it put in `out`.
# NumPy is imported first: importing it needs more than 32 KiB itself (a bare `import numpy` in such a
# thread crashes).
SMALL_STACK_SCRIPT = """\
import threading
import numpy
{imports}
threading.stack_size(32 * 1024)
out = []
def work():
{work}
thread = threading.Thread(target=work)
thread.start()
thread.join()
print(out)
"""


def run_in_small_stack_thread(imports: str, work: str) -> subprocess.CompletedProcess:
    """Runs `work` (statements that append their findings to `out`) after `imports` in a thread with a
    32 KiB stack, in a fresh interpreter, since an overflow would end the process; the child prints `out`."""
    body = textwrap.indent(textwrap.dedent(work).strip("\n"), "    ")
    return run_python(SMALL_STACK_SCRIPT.format(imports=textwrap.dedent(imports).strip("\n"), work=body))


def assert_exited_cleanly(completed: subprocess.CompletedProcess, *, quiet: bool = False) -> None:
    """The child exited with 0 (else its standard error is shown); with `quiet`, it wrote nothing there."""
    stderr = completed.stderr if isinstance(completed.stderr, str) else completed.stderr.decode(errors="replace")
    assert completed.returncode == 0, f"child exited with {completed.returncode}:\n{stderr}"
    if quiet:
        assert stderr == ""


def uniform_points(count, extent, seed, low=(0.0, 0.0, 0.0)):
    """`count` points uniform in [low, low + extent) per axis, from Python's own generator."""
    rng = random.Random(seed)
    return [tuple(low[axis] + rng.random() * extent[axis] for axis in range(3)) for _ in range(count)]


def hexes(values):
    """Bit-exact, readable form of a float sequence (distinguishes -0.0, shows inf and nan)."""
    return [float(v).hex() for v in values]
