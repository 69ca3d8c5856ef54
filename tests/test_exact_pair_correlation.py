"""The exact pair statistics (packfold.pair_correlation, overlaps, contact_numbers) against an
all-pairs reference written here, the ideal-gas normalisation against numerical integration, and
the sampled estimator against the exact one."""

from __future__ import annotations

import math
import textwrap

import numpy as np
import pytest
from helpers import assert_exited_cleanly, run_python
from sanitizer_state import UNDER_ASAN

import packfold
from packfold import Domain, Result

# --- the independent reference ---------------------------------------------------------------------


def all_pair_distances(positions, domain):
    """(i, j, distance) of every pair i < j, each component brought to its minimum image (one shift
    at most, a component of exactly half the edge kept) in a periodic box."""
    positions = np.asarray(positions, dtype=np.float64).reshape(-1, 3)
    i, j = np.triu_indices(len(positions), 1)
    delta = positions[j] - positions[i]
    if domain.periodic:
        lengths = np.array([domain.length_x, domain.length_y, domain.length_z])
        half = lengths * 0.5
        delta = np.where(delta > half, delta - lengths, np.where(delta < -half, delta + lengths, delta))
    squared = (delta[:, 0] * delta[:, 0] + delta[:, 1] * delta[:, 1]) + delta[:, 2] * delta[:, 2]
    return i, j, np.sqrt(squared)


def reference_counts(values, edges):
    """Integer counts of `values` in [edges[k], edges[k + 1]), by comparison with the edges only."""
    edges = np.asarray(edges)
    inside = (values >= edges[0]) & (values < edges[-1])
    bins = np.searchsorted(edges, values[inside], side="right") - 1
    return np.bincount(bins, minlength=len(edges) - 1)


def covariogram_share(r, a, b, c):
    """The direction-averaged overlap of an a × b × c box with its translate by r, over its volume."""
    return (a * b * c - r / 2 * (a * b + b * c + c * a) + 2 * r * r / (3 * math.pi) * (a + b + c)
            - r ** 3 / (4 * math.pi)) / (a * b * c)


GAUSS_NODES, GAUSS_WEIGHTS = np.polynomial.legendre.leggauss(8)  # exact for the degree-5 integrand


def ideal_shell(domain, low, high):
    """∫ 4πr² γ(r)/V dr over [low, high) by Gauss-Legendre quadrature (the full shell in a periodic box).
    (scipy is not imported here: its import leaks under the sanitizer run.)"""
    if domain.periodic:
        return 4.0 * math.pi * (high ** 3 - low ** 3) / 3.0
    box = (domain.length_x, domain.length_y, domain.length_z)
    r = 0.5 * (high - low) * GAUSS_NODES + 0.5 * (high + low)
    values = 4 * math.pi * r * r * covariogram_share(r, *box)
    return 0.5 * (high - low) * float(np.dot(GAUSS_WEIGHTS, values))


def random_result(n, box=(10.0, 10.0, 10.0), periodic=True, seed=0, radii=(0.2, 0.2)):
    rng = np.random.default_rng(seed)
    positions = rng.uniform(0.0, 1.0, (n, 3)) * np.array(box)
    return Result(positions, rng.uniform(*radii, n), Domain(*box, periodic))


# --- exact counts ------------------------------------------------------------------------------------

BOXES = {
    "periodic cube": ((10.0, 10.0, 10.0), True, np.linspace(0.0, 5.0, 26)),
    "periodic slab": ((12.0, 9.0, 4.0), True, np.geomspace(0.05, 2.0, 17)),
    "closed cube": ((10.0, 10.0, 10.0), False, np.linspace(0.0, 10.0, 31)),
    "closed brick": ((7.0, 11.0, 5.0), False, np.array([0.3, 0.31, 1.0, 2.5, 4.99, 5.0])),
}


@pytest.mark.threads
@pytest.mark.parametrize("box, periodic, edges", BOXES.values(), ids=BOXES.keys())
@pytest.mark.parametrize("distance", ["centre", "gap"])
def test_counts_equal_all_pairs(box, periodic, edges, distance):
    result = random_result(700, box, periodic, seed=3, radii=(0.05, 0.3))
    if distance == "gap":  # from just inside overlap to the box's reach less the largest diameter
        edges = edges * ((edges[-1] - 0.6) / edges[-1]) - 0.1
    i, j, r = all_pair_distances(result.positions, result.domain)
    values = r - (result.radii[i] + result.radii[j]) if distance == "gap" else r
    measured = packfold.pair_correlation(result, edges, distance=distance, threads=3)
    np.testing.assert_array_equal(measured.counts, reference_counts(values, edges))
    assert measured.counts.dtype == np.int64 and measured.pairs == measured.counts.sum() > 0


def test_distances_exactly_on_edges_count_in_the_bin_above():
    # A cubic lattice of spacing 1: distances 1, √2, √3, 2, … land exactly on integer edges.
    grid = np.stack(np.meshgrid(*[np.arange(6.0)] * 3, indexing="ij"), axis=-1).reshape(-1, 3)
    for periodic in (True, False):
        result = Result(grid, np.full(len(grid), 0.5), Domain(6.0, 6.0, 6.0, periodic))
        edges = [0.0, 1.0, math.sqrt(2.0), 2.0, 3.0]
        i, j, r = all_pair_distances(grid, result.domain)
        counts = packfold.pair_correlation(result, edges).counts
        np.testing.assert_array_equal(counts, reference_counts(r, edges))
        assert counts[0] == 0  # no distance below 1; the 1s count in bin 1
        gaps = packfold.pair_correlation(result, np.array(edges) - 1.0, distance="gap").counts
        np.testing.assert_array_equal(gaps, counts)


@pytest.mark.parametrize("n", [0, 1, 2])
def test_few_particles(n):
    positions = [[1.0, 1.0, 1.0], [1.0, 1.0, 2.5]][:n]
    result = Result(positions, [0.5] * n, Domain(6.0, 6.0, 6.0, True))
    measured = packfold.pair_correlation(result, [0.0, 1.0, 2.0, 3.0])
    np.testing.assert_array_equal(measured.counts, [0, int(n == 2), 0])
    assert measured.particles == n and measured.pairs == int(n == 2)
    if n < 2:
        np.testing.assert_array_equal(measured.g, 0.0)  # nothing is expected: 0, as the sampled estimator
    assert len(packfold.overlaps(result)) == 0
    np.testing.assert_array_equal(packfold.contact_numbers(result, 1.0), [int(n == 2)] * n)


@pytest.mark.parametrize("n", [0, 1, 2])
@pytest.mark.parametrize("distance", ["centre", "gap"])
def test_size_classes_keep_their_shape_with_few_particles(n, distance):
    # Classes left empty (every one of them when there is no particle) still have their rows.
    positions = [[1.0, 1.0, 1.0], [1.0, 1.0, 2.5]][:n]
    result = Result(positions, [0.5] * n, Domain(6.0, 6.0, 6.0, True))
    measured = packfold.pair_correlation(result, [0.0, 1.0, 2.0], distance=distance, size_classes=[0.0, 0.4, 0.6, 1.0])
    assert measured.partial_counts.shape == measured.partial_g.shape == measured.partial_expected.shape == (3, 3, 2)
    np.testing.assert_array_equal(measured.class_particles, [0, n, 0])
    np.testing.assert_array_equal(measured.counts, [0, int(n == 2)] if distance == "centre" else [int(n == 2), 0])
    assert measured.pair_weights.shape == (3, 3)


@pytest.mark.threads
def test_thread_counts_give_identical_results():
    result = random_result(3000, seed=5, radii=(0.1, 0.4))
    edges = packfold.contact_edges(0.4, 4.0, 40)
    one = packfold.pair_correlation(result, edges, threads=1, size_classes=[0.1, 0.2, 0.4])
    for threads in (2, 8, 31):
        many = packfold.pair_correlation(result, edges, threads=threads, size_classes=[0.1, 0.2, 0.4])
        np.testing.assert_array_equal(many.partial_counts, one.partial_counts)
        assert many.g.tobytes() == one.g.tobytes()
    np.testing.assert_array_equal(packfold.overlaps(result, threads=7), packfold.overlaps(result, threads=1))


# --- normalisation -----------------------------------------------------------------------------------


# Boxes far from unit size: sixth powers of their lengths overflow (1e60) or underflow (1e-60).
SCALES = [1.0, 1e60, 1e-60]


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("box, periodic, edges", BOXES.values(), ids=BOXES.keys())
def test_ideal_gas_expectation_integrates_the_covariogram(box, periodic, edges, scale):
    box = tuple(length * scale for length in box)
    edges = edges * scale
    result = random_result(50, box, periodic)
    measured = packfold.pair_correlation(result, edges)
    pairs = 50 * 49 / 2
    volume = box[0] * box[1] * box[2]
    reference = [pairs * ideal_shell(result.domain, lo, hi) / volume for lo, hi in zip(edges[:-1], edges[1:])]
    np.testing.assert_allclose(measured.expected, reference, rtol=1e-10)
    assert np.all(np.isfinite(measured.g))


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("periodic", [True, False])
def test_gap_expectation_sums_over_pairs(periodic, scale):
    box = (8.0 * scale, 9.0 * scale, 10.0 * scale)
    result = random_result(60, box, periodic, radii=(0.1 * scale, 0.5 * scale))
    edges = np.array([-0.15, 0.0, 0.01, 0.3, 1.0, 2.5]) * scale
    measured = packfold.pair_correlation(result, edges, distance="gap")
    i, j, _ = all_pair_distances(result.positions, result.domain)
    contact = result.radii[i] + result.radii[j]
    reference = [sum(ideal_shell(result.domain, lo + s, hi + s) for s in contact) / (box[0] * box[1] * box[2])
                 for lo, hi in zip(edges[:-1], edges[1:])]
    np.testing.assert_allclose(measured.expected, reference, rtol=1e-9)
    assert np.all(np.isfinite(measured.g))


@pytest.mark.parametrize("periodic", [True, False])
def test_uniform_points_give_one_at_every_distance(periodic):
    result = random_result(4000, (20.0, 20.0, 20.0), periodic, seed=11)
    top = 10.0 if periodic else 16.0
    measured = packfold.pair_correlation(result, np.linspace(0.5, top, 20))
    # Pairs sharing a particle are not independent: beyond Poisson noise, the counts of one set of
    # points scatter by about 1 % here. The uncorrected closed-box divisor would give 0.44 at r = 9.
    noise = 1.0 / np.sqrt(measured.expected)
    assert np.all(np.abs(measured.g - 1.0) < 5.0 * noise + 0.025), measured.g


def test_gap_mode_for_equal_spheres_is_the_centre_mode_shifted_by_the_diameter():
    result, _ = packfold.pack(Domain(12.0, 12.0, 12.0, True), 0.5, 0.5, seed=4)
    gaps = packfold.contact_edges(1.0, 4.0, 30, gap=True)
    centre = packfold.pair_correlation(result, gaps + 1.0)
    gap = packfold.pair_correlation(result, gaps, distance="gap")
    np.testing.assert_array_equal(gap.counts, centre.counts)
    np.testing.assert_allclose(gap.expected, centre.expected, rtol=1e-9)
    np.testing.assert_allclose(gap.g, centre.g, rtol=1e-9)
    assert centre.diameter == 1.0 and centre.g[0] > 1.0


@pytest.mark.parametrize("distance", ["centre", "gap"])
def test_partials_recombine_to_the_total(distance):
    result = random_result(2500, (14.0, 14.0, 14.0), True, seed=8, radii=(0.1, 0.7))
    edges = np.linspace(0.0, 5.0, 21)
    classes = [0.1, 0.25, 0.45, 0.7]
    total = packfold.pair_correlation(result, edges, distance=distance)
    split = packfold.pair_correlation(result, edges, distance=distance, size_classes=classes)
    np.testing.assert_array_equal(split.counts, total.counts)
    np.testing.assert_array_equal(split.partial_counts, split.partial_counts.transpose(1, 0, 2))
    np.testing.assert_allclose(split.expected, total.expected, rtol=1e-12)
    # Each partial against the reference, class by class.
    i, j, r = all_pair_distances(result.positions, result.domain)
    values = r - (result.radii[i] + result.radii[j]) if distance == "gap" else r
    class_of = np.searchsorted(classes, result.radii, side="right") - 1
    for a in range(3):
        for b in range(3):
            chosen = ((class_of[i] == a) & (class_of[j] == b)) | ((class_of[i] == b) & (class_of[j] == a))
            np.testing.assert_array_equal(split.partial_counts[a, b], reference_counts(values[chosen], edges))
    np.testing.assert_array_equal(split.class_particles, np.bincount(class_of, minlength=3))
    if distance == "centre":
        weighted = (split.pair_weights[:, :, None] * split.partial_g).sum(axis=(0, 1))
        assert split.pair_weights.sum() == pytest.approx(1.0)
    else:  # the ideal-gas expectations of ordered pairs weigh the partials: they depend on the gap
        ordered = split.partial_expected * (1.0 + np.eye(3))[:, :, None]
        weighted = (ordered * split.partial_g).sum(axis=(0, 1)) / ordered.sum(axis=(0, 1))
    np.testing.assert_allclose(weighted, total.g, rtol=1e-10)


@pytest.mark.parametrize("periodic", [True, False], ids=["periodic", "closed"])
def test_the_sampled_estimate_converges_to_the_exact_one(periodic):
    # Closed, both divide by the volumes the box holds: the sampled estimate tends to the exact one out
    # to r_max, where a full-shell divisor would give 0.4 of it.
    result, _ = packfold.pack(Domain(14.0, 14.0, 14.0, periodic), 0.5, 0.5, seed=2)
    n = len(result.positions)
    bins = 28
    exact = packfold.pair_correlation(result, bins=bins)
    ordered = n * (n - 1)
    share = 2.0 * exact.counts / ordered  # chance that one drawn ordered pair lands in each bin
    deviations = []
    for draws in (10_000, 1_000_000, 16_000_000):
        result.compute_pair_correlation_function(bins=bins, maximum_number_of_pairs=draws, random_seed=9)
        np.testing.assert_allclose(result.pair_correlation_centers, exact.centres, rtol=1e-15)
        sampled = result.pair_correlation_values
        spread = exact.g * np.sqrt((1.0 - share) / np.maximum(draws * share, 1e-300))
        counted = share > 0
        assert np.all(np.abs(sampled - exact.g)[counted] <= 5.0 * spread[counted] + 1e-12)
        deviations.append(np.sqrt(np.mean((sampled - exact.g)[counted] ** 2)))
    assert deviations[0] > 3 * deviations[1] > 9 * deviations[2]


# --- overlaps and contacts ---------------------------------------------------------------------------


@pytest.mark.threads
@pytest.mark.parametrize("periodic", [True, False])
def test_overlaps_and_contact_numbers_equal_all_pairs(periodic):
    result = random_result(1500, (9.0, 9.0, 9.0), periodic, seed=6, radii=(0.05, 0.4))
    i, j, r = all_pair_distances(result.positions, result.domain)
    gap = r - (result.radii[i] + result.radii[j])
    np.testing.assert_array_equal(packfold.overlaps(result, threads=4), np.stack([i, j], axis=1)[gap < 0])
    close = gap <= 0.05
    reference = np.bincount(i[close], minlength=1500) + np.bincount(j[close], minlength=1500)
    np.testing.assert_array_equal(packfold.contact_numbers(result, 0.05, threads=4), reference)


@pytest.mark.parametrize(("radii", "tolerance", "expected"), [
    ((0.0, 0.0, 0.0), 0.0, [1, 1, 0]),  # coincident points: gap 0, at most a tolerance of 0
    ((0.0, 0.0, 0.0), 5e-324, [1, 1, 0]),  # a tolerance whose square is 0
    ((0.0, 0.0, 0.0), 1e-300, [1, 1, 0]),
    ((0.5, 0.5, 0.0), 0.0, [1, 1, 0]),
])
def test_contact_numbers_count_gaps_equal_to_the_tolerance(radii, tolerance, expected):
    positions = [[1.0, 1.0, 1.0], [1.0, 1.0, 1.0], [2.0, 2.0, 2.0]]
    result = Result(positions, list(radii), Domain(10.0, 10.0, 10.0, True))
    np.testing.assert_array_equal(packfold.contact_numbers(result, tolerance), expected)


# Two centres d apart along x, whose square underflows below about 1e-154: every count must follow the
# distance d itself, and only d = 0 is coincident. (d, radius of both, contact tolerance, contact pair?,
# overlap?, bin of d among the edges below).
TINY_EDGES = [0.0, 1e-250, 1e-180, 1e-100]
TINY_SEPARATIONS = {
    "points 1e-200 apart, no tolerance": (1e-200, 0.0, 0.0, False, False, 1),
    "points 1e-200 apart, a tolerance above it": (1e-200, 0.0, 2e-200, True, False, 1),
    "coincident points": (0.0, 0.0, 0.0, True, False, 0),
    "points 1e-160 apart, a subnormal square": (1e-160, 0.0, 0.0, False, False, 2),
    "coincident tiny spheres": (0.0, 1e-201, 0.0, True, True, 0),
    "tiny spheres apart": (3e-201, 1e-201, 0.0, False, False, 1),
    "tiny spheres overlapping": (1.5e-201, 1e-201, 0.0, True, True, 1),
}


@pytest.mark.parametrize("periodic", [True, False], ids=["periodic", "closed"])
@pytest.mark.parametrize("d, radius, tolerance, contact, overlap, bin_", TINY_SEPARATIONS.values(),
                         ids=TINY_SEPARATIONS.keys())
def test_centres_closer_than_the_square_resolves_count_by_their_distance(periodic, d, radius, tolerance, contact,
                                                                         overlap, bin_):
    result = Result([[0.0, 0.0, 0.0], [d, 0.0, 0.0]], [radius, radius], Domain(4.0, 4.0, 4.0, periodic))
    np.testing.assert_array_equal(packfold.contact_numbers(result, tolerance), [int(contact)] * 2)
    assert packfold.overlaps(result).tolist() == ([[0, 1]] if overlap else [])
    expected = np.zeros(len(TINY_EDGES) - 1, dtype=np.int64)
    expected[bin_] = 1
    gr = packfold.pair_correlation(result, TINY_EDGES)
    np.testing.assert_array_equal(gr.counts, expected)
    # The ideal-gas counts of the two narrow bins underflow to 0 (their edges cubed lie below 1e-308): a
    # pair there makes g unbounded, where it used to read 0. The widest bin's expected count is normal.
    ideal_gas_last = (4 * math.pi / 3) * (1e-300 - 1e-540) / 64.0
    g_expected = np.zeros(len(TINY_EDGES) - 1)
    g_expected[bin_] = math.inf if bin_ < 2 else 1.0 / ideal_gas_last
    np.testing.assert_allclose(gr.g, g_expected, rtol=1e-12)


# Two spheres of radius r whose centres lie d apart, with a square that overflows beyond about 1e154:
# the overlap and contact tests must follow the distance itself. (displacement, r, box edge, contact
# tolerance, contact pair?, overlap?), worked out by hand: overlap when |displacement| < 2r, contact
# when |displacement| - 2r <= tolerance.
HUGE_SEPARATIONS = {
    "spheres of 1e160 overlapping": ((1.5e160, 0.0, 0.0), 1e160, 1e161, 0.0, True, True),
    "spheres of 1e160 apart": ((2.5e160, 0.0, 0.0), 1e160, 1e161, 0.0, False, False),
    "spheres of 1e160 within the tolerance": ((2.5e160, 0.0, 0.0), 1e160, 1e161, 1e160, True, False),
    "spheres of 1e200 overlapping on a diagonal": ((1e200, 1e200, 1e200), 1e200, 1e201, 0.0, True, True),
    "spheres of 1e200 apart on a diagonal": ((2e200, 2e200, 2e200), 1e200, 1e201, 0.0, False, False),
    "spheres of 1e300 overlapping": ((1.5e300, 0.0, 0.0), 1e300, 1e301, 0.0, True, True),
    "spheres of 1e300 touching": ((2e300, 0.0, 0.0), 1e300, 1e301, 0.0, True, False),
}


@pytest.mark.parametrize("periodic", [True, False], ids=["periodic", "closed"])
@pytest.mark.parametrize("displacement, radius, edge, tolerance, contact, overlap", HUGE_SEPARATIONS.values(),
                         ids=HUGE_SEPARATIONS.keys())
def test_centres_farther_apart_than_the_square_holds_count_by_their_distance(periodic, displacement, radius, edge,
                                                                           tolerance, contact, overlap):
    assert (math.hypot(*displacement) - 2 * radius <= tolerance) == contact  # the table, checked independently
    assert (math.hypot(*displacement) < 2 * radius) == overlap
    result = Result([[0.0, 0.0, 0.0], list(displacement)], [radius, radius], Domain(edge, edge, edge, periodic))
    np.testing.assert_array_equal(packfold.contact_numbers(result, tolerance), [int(contact)] * 2)
    assert packfold.overlaps(result).tolist() == ([[0, 1]] if overlap else [])


@pytest.mark.parametrize("periodic", [True, False], ids=["periodic", "closed"])
def test_a_tiny_box_has_the_g_of_its_enlargement_or_is_refused(periodic):
    # g(r) does not depend on the scale: scaled by a power of two (exactly), a packing keeps its g bit
    # for bit, down to a box whose shortest edge's cube still is a normal double. Below, the shell
    # volumes underflowed and g came out 0: such a box is refused.
    result, _ = packfold.pack(Domain(4.0, 4.0, 4.0, periodic), 0.3, seed=3, max_spheres=60)
    edges = np.linspace(0.0, 1.5, 7)

    def scaled(exponent):
        factor = 2.0**exponent
        return packfold.pair_correlation(Result(result.positions * factor, result.radii * factor,
                                                Domain(4.0 * factor, 4.0 * factor, 4.0 * factor, periodic)),
                                         edges * factor)

    reference = scaled(0)
    assert reference.counts.sum() > 0 and np.all(reference.g[reference.counts > 0] > 0)
    smallest = scaled(-340)  # shortest edge 2**-338: its cube 2**-1014 is normal
    np.testing.assert_array_equal(smallest.counts, reference.counts)
    np.testing.assert_array_equal(smallest.g, reference.g)
    with pytest.raises(ValueError, match="too small"):
        scaled(-343)  # 2**-341 cubed is 2**-1023, below the normal doubles


def test_a_packing_has_no_overlaps_and_a_saturated_one_has_contacts():
    result, _ = packfold.pack(Domain(10.0, 10.0, 10.0, False), 0.3, 0.6, seed=1, saturate=True)
    assert packfold.overlaps(result).shape == (0, 2)
    assert packfold.contact_numbers(result, 0.0).sum() == 0
    assert packfold.contact_numbers(result, 0.2).mean() > 1.0


# --- the helpers and the result ------------------------------------------------------------------------


@pytest.mark.parametrize("periodic", [True, False])
@pytest.mark.parametrize(("edge", "refused"), [(1e100, False), (5e102, False), (6e102, True), (1e300, True)])
def test_a_box_whose_volume_overflows_is_refused_and_one_within_it_gives_the_ideal_gas_g(periodic, edge, refused):
    result = Result([[1.0, 1.0, 1.0], [2.0, 1.0, 1.0]], [0.5, 0.5], Domain(edge, edge, edge, periodic))
    if refused:
        with pytest.raises(ValueError, match="too large for g"):
            packfold.pair_correlation(result, [0.5, 1.5])
        return
    measured = packfold.pair_correlation(result, [0.5, 1.5])
    # One pair in the shell [0.5, 1.5): an ideal gas puts (4π/3)(1.5³ − 0.5³)/V of a pair there.
    ideal = (4.0 * math.pi / 3.0) * (1.5**3 - 0.5**3) / edge**3
    assert measured.counts.tolist() == [1]
    assert measured.g[0] == pytest.approx(1.0 / ideal, rel=1e-9)


def test_contact_edges_are_logarithmic_from_contact():
    edges = packfold.contact_edges(2.0, 5.0, 10, first=1e-3)
    assert edges[0] == 2.0 and edges[-1] == 5.0 and len(edges) == 11
    relative = (edges[1:] - 2.0) / 2.0
    np.testing.assert_allclose(relative[0], 1e-3)
    np.testing.assert_allclose(np.diff(np.log(relative)), np.log(1.5 / 1e-3) / 9)
    gaps = packfold.contact_edges(2.0, 5.0, 10, first=1e-3, gap=True)
    assert gaps[0] == 0.0 and gaps[-1] == 3.0
    np.testing.assert_allclose(gaps + 2.0, edges, rtol=1e-15)


def test_default_bins_are_the_sampled_estimators():
    result = random_result(100, (6.0, 8.0, 7.0), False)
    measured = packfold.pair_correlation(result, bins=30)
    result.compute_pair_correlation_function(bins=30, maximum_number_of_pairs=10)
    np.testing.assert_allclose(measured.centres, result.pair_correlation_centers, rtol=1e-15)
    assert measured.edges[-1] == 3.0


def test_the_result_is_frozen_and_plots_steps():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    result = random_result(500, radii=(0.3, 0.3))
    measured = packfold.pair_correlation(result, size_classes=[0.3, 0.3 + 1e-9])
    with pytest.raises(AttributeError):
        measured.g = None
    ax = measured.plot()
    try:
        assert ax.get_xlabel() == "r / D"
        assert len(ax.patches) == 2  # the total and the one partial, as steps
    finally:
        plt.close(ax.figure)


# --- ensembles and the command line ------------------------------------------------------------------


def test_an_exact_ensemble_is_the_same_on_a_process_pool():
    import concurrent.futures

    box = Domain(8.0, 8.0, 8.0, True)
    edges = packfold.contact_edges(0.8, 3.0, 12)
    here = packfold.ensemble(box, 0.4, 0.4, 3, seed=5, estimator="exact", edges=edges,
                             max_consecutive_rejections=300)
    with concurrent.futures.ProcessPoolExecutor(2) as pool:
        there = packfold.ensemble(box, 0.4, 0.4, 3, seed=5, estimator="exact", edges=edges, executor=pool,
                                  max_consecutive_rejections=300)
    assert here.g.tobytes() == there.g.tobytes() and here.g.shape == (3, 12)
    np.testing.assert_array_equal(here.r, (edges[:-1] + edges[1:]) / 2)
    # Run k packs with run_seeds(5, k)[0]; its exact g is the ensemble's row k.
    packing, _ = packfold.pack(box, 0.4, 0.4, seed=packfold.run_seeds(5, 1)[0], max_consecutive_rejections=300)
    assert packfold.pair_correlation(packing, edges).g.tobytes() == here.g[1].tobytes()
    assert np.all(np.isfinite(here.g_sem))


@pytest.mark.parametrize("options, message", [
    ({"estimator": "counted"}, 'estimator must be "sampled" or "exact", not \'counted\'.'),
    ({"edges": [0.0, 1.0]}, 'edges and distance need estimator="exact".'),
    ({"distance": "gap"}, 'edges and distance need estimator="exact".'),
])
def test_ensemble_refuses_exact_options_without_the_exact_estimator(options, message):
    with pytest.raises(ValueError) as raised:
        packfold.ensemble(Domain(8.0, 8.0, 8.0, True), 0.4, 0.4, 2, **options)
    assert str(raised.value) == message


@pytest.mark.parametrize("pairs", [1000, 250_000])  # the default too, when given: it would be ignored
def test_an_exact_ensemble_refuses_pairs(pairs):
    with pytest.raises(ValueError, match="pairs needs"):
        packfold.ensemble(Domain(8.0, 8.0, 8.0, True), 0.4, 0.4, 2, estimator="exact", pairs=pairs)


def test_gr_command_counts_exactly(tmp_path):
    import subprocess
    import sys

    result, statistics = packfold.pack(Domain(9.0, 9.0, 9.0, True), 0.5, 0.5, seed=8, max_consecutive_rejections=800)
    packfold.save(tmp_path / "p.npz", result, statistics)
    command = [sys.executable, "-m", "packfold", "gr", "p.npz", "--exact", "--gap", "--edges", "0", "0.01", "0.1", "1"]
    done = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    rows = done.stdout.splitlines()
    assert rows[0] == "h_in,h_out,g,pairs"
    measured = packfold.pair_correlation(result, [0.0, 0.01, 0.1, 1.0], distance="gap")
    values = np.array([[float(v) for v in row.split(",")] for row in rows[1:]])
    np.testing.assert_array_equal(values[:, 2], measured.g)
    np.testing.assert_array_equal(values[:, 3], measured.counts)
    refused = subprocess.run([*command[:5], "--gap"], cwd=tmp_path, capture_output=True, text=True, check=False)
    assert refused.returncode == 2
    assert refused.stderr.strip().endswith("error: --edges and --gap need --exact.")


def test_an_exact_ensemble_plots_steps_over_its_edges_with_visible_errors():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    edges = packfold.contact_edges(1.0, 3.0, 10)
    runs = packfold.ensemble(Domain(8.0, 8.0, 8.0, True), 0.5, 0.5, 3, seed=2, estimator="exact", edges=edges,
                             max_consecutive_rejections=300)
    np.testing.assert_array_equal(runs.edges, edges)
    ax = runs.plot()
    try:
        (steps,) = [p for p in ax.patches if p.get_label().startswith("g(r)")]
        np.testing.assert_array_equal(steps.get_data().edges, edges)  # one size, D = 1
        np.testing.assert_array_equal(steps.get_data().values, runs.g_mean)
        assert ax.get_xlabel() == "r / D"
        assert len(ax.figure.axes) == 2  # the error band again, on its own scale
    finally:
        plt.close(ax.figure)


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer runtime reserves more address space than the limit")
def test_running_out_of_memory_in_a_worker_thread_raises_memory_error():
    # 30000 coincident spheres overlap in 4.5·10^8 pairs, 7 GB as index pairs: the workers' lists
    # outgrow a 2 GB address space, and the worker's failure must reach Python, not end the process.
    script = textwrap.dedent("""
        import resource
        import numpy
        import packfold

        result = packfold.Result(numpy.full((30000, 3), 1.0), numpy.full(30000, 0.5),
                                 packfold.Domain(4.0, 4.0, 4.0, True))
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        try:
            packfold.overlaps(result, threads=4)
        except MemoryError:
            print("MemoryError")
    """)
    done = run_python(script)
    assert_exited_cleanly(done)
    assert done.stdout.strip() == "MemoryError"


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer runtime reserves more address space than the limit")
@pytest.mark.parametrize("call", [
    "packfold.pair_correlation(packfold.Result([], [], packfold.Domain(4.0, 4.0, 4.0)), bins=2**40)",
    "packfold.ensemble(packfold.Domain(4.0, 4.0, 4.0), 0.1, 0.2, 1, estimator='exact', bins=2**40)",
])
def test_a_bin_count_beyond_memory_fails_before_taking_it(call):
    # Without the limit set here, growing the edges until memory ran out ended in the out-of-memory killer.
    script = textwrap.dedent(f"""
        import resource
        import packfold

        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            {call}
        except MemoryError:
            print("MemoryError", (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024, "MiB more")
    """)
    done = run_python(script)
    assert_exited_cleanly(done)
    assert done.stdout.strip() == "MemoryError 0 MiB more"


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer runtime reserves more address space than the limit")
def test_many_threads_do_not_multiply_the_memory_of_a_large_histogram():
    # Two million bins are 16 MB of counts; 64 workers each holding their own would need a GB more than
    # the limit (and, unlimited, let threads=256 with ten times the bins exhaust a machine's memory).
    script = textwrap.dedent("""
        import resource
        import numpy
        import packfold

        result = packfold.Result(numpy.random.default_rng(0).uniform(0.0, 4.0, (2000, 3)), numpy.full(2000, 0.1),
                                 packfold.Domain(4.0, 4.0, 4.0, True))
        edges = numpy.linspace(0.0, 1.0, 2_000_001)
        alone = packfold.pair_correlation(result, edges, threads=1).counts
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        print(bool((packfold.pair_correlation(result, edges, threads=64).counts == alone).all()))
    """)
    done = run_python(script)
    assert_exited_cleanly(done)
    assert done.stdout.strip() == "True"


@pytest.mark.threads
@pytest.mark.parametrize("call", [
    "packfold.pair_correlation(result, r_max=5.0, threads=2)",
    "packfold.contact_numbers(result, 4.9, threads=2)",
])
def test_ctrl_c_stops_a_long_scan(call):
    # Minutes of work: the scan must hear the signal while it runs, not once it has finished.
    script = textwrap.dedent(f"""
        import os
        import signal
        import threading
        import numpy
        import packfold

        result = packfold.Result(numpy.random.default_rng(0).uniform(0.0, 10.0, (400_000, 3)),
                                 numpy.full(400_000, 0.01), packfold.Domain(10.0, 10.0, 10.0, True))
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            {call}
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
    """)
    done = run_python(script, timeout=60)
    assert_exited_cleanly(done)
    assert done.stdout.strip() == "KeyboardInterrupt"


@pytest.mark.parametrize("periodic", [True, False])
def test_positions_outside_the_box(periodic):
    # Closed: counted where they are (the cells clamp them to the border). Periodic: wrapped into the box first.
    rng = np.random.default_rng(12)
    length = 6.0
    positions = rng.uniform(-length, 2.0 * length, (600, 3))
    result = Result(positions, np.full(600, 0.1), Domain(length, length, length, periodic))
    if periodic:
        positions = positions - length * np.floor(positions / length)
        positions[positions == length] = 0.0
    edges = np.linspace(0.0, 3.0, 13)
    _, _, r = all_pair_distances(positions, result.domain)
    np.testing.assert_array_equal(packfold.pair_correlation(result, edges).counts, reference_counts(r, edges))
