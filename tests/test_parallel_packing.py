"""rsapack.pack with threads: the same packing for every thread count, saturated, with RSA's statistics.

Saturation is checked with the independent checks of test_saturation.py (the largest empty sphere among
the centres), the packing fraction against the published saturation value, and the attempt counts
against the sequential packer's kinetics.
"""

import hashlib
import json
import time
from types import SimpleNamespace

import numpy as np
import pytest
from helpers import INTERRUPTED_WITHIN, assert_exited_cleanly, interrupt_a_run, run_python
from sanitizer_state import UNDER_ASAN, UNDER_TSAN
from test_saturation import SATURATED, extremes, largest_empty_sphere, largest_free_gap, overlapping_pairs

import pairfold  # noqa: F401  (registers Result, which pack returns)
import rsapack
import tallyfold  # noqa: F401  (registers Statistics, which pack returns)

pytestmark = pytest.mark.threads

# Saturated equal spheres in three dimensions (Zhang and Torquato, 2013).
SATURATION_FRACTION = 0.38413

COUNTERS = ("attempted_insertions", "accepted_insertions", "rejected_insertions", "consecutive_rejections",
            "sphere_count", "packing_fraction_simulator", "packing_fraction_geometry", "radius_min",
            "radius_max", "radius_mean", "radius_median", "radius_std")


def box(edge, periodic=True):
    return rsapack.Domain(edge, edge, edge, periodic=periodic)


def bits(threads, edge=14.0, domain=None, sizes=None, **options):
    """Everything a threaded run returns but its run time, as bytes and numbers."""
    result, stats, attempts = rsapack.pack(domain or box(edge), **(sizes or {"radius_min": 0.5}), threads=threads,
                                           return_attempts=True, **options)
    return (result.positions.tobytes(), result.radii.tobytes(), attempts.tobytes(),
            [getattr(stats, name) for name in COUNTERS])


@pytest.mark.parametrize("options", [
    {"saturate": True, "seed": 4},
    {"saturate": True, "seed": 5, "max_spheres": 1000},
    {"saturate": True, "seed": 6, "max_attempts": 10**13},
    {"seed": 7, "max_consecutive_rejections": 3000},
    {"seed": 8, "edge": 25.0, "saturate": True},
    {"seed": 12, "domain": rsapack.Domain(14.0, 12.0, 15.0, periodic=False), "saturate": True},
    {"seed": 13, "domain": rsapack.Domain(14.0, 12.0, 15.0, periodic=False), "max_consecutive_rejections": 2000},
    {"seed": 14, "domain": rsapack.Domain(20.0, 1.0, 20.0, periodic=False), "saturate": True},
    {"seed": 15, "sizes": {"radius_min": 0.3, "radius_max": 0.5}, "saturate": True},
    {"seed": 16, "sizes": {"radius_min": 0.3, "radius_max": 0.5}, "domain": box(12.0, periodic=False),
     "saturate": True},
    {"seed": 17, "sizes": {"radii": [0.5, 0.25], "weights": [1, 3]}, "saturate": True},
    {"seed": 18, "sizes": {"radii": [0.1, 0.25, 0.5], "weights": [10, 3, 1]},
     "domain": rsapack.Domain(7.0, 6.0, 6.0, periodic=False), "saturate": True},
    {"seed": 19, "sizes": {"radius_min": 0.1, "radius_max": 0.5}, "edge": 5.0, "saturate": True},
    {"seed": 20, "sizes": {"radius_min": 0.2, "radius_max": 0.5}, "max_consecutive_rejections": 2000},
    {"seed": 21, "sizes": {"radii": [0.3, 0.5]}, "domain": box(12.0, periodic=False), "max_attempts": 10**9,
     "saturate": True},
    {"seed": 22, "sizes": {"radius_min": 0.3, "radius_max": 0.5}, "domain": rsapack.Domain(10.0, 10.0, 1.0, False),
     "saturate": True},
    {"seed": 24, "sizes": {"radii": [0.1, 0.5], "weights": [1e-5, 1.0]}, "edge": 3.0, "saturate": True},
], ids=["saturated", "max_spheres", "max_attempts", "rejections", "larger", "closed", "closed rejections",
        "closed slab", "spread", "closed spread", "binary", "closed ternary", "wide spread", "spread rejections",
        "closed binary max_attempts", "spread in a slab one largest sphere thin", "rare smallest radius"])
def test_every_thread_count_gives_the_same_packing(options):
    expected = bits(1, **options)
    assert len(expected[2]) > 0
    for threads in (2, 3, 8):
        assert bits(threads, **options) == expected


# Threaded packings recorded before the layers of coarser grids for a wide
# spread of radii: those must change no bit. Radii just past the spread that
# takes layers (2.5 radius_min) up to 3 radius_min once gathered more
# spheres than the voxels' stencil for their fit bounds, which then came out
# lower: other shares, other packings. Columns: box (periodic), sizes,
# options, SHA-256 prefix of positions, radii and attempts' bytes, attempted
# insertions, sphere count, packing_fraction_simulator as float.hex().
RECORDED_THREADED = [
    ((5.0, 5.0, 5.0, True), {"radius_min": 0.2, "radius_max": 0.50000002},
     {"seed": 3, "max_consecutive_rejections": 500}, "4bd812ffcb3e06a4", 15967, 415, "0x1.45ef38ae6bad4p-2"),
    ((5.0, 5.0, 5.0, False), {"radius_min": 0.2, "radius_max": 0.50000002}, {"seed": 1, "saturate": True},
     "aeb0e7b84d37b90e", 19685683053241984, 855, "0x1.b986e4af008bfp-2"),
    ((5.0, 5.0, 5.0, True), {"radius_min": 0.2, "radius_max": 0.58}, {"seed": 2, "saturate": True},
     "88aa9c05e7ebf47e", 2**64 - 1, 861, "0x1.f3b48be17d77ep-2"),
    ((5.0, 4.0, 4.5, False), {"radii": [0.1, 0.28], "weights": [3.0, 1.0]}, {"seed": 14, "saturate": True},
     "91d6b47846dc9efc", 8856623125145694077, 6996, "0x1.9a4fd7e148d21p-2"),
    ((5.0, 5.0, 5.0, True), {"radius_min": 0.15, "radius_max": 0.45}, {"seed": 1, "saturate": True},
     "31c826c62acd770e", 2**64 - 1, 2051, "0x1.fa65912726e53p-2"),
    ((4.0, 4.0, 4.0, False), {"radius_min": 0.1, "radius_max": 0.5}, {"seed": 2, "saturate": True},
     "3cd9ea0524474318", 2**64 - 1, 3127, "0x1.fe7b8888c6a20p-2"),
    ((5.0, 5.0, 5.0, True), {"radii": [0.1, 0.2, 0.4, 0.8], "weights": [20.0, 5.0, 2.0, 1.0]},
     {"seed": 16, "saturate": True}, "8b4df8d77f2cd59b", 98595300646261, 10266, "0x1.ace5d660cd5a3p-2"),
]


@pytest.mark.parametrize("lengths, sizes, options, digest, attempted, count, simulator", RECORDED_THREADED,
                         ids=["spread 2.5+ rejections", "closed spread 2.5+", "spread 2.9", "closed binary 2.8",
                              "spread 3", "closed spread 5", "quaternary doubling"])
def test_threaded_runs_reproduce_recorded_packings(lengths, sizes, options, digest, attempted, count, simulator):
    result, stats, attempts = rsapack.pack(rsapack.Domain(*lengths), **sizes, threads=3, return_attempts=True,
                                           **options)
    found = hashlib.sha256(result.positions.tobytes() + result.radii.tobytes() + attempts.tobytes()).hexdigest()
    assert (found[:16], stats.attempted_insertions, stats.sphere_count) == (digest, attempted, count)
    assert stats.packing_fraction_simulator.hex() == simulator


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


@pytest.mark.parametrize("lengths", [(11.0, 9.0, 12.0), (10.0, 10.0, 1.0), (10.0, 1.0, 1.0), (1.0, 1.0, 1.0),
                                     (10.0, 10.0, 1.5)],
                         ids=["box", "slab one diameter thin", "rod", "one sphere", "thin slab"])
def test_threaded_packing_of_a_closed_box_is_saturated(lengths):
    domain = rsapack.Domain(*lengths, periodic=False)
    result, stats = rsapack.pack(domain, 0.5, saturate=True, seed=21, threads=3)
    assert len(overlapping_pairs(result, domain)) == 0
    # Every sphere wholly inside the box, so every centre in [r, L - r].
    assert np.all((result.positions >= 0.5) & (result.positions <= np.array(lengths) - 0.5))
    if min(lengths) > 2.0:
        assert largest_empty_sphere(result.positions, domain, 0.5) < 1.0
    # The probes see the thin boxes' zero-width centre ranges too.
    assert largest_free_gap(result, domain, 0.5, 0.5) < 0.5


def test_threaded_attempts_end_at_the_last_placement(saturated):
    _, _, stats, attempts = saturated
    assert np.all(np.diff(attempts) > 0) and attempts[0] >= 1
    assert attempts[-1] == stats.attempted_insertions and stats.consecutive_rejections == 0
    assert stats.accepted_insertions == stats.sphere_count == len(attempts)
    assert stats.rejected_insertions == stats.attempted_insertions - stats.sphere_count


@pytest.mark.parametrize("case", [name for name in SATURATED if name != "periodic wider"])
def test_threaded_packing_of_any_size_distribution_is_saturated(case):
    # The sequential packer's saturation cases, on threads; the probes look for room for a sphere of the
    # smallest radius.
    domain, sizes = SATURATED[case]
    radius_min, radius_max = extremes(sizes)
    result, stats = rsapack.pack(domain, **sizes, saturate=True, seed=23, threads=3)
    assert len(overlapping_pairs(result, domain)) == 0
    lengths = np.array([domain.length_x, domain.length_y, domain.length_z])
    if domain.periodic:
        assert np.all((result.positions >= 0.0) & (result.positions < lengths))
    else:
        radii = result.radii[:, None]
        assert np.all((result.positions >= radii) & (result.positions <= lengths - radii))
    if "radii" in sizes:
        assert set(np.unique(result.radii)) <= set(sizes["radii"])
    else:
        assert radius_min <= result.radii.min() and result.radii.max() <= radius_max
    assert largest_free_gap(result, domain, radius_min, radius_max) < radius_min
    assert stats.consecutive_rejections == 0


@pytest.mark.parametrize("periodic", [True, False], ids=["periodic", "closed"])
def test_a_mixture_whose_smallest_radius_is_rare_saturates_in_little_memory(periodic):
    # Where only the smallest radius fits, a voxel is drawn in 10^5 times less often than where the largest
    # does; halved as often as those, such voxels would multiply about eightfold a round, past 4 GiB in this
    # box. The child runs with 2 GiB of address space (the sanitizer runtimes reserve far more for themselves).
    done = run_python("""
        import json, resource, sys
        if sys.argv[1] == "limit":
            resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        import pairfold, rsapack, tallyfold
        domain = rsapack.Domain(4.0, 4.0, 4.0, periodic=sys.argv[2] == "periodic")
        result, stats = rsapack.pack(domain, radii=[0.1, 0.5], weights=[1e-5, 1.0], saturate=True, seed=1,
                                     threads=2)
        print(json.dumps([result.positions.tolist(), result.radii.tolist(), stats.consecutive_rejections]))
    """, "none" if UNDER_ASAN or UNDER_TSAN else "limit", "periodic" if periodic else "closed")
    assert_exited_cleanly(done)
    positions, radii, consecutive = json.loads(done.stdout)
    result = SimpleNamespace(positions=np.array(positions), radii=np.array(radii))
    domain = box(4.0, periodic)
    assert set(np.unique(result.radii)) == {0.1, 0.5}, "the pockets the large spheres leave take small ones"
    assert len(overlapping_pairs(result, domain)) == 0
    if not periodic:
        assert np.all((result.positions >= result.radii[:, None]) & (result.positions <= 4.0 - result.radii[:, None]))
    assert largest_free_gap(result, domain, 0.1, 0.5) < 0.1
    assert consecutive == 0


@pytest.mark.skipif(UNDER_ASAN or UNDER_TSAN, reason="the sanitizer runtimes reserve more address space than the limit")
def test_a_packing_too_large_for_the_memory_raises_memory_error_that_says_so():
    # Radii fifty times apart: the grid for the smallest radius alone needs about 4 GB. The run's refused
    # allocation once reached the caller as MemoryError("std::bad_alloc").
    done = run_python("""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        import pairfold, rsapack, tallyfold
        try:
            rsapack.pack(rsapack.Domain(12.0, 12.0, 12.0, periodic=True), 0.01, 0.5, saturate=True, threads=2)
        except MemoryError as error:
            print(error)
        _, stats = rsapack.pack(rsapack.Domain(6.0, 6.0, 6.0, periodic=True), 0.5, saturate=True, threads=2)
        print(stats.sphere_count > 0)
    """)
    assert_exited_cleanly(done)
    assert done.stdout.splitlines() == [
        "not enough memory for this packing: the box holds too many spheres of the smallest radius for this "
        "machine.", "True"]


# Sizes whose saturated fraction and kinetics on threads must match sequential addition's.
DISTRIBUTIONS = {
    "closed equal": (box(7.0, periodic=False), {"radius_min": 0.5}),
    "periodic spread": (box(7.0), {"radius_min": 0.3, "radius_max": 0.5}),
    "closed binary": (box(7.0, periodic=False), {"radii": [0.3, 0.5], "weights": [2, 1]}),
}


@pytest.mark.parametrize("case", list(DISTRIBUTIONS))
def test_saturated_fraction_matches_sequential_addition(case):
    # Walls and sizes move the fraction: the sequential packer's mean over seeds is the reference.
    # The sphere count and the mean radius follow the composition, which the voxel draws' radius cut and
    # thinning must leave as sequential addition makes it.
    domain, sizes = DISTRIBUTIONS[case]

    def saturated(**threads):
        runs = [rsapack.pack(domain, **sizes, saturate=True, seed=seed, **threads)[1] for seed in range(40)]
        return np.array([[stats.packing_fraction_geometry, stats.sphere_count, stats.radius_mean]
                         for stats in runs])

    sequential, threaded = saturated(), saturated(threads=2)
    error = np.hypot(sequential.std(axis=0, ddof=1), threaded.std(axis=0, ddof=1)) / np.sqrt(40)
    assert np.all(np.abs(sequential.mean(axis=0) - threaded.mean(axis=0)) <= np.maximum(3.0 * error, 1e-12))


@pytest.mark.parametrize("case", list(DISTRIBUTIONS))
@pytest.mark.parametrize("attempts", [2_000, 200_000])
def test_kinetics_of_any_size_distribution_follow_plain_addition(case, attempts):
    # Spheres and their volume within the first `attempts` attempts, sequential plain draws against
    # threaded counted ones (the voxel draws' radii and thinning included).
    domain, sizes = DISTRIBUTIONS[case]
    seeds = 40

    def counted(**threads):
        runs = [rsapack.pack(domain, **sizes, seed=seed, max_attempts=attempts, saturate=True, **threads)
                for seed in range(seeds)]
        return (np.array([stats.sphere_count for _, stats in runs]),
                np.array([stats.packing_fraction_geometry for _, stats in runs]))

    for sequential, threaded in zip(counted(), counted(threads=2), strict=True):
        error = np.hypot(np.std(sequential, ddof=1), np.std(threaded, ddof=1)) / np.sqrt(seeds)
        assert abs(np.mean(sequential) - np.mean(threaded)) <= max(4.0 * error, 0.5 * np.mean(sequential) / seeds)


def test_saturated_fraction_matches_the_published_value():
    fractions = np.array([rsapack.pack(box(11.0), 0.5, saturate=True, seed=seed, threads=2)[1]
                          .packing_fraction_geometry for seed in range(40)])
    error = fractions.std(ddof=1) / np.sqrt(len(fractions))
    assert abs(fractions.mean() - SATURATION_FRACTION) < 3.0 * error


@pytest.mark.parametrize(("attempts", "periodic"), [(600, True), (20_000, True), (200_000, True),
                                                    (20_000, False), (200_000, False)])
def test_attempt_counts_follow_plain_addition(attempts, periodic):
    # Spheres placed within the first `attempts` attempts: the sequential packer's plain draws and the
    # threaded packer's counted ones (plain, then voxel draws standing for the attempts they skip) must
    # agree in distribution.
    edge, seeds = 8.0, 40
    domain = box(edge, periodic)
    sequential = [rsapack.pack(domain, 0.5, seed=seed, max_attempts=attempts, saturate=True)[1].sphere_count
                  for seed in range(seeds)]
    threaded = [rsapack.pack(domain, 0.5, seed=seed, max_attempts=attempts, saturate=True,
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


@pytest.mark.parametrize(("domain", "sizes"), [
    (box(50.0), {"radius_min": 0.5}),
    (box(30.0, periodic=False), {"radii": [0.25, 0.5], "weights": [3, 1]}),
], ids=["periodic equal", "closed binary"])
def test_progress_reports_with_threads(domain, sizes):
    calls = []

    def progress(spheres, attempts):
        calls.append((time.monotonic(), spheres, attempts))

    _, stats = rsapack.pack(domain, **sizes, saturate=True, threads=2, progress=progress)
    assert len(calls) >= 2, "the run is long enough for a few reports"
    times, spheres, attempts = (np.array(column) for column in zip(*calls, strict=True))
    assert np.all(np.diff(times) >= 0.09)
    assert np.all(np.diff(spheres) >= 0) and np.all(np.diff(attempts) >= 0)
    assert spheres[-1] <= stats.sphere_count


@pytest.mark.parametrize("sizes", [{"radius_min": 0.5}, {"radius_min": 0.3, "radius_max": 0.5}],
                         ids=["equal", "spread"])
def test_a_slow_progress_callback_leaves_a_threaded_run_its_time(sizes):
    # The calling thread reports between the items of long work: were the interval counted from the
    # call's start, a callback slower than it would be called again at once and take the run over.
    calls = []

    def progress(spheres, attempts):
        start = time.monotonic()
        time.sleep(0.15)
        calls.append((start, time.monotonic()))

    rsapack.pack(box(40.0, periodic=False), **sizes, saturate=True, seed=3, threads=3, progress=progress)
    assert len(calls) >= 2, "the run is long enough for a few reports"
    assert min(later[0] - earlier[1] for earlier, later in zip(calls, calls[1:])) >= 0.09


def test_an_exception_from_progress_ends_a_threaded_run():
    def progress(spheres, attempts):
        raise RuntimeError(f"stop at {spheres}")

    with pytest.raises(RuntimeError, match="^stop at [0-9]+$"):
        rsapack.pack(box(60.0), 0.5, saturate=True, threads=2, progress=progress)


@pytest.mark.parametrize("arguments", [
    "rsapack.Domain(150.0, 150.0, 150.0, periodic=True), 0.5",
    "rsapack.Domain(120.0, 120.0, 120.0, periodic=False), radii=[0.25, 0.5]",
    # Each test looks a hundred radii_min far: a batch's tests take minutes.
    "rsapack.Domain(1.0, 1.0, 1.0, periodic=True), 0.005, 0.5",
    "rsapack.Domain(1.0, 1.0, 1.0, periodic=False), 0.01, 0.5",
], ids=["periodic equal", "closed binary", "periodic spread of 100", "closed spread of 50"])
def test_ctrl_c_interrupts_a_threaded_run(arguments):
    # A real SIGINT, sent to a child in the middle of a threaded run of about a minute.
    returncode, out, err = interrupt_a_run(f"rsapack.pack({arguments}, saturate=True, threads=2)",
                                           after=1.0, timeout=60)
    assert returncode == 0, err
    assert out.startswith("interrupted after ")
    assert float(out.split()[-1]) < INTERRUPTED_WITHIN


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


@pytest.fixture(scope="module")
def full_run():
    # A saturated run of about 6 000 spheres in batches of 4096 candidates (several chunks of work each): its
    # attempt record tells where any limit ends the same run, every count below 2**53, so exact as floats.
    result, _, attempts = rsapack.pack(box(20.0), 0.5, saturate=True, seed=31, threads=3, return_attempts=True)
    assert attempts[-1] < 2**53
    return result.positions, attempts.astype(np.int64)


def assert_start_of_full_run(result, placed, full_run, count):
    """The run placed the full run's first `count` spheres, where and when the full run did."""
    positions, attempts = full_run
    assert placed.tobytes() == attempts[:count].astype(np.float64).tobytes()
    assert result.positions.tobytes() == positions[:count].tobytes()


def limits_within(attempts):
    """Spheres k spread over the run (the plain batches, the first voxel rounds, the last spheres)."""
    return sorted({1, 2, 100, 1000, len(attempts) // 2, (len(attempts) * 9) // 10, len(attempts) - 30,
                   len(attempts) - 2})


@pytest.mark.parametrize("threads", [1, 3, 8])
def test_an_attempt_limit_ends_a_threaded_run_where_sequential_addition_does(full_run, threads):
    # Stopped at A attempts, the run holds the spheres the full run placed within A attempts, and has
    # made exactly A: with A on a placement, just before it and far between two placements.
    positions, attempts = full_run
    for k in limits_within(attempts):
        previous = attempts[k - 1] if k > 0 else 0
        for limit in (attempts[k] - 1, attempts[k], previous + (attempts[k] - previous) // 2):
            if limit < 1:
                continue
            result, stats, placed = rsapack.pack(box(20.0), 0.5, saturate=True, seed=31, threads=threads,
                                                 max_attempts=int(limit), return_attempts=True)
            expected = int(np.searchsorted(attempts, limit, side="right"))
            assert stats.attempted_insertions == limit
            assert stats.sphere_count == expected
            assert_start_of_full_run(result, placed, full_run, expected)


@pytest.mark.parametrize("threads", [1, 3, 8])
def test_rejections_in_a_row_end_a_threaded_run_where_sequential_addition_does(full_run, threads):
    # Without saturate the same candidates come, and the run ends at the first placement preceded by
    # at least R rejections in a row, after the last placement before it and R attempts more.
    positions, attempts = full_run
    runs = np.diff(attempts, prepend=0) - 1  # the rejections before each placement
    for k in limits_within(attempts):
        for limit in (runs[k], runs[k] + 1):
            if limit < 1:
                continue
            result, stats, placed = rsapack.pack(box(20.0), 0.5, seed=31, threads=threads,
                                                 max_consecutive_rejections=int(limit), return_attempts=True)
            ended = np.flatnonzero(runs >= limit)
            expected = int(ended[0]) if len(ended) else len(attempts)
            last = attempts[expected - 1] if expected > 0 else 0
            assert stats.sphere_count == expected
            assert stats.attempted_insertions == last + limit
            assert stats.consecutive_rejections == limit
            assert_start_of_full_run(result, placed, full_run, expected)


@pytest.mark.parametrize("threads", [1, 3, 8])
def test_the_first_of_two_limits_ends_a_threaded_run(full_run, threads):
    # Without saturate, with both R rejections in a row and A attempts allowed, the run ends at whichever
    # comes first: A attempts, or R attempts after the last placement before the first run of R rejections.
    # In the voxel rounds one candidate's skipped attempts may pass both at once.
    positions, attempts = full_run
    runs = np.diff(attempts, prepend=0) - 1  # the rejections before each placement
    for k in limits_within(attempts):
        rejections = int(runs[k])
        if rejections < 1:
            continue
        ended = np.flatnonzero(runs >= rejections)
        first = int(ended[0])
        run_end = int(attempts[first - 1] if first > 0 else 0) + rejections
        for limit in (run_end - 1, run_end, run_end + 1, int(attempts[first]), int(attempts[first]) + 10**6):
            result, stats, placed = rsapack.pack(box(20.0), 0.5, seed=31, threads=threads, max_attempts=limit,
                                                 max_consecutive_rejections=rejections, return_attempts=True)
            end = min(limit, run_end)
            expected = int(np.searchsorted(attempts, end, side="right"))
            last = attempts[expected - 1] if expected > 0 else 0
            assert stats.attempted_insertions == end
            assert stats.consecutive_rejections == end - last
            assert stats.sphere_count == expected
            assert_start_of_full_run(result, placed, full_run, expected)
