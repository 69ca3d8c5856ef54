"""Timing shared by the benchmark scripts."""

import time


def best_of(repetitions: int, work) -> float:
    """The shortest of `repetitions` wall-clock timings of `work()`, in seconds."""
    best = float("inf")
    for _ in range(repetitions):
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return best
