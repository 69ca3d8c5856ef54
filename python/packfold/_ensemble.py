"""Ensembles of independent packings: g(r) averaged over runs, with its standard error.

Run k of an ensemble with seed s packs with ``run_seeds(s, k)[0]`` and estimates g(r) with
``run_seeds(s, k)[1]``. Both derive from (s, k) alone, so an ensemble is bit-identical whether its runs
go in-process, to a process pool or to a Dask cluster, on any number of workers.
"""

from __future__ import annotations

import concurrent.futures
import math
import threading
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable

import numpy as np

from ._arguments import integer, shown

if TYPE_CHECKING:
    from numpy.typing import NDArray

    from rsapack import Domain
    from tallyfold import Statistics

__all__ = ["Ensemble", "ensemble", "run_seeds"]

_MASK64 = (1 << 64) - 1
# runs has a default only so that the sizes before it can be left out for a mixture.
MISSING_RUNS = "ensemble() missing required argument 'runs': the number of packings, at least 1."
EXACT_TAKES_NO_PAIRS = 'pairs needs estimator="sampled": the exact estimator counts every pair.'
_DEFAULT_PAIRS = 250_000


def _splitmix64(value: int) -> int:
    """The SplitMix64 finaliser: a bijection of 64-bit integers that scatters neighbouring inputs."""
    value = (value + 0x9E3779B97F4A7C15) & _MASK64
    value = ((value ^ (value >> 30)) * 0xBF58476D1CE4E5B9) & _MASK64
    value = ((value ^ (value >> 27)) * 0x94D049BB133111EB) & _MASK64
    return value ^ (value >> 31)


def run_seeds(seed: int, run: int) -> tuple[int, int]:
    """The two seeds of one run of an ensemble: the packing's and the g(r) estimate's.

    With b = splitmix64(seed): packing seed = splitmix64(b XOR 2·run), g(r) seed =
    splitmix64(b XOR (2·run + 1)). splitmix64 is a bijection, so within one ensemble no two of
    these seeds are equal.

    Parameters
    ----------
    seed : int
        The ensemble's seed, from 0 to 2**64 - 1.
    run : int
        The run's number, counted from 0, below 2**63.

    Returns
    -------
    tuple of int
        ``(packing seed, g(r) seed)``: run `run` of ``ensemble(..., seed=seed)`` packs with
        ``rsapack.pack(..., seed=packing_seed)`` and estimates g(r) with ``random_seed=gr_seed``.

    Raises
    ------
    TypeError
        If `seed` or `run` is not an integer.
    ValueError
        If `seed` or `run` is out of range.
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

    Made by `ensemble`; frozen.

    Attributes
    ----------
    r : numpy.ndarray
        Bin centres, shape (bins,).
    g : numpy.ndarray
        g(r) of each run, shape (runs, bins), one row per run in run order.
    g_mean : numpy.ndarray
        Mean of `g` over the runs, shape (bins,).
    g_sem : numpy.ndarray
        Standard error of `g_mean`: the standard deviation with ddof=1 over √runs, shape (bins,);
        NaN for a single run.
    statistics : list of tallyfold.Statistics
        One per run, in run order.
    fractions : numpy.ndarray
        Each run's ``packing_fraction_geometry``, shape (runs,).
    edges : numpy.ndarray or None
        The bin edges, shape (bins + 1,), when the runs used the exact estimator; None for the
        sampled one, whose bins are equal.
    """

    r: NDArray[np.float64]
    g: NDArray[np.float64]
    g_mean: NDArray[np.float64]
    g_sem: NDArray[np.float64]
    statistics: list[Statistics] = field(repr=False)
    fractions: NDArray[np.float64]
    edges: NDArray[np.float64] | None = None

    @property
    def runs(self) -> int:
        """How many runs the ensemble holds (the rows of `g`)."""
        return int(self.g.shape[0])

    def plot(self, ax: Any = None, *, edges: Any = None) -> Any:
        """Draws `g_mean` as steps over the bins with a ±2·`g_sem` band on `ax` (a new figure's axes when
        None), and the band alone on its own scale in a panel below; returns the axes.

        `edges`: the bin edges (bins + 1,); when None, the ensemble's own `edges` (runs of the exact
        estimator), else those of equal bins from 0 with centres `r`.
        Distances are in diameters (r / D) when every run packed spheres of one radius. The panel is cut
        from `ax`'s area; ``figure.tight_layout()`` arranges it, constrained layout does not.
        Needs matplotlib (``pip install "packfold[plot]"``).
        """
        from . import _plotting as plotting

        if edges is None:
            edges = plotting.equal_width_edges(self.r) if self.edges is None else self.edges
        else:
            edges = np.asarray(edges, dtype=np.float64)
            if edges.shape != (len(self.r) + 1,):
                raise ValueError(f"edges must hold {len(self.r) + 1} values (bins + 1), got shape {edges.shape}.")
        if ax is None:
            _, ax = plotting.pyplot("Ensemble.plot").subplots(figsize=(7.0, 5.5))
        radii = [(s.radius_min, s.radius_max) for s in self.statistics if s.sphere_count > 0]
        scale, xlabel = plotting.distance_axis(plotting.equal_diameter(radii))
        edges = edges / scale
        sem = self.g_sem if self.runs > 1 else None
        line = plotting.draw_steps(ax, edges, self.g_mean, sem=sem, label=f"g(r), mean of {self.runs} runs")
        ax.axhline(1.0, color="grey", linewidth=0.8, linestyle="--")
        plotting.set_distance_limits(ax, edges)
        ax.set_ylabel("g(r)")
        ax.legend(loc="upper right")
        if sem is None:
            ax.set_xlabel(xlabel)
        else:
            plotting.draw_band_panel(ax, edges, sem, line.get_edgecolor(), xlabel)
        return ax


def _unsigned64(name: str, value: Any, least: int = 0) -> int:
    number = integer(name, value)
    if not least <= number <= _MASK64:
        raise ValueError(f"{name} must be from {least} to 2**64 - 1, got {shown(number)}.")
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

    from ._packing import pack  # a bad pack option reads as one sentence

    # The box travels as plain values: they pickle anywhere, whatever the executor.
    domain = rsapack.Domain(box[0], box[1], box[2], periodic=box[3])
    result, statistics = pack(domain, radius_min, radius_max, seed=pack_seed, **pack_options)
    result.compute_pair_correlation_function(bins=bins, maximum_number_of_pairs=pairs, random_seed=gr_seed)
    return result.pair_correlation_centers, result.pair_correlation_values, statistics


def _pack_and_count(
    box: tuple[float, float, float, bool],
    radius_min: float | None,
    radius_max: float | None,
    pack_seed: int,
    edges: list[float],
    distance: str,
    threads: int | None,
    pack_options: dict[str, Any],
) -> tuple[NDArray[np.float64], NDArray[np.float64], Statistics]:
    """One run with the exact estimator (`packfold.pair_correlation`); shipped by name like the above."""
    import rsapack

    from ._packing import pack
    from ._pairs import pair_correlation

    domain = rsapack.Domain(box[0], box[1], box[2], periodic=box[3])
    result, statistics = pack(domain, radius_min, radius_max, seed=pack_seed, **pack_options)
    if len(result.positions) < 2:  # as the sampled estimator: no bins, which _assemble reports
        return np.zeros(0), np.zeros(0), statistics
    measured = pair_correlation(result, edges, distance=distance, threads=threads)
    return measured.centres, measured.g, statistics


def _largest_radius(radii: Any) -> float:
    """A mixture's largest radius; 0 for radii that are no finite numbers, which the packer refuses."""
    try:
        largest = float(np.max(np.asarray(radii, dtype=np.float64)))
    except (TypeError, ValueError):
        return 0.0
    return largest if math.isfinite(largest) else 0.0


def _exact_edges(domain: Domain, radius_max: float, bins: int, edges: Any, distance: str) -> list[float]:
    """The exact estimator's bin edges: `edges`, or `bins` equal bins up to half the shortest edge (the
    largest gap that reaches it in gap mode), as `pair_correlation` makes them."""
    if distance not in ("centre", "gap"):
        raise ValueError(f'distance must be "centre" or "gap", not {distance!r}.')
    if edges is not None:
        return [float(e) for e in np.asarray(edges, dtype=np.float64).ravel()]
    if bins < 1:
        raise ValueError(f"bins must be at least 1, got {bins}.")
    r_max = 0.5 * min(domain.length_x, domain.length_y, domain.length_z)
    if distance == "gap":
        r_max -= 2.0 * float(radius_max)
        if not r_max > 0.0:
            raise ValueError("Default gap bins need radius_max below a quarter of the shortest box edge; "
                             "give edges.")
    values = np.arange(bins + 1, dtype=np.float64) * (r_max / bins)  # not a list that grows until memory runs out
    values[-1] = r_max
    return values.tolist()


def ensemble(
    domain: Domain,
    radius_min: float | None = None,
    radius_max: float | None = None,
    runs: int | None = None,
    *,
    executor: concurrent.futures.Executor | None = None,
    seed: int = 0,
    bins: int = 90,
    pairs: int | None = None,
    estimator: str = "sampled",
    edges: Any = None,
    distance: str = "centre",
    **pack_options: Any,
) -> Ensemble:
    """Packs `runs` independent packings of `domain` and estimates g(r) of each; returns an `Ensemble`.

    Run k calls ``rsapack.pack(domain, radius_min, radius_max, seed=p_k, **pack_options)`` and then
    ``compute_pair_correlation_function(bins, pairs, q_k)`` with ``(p_k, q_k) = run_seeds(seed, k)``.
    The seeds depend on `seed` and k alone and the runs are gathered in run order, so the result is
    bit-identical for every executor and every number of workers. With ``estimator="exact"`` each
    run's g is `packfold.pair_correlation` over every pair instead.

    Parameters
    ----------
    domain : rsapack.Domain
        The box every run packs.
    radius_min, radius_max : float or None
        The range of the sphere radii, as `rsapack.pack` takes them (`radius_max` defaults to
        `radius_min`); for a mixture, leave both out and give ``radii`` (and ``weights``) as in
        `rsapack.pack`: ``ensemble(box, radii=[0.3, 0.5], weights=[2, 1], runs=8)``.
    runs : int
        The number of packings, at least 1; required (``ensemble(box, 0.5, 0.5, 16)`` or
        ``runs=16``).
    executor : concurrent.futures.Executor, optional
        Where the runs go: a ``ProcessPoolExecutor``, a Dask client's ``get_executor()``, or any
        other executor whose workers have packfold installed. None (the default) runs them one after
        the other in this process.
    seed : int, default 0
        The ensemble's seed, from 0 to 2**64 - 1; see `run_seeds`.
    bins : int, default 90
        Bins of each g(r) estimate.
    pairs : int, default 250000
        Random pairs drawn for each g(r) estimate (the sampled estimator only: the exact one refuses it).
    estimator : str, default "sampled"
        ``"sampled"``: `compute_pair_correlation_function` on random pairs; ``"exact"``:
        `packfold.pair_correlation` over every pair.
    edges : sequence of float, optional
        The exact estimator's bin edges; default `bins` equal bins up to half the shortest edge.
    distance : str, default "centre"
        What the exact estimator bins: centre distances (``"centre"``) or surface gaps (``"gap"``).
    **pack_options
        Passed on to `rsapack.pack` (``max_consecutive_rejections``, ``max_spheres``, ``saturate``,
        ``max_attempts``, ``radii``, ``weights``, ``threads``); ``return_attempts`` and ``progress`` are
        refused. ``threads`` packs each run on that many threads, the same packings for any count.

    Returns
    -------
    Ensemble
        The runs' g(r), their mean and standard error, and their statistics.

    Raises
    ------
    TypeError
        For a `domain` that is not an ``rsapack.Domain``, no `runs`, a count or seed that is not an integer,
        radii that are not real numbers, an `executor` that is not an executor, or
        ``return_attempts`` or ``progress`` among `pack_options`.
    ValueError
        For counts or seeds out of range, or a run that placed fewer than two spheres (g(r) needs
        two); `rsapack.pack` raises its own for bad radii or boxes.
    """
    if runs is None:
        raise TypeError(MISSING_RUNS)
    return _run_ensemble(domain, radius_min, radius_max, runs, executor=executor, seed=seed, bins=bins,
                         pairs=pairs, pack_options=pack_options, estimator=estimator, edges=edges, distance=distance)


def _run_ensemble(
    domain: Domain,
    radius_min: float | None,
    radius_max: float | None,
    runs: int,
    *,
    executor: concurrent.futures.Executor | None,
    seed: int,
    bins: int,
    pairs: int | None,
    pack_options: dict[str, Any],
    on_run_done: Callable[[], None] | None = None,
    estimator: str = "sampled",
    edges: Any = None,
    distance: str = "centre",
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
    # Every run packs the same mixture: an iterator would be used up by the first run.
    pack_options = {name: tuple(value) if isinstance(value, Iterator) and name in ("radii", "weights") else value
                    for name, value in pack_options.items()}
    seed = _unsigned64("seed", seed)
    bins = _unsigned64("bins", bins)
    if pairs is not None and estimator == "exact":  # the exact estimator draws nothing
        raise ValueError(EXACT_TAKES_NO_PAIRS)
    pairs = _unsigned64("pairs", _DEFAULT_PAIRS if pairs is None else pairs)
    for name, value in (("radius_min", radius_min), ("radius_max", radius_max)):
        if value is None:  # a mixture (radii in pack_options), or radius_max as radius_min
            continue
        if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
            raise TypeError(f"{name} must be a real number, not {type(value).__name__}.")
    if executor is not None and not isinstance(executor, concurrent.futures.Executor):
        raise TypeError(f"executor must be a concurrent.futures.Executor or None, not {type(executor).__name__}.")
    box = (domain.length_x, domain.length_y, domain.length_z, domain.periodic)
    low = None if radius_min is None else float(radius_min)
    high = None if radius_max is None else float(radius_max)
    task: Callable[..., tuple[NDArray[np.float64], NDArray[np.float64], Statistics]] = _pack_and_estimate
    if estimator == "exact":
        largest = next((r for r in (radius_max, radius_min) if r is not None), None)
        if largest is None:  # a mixture: its largest radius
            largest = _largest_radius(pack_options.get("radii"))
        edge_list = _exact_edges(domain, largest, bins, edges, distance)
        bins = len(edge_list) - 1
        # In-process runs use every CPU; runs on a pool share them. The counts do not depend on it.
        threads = None if executor is None else 1
        task = _pack_and_count

        def arguments(run: int) -> tuple[Any, ...]:  # made when run `run` is submitted, not all at once
            return (box, low, high, run_seeds(seed, run)[0], edge_list, distance, threads, dict(pack_options))
    elif estimator != "sampled":
        raise ValueError(f'estimator must be "sampled" or "exact", not {estimator!r}.')
    elif edges is not None or distance != "centre":
        raise ValueError('edges and distance need estimator="exact".')
    else:

        def arguments(run: int) -> tuple[Any, ...]:  # made when run `run` is submitted, not all at once
            return (box, low, high, *run_seeds(seed, run), bins, pairs, dict(pack_options))

    outcomes: list[tuple[NDArray[np.float64], NDArray[np.float64], Statistics]] = []
    if executor is None:
        for run in range(runs):
            outcomes.append(task(*arguments(run)))
            if on_run_done is not None:
                on_run_done()
    else:
        outcomes = _run_on(executor, runs, task, arguments, on_run_done)
    return _assemble(outcomes, bins, edge_list if estimator == "exact" else None)


# Runs submitted to an executor and not yet finished, at most: enough to keep a large cluster busy, few
# enough that an ensemble of any size holds the arguments of only this many runs at a time.
_IN_FLIGHT = 1024


def _run_on(
    executor: concurrent.futures.Executor,
    runs: int,
    task: Callable[..., tuple[NDArray[np.float64], NDArray[np.float64], Statistics]],
    arguments: Callable[[int], tuple[Any, ...]],
    on_run_done: Callable[[], None] | None,
) -> list[tuple[NDArray[np.float64], NDArray[np.float64], Statistics]]:
    """`task` of each run on `executor`, submitted as earlier ones finish; the outcomes in run order."""
    finished: dict[int, tuple[NDArray[np.float64], NDArray[np.float64], Statistics]] = {}
    pending: dict[concurrent.futures.Future[Any], int] = {}
    next_run = 0
    # Set by every future as it ends. concurrent.futures.wait would miss a future cancelled by its
    # executor (shutdown(cancel_futures=True)): such a future tells its callbacks only, not its waiters.
    ended = threading.Event()

    def submit() -> None:
        nonlocal next_run
        future = executor.submit(task, *arguments(next_run))
        if not isinstance(future, concurrent.futures.Future):
            raise TypeError(f"executor.submit must return a concurrent.futures.Future, not {type(future).__name__}.")
        pending[future] = next_run
        next_run += 1
        future.add_done_callback(lambda _: ended.set())

    try:
        while next_run < runs and len(pending) < _IN_FLIGHT:
            submit()
        while pending:
            ended.clear()
            done = [future for future in pending if future.done()]
            if not done:
                ended.wait()
                continue
            for future in done:
                if future.cancelled():
                    raise concurrent.futures.CancelledError(f"Run {pending[future]} was cancelled on the executor.")
                # The first run to fail ends the ensemble; the rest are cancelled.
                finished[pending.pop(future)] = future.result()
                if on_run_done is not None:
                    on_run_done()
                if next_run < runs:
                    submit()
    finally:
        for future in pending:
            future.cancel()
    # In run order, not in order of completion: that keeps the result executor-free.
    return [finished.pop(run) for run in range(runs)]


def _assemble(outcomes: list[tuple[NDArray[np.float64], NDArray[np.float64], Statistics]], bins: int,
              edges: list[float] | None = None) -> Ensemble:
    for run, (_, values, statistics) in enumerate(outcomes):
        if len(values) != bins:  # the estimator gives no bins for fewer than two particles
            raise ValueError(f"Run {run} placed {statistics.sphere_count} sphere(s); g(r) needs at least two.")
    r = np.array(outcomes[0][0], dtype=np.float64)
    g = np.stack([np.asarray(values, dtype=np.float64) for _, values, _ in outcomes])
    run_statistics = [statistics for _, _, statistics in outcomes]
    runs = g.shape[0]
    g_mean = g.mean(axis=0)
    if runs > 1:
        g_sem = g.std(axis=0, ddof=1) / math.sqrt(runs)
    else:
        g_sem = np.full(g.shape[1], np.nan)
    fractions = np.array([s.packing_fraction_geometry for s in run_statistics], dtype=np.float64)
    return Ensemble(r=r, g=g, g_mean=g_mean, g_sem=g_sem, statistics=run_statistics, fractions=fractions,
                    edges=None if edges is None else np.array(edges, dtype=np.float64))
