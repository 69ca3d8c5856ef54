"""The fast paths of pairfold.

The g(r) estimator has several sampling paths: the plain scalar one, and a block-wise sampler
with SSE2, AVX2 and AVX-512 kernels, chosen by the CPU at run time. Each path the CPU offers is
run here through the test sibling module and must give the pure-Python reference's results bit
for bit, on sizes that cross the sampler's block (312 generator outputs), chunk (128 pairs) and
vector boundaries. (Result's fast path from NumPy arrays is tested in test_result.py.)
"""

import math
import platform

import numpy as np
import pytest
import reference_gr as ref
from helpers import hexes, uniform_points

import pairfold
import rsapack  # registers Domain and Vector3d

KERNEL_PATHS = ["scalar", "sse2", "avx2", "avx512"]
DISPATCHED = "dispatched"  # no path chosen: the one the CPU is given at run time, through the public method


def offered(sibling, path):
    if path != DISPATCHED and path not in sibling.available_kernel_paths():
        pytest.skip(f"this CPU offers no {path} path")
    return path


@pytest.fixture(params=KERNEL_PATHS)
def kernel_path(request, sibling):
    return offered(sibling, request.param)


@pytest.fixture(params=[DISPATCHED, *KERNEL_PATHS])
def sampling_path(request, sibling):
    """Each kernel path, and the one the public method takes."""
    return offered(sibling, request.param)


def estimate_on_path(sibling, path, points, box, bins, pairs, seed):
    # make_result takes any box, also those that rsapack.Domain refuses.
    result = sibling.make_result([list(p) for p in points], [], *box)
    if path == DISPATCHED:
        result.compute_pair_correlation_function(bins, pairs, seed)
    else:
        sibling.compute_pair_correlation_with(result, bins, pairs, seed, path)
    return result


def assert_matches_reference(result, points, box, bins, pairs, seed):
    centers, values = ref.pair_correlation(points, box, bins, pairs, seed)
    assert result.pair_correlation_centers.dtype == result.pair_correlation_values.dtype == np.float64
    assert hexes(result.pair_correlation_centers) == hexes(centers)
    assert hexes(result.pair_correlation_values) == hexes(values)
    return values


CUBE = (3.0, 3.0, 3.0)
ODD_BOX = (2.0, 3.5, 5.25)
GRID = [(0.5 * i, 0.5 * j, 0.5 * k) for i in range(6) for j in range(6) for k in range(6)]
# With 35 bins in this cube, 0.3 times the rounded reciprocal of the bin width is
# 6.999999999999999 while the rounded quotient is 7.0: products cannot stand in for quotients.
GRID_03 = [(0.3 * i, 0.3 * j, 0.3 * k) for i in range(5) for j in range(5) for k in range(5)]
# Displacements of exactly half an edge, which the minimum image may map either way.
LATTICE = [(i * 0.75, j * 0.75, k * 0.75) for i in range(4) for j in range(4) for k in range(2)]
TINY = 1e-305  # a box so small that the bin width is subnormal


def case(case_id, points, box, bins, pairs, seed=1, counts=True):
    """One bit-exact comparison; `counts` says whether some value must come out non-zero."""
    return pytest.param(points, box, bins, pairs, seed, counts, id=case_id)


ESTIMATOR_CASES = [
    case("periodic", uniform_points(200, CUBE, 1), (*CUBE, True), 30, 4000),
    case("closed", uniform_points(200, CUBE, 1), (*CUBE, False), 30, 4000),
    case("non-cubic-periodic", uniform_points(150, ODD_BOX, 2), (*ODD_BOX, True), 25, 3000, 7),
    case("non-cubic-closed", uniform_points(33, ODD_BOX, 2), (*ODD_BOX, False), 16, 3000, 7),
    # Half of all draws are ties that are drawn again.
    case("two-particles", [(0.1, 0.2, 0.3), (1.9, 0.4, 1.7)], (2.0, 2.0, 2.0, True), 10, 1000, 3),
    case("two-particles-closed", [(0.1, 0.2, 0.3), (0.9, 0.4, 0.7)], (2.0, 2.0, 2.0, False), 10, 2000, 3),
    case("two-coincident-particles", [(0.5, 0.5, 0.5)] * 2, (*CUBE, False), 4, 500, 3),
    case("three-particles", uniform_points(3, CUBE, 3), (*CUBE, True), 12, 1000, 11),
    # Distances that are exact multiples of the bin width sit on bin edges.
    case("grid-on-bin-edges", GRID, (*CUBE, True), 12, 5000, 5),
    case("grid-near-bin-edges", GRID_03, (*CUBE, True), 35, 5000, 5),
    case("half-edge-displacements", LATTICE, (*CUBE, True), 8, 3000, 17),
    case("coincident-points", [(1.5, 1.5, 1.5)] * 6 + uniform_points(6, CUBE, 4), (*CUBE, True), 10, 2000, 5),
    case("outside-the-box-periodic", uniform_points(60, (15.0,) * 3, 5, low=(-6.0,) * 3), (*CUBE, True), 20, 3000),
    case("outside-the-box-closed", uniform_points(60, (15.0,) * 3, 5, low=(-6.0,) * 3), (*CUBE, False), 20, 3000),
    case("non-finite-positions", [(0.5, 0.5, 0.5), (math.nan, 1.0, 1.0), (math.inf, 0.2, 0.1), (1.0, 1.0, 1.0)],
         (*CUBE, True), 5, 1000, 29),
    case("subnormal-bin-width", uniform_points(40, (TINY,) * 3, 6), (TINY, TINY, TINY, True), 1000, 3000, counts=False),
    case("small-box", uniform_points(12, (1e-100,) * 3, 10), (1e-100, 1e-100, 1e-100, True), 4, 1000, 31),
    case("large-box", uniform_points(40, (1e100,) * 3, 7), (1e100, 1e100, 1e100, True), 16, 3000),
    # The volume overflows to infinity: every divisor is NaN or zero.
    case("huge-box", uniform_points(12, (1e200,) * 3, 11), (1e200, 1e200, 1e200, False), 4, 1000, 37, counts=False),
    case("one-bin", uniform_points(50, CUBE, 8), (*CUBE, True), 1, 2000),
    case("many-bins", uniform_points(20, CUBE, 6), (*CUBE, True), 1000, 3000, 19),
    # Up to 4096 bins the counts go through per-lane copies, above straight to the histogram.
    case("4096-bins", uniform_points(100, CUBE, 9), (*CUBE, True), 4096, 3000),
    case("4097-bins", uniform_points(100, CUBE, 9), (*CUBE, True), 4097, 3000),
    case("zero-length-edge", uniform_points(10, CUBE, 9), (3.0, 0.0, 3.0, True), 6, 1000, 0, counts=False),
    case("negative-edge", uniform_points(20, CUBE, 10), (3.0, -3.0, 3.0, True), 8, 1000, counts=False),
    case("nan-edge", uniform_points(20, CUBE, 10), (3.0, math.nan, 3.0, False), 8, 1000, counts=False),
    case("zero-pairs", uniform_points(20, CUBE, 11), (*CUBE, True), 8, 0, counts=False),
    case("largest-seed", uniform_points(100, CUBE, 12), (*CUBE, True), 20, 3000, 2**64 - 1),
    case("seed-above-32-bits", uniform_points(25, CUBE, 7), (*CUBE, True), 20, 3000, 2**32 + 1),
    # Positions beyond 1 MiB are prefetched ahead of use.
    case("prefetched-positions", uniform_points(50_000, (10.0,) * 3, 13), (10.0, 10.0, 10.0, True), 40, 3000),
    # Hundreds of generator blocks and queue refills.
    case("many-pairs", uniform_points(1000, CUBE, 14), (*CUBE, True), 90, 100_000, 0),
]


@pytest.mark.parametrize("points, box, bins, pairs, seed, counts", ESTIMATOR_CASES)
def test_every_path_matches_the_reference(sibling, sampling_path, points, box, bins, pairs, seed, counts):
    result = estimate_on_path(sibling, sampling_path, points, box, bins, pairs, seed)
    values = assert_matches_reference(result, points, box, bins, pairs, seed)
    assert any(v != 0.0 for v in values) == counts


# The generator regenerates its state every 312 outputs, the sampler works in chunks of 128 pairs, and
# the vector kernels hold up to eight pairs at a time. Every remainder modulo eight: a vector kernel may
# hold the pairs of a vector in another order, and its last, partly filled vector must still count
# exactly the pairs drawn. With two or seven particles, discarded draws (ties) are frequent and put the
# end of the sampling anywhere in a block.
BOUNDARY_SETS = {
    "50-periodic": (uniform_points(50, CUBE, 15), (*CUBE, True), 16, 21),
    "50-closed": (uniform_points(50, CUBE, 15), (*CUBE, False), 16, 21),
    "2-periodic": (uniform_points(2, CUBE, 2), (*CUBE, True), 9, 1234567),
    "7-periodic": (uniform_points(7, CUBE, 7), (*CUBE, True), 9, 1234567),
}


@pytest.mark.parametrize("pairs", [1, 2, 3, 4, 5, 6, 7, 8, 9, 77, 127, 128, 129, 130, 134, 155, 156, 157, 311, 312,
                                   313, 624, 625, 1001, 1025, 4099])
@pytest.mark.parametrize("points, box, bins, seed", BOUNDARY_SETS.values(), ids=BOUNDARY_SETS.keys())
def test_pair_counts_across_block_and_vector_boundaries(sibling, sampling_path, points, box, bins, seed, pairs):
    result = estimate_on_path(sibling, sampling_path, points, box, bins, pairs, seed)
    assert_matches_reference(result, points, box, bins, pairs, seed)


def test_a_result_built_from_a_domain_matches_the_reference():
    points = uniform_points(300, CUBE, 16)
    result = pairfold.Result([list(p) for p in points], [1.0] * len(points), rsapack.Domain(*CUBE, True))
    result.compute_pair_correlation_function(45, 20_000, 17)
    assert_matches_reference(result, points, (*CUBE, True), 45, 20_000, 17)


def test_x86_64_offers_the_baseline_paths(sibling):
    names = sibling.available_kernel_paths()
    assert names[0] == "scalar"
    if platform.machine().lower() in ("x86_64", "amd64"):
        assert "sse2" in names


def test_unavailable_or_unknown_path_is_refused(sibling):
    result = sibling.make_result([[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]], [], *CUBE, True)
    with pytest.raises(ValueError, match="Unknown kernel path"):
        sibling.compute_pair_correlation_with(result, 4, 10, 0, "avx9")
    missing = [p for p in KERNEL_PATHS if p not in sibling.available_kernel_paths()]
    for path in missing:
        with pytest.raises(ValueError, match="not available"):
            sibling.compute_pair_correlation_with(result, 4, 10, 0, path)


# --- The index stream: bounded draws, their rejections, and redrawn ties -------------------------

# An n below 2^32 whose 2^64 mod n is close to n, and a seed whose 71st output the bounded draw
# rejects: found by search, so that the 32-bit vector draws meet a real rejection.
NARROW_N = 4294901793
NARROW_REJECTING_SEED = 7131073


def reference_index_pairs(n, count, seed):
    """The first `count` pairs of the one-pair draw, and the number of generator outputs used."""
    generator = ref.MT19937_64(seed)
    used = 0

    def next_output():
        nonlocal used
        used += 1
        return generator()

    pairs = []
    while len(pairs) < 2 * count:
        a = ref.bounded_draw(next_output, n)
        b = ref.bounded_draw(next_output, n)
        if a != b:
            pairs += [a, b]
    return pairs, used


@pytest.mark.parametrize("n, seed", [
    (2, 5),
    (3, 11),
    (1000, 0),
    (NARROW_N, NARROW_REJECTING_SEED),
    (2**32 - 1, 7),
    (2**32, 7),
    (2**32 + 1, 7),
    (2**40 + 12345, 3),
    (2**63 + 1, 9),  # nearly every second output is rejected
    (2**64 - 1, 2**64 - 1),
])
def test_index_pairs_follow_the_one_pair_draw(sibling, kernel_path, n, seed):
    expected, _ = reference_index_pairs(n, 700, seed)
    assert sibling.draw_index_pairs(n, 700, seed, kernel_path) == expected


def test_the_narrow_case_meets_a_rejection():
    _, used = reference_index_pairs(NARROW_N, 700, NARROW_REJECTING_SEED)
    assert used > 2 * 700


def test_index_pairs_need_two_particles(sibling):
    with pytest.raises(ValueError, match="at least two particles"):
        sibling.draw_index_pairs(1, 5, 0, "scalar")


@pytest.mark.parametrize("pair_count", [2**63, 2**64 - 1])
def test_index_pairs_refuse_a_count_whose_storage_size_wraps(sibling, pair_count):
    with pytest.raises(ValueError, match="Too many pairs"):
        sibling.draw_index_pairs(10, pair_count, 0, "scalar")
