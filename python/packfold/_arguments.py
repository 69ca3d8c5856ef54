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


def shown(number: int) -> str:
    """`number` as a message shows it: its digits, or past 128 bits its size (Python writes out no more
    than 4300 digits, and a message of thousands says nothing more); rsapack.pack shows counts alike."""
    bits = number.bit_length()
    if bits <= 128:
        return str(number)
    return f"{'a negative' if number < 0 else 'a'} {bits}-bit integer"
