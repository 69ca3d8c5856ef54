"""Independent reference for the bytes that Statistics.print() writes: Python's "%f" and padding."""

from __future__ import annotations

import math

INTEGER_FIELDS = (
    "attempted_insertions",
    "accepted_insertions",
    "rejected_insertions",
    "consecutive_rejections",
    "sphere_count",
)
FLOAT_FIELDS = (
    "packing_fraction_geometry",
    "packing_fraction_simulator",
    "radius_min",
    "radius_max",
    "radius_mean",
    "radius_median",
    "radius_std",
    "total_runtime_seconds",
)
FIELDS = INTEGER_FIELDS + FLOAT_FIELDS

# (label, field) in output order.
ROWS = (
    ("sphere count", "sphere_count"),
    ("packing fraction geometry", "packing_fraction_geometry"),
    ("packing fraction simulator", "packing_fraction_simulator"),
    ("attempted insertions", "attempted_insertions"),
    ("accepted insertions", "accepted_insertions"),
    ("rejected insertions", "rejected_insertions"),
    ("consecutive rejections", "consecutive_rejections"),
    ("radius min", "radius_min"),
    ("radius max", "radius_max"),
    ("radius mean", "radius_mean"),
    ("radius median", "radius_median"),
    ("radius std", "radius_std"),
    ("total_runtime [seconds]", "total_runtime_seconds"),
)

BORDER = "+" + "-" * 32 + "+" + "-" * 17 + "+"


def printf_fixed(value: float) -> str:
    """C's "%f" in the C locale. Python's "%f" agrees except that it drops the sign of a NaN."""
    if math.isnan(value):
        return "-nan" if math.copysign(1.0, value) < 0 else "nan"
    return "%f" % value  # noqa: UP031  the printf conversion itself, as the table is written


def reference_table(fields, radix=".") -> bytes:
    """The expected bytes of print() for a record with `fields` (the others zero)."""
    lines = [BORDER]
    for label, name in ROWS:
        value = fields.get(name, 0)
        text = str(int(value)) if name in INTEGER_FIELDS else printf_fixed(value).replace(".", radix)
        lines.append("| " + label.ljust(30) + " | " + text.rjust(15) + " |")
    lines.append(BORDER)
    return ("\n".join(lines) + "\n\n").encode("ascii")
