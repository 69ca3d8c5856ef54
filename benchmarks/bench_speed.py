"""Speed of pairfold's hot paths, each figure printed against its goal.

    python benchmarks/bench_speed.py

1. compute_pair_correlation_function at N = 1000, S = 10^7, 90 bins, against a std::mt19937_64
   drawing the 2 S numbers it needs (benchmarks/bench_mt.cpp, built here with the package's
   Release flags): at most 1x.
2. The same S at N = 10^7, whose positions fit no cache, against its N = 1000 time: at most 2.5x.
   Printed beside it: the time of 2 S plain random reads from 10^7 records on ordinary 4 KiB pages.
3. Against a vectorised NumPy version of the same estimator at N = 1000, S = 10^6: at least 25x.
4. Result(positions, radii, domain) from float64 arrays of 10^6 particles against NumPy copying
   them: at most 5x; the positions getter against a copy: at most 2x.
5. If rsapack.pack exists: its time for 10^5 spheres.

Times are the best of several runs on one thread. The compiler is $CXX, else c++.
"""

from __future__ import annotations

import os
import platform
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
from timing import best_of

import pairfold
import rsapack  # registers Domain and Vector3d
import tallyfold  # noqa: F401  registers Statistics, which rsapack.pack returns

HERE = Path(__file__).resolve().parent
# The package's Release flags (CMakeLists.txt): CMake's -O3 -DNDEBUG plus the arithmetic flags.
PACKAGE_FLAGS = ["-std=c++17", "-O3", "-DNDEBUG", "-ffp-contract=off", "-fno-fast-math"]

PAIRS = 10**7
SMALL_N = 1000
LARGE_N = 10**7
BINS = 90



def report(label, value, goal=None, meets=None):
    if goal is None:
        print(f"  {label}: {value:.3g}x")
    else:
        verdict = "meets the goal" if meets else "MISSES the goal"
        print(f"  {label}: {value:.3g}x  (goal: {goal}; {verdict})")


def cpu_summary():
    flags, model = set(), platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name") and model in ("", platform.machine()):
                model = line.split(":", 1)[1].strip()
            if line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                break
    except OSError:
        pass
    avx512 = {"avx512f", "avx512vl", "avx512dq"} <= flags
    return f"{model}; AVX2: {'yes' if 'avx2' in flags else 'no'}; AVX-512 F/VL/DQ: {'yes' if avx512 else 'no'}"


def reference_timings(draws, records):
    """Best times of std::mt19937_64 producing `draws` numbers and of `draws` random reads."""
    compiler = os.environ.get("CXX") or shutil.which("c++") or "g++"
    with tempfile.TemporaryDirectory() as scratch:
        program = Path(scratch) / "bench_mt"
        subprocess.run([compiler, *PACKAGE_FLAGS, str(HERE / "bench_mt.cpp"), "-o", str(program)], check=True)
        output = subprocess.run([str(program), str(draws), "5", str(records)], check=True,
                                capture_output=True, text=True).stdout
    timings = dict(line.split() for line in output.splitlines())
    return float(timings["mt19937_64"]), float(timings["random_reads"]), compiler


def uniform_result(count, edge, seed):
    rng = np.random.default_rng(seed)
    positions = rng.random((count, 3)) * edge
    return pairfold.Result(positions, np.full(count, 0.5), rsapack.Domain(edge, edge, edge, True))


def estimator_seconds(result, repetitions):
    return best_of(repetitions, lambda: result.compute_pair_correlation_function(BINS, PAIRS, 0))


def numpy_estimator(positions, lengths, periodic, bins, pairs, seed):
    """The same estimator in vectorised NumPy (its own random numbers, so not the same draws)."""
    rng = np.random.default_rng(seed)
    n = len(positions)
    a = rng.integers(0, n, size=pairs)
    b = rng.integers(0, n, size=pairs)
    tie = a == b
    while tie.any():  # ties are drawn again
        count = int(tie.sum())
        a[tie] = rng.integers(0, n, size=count)
        b[tie] = rng.integers(0, n, size=count)
        tie = a == b
    delta = positions[b] - positions[a]
    if periodic:
        half = lengths * 0.5
        delta = np.where(delta > half, delta - lengths, np.where(delta < -half, delta + lengths, delta))
    distance = np.sqrt((delta[:, 0] * delta[:, 0] + delta[:, 1] * delta[:, 1]) + delta[:, 2] * delta[:, 2])
    r_max = lengths.min() * 0.5
    width = r_max / bins
    scaled = distance[distance < r_max] / width
    counts = np.bincount(scaled[scaled < bins].astype(np.int64), minlength=bins)
    r_in = np.arange(bins) * width
    r_out = np.arange(1, bins + 1) * width
    density = n / ((lengths[0] * lengths[1]) * lengths[2])
    divisor = ((((r_out * r_out) * r_out - (r_in * r_in) * r_in) * 4.1887902047863905) * density) * (pairs / n)
    values = np.zeros(bins)
    positive = divisor > 0.0
    values[positive] = counts[positive] / divisor[positive]
    return (r_in + r_out) * 0.5, values


class GenericConversion(np.ndarray):
    """An ndarray subclass: Result converts it element by element, as pybind11 does any sequence."""


def main():
    print(f"Python {platform.python_version()}, NumPy {np.__version__}; CPU: {cpu_summary()}")

    mt_seconds, read_seconds, compiler = reference_timings(2 * PAIRS, LARGE_N)
    small = uniform_result(SMALL_N, 10.0, 1)
    small_seconds = estimator_seconds(small, 9)
    print(f"\n1. Estimator, N = {SMALL_N}, S = {PAIRS}, {BINS} bins: {small_seconds:.4f} s; "
          f"std::mt19937_64 drawing 2 S numbers ({compiler} {' '.join(PACKAGE_FLAGS)}): {mt_seconds:.4f} s")
    report("estimator / generator", small_seconds / mt_seconds, "<= 1", small_seconds <= mt_seconds)

    large_seconds = estimator_seconds(uniform_result(LARGE_N, 100.0, 2), 3)
    print(f"\n2. Estimator, N = {LARGE_N}, S = {PAIRS}: {large_seconds:.4f} s; "
          f"2 S plain random reads from {LARGE_N} records on 4 KiB pages: {read_seconds:.4f} s")
    report("N = 10^7 / N = 1000", large_seconds / small_seconds, "<= 2.5", large_seconds <= 2.5 * small_seconds)
    report("N = 10^7 / 4 KiB-page random reads", large_seconds / read_seconds)

    pairs = 10**6
    positions = small.positions
    lengths = np.array([10.0, 10.0, 10.0])
    # Alternating rounds, so that a busy spell on the machine does not fall on one side only.
    numpy_seconds = native_seconds = float("inf")
    for _ in range(5):
        numpy_round = best_of(1, lambda: numpy_estimator(positions, lengths, True, BINS, pairs, 0))
        native_round = best_of(3, lambda: small.compute_pair_correlation_function(BINS, pairs, 0))
        numpy_seconds, native_seconds = min(numpy_seconds, numpy_round), min(native_seconds, native_round)
    print(f"\n3. S = {pairs}, N = {SMALL_N}: NumPy {numpy_seconds:.4f} s, estimator {native_seconds:.5f} s")
    report("speed-up over NumPy", numpy_seconds / native_seconds, ">= 25", numpy_seconds >= 25 * native_seconds)

    count = 10**6
    rng = np.random.default_rng(3)
    positions = rng.random((count, 3)) * 10.0
    radii = rng.random(count)
    box = rsapack.Domain(10.0, 10.0, 10.0, True)
    copy_seconds = best_of(7, lambda: (positions.copy(), radii.copy()))
    build_seconds = best_of(7, lambda: pairfold.Result(positions, radii, box))
    generic_seconds = best_of(1, lambda: pairfold.Result(positions.view(GenericConversion),
                                                         radii.view(GenericConversion), box))
    result = pairfold.Result(positions, radii, box)
    positions_copy_seconds = best_of(9, positions.copy)
    getter_seconds = best_of(9, lambda: result.positions)
    print(f"\n4. N = {count}: Result(...) {build_seconds * 1e3:.2f} ms, NumPy copies {copy_seconds * 1e3:.2f} ms, "
          f"element-wise conversion {generic_seconds * 1e3:.0f} ms; "
          f"positions getter {getter_seconds * 1e3:.2f} ms, copy {positions_copy_seconds * 1e3:.2f} ms")
    report("construction / copy", build_seconds / copy_seconds, "<= 5", build_seconds <= 5 * copy_seconds)
    report("element-wise conversion / copy", generic_seconds / copy_seconds)
    report("positions getter / copy", getter_seconds / positions_copy_seconds, "<= 2",
           getter_seconds <= 2 * positions_copy_seconds)

    spheres = 10**5
    edge = 60.0  # packing fraction about 0.24 at 10^5 spheres of radius 0.5
    box = rsapack.Domain(edge, edge, edge, True)
    packed = []
    pack_seconds = best_of(3, lambda: packed.append(rsapack.pack(box, 0.5, 0.5, seed=0, max_spheres=spheres)))
    placed = len(packed[-1][0].radii)
    print(f"\n5. rsapack.pack, {placed} spheres of radius 0.5 in a periodic box of edge {edge:g}: "
          f"{pack_seconds:.3f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
