"""rsapack.Domain and rsapack.Vector3d: immutable value types."""

import math
import struct
from fractions import Fraction

import numpy as np
import pytest

import rsapack
from rsapack import Domain, Vector3d

INVALID_LENGTH = "Domain edge lengths must be finite and non-negative."


class TestDomain:
    def test_fields_by_position_and_keyword(self):
        for box in (Domain(2.0, 3.5, 4.25, True), Domain(periodic=True, length_z=4.25, length_y=3.5, length_x=2.0)):
            assert (box.length_x, box.length_y, box.length_z, box.periodic) == (2.0, 3.5, 4.25, True)

    def test_periodic_by_default(self):
        assert Domain(10, 10, 10) == Domain(10.0, 10.0, 10.0, True)
        assert Domain(1.0, 2.0, 3.0, periodic=False).periodic is False

    def test_integer_lengths_are_converted(self):
        box = Domain(2, 3, 4, False)
        assert type(box.length_x) is float and box.length_x == 2.0 and box.periodic is False

    @pytest.mark.parametrize("lengths", [(0.1, 0.2, 0.3), (3.0, 5.0, 7.0), (1e200, 1e200, 1e-10),
                                         (1e300, 1e300, 1e300)])
    def test_volume_is_product_in_axis_order(self, lengths):
        x, y, z = lengths
        assert Domain(*lengths, False).volume == (x * y) * z

    @pytest.mark.parametrize("lengths", [(0.0, 1.0, 1.0), (1.0, 0.0, 1.0), (1.0, 1.0, 0.0), (0.0, 0.0, 0.0)])
    def test_zero_length_is_allowed(self, lengths):
        box = Domain(*lengths, True)
        assert (box.length_x, box.length_y, box.length_z) == lengths
        assert box.volume == 0.0

    @pytest.mark.parametrize("axis", range(3))
    @pytest.mark.parametrize("bad", [-1.0, -5e-324, math.nan, math.inf, -math.inf])
    def test_negative_or_non_finite_length_raises_value_error(self, axis, bad):
        lengths = [1.0, 2.0, 3.0]
        lengths[axis] = bad
        with pytest.raises(ValueError) as raised:
            Domain(*lengths, False)
        assert str(raised.value) == INVALID_LENGTH

    @pytest.mark.parametrize("args", [("1", 1.0, 1.0, True), (None, 1.0, 1.0, True), (1.0, 1.0),
                                      (1.0, 1.0, 1.0, True, 1.0), ()])
    def test_wrong_arguments_raise_type_error(self, args):
        with pytest.raises(TypeError):
            Domain(*args)

    def test_equality_and_hash(self):
        box = Domain(1.0, 2.0, 3.0, True)
        same = Domain(1, 2, 3, True)
        assert box == same and not box != same
        assert hash(box) == hash(same)
        assert len({box, same}) == 1
        for other in (Domain(9.0, 2.0, 3.0, True), Domain(1.0, 9.0, 3.0, True), Domain(1.0, 2.0, 9.0, True),
                      Domain(1.0, 2.0, 3.0, False)):
            assert box != other and not box == other
        assert box != (1.0, 2.0, 3.0, True)
        assert box != Vector3d(1.0, 2.0, 3.0)

    @pytest.mark.parametrize(
        "box, text",
        [
            (Domain(2.0, 3.5, 0.0, True), "Domain(length_x=2.0, length_y=3.5, length_z=0.0, periodic=True)"),
            (Domain(0.1, 1e-300, 1e20, False), "Domain(length_x=0.1, length_y=1e-300, length_z=1e+20, periodic=False)"),
        ],
    )
    def test_repr_reads_back(self, box, text):
        assert repr(box) == text
        assert eval(text, {"Domain": Domain}) == box


class TestVector3d:
    def test_fields_by_position_and_keyword(self):
        for vector in (Vector3d(1.5, -2.5, 3.0), Vector3d(z=3.0, x=1.5, y=-2.5)):
            assert (vector.x, vector.y, vector.z) == (1.5, -2.5, 3.0)

    def test_values_are_kept_bit_for_bit(self):
        vector = Vector3d(-0.0, 5e-324, math.inf)
        assert [vector.x.hex(), vector.y.hex(), vector.z.hex()] == [(-0.0).hex(), (5e-324).hex(), "inf"]

    @pytest.mark.parametrize("args", [("1", 2.0, 3.0), (None, 2.0, 3.0), (1.0, 2.0)])
    def test_wrong_arguments_raise_type_error(self, args):
        with pytest.raises(TypeError):
            Vector3d(*args)

    def test_equality_and_hash(self):
        vector = Vector3d(1.0, 2.0, 3.0)
        same = Vector3d(1, 2, 3)
        assert vector == same and hash(vector) == hash(same)
        assert len({vector, same}) == 1
        for other in (Vector3d(0.0, 2.0, 3.0), Vector3d(1.0, 0.0, 3.0), Vector3d(1.0, 2.0, 0.0)):
            assert vector != other
        assert vector != (1.0, 2.0, 3.0)

    @pytest.mark.parametrize("axis", range(3))
    def test_nan_coordinate_hashes_stably_and_alike(self, axis):
        def with_coordinate(value):
            coordinates = [1.0, 2.0, 3.0]
            coordinates[axis] = value
            return Vector3d(*coordinates)

        def hashes(vectors):
            # Floats kept alive between the calls, so that float objects made inside one call are
            # not simply reused by the next: a hash that follows object identity then changes.
            kept = []
            found = set()
            for vector in vectors:
                found.add(hash(vector))
                kept.append(float(len(kept)) + 0.5)
            return found

        vector = with_coordinate(math.nan)
        assert len(hashes([vector] * 100)) == 1
        payload_nan = struct.unpack("<d", bytes.fromhex("010000000000f87f"))[0]
        nans = [math.nan, -math.nan, math.inf - math.inf, payload_nan]
        assert all(math.isnan(value) for value in nans)
        assert len(hashes([with_coordinate(value) for value in nans])) == 1

        kept = []
        members = {vector}
        for _ in range(100):
            assert vector in members and {vector: 1}[vector] == 1
            kept.append(float(len(kept)) + 0.5)
        assert vector != vector  # a NaN coordinate still compares unequal, as floats do

    @pytest.mark.parametrize("negative_zero, zero", [
        ((-0.0, 0.0, 0.0), (0.0, 0.0, 0.0)), ((1.0, -0.0, 2.0), (1.0, 0.0, 2.0)), ((-0.0, -0.0, -0.0), (0.0, 0.0, 0.0)),
    ])
    def test_signed_zeros_are_equal_and_hash_alike(self, negative_zero, zero):
        assert Vector3d(*negative_zero) == Vector3d(*zero)
        assert hash(Vector3d(*negative_zero)) == hash(Vector3d(*zero))
        assert Domain(*negative_zero, True) == Domain(*zero, True)
        assert hash(Domain(*negative_zero, True)) == hash(Domain(*zero, True))

    def test_repr_reads_back(self):
        vector = Vector3d(0.1, -0.0, 1e-300)
        assert repr(vector) == "Vector3d(x=0.1, y=-0.0, z=1e-300)"
        assert eval(repr(vector), {"Vector3d": Vector3d}) == vector


def test_bare_domain_is_refused_by_result_and_pack():
    import pairfold

    bare = Domain.__new__(Domain)
    with pytest.raises(TypeError, match="This Domain was never initialised"):
        pairfold.Result([[0.0, 0.0, 0.0]], [1.0], bare)
    with pytest.raises(TypeError, match="This Domain was never initialised"):
        rsapack.pack(bare, 0.1, 0.2, max_spheres=1)


def test_bare_vector_is_refused_as_a_result_position():
    import pairfold

    with pytest.raises(TypeError, match="This Vector3d was never initialised"):
        pairfold.Result([Vector3d(0.0, 0.0, 0.0), Vector3d.__new__(Vector3d)], [1.0, 1.0], Domain(1, 1, 1, True))


def test_module_exposes_the_geometry_types():
    assert rsapack.Domain is Domain and rsapack.Vector3d is Vector3d
    assert Domain.__module__ == "rsapack" and Vector3d.__module__ == "rsapack"


# --- Domain.wrap ------------------------------------------------------------------------------------


def reference_wrap(value, length):
    """value moved into [0, length) exactly (in fractions), then rounded once; L itself is the point 0."""
    exact_value, exact_length = Fraction(value), Fraction(length)
    exact = exact_value - math.floor(exact_value / exact_length) * exact_length
    rounded = float(exact)
    return 0.0 if rounded == length else rounded


PERIODIC_BOX = Domain(10.0, 0.1, 8.0, True)


class TestWrap:
    @pytest.mark.parametrize(
        "value, length, expected",
        [
            (25.5, 10.0, 5.5),
            (-0.25, 8.0, 7.75),
            (10.0, 10.0, 0.0),
            (-10.0, 10.0, 0.0),  # fmod gives -0.0 here
            (-0.0, 10.0, 0.0),
            (-1e-20, 10.0, 0.0),  # 10 - 1e-20 rounds to 10, the same point as 0
            (-5e-324, 8.0, 0.0),
            (-1e-17, 0.1, 0.1 - 1e-17),
            (1e300, 10.0, reference_wrap(1e300, 10.0)),
            (-1e300, 0.1, reference_wrap(-1e300, 0.1)),
        ],
    )
    def test_coordinate_table(self, value, length, expected):
        box = Domain(length, length, length, True)
        wrapped = box.wrap([[value, value, value]])
        assert [c.hex() for c in wrapped[0].tolist()] == [expected.hex()] * 3
        assert all(0.0 <= c < length for c in wrapped[0])

    def test_matches_exact_reference_at_all_magnitudes(self):
        rng = np.random.default_rng(11)
        magnitudes = 10.0 ** rng.integers(-320, 300, size=(3000, 3))
        points = rng.uniform(-1.0, 1.0, size=(3000, 3)) * magnitudes
        points[:200] = -rng.random((200, 3)) * 1e-15  # tiny negatives, many round to L
        wrapped = PERIODIC_BOX.wrap(points)
        lengths = (PERIODIC_BOX.length_x, PERIODIC_BOX.length_y, PERIODIC_BOX.length_z)
        expected = [[reference_wrap(value, lengths[axis]) for axis, value in enumerate(row)] for row in points.tolist()]
        assert wrapped.view(np.uint64).tolist() == np.array(expected).view(np.uint64).tolist()
        assert ((wrapped >= 0.0) & (wrapped < np.array(lengths))).all()

    def test_result_is_a_new_float64_array(self):
        points = np.array([[1.0, 0.05, 2.0], [3.0, 0.01, 4.0]])
        wrapped = PERIODIC_BOX.wrap(points)
        assert wrapped.dtype == np.float64 and wrapped.shape == (2, 3) and wrapped.flags.c_contiguous
        assert wrapped.tolist() == points.tolist() and not np.shares_memory(wrapped, points)
        assert PERIODIC_BOX.wrap(np.empty((0, 3))).shape == (0, 3)

    @pytest.mark.parametrize(
        "convert",
        [
            lambda a: a.tolist(),
            lambda a: tuple(map(tuple, a.tolist())),
            lambda a: a.astype(">f8"),
            lambda a: np.asfortranarray(a),
            lambda a: np.repeat(a, 2, axis=0)[::2],
            lambda a: np.ascontiguousarray(a[:, ::-1])[:, ::-1],
            lambda a: a.astype(np.float32),
        ],
        ids=["lists", "tuples", "big-endian", "fortran", "strided", "reversed-view", "float32"],
    )
    def test_any_sequence_of_triples_wraps_alike(self, convert):
        points = np.array([[-3.5, 0.25, 17.0], [12.0, -0.0625, -1.0], [0.0, 0.0, 0.0]])  # exact in float32 too
        assert PERIODIC_BOX.wrap(convert(points)).tolist() == PERIODIC_BOX.wrap(points).tolist()

    def test_unaligned_and_integer_points(self):
        points = np.array([[-3.5, 0.25, 17.0], [12.0, -0.05, -1.0]])
        unaligned = np.ndarray(points.shape, np.float64, bytearray(points.nbytes + 1), 1)
        unaligned[...] = points
        assert not unaligned.flags.aligned
        assert PERIODIC_BOX.wrap(unaligned).tolist() == PERIODIC_BOX.wrap(points).tolist()
        assert Domain(4.0, 4.0, 4.0, True).wrap(np.array([[-1, 5, 9]])).tolist() == [[3.0, 1.0, 1.0]]

    @pytest.mark.parametrize(
        "box, points, message",
        [
            (Domain(1.0, 1.0, 1.0, False), [[0.5, 0.5, 0.5]], "Only a periodic box can wrap points"),
            (Domain(1.0, 0.0, 1.0, True), [[0.5, 0.0, 0.5]], "A box with a zero edge length cannot wrap points."),
            (PERIODIC_BOX, [[1.0, 2.0]], "Points to wrap must form an (N, 3) array"),
            (PERIODIC_BOX, [1.0, 2.0, 3.0], "Points to wrap must form an (N, 3) array"),
            (PERIODIC_BOX, np.zeros((2, 3, 1)), "Points to wrap must form an (N, 3) array"),
            (PERIODIC_BOX, 1.0, "Points to wrap must form an (N, 3) array"),
            (PERIODIC_BOX, None, "Points to wrap must form an (N, 3) array"),  # NumPy reads None as NaN
            (PERIODIC_BOX, [[1.0, math.nan, 3.0]], "Points to wrap must have finite coordinates."),
            (PERIODIC_BOX, [[1.0, 2.0, -math.inf]], "Points to wrap must have finite coordinates."),
        ],
    )
    def test_refusals_raise_value_error(self, box, points, message):
        with pytest.raises(ValueError) as raised:
            box.wrap(points)
        assert str(raised.value).startswith(message)

    @pytest.mark.parametrize("points", ["abc", [["a", "b", "c"]], {1: 2}])
    def test_non_numeric_points_raise_type_error(self, points):
        with pytest.raises(TypeError):
            PERIODIC_BOX.wrap(points)

    def test_wrapping_restores_the_g_of_r_that_unwrapped_positions_lose(self):
        import pairfold

        box = Domain(8.0, 8.0, 8.0, True)
        rng = np.random.default_rng(5)
        inside = rng.integers(0, 8 * 64, size=(400, 3)) / 64.0  # exact in binary, so shifts are exact
        unwrapped = inside + 8.0 * rng.integers(-3, 4, size=(400, 3))

        def g_of_r(points):
            result = pairfold.Result(points, np.full(len(points), 0.1), box)
            result.compute_pair_correlation_function(40, 20000, 1)
            return result.pair_correlation_values.tolist()

        assert box.wrap(unwrapped).tolist() == inside.tolist()
        assert g_of_r(box.wrap(unwrapped)) == g_of_r(inside)
        assert g_of_r(unwrapped) != g_of_r(inside)  # why wrap exists: only one box length is taken off
