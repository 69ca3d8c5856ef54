"""Saturated random sequential addition of equal spheres (diameter D = 1) in periodic cubes of edge
L: packing fraction against the published saturation density, time to saturation against a plain
run to 10^5 rejections in a row on the same box, and an exact check that no sphere fits anywhere.
Prints figures only.

    python benchmarks/bench_saturation.py      # needs scipy for the saturation check

Saturation check, independent of the packer's bookkeeping: the largest sphere that holds no centre
(periodic images included) is the largest circumradius of the centres' Delaunay tetrahedra; a
packing is saturated when it is smaller than one diameter.
"""

from __future__ import annotations

import itertools
import math
import statistics
import time

import numpy as np
from scipy.spatial import Delaunay

import pairfold  # noqa: F401  (registers Result, which pack returns)
import rsapack
import tallyfold  # noqa: F401  (registers Statistics, which pack returns)

SATURATION_DENSITY = 0.38413  # three-dimensional spheres, 0.384130 +- 0.000005 in the literature
PLAIN_REJECTIONS = 100_000


def largest_empty_sphere(positions: np.ndarray, edge: float) -> float:
    shifts = np.array(list(itertools.product((-1.0, 0.0, 1.0), repeat=3))) * edge
    points = np.concatenate([positions + shift for shift in shifts])
    points = points[np.all((points > -3.0) & (points < edge + 3.0), axis=1)]
    corners = points[Delaunay(points).simplices]
    edges = corners[:, 1:] - corners[:, :1]
    solvable = np.abs(np.linalg.det(edges)) > 1e-12
    offset = np.linalg.solve(edges[solvable], 0.5 * np.sum(edges[solvable] ** 2, axis=2)[..., None])[..., 0]
    centres = corners[solvable, 0] + offset
    inside = np.all((centres >= 0.0) & (centres < edge), axis=1)
    return float(np.linalg.norm(offset, axis=1)[inside].max())


def timed_pack(box: rsapack.Domain, **options):
    start = time.perf_counter()
    result, stats = rsapack.pack(box, 0.5, 0.5, **options)
    return result, stats, time.perf_counter() - start


def mean_and_error(values: list[float]) -> tuple[float, float]:
    return statistics.fmean(values), statistics.stdev(values) / math.sqrt(len(values))


def main() -> None:
    print(f"{'L/D':>4} {'seeds':>5} {'N':>7} {'fraction ± s.e.':>19} {'- 0.38413':>10} {'saturated':>9} "
          f"{'t saturate':>11} {'t K=1e5':>9} {'ratio':>6} {'fraction K=1e5':>15}")
    for edge, seeds in ((10.0, 16), (20.0, 16), (30.0, 8)):
        box = rsapack.Domain(edge, edge, edge, periodic=True)
        fractions, counts, saturated, times, plain_times, plain_fractions = [], [], 0, [], [], []
        for seed in range(seeds):
            result, stats, elapsed = timed_pack(box, seed=seed, saturate=True)
            fractions.append(stats.packing_fraction_geometry)
            counts.append(stats.sphere_count)
            times.append(elapsed)
            saturated += largest_empty_sphere(result.positions, edge) < 1.0
            _, plain_stats, plain_elapsed = timed_pack(box, seed=seed, max_consecutive_rejections=PLAIN_REJECTIONS)
            plain_times.append(plain_elapsed)
            plain_fractions.append(plain_stats.packing_fraction_geometry)
        mean, error = mean_and_error(fractions)
        t_sat, t_plain = statistics.fmean(times), statistics.fmean(plain_times)
        print(f"{edge:4.0f} {seeds:5d} {statistics.fmean(counts):7.0f} {mean:11.5f} ± {error:.5f} "
              f"{mean - SATURATION_DENSITY:+10.5f} {saturated:>5d}/{seeds:<3d} {t_sat:9.3f} s {t_plain:7.3f} s "
              f"{t_sat / t_plain:6.2f} {statistics.fmean(plain_fractions):15.4f}")
    edge = 50.0
    box = rsapack.Domain(edge, edge, edge, periodic=True)
    _, stats, elapsed = timed_pack(box, seed=0, saturate=True)
    print(f"L/D = 50, one run: {stats.sphere_count} spheres, fraction {stats.packing_fraction_geometry:.5f}, "
          f"saturated in {elapsed:.2f} s ({stats.attempted_insertions:.3e} plain-equivalent attempts)")


if __name__ == "__main__":
    main()
