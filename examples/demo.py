"""Pack a few thousand spheres into a periodic box, print the run's statistics,
estimate the pair correlation function g(r) and plot it to a PNG file.

    python examples/demo.py [--output gr.png]

Needs numpy and matplotlib besides the package.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import rsapack  # noqa: E402  (brings pairfold and tallyfold, whose classes pack returns)

EDGE = 15.0
RADIUS_MIN = 0.4
RADIUS_MAX = 0.6


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", type=Path, default=Path("gr.png"), help="where to write the plot (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the packing (default: %(default)s)")
    args = parser.parse_args(argv)

    box = rsapack.Domain(EDGE, EDGE, EDGE, periodic=True)
    print(f"Packing spheres of radius {RADIUS_MIN} to {RADIUS_MAX} into a periodic box of edge {EDGE} ...")
    result, stats = rsapack.pack(box, RADIUS_MIN, RADIUS_MAX, max_consecutive_rejections=100_000, seed=args.seed)
    sys.stdout.flush()  # the table is written by native code straight to the process's stdout
    stats.print()

    result.compute_pair_correlation_function()  # 90 bins, 250000 random pairs, seed 0
    r = result.pair_correlation_centers
    g = result.pair_correlation_values

    mean_diameter = 2.0 * stats.radius_mean
    far = r > r[-1] * 2.0 / 3.0
    peak = int(np.argmax(g))

    figure, axes = plt.subplots(figsize=(7.0, 4.5), dpi=120)
    axes.plot(r, g, drawstyle="steps-mid", color="tab:blue", label="g(r), 250000 sampled pairs")
    axes.axhline(1.0, color="grey", linewidth=0.8, linestyle="--", label="ideal gas")
    axes.axvline(2.0 * RADIUS_MIN, color="tab:red", linewidth=0.8, linestyle=":", label="closest contact, 2 radius_min")
    axes.set_xlabel("r")
    axes.set_ylabel("g(r)")
    axes.set_title(
        f"{stats.sphere_count} spheres, packing fraction {stats.packing_fraction_geometry:.3f}, periodic box {EDGE:g}³"
    )
    axes.set_xlim(0.0, r[-1] + (r[1] - r[0]) * 0.5)
    axes.legend(loc="upper right")
    figure.tight_layout()
    args.output.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(args.output)
    plt.close(figure)

    print(f"g(r) plot written to {args.output.resolve()}")
    print(
        f"Reading: contact peak g = {g[peak]:.2f} at r = {r[peak]:.3f} (mean diameter {mean_diameter:.3f}); "
        f"mean g for r > {r[far][0] - (r[1] - r[0]) * 0.5:.2f} is {g[far].mean():.3f} (1 for no correlation)."
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
