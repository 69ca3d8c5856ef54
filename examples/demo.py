"""Pack equal spheres into a periodic box until none fits anywhere (a saturated random sequential
addition packing), print the run's statistics, estimate the pair correlation function g(r) and plot
it to a PNG file: the whole curve, and the contact region on a logarithmic r - D axis, where the
saturated packing's g(r) grows without bound (logarithmically) and a packing stopped early does not.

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

import packfold  # noqa: E402  (Domain, pack and the Result and Statistics it returns)

EDGE = 15.0
DIAMETER = 1.0
# Fine bins resolve the contact region; they are merged into logarithmic bins of r - D there.
BINS = 30_000
PAIRS = 20_000_000
LOG_BINS = 16


def pair_correlation(result: packfold.Result) -> tuple[np.ndarray, np.ndarray]:
    result.compute_pair_correlation_function(bins=BINS, maximum_number_of_pairs=PAIRS, random_seed=0)
    return result.pair_correlation_centers, result.pair_correlation_values


def merge_logarithmically(r: np.ndarray, g: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """g over bins of r - D whose edges grow geometrically, each the shell-volume weighted mean of the
    fine bins it holds; from the first fine bin wholly beyond contact to r - D = D."""
    width = r[1] - r[0]
    shell = (r + width * 0.5) ** 3 - (r - width * 0.5) ** 3
    gap = r - width * 0.5 - DIAMETER
    edges = np.geomspace(width, DIAMETER, LOG_BINS + 1)
    which = np.searchsorted(edges, gap, side="right") - 1
    centres, values = [], []
    for b in range(LOG_BINS):
        held = (which == b) & (gap >= 0.0)
        if held.any():
            centres.append(np.sqrt(edges[b] * edges[b + 1]))
            values.append(np.sum(g[held] * shell[held]) / np.sum(shell[held]))
    return np.array(centres), np.array(values)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", type=Path, default=Path("gr.png"),
                        help="where to write the plot (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the packing (default: %(default)s)")
    args = parser.parse_args(argv)

    box = packfold.Domain(EDGE, EDGE, EDGE, periodic=True)
    radius = DIAMETER / 2.0
    print(f"Saturating a periodic box of edge {EDGE} with spheres of diameter {DIAMETER} ...")
    result, stats = packfold.pack(box, radius, radius, saturate=True, seed=args.seed)
    sys.stdout.flush()  # the table is written by native code straight to the process's stdout
    stats.print()
    early, early_stats = packfold.pack(box, radius, radius, seed=args.seed)  # stops at 10^4 rejections in a row

    r, g = pair_correlation(result)
    _, g_early = pair_correlation(early)
    width = r[1] - r[0]
    far = r > r[-1] * 2.0 / 3.0
    gap, g_near = merge_logarithmically(r, g)
    _, g_near_early = merge_logarithmically(r, g_early)

    figure, (whole, near) = plt.subplots(1, 2, figsize=(11.0, 4.5), dpi=120)
    coarse = BINS // 300  # the whole curve in 300 bins
    r_coarse = r.reshape(-1, coarse).mean(axis=1)
    shell = ((r + width * 0.5) ** 3 - (r - width * 0.5) ** 3).reshape(-1, coarse)
    g_coarse = np.sum(g.reshape(-1, coarse) * shell, axis=1) / np.sum(shell, axis=1)
    whole.plot(r_coarse, g_coarse, drawstyle="steps-mid", color="tab:blue", linewidth=0.8, label="saturated")
    whole.axhline(1.0, color="grey", linewidth=0.8, linestyle="--", label="ideal gas")
    whole.set_xlabel("r / D")
    whole.set_ylabel("g(r)")
    whole.set_xlim(0.0, r[-1] + width * 0.5)
    whole.set_title(f"{stats.sphere_count} spheres, packing fraction {stats.packing_fraction_geometry:.4f}")
    whole.legend(loc="upper right")

    near.semilogx(gap, g_near, "o-", markersize=4, color="tab:blue",
                  label=f"saturated, fraction {stats.packing_fraction_geometry:.4f}")
    near.semilogx(gap, g_near_early, "s-", markersize=4, color="tab:orange",
                  label=f"stopped at 10^4 rejections in a row, {early_stats.packing_fraction_geometry:.4f}")
    near.set_xlabel("(r − D) / D")
    near.set_ylabel("g(r)")
    near.set_ylim(bottom=0.0)
    near.set_title(f"contact region, {PAIRS:.0e} sampled pairs")
    near.legend(loc="upper right")
    figure.tight_layout()
    args.output.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(args.output)
    plt.close(figure)

    print(f"g(r) plot written to {args.output.resolve()}")
    print(
        f"Reading: nearest contact (r - D about {gap[0]:.1e} D) g = {g_near[0]:.1f} saturated against "
        f"{g_near_early[0]:.1f} stopped early; at r - D about {gap[LOG_BINS // 2]:.1e} D {g_near[LOG_BINS // 2]:.1f} "
        f"against {g_near_early[LOG_BINS // 2]:.1f}; mean g for r > {r[far][0] - width * 0.5:.2f} is "
        f"{g[far].mean():.3f} (1 for no correlation)."
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
