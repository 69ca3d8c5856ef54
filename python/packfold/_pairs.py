"""Exact pair statistics: g(r) over every pair below a cut-off, surface gaps, size classes, overlaps, contacts.

Every pair of particles closer than the largest edge is counted once, with a cell list and no stored
neighbour list. The counts are integers, the same for every thread count. g(r) is normalised as the
sampled ``Result.compute_pair_correlation_function``: ordered pairs over N·(N − 1) times the ideal-gas
share of each bin, with the same closed-box correction, so that the sampled estimate tends to this one.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from ._arguments import integer, shown

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from pairfold import Result

__all__ = ["PairCorrelation", "contact_edges", "contact_numbers", "overlaps", "pair_correlation"]

_DISTANCES = ("centre", "gap")


@dataclass(frozen=True, eq=False)
class PairCorrelation:
    """Exact g(r) of one packing, from every pair whose distance lies within the bin edges.

    `edges` (bins + 1,) bin edges (centre distances, or surface gaps when `distance` is "gap");
    `centres` (bins,) their midpoints; `g` (bins,) the pair correlation; `counts` (bins,) the number
    of pairs (each unordered pair once) in each bin; `expected` (bins,) the mean count of an ideal gas
    of the same particles in the same box, so that g = counts / expected (0 where both are 0, and inf where pairs
    lie in a bin so narrow that its expected count underflows a double);
    `particles` N; `pairs` the pairs counted in all bins; `diameter` the common diameter when all
    radii are equal, else None. With size classes: `class_edges` (classes + 1,), `class_particles`
    (classes,), and `partial_g`, `partial_counts`, `partial_expected` (classes, classes, bins), the
    partial g_ab of particles of class a with particles of class b (symmetric in a and b).
    """

    edges: NDArray[np.float64]
    centres: NDArray[np.float64]
    g: NDArray[np.float64]
    counts: NDArray[np.int64]
    expected: NDArray[np.float64]
    distance: str
    particles: int
    pairs: int
    diameter: float | None
    class_edges: NDArray[np.float64] | None = None
    class_particles: NDArray[np.int64] | None = None
    partial_g: NDArray[np.float64] | None = None
    partial_counts: NDArray[np.int64] | None = None
    partial_expected: NDArray[np.float64] | None = None

    @property
    def pair_weights(self) -> NDArray[np.float64] | None:
        """(classes, classes) share of ordered pairs (i, j) with i in class a and j in class b.

        In centre mode ``g == (pair_weights[:, :, None] * partial_g).sum((0, 1))``, up to rounding.
        """
        if self.class_particles is None:
            return None
        members = self.class_particles.astype(np.float64)
        ordered = np.outer(members, members) - np.diag(members)
        total = float(self.particles) * float(self.particles - 1)
        return ordered / total if total > 0 else np.zeros_like(ordered)

    def plot(self, ax: Any = None) -> Any:
        """Draws g as steps over the bins (and each partial g_ab with size classes) on `ax` (a new
        figure's axes when None); returns the axes. Needs matplotlib (``pip install "packfold[plot]"``).
        """
        from . import _plotting as plotting

        if ax is None:
            _, ax = plotting.pyplot("PairCorrelation.plot").subplots(figsize=(7.0, 4.5))
        scale, xlabel = plotting.distance_axis(self.diameter, "r − (r_i + r_j)" if self.distance == "gap" else "r")
        edges = self.edges / scale
        plotting.draw_steps(ax, edges, self.g, label="g, all pairs")
        if self.partial_g is not None and self.class_edges is not None:
            classes = self.partial_g.shape[0]
            for a in range(classes):
                for b in range(a, classes):
                    plotting.draw_steps(ax, edges, self.partial_g[a, b], label=f"g, classes {a} and {b}", linewidth=0.8)
        ax.axhline(1.0, color="grey", linewidth=0.8, linestyle="--")
        plotting.set_distance_limits(ax, edges)
        ax.set_xlabel(xlabel)
        ax.set_ylabel("g")
        ax.legend(loc="upper right")
        return ax


def _at_least_one(name: str, value: Any, kinds: str) -> int:
    count = integer(name, value, kinds)
    if count < 1:
        raise ValueError(f"{name} must be at least 1, got {shown(count)}.")
    return count


def _threads(threads: Any) -> int:
    if threads is None:
        try:
            return max(1, len(os.sched_getaffinity(0)))
        except AttributeError:  # no affinity on this platform
            return max(1, os.cpu_count() or 1)
    return min(_at_least_one("threads", threads, "an integer or None"), 256)


def _result(result: Any) -> Result:
    from pairfold import Result

    if not isinstance(result, Result):
        raise TypeError(f"result must be a pairfold.Result, not {type(result).__name__}.")
    return result


def _float_list(name: str, values: Any) -> list[float]:
    array = np.asarray(values, dtype=np.float64)
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got {array.ndim} dimensions.")
    return [float(v) for v in array]


def _bins(bins: Any) -> int:
    return _at_least_one("bins", bins, "an integer")


def _default_edges(result: Result, r_max: Any, bins: Any, distance: str) -> list[float]:
    bins = _bins(bins)
    domain = result.domain
    if r_max is None:
        # As the sampled estimator: half the shortest edge, for the centre distance or the largest gap.
        r_max = 0.5 * min(domain.length_x, domain.length_y, domain.length_z)
        if distance == "gap":
            radii = result.radii
            r_max -= 2.0 * float(radii.max()) if len(radii) else 0.0
            if not r_max > 0.0:
                raise ValueError("Default gap bins need every radius below a quarter of the shortest box edge; "
                                 "give edges or r_max.")
    r_max = float(r_max)
    if not (math.isfinite(r_max) and r_max > 0.0):
        raise ValueError(f"r_max must be finite and positive, got {r_max}.")
    # The sampled estimator's bins, i·(r_max / bins), so that their edges agree. Made as an array first:
    # a bin count beyond memory fails at once, where a growing list would take all memory first.
    edges = np.arange(bins + 1, dtype=np.float64) * (r_max / bins)
    edges[-1] = r_max
    return edges.tolist()


def pair_correlation(
    result: Result,
    edges: ArrayLike | None = None,
    *,
    r_max: float | None = None,
    bins: int = 90,
    distance: str = "centre",
    size_classes: ArrayLike | None = None,
    threads: int | None = None,
) -> PairCorrelation:
    """Exact g(r) of `result` from every pair of particles: a `PairCorrelation`.

    `edges`: increasing bin edges (any spacing; see `contact_edges` for edges logarithmic from
    contact); when None, `bins` equal bins from 0 up to `r_max` (default half the shortest box edge, as
    the sampled estimator; in gap mode the largest gap, by default that less the largest diameter).
    The largest centre distance counted may reach half the shortest edge of a periodic box (minimum
    image) and the shortest edge of a closed one.
    `distance`: "centre" bins the centre distance r; "gap" bins the surface gap r − (r_i + r_j),
    normalised by the ideal-gas expectation of that gap.
    `size_classes`: increasing radius edges; adds the partial g_ab of every pair of classes.
    `threads`: worker threads (default: the CPUs this process may use); the counts are identical for
    every thread count.
    """
    import pairscan

    result = _result(result)
    if not isinstance(distance, str) or distance not in _DISTANCES:
        raise ValueError(f'distance must be "centre" or "gap", not {distance!r}.')
    if edges is None:
        edge_list = _default_edges(result, r_max, bins, distance)
    else:
        if r_max is not None:
            raise ValueError("Give either edges or r_max, not both.")
        edge_list = _float_list("edges", edges)
    class_list = None if size_classes is None else _float_list("size_classes", size_classes)
    partial_counts, partial_expected, members = pairscan.count_pairs(
        result, edge_list, distance == "gap", class_list, _threads(threads))
    classes = partial_counts.shape[0]
    upper = np.triu(np.ones((classes, classes), dtype=bool))
    counts = partial_counts[upper].sum(axis=0).astype(np.int64)
    expected = partial_expected[upper].sum(axis=0)
    radii = result.radii
    particles = int(members.sum())  # the positions property would copy them all to count them
    equal = len(radii) == particles and particles > 0 and bool(np.all(radii == radii[0])) and radii[0] > 0
    edge_array = np.array(edge_list, dtype=np.float64)
    fields: dict[str, Any] = {}
    if class_list is not None:
        fields = {
            "class_edges": np.array(class_list, dtype=np.float64),
            "class_particles": members.astype(np.int64),
            "partial_g": _ratio(partial_counts, partial_expected),
            "partial_counts": partial_counts.astype(np.int64),
            "partial_expected": partial_expected,
        }
    return PairCorrelation(
        edges=edge_array,
        centres=(edge_array[:-1] + edge_array[1:]) * 0.5,
        g=_ratio(counts, expected),
        counts=counts,
        expected=expected,
        distance=distance,
        particles=particles,
        pairs=int(counts.sum()),
        diameter=2.0 * float(radii[0]) if equal else None,
        **fields,
    )


def _ratio(counts: NDArray[Any], expected: NDArray[np.float64]) -> NDArray[np.float64]:
    """counts / expected: 0 where nothing is expected (as the sampled estimator), unless pairs were counted.

    An expected count is 0 only when it underflows a double (a bin far narrower than the box); pairs
    counted there make g unbounded, not 0.
    """
    positive = expected > 0.0
    ratio = np.divide(counts.astype(np.float64), expected, out=np.zeros(expected.shape), where=positive)
    ratio[~positive & (counts > 0)] = np.inf
    return ratio


def contact_edges(diameter: float, last: float, bins: int = 60, *, first: float = 1e-4,
                  gap: bool = False) -> NDArray[np.float64]:
    """Bin edges logarithmic in the distance from contact, for g(r) near contact.

    `bins` + 1 centre-distance edges from `diameter` to `last`: the first bin is [D, D·(1 + first)),
    and the inner edges D·(1 + x) have x spaced logarithmically from `first` to (last − D) / D.
    With ``gap=True`` the same edges minus D, that is surface gaps from 0 to last − D, for
    ``distance="gap"``.
    """
    diameter = float(diameter)
    last = float(last)
    first = float(first)
    bins = _bins(bins)
    if not (math.isfinite(diameter) and diameter > 0.0):
        raise ValueError(f"diameter must be finite and positive, got {diameter}.")
    if not (math.isfinite(first) and first > 0.0):
        raise ValueError(f"first must be finite and positive, got {first}.")
    if not (math.isfinite(last) and last > diameter * (1.0 + first)):
        raise ValueError(f"last must be finite and above diameter·(1 + first), got {last}.")
    span = (last - diameter) / diameter
    if not math.isfinite(span):
        raise ValueError(f"last must be within a finite multiple of diameter, got {last} and {diameter}.")
    relative = np.geomspace(first, span, bins) if bins > 1 else np.array([span])
    gaps = np.concatenate(([0.0], diameter * relative))
    gaps[-1] = last - diameter
    return gaps if gap else diameter + gaps


def overlaps(result: Result, *, threads: int | None = None) -> NDArray[np.int64]:
    """Index pairs (i, j), i < j, of overlapping particles (centres closer than r_i + r_j), as an
    (M, 2) array in increasing order: for checking packings made elsewhere."""
    import pairscan

    return pairscan.gap_pairs(_result(result), 0.0, _threads(threads))


def contact_numbers(result: Result, tolerance: float, *, threads: int | None = None) -> NDArray[np.int64]:
    """For every particle, the number of others whose surface gap r − (r_i + r_j) to it is at most
    `tolerance` (overlapping ones included), as an (N,) array.

    The centre distance r is exact to rounding however close the centres are (1e-200 apart is not 0):
    only coincident centres are at distance 0, and they always count, as the exact g(r) counts them
    in a first bin that starts at 0."""
    import pairscan

    if isinstance(tolerance, bool) or not isinstance(tolerance, (int, float, np.integer, np.floating)):
        raise TypeError(f"tolerance must be a real number, not {type(tolerance).__name__}.")
    return pairscan.contact_numbers(_result(result), float(tolerance), _threads(threads))
