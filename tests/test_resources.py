"""Resource edges: huge bin counts, allocation failures at every step, long use, a closed standard output."""

from __future__ import annotations

import gc
import json
import math
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from helpers import assert_exited_cleanly, load_module, run_in_a_small_stack_thread, run_python
from sanitizer_state import UNDER_ASAN

import rsapack  # noqa: F401  registers Domain and Vector3d
import tallyfold  # noqa: F401  registers Statistics, which the sibling module returns
from pairfold import Result
from rsapack import Domain

LENGTH_LIMIT = 2**60
ARRAY_PROPERTIES = ("pair_correlation_centers", "pair_correlation_values")


needs_throwing_new = pytest.mark.skipif(
    UNDER_ASAN, reason="ASan's operator new aborts on a refused allocation instead of throwing")


@pytest.fixture
def estimated():
    """Three particles at distances 1, 2 and sqrt(5), with an earlier estimate in place."""
    result = Result([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 2.0, 0.0]], [0.1, 0.2, 0.3],
                    Domain(10.0, 10.0, 10.0, True))
    result.compute_pair_correlation_function(7, 500, 3)
    assert result.pair_correlation_values.shape == (7,)
    return result


def assert_estimate_emptied_and_particles_kept(result):
    for name in ARRAY_PROPERTIES:
        array = getattr(result, name)
        assert array.dtype == np.float64 and array.shape == (0,), name
    assert result.positions.tolist() == [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 2.0, 0.0]]
    assert result.radii.tolist() == [0.1, 0.2, 0.3]
    assert result.domain == Domain(10.0, 10.0, 10.0, True)
    result.compute_pair_correlation_function(5, 100, 0)  # and the record still works
    assert result.pair_correlation_centers.shape == result.pair_correlation_values.shape == (5,)


@pytest.mark.parametrize("bins", [LENGTH_LIMIT, LENGTH_LIMIT + 1, 2**63, 2**64 - 1])
def test_bins_at_the_length_limit_raise_value_error_and_empty_both_arrays(estimated, bins):
    with pytest.raises(ValueError):
        estimated.compute_pair_correlation_function(bins, 10, 0)
    assert_estimate_emptied_and_particles_kept(estimated)


@needs_throwing_new
@pytest.mark.parametrize("bins", [2**44, 2**59, LENGTH_LIMIT - 1])
def test_unallocatable_bins_raise_memory_error_and_empty_both_arrays(estimated, bins):
    with pytest.raises(MemoryError):
        estimated.compute_pair_correlation_function(bins, 10, 0)
    assert_estimate_emptied_and_particles_kept(estimated)


def test_huge_bins_without_pairs_allocate_nothing():
    lone = Result([[1.0, 1.0, 1.0]], [0.5], Domain(2.0, 2.0, 2.0, False))
    lone.compute_pair_correlation_function(2**64 - 1, 2**64 - 1, 2**64 - 1)
    assert lone.pair_correlation_centers.shape == lone.pair_correlation_values.shape == (0,)


def pair_distance(a, b):
    """The distance as the estimator forms it, operation by operation (the box is large enough for no wrap)."""
    dx, dy, dz = b[0] - a[0], b[1] - a[1], b[2] - a[2]
    return math.sqrt((dx * dx + dy * dy) + dz * dz)


@pytest.mark.parametrize("bins", [10**6, 10**7])
def test_large_allocatable_bins_give_exact_centres_and_counts_in_the_right_bins(estimated, bins):
    pairs = 30000
    estimated.compute_pair_correlation_function(bins, pairs, 11)
    centres, values = estimated.pair_correlation_centers, estimated.pair_correlation_values
    assert centres.shape == values.shape == (bins,)

    width = 5.0 / float(bins)  # half the shortest edge, split into `bins`
    index = np.arange(bins, dtype=np.float64)
    assert np.array_equal(centres, (index * width + (index + 1.0) * width) * 0.5)

    points = estimated.positions.tolist()
    hit = sorted(int(pair_distance(points[a], points[b]) / width) for a, b in [(0, 1), (0, 2), (1, 2)])
    assert np.flatnonzero(values).tolist() == hit
    # Each of the three pairs is drawn about a third of the time: the counts, which are the values
    # times a factor common to all bins and the shell volume of the bin, split evenly.
    r_in, r_out = index[hit] * width, (index[hit] + 1.0) * width
    counts = values[hit] * ((r_out * r_out) * r_out - (r_in * r_in) * r_in)
    assert np.all(np.abs(counts / counts.mean() - 1.0) < 0.1)


# --- an allocation failure at each step of the estimate -------------------------------------------

FAILING_MALLOC = r"""
#include <errno.h>
#include <stddef.h>

extern void *__libc_malloc(size_t size);

static size_t watched_size;
static long seen, fail_at;

/* Counts the allocations of `size` bytes from now on and refuses the `nth` of them (0: none). */
void watch_allocations(size_t size, long nth) {
    watched_size = size;
    seen = 0;
    fail_at = nth;
}

long watched_allocations(void) { return seen; }

void *malloc(size_t size) {
    if (watched_size != 0 && size == watched_size && ++seen == fail_at) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}
"""

FAILING_MALLOC_CHILD = r"""
import ctypes, json, sys
import rsapack, pairfold

shim = ctypes.CDLL(None)
shim.watch_allocations.argtypes = [ctypes.c_size_t, ctypes.c_long]
shim.watched_allocations.restype = ctypes.c_long

bins = 123457  # an odd size that nothing else in the call allocates
size = bins * 8
result = pairfold.Result([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 2.0, 0.0]], [0.1, 0.2, 0.3],
                         rsapack.Domain(10.0, 10.0, 10.0, True))

shim.watch_allocations(size, 0)
result.compute_pair_correlation_function(bins, 1000, 0)
allocations = shim.watched_allocations()
shim.watch_allocations(0, 0)
reference = result.pair_correlation_values.tolist()

outcomes = []
for nth in range(1, allocations + 1):
    result.compute_pair_correlation_function(7, 500, 3)
    shim.watch_allocations(size, nth)
    try:
        result.compute_pair_correlation_function(bins, 1000, 0)
        raised = None
    except BaseException as error:
        raised = type(error).__name__
    shim.watch_allocations(0, 0)
    outcomes.append([raised, len(result.pair_correlation_centers), len(result.pair_correlation_values)])

result.compute_pair_correlation_function(bins, 1000, 0)
print(json.dumps({"allocations": allocations, "outcomes": outcomes,
                  "same_after": result.pair_correlation_values.tolist() == reference}))
"""


@pytest.fixture(scope="module")
def failing_malloc(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the failing malloc")
    directory = tmp_path_factory.mktemp("failing_malloc")
    source = directory / "failing_malloc.c"
    source.write_text(FAILING_MALLOC)
    library = directory / "failing_malloc.so"
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    built = subprocess.run([compiler, "-shared", "-fPIC", "-O1", str(source), "-o", str(library)],
                           capture_output=True, text=True, check=False, env=env)
    assert built.returncode == 0, built.stderr
    return library


@needs_throwing_new
def test_failed_allocation_at_any_step_leaves_no_half_built_estimate(failing_malloc):
    """The histogram and both arrays are allocated in turn; refusing any one of them raises
    MemoryError with both arrays empty, and the next call computes the same estimate as before."""
    env = dict(os.environ, LD_PRELOAD=str(failing_malloc))
    done = run_python(FAILING_MALLOC_CHILD, env=env)
    assert_exited_cleanly(done)
    report = json.loads(done.stdout)
    assert report["allocations"] >= 3  # histogram, centres, values
    assert report["outcomes"] == [["MemoryError", 0, 0]] * report["allocations"]
    assert report["same_after"]


# --- long use --------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def memory_benchmark():
    """benchmarks/bench_memory.py: its round (every constructor, property and refused call) is the one run here."""
    return load_module("bench_memory", Path(__file__).resolve().parent.parent / "benchmarks" / "bench_memory.py")


@pytest.mark.skipif(not Path("/proc/self/statm").exists(), reason="needs /proc to read the resident set size")
@pytest.mark.skipif(UNDER_ASAN, reason="ASan's quarantine keeps freed memory; LeakSanitizer checks leaks there")
def test_memory_stays_flat_over_many_rounds(sibling, memory_benchmark):
    def one_round(i):
        memory_benchmark.one_round(i)
        # Records made by native code other than the packer, too.
        statistics = sibling.make_statistics(sphere_count=i, radius_mean=0.25)
        _ = statistics.sphere_count, statistics.radius_mean, statistics.total_runtime_seconds

    for i in range(2000):  # warm-up: caches, free lists and arenas reach their working size
        one_round(i)
    gc.collect()
    rss_before, blocks_before = memory_benchmark.resident_bytes(), sys.getallocatedblocks()
    rounds = 50_000
    for i in range(rounds):
        one_round(i)
    gc.collect()
    rss_growth = memory_benchmark.resident_bytes() - rss_before
    block_growth = sys.getallocatedblocks() - blocks_before

    # One leaked object per round would add 50,000 blocks; a leaked record a few megabytes.
    assert block_growth < 1000, f"{block_growth} Python memory blocks more after {rounds} rounds"
    assert rss_growth < 2 * 2**20, f"resident set grew by {rss_growth} bytes over {rounds} rounds"


# --- the sanitizer run itself --------------------------------------------------------------------

LEAKING_SOURCE = r"""
extern "C" void leak_a_block() {
    int* volatile block = new int[16];
    block[0] = 1;
    block = nullptr;
}
"""


@pytest.mark.skipif(not UNDER_ASAN, reason="only the sanitizer run checks for leaks")
def test_a_leak_in_native_code_is_still_reported(tmp_path):
    """The suppressions cover the interpreter's own leaks, never every leak."""
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler to build the leaking module")
    source, library = tmp_path / "leak_probe.cpp", tmp_path / "libleak_probe.so"
    source.write_text(LEAKING_SOURCE)
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    built = subprocess.run([compiler, "-shared", "-fPIC", "-O0", "-fsanitize=address", "-fno-omit-frame-pointer",
                            str(source), "-o", str(library)], capture_output=True, text=True, check=False, env=env)
    assert built.returncode == 0, built.stderr
    done = run_python("import ctypes, sys; ctypes.CDLL(sys.argv[1]).leak_a_block()", library, timeout=60)
    assert done.returncode != 0
    assert "LeakSanitizer: detected memory leaks" in done.stderr
    assert "leak_a_block" in done.stderr


# --- threads with the smallest stack Python allows -----------------------------------------------
# Each case runs its `work()` in a thread with Python's smallest stack (helpers.SMALL_STACK). NumPy is
# imported before the thread starts: importing it needs more than 32 KiB itself.

SMALL_STACK_CASES = {
    # The estimator once kept 36 KiB of buffers on the stack: such a thread died with SIGSEGV. The table
    # is printed last, so that the output ends with it, whole.
    "every entry point": ("""
        import numpy as np
        import pairfold, rsapack, tallyfold

        def properties(value):
            return [getattr(value, name) for name in dir(type(value))
                    if isinstance(getattr(type(value), name), property)]

        def work():
            domain = rsapack.Domain(6.0, 6.0, 6.0, True)
            vector = rsapack.Vector3d(1.0, 2.0, 3.0)
            for value in (domain, vector):
                properties(value), repr(value), hash(value), value == value
            result, statistics = rsapack.pack(domain, 0.4, 0.6, seed=3, max_spheres=200)
            properties(statistics)
            rows = result.positions
            for made in (pairfold.Result(rows, result.radii, domain), pairfold.Result(rows.tolist(), [], domain),
                         pairfold.Result([rsapack.Vector3d(*row) for row in rows.tolist()], [], domain)):
                for pairs in (0, 1, 100_000):
                    made.compute_pair_correlation_function(40, pairs, 5)
                    properties(made)
            repr(result), repr(statistics), str(statistics), statistics._repr_html_()
            statistics.print()
            return "done"
        """, "+\n\n'done'\n"),
    "wrapping points": ("""
        import numpy, rsapack

        box = rsapack.Domain(2.0, 2.0, 2.0, True)

        def work():
            return box.wrap([[-1.0, 3.0, 5.0]]).tolist()
        """, "[[1.0, 1.0, 1.0]]\n"),
    # The first latin-1 lookup (protocols 0-2 write bytes with it) used to overflow the stack. The
    # thread makes no NumPy array, so NumPy is imported only afterwards, by `report`.
    "pickling and copying": ("""
        import copy, pickle
        import packfold

        result, stats = packfold.pack(packfold.Domain(5.0, 5.0, 5.0, True), 0.4, 0.5, seed=1, max_spheres=20)
        result.compute_pair_correlation_function(bins=8, maximum_number_of_pairs=1000, random_seed=4)
        values = (result, stats, result.domain, packfold.Vector3d(1.0, -0.0, 3.0))

        def work():
            clones = [pickle.loads(pickle.dumps(values, protocol)) for protocol in range(6)]
            return clones + [copy.deepcopy(values)]

        def report(clones):
            expected = result.pair_correlation_values.tobytes()
            return [clone[0].pair_correlation_values.tobytes() == expected
                    and clone[1].sphere_count == stats.sphere_count for clone in clones]
        """, str([True] * 7) + "\n"),
    "a saturating run with its progress callback": ("""
        import numpy
        import pairfold, rsapack, tallyfold

        def work():
            box = rsapack.Domain(6.0, 6.0, 6.0, periodic=False)
            result, stats, attempts = rsapack.pack(box, 0.3, 0.6, saturate=True, return_attempts=True,
                                                   progress=lambda spheres, attempts: None)
            return stats.sphere_count == len(attempts) > 0
        """, "True\n"),
    "a threaded saturating run": ("""
        import numpy
        import pairfold, rsapack, tallyfold

        def work():
            domain = rsapack.Domain(12.0, 12.0, 12.0, periodic=True)
            result, stats, attempts = rsapack.pack(domain, 0.5, saturate=True, return_attempts=True, threads=4,
                                                   progress=lambda spheres, attempts: None)
            return stats.sphere_count == len(attempts) > 0
        """, "True\n"),
    "the exact pair statistics on worker threads": ("""
        import numpy
        import packfold
        import packfold._pairs

        def work():
            result, _ = packfold.pack(packfold.Domain(8.0, 8.0, 8.0, True), 0.4, 0.4, seed=1)
            g = packfold.pair_correlation(result, [0.0, 0.8, 1.6, 3.0], threads=4, size_classes=[0.3, 0.5])
            return (g.pairs > 0, len(packfold.overlaps(result, threads=3)),
                    int(packfold.contact_numbers(result, 0.1, threads=2).sum()) >= 0)
        """, "(True, 0, True)\n"),
}


# Their native code runs on worker threads of its own: the ThreadSanitizer run takes them too.
THREADED_SMALL_STACK_CASES = {"a threaded saturating run", "the exact pair statistics on worker threads"}


@pytest.mark.parametrize("setup, printed", [
    pytest.param(setup, printed, id=name, marks=[pytest.mark.threads] if name in THREADED_SMALL_STACK_CASES else [])
    for name, (setup, printed) in SMALL_STACK_CASES.items()
])
def test_runs_in_a_thread_with_the_smallest_stack(setup, printed):
    done = run_in_a_small_stack_thread(setup, timeout=120)
    assert_exited_cleanly(done)
    assert done.stdout.endswith(printed), done.stdout[-300:]
