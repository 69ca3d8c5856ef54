"""``packfold.pack``: the native ``rsapack.pack`` behind a Python signature, which ``inspect.signature``,
editors and ``help`` read (the native function has overloads instead).

The native function checks every argument and names the one at fault in one sentence; this layer only
passes the arguments on. A new keyword of ``rsapack.pack`` is added to the signature here (a test checks
the two against each other).
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

import rsapack

__all__ = ["pack"]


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

    Every call runs as it runs there, and a call it refuses raises the same error, with one sentence
    naming the argument at fault.
    """
    return rsapack.pack(**locals())  # every parameter by name, first thing: nothing else is bound yet
