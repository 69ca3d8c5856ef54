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

THREE_VALUES = "Each position entry must contain exactly three values."
NO_CONSTRUCTOR = "tallyfold.Statistics: No constructor defined!"
VERSION_MISMATCH = ("Python version mismatch: module was compiled for Python {}, "
                    "but the interpreter version is incompatible: {}.")
STATISTICS_NEVER_INITIALISED = "This Statistics was never initialised: get one from rsapack.pack(...)."
DOMAIN_NEVER_INITIALISED = ("This Domain was never initialised: create it with "
                            "Domain(length_x, length_y, length_z, periodic).")
VECTOR3D_NEVER_INITIALISED = "This Vector3d was never initialised: create it with Vector3d(x, y, z)."
RESULT_NEVER_INITIALISED = "This Result was never initialised: create it with Result(positions, radii, domain)."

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
}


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
    "a huge fraction": ({"packing_fraction_geometry": 1e22},
                        "<Statistics: 0 spheres, packing fraction 10000000000000000000000.0000, radius 0 to 0>"),
}


@pytest.mark.parametrize("fields, text", STATISTICS_REPRS.values(), ids=STATISTICS_REPRS.keys())
def test_statistics_repr(sibling, fields, text):
    assert repr(sibling.make_statistics(**fields)) == text
