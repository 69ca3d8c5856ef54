"""Ensembles of independent packings: g(r) averaged over runs, with its standard error.

Run k of an ensemble with seed s packs with ``run_seeds(s, k)[0]`` and estimates g(r) with
``run_seeds(s, k)[1]``. Both derive from (s, k) alone, so an ensemble is bit-identical whether its runs
go in-process, to a process pool or to a Dask cluster, on any number of workers.
"""

from __future__ import annotations

import concurrent.futures
import math
import operator
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable

import numpy as np

if TYPE_CHECKING:
    from numpy.typing import NDArray

    from rsapack import Domain
    from tallyfold import Statistics

__all__ = ["Ensemble", "ensemble", "run_seeds"]

_MASK64 = (1 << 64) - 1


def _splitmix64(value: int) -> int:
    """The SplitMix64 finaliser: a bijection of 64-bit integers that scatters neighbouring inputs."""
    value = (value + 0x9E3779B97F4A7C15) & _MASK64
    value = ((value ^ (value >> 30)) * 0xBF58476D1CE4E5B9) & _MASK64
    value = ((value ^ (value >> 27)) * 0x94D049BB133111EB) & _MASK64
    return value ^ (value >> 31)


def run_seeds(seed: int, run: int) -> tuple[int, int]:
    """(packing seed, g(r) seed) of run `run` of an ensemble seeded with `seed`.

    With b = splitmix64(seed): packing seed = splitmix64(b XOR 2·run), g(r) seed =
    splitmix64(b XOR (2·run + 1)). splitmix64 is a bijection, so within one ensemble no two of
    these seeds are equal.
    """
    seed = _unsigned64("seed", seed)
    run = _unsigned64("run", run)
    if run >= 1 << 63:
        raise ValueError(f"run must be below 2**63, got {run}.")
    base = _splitmix64(seed)
    return _splitmix64(base ^ (2 * run)), _splitmix64(base ^ (2 * run + 1))


@dataclass(frozen=True, eq=False)
class Ensemble:
    """g(r) of independent packings of one box, and their statistics.

    `r` (bins,) bin centres; `g` (runs, bins) one row per run, in run order; `g_mean` (bins,) and
    `g_sem` (bins,) their mean and standard error (standard deviation with ddof=1 over √runs; NaN
    for a single run); `statistics` one `tallyfold.Statistics` per run; `fractions` (runs,) each
    run's `packing_fraction_geometry`.
    """

    r: NDArray[np.float64]
    g: NDArray[np.float64]
    g_mean: NDArray[np.float64]
    g_sem: NDArray[np.float64]
    statistics: list[Statistics] = field(repr=False)
    fractions: NDArray[np.float64]

    @property
    def runs(self) -> int:
        return int(self.g.shape[0])

    def plot(self, ax: Any = None) -> Any:
        """Draws `g_mean` with a ±2·`g_sem` band on `ax` (a new figure's axes when None); returns the axes.

        Needs matplotlib (``pip install "packfold[plot]"``).
        """
        if ax is None:
            try:
                import matplotlib.pyplot as plt
            except ImportError as error:
                raise ImportError('Ensemble.plot needs matplotlib: pip install "packfold[plot]".') from error
            _, ax = plt.subplots(figsize=(7.0, 4.5))
        (line,) = ax.plot(self.r, self.g_mean, label=f"g(r), mean of {self.runs} runs")
        if self.runs > 1:
            ax.fill_between(self.r, self.g_mean - 2.0 * self.g_sem, self.g_mean + 2.0 * self.g_sem,
                            color=line.get_color(), alpha=0.3, linewidth=0, label="±2 standard errors")
        ax.axhline(1.0, color="grey", linewidth=0.8, linestyle="--")
        ax.set_xlabel("r")
        ax.set_ylabel("g(r)")
        ax.legend(loc="upper right")
        return ax


def _unsigned64(name: str, value: Any, least: int = 0) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not bool.")
    try:
        number: int = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}.") from None
    if not least <= number <= _MASK64:
        raise ValueError(f"{name} must be from {least} to 2**64 - 1, got {number}.")
    return number


def _pack_and_estimate(
    box: tuple[float, float, float, bool],
    radius_min: float | None,
    radius_max: float | None,
    pack_seed: int,
    gr_seed: int,
    bins: int,
    pairs: int,
    pack_options: dict[str, Any],
) -> tuple[NDArray[np.float64], NDArray[np.float64], Statistics]:
    """One run; a module-level function so that process pools and Dask can ship it by name."""
    import rsapack

    # The box travels as plain values: they pickle anywhere, whatever the executor.
    domain = rsapack.Domain(box[0], box[1], box[2], periodic=box[3])
    result, statistics = rsapack.pack(domain, radius_min, radius_max, seed=pack_seed, **pack_options)
    result.compute_pair_correlation_function(bins=bins, maximum_number_of_pairs=pairs, random_seed=gr_seed)
    return result.pair_correlation_centers, result.pair_correlation_values, statistics


def ensemble(
    domain: Domain,
    radius_min: float | None,
    radius_max: float | None,
    runs: int,
    *,
    executor: concurrent.futures.Executor | None = None,
    seed: int = 0,
    bins: int = 90,
    pairs: int = 250_000,
    **pack_options: Any,
) -> Ensemble:
    """Packs `runs` independent packings of `domain` and estimates g(r) of each; returns an `Ensemble`.

    Run k calls ``rsapack.pack(domain, radius_min, radius_max, seed=p_k, **pack_options)`` and then
    ``compute_pair_correlation_function(bins, pairs, q_k)`` with ``(p_k, q_k) = run_seeds(seed, k)``;
    `pack_options` may not hold ``return_attempts`` or ``progress``. For a mixture, pass None as
    `radius_min` and `radius_max` and ``radii`` (and ``weights``) in `pack_options`.
    `executor` is any ``concurrent.futures.Executor`` (a ``ProcessPoolExecutor``, or a Dask client's
    ``get_executor()``); None runs in this process. The result is bit-identical for every executor.
    """
    return _run_ensemble(domain, radius_min, radius_max, runs, executor=executor, seed=seed, bins=bins,
                         pairs=pairs, pack_options=pack_options)


def _run_ensemble(
    domain: Domain,
    radius_min: float | None,
    radius_max: float | None,
    runs: int,
    *,
    executor: concurrent.futures.Executor | None,
    seed: int,
    bins: int,
    pairs: int,
    pack_options: dict[str, Any],
    on_run_done: Callable[[], None] | None = None,
) -> Ensemble:
    """`ensemble`, with `on_run_done` called once per finished run (the command line's progress bar)."""
    import rsapack

    if not isinstance(domain, rsapack.Domain):
        raise TypeError(f"domain must be an rsapack.Domain, not {type(domain).__name__}.")
    runs = _unsigned64("runs", runs, least=1)
    # Each run's packing is summed up in the Ensemble; a per-run extra output or a callback into this
    # process has no place there (and a callback would not reach here from a worker process).
    if pack_options.get("return_attempts", False) is not False:
        raise TypeError("ensemble takes no return_attempts: call rsapack.pack with it for a run's attempts.")
    if pack_options.get("progress") is not None:
        raise TypeError("ensemble takes no progress callback: its runs may go to other processes.")
    seed = _unsigned64("seed", seed)
    bins = _unsigned64("bins", bins)
    pairs = _unsigned64("pairs", pairs)
    for name, value in (("radius_min", radius_min), ("radius_max", radius_max)):
        if value is None:  # a mixture (radii in pack_options), or radius_max as radius_min
            continue
        if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
            raise TypeError(f"{name} must be a real number, not {type(value).__name__}.")
    if executor is not None and not isinstance(executor, concurrent.futures.Executor):
        raise TypeError(f"executor must be a concurrent.futures.Executor or None, not {type(executor).__name__}.")
    box = (domain.length_x, domain.length_y, domain.length_z, domain.periodic)
    arguments = [
        (box, None if radius_min is None else float(radius_min), None if radius_max is None else float(radius_max),
         *run_seeds(seed, k), bins, pairs, dict(pack_options))
        for k in range(runs)
    ]

    outcomes: list[tuple[NDArray[np.float64], NDArray[np.float64], Statistics]] = []
    if executor is None:
        for args in arguments:
            outcomes.append(_pack_and_estimate(*args))
            if on_run_done is not None:
                on_run_done()
    else:
        futures = [executor.submit(_pack_and_estimate, *args) for args in arguments]
        try:
            for future in concurrent.futures.as_completed(futures):
                future.result()  # the first run to fail ends the ensemble; the rest are cancelled
                if on_run_done is not None:
                    on_run_done()
            # Collected in run order, not in order of completion: that keeps the result executor-free.
            outcomes = [future.result() for future in futures]
        finally:
            for future in futures:
                future.cancel()
    return _assemble(outcomes, bins)


def _assemble(outcomes: list[tuple[NDArray[np.float64], NDArray[np.float64], Statistics]], bins: int) -> Ensemble:
    for run, (_, values, statistics) in enumerate(outcomes):
        if len(values) != bins:  # the estimator gives no bins for fewer than two particles
            raise ValueError(f"Run {run} placed {statistics.sphere_count} sphere(s); g(r) needs at least two.")
    r = np.array(outcomes[0][0], dtype=np.float64)
    g = np.stack([np.asarray(values, dtype=np.float64) for _, values, _ in outcomes])
    statistics = [statistics for _, _, statistics in outcomes]
    runs = g.shape[0]
    g_mean = g.mean(axis=0)
    if runs > 1:
        g_sem = g.std(axis=0, ddof=1) / math.sqrt(runs)
    else:
        g_sem = np.full(g.shape[1], np.nan)
    fractions = np.array([s.packing_fraction_geometry for s in statistics], dtype=np.float64)
    return Ensemble(r=r, g=g, g_mean=g_mean, g_sem=g_sem, statistics=statistics, fractions=fractions)
