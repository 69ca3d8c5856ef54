"""Test matrix. `nox` (= `nox -s lint tests sanitize tsan`) checks the style, builds a wheel per interpreter,
runs the suite on each, then once more on a build instrumented with AddressSanitizer and UBSan, and the
tests of threaded code on one instrumented with ThreadSanitizer. `nox -s check` runs those and `docs`
side by side, as CI does. Also: demo, bench."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import nox

ROOT = Path(__file__).resolve().parent
WHEELHOUSE = ROOT / "build" / "wheelhouse"
PYTHONS = ["3.12", "3.13"]
NUMPY = {"3.12": "numpy==1.26.4", "3.13": "numpy>=2,<3"}
PYPROJECT = nox.project.load_toml(ROOT / "pyproject.toml")
BUILD_PINS = [*PYPROJECT["build-system"]["requires"], "cmake>=3.18", "ninja"]
# The `test` extra: what the suite imports, pinned, the same as `pip install .[test]` gets.
TEST_PINS = PYPROJECT["project"]["optional-dependencies"]["test"]
LINT_PINS = nox.project.dependency_groups(PYPROJECT, "lint")
# mypy, as the test extra pins it, and the typed packages the package's code names: mypy reads the
# native modules' types from stubs/ (pyproject.toml's [tool.mypy]), so nothing needs building.
TYPE_CHECK_PINS = [pin for pin in TEST_PINS if pin.partition("==")[0] in ("mypy", "matplotlib", "gsd", "tqdm")]
TYPE_CHECK_PINS.append(NUMPY["3.13"])
DOCS_PINS = nox.project.dependency_groups(PYPROJECT, "docs")
WHEEL_PINS = nox.project.dependency_groups(PYPROJECT, "wheel")
# One pytest worker process per CPU this process may run on (`-n auto` counts the machine's cores
# through psutil, which sees no CPU affinity), or as many as PACKFOLD_TEST_WORKERS says (`check` shares
# the CPUs out); loadgroup keeps tests with one xdist_group mark together.
_CPUS = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
_WORKERS = os.environ.get("PACKFOLD_TEST_WORKERS", str(_CPUS))
PARALLEL = ["-n", _WORKERS, "--dist", "loadgroup", "--durations=10"]  # and the ten slowest tests
# The Python and C++ files the lint session checks; tests/ is Python too.
PYTHON_PATHS = ["python", "tests", "tools", "benchmarks", "examples", "noxfile.py"]
CXX_DIRS = ["src", "include", "tests", "benchmarks"]

# uv (installed beside nox by `pip install "nox[uv]"`) makes the environments in seconds; plain venv and
# pip otherwise.
nox.options.default_venv_backend = "uv|venv"
nox.options.sessions = ["lint", "tests", "sanitize", "tsan"]
nox.options.reuse_venv = "yes"
nox.options.download_python = "never"
# A session whose interpreter is missing fails: skipping it would let a command pass having done nothing.
nox.options.error_on_missing_interpreters = True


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


def _install(session: nox.Session, *arguments: str) -> None:
    """Install into the session's environment. pip is told to skip compiling every module of every package
    to bytecode (about half of its install time; Python compiles what the tests import); uv never does."""
    if session.venv_backend != "uv":
        arguments = ("--no-compile", *arguments)
    session.install(*arguments)


def _install_this_package(session: nox.Session, build_dir: str, *settings: str) -> None:
    """Build and install the package from this tree into the session's environment, incrementally under
    `build_dir`. uv is told to keep no copy of the build in its cache: sessions building side by side
    with other settings would otherwise wait on one cache entry's lock, or be given the other's wheel."""
    uv_only = ["--no-cache"] if session.venv_backend == "uv" else []
    _install(session, *uv_only, "--no-deps", "--no-build-isolation", "--force-reinstall", str(ROOT),
             f"-Cbuild-dir={build_dir}", *settings)


def _wheel_for(python: str) -> Path:
    tag = "cp" + python.replace(".", "")
    wheels = sorted(WHEELHOUSE.glob(f"packfold-*-{tag}-{tag}-*.whl"))
    if not wheels:
        raise RuntimeError(f"no wheel for Python {python} in {WHEELHOUSE}")
    return wheels[-1]


@nox.session(python=None)
def lint(session: nox.Session) -> None:
    """ruff on the Python files, mypy on the package (as pyproject.toml's [tool.mypy] says), clang-format (the
    checked-in .clang-format) on the C++; changes nothing."""
    _install(session, *LINT_PINS, *TYPE_CHECK_PINS)
    sources = sorted(str(path.relative_to(ROOT)) for folder in CXX_DIRS for pattern in ("*.cpp", "*.hpp")
                     for path in (ROOT / folder).rglob(pattern))
    # Both run, so that one report lists everything to fix.
    failed = []
    for command in (["ruff", "check", *PYTHON_PATHS], ["mypy"], ["clang-format", "--dry-run", "--Werror", *sources]):
        try:
            session.run(*command)
        except nox.command.CommandFailed:
            failed.append(command[0])
    if failed:
        session.error(f"{' and '.join(failed)} found something to fix (listed above)")


@nox.session(python=PYTHONS)
def build(session: nox.Session) -> None:
    """Build the wheel for one interpreter (incrementally, under build/) and repair it with auditwheel into a
    manylinux wheel in build/wheelhouse: the lowest manylinux tag the built library allows."""
    # uv's environments come without pip, which builds the wheel here as it would for a user.
    _install(session, *BUILD_PINS, *WHEEL_PINS, "pip")
    tag = "cp" + session.python.replace(".", "")
    for old in WHEELHOUSE.glob(f"packfold-*-{tag}-*.whl"):
        old.unlink()
    built = ROOT / "build" / f"dist-{tag}"
    shutil.rmtree(built, ignore_errors=True)
    session.run(
        "pip", "wheel", ".", "--no-deps", "--no-build-isolation", "-w", str(built),
        f"-Cbuild-dir=build/{tag}", "-Ccmake.define.PACKFOLD_WERROR=ON",
    )
    (wheel,) = built.glob("packfold-*.whl")
    session.run("auditwheel", "show", str(wheel))
    session.run("auditwheel", "repair", "--plat", "auto", "-w", str(WHEELHOUSE), str(wheel))


@nox.session(python=PYTHONS, requires=["build-{python}"])
def tests(session: nox.Session) -> None:
    """Run the test suite against the installed wheel, in parallel worker processes."""
    _install(session, NUMPY[session.python], *TEST_PINS)
    _install(session, "--no-deps", "--force-reinstall", str(_wheel_for(session.python)))
    env = {"PACKFOLD_WHEELHOUSE": str(WHEELHOUSE)}
    session.run("pytest", *PARALLEL, *(session.posargs or ["tests"]), env=env)


@nox.session(python="3.13")
def sanitize(session: nox.Session) -> None:
    """Run the suite against a GCC build instrumented with AddressSanitizer and UBSan, leaks checked."""
    _install(session, NUMPY[session.python], *TEST_PINS)
    tag = "cp" + session.python.replace(".", "")
    _install_this_package(session, f"build/sanitize-{tag}", "-Ccmake.define.PACKFOLD_SANITIZE=ON",
                          "-Ccmake.define.PACKFOLD_WERROR=ON")
    # The interpreter is not instrumented, so the runtimes are preloaded: ASan first; libubsan for
    # modules that link the instrumented core without the sanitizer flags; libstdc++ so that ASan
    # finds the exception machinery it wraps.
    compiler = os.environ.get("CXX", "g++")
    runtimes = []
    for library in ("libasan.so", "libubsan.so", "libstdc++.so"):
        found = subprocess.run([compiler, f"-print-file-name={library}"], capture_output=True, text=True,
                               check=True).stdout.strip()
        if not Path(found).is_file():
            session.error(f"{compiler} does not know where {library} is")
        runtimes.append(found)
    # Every process the tests start inherits them, the compiler too. Leaks are checked in the
    # interpreter's processes only: ASan reads an options file named after the process (%b).
    options = Path(session.create_tmp())
    for name in ("python", "python3", f"python{session.python}"):
        (options / f"asan-{name}.options").write_text("detect_leaks=1\n")
    env = {
        "LD_PRELOAD": " ".join(runtimes),
        "PACKFOLD_SANITIZE": "ON",  # tests/sibling is built instrumented too
        "PYTHONMALLOC": "malloc",  # Python objects through ASan's allocator: their misuse is caught too
        "ASAN_OPTIONS": f"detect_leaks=0:include_if_exists={options}/asan-%b.options",
        "LSAN_OPTIONS": f"suppressions={ROOT / 'tests' / 'sanitizers' / 'lsan.supp'}:print_suppressions=0",
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
    }
    session.run("pytest", *PARALLEL, *(session.posargs or ["tests"]), env=env)


# Tests marked `threads` that the TSan run leaves out, and why. TSan makes native code 5 to 15 times
# slower; these take minutes under it and run no threaded code that the kept cases do not.
_PARALLEL_PACKING = "tests/test_parallel_packing.py::"
TSAN_LEFT_OUT = {
    # Statistics over many seeds and long runs: their code is that of the small runs kept.
    **dict.fromkeys([f"{_PARALLEL_PACKING}{name}" for name in (
        "test_saturated_fraction_matches_sequential_addition", "test_saturated_fraction_matches_the_published_value",
        "test_kinetics_of_any_size_distribution_follow_plain_addition", "test_attempt_counts_follow_plain_addition",
    )], "statistics over many runs"),
    # The same paths as the kept small boxes: each size distribution, closed and periodic, stays in.
    **dict.fromkeys([f"{_PARALLEL_PACKING}test_every_thread_count_gives_the_same_packing[{case}]" for case in (
        "larger", "spread", "closed spread", "binary", "closed ternary", "wide spread", "spread rejections",
    )], "a larger packing on four thread counts"),
    **dict.fromkeys([f"{_PARALLEL_PACKING}test_threaded_packing_of_any_size_distribution_is_saturated[{case}]"
                     for case in ("periodic wide", "closed wide", "closed ternary")], "a larger saturated packing"),
    f"{_PARALLEL_PACKING}test_a_run_cut_short_is_the_start_of_the_full_run": "a box of 52 diameters, saturated",
    # The progress callback's path stays in with test_progress_reports_with_threads[periodic equal] and
    # test_an_exception_from_progress_ends_a_threaded_run.
    f"{_PARALLEL_PACKING}test_progress_reports_with_threads[closed binary]": "a box of 30 diameters, saturated",
    f"{_PARALLEL_PACKING}test_a_slow_progress_callback_leaves_a_threaded_run_its_time":
        "a box of 40 diameters, saturated",
    # The interrupt's path stays in with the other two cases.
    **dict.fromkeys([f"{_PARALLEL_PACKING}test_ctrl_c_interrupts_a_threaded_run[{case}]"
                     for case in ("closed binary", "periodic spread of 100")],
                    "TSan stretches the longest step between two checks for a signal past the test's 5 s bound"),
}


@nox.session(python="3.13")
def tsan(session: nox.Session) -> None:
    """Run the tests marked `threads` against a GCC build instrumented with ThreadSanitizer.

    Those are the tests whose native code runs on several threads at once: the threaded packer and
    pair scans, and runs that release the interpreter lock while Python threads go on (pyproject.toml
    says what the mark means), less the large cases TSAN_LEFT_OUT lists with its reasons. The rest of
    the suite runs native code on one thread, where TSan has nothing to check. The first race ends the
    process that meets it with TSan's report and exit status 66, so the run fails. Args go to pytest
    in place of `-m threads tests` and the cases left out."""
    _install(session, NUMPY[session.python], *TEST_PINS)
    tag = "cp" + session.python.replace(".", "")
    # With debug information and unstripped (pybind11 strips the modules of other build types), so that
    # the reports name our functions and lines.
    _install_this_package(session, f"build/tsan-{tag}", "-Ccmake.define.PACKFOLD_TSAN=ON",
                          "-Ccmake.define.PACKFOLD_WERROR=ON", "-Ccmake.build-type=RelWithDebInfo",
                          "-Cinstall.strip=false")
    # The interpreter is not instrumented, so the runtime is preloaded: it must start before any thread
    # does. Races inside the interpreter and NumPy go unseen; the mutexes and condition variables that
    # hand the interpreter lock over are intercepted, so our code's accesses are ordered by them.
    compiler = os.environ.get("CXX", "g++")
    runtime = subprocess.run([compiler, "-print-file-name=libtsan.so"], capture_output=True, text=True,
                             check=True).stdout.strip()
    if not Path(runtime).is_file():
        session.error(f"{compiler} does not know where libtsan.so is")
    # Reports go to files, one per process: a pytest worker that TSan ends takes its standard error
    # with it, and a test's child may be one whose output the test does not show.
    reports = Path(session.create_tmp()) / "tsan-reports"
    shutil.rmtree(reports, ignore_errors=True)
    reports.mkdir()
    env = {
        "LD_PRELOAD": runtime,
        "PACKFOLD_TSAN": "ON",  # tests/sibling is built instrumented too
        "TSAN_OPTIONS": f"halt_on_error=1:exitcode=66:second_deadlock_stack=1:log_path={reports}/report:"
                        f"suppressions={ROOT / 'tests' / 'sanitizers' / 'tsan.supp'}",
    }
    # TSan's memory layout needs fewer random bits in mmap addresses than newer kernels give
    # (vm.mmap_rnd_bits above 28 fails with "unexpected memory mapping"): the run goes without address
    # randomisation, which the children it starts inherit.
    setarch = shutil.which("setarch")
    unrandomised = [setarch, os.uname().machine, "-R"] if setarch else []
    selection = ["-m", "threads", *(f"--deselect={test}" for test in TSAN_LEFT_OUT), "tests"]
    try:
        session.run(*unrandomised, "python", "-m", "pytest", *PARALLEL, *(session.posargs or selection), env=env,
                    external=True)
    finally:
        found = sorted(reports.iterdir())
        for report in found:
            sys.stdout.write(report.read_text(errors="replace"))
        sys.stdout.flush()
    if found:
        session.error(f"ThreadSanitizer reported in {len(found)} process(es) (the reports are above)")


@nox.session(python="3.13", requires=["build-3.13"])
def bench(session: nox.Session) -> None:
    """Run the benchmark scripts on the 3.13 wheel; each prints its figures. Args: script names."""
    _install(session, NUMPY[session.python], *TEST_PINS)  # the extras' packages; scipy for bench_saturation.py
    _install(session, "--no-deps", "--force-reinstall", str(_wheel_for(session.python)))
    bench_dir = ROOT / "benchmarks"
    scripts = [bench_dir / name for name in session.posargs] or sorted(bench_dir.glob("*.py"))
    if not scripts:
        session.error(f"no benchmark scripts in {bench_dir}")
    for script in scripts:
        session.run("python", str(script))


@nox.session(python=None)
def demo(session: nox.Session) -> None:
    """Saturate ensembles of packings, fit g(r) at contact and plot it (gr.png; args go to the demo).

    Runs on the interpreter that runs nox (CPython 3.11 or later), building the package into the
    session's environment (incrementally, under build/)."""
    version = session.run("python", "-c", "import sys; print(*sys.version_info[:2])", silent=True)
    major, minor = (int(part) for part in str(version).split())
    if (major, minor) < (3, 11):
        session.error(f"the demo needs CPython 3.11 or later; nox runs on {major}.{minor}")
    _install(session, *BUILD_PINS, "numpy", "matplotlib")
    _install_this_package(session, f"build/demo-cp{major}{minor}")
    session.run("python", str(ROOT / "examples" / "demo.py"), *session.posargs)


@nox.session(python="3.13")
def docs(session: nox.Session) -> None:
    """Build the documentation site into build/docs/html: warnings are errors, every example runs.

    Builds the package into the session's environment (incrementally, under build/docs-cp313), then
    checks that every internal link of the built pages leads somewhere and that every page shows as it
    should in headless Chromium (which must be installed: `apt-get install chromium chromium-driver`)."""
    # The examples use the extras' packages (matplotlib, gsd, dask): the same pins as the tests.
    _install(session, *BUILD_PINS, NUMPY[session.python], *TEST_PINS, *DOCS_PINS)
    tag = "cp" + session.python.replace(".", "")
    # Without link-time optimisation, which the examples do not need: the build takes half the time.
    _install_this_package(session, f"build/docs-{tag}", "-Ccmake.define.CMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF")
    output = ROOT / "build" / "docs"
    # A fresh tree each time: pages of removed sources would otherwise keep dead links alive.
    shutil.rmtree(output, ignore_errors=True)
    session.run("sphinx-build", "-W", "--keep-going", "-n", "-b", "html", "-d", str(output / "doctrees"),
                str(ROOT / "docs"), str(output / "html"))
    session.run("python", str(ROOT / "docs" / "check_links.py"), str(output / "html"))
    session.run("python", str(ROOT / "docs" / "check_in_browser.py"), str(output / "html"))


# What CI checks: nox runs side by side (`tests-3.12` builds its wheel first), each with its share of
# the CPUs for pytest workers. The instrumented suite needs about twice the CPU time of another: it
# takes three quarters, so that all end at about the same time, and the machine is only a little
# oversubscribed (the suite has tests that time how fast a signal is answered). The TSan run is a few
# dozen tests, about five CPU-minutes with its build: two workers end it well before the others.
CHECK_RUNS = {"lint": 0.0, "tests-3.12": 0.25, "tests-3.13": 0.25, "sanitize": 0.75, "tsan": 0.25, "docs": 0.0}


@nox.session(python=None, venv_backend="none")
def check(session: nox.Session) -> None:
    """lint, tests (3.12 and 3.13), sanitize, tsan and docs, run side by side: the README's test command.

    Each runs as a nox process of its own with its output in build/check/NAME.log; a log is shown
    whole once its run ends, so that outputs do not interleave. Fails when any of them fails."""
    logs = ROOT / "build" / "check"
    logs.mkdir(parents=True, exist_ok=True)
    noxfile = str(Path(__file__).resolve())
    running: dict[str, tuple[subprocess.Popen, float]] = {}
    failed: list[str] = []
    try:
        for name, share in CHECK_RUNS.items():
            env = dict(os.environ, PACKFOLD_TEST_WORKERS=str(max(1, round(share * _CPUS))))
            with open(logs / f"{name}.log", "wb") as log:
                # Its own process group, so that an interrupted check can end each run and its children.
                child = subprocess.Popen([sys.executable, "-m", "nox", "-f", noxfile, "-s", name],
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                         start_new_session=True, env=env)
            running[name] = (child, time.monotonic())
        session.log(f"running side by side: {', '.join(running)} (logs in {logs})")
        while running:
            time.sleep(0.5)
            for name, (child, start) in list(running.items()):
                if child.poll() is None:
                    continue
                del running[name]
                sys.stdout.write((logs / f"{name}.log").read_text(errors="replace"))
                outcome = "passed" if child.returncode == 0 else f"FAILED (exit status {child.returncode})"
                session.log(f"{name}: {outcome} in {time.monotonic() - start:.0f} s")
                sys.stdout.flush()
                if child.returncode != 0:
                    failed.append(name)
    finally:
        for child, _ in running.values():
            try:
                os.killpg(child.pid, signal.SIGINT)
            except ProcessLookupError:
                pass
        for child, _ in running.values():
            try:
                child.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
    if failed:
        session.error(f"failed: {', '.join(failed)} (their output is above)")
