"""g(r) drawn as steps over its bins, with its error band; used by every plot of the package.

A g(r) value is the mean over a bin, so it is drawn flat across the bin: a line through the bin
centres would draw g > 0 inside contact, where no pair can be.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

# The band's opacity: the s.e. band is thin beside g's range, so it is drawn dark enough to be seen.
BAND_ALPHA = 0.35


def pyplot(caller: str) -> Any:
    """matplotlib.pyplot, or an ImportError naming `caller` and the extra that brings matplotlib."""
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:
        raise ImportError(f'{caller} needs matplotlib: pip install "packfold[plot]".') from error
    return plt


def equal_width_edges(centres: ArrayLike) -> NDArray[np.float64]:
    """The edges of equal bins that start at 0 (the sampled estimator's), from their centres.

    Each edge is a centre ± half the width, the first edge 0; no centres (no bins) give the edge 0
    alone. Centres that are not those of equal bins from 0 raise ValueError: their edges cannot be
    told from them.
    """
    centres = np.asarray(centres, dtype=np.float64).ravel()
    if len(centres) == 0:
        return np.zeros(1)
    width = 2.0 * float(centres[0])
    if len(centres) > 1:
        width = float(centres[-1] - centres[0]) / (len(centres) - 1)
    steps = np.diff(centres)
    tolerance = 1e-9 * max(width, abs(float(centres[-1])))
    if not (width > 0.0 and np.all(np.abs(steps - width) <= tolerance)
            and abs(float(centres[0]) - 0.5 * width) <= tolerance):
        raise ValueError("The bin centres are not those of equal bins from 0: give the bin edges.")
    edges = np.empty(len(centres) + 1)
    edges[0] = 0.0
    edges[1:] = centres + 0.5 * width
    return edges


def equal_diameter(radii: ArrayLike) -> float | None:
    """The common diameter when all radii are equal and positive, else None."""
    radii = np.asarray(radii, dtype=np.float64).ravel()
    if len(radii) == 0 or not radii[0] > 0.0 or not np.all(radii == radii[0]):
        return None
    return 2.0 * float(radii[0])


def distance_axis(diameter: float | None, quantity: str = "r") -> tuple[float, str]:
    """(scale, axis label): distances over the diameter, labelled "r / D", when all radii are equal;
    else distances as they are, labelled "r"."""
    if diameter:
        return float(diameter), f"{quantity} / D"
    return 1.0, quantity


def draw_steps(ax: Any, edges: ArrayLike, values: ArrayLike, *, sem: ArrayLike | None = None,
               label: str | None = None, **style: Any) -> Any:
    """Draws `values` flat across each bin of `edges`, and a ±2·`sem` band of the same steps when `sem`
    is given; returns the line's artist (a StepPatch)."""
    edges = np.asarray(edges, dtype=np.float64)
    values = np.asarray(values, dtype=np.float64)
    # No baseline: the line follows the bins alone, with no drop to zero at its two ends.
    line = ax.stairs(values, edges, baseline=None, label=label, **{"linewidth": 1.5, **style})
    if sem is not None:
        half = 2.0 * np.asarray(sem, dtype=np.float64)
        ax.stairs(values + half, edges, baseline=values - half, fill=True, color=line.get_edgecolor(),
                  alpha=BAND_ALPHA, linewidth=0, label="±2 standard errors")
    return line


def set_distance_limits(ax: Any, edges: NDArray[np.float64]) -> None:
    """The distance axis spans the bins exactly (when there are any)."""
    if len(edges) > 1 and edges[-1] > edges[0]:
        ax.set_xlim(edges[0], edges[-1])


def draw_band_panel(ax: Any, edges: ArrayLike, sem: ArrayLike, color: Any, xlabel: str) -> Any:
    """A panel under `ax`, sharing its distance axis, with the ±2·`sem` band around 0 on its own scale:
    there the band can be read wherever it is thin beside g. Returns the panel's axes."""
    from matplotlib.ticker import MaxNLocator
    from mpl_toolkits.axes_grid1 import make_axes_locatable

    half = 2.0 * np.asarray(sem, dtype=np.float64)
    panel = make_axes_locatable(ax).append_axes("bottom", size="30%", pad=0.12, sharex=ax)
    panel.stairs(half, edges, baseline=-half, fill=True, color=color, alpha=BAND_ALPHA, linewidth=0)
    panel.yaxis.set_major_locator(MaxNLocator(nbins=2, symmetric=True))
    panel.axhline(0.0, color="grey", linewidth=0.8)
    panel.set_ylabel("±2 s.e.")
    panel.set_xlabel(xlabel)
    ax.tick_params(labelbottom=False)
    ax.set_xlabel(xlabel)
    ax.xaxis.label.set_visible(False)  # the panel below carries it
    return panel
