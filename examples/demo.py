"""Saturated random sequential addition packings of equal spheres: how g(r) diverges at contact.

Packs one periodic box until no sphere fits anywhere (a saturated packing) and prints the run's
statistics; then packs an ensemble of saturated packings on worker processes, and ensembles of
packings stopped early, and counts every pair of each up to 4 D exactly. In the saturated packings g(r)
grows without bound as r approaches the diameter D, logarithmically: the demo fits
g = a − b·ln((r − D)/D) there by weighted least squares and prints a and b with their standard
errors. Packings stopped early level off instead. It plots the whole g(r) and the contact region on a
logarithmic (r − D)/D axis, with standard errors over the packings, to a PNG file.

    python examples/demo.py [--output gr.png] [--runs 64] [--workers N] [--seed 0]

Needs numpy and matplotlib besides the package.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import multiprocessing
import os
import sys
import time
from pathlib import Path
from typing import Any

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402

import packfold  # noqa: E402

EDGE = 15.0
DIAMETER = 1.0
# Saturated random sequential addition of equal spheres, as published.
PUBLISHED_FRACTION = 0.3841
# Packings stopped early: at this many rejected insertions in a row.
STOPPED_EARLY = (10_000, 100_000)
# The whole curve: equal bins of D/20 up to 4 D.
WHOLE_EDGES = np.arange(81) * DIAMETER / 20
# Near contact, edges at (r − D)/D = 1e-5·10^(k/5), five to a decade, up to the end of the first whole
# bin past contact, 1/20; the whole bins go on from there. One set of edges serves both panels: each
# run's g over a whole bin is its g over the finer bins in it, weighted by their shell volumes.
CONTACT_GAPS = 1e-5 * 10.0 ** (np.arange(19) / 5)
EDGES = np.concatenate([WHOLE_EDGES[:21], DIAMETER * (1.0 + CONTACT_GAPS), WHOLE_EDGES[21:]])
# The logarithmic divergence is fitted where it holds, close to contact.
FIT_LAST_GAP = 1e-3


def default_workers() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # no affinity on this platform
        return os.cpu_count() or 1


def mean_log_gap(low: np.ndarray, high: np.ndarray) -> np.ndarray:
    """The mean of ln((r − D)/D) over each bin [D(1 + low), D(1 + high)), weighted by r² as the bin's
    pair count is: what g = a − b·ln((r − D)/D) gives for a bin is a − b times this."""
    nodes, weights = np.polynomial.legendre.leggauss(32)
    # Gauss-Legendre in ln x, where ln x is smooth: x = exp(t), dr = D·x dt.
    t = (np.log(low)[:, None] + np.log(high)[:, None]) / 2 + (np.log(high / low)[:, None] / 2) * nodes
    x = np.exp(t)
    density = (1.0 + x) ** 2 * x * weights
    return np.sum(density * t, axis=1) / np.sum(density, axis=1)


def contact_bins() -> slice:
    """The bins of EDGES from D·(1 + 1e-5) to 2 D."""
    return slice(21, int(np.searchsorted(EDGES, 2.0 * DIAMETER)))


def contact_gaps() -> np.ndarray:
    """(r − D)/D at the edges of the contact bins."""
    bins = contact_bins()
    return EDGES[bins.start:bins.stop + 1] / DIAMETER - 1.0


def whole_curve(ensemble: packfold.Ensemble) -> packfold.Ensemble:
    """`ensemble` over WHOLE_EDGES: in a periodic box a bin's ideal-gas pair count is proportional to
    its shell volume, so each run's g over a whole bin is the shell-volume weighted mean of its finer bins."""
    shells = EDGES[1:] ** 3 - EDGES[:-1] ** 3
    starts = np.searchsorted(EDGES, WHOLE_EDGES[:-1])
    g = np.add.reduceat(ensemble.g * shells, starts, axis=1) / np.add.reduceat(shells, starts)
    return packfold.Ensemble(r=(WHOLE_EDGES[:-1] + WHOLE_EDGES[1:]) / 2, g=g, g_mean=g.mean(axis=0),
                             g_sem=g.std(axis=0, ddof=1) / np.sqrt(ensemble.runs), statistics=ensemble.statistics,
                             fractions=ensemble.fractions)


def fit_logarithm(log_gap: np.ndarray, g: np.ndarray, sem: np.ndarray) -> tuple[np.ndarray, np.ndarray, float]:
    """Weighted least squares of g = a − b·log_gap with weights 1/sem²: ((a, b), their covariance, chi²)."""
    design = np.column_stack([np.ones_like(log_gap), -log_gap]) / sem[:, None]
    target = g / sem
    covariance = np.linalg.inv(design.T @ design)
    parameters = covariance @ design.T @ target
    residual = target - design @ parameters
    return parameters, covariance, float(residual @ residual)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", type=Path, default=Path("gr.png"),
                        help="where to write the plot (default: %(default)s)")
    parser.add_argument("--runs", type=int, default=64, help="packings in each ensemble (default: %(default)s)")
    parser.add_argument("--workers", type=int, default=default_workers(),
                        help="worker processes (default: the CPUs this process may use, %(default)s)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the packings (default: %(default)s)")
    args = parser.parse_args(argv)
    if args.runs < 2 or args.workers < 1:
        parser.error("--runs must be at least 2 (for a standard error) and --workers at least 1")

    box = packfold.Domain(EDGE, EDGE, EDGE, periodic=True)
    radius = DIAMETER / 2.0
    print(f"Saturating a periodic box of edge {EDGE} with spheres of diameter {DIAMETER} ...")
    _, stats = packfold.pack(box, radius, radius, saturate=True, seed=args.seed)
    sys.stdout.flush()  # the table is written by native code straight to the process's stdout
    stats.print()

    started = time.perf_counter()
    # forkserver: workers start from a clean process, not a copy of this one and its threads.
    context = multiprocessing.get_context("forkserver" if "forkserver" in multiprocessing.get_all_start_methods()
                                          else "spawn")
    with concurrent.futures.ProcessPoolExecutor(args.workers, mp_context=context) as pool:
        def exact(**pack_options: Any) -> packfold.Ensemble:
            # The same seed for each ensemble: their run k packs from the same packing seed.
            return packfold.ensemble(box, radius, radius, args.runs, executor=pool, seed=args.seed,
                                     estimator="exact", edges=EDGES, **pack_options)

        saturated = exact(saturate=True)
        early = {limit: exact(max_consecutive_rejections=limit) for limit in STOPPED_EARLY}
    elapsed = time.perf_counter() - started
    spheres = sum(s.sphere_count for s in saturated.statistics)

    def fraction(ensemble: packfold.Ensemble) -> str:
        sem = ensemble.fractions.std(ddof=1) / np.sqrt(ensemble.runs)
        return f"{ensemble.fractions.mean():.5f} ± {sem:.5f}"

    print(f"\n{args.runs} saturated packings ({spheres} spheres) and {args.runs} of each stopped early, on "
          f"{args.workers} worker processes: {elapsed:.1f} s")
    print(f"Packing fraction, saturated: {fraction(saturated)} (mean ± standard error); "
          f"published: {PUBLISHED_FRACTION}")
    for limit, ensemble in early.items():
        print(f"Packing fraction, stopped at {limit} rejections in a row: {fraction(ensemble)}")

    gaps = contact_gaps()
    low, high = gaps[:-1], gaps[1:]
    near = contact_bins()
    g, sem = saturated.g_mean[near], saturated.g_sem[near]
    fitted = (high <= FIT_LAST_GAP * (1 + 1e-9)) & (sem > 0)
    dof = int(fitted.sum()) - 2
    if dof < 1:
        print(f"Too few bins near contact vary between the {args.runs} runs to weight a fit by their spread.")
        return 1
    (a, b), covariance, chi2 = fit_logarithm(mean_log_gap(low[fitted], high[fitted]), g[fitted], sem[fitted])
    a_sem, b_sem = np.sqrt(np.diag(covariance))
    print(f"Fit of g = a − b·ln((r − D)/D) to the saturated g over {low[fitted][0]:.0e} ≤ (r − D)/D < "
          f"{high[fitted][-1]:.0e} ({int(fitted.sum())} bins, weighted by 1/s.e.²):")
    print(f"  a = {a:.2f} ± {a_sem:.2f}, b = {b:.3f} ± {b_sem:.3f} (standard errors), "
          f"chi²/dof = {chi2:.1f}/{dof} = {chi2 / dof:.2f}")
    if args.runs < 16:
        print(f"  (standard errors over {args.runs} runs are rough, and so are the fit's weights: use more runs)")
    k = int(np.searchsorted(low, 1e-4 * (1 - 1e-9)))  # the bin from 1e-4
    print(f"g in the bin {low[k]:.1e} ≤ (r − D)/D < {high[k]:.1e}: saturated {g[k]:.1f} ± {sem[k]:.1f}; "
          "stopped early " + ", ".join(f"{e.g_mean[near][k]:.1f} ± {e.g_sem[near][k]:.1f} (at {limit})"
                                       for limit, e in early.items()))

    figure = plot(saturated, early, (a, b, a_sem, b_sem), fitted)
    args.output.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(args.output)
    plt.close(figure)
    print(f"g(r) plot written to {args.output.resolve()}")
    return 0


def rejections(limit: int) -> str:
    return f"stopped at $10^{{{round(np.log10(limit))}}}$ rejections in a row"


def plot(saturated: packfold.Ensemble, early: dict[int, packfold.Ensemble], fit: tuple[float, float, float, float],
         fitted: np.ndarray) -> Figure:
    figure, (whole, near) = plt.subplots(1, 2, figsize=(13.0, 5.4), dpi=120)
    colours: dict[str | int, str] = {"saturated": "tab:blue", STOPPED_EARLY[0]: "tab:orange",
                                     STOPPED_EARLY[1]: "tab:green"}

    # Steps over the bins, the ±2 s.e. band, and the band alone on its own scale in a panel below.
    whole_curve(saturated).plot(whole)
    whole.patches[0].set_label(f"saturated, φ = {saturated.fractions.mean():.4f}")
    first_early = early[STOPPED_EARLY[0]]
    whole.stairs(whole_curve(first_early).g_mean, WHOLE_EDGES / DIAMETER, baseline=None,
                 color=colours[STOPPED_EARLY[0]], linewidth=1.0,
                 label=f"{rejections(STOPPED_EARLY[0])}, φ = {first_early.fractions.mean():.3f}")
    whole.legend(loc="upper right")
    whole.set_title(f"g(r): mean of {saturated.runs} packings of {EDGE:g}³ D³, bins of D/20")

    gaps = contact_gaps()
    bins = contact_bins()
    centres = np.sqrt(gaps[:-1] * gaps[1:])
    # Error bars on the logarithmic bins; beyond them, on the whole bins, they are too small to be seen.
    marked = slice(0, len(CONTACT_GAPS))
    series: list[tuple[str | int, packfold.Ensemble, str]] = [
        ("saturated", saturated, f"saturated, φ = {saturated.fractions.mean():.4f}")]
    series += [(limit, e, f"{rejections(limit)}, φ = {e.fractions.mean():.3f}") for limit, e in early.items()]
    handles: dict[str | int, Any] = {}
    for key, ensemble, label in reversed(series):  # the saturated packings drawn on top
        colour = colours[key]
        near.stairs(ensemble.g_mean[bins], gaps, baseline=None, color=colour, linewidth=1.0, alpha=0.5)
        handles[key] = near.errorbar(centres[marked], ensemble.g_mean[bins][marked],
                                     yerr=ensemble.g_sem[bins][marked], fmt="o", markersize=3.5, color=colour,
                                     capsize=2.5, elinewidth=1.0, label=label)
    a, b, a_sem, b_sem = fit
    span = np.geomspace(gaps[0], gaps[-1], 200)
    inside = span <= gaps[1:][fitted][-1]
    label = f"fit a − b ln((r − D)/D): a = {a:.1f} ± {a_sem:.1f}, b = {b:.2f} ± {b_sem:.2f}"
    (handles["fit"],) = near.plot(span[inside], a - b * np.log(span[inside]), color="black", linewidth=1.5,
                                  label=label)
    near.plot(span[~inside], a - b * np.log(span[~inside]), color="black", linewidth=1.0, linestyle=":")
    near.axhline(1.0, color="grey", linewidth=0.8, linestyle="--")
    near.set_xscale("log")
    near.set_xlim(gaps[0], gaps[-1])
    near.set_ylim(bottom=0.0)
    near.set_xlabel("(r − D) / D")
    near.set_ylabel("g(r)")
    near.set_title("contact: every pair counted, error bars ±1 s.e. over the packings")
    near.legend(handles=[handles[key] for key in ("saturated", *STOPPED_EARLY, "fit")], loc="upper right",
                fontsize="small")
    figure.tight_layout()
    return figure


if __name__ == "__main__":
    sys.exit(main())
