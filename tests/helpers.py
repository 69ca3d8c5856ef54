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

from sanitizer_state import UNDER_ASAN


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


# Python's smallest thread stack (the least threading.stack_size takes). Under AddressSanitizer every
# frame carries redzones that make it several times larger: there the thread gets four times the room,
# and the sanitizer checks the calls' memory use instead.
SMALL_STACK = 32 * 1024 * (4 if UNDER_ASAN else 1)

_SMALL_STACK_RUNNER = """\
import sys, threading
{setup}
threading.stack_size(int(sys.argv[1]))
outcome = []
thread = threading.Thread(target=lambda: outcome.append(work()))
thread.start()
thread.join()
print(globals().get("report", repr)(*outcome) if outcome else "work() raised")
"""


def run_in_a_small_stack_thread(setup: str, **options) -> subprocess.CompletedProcess:
    """Runs `setup` (dedented; it defines `work()` and may define `report(value)`) in a fresh interpreter,
    then `work()` in a thread with SMALL_STACK bytes of stack, and prints `report(work())` (repr by
    default). In a child, since an overflow ends the process."""
    return run_python(_SMALL_STACK_RUNNER.format(setup=textwrap.dedent(setup)), SMALL_STACK, **options)


# How soon an interrupted run of about a minute must end, counted from its start: the signal comes a
# second in, and an instrumented build on a machine with several sessions side by side (load 19) once
# took 6.5 s. A run that heeded the signal only at its end would take the whole minute.
INTERRUPTED_WITHIN = 10.0


def interrupt_a_run(call: str, after: float, timeout: float = 60) -> tuple[int, str, str]:
    """Runs `call` (a statement, with pairfold, rsapack and tallyfold imported) in a fresh interpreter
    that reports "interrupted after SECONDS" on KeyboardInterrupt, sends it a real SIGINT `after`
    seconds into the run, and returns the child's exit status, standard output and standard error."""
    import signal
    import time

    script = textwrap.dedent("""
        import time
        import pairfold, rsapack, tallyfold

        print("packing", flush=True)
        start = time.monotonic()
        try:
            {call}
        except KeyboardInterrupt:
            print("interrupted after", round(time.monotonic() - start, 3), flush=True)
    """).format(call=call)
    environment = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=environment)
    try:
        assert child.stdout.readline() == "packing\n"
        time.sleep(after)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    return child.returncode, out, err
