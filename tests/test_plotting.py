"""Plots of g(r): steps over the bins (Ensemble.plot, PairCorrelation.plot, `packfold gr --plot`), the
distance axis in diameters for equal spheres, and an error band that can be seen."""

import dataclasses

import numpy as np
import pytest
from scipy.spatial import cKDTree

import packfold
import rsapack
from packfold import cli

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.patches import StepPatch  # noqa: E402

BOX = rsapack.Domain(6.0, 6.0, 6.0, periodic=True)
RADII = {"equal": (0.5, 0.5), "unequal": (0.4, 0.5)}


@pytest.fixture
def axes():
    figure, ax = plt.subplots()
    yield ax
    plt.close(figure)


def packing(radii, seed=3):
    return rsapack.pack(BOX, *radii, seed=seed, max_consecutive_rejections=2000)[0]


def closest_pair(result):
    """The smallest centre distance of the packing, from every pair under the periodic minimum image."""
    box = [BOX.length_x, BOX.length_y, BOX.length_z]
    pairs = cKDTree(np.mod(result.positions, box), boxsize=box).query(result.positions, k=2)
    return float(pairs[0][:, 1].min())


def drawn_steps(ax, label_start="g"):
    """The StepPatch whose label starts with `label_start`, and its path's vertices."""
    (patch,) = [p for p in ax.patches if isinstance(p, StepPatch) and p.get_label().startswith(label_start)]
    return patch, patch.get_path().vertices


def visible_xlabels(figure):
    return [a.get_xlabel() for a in figure.axes if a.get_xlabel() and a.xaxis.label.get_visible()]


def draw_exact(ax, radii):
    result = packing(radii)
    measured = packfold.pair_correlation(result, bins=40)
    measured.plot(ax)
    return measured.edges, measured.g, result


def draw_sampled(ax, radii):
    result = packing(radii)
    result.compute_pair_correlation_function(bins=40, maximum_number_of_pairs=200_000, random_seed=5)
    cli._draw_sampled_gr(ax, result, "g(r), sampled")
    # The sampled estimator's bins: 40 equal bins from 0 to half the box, written out here.
    return np.arange(41) * (3.0 / 40), result.pair_correlation_values, result


def draw_ensemble(ax, radii):
    ens = packfold.ensemble(BOX, *radii, 4, seed=8, bins=40, pairs=50_000, max_consecutive_rejections=2000)
    ens.plot(ax)
    return np.arange(41) * (3.0 / 40), ens.g_mean, None


@pytest.mark.parametrize("draw", [draw_exact, draw_sampled, draw_ensemble], ids=["exact", "sampled", "ensemble"])
@pytest.mark.parametrize("radii", RADII.values(), ids=RADII.keys())
def test_g_is_drawn_as_steps_over_the_bins(axes, radii, draw):
    edges, values, result = draw(axes, radii)
    equal = radii[0] == radii[1]
    scale = 2.0 * radii[0] if equal else 1.0

    patch, vertices = drawn_steps(axes)
    data = patch.get_data()
    np.testing.assert_allclose(data.edges, edges / scale, rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(data.values, values)
    # The path runs flat across each bin from its left edge to its right edge, and nowhere else: no drop
    # to zero at either end (matplotlib repeats the two end points).
    np.testing.assert_allclose(vertices[:, 0], np.repeat(edges / scale, 2), rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(vertices[:, 1], np.repeat(values, 2)[np.r_[0, 0:2 * len(values), -1]])
    # Nothing above zero left of the first bin that holds a pair (inside contact, for the equal spheres).
    first = int(np.flatnonzero(values > 0)[0])
    assert np.all(vertices[vertices[:, 0] < edges[first] / scale - 1e-9, 1] == 0.0)
    if result is not None:  # that first bin holds the closest pair or lies beyond it
        assert edges[first] <= closest_pair(result) * (1 + 1e-12)
    assert visible_xlabels(axes.figure) == (["r / D"] if equal else ["r"])


def test_no_step_rises_inside_contact_where_a_line_through_the_centres_would():
    # Bins of width 0.3 D: the bin [0.9 D, 1.2 D) holds the contacts, the bin before it none. Through the
    # centres, a line would climb from 0 at 0.75 D to g at 1.05 D, above zero inside contact.
    result = packfold.Result([[1.0, 1.0, 1.0], [2.05, 1.0, 1.0], [4.0, 4.0, 4.0]], [0.5] * 3, BOX)
    measured = packfold.pair_correlation(result, bins=10)
    ax = measured.plot()
    try:
        _, vertices = drawn_steps(ax)
        inside = vertices[:, 0] < 0.9 - 1e-12
        assert np.all(vertices[inside, 1] == 0.0) and vertices[~inside, 1].max() > 0.0
    finally:
        plt.close(ax.figure)


def test_ensemble_band_is_drawn_at_two_standard_errors_and_again_on_its_own_scale():
    ens = packfold.ensemble(BOX, 0.5, 0.5, 5, seed=4, bins=30, pairs=20_000, max_consecutive_rejections=2000)
    ax = ens.plot()
    try:
        band = [p for p in ax.patches if p.get_label() == "±2 standard errors"]
        assert len(band) == 1 and band[0].get_alpha() >= 0.3
        data = band[0].get_data()
        np.testing.assert_array_equal(data.values, ens.g_mean + 2 * ens.g_sem)
        np.testing.assert_array_equal(data.baseline, ens.g_mean - 2 * ens.g_sem)
        (panel,) = [a for a in ax.figure.axes if a is not ax]
        assert panel.get_shared_x_axes().joined(panel, ax)
        (own_scale,) = panel.patches
        np.testing.assert_array_equal(own_scale.get_data().values, 2 * ens.g_sem)
        np.testing.assert_array_equal(own_scale.get_data().baseline, -2 * ens.g_sem)
        # The panel's scale is the band's: there its height fills most of the axis.
        low, high = panel.get_ylim()
        assert 4 * ens.g_sem.max() > 0.5 * (high - low)
        assert visible_xlabels(ax.figure) == ["r / D"] and ax.get_xlabel() == "r / D"
    finally:
        plt.close(ax.figure)


def test_ensemble_of_one_run_draws_no_band(axes):
    ens = packfold.ensemble(BOX, 0.5, 0.5, 1, seed=4, bins=30, pairs=20_000, max_consecutive_rejections=2000)
    assert ens.plot(axes) is axes
    assert len(axes.patches) == 1 and axes.figure.axes == [axes]
    assert axes.get_xlabel() == "r / D"


def test_ensemble_with_its_own_edges(axes):
    edges = packfold.contact_edges(1.0, 2.5, 12)
    ens = packfold.ensemble(BOX, 0.5, 0.5, 3, seed=4, estimator="exact", edges=edges,
                            max_consecutive_rejections=2000)
    ens.plot(axes)  # an exact ensemble keeps its edges: uneven bins need no argument
    patch, _ = drawn_steps(axes)
    np.testing.assert_array_equal(patch.get_data().edges, edges)
    np.testing.assert_array_equal(patch.get_data().values, ens.g_mean)


def test_ensemble_of_uneven_bins_without_edges_is_refused(axes):
    ens = packfold.ensemble(BOX, 0.5, 0.5, 2, seed=4, max_consecutive_rejections=2000)
    uneven = dataclasses.replace(ens, r=np.sqrt(ens.r))  # centres no equal bins could have
    with pytest.raises(ValueError, match="give the bin edges"):
        uneven.plot(axes)


@pytest.mark.parametrize("centres, edges", [
    ([0.5], [0.0, 1.0]),
    ([0.05, 0.15, 0.25], [0.0, 0.1, 0.2, 0.3]),
    ([], [0.0]),
])
def test_equal_width_edges(centres, edges):
    from packfold._plotting import equal_width_edges

    np.testing.assert_allclose(equal_width_edges(centres), edges, rtol=1e-15, atol=1e-16)


@pytest.mark.parametrize("centres", [[0.05, 0.15, 0.3], [0.1, 0.2, 0.3], [-0.5], [0.0]])
def test_centres_of_other_bins_are_refused(centres):
    from packfold._plotting import equal_width_edges

    with pytest.raises(ValueError, match="give the bin edges"):
        equal_width_edges(centres)


def test_a_packing_of_one_sphere_plots_empty(axes):
    result = packfold.Result([[1.0, 1.0, 1.0]], [0.5], BOX)
    result.compute_pair_correlation_function(bins=10, maximum_number_of_pairs=100)
    cli._draw_sampled_gr(axes, result, "g(r)")
    patch, _ = drawn_steps(axes)
    assert len(patch.get_data().values) == 0
