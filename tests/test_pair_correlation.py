"""Result.compute_pair_correlation_function: bit-exact against the pure-Python reference, the
degenerate inputs, argument conversion, and the ideal-gas limit in periodic and closed boxes."""

import math

import numpy as np
import pytest
import reference_gr as ref
from helpers import hexes, uniform_points

import pairfold
import rsapack  # registers Domain and Vector3d

UINT64_MAX = 2**64 - 1
SPHERE_VOLUME_FACTOR = 4.1887902047863905


def make_result(points, box):
    return pairfold.Result([list(p) for p in points], [1.0] * len(points), rsapack.Domain(*box))


def estimate(points, box, *args, **kwargs):
    result = make_result(points, box)
    result.compute_pair_correlation_function(*args, **kwargs)
    return result.pair_correlation_centers, result.pair_correlation_values


CUBE = (3.0, 3.0, 3.0)

# Gauss-Legendre nodes on [0, pi/2] for the directions of one octant (the overlap below is smooth
# there), and six nodes per bin in r, exact for the degree-5 polynomial 4 pi r^2 * overlap.
_ANGLE_NODES, _ANGLE_WEIGHTS = np.polynomial.legendre.leggauss(48)
_RADIAL_NODES, _RADIAL_WEIGHTS = np.polynomial.legendre.leggauss(6)


def averaged_overlap(r, box):
    """Volume the box shares with its own translate by r, averaged over directions, by quadrature
    over the octant of directions: for direction u it is the product of (L_k - r |u_k|)+."""
    angle = (_ANGLE_NODES + 1.0) * (np.pi / 4)
    theta, phi = np.meshgrid(angle, angle, indexing="ij")
    weight = np.outer(_ANGLE_WEIGHTS, _ANGLE_WEIGHTS) * (np.pi / 4) ** 2 * np.sin(theta)
    direction = (np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta))
    overlap = np.ones_like(theta)
    for length, component in zip(box, direction, strict=True):
        overlap = overlap * np.maximum(length - r * component, 0.0)
    return float(np.sum(weight * overlap) / (np.pi / 2))  # the octant's solid angle


def ideal_gas_bin_volume(r_in, r_out, box):
    """The integral of 4 pi r^2 averaged_overlap(r) / V over [r_in, r_out): the volume whose share of the
    box is the share of uniform independent pairs at a distance in the bin."""
    half = (r_out - r_in) / 2
    radii = r_in + half * (_RADIAL_NODES + 1.0)
    total = sum(w * 4 * np.pi * r**2 * averaged_overlap(r, box) for r, w in zip(radii, _RADIAL_WEIGHTS, strict=True))
    return half * total / math.prod(box)


class TestReferenceGenerator:
    def test_default_seed_outputs(self):
        generator = ref.MT19937_64(5489)
        outputs = [generator() for _ in range(10000)]
        assert outputs[0] == 14514284786278117030
        assert outputs[9999] == 9981545732273789042

    # A native draw rejects with probability below N / 2**64, so no configuration that fits in memory
    # reaches the rejection loop; scripted outputs check that the reference takes it as documented.
    @pytest.mark.parametrize(
        "n, outputs, index, consumed",
        [
            (3, [2**63], 1, 1),  # low = 2**63 >= n: accepted at once
            (3, [0, 5], 0, 2),  # low = 0 < threshold 1: rejected, then accepted
            (3, [6148914691236517206], 1, 1),  # low = 2 < n but >= threshold 1: accepted
            (2**63 + 1, [2, 4, 3], 1, 3),  # threshold 2**63 - 1: low 2 and 4 rejected
            (2**63 + 1, [1], 0, 1),  # low = n: no threshold check
            (1 << 40, [0], 0, 1),  # power of two: threshold 0, never rejects
        ],
    )
    def test_bounded_draw(self, n, outputs, index, consumed):
        remaining = iter(outputs)
        calls = []

        def next_output():
            calls.append(None)
            return next(remaining)

        assert ref.bounded_draw(next_output, n) == index
        assert len(calls) == consumed


class TestDegenerateInputs:
    @pytest.mark.parametrize("points", [[], [(0.5, 0.5, 0.5)]], ids=["no-particle", "one-particle"])
    @pytest.mark.parametrize("bins", [0, 1, 90, 2**60, UINT64_MAX])
    def test_fewer_than_two_particles_give_empty_arrays(self, points, bins):
        centers, values = estimate(points, (*CUBE, True), bins, 1000, UINT64_MAX)
        assert centers.shape == (0,) and values.shape == (0,)
        assert centers.dtype == np.float64 and values.dtype == np.float64

    def test_zero_bins_give_empty_arrays(self):
        centers, values = estimate(uniform_points(10, CUBE, 1), (*CUBE, True), 0, 1000, 0)
        assert centers.shape == (0,) and values.shape == (0,)

    def test_one_bin_is_centred_at_half_the_cut_off(self):
        # Shortest edge 2.0: r_max = 1.0, its one bin centred at 0.5.
        centers, values = estimate(uniform_points(10, (2.0, 3.0, 4.0), 1), (2.0, 3.0, 4.0, False), 1, 1000, 0)
        assert centers.tolist() == [0.5]
        assert values.shape == (1,) and values[0] > 0.0

    def test_no_pairs_give_usual_centres_and_zero_values(self):
        centers, values = estimate(uniform_points(10, (8.0, 8.0, 8.0), 1), (8.0, 8.0, 8.0, True), 4, 0, 0)
        assert centers.tolist() == [0.5, 1.5, 2.5, 3.5]
        assert hexes(values) == hexes([0.0] * 4)

    @pytest.mark.parametrize("periodic", [True, False])
    @pytest.mark.parametrize("box", [(0.0, 2.0, 2.0), (2.0, 0.0, 2.0), (2.0, 2.0, 0.0), (0.0, 0.0, 0.0)])
    def test_zero_length_edge_gives_zeros(self, box, periodic):
        centers, values = estimate(uniform_points(5, (2.0, 2.0, 2.0), 1), (*box, periodic), 7, 1000, 0)
        assert hexes(centers) == hexes([0.0] * 7)
        assert hexes(values) == hexes([0.0] * 7)


# Two particles in a cube of edge 10, 5 bins of width 1 (r_max = 5): every draw is the pair (0, 1)
# or (1, 0), so all pairs land in one bin, or none.
# (displacement of particle 1 from particle 0, periodic, expected bin or None)
TWO_PARTICLE_CASES = [
    ((0.0, 0.0, 0.0), True, 0),  # coincident: distance zero counts in bin 0
    ((0.0, 0.0, 0.0), False, 0),
    ((6.0, 0.0, 0.0), True, 4),  # 0.6 of the edge becomes -0.4 of it
    ((6.0, 0.0, 0.0), False, None),
    ((0.0, -6.0, 0.0), True, 4),
    ((5.0, 0.0, 0.0), True, None),  # exactly half the edge stays: distance r_max is not counted
    ((0.0, 0.0, 5.0), False, None),
    ((3.0, 4.0, 0.0), False, None),  # distance exactly 5 again, from two components
    ((4.5, 0.0, 0.0), False, 4),
    ((14.0, 0.0, 0.0), True, 4),  # outside the box: shifted once, to 4
    ((17.0, 0.0, 0.0), True, None),  # shifted once only, to 7 (never to -3)
    ((-14.0, 0.0, 0.0), True, 4),
    ((7.0, 8.0, 9.0), True, 3),  # (-3, -2, -1): distance sqrt(14)
    ((6.0, 6.0, 6.0), True, None),  # (-4, -4, -4): beyond the cut-off
    ((1.0, 1.0, 1.0), False, 1),
]


@pytest.mark.parametrize("displacement, periodic, expected_bin", TWO_PARTICLE_CASES)
def test_two_particles_fall_in_the_bin_of_their_distance(displacement, periodic, expected_bin):
    pairs = 1000
    origin = (2.0, 3.0, 1.0)
    points = [origin, tuple(o + d for o, d in zip(origin, displacement, strict=True))]
    centers, values = estimate(points, (10.0, 10.0, 10.0, periodic), 5, pairs, 42)
    assert centers.tolist() == [0.5, 1.5, 2.5, 3.5, 4.5]
    for i, value in enumerate(values):
        if i == expected_bin:
            # All pairs in this bin: g = V / (ideal-gas volume of the bin), whatever S and N; the
            # volume is the whole shell's in a periodic box, the share a closed box holds otherwise.
            if periodic:
                shell = SPHERE_VOLUME_FACTOR * ((i + 1) ** 3 - i**3)
            else:
                shell = ideal_gas_bin_volume(float(i), float(i + 1), (10.0, 10.0, 10.0))
            assert value == pytest.approx(1000.0 / shell, rel=1e-12)
        else:
            assert value == 0.0


@pytest.mark.parametrize("bins, counted", [(39, False), (40, True)])
def test_distance_just_below_cut_off_rounded_onto_bin_count_is_dropped(bins, counted):
    # r_max = 5; the largest double below it divided by 5 / 39 rounds up to exactly 39 = bins.
    below = math.nextafter(5.0, 0.0)
    assert (below / (5.0 / bins) >= bins) is not counted
    _, values = estimate([(0.0, 0.0, 0.0), (below, 0.0, 0.0)], (10.0, 10.0, 10.0, False), bins, 500, 0)
    assert values[:-1].tolist() == [0.0] * (bins - 1)
    assert bool(values[-1] > 0.0) is counted


SUM_BELOW = (0.8478845080276999, 1.1440630729912358, 1.2378273527139065)  # summed in order: 1.8867975538096933
SUM_ABOVE = (1.3129898500734578, 1.1422965417682056, 0.8694427197238227)  # summed in order: 1.9454342390870685


# Ulp-level rounding decides these bins, so only the documented operation order gets them right.
# (displacement, edge length of the closed cube, bins, expected bin or None)
@pytest.mark.parametrize(
    "displacement, edge, bins, expected_bin",
    [
        # r_max / (r_max / 29) < 29: only the strict cut-off test keeps a distance of r_max out.
        pytest.param((5.0, 0.0, 0.0), 10.0, 29, None, id="cut-off-is-strict"),
        pytest.param((3.0, 4.0, 0.0), 10.0, 29, None, id="cut-off-is-strict-3-4-5"),
        # d = 3 * (5 / 7): d / width is exactly 3, d * (1 / width) truncates to 2.
        pytest.param((3 * (5.0 / 7), 0.0, 0.0), 10.0, 7, 3, id="divide-by-width-3-of-7"),
        pytest.param((0.0, 5.0 / 13, 0.0), 10.0, 13, 1, id="divide-by-width-1-of-13"),
        # The cut-off sits between the distance summed ((x + y) + z) and summed in any other order.
        pytest.param(SUM_BELOW, 2 * 1.8867975538096935, 1, 0, id="sum-order-counted"),
        pytest.param(SUM_ABOVE, 2 * 1.9454342390870685, 1, None, id="sum-order-not-counted"),
    ],
)
def test_rounding_at_bin_edges_and_cut_off(displacement, edge, bins, expected_bin):
    points = [(0.0, 0.0, 0.0), displacement]
    box = (edge, edge, edge, False)
    centers, values = estimate(points, box, bins, 300, 8)
    assert [i for i, value in enumerate(values) if value != 0.0] == ([] if expected_bin is None else [expected_bin])
    expected_centers, expected_values = ref.pair_correlation(points, box, bins, 300, 8)
    assert hexes(centers) == hexes(expected_centers)
    assert hexes(values) == hexes(expected_values)


def test_ideal_gas_gives_one():
    # 1000 independent uniform particles, default arguments: g(r) = 1 up to sampling noise.
    points = uniform_points(1000, (10.0, 10.0, 10.0), 2024)
    result = make_result(points, (10.0, 10.0, 10.0, True))
    result.compute_pair_correlation_function()
    centers, values = result.pair_correlation_centers, result.pair_correlation_values
    assert values.shape == (90,)
    edges = np.linspace(0.0, 5.0, 91)
    shells = edges[1:] ** 3 - edges[:-1] ** 3
    # Volume-weighted mean = drawn pairs inside r_max over the ideal-gas expectation (about 130000).
    assert np.sum(values * shells) / np.sum(shells) == pytest.approx(1.0, abs=0.01)
    # The innermost bins expect less than one pair each; from bin 10 on the noise averages out.
    assert np.mean(values[10:]) == pytest.approx(1.0, abs=0.03)
    # Outer bins expect over a thousand pairs each (3 % noise).
    assert np.all(np.abs(values[45:] - 1.0) < 0.15)
    assert centers[0] == pytest.approx(5.0 / 180.0, rel=1e-15)


@pytest.mark.parametrize(
    "box, r_in, r_out",
    [
        ((10.0, 10.0, 10.0), 0.0, 1.0),
        ((10.0, 10.0, 10.0), 4.0, 5.0),
        ((20.0, 20.0, 20.0), 9.5, 10.0),
        ((10.0, 20.0, 40.0), 4.5, 5.0),
        ((2.0, 3.5, 5.25), 0.5, 1.0),
        ((2.0, 3.5, 5.25), 1.5, 2.0),  # up to the shortest edge, where the closed form is still exact
    ],
)
def test_closed_box_divisor_matches_the_averaged_overlap_of_the_box_with_its_translate(box, r_in, r_out):
    """Reference and estimator against quadrature of the box's own overlap geometry."""
    bins = round(r_out / (r_out - r_in))
    width = r_out / bins
    assert width * (bins - 1) == r_in
    expected = ideal_gas_bin_volume(r_in, r_out, box)
    assert ref.closed_box_bin_volumes((*box, False), width, bins)[-1] == pytest.approx(expected, rel=1e-12)
    if 2 * r_out == min(box):  # the estimator's last bin: two particles in it put every drawn pair there
        points = [(0.1, 0.2, 0.3), (0.1 + (r_in + r_out) / 2, 0.2, 0.3)]
        _, values = estimate(points, (*box, False), bins, 100, 0)
        assert values[-1] == pytest.approx(math.prod(box) / expected, rel=1e-12)


@pytest.mark.parametrize("r_in, r_out", [(0.0, 1.0), (3.0, 4.0), (6.0, 7.0), (9.0, 9.5), (9.5, 10.0)])
def test_uniform_pairs_in_a_closed_box_fall_into_bins_as_the_divisor_expects(r_in, r_out):
    """Monte Carlo: independent uniform pairs in a closed 10 x 20 x 40 box, binned by distance."""
    box = np.array([10.0, 20.0, 40.0])
    pairs = 2_000_000
    rng = np.random.default_rng(61)
    distance = np.linalg.norm(rng.random((pairs, 3)) * box - rng.random((pairs, 3)) * box, axis=1)
    share = np.count_nonzero((distance >= r_in) & (distance < r_out)) / pairs
    expected = ideal_gas_bin_volume(r_in, r_out, tuple(box)) / np.prod(box)
    sigma = math.sqrt(expected * (1 - expected) / pairs)
    assert abs(share - expected) < 5 * sigma, (share, expected, sigma)


@pytest.mark.parametrize("box", [(20.0, 20.0, 20.0), (10.0, 20.0, 40.0)], ids=["cube-20", "10x20x40"])
@pytest.mark.parametrize("periodic", [False, True], ids=["closed", "periodic"])
def test_uniform_points_give_one_at_every_distance(box, periodic):
    """Ideal gas: g within noise of 1 in every bin up to half the shortest edge, closed boxes too."""
    n, pairs, bins = 100_000, 4_000_000, 20
    points = np.random.default_rng(2026).random((n, 3)) * np.array(box)
    result = pairfold.Result(points, np.full(n, 0.1), rsapack.Domain(*box, periodic))
    result.compute_pair_correlation_function(bins, pairs, 5)
    centers, values = result.pair_correlation_centers, result.pair_correlation_values
    width = min(box) / 2 / bins
    volume = math.prod(box)
    for i, (center, value) in enumerate(zip(centers, values, strict=True)):
        shell = SPHERE_VOLUME_FACTOR * ((i + 1) ** 3 - i**3) * width**3
        share = (shell if periodic else ideal_gas_bin_volume(i * width, (i + 1) * width, box)) / volume
        # Noise of the S drawn pairs, and of this one configuration: each particle's share of partners
        # in the bin is at most 1 / 0.39 times the mean up to half the shortest edge (the least
        # overlap there, in the cube), so the configuration's own relative variance is below 11 / N.
        # With a few thousand particles that term, correlated across bins, would dominate.
        sigma = math.sqrt(1 / (pairs * share) + 11 / n)
        assert abs(value - 1.0) < 5 * sigma, (center, value, sigma)


class TestRepeatability:
    POINTS = uniform_points(50, CUBE, 77)
    BOX = (*CUBE, True)

    def test_repeated_calls_and_equal_results_give_identical_arrays(self):
        result = make_result(self.POINTS, self.BOX)
        runs = []
        for _ in range(2):
            result.compute_pair_correlation_function(20, 5000, 9)
            runs.append((result.pair_correlation_centers.tobytes(), result.pair_correlation_values.tobytes()))
        twin = make_result(self.POINTS, self.BOX)
        twin.compute_pair_correlation_function(20, 5000, 9)
        runs.append((twin.pair_correlation_centers.tobytes(), twin.pair_correlation_values.tobytes()))
        assert runs[0] == runs[1] == runs[2]

    def test_different_seed_gives_different_draws(self):
        _, first = estimate(self.POINTS, self.BOX, 20, 5000, 0)
        _, second = estimate(self.POINTS, self.BOX, 20, 5000, 1)
        assert first.tobytes() != second.tobytes()

    def test_each_call_replaces_both_arrays(self):
        result = make_result(self.POINTS, self.BOX)
        result.compute_pair_correlation_function(30, 2000, 1)
        result.compute_pair_correlation_function(4, 2000, 1)
        assert result.pair_correlation_centers.shape == (4,)
        assert result.pair_correlation_values.shape == (4,)
        result.compute_pair_correlation_function(0, 2000, 1)
        assert result.pair_correlation_centers.shape == (0,)
        assert result.pair_correlation_values.shape == (0,)

    def test_particle_data_and_box_are_left_unchanged(self):
        result = pairfold.Result([list(p) for p in self.POINTS], [0.25] * 50, rsapack.Domain(*self.BOX))
        before = (result.positions.tobytes(), result.radii.tobytes(), result.domain)
        result.compute_pair_correlation_function(10, 3000, 3)
        assert (result.positions.tobytes(), result.radii.tobytes(), result.domain) == before


@pytest.mark.parametrize("bins", [2**60, 2**63, UINT64_MAX])
def test_oversized_histogram_raises_value_error_and_leaves_arrays_empty(bins):
    result = make_result(uniform_points(5, CUBE, 1), (*CUBE, True))
    result.compute_pair_correlation_function(10, 1000, 0)
    with pytest.raises(ValueError):
        result.compute_pair_correlation_function(bins, 1000, 0)
    assert result.pair_correlation_centers.shape == (0,)
    assert result.pair_correlation_values.shape == (0,)


class TestArguments:
    POINTS = uniform_points(12, CUBE, 5)
    BOX = (*CUBE, True)

    def run(self, *args, **kwargs):
        centers, values = estimate(self.POINTS, self.BOX, *args, **kwargs)
        return centers.tobytes(), values.tobytes()

    @pytest.mark.parametrize("name", ["bins", "maximum_number_of_pairs", "random_seed"])
    @pytest.mark.parametrize(
        "bad",
        [-1, 90.0, 2**64, 2**70, None, "90", np.float64(3.0), np.int64(-1)],
        ids=["negative", "float", "2**64", "2**70", "None", "str", "numpy-float", "numpy-negative"],
    )
    def test_unconvertible_integer_raises_type_error_and_leaves_result_untouched(self, name, bad):
        result = make_result(self.POINTS, self.BOX)
        result.compute_pair_correlation_function(6, 500, 2)
        before = result.pair_correlation_values.tobytes()
        with pytest.raises(TypeError, match="incompatible function arguments"):
            result.compute_pair_correlation_function(**{name: bad})
        assert result.pair_correlation_values.tobytes() == before
        assert result.pair_correlation_centers.shape == (6,)

    @pytest.mark.parametrize(
        "given, plain",
        [
            ({"bins": np.int64(7)}, {"bins": 7}),
            ({"bins": np.uint8(7)}, {"bins": 7}),
            ({"maximum_number_of_pairs": np.uint64(800)}, {"maximum_number_of_pairs": 800}),
            ({"random_seed": np.uint64(UINT64_MAX)}, {"random_seed": UINT64_MAX}),
            ({"bins": True}, {"bins": 1}),
        ],
        ids=["numpy-int64", "numpy-uint8", "numpy-uint64-pairs", "numpy-largest-seed", "bool"],
    )
    def test_numpy_integers_and_bools_are_accepted(self, given, plain):
        common = {"bins": 9, "maximum_number_of_pairs": 1000, "random_seed": 4}
        assert self.run(**{**common, **given}) == self.run(**{**common, **plain})

    def test_positional_keyword_and_default_forms_agree(self):
        explicit = self.run(90, 250000, 0)
        assert self.run() == explicit
        assert self.run(bins=90, maximum_number_of_pairs=250000, random_seed=0) == explicit
        assert self.run(90, random_seed=0) == explicit
        assert self.run(30, 1000, 5) == self.run(random_seed=5, bins=30, maximum_number_of_pairs=1000)

    def test_returns_none(self):
        result = make_result(self.POINTS, self.BOX)
        assert result.compute_pair_correlation_function(3, 10, 0) is None
