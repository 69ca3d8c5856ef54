"""Exact g(r) (packfold.pair_correlation) against scipy's cKDTree.count_neighbors and freud's RDF.

    python benchmarks/bench_exact_gr.py [--spheres 1000000] [--threads 8]

1. A saturated periodic packing of about --spheres equal spheres of diameter D (rsapack.pack with
   saturate=True; the packing time is printed too), r_max = 3D in 200 bins: the exact estimator on
   --threads threads, against cKDTree.count_neighbors over the same 201 radii (one thread, tree built
   beforehand and not timed) and freud.density.RDF on --threads threads.
2. About 1000 spheres, r_max = L/2 in 200 bins: the exact estimator against freud's RDF, both on
   --threads threads (best of many repetitions).

Ratios are this package's time over the other's, measured side by side in one run. The counts are
checked against cKDTree's and g against freud's. Needs scipy and freud-analysis.
"""

from __future__ import annotations

import argparse
import math
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_of  # noqa: E402

import packfold  # noqa: E402


def saturated(spheres: int, seed: int) -> tuple[packfold.Result, float]:
    """A saturated periodic packing of equal spheres of diameter 1 with about `spheres` spheres."""
    edge = (spheres * (math.pi / 6.0) / 0.3841) ** (1.0 / 3.0)
    start = time.perf_counter()
    result, _ = packfold.pack(packfold.Domain(edge, edge, edge, True), 0.5, 0.5, seed=seed, saturate=True)
    return result, time.perf_counter() - start


def freud_rdf(result: packfold.Result, r_max: float, bins: int, threads: int):
    import freud

    freud.parallel.set_num_threads(threads)
    domain = result.domain
    box = freud.box.Box(domain.length_x, domain.length_y, domain.length_z)
    points = result.positions - np.array([domain.length_x, domain.length_y, domain.length_z]) * 0.5
    rdf = freud.density.RDF(bins=bins, r_max=r_max)

    def work():
        rdf.compute(system=(box, points), reset=True)

    return rdf, work


def large(spheres: int, threads: int, repetitions: int) -> None:
    from scipy.spatial import cKDTree

    result, packing_time = saturated(spheres, seed=1)
    n = len(result.positions)
    r_max, bins = 3.0, 200
    edges = np.linspace(0.0, r_max, bins + 1)
    print(f"1. saturated periodic packing: {n} spheres, box edge {result.domain.length_x:.2f} D "
          f"(packed in {packing_time:.1f} s); r_max = 3 D, {bins} bins")

    ours = best_of(repetitions, lambda: packfold.pair_correlation(result, edges, threads=threads))
    exact = packfold.pair_correlation(result, edges, threads=threads)

    tree = cKDTree(result.positions, boxsize=result.domain.length_x)
    cumulative = None

    def kd_work():
        nonlocal cumulative
        cumulative = tree.count_neighbors(tree, edges)

    kd = best_of(1, kd_work)
    # count_neighbors counts ordered pairs within r, each particle with itself included.
    kd_pairs = np.diff((cumulative - n) // 2)
    rdf, freud_work = freud_rdf(result, r_max, bins, threads)
    fr = best_of(repetitions, freud_work)

    print(f"   packfold.pair_correlation, {threads} threads: {ours:8.3f} s")
    print(f"   cKDTree.count_neighbors (1 thread):     {kd:8.3f} s   ratio {ours / kd:.3f} (goal <= 0.5)")
    print(f"   freud RDF, {threads} threads:                 {fr:8.3f} s   ratio {ours / fr:.3f} (goal <= 1.0)")
    print(f"   counts equal to cKDTree's: {bool(np.array_equal(exact.counts, kd_pairs))}; "
          f"largest |g - freud g| = {np.max(np.abs(exact.g - rdf.rdf)):.2e}")


def small(threads: int, repetitions: int) -> None:
    result, packing_time = saturated(1000, seed=2)
    n = len(result.positions)
    r_max = 0.4999 * result.domain.length_x  # freud refuses L/2 itself (it works in single precision)
    bins = 200
    print(f"2. saturated periodic packing: {n} spheres, r_max = 0.4999 L = {r_max:.3f} D, {bins} bins")
    ours = best_of(repetitions, lambda: packfold.pair_correlation(result, r_max=r_max, bins=bins, threads=threads))
    exact = packfold.pair_correlation(result, r_max=r_max, bins=bins, threads=threads)
    rdf, freud_work = freud_rdf(result, r_max, bins, threads)
    fr = best_of(repetitions, freud_work)
    single = best_of(repetitions, lambda: packfold.pair_correlation(result, r_max=r_max, bins=bins, threads=1))
    print(f"   packfold.pair_correlation, {threads} threads: {ours * 1e3:8.3f} ms")
    print(f"   packfold.pair_correlation, 1 thread:   {single * 1e3:8.3f} ms")
    print(f"   freud RDF, {threads} threads:                 {fr * 1e3:8.3f} ms   ratio {ours / fr:.3f} (goal < 1)")
    print(f"   largest |g - freud g| = {np.max(np.abs(exact.g - rdf.rdf)):.2e}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spheres", type=int, default=1_000_000)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()
    large(args.spheres, args.threads, args.repetitions)
    small(args.threads, 50 * args.repetitions)


if __name__ == "__main__":
    main()
