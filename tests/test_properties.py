"""Whatever Python hands the bindings, the answer is the right value or a clean exception, never a crash.

Each property has a model, written here from what the arguments mean, that says what the call must do:
return values that read back exactly, or raise TypeError / ValueError (MemoryError where an
allocation is refused). Sizes stay small: a call that really runs draws at most a few thousand pairs
into a few thousand bins, or packs a handful of spheres.
"""

from __future__ import annotations

import math
import struct
import warnings
from decimal import Decimal

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from sanitizer_state import UNDER_ASAN
from table_reference import FLOAT_FIELDS, INTEGER_FIELDS, reference_table
from test_texts import THREE_VALUES

import packfold
import pairfold
import rsapack  # registers Domain and Vector3d
import tallyfold  # registers Statistics, so that native values can surface
from pairfold import Result
from rsapack import Domain, Vector3d

U64_MAX = 2**64 - 1
LENGTH_LIMIT = 2**60  # counters a histogram may not reach: refused with ValueError
UNALLOCATABLE_BINS = 2**44  # 128 TiB of counters: more than any address space hands out
BINS_CAP = 2000
PAIRS_CAP = 2000


# --- the model: what an argument means ------------------------------------------------------------


def as_double(value):
    """The double a float parameter receives, or None when the argument is refused.

    Anything Python's float() turns into a number, except text, which is never parsed.
    """
    if isinstance(value, (str, bytes, bytearray)):
        return None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # NumPy warns on complex and on sized arrays
        try:
            return float(value)
        except (TypeError, ValueError, OverflowError):
            return None


def as_u64(value):
    """The unsigned 64-bit integer a count or seed parameter receives, or None when refused.

    ints (bool included) as they are; floats never; other numbers through int(); in [0, 2**64).
    """
    if isinstance(value, (float, str, bytes, bytearray)):
        return None
    if isinstance(value, int):
        number = value
    else:
        if not any(hasattr(type(value), slot) for slot in ("__index__", "__int__", "__float__")):
            return None
        try:
            number = int(value)
        except (TypeError, ValueError, OverflowError):
            return None
    return number if 0 <= number <= U64_MAX else None


def items_of(value):
    """The elements of a container argument, or None for anything that is not one."""
    if isinstance(value, np.ndarray):
        return list(value) if value.ndim > 0 else None
    if isinstance(value, (list, tuple, range, bytearray, frozenset)):
        return list(value)
    return None


def doubles_of(value):
    items = items_of(value)
    if items is None:
        return None
    values = [as_double(item) for item in items]
    return None if any(v is None for v in values) else values


def refusal_of(value, name, dimensions, depth=0):
    """The refusal of an argument of `dimensions` levels of numbers (positions 2, radii 1) that is
    complex (TypeError) or holds a NumPy array of another number of dimensions than are left at its
    depth (ValueError), as (exception type, start of its message); None when it is neither.

    Only lists, tuples and object arrays are looked into: other containers reach the generic
    conversion as they are. An empty one-dimensional array of positions means no positions.
    """
    if isinstance(value, (float, int)):
        return None
    if isinstance(value, (complex, np.complexfloating)):
        return TypeError, f"{name} must hold real numbers, not complex ones."
    if isinstance(value, np.ndarray):
        if value.dtype.kind == "c":
            return TypeError, f"{name} must hold real numbers, not complex ones."
        no_entries = depth == 0 and value.ndim == 1 and value.size == 0
        if value.ndim != dimensions - depth and not no_entries:
            return ValueError, f"{name} must have shape "
        if value.dtype.kind != "O":
            return None
    elif not isinstance(value, (list, tuple)):
        return None
    if depth == dimensions:
        return None
    for item in value:
        refusal = refusal_of(item, name, dimensions, depth + 1)
        if refusal is not None:
            return refusal
    return None


def expected_construction(positions, radii, domain):
    """(positions as rows of three floats, radii as floats), the exception type to expect, or
    (exception type, start of its message)."""
    if not isinstance(domain, Domain):
        return TypeError
    entries = items_of(positions)
    radii_refusal = refusal_of(radii, "radii", 1)
    radius_values = doubles_of(radii) if radii_refusal is None else []
    if radius_values is None:
        return TypeError
    # A list of Vector3d goes to the first overload, which never looks into positions; a NumPy array
    # only when it is a one-dimensional array of objects.
    vector_list = entries is not None and all(isinstance(entry, Vector3d) for entry in entries)
    if isinstance(positions, np.ndarray) and (positions.ndim != 1 or positions.dtype.kind != "O"):
        vector_list = False
    if vector_list:
        return radii_refusal or ([[e.x, e.y, e.z] for e in entries], radius_values)
    positions_refusal = refusal_of(positions, "positions", 2)
    if positions_refusal is not None:
        return positions_refusal
    if entries is None:
        return TypeError
    rows = [doubles_of(entry) for entry in entries]
    if any(row is None for row in rows):
        return TypeError
    if radii_refusal is not None:
        return radii_refusal
    if any(len(row) != 3 for row in rows):
        return ValueError
    return rows, radius_values


def assert_same_doubles(actual, expected):
    """Equal element by element, NaN matching NaN and the sign of zero included."""
    assert actual.dtype == np.float64
    assert actual.shape == expected.shape
    assert np.array_equal(actual, expected, equal_nan=True)
    assert np.array_equal(np.signbit(actual), np.signbit(expected))


# --- strategies ----------------------------------------------------------------------------------

REAL_DTYPES = [np.bool_, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64,
               np.float16, np.float32, np.float64, np.longdouble]
ARRAY_DTYPES = REAL_DTYPES + [np.complex64, np.complex128, np.dtype("U3"), np.dtype("S3"),
                              np.dtype("M8[s]"), np.dtype("m8[s]")]

numpy_scalars = st.sampled_from(REAL_DTYPES).flatmap(lambda t: hnp.from_dtype(np.dtype(t)).map(np.dtype(t).type))
numbers = st.one_of(
    st.floats(),
    st.integers(min_value=-(2**80), max_value=2**80),
    st.booleans(),
    st.fractions(),
    st.decimals(),
    numpy_scalars,
)
junk = st.sampled_from([None, "1.5", b"2.5", "", 3 + 0j, object(), 10**400, [1.0], (), {}, Vector3d(1.0, 2.0, 3.0)])
elements = st.one_of(numbers, numbers, numbers, junk)
vectors = st.builds(Vector3d, st.floats(), st.floats(), st.floats())
lengths = st.sampled_from([3, 3, 3, 3, 0, 1, 2, 4])


@st.composite
def laid_out(draw, array):
    """The same values seen through another memory layout: strides, byte order, alignment."""
    layout = draw(st.sampled_from(["c", "fortran", "reversed", "strided", "broadcast", "swapped", "unaligned"]))
    if array.ndim == 0 or array.size == 0:
        return array
    if layout == "fortran":
        return np.asfortranarray(array)
    if layout == "reversed":
        return array[::-1]
    if layout == "strided":
        return np.repeat(array, 2, axis=0)[::2]
    if layout == "broadcast":
        return np.broadcast_to(array[:1], array.shape)  # zero stride, read-only
    if layout == "swapped" and array.dtype.kind in "biufc":
        return array.astype(array.dtype.newbyteorder())
    if layout == "unaligned" and array.dtype.kind in "biufc":
        raw = np.zeros(array.nbytes + 1, dtype=np.uint8)
        view = raw[1:].view(array.dtype).reshape(array.shape)
        view[...] = array
        return view
    return array


def object_array(items):
    array = np.empty(len(items), dtype=object)
    array[:] = items
    return array


@st.composite
def numpy_arrays(draw, shapes, dtypes):
    dtype = np.dtype(draw(st.sampled_from(dtypes)))
    return draw(laid_out(draw(hnp.arrays(dtype, draw(shapes)))))


def rows_of(items, sizes, dtypes):
    return st.one_of(
        sizes.flatmap(lambda n: st.lists(items, min_size=n, max_size=n)),
        sizes.flatmap(lambda n: st.tuples(*[items] * n)),
        numpy_arrays(sizes.map(lambda n: (n,)), dtypes),
        st.just(range(3)),
        st.binary(min_size=3, max_size=3).map(bytearray),
    )


triples = rows_of(numbers, st.just(3), REAL_DTYPES)
numeric_rows = rows_of(numbers, lengths, REAL_DTYPES)
any_rows = rows_of(elements, lengths, ARRAY_DTYPES)
position_arguments = st.one_of(
    st.lists(triples, max_size=6),
    st.tuples(st.lists(triples, max_size=3), rows_of(numbers, st.sampled_from([0, 1, 2, 4, 5]), REAL_DTYPES),
              st.lists(triples, max_size=3)).map(lambda parts: parts[0] + [parts[1]] + parts[2]),
    st.lists(triples, max_size=6).map(tuple),
    st.lists(numeric_rows, max_size=6),
    st.lists(any_rows, max_size=6),
    st.lists(st.tuples(st.floats(), st.floats(), st.floats()), max_size=6).map(frozenset),
    st.lists(vectors, max_size=6),
    st.lists(vectors, max_size=6).map(tuple),
    st.lists(vectors, max_size=6).map(object_array),
    st.lists(st.one_of(vectors, triples), max_size=6),
    numpy_arrays(st.tuples(st.integers(0, 6), st.just(3)), REAL_DTYPES),
    numpy_arrays(hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=4), ARRAY_DTYPES),
    junk,
    st.sampled_from(["abc", b"abc", 1.5, Vector3d(1.0, 2.0, 3.0), {1: 2}]),
)
radius_arguments = st.one_of(
    st.lists(numbers, max_size=6),
    st.lists(st.floats(), max_size=6),
    st.lists(st.floats(), max_size=6),
    st.lists(numbers, max_size=6).map(tuple),
    st.lists(elements, max_size=6),
    st.lists(st.one_of(st.floats(), st.integers()), max_size=6).map(frozenset),
    numpy_arrays(st.tuples(st.integers(0, 6)), REAL_DTYPES),
    numpy_arrays(hnp.array_shapes(min_dims=0, max_dims=2, min_side=0, max_side=3), ARRAY_DTYPES),
    junk,
)
edges = st.one_of(st.floats(0.0, 100.0), st.sampled_from([0.0, 5e-324, 1e-300, 1e300, 1.7976931348623157e308]))
domains = st.builds(Domain, edges, edges, edges, st.booleans())
domain_arguments = st.one_of(*[domains] * 7, st.sampled_from([None, (1.0, 1.0, 1.0, True), 1.0, "box"]))


# --- Result construction -------------------------------------------------------------------------


@given(positions=position_arguments, radii=radius_arguments, domain=domain_arguments, by_keyword=st.booleans())
def test_construction_reads_back_exactly_or_raises(positions, radii, domain, by_keyword):
    expected = expected_construction(positions, radii, domain)
    kind = expected if isinstance(expected, type) else expected[0] if isinstance(expected[0], type) else None
    event(f"expected {kind.__name__ if kind else 'a Result'}")
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # complex numbers and nested arrays are refused before NumPy warns
        if by_keyword:
            call = lambda: Result(positions=positions, radii=radii, domain=domain)  # noqa: E731
        else:
            call = lambda: Result(positions, radii, domain)  # noqa: E731
        if isinstance(expected, type):
            with pytest.raises(expected) as raised:
                call()
            if expected is ValueError:
                assert str(raised.value) == THREE_VALUES
            return
        if isinstance(expected[0], type):
            error, message_start = expected
            with pytest.raises(error) as raised:
                call()
            assert str(raised.value).startswith(message_start)
            return
        result = call()

    expected_positions, expected_radii = expected
    assert_same_doubles(result.positions, np.array(expected_positions, dtype=np.float64).reshape(-1, 3))
    assert_same_doubles(result.radii, np.array(expected_radii, dtype=np.float64))
    assert result.domain == domain
    assert result.pair_correlation_centers.shape == result.pair_correlation_values.shape == (0,)


@pytest.mark.parametrize("make_positions", [
    pytest.param(lambda rows: iter(rows), id="list iterator"),
    pytest.param(lambda rows: (Vector3d(*row) for row in rows), id="generator of Vector3d"),
    pytest.param(lambda rows: (row for row in rows), id="generator of triples"),
    pytest.param(lambda rows: map(tuple, rows), id="map of triples"),
    pytest.param(lambda rows: zip(*zip(*rows, strict=False), strict=False), id="zip of columns"),
])
def test_one_shot_iterators_are_refused_for_positions(make_positions):
    # Both overloads take `positions`: the first one tried would use an iterator up and hand the
    # second an empty one, so iterators are refused rather than read as "no particles".
    rows = [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        Result(make_positions(rows), [0.5, 0.25], Domain(8.0, 8.0, 8.0, True))


@pytest.mark.parametrize("make_radii", [lambda: (r for r in [0.5, 0.25]), lambda: map(float, [0.5, 0.25])],
                         ids=["generator", "map"])
@pytest.mark.parametrize("positions", [[[1.0, 2.0, 3.0], [4, 5, 6]], [Vector3d(1, 2, 3), Vector3d(4, 5, 6)]])
def test_one_shot_radii_are_read_whole(positions, make_radii):
    # Only the overload whose positions matched goes on to read the radii, so they are read once.
    result = Result(positions, make_radii(), Domain(8.0, 8.0, 8.0, True))
    assert result.positions.tolist() == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]
    assert result.radii.tolist() == [0.5, 0.25]


# --- the estimator's arguments -------------------------------------------------------------------


def small_counts(cap):
    """Convertible values no larger than `cap`, in every form the conversion takes."""
    k = st.integers(0, cap)
    return st.one_of(k, k, k, st.booleans(), k.map(np.uint64), k.map(np.int64), k.map(np.int16), k.map(Decimal),
                     k.map(np.float32), st.fractions(0, cap), st.booleans().map(np.bool_))


any_u64 = st.one_of(st.integers(0, U64_MAX), st.sampled_from([0, 1, 2**32, 2**63, U64_MAX]),
                    st.integers(0, U64_MAX).map(np.uint64))
refused_integers = st.one_of(
    st.integers(max_value=-1),
    st.integers(min_value=2**64, max_value=2**200),
    st.floats(),
    st.sampled_from([None, "5", b"5", 3 + 0j, np.float64(4.0), np.int8(-1), np.int64(-5), Decimal("-1"),
                     Decimal("NaN"), np.float32("nan"), np.float32(2.0**64), [], object()]),
)
coordinates = st.one_of(st.floats(-20.0, 20.0), st.floats(-20.0, 20.0), st.floats())


@st.composite
def estimator_calls(draw):
    """(result, arguments) of a call that finishes fast whatever the model predicts."""
    kind = draw(st.sampled_from(["runs", "runs", "refused", "too large", "no pairs"]))
    count = draw(st.integers(0, 1)) if kind == "no pairs" else draw(st.integers(2, 6))
    points = draw(st.lists(st.tuples(coordinates, coordinates, coordinates), min_size=count, max_size=count))
    result = Result([list(p) for p in points], [], draw(domains))
    if kind == "runs":
        arguments = [draw(small_counts(BINS_CAP)), draw(small_counts(PAIRS_CAP)), draw(any_u64)]
    elif kind == "refused":
        arguments = [draw(st.one_of(any_u64, refused_integers)) for _ in range(3)]
        arguments[draw(st.integers(0, 2))] = draw(refused_integers)
    elif kind == "too large":
        lowest = LENGTH_LIMIT if UNDER_ASAN else UNALLOCATABLE_BINS
        arguments = [draw(st.one_of(st.integers(lowest, U64_MAX), st.integers(lowest, U64_MAX).map(np.uint64))),
                     draw(any_u64), draw(any_u64)]
    else:
        arguments = [draw(any_u64), draw(any_u64), draw(any_u64)]
    return result, arguments, draw(st.booleans())


def expected_centres(domain, bins):
    r_max = min(min(domain.length_x, domain.length_y), domain.length_z) * 0.5
    width = r_max / float(bins)
    index = np.arange(bins, dtype=np.float64)
    return (index * width + (index + 1.0) * width) * 0.5


@given(call=estimator_calls())
def test_estimator_arguments_give_an_estimate_or_a_clean_error(call):
    result, arguments, by_keyword = call
    result.compute_pair_correlation_function(3, 50, 1)  # an earlier estimate, to see what a refusal keeps
    centres_before, values_before = result.pair_correlation_centers, result.pair_correlation_values
    positions_before = result.positions
    converted = [as_u64(a) for a in arguments]

    def estimate():
        if by_keyword:
            names = ("bins", "maximum_number_of_pairs", "random_seed")
            result.compute_pair_correlation_function(**dict(zip(names, arguments, strict=False)))
        else:
            result.compute_pair_correlation_function(*arguments)

    if None in converted:
        event("refused argument")
        with pytest.raises(TypeError):
            estimate()
        assert_same_doubles(result.pair_correlation_centers, centres_before)
        assert_same_doubles(result.pair_correlation_values, values_before)
        return

    bins, pairs, _ = converted
    particles = len(positions_before)
    event(f"{'several' if particles >= 2 else 'at most one'} particle(s), "
          f"bins {'< 2**44' if bins < UNALLOCATABLE_BINS else '>= 2**44'}")
    if particles >= 2 and bins >= UNALLOCATABLE_BINS:
        with pytest.raises(ValueError if bins >= LENGTH_LIMIT else MemoryError):
            estimate()
        assert result.pair_correlation_centers.shape == result.pair_correlation_values.shape == (0,)
    else:
        # A call that really runs stays small, or the strategy above is wrong.
        assert particles <= 1 or (bins <= BINS_CAP and pairs <= PAIRS_CAP)
        assert estimate() is None
        if particles <= 1 or bins == 0:
            assert result.pair_correlation_centers.shape == result.pair_correlation_values.shape == (0,)
        else:
            assert_same_doubles(result.pair_correlation_centers, expected_centres(result.domain, bins))
            values = result.pair_correlation_values
            assert values.shape == (bins,)
            assert not np.isnan(values).any() and not (values < 0.0).any()
    assert_same_doubles(result.positions, positions_before)


# --- the packer's arguments ----------------------------------------------------------------------

packer_numbers = st.one_of(st.floats(0.0, 2.0), st.floats(), st.integers(-3, 3), st.fractions(0, 1), numpy_scalars,
                           st.sampled_from([None, "0.1", 1j]))
plausible_radii = st.one_of(st.floats(0.0, 1.0), st.floats(0.0, 1.0).map(np.float32), st.fractions(0, 1),
                            st.integers(0, 1))
plausible_edges = st.one_of(st.floats(0.5, 4.0), st.floats(0.5, 4.0), st.floats(0.0, 4.0))
plausible_domains = st.builds(Domain, plausible_edges, plausible_edges, plausible_edges, st.booleans())


@st.composite
def packer_calls(draw):
    """Arguments of rsapack.pack; a call that passes every check packs at most a handful of spheres."""
    if draw(st.integers(0, 2)):  # mostly arguments that pass the checks or narrowly miss them
        domain, numbers_ = draw(plausible_domains), plausible_radii
        options = {"max_consecutive_rejections": draw(small_counts(200)), "seed": draw(any_u64)}
    else:
        domain = draw(st.one_of(domains, st.sampled_from([None, 1.0, (1.0, 1.0, 1.0, True)])))
        numbers_ = packer_numbers
        options = {}
        if draw(st.booleans()):
            options["max_consecutive_rejections"] = draw(st.one_of(small_counts(200), refused_integers))
        if draw(st.booleans()):
            options["seed"] = draw(st.one_of(any_u64, refused_integers))
    # Without a small max_spheres, tiny spheres in a large box could be placed for ever.
    # None is no refusal here but "no limit": it comes only with a refused max_consecutive_rejections.
    refused_limits = refused_integers.filter(lambda value: value is not None)
    options["max_spheres"] = draw(st.one_of(small_counts(12), small_counts(12), refused_limits))
    if draw(st.integers(0, 9)) == 0:
        options["max_spheres"] = None
        options["max_consecutive_rejections"] = draw(refused_integers)
    radius_min, radius_max = draw(numbers_), draw(numbers_)
    if draw(st.integers(0, 3)) and as_double(radius_min) is not None and as_double(radius_max) is not None \
            and as_double(radius_min) > as_double(radius_max):
        radius_min, radius_max = radius_max, radius_min  # mostly in order, sometimes not
    return domain, radius_min, radius_max, options


def expected_pack(domain, radius_min, radius_max, options):
    """True when the call must pack, else the exception type it must raise."""
    r_min, r_max = as_double(radius_min), as_double(radius_max)
    rejections = as_u64(options.get("max_consecutive_rejections", 10000))
    seed = as_u64(options.get("seed", 0))
    limit = options.get("max_spheres")
    if (not isinstance(domain, Domain) or None in (rejections, seed)
            or (radius_min is not None and r_min is None) or (radius_max is not None and r_max is None)
            or (limit is not None and as_u64(limit) is None)):
        return TypeError
    if radius_min is None:  # no sizes at all, or radius_max alone
        return ValueError
    if radius_max is None:  # radius_max defaults to radius_min
        r_max = r_min
    edges_ = (domain.length_x, domain.length_y, domain.length_z)
    if (not all(math.isfinite(r) and r > 0.0 for r in (r_min, r_max)) or r_min > r_max
            or not all(math.isfinite(e) and e > 0.0 for e in edges_) or 2.0 * r_max > min(edges_)
            or rejections == 0 or not all(1e-100 <= value <= 1e100 for value in (*edges_, r_min, r_max))):
        return ValueError
    return True


@given(call=packer_calls())
def test_packer_arguments_give_a_packing_or_a_clean_error(call):
    domain, radius_min, radius_max, options = call
    expected = expected_pack(domain, radius_min, radius_max, options)
    event(f"expected {expected.__name__ if isinstance(expected, type) else 'a packing'}")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if expected is not True:
            with pytest.raises(expected):
                rsapack.pack(domain, radius_min, radius_max, **options)
            with pytest.raises(expected):  # the Python layer refuses the same calls
                packfold.pack(domain, radius_min, radius_max, **options)
            return
        assert as_u64(options["max_spheres"]) <= 12  # a call that packs stays small
        result, statistics = rsapack.pack(domain, radius_min, radius_max, **options)
        through_layer, _ = packfold.pack(domain, radius_min, radius_max, **options)
    assert through_layer.positions.tobytes() == result.positions.tobytes()

    assert isinstance(result, pairfold.Result) and isinstance(statistics, tallyfold.Statistics)
    centres, radii = result.positions, result.radii
    count = len(radii)
    assert centres.shape == (count, 3)
    assert count == statistics.sphere_count == statistics.accepted_insertions <= as_u64(options["max_spheres"])
    assert result.domain == domain
    r_min = as_double(radius_min)
    r_max = r_min if radius_max is None else as_double(radius_max)
    assert ((radii >= r_min) & (radii <= r_max)).all()
    box = np.array([domain.length_x, domain.length_y, domain.length_z])
    assert ((centres >= 0.0) & (centres <= box)).all()
    if count:
        assert statistics.radius_min == radii.min() and statistics.radius_max == radii.max()
    for i in range(count):
        for j in range(i):
            delta = centres[i] - centres[j]
            if domain.periodic:
                with np.errstate(over="ignore"):  # boxes up to the largest double
                    delta = np.where(delta > box * 0.5, delta - box, np.where(delta < -box * 0.5, delta + box, delta))
            assert math.hypot(*delta.tolist()) >= (radii[i] + radii[j]) * (1.0 - 1e-12)


# --- the Statistics table ------------------------------------------------------------------------

def bits(value: float) -> bytes:
    return struct.pack("<d", value)


@settings(suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(counters=st.lists(st.integers(0, U64_MAX), min_size=5, max_size=5),
       fixed=st.lists(st.floats(), min_size=8, max_size=8))
def test_statistics_table_matches_printf(sibling, capfdbinary, counters, fixed):
    fields = dict(zip(INTEGER_FIELDS, counters, strict=False)) | dict(zip(FLOAT_FIELDS, fixed, strict=False))
    statistics = sibling.make_statistics(**fields)
    capfdbinary.readouterr()
    assert statistics.print() is None
    assert capfdbinary.readouterr().out == reference_table(fields)
    for name in INTEGER_FIELDS:
        assert getattr(statistics, name) == fields[name]
    for name in FLOAT_FIELDS:
        assert bits(getattr(statistics, name)) == bits(fields[name])
