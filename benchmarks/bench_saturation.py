"""Saturated random sequential addition of equal spheres (diameter D = 1) in periodic cubes of edge
L: packing fraction against the published saturation density, time to saturation against a plain
run to 10^5 rejections in a row on the same box, and an exact check that no sphere fits anywhere.
Then wide radius spreads: time to saturation, peak memory and the longest wait for a changed progress
figure, each run in a child process of its own, against the equal-sphere run (radius 0.5) of the same
box. Prints figures only.

    python benchmarks/bench_saturation.py              # both parts; needs scipy for the check
    python benchmarks/bench_saturation.py --spreads    # only the radius spreads
    python benchmarks/bench_saturation.py --spreads --edge 30    # only those of edge 30

Saturation check, independent of the packer's bookkeeping: the largest sphere that holds no centre
(periodic images included) is the largest circumradius of the centres' Delaunay tetrahedra; a
packing is saturated when it is smaller than one diameter.
"""

from __future__ import annotations

import argparse
import itertools
import math
import statistics
import subprocess
import sys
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


# (edge, periodic, radius_min, radius_max); each spread is compared with (edge, periodic, 0.5, 0.5).
SPREADS = (
    (12.0, True, 0.1, 0.5), (12.0, True, 0.05, 0.5),
    (12.0, False, 0.1, 0.5), (12.0, False, 0.05, 0.5),
    (30.0, True, 0.25, 0.5),
)

# The child also times the longest wait for a changed progress figure: spheres, attempts or, where
# the packer reports it, the open share.
CHILD = """
import resource, sys, time
import pairfold, rsapack, tallyfold
edge, periodic, low, high = float(sys.argv[1]), sys.argv[2] == "True", float(sys.argv[3]), float(sys.argv[4])
box = rsapack.Domain(edge, edge, edge, periodic=periodic)
figures, changed, longest = None, 0.0, 0.0
def progress(spheres, attempts, open_share=None):
    global figures, changed, longest
    now = time.perf_counter() - start
    if (spheres, attempts, open_share) != figures:
        figures, longest, changed = (spheres, attempts, open_share), max(longest, now - changed), now
start = time.perf_counter()
_, stats = rsapack.pack(box, low, high, seed=0, saturate=True, progress=progress)
elapsed = time.perf_counter() - start
longest = max(longest, elapsed - changed)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
print(elapsed, stats.sphere_count, stats.packing_fraction_geometry, peak, longest)
"""


def saturate_in_child(
    edge: float, periodic: bool, low: float, high: float, timeout: float
) -> tuple[float, int, float, float, float] | None:
    """(seconds, spheres, fraction, peak MiB of the child, longest wait for a changed progress figure),
    or None past `timeout` seconds."""
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, str(edge), str(periodic), str(low), str(high)],
                              capture_output=True, text=True, timeout=timeout, check=True)
    except subprocess.TimeoutExpired:
        return None
    seconds, spheres, fraction, peak, wait = done.stdout.split()
    return float(seconds), int(spheres), float(fraction), float(peak), float(wait)


def spreads(timeout: float, edges: list[float] | None = None) -> None:
    print(f"{'box':>13} {'radii':>12} {'N':>7} {'fraction':>8} {'t saturate':>11} {'t equal':>8} {'ratio':>6} "
          f"{'peak MiB':>8} {'wait':>6}")
    equal: dict[tuple[float, bool], tuple[float, int, float, float, float] | None] = {}
    for edge, periodic, low, high in SPREADS:
        if edges and edge not in edges:
            continue
        if (edge, periodic) not in equal:
            equal[edge, periodic] = saturate_in_child(edge, periodic, 0.5, 0.5, timeout)
        reference = equal[edge, periodic]
        figures = saturate_in_child(edge, periodic, low, high, timeout)
        box = f"{edge:.0f} {'periodic' if periodic else 'closed'}"
        radii = f"[{low}, {high}]"
        if figures is None or reference is None:
            print(f"{box:>13} {radii:>12} not saturated within {timeout:.0f} s")
            continue
        seconds, spheres, fraction, peak, wait = figures
        print(f"{box:>13} {radii:>12} {spheres:7d} {fraction:8.4f} {seconds:9.2f} s {reference[0]:6.2f} s "
              f"{seconds / reference[0]:6.1f} {peak:8.0f} {wait:4.1f} s")


def equal_spheres() -> None:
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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spreads", action="store_true", help="only the wide radius spreads")
    parser.add_argument("--timeout", type=float, default=600.0, help="seconds a spread may take (default 600)")
    parser.add_argument("--edge", type=float, action="append",
                        help="only the spreads in boxes of this edge (may be given more than once)")
    arguments = parser.parse_args()
    if not arguments.spreads:
        equal_spheres()
    spreads(arguments.timeout, arguments.edge)


if __name__ == "__main__":
    main()
