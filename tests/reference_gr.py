"""Pure-Python g(r) estimator, written independently of the C++ code, for bit-exact comparison.

Python floats are IEEE doubles with every operation rounded on its own, so evaluating the same
expressions in the same order reproduces the native results bit for bit.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Callable

MASK64 = (1 << 64) - 1
SPHERE_VOLUME_FACTOR = 4.1887902047863905  # double nearest to 4*pi/3
HISTOGRAM_LIMIT = 1 << 60  # counters of a 64-bit histogram that no vector can hold


class MT19937_64:
    """The 64-bit Mersenne Twister: standard parameters, seeding and tempering."""

    N, M = 312, 156
    MATRIX_A = 0xB5026F5AA96619E9
    UPPER_MASK = 0xFFFFFFFF80000000
    LOWER_MASK = 0x000000007FFFFFFF

    def __init__(self, seed: int = 5489) -> None:
        state = [seed & MASK64]
        for k in range(1, self.N):
            previous = state[-1]
            state.append((6364136223846793005 * (previous ^ (previous >> 62)) + k) & MASK64)
        self.state = state
        self.index = self.N  # regenerate before the first output

    def _twist(self) -> None:
        state, n, m = self.state, self.N, self.M
        for i in range(n):
            y = (state[i] & self.UPPER_MASK) | (state[(i + 1) % n] & self.LOWER_MASK)
            state[i] = state[(i + m) % n] ^ (y >> 1) ^ (self.MATRIX_A if y & 1 else 0)
        self.index = 0

    def __call__(self) -> int:
        if self.index >= self.N:
            self._twist()
        y = self.state[self.index]
        self.index += 1
        y ^= (y >> 29) & 0x5555555555555555
        y ^= (y << 17) & 0x71D67FFFEDA60000
        y ^= (y << 37) & 0xFFF7EEE000000000
        y ^= y >> 43
        return y


def bounded_draw(next_output: Callable[[], int], n: int) -> int:
    """Index uniform over 0..n-1 by multiply-and-reject on 64-bit outputs."""
    product = next_output() * n
    low = product & MASK64
    if low < n:
        threshold = ((1 << 64) - n) % n
        while low < threshold:
            product = next_output() * n
            low = product & MASK64
    return product >> 64


def minimum_image(delta: float, length: float) -> float:
    half = length * 0.5
    if delta > half:
        return delta - length
    if delta < -half:
        return delta + length
    return delta


def sample_pair_distance(points: Sequence[Sequence[float]], next_output: Callable[[], int],
                         box: tuple[float, float, float, bool]) -> float:
    n = len(points)
    while True:
        a = bounded_draw(next_output, n)
        b = bounded_draw(next_output, n)
        if a != b:
            break
    delta = [points[b][axis] - points[a][axis] for axis in range(3)]
    if box[3]:
        delta = [minimum_image(delta[axis], box[axis]) for axis in range(3)]
    dx, dy, dz = delta
    return math.sqrt((dx * dx + dy * dy) + dz * dz)


def ieee_divide(numerator: float, denominator: float) -> float:
    """Division as IEEE doubles do it: x / 0 is a signed infinity, or NaN for 0 / 0."""
    if denominator == 0.0:
        if numerator == 0.0 or math.isnan(numerator):
            return math.nan
        return math.copysign(math.inf, numerator) * math.copysign(1.0, denominator)
    return numerator / denominator


def pair_correlation(points: Sequence[Sequence[float]], box: tuple[float, float, float, bool],
                     bins: int, pairs: int, seed: int) -> tuple[list[float], list[float]]:
    """Bin centres and g(r) values for `points` in `box` = (length_x, length_y, length_z, periodic)."""
    n = len(points)
    if n <= 1:
        return [], []
    if bins >= HISTOGRAM_LIMIT:
        raise ValueError("histogram too large")
    if bins == 0:
        return [], []
    length_x, length_y, length_z, _ = box
    r_max = min(min(length_x, length_y), length_z) * 0.5
    bin_width = r_max / float(bins)

    histogram = [0] * bins
    generator = MT19937_64(seed)
    for _ in range(pairs):
        distance = sample_pair_distance(points, generator, box)
        if distance < r_max:
            k = int(distance / bin_width)
            if k < bins:
                histogram[k] += 1

    density = ieee_divide(float(n), (length_x * length_y) * length_z)
    pairs_per_particle = float(pairs) / float(n)
    centers, values = [], []
    for i in range(bins):
        r_in = float(i) * bin_width
        r_out = float(i + 1) * bin_width
        centers.append((r_in + r_out) * 0.5)
        shell = (r_out * r_out) * r_out - (r_in * r_in) * r_in
        divisor = ((shell * SPHERE_VOLUME_FACTOR) * density) * pairs_per_particle
        values.append(float(histogram[i]) / divisor if divisor > 0.0 else 0.0)
    return centers, values

