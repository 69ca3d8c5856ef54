"""rsapack.pack with threads: the same packing for every thread count, saturated, with RSA's statistics.

Saturation is checked with the independent checks of test_saturation.py (the largest empty sphere among
the centres), the packing fraction against the published saturation value, and the attempt counts
against the sequential packer's kinetics.
"""

import json
import time

import numpy as np
import pytest
from helpers import assert_exited_cleanly, interrupt_a_run, run_python
from test_saturation import largest_empty_sphere, overlapping_pairs

import pairfold  # noqa: F401  (registers Result, which pack returns)
import rsapack
import tallyfold  # noqa: F401  (registers Statistics, which pack returns)

# Saturated equal spheres in three dimensions (Zhang and Torquato, 2013).
SATURATION_FRACTION = 0.38413

COUNTERS = ("attempted_insertions", "accepted_insertions", "rejected_insertions", "consecutive_rejections",
            "sphere_count", "packing_fraction_simulator", "packing_fraction_geometry", "radius_min",
            "radius_max", "radius_mean", "radius_median", "radius_std")


def box(edge):
    return rsapack.Domain(edge, edge, edge, periodic=True)


def bits(threads, edge=14.0, **options):
    """Everything a threaded run returns but its run time, as bytes and numbers."""
    result, stats, attempts = rsapack.pack(box(edge), 0.5, threads=threads, return_attempts=True, **options)
    return (result.positions.tobytes(), result.radii.tobytes(), attempts.tobytes(),
            [getattr(stats, name) for name in COUNTERS])


@pytest.mark.parametrize("options", [
    {"saturate": True, "seed": 4},
    {"saturate": True, "seed": 5, "max_spheres": 1000},
    {"saturate": True, "seed": 6, "max_attempts": 10**13},
    {"seed": 7, "max_consecutive_rejections": 3000},
    {"seed": 8, "edge": 25.0, "saturate": True},
])
def test_every_thread_count_gives_the_same_packing(options):
    expected = bits(1, **options)
    assert len(expected[2]) > 0
    for threads in (2, 3, 8):
        assert bits(threads, **options) == expected


@pytest.fixture(scope="module")
def saturated():
    domain = box(14.0)
    result, stats, attempts = rsapack.pack(domain, 0.5, saturate=True, seed=11, threads=3, return_attempts=True)
    return domain, result, stats, attempts


def test_threaded_packing_is_saturated(saturated):
    domain, result, stats, _ = saturated
    assert len(overlapping_pairs(result, domain)) == 0
    assert np.all((result.positions >= 0.0) & (result.positions < 14.0))
    # Room for one more sphere of radius 0.5 would show as an empty sphere of radius 1 or more.
    assert largest_empty_sphere(result.positions, domain, 0.5) < 1.0


def test_threaded_attempts_end_at_the_last_placement(saturated):
    _, _, stats, attempts = saturated
    assert np.all(np.diff(attempts) > 0) and attempts[0] >= 1
    assert attempts[-1] == stats.attempted_insertions and stats.consecutive_rejections == 0
    assert stats.accepted_insertions == stats.sphere_count == len(attempts)
    assert stats.rejected_insertions == stats.attempted_insertions - stats.sphere_count


def test_saturated_fraction_matches_the_published_value():
    fractions = np.array([rsapack.pack(box(11.0), 0.5, saturate=True, seed=seed, threads=2)[1]
                          .packing_fraction_geometry for seed in range(40)])
    error = fractions.std(ddof=1) / np.sqrt(len(fractions))
    assert abs(fractions.mean() - SATURATION_FRACTION) < 3.0 * error


@pytest.mark.parametrize("attempts", [600, 20_000, 200_000])
def test_attempt_counts_follow_plain_addition(attempts):
    # Spheres placed within the first `attempts` attempts: the sequential packer's plain draws and the
    # threaded packer's counted ones (plain, then voxel draws standing for the attempts they skip) must
    # agree in distribution.
    edge, seeds = 8.0, 40
    sequential = [rsapack.pack(box(edge), 0.5, seed=seed, max_attempts=attempts, saturate=True)[1].sphere_count
                  for seed in range(seeds)]
    threaded = [rsapack.pack(box(edge), 0.5, seed=seed, max_attempts=attempts, saturate=True,
                             threads=2)[1].sphere_count for seed in range(seeds)]
    error = np.hypot(np.std(sequential, ddof=1), np.std(threaded, ddof=1)) / np.sqrt(seeds)
    assert abs(np.mean(sequential) - np.mean(threaded)) <= max(4.0 * error, 0.5)


def test_limits_end_a_threaded_run_on_the_count():
    _, stats = rsapack.pack(box(14.0), 0.5, seed=2, max_spheres=500, threads=2)
    assert stats.sphere_count == 500
    _, stats = rsapack.pack(box(14.0), 0.5, seed=2, max_attempts=777, threads=2)
    assert stats.attempted_insertions == 777
    _, stats = rsapack.pack(box(14.0), 0.5, seed=2, max_spheres=0, threads=2)
    assert stats.sphere_count == 0
    _, stats = rsapack.pack(box(14.0), 0.5, seed=2, max_consecutive_rejections=50, threads=2)
    assert stats.consecutive_rejections == 50


def test_seeds_give_different_packings():
    assert bits(2, seed=1, max_spheres=50)[0] != bits(2, seed=2, max_spheres=50)[0]


def test_a_box_one_sphere_wide_saturates_with_threads():
    result, stats = rsapack.pack(rsapack.Domain(1.0, 1.0, 1.0, periodic=True), 0.5, saturate=True, threads=3)
    assert stats.sphere_count == 1


def test_progress_reports_with_threads():
    calls = []

    def progress(spheres, attempts):
        calls.append((time.monotonic(), spheres, attempts))

    _, stats = rsapack.pack(box(50.0), 0.5, saturate=True, threads=2, progress=progress)
    assert len(calls) >= 2, "the run is long enough for a few reports"
    times, spheres, attempts = (np.array(column) for column in zip(*calls, strict=True))
    assert np.all(np.diff(times) >= 0.09)
    assert np.all(np.diff(spheres) >= 0) and np.all(np.diff(attempts) >= 0)
    assert spheres[-1] <= stats.sphere_count


def test_an_exception_from_progress_ends_a_threaded_run():
    def progress(spheres, attempts):
        raise RuntimeError(f"stop at {spheres}")

    with pytest.raises(RuntimeError, match="^stop at [0-9]+$"):
        rsapack.pack(box(60.0), 0.5, saturate=True, threads=2, progress=progress)


def test_ctrl_c_interrupts_a_threaded_run():
    # A real SIGINT, sent to a child in the middle of a threaded run of about a minute.
    returncode, out, err = interrupt_a_run(
        "rsapack.pack(rsapack.Domain(150.0, 150.0, 150.0, periodic=True), 0.5, saturate=True, threads=2)",
        after=1.0, timeout=60)
    assert returncode == 0, err
    assert out.startswith("interrupted after ")
    assert float(out.split()[-1]) < 5.0


def test_a_threaded_run_in_a_child_matches_one_here():
    # Another process, another thread count: the same bits.
    done = run_python("""
        import json
        import pairfold, rsapack, tallyfold
        result, stats = rsapack.pack(rsapack.Domain(14.0, 14.0, 14.0, periodic=True), 0.5, saturate=True,
                                     seed=4, threads=5)
        print(json.dumps([result.positions.tobytes().hex(), stats.attempted_insertions]))
    """)
    assert_exited_cleanly(done)
    positions, attempts = json.loads(done.stdout)
    expected = bits(1, seed=4, saturate=True)
    assert bytes.fromhex(positions) == expected[0] and attempts == expected[3][0]


def test_a_run_cut_short_is_the_start_of_the_full_run():
    # RSA's time order: the first k spheres of a saturated run are those of the same run stopped at k,
    # wherever k falls (early plain draws, the last ones, the voxel rounds), so that the centres come back
    # in the order they were placed, however the run keeps them meanwhile. An edge of 52 diameters: a
    # grid large enough for the packer to reorder its centres several times.
    full, _, attempts = rsapack.pack(box(52.0), 0.5, saturate=True, seed=12, threads=4, return_attempts=True)
    count = len(attempts)
    for cut in (count // 3, (count * 3) // 4, count - 5):
        result, _, cut_attempts = rsapack.pack(box(52.0), 0.5, saturate=True, seed=12, threads=4, max_spheres=cut,
                                               return_attempts=True)
        assert result.positions.tobytes() == full.positions[:cut].tobytes()
        assert cut_attempts.tobytes() == attempts[:cut].tobytes()
