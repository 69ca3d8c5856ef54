"""Memory over long use: resident set size and Python memory blocks before and after many rounds.

One round builds a Result through each constructor, estimates g(r) with a few pairs, reads every
property, packs a few spheres and makes the refused calls that end in
TypeError, ValueError and MemoryError. Flat figures mean nothing is kept per round.

    python benchmarks/bench_memory.py [--rounds N] [--warm-up N]
"""

from __future__ import annotations

import argparse
import gc
import os
import sys
import time

import numpy as np

import rsapack  # registers Domain and Vector3d
import tallyfold  # noqa: F401  registers Statistics, which rsapack.pack returns
from pairfold import Result
from rsapack import Domain, Vector3d

BOX = Domain(4.0, 5.0, 6.0, True)
TRIPLES = [[0.5, 1.0, 1.5], [2.0, 2.5, 3.0], [3.5, 4.0, 0.25], [1.0, 4.5, 5.5]]
VECTORS = [Vector3d(*t) for t in TRIPLES]
ARRAY = np.array(TRIPLES)
RADII = [0.1, 0.2, 0.3, 0.4]

REFUSED = [
    (ValueError, lambda r: Result([[1.0, 2.0]], RADII, BOX)),
    (TypeError, lambda r: Result("abc", RADII, BOX)),
    (TypeError, lambda r: Result(TRIPLES, RADII, None)),
    (TypeError, lambda r: r.compute_pair_correlation_function(-1)),
    (TypeError, lambda r: r.compute_pair_correlation_function(2**64)),
    (ValueError, lambda r: r.compute_pair_correlation_function(2**60)),
    (MemoryError, lambda r: r.compute_pair_correlation_function(2**59)),
    (ValueError, lambda r: rsapack.pack(BOX, 0.3, 0.2)),
]


def one_round(i: int) -> None:
    a = Result(TRIPLES, RADII, BOX)
    b = Result(VECTORS, RADII, BOX)
    c = Result(positions=ARRAY, radii=np.array(RADII), domain=BOX)
    a.compute_pair_correlation_function(8, 16, i)
    c.compute_pair_correlation_function(bins=4, maximum_number_of_pairs=8, random_seed=i)
    for result in (a, b, c):
        _ = (result.positions, result.radii, result.pair_correlation_centers, result.pair_correlation_values,
             result.domain.length_x, result.domain_box.periodic)
    packed, statistics = rsapack.pack(BOX, 0.2, 0.4, max_consecutive_rejections=5, seed=i, max_spheres=3)
    _ = (packed.positions, statistics.sphere_count, statistics.radius_mean)
    for expected, call in REFUSED:
        try:
            call(a)
        except expected:
            pass
        else:
            raise AssertionError(f"no {expected.__name__}")


def resident_bytes() -> int:
    with open("/proc/self/statm", encoding="ascii") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=50_000)
    parser.add_argument("--warm-up", type=int, default=2_000)
    args = parser.parse_args()

    for i in range(args.warm_up):
        one_round(i)
    gc.collect()
    rss_before, blocks_before = resident_bytes(), sys.getallocatedblocks()
    started = time.perf_counter()
    for i in range(args.rounds):
        one_round(i)
    elapsed = time.perf_counter() - started
    gc.collect()
    rss_after, blocks_after = resident_bytes(), sys.getallocatedblocks()

    mib = 2.0**20
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}")
    print(f"rounds                  {args.rounds} (after {args.warm_up} warm-up rounds)")
    print(f"time per round          {elapsed / args.rounds * 1e6:.1f} us")
    print(f"resident set before     {rss_before / mib:.2f} MiB")
    print(f"resident set after      {rss_after / mib:.2f} MiB")
    print(f"growth per round        {(rss_after - rss_before) / args.rounds:.3f} bytes")
    print(f"Python blocks           {blocks_before} -> {blocks_after} "
          f"({(blocks_after - blocks_before) / args.rounds:.4f} per round)")


if __name__ == "__main__":
    main()
