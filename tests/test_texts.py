"""The texts users read: module, class and member docstrings (and their absence where there is none),
and the messages of refused calls. Each is pinned here once; other tests name the constants."""

import inspect

import numpy as np
import pytest
from table_reference import FIELDS, INTEGER_FIELDS

import pairfold
import rsapack  # noqa: F401  registers Domain and Vector3d, which the signatures below name
import tallyfold
from pairfold import Result
from rsapack import Domain
from tallyfold import Statistics

CUBE = Domain(10.0, 10.0, 10.0, True)
THREE_VALUES = "Each position entry must contain exactly three values."
COMPLEX_POSITIONS = "positions must hold real numbers, not complex ones."
COMPLEX_RADII = "radii must hold real numbers, not complex ones."
POSITIONS_SHAPE = "positions must have shape (N, 3), not {}."
RADII_SHAPE = "radii must have shape (N,), not {}."
# The entry of positions (or radii) that is an array, or (in positions) holds one, and that array's shape.
POSITIONS_ENTRY_IS_ARRAY = "positions must have shape (N, 3), but entry {} is an array of shape {}."
POSITIONS_ENTRY_HOLDS_ARRAY = "positions must have shape (N, 3), but entry {} holds an array of shape {}."
RADII_ENTRY_IS_ARRAY = "radii must have shape (N,), but entry {} is an array of shape {}."
NO_CONSTRUCTOR = "tallyfold.Statistics: No constructor defined!"
# What a build against another pybind11 than the bindings are written for says, in CMake and in the compiler.
PYBIND11_VERSION_REFUSED_BY_CMAKE = ("packfold needs pybind11 3.0.1 exactly, but found pybind11 {found} in "
                                     "{directory}: install pybind11==3.0.1 or point pybind11_DIR at it.")
PYBIND11_VERSION_REFUSED_BY_COMPILER = ("packfold reaches into pybind11's internals as pybind11 3.0.1 (internals "
                                        "version 11) lays them out: build it with pybind11==3.0.1 exactly.")
VERSION_MISMATCH = ("Python version mismatch: module was compiled for Python {}, "
                    "but the interpreter version is incompatible: {}.")
STATISTICS_NEVER_INITIALISED = "This Statistics was never initialised: get one from rsapack.pack(...)."
DOMAIN_NEVER_INITIALISED = ("This Domain was never initialised: create it with "
                            "Domain(length_x, length_y, length_z, periodic).")
VECTOR3D_NEVER_INITIALISED = "This Vector3d was never initialised: create it with Vector3d(x, y, z)."
RESULT_NEVER_INITIALISED = "This Result was never initialised: create it with Result(positions, radii, domain)."

# Files and the command line; {} is a file's path (repr), or the option's path and the input's.
CHECKSUM_MISMATCH = "{!r} is damaged: its content does not match the checksum it holds."
VALUES_CHECKSUM_MISMATCH = "{!r} is damaged: its values do not match the checksum it holds."
SAME_FILE = "packfold gr: error: --out {!r} is the input file {!r}; writing it would destroy the input.\n"
NOT_A_REGULAR_FILE = "{!r} is not a regular file; only a regular file can be replaced."
# An output path too long to write (with " it links to" after "path" when it is a link), and the limit.
PATH_TOO_LONG = "{!r}: the path{} is longer than the {} bytes this system allows."
STDOUT_CLOSED = "packfold gr: error: standard output is closed.\n"
STDOUT_FULL = "packfold pack: error: cannot write to standard output: No space left on device.\n"
NOT_A_FUTURE = "executor.submit must return a concurrent.futures.Future, not int."
GR_EXACT_DRAWS_NOTHING = ("packfold gr: error: --pairs and --seed draw pairs; --exact counts every pair and takes "
                          "neither.\n")
MISSING_RUNS = "ensemble() missing required argument 'runs': the number of packings, at least 1."

RESULT_INIT = """\
__init__(*args, **kwargs)
Overloaded function.

1. __init__(self: pairfold.Result, positions: collections.abc.Sequence[rsapack.Vector3d], \
radii: collections.abc.Sequence[typing.SupportsFloat], domain: rsapack.Domain) -> None

2. __init__(self: pairfold.Result, \
positions: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat]], \
radii: collections.abc.Sequence[typing.SupportsFloat], domain: rsapack.Domain) -> None
"""

COMPUTE_PAIR_CORRELATION = (
    "compute_pair_correlation_function(self: pairfold.Result, bins: typing.SupportsInt = 90, "
    "maximum_number_of_pairs: typing.SupportsInt = 250000, random_seed: typing.SupportsInt = 0) -> None\n"
    "\n"
    "Compute the pair correlation function and store the result internally\n"
)

PAIRSCAN_DOCSTRINGS = {
    "count_pairs": (
        "count_pairs(result: pairfold.Result, edges: collections.abc.Sequence[typing.SupportsFloat], gap: bool, "
        "size_class_edges: collections.abc.Sequence[typing.SupportsFloat] | None, threads: typing.SupportsInt) "
        "-> tuple\n\nUnordered pair counts per bin, their ideal-gas expectation (both shaped (classes, classes, "
        "bins)) and the particles per class\n"),
    "gap_pairs": (
        "gap_pairs(result: pairfold.Result, gap_below: typing.SupportsFloat, threads: typing.SupportsInt) "
        "-> numpy.typing.NDArray[numpy.int64]\n\nIndex pairs (i, j), i < j, whose surface gap is below "
        "gap_below, as an (M, 2) array in increasing order\n"),
    "contact_numbers": (
        "contact_numbers(result: pairfold.Result, tolerance: typing.SupportsFloat, threads: typing.SupportsInt) "
        "-> numpy.typing.NDArray[numpy.int64]\n\nFor every particle, the number of others within a surface "
        "gap of tolerance\n"),
}
DOMAIN_INIT = (
    "__init__(self: rsapack.Domain, length_x: typing.SupportsFloat, length_y: typing.SupportsFloat, "
    "length_z: typing.SupportsFloat, periodic: bool = True) -> None\n"
)

DOCSTRINGS = {
    "pairfold module": (lambda: pairfold.__doc__, None),
    "Result class": (lambda: Result.__doc__, None),
    "Result.__init__": (lambda: Result.__init__.__doc__, RESULT_INIT),
    "Result.compute_pair_correlation_function": (lambda: Result.compute_pair_correlation_function.__doc__,
                                                 COMPUTE_PAIR_CORRELATION),
    "Result.positions": (lambda: Result.positions.__doc__, "Particle positions as a NumPy array of shape (N, 3)"),
    "Result.radii": (lambda: Result.radii.__doc__, "Particle radii as a NumPy array of shape (N)"),
    "Result.domain_box": (lambda: Result.domain_box.__doc__, "Simulation domain box object"),
    "Result.pair_correlation_centers": (lambda: Result.pair_correlation_centers.__doc__,
                                        "Bin centers for the pair correlation function"),
    "Result.pair_correlation_values": (lambda: Result.pair_correlation_values.__doc__,
                                       "Pair correlation values g(r)"),
    "Result.domain": (lambda: Result.domain.__doc__, "Simulation domain box object"),
    "Domain.__init__": (lambda: Domain.__init__.__doc__, DOMAIN_INIT),
    "tallyfold module": (lambda: tallyfold.__doc__, None),
    "Statistics class": (lambda: Statistics.__doc__, None),
    "Statistics.print": (lambda: Statistics.print.__doc__, "print(self: tallyfold.Statistics) -> None\n"),
    **{
        f"Statistics.{name}": (lambda name=name: vars(Statistics)[name].fget.__doc__,
                               f"(self: tallyfold.Statistics) -> {'int' if name in INTEGER_FIELDS else 'float'}\n")
        for name in FIELDS
    },
    # The field properties carry no docstring of their own, only their getters' signatures.
    **{f"Statistics.{name} property": (lambda name=name: vars(Statistics)[name].__doc__ or None, None)
       for name in FIELDS},
}


DOCSTRINGS.update({f"pairscan.{name}": (lambda name=name: getattr(__import__("pairscan"), name).__doc__, text)
                   for name, text in PAIRSCAN_DOCSTRINGS.items()})

# packfold.pack, the Python layer over rsapack.pack.
PACK_DOC = '''\
Pack spheres into a box by random sequential addition: ``rsapack.pack``, with its arguments and results.

Every call runs as it runs there, and a call it refuses raises the same error, with one sentence
naming the argument at fault.
'''
DOCSTRINGS["packfold.pack"] = (lambda: inspect.getdoc(__import__("packfold").pack) + "\n", PACK_DOC)


@pytest.mark.parametrize("read, text", DOCSTRINGS.values(), ids=DOCSTRINGS.keys())
def test_docstring(read, text):
    assert read() == text



def _exact(**options):
    import numpy as np

    import packfold

    defaults = {"result": Result(np.array([[1.0, 1.0, 1.0], [2.0, 2.0, 2.0]]), np.array([0.5, 0.5]),
                                 Domain(10.0, 10.0, 10.0, options.pop("periodic", True)))}
    defaults.update(options)
    return packfold.pair_correlation(**defaults)


def _positions_with_nan():
    import packfold

    return packfold.pair_correlation(Result([[1.0, 1.0, float("nan")], [2.0, 2.0, 2.0]], [0.5, 0.5],
                                            Domain(10.0, 10.0, 10.0, True)))


EXACT_MESSAGES = {
    "edges not increasing": (lambda: _exact(edges=[0.0, 2.0, 1.0]), ValueError,
                             "Bin edges must be at least two finite values in strictly increasing order."),
    "a single edge": (lambda: _exact(edges=[1.0]), ValueError,
                      "Bin edges must be at least two finite values in strictly increasing order."),
    "periodic reach": (lambda: _exact(r_max=5.5), ValueError,
                       "The largest centre distance counted must not exceed half the shortest edge of a periodic box."),
    "closed reach": (lambda: _exact(edges=[0.0, 10.5], periodic=False), ValueError,
                     "The largest centre distance counted must not exceed the shortest edge of a closed box."),
    "gap reach": (lambda: _exact(edges=[0.0, 4.5], distance="gap"), ValueError,
                  "The largest centre distance counted must not exceed half the shortest edge of a periodic box."),
    "unknown distance": (lambda: _exact(distance="surface"), ValueError,
                         "distance must be \"centre\" or \"gap\", not 'surface'."),
    "negative centre edges": (lambda: _exact(edges=[-1.0, 1.0]), ValueError,
                              "Centre-distance bin edges must not be negative."),
    "gap edges inside a sphere": (lambda: _exact(edges=[-1.5, 1.0], distance="gap"), ValueError,
                                  "Gap bin edges must not lie below minus the smallest diameter."),
    "edges and r_max": (lambda: _exact(edges=[0.0, 1.0], r_max=2.0), ValueError,
                        "Give either edges or r_max, not both."),
    "radius outside the classes": (lambda: _exact(size_classes=[0.1, 0.4]), ValueError,
                                   "Every radius must lie within the size class edges."),
    "contact edges spanning more than a double": (
        lambda: __import__("packfold").contact_edges(1e-300, 1e300), ValueError,
        "last must be within a finite multiple of diameter, got 1e+300 and 1e-300."),
    "default gap bins with spheres too large for them": (
        lambda: _exact(result=Result([[1.0, 1.0, 1.0]], [1.0], Domain(4.0, 4.0, 4.0, True)), distance="gap"),
        ValueError,
        "Default gap bins need every radius below a quarter of the shortest box edge; give edges or r_max."),
    "default gap bins of an ensemble with spheres too large for them": (
        lambda: __import__("packfold").ensemble(Domain(4.0, 4.0, 4.0, True), 0.3, 1.0, 2, estimator="exact",
                                                distance="gap"),
        ValueError, "Default gap bins need radius_max below a quarter of the shortest box edge; give edges."),
    "pairs for an exact ensemble": (
        lambda: __import__("packfold").ensemble(Domain(4.0, 4.0, 4.0, True), 0.3, 0.3, 2, estimator="exact",
                                                pairs=1000),
        ValueError, 'pairs needs estimator="sampled": the exact estimator counts every pair.'),
    "exact g(r) of a box whose volume overflows": (
        lambda: _exact(result=Result([[1.0, 1.0, 1.0], [2.0, 2.0, 2.0]], [0.5, 0.5], Domain(1e300, 1e300, 1e300)),
                       edges=[0.5, 1.5, 2.5]),
        ValueError, "The box is too large for g(r): the product of its edges overflows a double."),
    "exact g(r) of a box whose shortest edge's cube underflows": (
        lambda: _exact(result=Result([[0.0, 0.0, 0.0], [1e-201, 0.0, 0.0]], [0.0, 0.0],
                                     Domain(1e300, 1e-200, 1e-200)), edges=[0.0, 5e-202, 2e-201]),
        ValueError, "The box is too small for g(r): the cube of its shortest edge underflows a double."),
    "no threads": (lambda: _exact(threads=0), ValueError, "threads must be at least 1, got 0."),
    "threads of -10**5000": (lambda: _exact(threads=-10**5000), ValueError,
                             "threads must be at least 1, got a negative 16610-bit integer."),
    "an ensemble of 10**5000 runs": (lambda: __import__("packfold").ensemble(Domain(4.0, 4.0, 4.0, True), 0.3, 0.3,
                                                                              10**5000), ValueError,
                                     "runs must be from 1 to 2**64 - 1, got a 16610-bit integer."),
    "threads as a bool": (lambda: _exact(threads=True), TypeError, "threads must be an integer or None, not bool."),
    "threads as text": (lambda: _exact(threads="4"), TypeError, "threads must be an integer or None, not str."),
    "no bins": (lambda: _exact(bins=0), ValueError, "bins must be at least 1, got 0."),
    "bins as a bool": (lambda: _exact(bins=False), TypeError, "bins must be an integer, not bool."),
    "bins as a float": (lambda: _exact(bins=9.0), TypeError, "bins must be an integer, not float."),
    "a position that is not a number": (_positions_with_nan, ValueError, "Every position must be finite."),
    "a negative contact tolerance": (lambda: __import__("packfold").contact_numbers(
        Result([[1.0, 1.0, 1.0]], [0.5], Domain(4.0, 4.0, 4.0, True)), -0.1), ValueError,
        "The gap tolerance must be finite and non-negative."),
    "a contact tolerance that is text": (lambda: __import__("packfold").contact_numbers(
        Result([[1.0, 1.0, 1.0]], [0.5], Domain(4.0, 4.0, 4.0, True)), "0.1"), TypeError,
        "tolerance must be a real number, not str."),
    "a result that is not one": (lambda: __import__("packfold").overlaps([[0.0, 0.0, 0.0]]), TypeError,
                                 "result must be a pairfold.Result, not list."),
    "overlaps of spheres too large for the box": (lambda: __import__("packfold").overlaps(
        Result([[1.0, 1.0, 1.0]], [1.5], Domain(4.0, 4.0, 4.0, True))), ValueError,
        "The largest centre distance counted must not exceed half the shortest edge of a periodic box."),
}

MESSAGES = {
    "an entry of two values": (lambda: Result([[0.0, 0.0, 0.0], [1.0, 2.0], [3.0, 4.0, 5.0]], [],
                                              Domain(1, 1, 1, True)), ValueError, THREE_VALUES),
    "an entry of four values": (lambda: Result([[0.0, 0.0, 0.0, 0.0]], [], Domain(1, 1, 1, True)),
                                ValueError, THREE_VALUES),
    "an empty entry": (lambda: Result([[]], [], Domain(1, 1, 1, True)), ValueError, THREE_VALUES),
    "too many bins": (lambda: Result([[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]], [], Domain(2, 2, 2, False))
                      .compute_pair_correlation_function(2**60), ValueError,
                      "bins must be at most 1152921504606846975."),
    "complex positions": (lambda: Result(np.zeros((2, 3), complex), [], Domain(1, 1, 1)), TypeError,
                          COMPLEX_POSITIONS),
    "complex radii": (lambda: Result([], [1j], Domain(1, 1, 1)), TypeError, COMPLEX_RADII),
    "(N, 3, 1) positions": (lambda: Result(np.zeros((2, 3, 1)), [], Domain(1, 1, 1)), ValueError,
                            POSITIONS_SHAPE.format("(2, 3, 1)")),
    "(N, 1) radii": (lambda: Result([], np.zeros((2, 1)), Domain(1, 1, 1)), ValueError, RADII_SHAPE.format("(2, 1)")),
    "a (3, 1) entry": (lambda: Result([[0, 0, 0], np.zeros((3, 1))], [], Domain(1, 1, 1)), ValueError,
                       POSITIONS_ENTRY_IS_ARRAY.format(1, "(3, 1)")),
    "an entry holding arrays": (lambda: Result([[np.zeros(1), 0, 0]], [], Domain(1, 1, 1)), ValueError,
                                POSITIONS_ENTRY_HOLDS_ARRAY.format(0, "(1,)")),
    "a radius that is an array": (lambda: Result([], [0.5, np.zeros(1)], Domain(1, 1, 1)), ValueError,
                                  RADII_ENTRY_IS_ARRAY.format(1, "(1,)")),
    "Statistics()": (lambda: Statistics(), TypeError, NO_CONSTRUCTOR),
    "a bare Statistics": (lambda: Statistics.__new__(Statistics).sphere_count, TypeError,
                          STATISTICS_NEVER_INITIALISED),
    # The size arguments of pack: a range or a mixture.
    "radius_min and radii": (lambda: rsapack.pack(CUBE, 0.3, radii=[0.3]), ValueError,
                             "Give radius_min (and radius_max) or radii, not both."),
    "radius_max and radii": (lambda: rsapack.pack(CUBE, radius_max=0.3, radii=[0.3]), ValueError,
                             "Give radius_min (and radius_max) or radii, not both."),
    "no sizes": (lambda: rsapack.pack(CUBE), ValueError,
                 "Give radius_min (and radius_max), or radii for a mixture."),
    "weights alone": (lambda: rsapack.pack(CUBE, 0.3, weights=[1.0]), ValueError,
                      "weights need radii: one weight for each radius."),
    "no radii": (lambda: rsapack.pack(CUBE, radii=[]), ValueError, "radii must hold at least one radius."),
    "fewer weights": (lambda: rsapack.pack(CUBE, radii=[0.3, 0.5], weights=[1.0]), ValueError,
                      "radii and weights must have the same length."),
    "a zero radius": (lambda: rsapack.pack(CUBE, radii=[0.3, 0.0]), ValueError,
                      "radii must be finite and positive."),
    "a NaN radius": (lambda: rsapack.pack(CUBE, radii=[float("nan")]), ValueError,
                     "radii must be finite and positive."),
    "a negative weight": (lambda: rsapack.pack(CUBE, radii=[0.3, 0.5], weights=[2.0, -1.0]), ValueError,
                          "weights must be finite and non-negative."),
    "an infinite weight": (lambda: rsapack.pack(CUBE, radii=[0.3], weights=[float("inf")]), ValueError,
                           "weights must be finite and non-negative."),
    "zero weights": (lambda: rsapack.pack(CUBE, radii=[0.3, 0.5], weights=[0.0, 0.0]), ValueError,
                     "weights must have a positive, finite sum."),
    "weights summing to infinity": (lambda: rsapack.pack(CUBE, radii=[0.3, 0.5], weights=[1e308, 1e308]),
                                    ValueError, "weights must have a positive, finite sum."),
    "a saturating mixture whose smallest radius is too rare for doubles": (
        lambda: rsapack.pack(CUBE, radii=[0.3, 0.5], weights=[1e-320, 1.0], saturate=True), ValueError,
        "With saturate=True, the smallest radius of nonzero weight must weigh at least 2.2250738585072014e-308 "
        "times the weights' sum (the least normal double)."),
    "a mixture too wide for the box": (lambda: rsapack.pack(CUBE, radii=[0.3, 5.01]), ValueError,
                                       "2 * the largest of radii must not exceed the shortest edge of the domain."),
    "pack on no threads": (lambda: rsapack.pack(CUBE, 0.5, threads=0), ValueError,
                           "threads must be at least 1, got 0."),
    "pack on negative threads": (lambda: rsapack.pack(CUBE, 0.5, threads=-3), ValueError,
                                 "threads must be at least 1, got -3."),
    "pack on huge threads": (lambda: rsapack.pack(CUBE, 0.5, threads=2**70), ValueError,
                             "threads must be at most 1024, got 1180591620717411303424."),
    "pack on threads of 10**5000": (lambda: rsapack.pack(CUBE, 0.5, threads=10**5000), ValueError,
                                    "threads must be at most 1024, got a 16610-bit integer."),
    "pack on threads of -10**5000": (lambda: rsapack.pack(CUBE, 0.5, threads=-10**5000), ValueError,
                                     "threads must be at least 1, got a negative 16610-bit integer."),
    "pack threads as a bool": (lambda: rsapack.pack(CUBE, 0.5, threads=True), TypeError,
                               "threads must be an integer or None, not bool."),
    "pack threads as a float": (lambda: rsapack.pack(CUBE, 0.5, threads=2.0), TypeError,
                                "threads must be an integer or None, not float."),
    # NumPy's arrays claim to be integers; those of more than one item, or of floats, are not.
    "pack threads as an array of one": (lambda: rsapack.pack(CUBE, 0.5, threads=np.array([2])), TypeError,
                                        "threads must be an integer or None, not numpy.ndarray."),
    "pack threads as a float array": (lambda: rsapack.pack(CUBE, 0.5, threads=np.array(2.0)), TypeError,
                                      "threads must be an integer or None, not numpy.ndarray."),
    "a grid too large for threads": (lambda: rsapack.pack(Domain(3000.0, 3000.0, 3000.0, False), 0.5, threads=2),
                                     ValueError,
                                     "With threads, the box may hold at most 2**32 - 1 grid cells of "
                                     "2 * radius_min / sqrt(3)."),
}


# The misuse of pack: one sentence naming the fault, the same from rsapack.pack and from packfold.pack
# (where pybind11 would list the overloads). (arguments, options, error, message)
PACK_MISUSE = {
    "a negative seed": ((CUBE, 0.5, 0.5), {"seed": -1}, TypeError,
                        "seed must be an integer from 0 to 2**64 - 1, not -1."),
    "a seed of 2**64": ((CUBE, 0.5), {"seed": 2**64}, TypeError,
                        "seed must be an integer from 0 to 2**64 - 1, not 18446744073709551616."),
    # Python writes out no more than 4300 digits: a count that long is shown by its size.
    "a seed of 10**5000": ((CUBE, 0.5), {"seed": 10**5000}, TypeError,
                           "seed must be an integer from 0 to 2**64 - 1, not a 16610-bit integer."),
    "an attempt limit of -10**5000": ((CUBE, 0.5), {"max_attempts": -10**5000}, TypeError,
                                      "max_attempts must be an integer from 0 to 2**64 - 1 or None, "
                                      "not a negative 16610-bit integer."),
    "a seed of 2**128 - 1": ((CUBE, 0.5), {"seed": 2**128 - 1}, TypeError,
                             f"seed must be an integer from 0 to 2**64 - 1, not {2**128 - 1}."),
    "a seed of 2**128": ((CUBE, 0.5), {"seed": 2**128}, TypeError,
                         "seed must be an integer from 0 to 2**64 - 1, not a 129-bit integer."),
    "a float seed": ((CUBE, 0.5), {"seed": 1.0}, TypeError, "seed must be an integer from 0 to 2**64 - 1, not float."),
    "a text count": ((CUBE, 0.5), {"max_spheres": "10"}, TypeError,
                     "max_spheres must be an integer from 0 to 2**64 - 1 or None, not str."),
    "a negative attempt limit": ((CUBE, 0.5), {"max_attempts": -5}, TypeError,
                                 "max_attempts must be an integer from 0 to 2**64 - 1 or None, not -5."),
    "a fractional rejection limit": ((CUBE, 0.5), {"max_consecutive_rejections": 1.5}, TypeError,
                                     "max_consecutive_rejections must be an integer from 1 to 2**64 - 1, not float."),
    # 0 is refused too (at least one rejection ends a run): the range must not promise it.
    "a negative rejection limit": ((CUBE, 0.5), {"max_consecutive_rejections": -1}, TypeError,
                                   "max_consecutive_rejections must be an integer from 1 to 2**64 - 1, not -1."),
    "a radius as text": ((CUBE, "0.5"), {}, TypeError, "radius_min must be a real number or None, not str."),
    "a complex radius": ((CUBE, 0.4, 0.5j), {}, TypeError, "radius_max must be a real number or None, not complex."),
    "a radius past a double's range": ((CUBE, 10**400), {}, TypeError,
                                       "radius_min must be a real number or None, not an integer too large for a "
                                       "double."),
    "radii past a double's range": ((CUBE,), {"radii": [0.5, -10**400]}, TypeError,
                                    "radii must be a sequence of real numbers or None, not list holding an integer "
                                    "too large for a double."),
    "a NumPy complex radius": ((CUBE, np.complex128(0.3 + 5j)), {}, TypeError,
                               "radius_min must be a real number or None, not complex128."),
    "a NumPy complex weight": ((CUBE,), {"radii": [0.3, 0.5], "weights": np.array([1, 2 + 1j], np.complex64)},
                               TypeError, "weights must be a sequence of real numbers or None, not ndarray holding "
                               "complex64."),
    "radii as text": ((CUBE,), {"radii": "0.3 0.5"}, TypeError,
                      "radii must be a sequence of real numbers or None, not str."),
    "a radius of None in radii": ((CUBE,), {"radii": (0.3, None)}, TypeError,
                                  "radii must be a sequence of real numbers or None, not tuple holding None."),
    "radii as a (1, 2) array": ((CUBE,), {"radii": np.array([[0.3, 0.5]])}, TypeError,
                                "radii must be a sequence of real numbers or None, not ndarray holding ndarray."),
    # Read before the run, a generator would reach it empty; a set has no order to pair weights by.
    "weights as a generator": ((CUBE,), {"radii": [0.3, 0.5], "weights": (w for w in (2, 1))}, TypeError,
                               "weights must be a sequence of real numbers or None, not generator."),
    "radii as a set": ((CUBE,), {"radii": {0.3, 0.5}}, TypeError,
                       "radii must be a sequence of real numbers or None, not set."),
    "a weight as text": ((CUBE,), {"radii": [0.3, 0.5], "weights": [1, "2"]}, TypeError,
                         "weights must be a sequence of real numbers or None, not list holding str."),
    "a box as a tuple": (((10.0, 10.0, 10.0), 0.5), {}, TypeError, "domain must be an rsapack.Domain, not tuple."),
    "no box but None": ((None, 0.5), {}, TypeError, "domain must be an rsapack.Domain, not NoneType."),
    "saturate as text": ((CUBE, 0.5), {"saturate": "yes"}, TypeError, "saturate must be True or False, not str."),
    "return_attempts as 1": ((CUBE, 0.5), {"return_attempts": 1}, TypeError,
                             "return_attempts must be True or False, not int."),
    "return_attempts as a NumPy bool": ((CUBE, 0.5), {"return_attempts": np.True_}, TypeError,
                                        f"return_attempts must be True or False, not numpy.{type(np.True_).__name__}."),
    "progress not callable": ((CUBE, 0.5), {"progress": 10}, TypeError, "progress must be callable or None, not int."),
    # How Python refuses a call of a function with pack's parameters, word for word.
    "an option by position": ((CUBE, 0.4, 0.5, 100), {}, TypeError,
                              "pack() takes from 1 to 3 positional arguments but 4 were given"),
    "an option by position beside keywords": (
        (CUBE, 0.4, 0.5, 100), {"seed": 1, "radii": None}, TypeError,
        "pack() takes from 1 to 3 positional arguments but 4 positional arguments (and 2 keyword-only arguments) "
        "were given"),
    "a radius twice": ((CUBE, 0.4), {"radius_min": 0.5}, TypeError,
                       "pack() got multiple values for argument 'radius_min'"),
    "no box": ((), {"radius_min": 0.5}, TypeError, "pack() missing 1 required positional argument: 'domain'"),
    "nothing": ((), {}, TypeError, "pack() missing 1 required positional argument: 'domain'"),
    # An unknown keyword before any fault of a value, as in Python.
    "an unknown keyword": ((CUBE, 0.5), {"seed": -1, "saturated": True}, TypeError,
                           "pack() got an unexpected keyword argument 'saturated'"),
    "an unknown keyword that is no UTF-8": ((CUBE, 0.5), {"\udc80": 1}, TypeError,
                                            "pack() got an unexpected keyword argument '\udc80'"),
}
# From 3.13 on, Python adds a suggestion to an unknown keyword; packfold.pack's is Python's own text.
PACK_UNKNOWN_KEYWORD_SUGGESTION = ". Did you mean 'saturate'?"


def _packs():
    import packfold

    return {"rsapack.pack": rsapack.pack, "packfold.pack": packfold.pack}


@pytest.mark.parametrize("pack_name", ["rsapack.pack", "packfold.pack"])
@pytest.mark.parametrize("arguments, options, error, message", PACK_MISUSE.values(), ids=PACK_MISUSE.keys())
def test_pack_misuse_is_one_sentence(pack_name, arguments, options, error, message):
    with pytest.raises(error) as raised:
        _packs()[pack_name](*arguments, **options)
    text = str(raised.value)
    if pack_name == "packfold.pack" and text.endswith(PACK_UNKNOWN_KEYWORD_SUGGESTION):
        text = text.removesuffix(PACK_UNKNOWN_KEYWORD_SUGGESTION)
    assert text == message


def _ensemble_plot(centres, **options):
    import numpy as np

    import packfold

    g = np.ones((2, len(centres)))
    ensemble = packfold.Ensemble(r=np.array(centres), g=g, g_mean=g[0], g_sem=g[0], statistics=[],
                                 fractions=np.zeros(2))
    return ensemble.plot(**options)


PLOT_MESSAGES = {
    "centres of unequal bins": (lambda: _ensemble_plot([0.5, 1.5, 3.0]), ValueError,
                                "The bin centres are not those of equal bins from 0: give the bin edges."),
    "edges of another length": (lambda: _ensemble_plot([0.5, 1.5], edges=[0.0, 1.0]), ValueError,
                                "edges must hold 3 values (bins + 1), got shape (2,)."),
}

MESSAGES.update(EXACT_MESSAGES)
MESSAGES.update(PLOT_MESSAGES)


MESSAGES["repr of a bare Statistics"] = (lambda: repr(Statistics.__new__(Statistics)), TypeError,
                                        STATISTICS_NEVER_INITIALISED)


@pytest.mark.parametrize("call, error, message", MESSAGES.values(), ids=MESSAGES.keys())
def test_message(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message


def _estimated(bins):
    result = Result([[1.0, 1.0, 1.0], [2.0, 1.0, 1.0]], [0.5, 0.5], Domain(4.0, 4.0, 4.0, True))
    result.compute_pair_correlation_function(bins, 100, 0)
    return result


RESULT_REPRS = {
    "periodic, no estimate": (lambda: Result([[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]], [0.5, 0.5],
                                             Domain(20.0, 20.0, 20.0, True)),
                              "<Result: 2 particles in periodic box 20 \u00d7 20 \u00d7 20, no g(r) estimate>"),
    "closed, one particle, any edge": (lambda: Result([[0.0, 0.0, 0.0]], [], Domain(0.1, 1e200, 2.5, False)),
                                       "<Result: 1 particle in closed box 0.1 \u00d7 1e+200 \u00d7 2.5, "
                                       "no g(r) estimate>"),
    "empty": (lambda: Result([], [], Domain(0.0, 0.0, 0.0, False)),
              "<Result: 0 particles in closed box 0 \u00d7 0 \u00d7 0, no g(r) estimate>"),
    "estimated": (lambda: _estimated(90), "<Result: 2 particles in periodic box 4 \u00d7 4 \u00d7 4, g(r) in 90 bins>"),
    "one bin": (lambda: _estimated(1), "<Result: 2 particles in periodic box 4 \u00d7 4 \u00d7 4, g(r) in 1 bin>"),
}


@pytest.mark.parametrize("make, text", RESULT_REPRS.values(), ids=RESULT_REPRS.keys())
def test_result_repr(make, text):
    assert repr(make()) == text


STATISTICS_REPRS = {
    "a run": ({"sphere_count": 2474, "packing_fraction_geometry": 0.38414, "radius_min": 0.5, "radius_max": 0.5},
              "<Statistics: 2474 spheres, packing fraction 0.3841, radius 0.5 to 0.5>"),
    "one sphere, a range": ({"sphere_count": 1, "packing_fraction_geometry": 0.00005, "radius_min": 0.1,
                             "radius_max": 1e-300},
                            "<Statistics: 1 sphere, packing fraction 0.0001, radius 0.1 to 1e-300>"),
    "odd values": ({"sphere_count": 2**64 - 1, "packing_fraction_geometry": float("nan"), "radius_min": float("inf"),
                    "radius_max": -0.0},
                   "<Statistics: 18446744073709551615 spheres, packing fraction nan, radius inf to -0>"),
    # Fractions no run gives stay short, with four significant digits, and a tiny one does not read as 0.
    "a huge fraction": ({"packing_fraction_geometry": 1e22},
                        "<Statistics: 0 spheres, packing fraction 1e+22, radius 0 to 0>"),
    "the largest fraction": ({"packing_fraction_geometry": -1.7976931348623157e308},
                             "<Statistics: 0 spheres, packing fraction -1.798e+308, radius 0 to 0>"),
    "a fraction just below 1e4": ({"packing_fraction_geometry": 9999.99994},
                                  "<Statistics: 0 spheres, packing fraction 9999.9999, radius 0 to 0>"),
    "a fraction of 1e4": ({"packing_fraction_geometry": 1e4},
                          "<Statistics: 0 spheres, packing fraction 1e+04, radius 0 to 0>"),
    "a tiny fraction": ({"packing_fraction_geometry": 4.9e-5},
                        "<Statistics: 0 spheres, packing fraction 4.9e-05, radius 0 to 0>"),
    "a denormal fraction": ({"packing_fraction_geometry": 5e-324, "radius_min": 5e-324},
                            "<Statistics: 0 spheres, packing fraction 4.941e-324, radius 5e-324 to 0>"),
    "a negative zero fraction": ({"packing_fraction_geometry": -0.0},
                                 "<Statistics: 0 spheres, packing fraction -0.0000, radius 0 to 0>"),
}


@pytest.mark.parametrize("fields, text", STATISTICS_REPRS.values(), ids=STATISTICS_REPRS.keys())
def test_statistics_repr(sibling, fields, text):
    assert repr(sibling.make_statistics(**fields)) == text
