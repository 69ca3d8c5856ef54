"""Time rsapack.pack: 10^5 spheres placed, and runs that go on until the
rejection limit stops them. Prints figures only.

    python benchmarks/bench_packer.py
"""

from __future__ import annotations

import time

import pairfold  # noqa: F401  (registers Result, which pack returns)
import rsapack
import tallyfold  # noqa: F401  (registers Statistics, which pack returns)


def run(label: str, domain: rsapack.Domain, radius_min: float, radius_max: float, **options) -> None:
    start = time.perf_counter()
    _, stats = rsapack.pack(domain, radius_min, radius_max, **options)
    wall = time.perf_counter() - start
    per_attempt = stats.total_runtime_seconds / max(stats.attempted_insertions, 1) * 1e9
    print(
        f"{label:<46} {wall:8.3f} s  {stats.sphere_count:>7} spheres  "
        f"fraction {stats.packing_fraction_geometry:.4f}  {stats.attempted_insertions:>9} attempts  "
        f"{per_attempt:6.1f} ns/attempt"
    )


def main() -> None:
    print(f"{'run':<46} {'wall':>10}")
    # 10^5 spheres of mean volume 0.54 fill about 0.25 of a 60^3 box.
    run("10^5 spheres, periodic 60^3, r in [0.4, 0.6]", rsapack.Domain(60.0, 60.0, 60.0, periodic=True),
        0.4, 0.6, max_spheres=100_000)
    run("10^5 spheres, closed 60^3, r in [0.4, 0.6]", rsapack.Domain(60.0, 60.0, 60.0, periodic=False),
        0.4, 0.6, max_spheres=100_000)
    run("10^5 spheres, periodic 40^3, r = 0.25", rsapack.Domain(40.0, 40.0, 40.0, periodic=True),
        0.25, 0.25, max_spheres=100_000)
    # Runs that stop on max_consecutive_rejections, near saturation.
    for rejections in (10_000, 100_000):
        run(f"to the stop, periodic 15^3, {rejections} rejections", rsapack.Domain(15.0, 15.0, 15.0, periodic=True),
            0.4, 0.6, max_consecutive_rejections=rejections)
    run("to the stop, closed 15^3, 10000 rejections", rsapack.Domain(15.0, 15.0, 15.0, periodic=False),
        0.4, 0.6)
    run("to the stop, periodic 54^3, 10000 rejections", rsapack.Domain(54.0, 54.0, 54.0, periodic=True),
        0.4, 0.6)


if __name__ == "__main__":
    main()
