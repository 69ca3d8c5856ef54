"""The contract every class keeps, one table keyed by class: read-only attributes, no new attributes, and
a bare instance (`Cls.__new__(Cls)`, which skips the constructor) that refuses every use with a TypeError
saying how to get a proper one, instead of reading raw memory."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np
import pytest
from table_reference import FIELDS
from test_texts import (
    DOMAIN_NEVER_INITIALISED,
    RESULT_NEVER_INITIALISED,
    STATISTICS_NEVER_INITIALISED,
    VECTOR3D_NEVER_INITIALISED,
)

import tallyfold
from pairfold import Result
from rsapack import Domain, Vector3d

TRIPLES = [[0.5, 1.5, 2.5], [3.0, -4.0, 5.0], [6.25, 7.0, 8.125]]
# Every field different, so that a getter reading the wrong field shows.
DISTINCT_FIELDS = {name: float(index + 1) if index >= 5 else index + 1 for index, name in enumerate(FIELDS)}


def _result() -> Result:
    result = Result(TRIPLES, [0.1, 0.2, 0.3], Domain(2.0, 3.0, 4.0, True))
    result.compute_pair_correlation_function(5, 100, 0)
    return result


@dataclass
class Contract:
    make: Callable[[Any], Any]  # from the `sibling` module, which makes Statistics records
    attributes: tuple[str, ...]
    never_initialised: str
    init_arguments: Callable[[], tuple] | None  # None: no constructor
    uses: dict[str, Callable[[Any], Any]] = field(default_factory=dict)  # besides reading each attribute


def _proper_like(bare):
    return Domain(1.0, 1.0, 1.0, True) if isinstance(bare, Domain) else Vector3d(1.0, 1.0, 1.0)


# Domain and Vector3d are values: a bare one refuses comparison and hashing too.
VALUE_USES = {
    "repr": repr, "hash": hash, "eq": lambda o: o == o, "set": lambda o: o in {1},
    "proper == bare": lambda o: _proper_like(o) == o, "bare == proper": lambda o: o == _proper_like(o),
    "proper != bare": lambda o: _proper_like(o) != o,
}

CONTRACTS = {
    "Domain": Contract(lambda sibling: Domain(1.0, 2.0, 3.0, True),
                       ("length_x", "length_y", "length_z", "periodic", "volume"), DOMAIN_NEVER_INITIALISED,
                       lambda: (1.0, 2.0, 3.0, True), VALUE_USES),
    "Vector3d": Contract(lambda sibling: Vector3d(1.0, 2.0, 3.0), ("x", "y", "z"), VECTOR3D_NEVER_INITIALISED,
                         lambda: (1.0, 2.0, 3.0), VALUE_USES),
    "Result": Contract(lambda sibling: _result(),
                       ("positions", "radii", "pair_correlation_centers", "pair_correlation_values", "domain",
                        "domain_box"),
                       RESULT_NEVER_INITIALISED, lambda: (TRIPLES, [1.0, 2.0, 3.0], Domain(9.0, 9.0, 9.0, True)),
                       {"repr": repr, "compute_pair_correlation_function":
                        lambda o: o.compute_pair_correlation_function(10, 1000)}),
    "Statistics": Contract(lambda sibling: sibling.make_statistics(**DISTINCT_FIELDS), FIELDS,
                           STATISTICS_NEVER_INITIALISED, None,
                           {"print": lambda o: o.print(), "repr": repr, "str": str,
                            "_repr_html_": lambda o: o._repr_html_()}),
}
CLASSES = {"Domain": Domain, "Vector3d": Vector3d, "Result": Result, "Statistics": tallyfold.Statistics}


def _make(name, request):
    sibling = request.getfixturevalue("sibling") if name == "Statistics" else None
    return CONTRACTS[name].make(sibling)


def _snapshot(value, attributes):
    return [np.asarray(getattr(value, name)).tolist() if name not in ("domain", "domain_box")
            else repr(getattr(value, name)) for name in attributes]


@pytest.mark.parametrize("name, attribute", [(name, attribute) for name, contract in CONTRACTS.items()
                                             for attribute in contract.attributes])
def test_attributes_cannot_be_assigned_or_deleted(request, name, attribute):
    value = _make(name, request)
    before = _snapshot(value, CONTRACTS[name].attributes)
    with pytest.raises(AttributeError):
        setattr(value, attribute, getattr(value, attribute))
    with pytest.raises(AttributeError):
        delattr(value, attribute)
    assert _snapshot(value, CONTRACTS[name].attributes) == before


@pytest.mark.parametrize("name", CONTRACTS)
def test_no_new_attributes(request, name):
    value = _make(name, request)
    with pytest.raises(AttributeError):
        value.extra = 1
    assert not hasattr(value, "__dict__")
    assert not hasattr(value, "extra")


BARE_USES = {f"{name}-{use}": (name, call) for name, contract in CONTRACTS.items()
             for use, call in [*((f"read {attribute}", lambda o, a=attribute: getattr(o, a))
                                 for attribute in contract.attributes), *contract.uses.items()]}


@pytest.fixture
def bare(request):
    """A bare instance of the case's class, made after freeing proper ones, so that raw memory for it
    would likely hold stale values (or pointers)."""
    name = request.node.callspec.params["name"]
    freed = [_make(name, request) for _ in range(16)]
    del freed
    cls = CLASSES[name]
    return cls.__new__(cls)


@pytest.mark.parametrize("name, use", BARE_USES.values(), ids=BARE_USES.keys())
def test_a_bare_instance_refuses_every_use_and_prints_nothing(bare, name, use, capfdbinary):
    with pytest.raises(TypeError) as raised:
        use(bare)
    assert str(raised.value) == CONTRACTS[name].never_initialised
    assert capfdbinary.readouterr().out == b""


@pytest.mark.parametrize("name", [name for name, contract in CONTRACTS.items() if contract.init_arguments])
def test_init_afterwards_makes_a_bare_instance_usable(bare, name):
    arguments = CONTRACTS[name].init_arguments()
    bare.__init__(*arguments)
    if isinstance(bare, Result):
        assert bare.positions.tolist() == TRIPLES
        bare.compute_pair_correlation_function(4, 100)
        assert bare.pair_correlation_values.shape == (4,)
    else:
        assert bare == type(bare)(*arguments)
