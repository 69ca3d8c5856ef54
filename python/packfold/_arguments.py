"""Conversion of integer arguments, with the messages every public function gives for them."""

from __future__ import annotations

import operator
from typing import Any


def integer(name: str, value: Any, kinds: str = "an integer") -> int:
    """`value` as an int (bool refused: it is a flag, not a count); `kinds` says what `name` accepts."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be {kinds}, not bool.")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be {kinds}, not {type(value).__name__}.") from None
