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
HALF_PI = 1.5707963267948966  # double nearest to pi/2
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


def closed_box_bin_volumes(box: tuple[float, float, float, bool], bin_width: float, bins: int) -> list[float]:
    """Ideal-gas volume of each bin in a closed box: the integral of 4 pi r^2 gbar(r) / V over the bin.

    gbar(r) = abc - (r/2)(ab + bc + ca) + (2 r^2 / (3 pi))(a + b + c) - r^3 / (4 pi) is the box's overlap
    with its translate by r, averaged over directions. Integrated over [i w, (i + 1) w) and divided by
    V = abc, in units of w with u = w/a, v = w/b, t = w/c and P_k = (i + 1)^k - i^k:
    w^3 [(4 pi / 3) P_3 - (pi / 2)(u + v + t) P_4 + (8 / 15)(uv + vt + tu) P_5 - uvt P_6 / 6].
    P_k is summed from positive terms: P_k = (i + 1)^(k - 1) + i P_(k - 1), P_1 = 1.
    """
    length_x, length_y, length_z, _ = box
    u = ieee_divide(bin_width, length_x)
    v = ieee_divide(bin_width, length_y)
    t = ieee_divide(bin_width, length_z)
    linear = HALF_PI * ((u + v) + t)
    quadratic = 8.0 * (((u * v) + (v * t)) + (t * u))
    cubic = (u * v) * t
    width_cubed = (bin_width * bin_width) * bin_width
    volumes = []
    for i in range(bins):
        x, y = float(i), float(i + 1)
        differences = [1.0]  # P_1
        power = 1.0  # y^(k - 1)
        for _ in range(5):  # P_2 .. P_6
            power = power * y
            differences.append(power + x * differences[-1])
        _, _, p3, p4, p5, p6 = differences
        bracket = ((SPHERE_VOLUME_FACTOR * p3 - linear * p4) + (quadratic * p5) / 15.0) - (cubic * p6) / 6.0
        volumes.append(width_cubed * bracket)
    return volumes


def pair_correlation(points: Sequence[Sequence[float]], box: tuple[float, float, float, bool],
                     bins: int, pairs: int, seed: int) -> tuple[list[float], list[float]]:
    """Bin centres and g(r) values for `points` in `box` = (length_x, length_y, length_z, periodic)."""
    n = len(points)
    if n <= 1:
        return [], []
    if bins >= HISTOGRAM_LIMIT:
        raise ValueError(f"bins must be at most {HISTOGRAM_LIMIT - 1}.")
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
    closed_volumes = None if box[3] else closed_box_bin_volumes(box, bin_width, bins)
    centers, values = [], []
    for i in range(bins):
        r_in = float(i) * bin_width
        r_out = float(i + 1) * bin_width
        centers.append((r_in + r_out) * 0.5)
        if closed_volumes is None:
            shell = ((r_out * r_out) * r_out - (r_in * r_in) * r_in) * SPHERE_VOLUME_FACTOR
        else:
            shell = closed_volumes[i]
        divisor = (shell * density) * pairs_per_particle
        values.append(float(histogram[i]) / divisor if divisor > 0.0 else 0.0)
    return centers, values

