"""``packfold.pack``: the native ``rsapack.pack`` behind a Python signature, so that misuse reads as one
sentence naming the argument at fault instead of pybind11's list of overloads.

The native function decides what it accepts; this layer only names the fault once it has refused a call,
so every call it takes behaves exactly as ``rsapack.pack`` does. A new keyword of ``rsapack.pack`` is
added here in two lines: in the signature and in `_REQUIREMENTS` (a test checks both against the native).
"""

from __future__ import annotations

import operator
from collections.abc import Callable, Sequence
from typing import Any

import rsapack

__all__ = ["pack"]

_LARGEST = 2**64 - 1
# How pybind11 begins the TypeError of a call that no overload takes; any other TypeError (one raised
# by `progress`, say) passes through untouched.
_NO_OVERLOAD = "pack(): incompatible function arguments."


def _whole_number(value: Any) -> int | None:
    """The integer the native would read from `value`, or None if it would refuse it."""
    if isinstance(value, float):
        return None
    try:
        return operator.index(value)
    except TypeError:
        pass
    try:
        return int(value) if hasattr(type(value), "__int__") else None
    except (TypeError, ValueError, OverflowError):
        return None


def _count_fault(value: Any, optional: bool) -> str | None:
    if optional and value is None:
        return None
    number = _whole_number(value)
    if number is None:
        return type(value).__name__
    return None if 0 <= number <= _LARGEST else repr(number)


def _real_fault(value: Any) -> str | None:
    if value is None:
        return None
    if isinstance(value, (str, bytes, complex)):
        return type(value).__name__
    try:
        float(value)
    except (TypeError, ValueError):
        return type(value).__name__
    return None


def _reals_fault(value: Any) -> str | None:
    if value is None:
        return None
    if isinstance(value, (str, bytes)) or not hasattr(type(value), "__len__"):
        return type(value).__name__
    try:
        faults = [_real_fault(item) or ("None" if item is None else None) for item in value]
    except TypeError:
        return type(value).__name__
    return next((f"{type(value).__name__} holding {fault}" for fault in faults if fault is not None), None)


def _flag_fault(value: Any) -> str | None:
    if value is True or value is False:
        return None
    # NumPy's bool is also named "bool": "must be True or False, not bool" would read as nonsense.
    kind = type(value)
    return kind.__name__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__qualname__}"


def _switch_fault(value: Any) -> str | None:
    # pybind11 reads any object with a truth value of its number protocol (int, numpy.bool_, None).
    if value is None or _flag_fault(value) is None or isinstance(value, int):
        return None
    return type(value).__name__


# Each argument's requirement, as the message states it, and the test that finds a value the native
# refuses (returning what to call the value in the message).
_REQUIREMENTS: dict[str, tuple[str, Any]] = {
    "domain": ("an rsapack.Domain", lambda v: None if isinstance(v, rsapack.Domain) else type(v).__name__),
    "radius_min": ("a real number or None", _real_fault),
    "radius_max": ("a real number or None", _real_fault),
    "radii": ("a sequence of real numbers or None", _reals_fault),
    "weights": ("a sequence of real numbers or None", _reals_fault),
    "max_consecutive_rejections": ("an integer from 1 to 2**64 - 1", lambda v: _count_fault(v, False)),
    "seed": ("an integer from 0 to 2**64 - 1", lambda v: _count_fault(v, False)),
    "max_spheres": ("an integer from 0 to 2**64 - 1 or None", lambda v: _count_fault(v, True)),
    "saturate": ("True or False", _switch_fault),
    "max_attempts": ("an integer from 0 to 2**64 - 1 or None", lambda v: _count_fault(v, True)),
    "return_attempts": ("True or False", _flag_fault),
    "progress": ("callable or None", lambda v: None if v is None or callable(v) else type(v).__name__),
    # The native checks the thread count itself, with sentences of its own.
    "threads": ("an integer from 1 to 1024 or None", lambda v: None),
}


def _fault(arguments: dict[str, Any]) -> str | None:
    """The first argument the native refuses, as one sentence."""
    for name, value in arguments.items():
        requirement, find = _REQUIREMENTS[name]
        found = find(value)
        if found is not None:
            return f"{name} must be {requirement}, not {found}."
    return None


def pack(
    domain: rsapack.Domain,
    radius_min: float | None = None,
    radius_max: float | None = None,
    *,
    radii: Sequence[float] | None = None,
    weights: Sequence[float] | None = None,
    max_consecutive_rejections: int = 10000,
    seed: int = 0,
    max_spheres: int | None = None,
    saturate: bool = False,
    max_attempts: int | None = None,
    return_attempts: bool = False,
    progress: Callable[..., object] | None = None,
    threads: int | None = None,
) -> Any:
    """Pack spheres into a box by random sequential addition: ``rsapack.pack``, with its arguments and results.

    Every call that ``rsapack.pack`` takes runs as it runs there. A call it refuses for an argument's
    type raises `TypeError` with one sentence naming the argument, and an unknown keyword is reported as
    Python reports it for any function, where ``rsapack.pack`` lists its overloads.
    """
    arguments = dict(locals())  # every parameter by name, first thing: nothing else is bound yet
    try:
        return rsapack.pack(**arguments)
    except TypeError as error:
        if not str(error).startswith(_NO_OVERLOAD):
            raise
        message = _fault(arguments)
        if message is None:  # a refusal this layer cannot name: pybind11's own text says more than nothing
            raise
        raise TypeError(message) from None

