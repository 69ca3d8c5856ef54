"""pairfold.Result: construction through both overloads, the array and box properties (read-only-ness and
bare instances: test_class_contract.py).

Result(...) takes float64 NumPy arrays in one copy; it must behave exactly as pybind11's generic
sequence conversion does for the same argument: same values, same errors and messages, same
warnings, same rendered signatures.
"""

import gc
import math
import warnings
import weakref

import numpy as np
import pytest
from test_texts import (
    COMPLEX_POSITIONS,
    COMPLEX_RADII,
    POSITIONS_ENTRY_HOLDS_ARRAY,
    POSITIONS_ENTRY_IS_ARRAY,
    POSITIONS_SHAPE,
    RADII_ENTRY_IS_ARRAY,
    RADII_SHAPE,
    THREE_VALUES,
)

import pairfold
import rsapack  # registers Domain and Vector3d
from pairfold import Result
from rsapack import Domain, Vector3d

ARRAY_PROPERTIES = ["positions", "radii", "pair_correlation_centers", "pair_correlation_values"]

TRIPLES = [[0.5, 1.5, 2.5], [3.0, -4.0, 5.0], [6.25, 7.0, 8.125]]


@pytest.fixture
def box():
    return Domain(2.0, 3.0, 4.0, True)


@pytest.fixture
def filled(box):
    result = Result(TRIPLES, [0.1, 0.2, 0.3], box)
    result.compute_pair_correlation_function(5, 100, 0)
    return result


def vectors(triples):
    return [Vector3d(*t) for t in triples]


class TestConstruction:
    @pytest.mark.parametrize("make_positions", [vectors, lambda t: t], ids=["Vector3d", "triples"])
    @pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
    def test_both_overloads_store_positions_radii_and_box(self, box, make_positions, by_keyword):
        positions, radii = make_positions(TRIPLES), [0.1, 0.2, 0.3]
        if by_keyword:
            result = Result(domain=box, radii=radii, positions=positions)
        else:
            result = Result(positions, radii, box)
        assert result.positions.tolist() == TRIPLES
        assert result.radii.tolist() == radii
        assert result.domain == box
        assert result.pair_correlation_centers.shape == (0,)
        assert result.pair_correlation_values.shape == (0,)

    def test_mixed_positional_and_keyword(self, box):
        assert Result(TRIPLES, radii=[1.0], domain=box).positions.tolist() == TRIPLES

    def test_single_triple_goes_to_x_y_z(self, box):
        assert Result([(1.5, 2.5, 3.5)], [], box).positions.tolist() == [[1.5, 2.5, 3.5]]

    @pytest.mark.parametrize("positions", [[], (), np.empty((0, 3))], ids=["list", "tuple", "numpy"])
    def test_empty_inputs_give_a_result_without_particles(self, box, positions):
        result = Result(positions, [], box)
        assert result.positions.shape == (0, 3)
        assert result.radii.shape == (0,)
        assert result.pair_correlation_values.shape == (0,)

    @pytest.mark.parametrize("radii", [[], [0.5, 0.25], [1.0] * 5])
    @pytest.mark.parametrize("make_positions", [vectors, lambda t: t], ids=["Vector3d", "triples"])
    def test_mismatched_lengths_are_stored_unchanged(self, box, radii, make_positions):
        result = Result(make_positions(TRIPLES), radii, box)
        assert result.positions.tolist() == TRIPLES
        assert result.radii.tolist() == radii

    def test_non_finite_values_pass_unchecked(self, box):
        result = Result([[math.nan, math.inf, -math.inf], [1e300, -0.0, 5e-324]], [math.nan], box)
        positions = result.positions
        assert math.isnan(positions[0, 0]) and positions[0, 1] == math.inf and positions[0, 2] == -math.inf
        assert [float(v).hex() for v in positions[1]] == [(1e300).hex(), (-0.0).hex(), (5e-324).hex()]
        assert math.isnan(result.radii[0])

    @pytest.mark.parametrize(
        "positions",
        [
            [(0, 0, 0), (1, 2), (3, 4, 5)],
            [[]],
            [[1.0, 2.0, 3.0], []],
            [[1.0, 2.0, 3.0, 4.0]],
            [[1.0, 2.0]] * 3,  # accepted as a type by the triples overload, refused by the record
            np.zeros((4, 2)),
            np.zeros((2, 4)),
        ],
        ids=["short-middle-entry", "empty-entry", "empty-last-entry", "four-values", "pairs", "numpy-n-2", "numpy-n-4"],
    )
    def test_entry_without_three_values_raises_value_error(self, box, positions):
        with pytest.raises(ValueError) as raised:
            Result(positions, [], box)
        assert str(raised.value) == THREE_VALUES

    def test_stored_box_is_a_copy(self, box):
        result = Result(TRIPLES, [], box)
        assert result.domain == box
        assert result.domain is not box
        del box
        gc.collect()
        assert result.domain == Domain(2.0, 3.0, 4.0, True)

    def test_second_init_returns_none_and_changes_nothing(self, box):
        result = Result(TRIPLES, [0.5], box)
        assert result.__init__([[9.0, 9.0, 9.0]], [], Domain(1.0, 1.0, 1.0, False)) is None
        assert result.positions.tolist() == TRIPLES
        assert result.radii.tolist() == [0.5]
        assert result.domain == box


class TestOverloadResolution:
    # Overload 1 takes Vector3d elements, overload 2 sequences of floats; what each accepts shows which ran.
    @pytest.mark.parametrize(
        "positions, radii",
        [
            (vectors(TRIPLES), [1.0, 2.0, 3.0]),  # overload 1, no conversion
            (np.array(TRIPLES), np.array([1.0, 2.0, 3.0])),  # overload 2: rows are sequences of floats
            (tuple(tuple(t) for t in TRIPLES), (1.0, 2.0, 3.0)),
            (vectors(TRIPLES), [1, 2, 3]),  # ints need the converting pass
            (np.array(TRIPLES, dtype=np.float32), [1.0, 2.0, 3.0]),
            ([list(t) for t in TRIPLES], np.array([1, 2, 3])),
        ],
        ids=["vectors", "numpy-float64", "tuples", "vectors-int-radii", "numpy-float32", "numpy-int-radii"],
    )
    def test_accepted_forms(self, box, positions, radii):
        result = Result(positions, radii, box)
        assert result.positions.tolist() == TRIPLES
        assert result.radii.tolist() == [1.0, 2.0, 3.0]

    def test_integer_positions_are_accepted(self, box):
        assert Result([[1, 2, 3], [4, 5, 6]], [7], box).positions.tolist() == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]

    @pytest.mark.parametrize(
        "args",
        [
            ("abc", [1.0], "box"),
            (b"abc", [1.0], "box"),
            ([[0.0, 0.0, 0.0]], [1.0], None),
            ([[0.0, 0.0, 0.0]], [1.0], (2.0, 3.0, 4.0, True)),
            ([[0.0, 0.0, 0.0]], "1", "box"),
            ([Vector3d(0.0, 0.0, 0.0), [1.0, 2.0, 3.0]], [], "box"),  # neither overload fits every element
            ([Vector3d(0.0, 0.0, 0.0)], [None], "box"),
            ([["a", "b", "c"]], [], "box"),
            (None, [], "box"),
        ],
        ids=["str", "bytes", "None-domain", "tuple-domain", "str-radii", "mixed-elements", "None-radius",
             "str-coordinates", "None-positions"],
    )
    def test_unconvertible_arguments_raise_type_error_listing_both_signatures(self, box, args):
        args = tuple(box if a == "box" else a for a in args)
        with pytest.raises(TypeError) as raised:
            Result(*args)
        message = str(raised.value)
        assert "incompatible constructor arguments" in message
        assert (
            "1. pairfold.Result(positions: collections.abc.Sequence[rsapack.Vector3d], "
            "radii: collections.abc.Sequence[typing.SupportsFloat], domain: rsapack.Domain)" in message
        )
        assert (
            "2. pairfold.Result(positions: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat]], "
            "radii: collections.abc.Sequence[typing.SupportsFloat], domain: rsapack.Domain)" in message
        )

    def test_missing_argument_raises_type_error(self, box):
        with pytest.raises(TypeError):
            Result(TRIPLES, [])
        with pytest.raises(TypeError):
            Result(positions=TRIPLES, domain=box)



def nested_object_rows():
    rows = np.empty((1, 3), dtype=object)
    rows[0] = [1.0, np.zeros(2), 3.0]
    return rows


class TestRefusedNumbers:
    # Complex numbers lose their imaginary part and deeper arrays are read number by number in
    # pybind11's conversion (with a warning at most, and depending on the NumPy version): both are
    # refused, with one sentence, whichever overload the other arguments lead to.
    @pytest.mark.parametrize(
        "positions, radii, error, message",
        [
            (np.array(TRIPLES, dtype=complex), [], TypeError, COMPLEX_POSITIONS),
            (np.array(TRIPLES, dtype=np.complex64), [], TypeError, COMPLEX_POSITIONS),
            ([[0.5, 1.5, 2.5], [3.0, 1j, 5.0]], [], TypeError, COMPLEX_POSITIONS),
            ([[np.complex64(0.5), 1.5, 2.5]], [], TypeError, COMPLEX_POSITIONS),
            ([(0.5, 1.5, np.complex128(2.5))], [], TypeError, COMPLEX_POSITIONS),
            (np.array([[0.5, 1.5, 2.5j]], dtype=object), [], TypeError, COMPLEX_POSITIONS),
            (TRIPLES, np.ones(3, dtype=complex), TypeError, COMPLEX_RADII),
            (TRIPLES, [0.1, 0.2, 0.3 + 0j], TypeError, COMPLEX_RADII),
            (vectors(TRIPLES), [0.1, 0.2, np.complex128(0.3)], TypeError, COMPLEX_RADII),
            (np.array(TRIPLES)[..., None], [], ValueError, POSITIONS_SHAPE.format("(3, 3, 1)")),
            (np.array([TRIPLES]), [], ValueError, POSITIONS_SHAPE.format("(1, 3, 3)")),
            (np.ravel(TRIPLES), [], ValueError, POSITIONS_SHAPE.format("(9,)")),
            (np.array(1.0), [], ValueError, POSITIONS_SHAPE.format("()")),
            (np.zeros((0, 3, 1)), [], ValueError, POSITIONS_SHAPE.format("(0, 3, 1)")),
            (TRIPLES, np.ones((3, 1)), ValueError, RADII_SHAPE.format("(3, 1)")),
            (TRIPLES, np.ones((1, 3)), ValueError, RADII_SHAPE.format("(1, 3)")),
            (TRIPLES, np.array(1.0), ValueError, RADII_SHAPE.format("()")),
            (vectors(TRIPLES), np.ones((3, 1)), ValueError, RADII_SHAPE.format("(3, 1)")),
            ([TRIPLES[0], np.ones((3, 1))], [], ValueError, POSITIONS_ENTRY_IS_ARRAY.format(1, "(3, 1)")),
            ([[0.5, np.ones(1), 2.5]], [], ValueError, POSITIONS_ENTRY_HOLDS_ARRAY.format(0, "(1,)")),
            (nested_object_rows(), [], ValueError, POSITIONS_ENTRY_HOLDS_ARRAY.format(0, "(2,)")),
            (TRIPLES, [0.1, np.ones(1), 0.3], ValueError, RADII_ENTRY_IS_ARRAY.format(1, "(1,)")),
            # The first fault found, in positions first.
            (np.ones((3, 3, 1)), np.ones(3, dtype=complex), ValueError, POSITIONS_SHAPE.format("(3, 3, 1)")),
        ],
        ids=["complex128-array", "complex64-array", "python-complex", "numpy-complex64", "numpy-complex128",
             "object-array-complex", "complex-radii-array", "complex-radius", "complex-radius-vectors",
             "n-3-1", "1-n-3", "flat", "zero-dimensional", "empty-n-3-1", "radii-column", "radii-row",
             "zero-dimensional-radii", "radii-column-vectors", "entry-3-1", "entry-holds-array",
             "object-entry-holds-array", "radius-array", "positions-first"],
    )
    def test_complex_or_misshapen_numbers_are_refused(self, box, positions, radii, error, message):
        with pytest.raises(error) as raised:
            Result(positions, radii, box)
        assert str(raised.value) == message

    def test_an_argument_no_overload_takes_still_lists_the_signatures(self):
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            Result(np.ones((3, 3), dtype=complex), [], None)

    @pytest.mark.parametrize(
        "positions, radii, expected_positions",
        [
            (np.array([]), np.array([]), []),  # no positions, as an empty list
            ([[np.array(0.5), np.float32(1.5), 2]], [np.array(0.25)], [[0.5, 1.5, 2.0]]),
            (np.array(TRIPLES, dtype=object), np.array([1, 2, 3], dtype=object), TRIPLES),
            ([np.array(TRIPLES[0], dtype=np.float32)], [np.int8(1)], [TRIPLES[0]]),
        ],
        ids=["empty-one-dimensional", "zero-dimensional-numbers", "object-arrays", "array-rows"],
    )
    def test_real_numbers_in_the_right_shape_are_accepted(self, box, positions, radii, expected_positions):
        result = Result(positions, radii, box)
        assert result.positions.tolist() == expected_positions
        assert result.radii.tolist() == [float(r) for r in radii]


class TestArrayProperties:
    @pytest.mark.parametrize("name", ARRAY_PROPERTIES)
    def test_each_read_is_a_new_owning_float64_array(self, filled, name):
        first, second = getattr(filled, name), getattr(filled, name)
        assert isinstance(first, np.ndarray)
        assert first.dtype == np.float64
        assert first is not second
        assert not np.shares_memory(first, second)
        assert first.flags.c_contiguous and first.flags.writeable and first.flags.owndata
        assert first.base is None

    @pytest.mark.parametrize("name", ARRAY_PROPERTIES)
    def test_writes_do_not_reach_the_result(self, filled, name):
        before = getattr(filled, name).copy()
        array = getattr(filled, name)
        array[...] = -123.0
        assert getattr(filled, name).tobytes() == before.tobytes()

    def test_shapes(self, filled):
        assert filled.positions.shape == (3, 3)
        assert filled.radii.shape == (3,)
        assert filled.pair_correlation_centers.shape == (5,)
        assert filled.pair_correlation_values.shape == (5,)

    def test_positions_rows_and_strides(self, box):
        points = [[float(3 * i), float(3 * i + 1), float(3 * i + 2)] for i in range(7)]
        positions = Result(vectors(points), [], box).positions
        assert positions.shape == (7, 3)
        assert positions.strides == (24, 8)
        assert positions.tolist() == points

    def test_fresh_result_has_empty_pair_correlation_arrays(self, box):
        result = Result(TRIPLES, [], box)
        for name in ("pair_correlation_centers", "pair_correlation_values"):
            array = getattr(result, name)
            assert array.shape == (0,) and array.dtype == np.float64


class TestDomainProperties:
    def test_domain_and_domain_box_give_the_stored_box(self, filled, box):
        assert filled.domain == filled.domain_box == box
        assert type(filled.domain) is rsapack.Domain
        assert type(filled.domain_box) is rsapack.Domain

    @pytest.mark.parametrize("name", ["domain", "domain_box"])
    def test_box_keeps_its_result_alive(self, name):
        result = Result(TRIPLES, [0.5], Domain(2.0, 3.0, 4.0, False))
        watcher = weakref.ref(result)
        stored = getattr(result, name)
        del result
        gc.collect()
        assert watcher() is not None
        # Churn the allocator so that a dangling box would read garbage.
        scratch = [Result([[9.0, 9.0, 9.0]] * 8, [7.0] * 8, Domain(7.0, 7.0, 7.0, True)) for _ in range(200)]
        assert stored == Domain(2.0, 3.0, 4.0, False)
        assert (stored.length_x, stored.length_y, stored.length_z, stored.periodic) == (2.0, 3.0, 4.0, False)
        assert stored.volume == 24.0
        del stored, scratch
        gc.collect()
        assert watcher() is None

    def test_box_from_a_temporary_result_stays_valid(self):
        stored = Result(TRIPLES, [], Domain(5.0, 6.0, 7.0, True)).domain
        gc.collect()
        scratch = [Result([[1.0, 1.0, 1.0]], [], Domain(1.0, 1.0, 1.0, False)) for _ in range(200)]
        assert stored == Domain(5.0, 6.0, 7.0, True)
        del scratch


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
