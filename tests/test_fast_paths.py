"""The fast paths of pairfold.

The g(r) estimator has several sampling paths: the plain scalar one, and a block-wise sampler
with SSE2, AVX2 and AVX-512 kernels, chosen by the CPU at run time. Each path the CPU offers is
run here through the test sibling module and must give the pure-Python reference's results bit
for bit, on sizes that cross the sampler's block (312 generator outputs), chunk (128 pairs) and
vector boundaries.

Result(...) takes float64 NumPy arrays in one copy; it must behave exactly as pybind11's generic
sequence conversion does for the same argument: same values, same errors and messages, same
warnings, same rendered signatures.
"""

import math
import platform
import warnings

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


# --- Result(...) from NumPy arrays -----------------------------------------------------------------


class GenericView(np.ndarray):
    """An ndarray subclass: only exact ndarrays take the one-copy conversion."""


def outcome(positions, radii, domain):
    """What Result(positions, radii, domain) gives: its arrays as raw bits, or the error."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = pairfold.Result(positions, radii, domain)
        except (TypeError, ValueError) as error:
            text = str(error)
            if "Invoked with:" in text:  # the argument reprs differ between the forms compared
                text = text.split("Invoked with:")[0]
            got = (type(error), text)
        else:
            got = (result.positions.view(np.uint64).tolist(), result.radii.view(np.uint64).tolist(),
                   result.domain == domain)
    return got, [(w.category, str(w.message)) for w in caught]


def as_generic(value):
    """The same argument for pybind11's generic conversion: an ndarray subclass view."""
    return value.view(GenericView) if type(value) is np.ndarray else value


def unaligned(array):
    """A C-contiguous float64 copy of `array` one byte into its buffer, so not aligned for doubles."""
    view = np.ndarray(array.shape, np.float64, bytearray(array.nbytes + 1), 1)
    view[...] = array
    assert view.flags.c_contiguous and not view.flags.aligned
    return view


def as_lists(value):
    return value.tolist() if isinstance(value, np.ndarray) else value


BOX = rsapack.Domain(4.0, 5.0, 6.0, True)
ROWS = np.array([[0.5, 1.5, 2.5], [3.0, -0.0, 1e-310], [np.nan, np.inf, -np.inf], [2.0, 2.0, 2.0]])
RADII = np.array([0.25, 0.5, np.nan, 1.0])

# (positions, radii) whose generic conversion gives the same outcome as that of their .tolist().
LIST_LIKE_ARGUMENTS = {
    "float64": (ROWS, RADII),
    "explicit-little-endian": (ROWS.astype("<f8"), RADII.astype("<f8")),
    "big-endian": (ROWS.astype(">f8"), RADII.astype(">f8")),
    "float32": (ROWS.astype(np.float32), RADII.astype(np.float32)),
    "int64": (np.arange(12).reshape(4, 3), np.arange(4)),
    "object": (ROWS.astype(object), RADII.astype(object)),
    "object-with-none": (np.array([[1.0, None, 2.0]], dtype=object), np.array([None], dtype=object)),
    "non-contiguous-rows": (np.repeat(ROWS, 2, axis=0)[::2], np.repeat(RADII, 2)[::2]),
    "reversed-columns": (ROWS[:, ::-1], RADII[::-1]),
    "fortran-order": (np.asfortranarray(ROWS), RADII),
    "broadcast-rows": (np.broadcast_to(ROWS[0], (4, 3)), np.broadcast_to(RADII[:1], (4,))),
    "one-broadcast-row": (np.broadcast_to(ROWS[0], (1, 3)), np.broadcast_to(RADII[:1], (1,))),
    # Loading these as doubles is a misaligned load, which the sanitizer session reports.
    "unaligned": (unaligned(ROWS), unaligned(RADII)),
    "read-only": (np.frombuffer(ROWS.tobytes()).reshape(4, 3), np.frombuffer(RADII.tobytes())),
    "empty-rows": (np.empty((0, 3)), np.empty(0)),
    "two-columns": (ROWS[:, :2].copy(), RADII),
    "four-columns": (np.hstack([ROWS, ROWS[:, :1]]), RADII),
    "one-row": (ROWS[:1].copy(), RADII[:1].copy()),
    "lists": (ROWS.tolist(), RADII.tolist()),
    "tuples": (tuple(map(tuple, ROWS.tolist())), tuple(RADII.tolist())),
    "array-positions-list-radii": (ROWS, [1, 2, 3, 4]),
    "list-positions-array-radii": ([[1, 2, 3]], RADII[:1].copy()),
    "vectors-and-float64-radii": ([rsapack.Vector3d(1.0, 2.0, 3.0)], RADII[:1].copy()),
    "string-positions": ("abc", RADII),
    "scalar-radii": (ROWS, np.float64(1.0)),
}

# Arrays whose generic conversion differs from that of their lists (elements that are arrays).
ARRAY_ONLY_ARGUMENTS = {
    "three-dimensional": (ROWS.reshape(4, 3, 1), RADII),
    "radii-column": (ROWS, RADII.reshape(4, 1)),
    "one-dimensional-positions": (ROWS.ravel(), RADII),
    "zero-dimensional-radii": (ROWS, np.array(1.0)),
}


@pytest.mark.parametrize("positions, radii", LIST_LIKE_ARGUMENTS.values(), ids=LIST_LIKE_ARGUMENTS.keys())
def test_arrays_behave_like_their_lists(positions, radii):
    assert outcome(positions, radii, BOX)[0] == outcome(as_lists(positions), as_lists(radii), BOX)[0]


@pytest.mark.parametrize("positions, radii", [*LIST_LIKE_ARGUMENTS.values(), *ARRAY_ONLY_ARGUMENTS.values()],
                         ids=[*LIST_LIKE_ARGUMENTS.keys(), *ARRAY_ONLY_ARGUMENTS.keys()])
def test_arrays_behave_as_under_the_generic_conversion(positions, radii):
    assert outcome(positions, radii, BOX) == outcome(as_generic(positions), as_generic(radii), BOX)


@pytest.mark.parametrize("use_keywords", [False, True], ids=["positional", "keywords"])
def test_float64_arrays_are_copied_exactly(use_keywords):
    rng = np.random.default_rng(3)
    positions = rng.normal(size=(1000, 3))
    positions[::7] = [np.nan, -0.0, np.inf]
    radii = rng.random(1000)
    if use_keywords:
        result = pairfold.Result(positions=positions, radii=radii, domain=BOX)
    else:
        result = pairfold.Result(positions, radii, BOX)
    expected = pairfold.Result(as_generic(positions), as_generic(radii), BOX)
    assert result.positions.view(np.uint64).tolist() == expected.positions.view(np.uint64).tolist()
    assert result.radii.view(np.uint64).tolist() == expected.radii.view(np.uint64).tolist()
    positions[0, 0] = 99.0  # the result holds copies
    radii[0] = 99.0
    assert result.positions[0, 0] != 99.0 and result.radii[0] != 99.0


def test_positions_come_back_as_a_fresh_row_major_array():
    result = pairfold.Result(ROWS, RADII, BOX)
    positions = result.positions
    assert positions.dtype == np.float64 and positions.shape == (4, 3) and positions.strides == (24, 8)
    assert positions.flags.c_contiguous and positions.flags.writeable and positions.flags.owndata
    assert positions.view(np.uint64).tolist() == ROWS.view(np.uint64).tolist()
    positions[0, 0] = 42.0
    assert result.positions[0, 0] == 0.5


INCOMPATIBLE = """\
__init__(): incompatible constructor arguments. The following argument types are supported:
    1. pairfold.Result(positions: collections.abc.Sequence[rsapack.Vector3d], \
radii: collections.abc.Sequence[typing.SupportsFloat], domain: rsapack.Domain)
    2. pairfold.Result(positions: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat]], \
radii: collections.abc.Sequence[typing.SupportsFloat], domain: rsapack.Domain)

Invoked with: """


def test_refused_arrays_list_the_generic_signatures():
    radii = np.array([1.0])
    with pytest.raises(TypeError) as error:
        pairfold.Result(ROWS, radii, None)
    assert str(error.value) == INCOMPATIBLE + f"{ROWS!r}, {radii!r}, None"
