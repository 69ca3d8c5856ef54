"""How the g(r) estimate's time grows with the number of particles N at a fixed pair count S.

    python benchmarks/bench_scaling.py

The estimator does the same work for every N (S pairs, each two random position reads), so its
operation count is independent of N. Its time is not: once the positions outgrow the caches, the
random reads wait on memory. Printed per N: the best time of 9 runs at S = 10^7, 90 bins,
uniform particles at density 1 in a periodic box, and its ratio to the N = 10^3 time.
"""

from __future__ import annotations

import platform
import sys

import numpy as np
from timing import best_of

import pairfold
import rsapack  # registers Domain

PAIRS = 10**7
BINS = 90
COUNTS = (10**3, 10**4, 10**5, 10**6, 10**7)
ROUNDS = 9



def main():
    print(f"Python {platform.python_version()}, NumPy {np.__version__}; S = {PAIRS}, {BINS} bins")
    results = []
    for count in COUNTS:
        edge = float(count) ** (1.0 / 3.0)
        positions = np.random.default_rng(count).random((count, 3)) * edge
        results.append(pairfold.Result(positions, np.full(count, 0.1), rsapack.Domain(edge, edge, edge, True)))
    # Rounds over every N in turn, so that a busy spell on the machine does not fall on one N only.
    best = [float("inf")] * len(COUNTS)
    for _ in range(ROUNDS):
        for index, result in enumerate(results):
            seconds = best_of(1, lambda result=result: result.compute_pair_correlation_function(BINS, PAIRS, 0))
            best[index] = min(best[index], seconds)
    print(f"{'N':>10}  {'positions':>12}  {'seconds':>8}  {'/ N = 10^3':>10}")
    for count, seconds in zip(COUNTS, best):
        print(f"{count:>10}  {count * 24 / 2**20:>8.2f} MiB  {seconds:>8.4f}  {seconds / best[0]:>9.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
