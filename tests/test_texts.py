"""The texts users read: module, class and member docstrings (and their absence where there is none),
and the messages of refused calls. Each is pinned here once; other tests name the constants."""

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
NO_CONSTRUCTOR = "tallyfold.Statistics: No constructor defined!"
VERSION_MISMATCH = ("Python version mismatch: module was compiled for Python {}, "
                    "but the interpreter version is incompatible: {}.")
STATISTICS_NEVER_INITIALISED = "This Statistics was never initialised: get one from rsapack.pack(...)."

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


@pytest.mark.parametrize("read, text", DOCSTRINGS.values(), ids=DOCSTRINGS.keys())
def test_docstring(read, text):
    assert read() == text


MESSAGES = {
    "an entry of two values": (lambda: Result([[0.0, 0.0, 0.0], [1.0, 2.0], [3.0, 4.0, 5.0]], [],
                                              Domain(1, 1, 1, True)), ValueError, THREE_VALUES),
    "an entry of four values": (lambda: Result([[0.0, 0.0, 0.0, 0.0]], [], Domain(1, 1, 1, True)),
                                ValueError, THREE_VALUES),
    "an empty entry": (lambda: Result([[]], [], Domain(1, 1, 1, True)), ValueError, THREE_VALUES),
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
    "a mixture too wide for the box": (lambda: rsapack.pack(CUBE, radii=[0.3, 5.01]), ValueError,
                                       "2 * the largest of radii must not exceed the shortest edge of the domain."),
}


@pytest.mark.parametrize("call, error, message", MESSAGES.values(), ids=MESSAGES.keys())
def test_message(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message
