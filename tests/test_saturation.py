"""rsapack.pack beyond the plain run: saturate, max_attempts, return_attempts, progress and interrupts.

Saturation is checked without the packer's bookkeeping: for equal spheres by the largest empty sphere
among the centres (the largest circumradius of their Delaunay tetrahedra, with periodic images or
mirror images at the walls), for unequal ones by a dense probe of candidate centres.
"""

import itertools
import textwrap
import time

import numpy as np
import pytest
from helpers import assert_exited_cleanly, run_python
from sanitizer_state import UNDER_ASAN

import pairfold  # noqa: F401  (registers Result, which pack returns)
import rsapack
import tallyfold  # noqa: F401  (registers Statistics, which pack returns)


def spatial():
    """scipy.spatial, imported when a check first needs it, after the packer has run.

    Importing it leaves objects that LeakSanitizer reports with stacks too short for a suppression
    that would not hide our own leaks, so the sanitizer run skips these checks; the packer itself
    still runs there.
    """
    if UNDER_ASAN:
        pytest.skip("scipy.spatial's import leaks under LeakSanitizer")
    import scipy.spatial

    return scipy.spatial


def lengths_of(domain):
    return np.array([domain.length_x, domain.length_y, domain.length_z])


def centre_region(domain, radius):
    """Where a centre of a sphere of `radius` may lie: [0, L) periodic, [r, L - r] closed."""
    lengths = lengths_of(domain)
    if domain.periodic:
        return np.zeros(3), lengths
    return np.full(3, radius), lengths - radius


def largest_empty_sphere(positions, domain, radius):
    """Radius of the largest sphere centred in the centre region that holds no centre.

    Its centre is a vertex of the Voronoi diagram, that is the circumcentre of a Delaunay
    tetrahedron. Periodic images stand in for the wrap; in a closed box, mirror images across the
    region's faces make those faces part of the diagram and are never nearer to a point of the
    region than the centre they mirror.
    """
    low, high = centre_region(domain, radius)
    lengths = lengths_of(domain)
    copies = []
    for choice in itertools.product(range(3), repeat=3):
        image = positions.copy()
        for axis, which in enumerate(choice):
            if which == 0:
                continue
            if domain.periodic:
                image[:, axis] += lengths[axis] if which == 1 else -lengths[axis]
            else:
                mirror = low[axis] if which == 1 else high[axis]
                image[:, axis] = 2.0 * mirror - image[:, axis]
        copies.append(image)
    points = np.concatenate(copies)
    margin = 4.0 * radius
    points = points[np.all((points > low - margin) & (points < high + margin), axis=1)]
    corners = points[spatial().Delaunay(points).simplices]
    edges = corners[:, 1:] - corners[:, :1]
    solvable = np.abs(np.linalg.det(edges)) > 1e-12
    offset = np.linalg.solve(edges[solvable], 0.5 * np.sum(edges[solvable] ** 2, axis=2)[..., None])[..., 0]
    centres = corners[solvable, 0] + offset
    inside = np.all((centres >= low) & (centres <= high), axis=1)
    return np.linalg.norm(offset, axis=1)[inside].max()


def largest_free_gap(result, domain, radius_min, radius_max, probes=400_000, seed=0):
    """Over random probe centres in the region: the largest distance to the nearest sphere surface."""
    low, high = centre_region(domain, radius_min)
    points = low + (high - low) * np.random.default_rng(seed).random((probes, 3))
    tree = spatial().cKDTree(result.positions, boxsize=lengths_of(domain) if domain.periodic else None)
    distance, index = tree.query(points, k=24, distance_upper_bound=radius_min + radius_max)
    radii = np.append(result.radii, 0.0)  # the index of a missing neighbour is N
    gap = np.where(np.isinf(distance), np.inf, distance - radii[index])
    return gap.min(axis=1).max()


def overlapping_pairs(result, domain):
    """Pairs of spheres closer than the sum of their radii (minimum image when periodic)."""
    tree = spatial().cKDTree(result.positions, boxsize=lengths_of(domain) if domain.periodic else None)
    pairs = tree.query_pairs(2.0 * result.radii.max(), output_type="ndarray")
    delta = result.positions[pairs[:, 0]] - result.positions[pairs[:, 1]]
    if domain.periodic:
        lengths = lengths_of(domain)
        delta -= lengths * np.round(delta / lengths)
    distance = np.linalg.norm(delta, axis=1)
    return pairs[distance < (result.radii[pairs[:, 0]] + result.radii[pairs[:, 1]]) * (1.0 - 1e-12)]


SATURATED = {
    "periodic equal": (rsapack.Domain(8.0, 7.0, 9.0, periodic=True), 0.5, 0.5),
    "closed equal": (rsapack.Domain(8.0, 7.0, 9.0, periodic=False), 0.5, 0.5),
    "periodic unequal": (rsapack.Domain(7.0, 7.0, 6.0, periodic=True), 0.35, 0.6),
    "closed unequal": (rsapack.Domain(7.0, 7.0, 6.0, periodic=False), 0.35, 0.6),
}


@pytest.fixture(scope="module", params=list(SATURATED))
def saturated(request):
    domain, radius_min, radius_max = SATURATED[request.param]
    result, stats, attempts = rsapack.pack(domain, radius_min, radius_max, saturate=True, seed=3,
                                           max_consecutive_rejections=1000, return_attempts=True)
    return domain, radius_min, radius_max, result, stats, attempts


def test_saturated_packing_has_no_room_left(saturated):
    domain, radius_min, radius_max, result, _, _ = saturated
    if radius_min == radius_max:
        # A centre closer than 2r to every placed centre fits nowhere.
        assert largest_empty_sphere(result.positions, domain, radius_min) < 2.0 * radius_min
    else:
        assert largest_free_gap(result, domain, radius_min, radius_max) < radius_min


def test_saturated_packing_has_no_overlaps_and_lies_in_the_box(saturated):
    domain, radius_min, radius_max, result, _, _ = saturated
    assert len(overlapping_pairs(result, domain)) == 0
    positions, radii = result.positions, result.radii
    assert np.all((radii >= radius_min) & (radii <= radius_max))
    if domain.periodic:
        assert np.all((positions >= 0.0) & (positions < lengths_of(domain)))
    else:
        assert np.all((positions - radii[:, None] >= 0.0) & (positions + radii[:, None] <= lengths_of(domain)))


def test_a_plain_run_of_the_same_seed_leaves_room(saturated):
    # The saturation test above can fail: the plain run it goes on from is not saturated.
    domain, radius_min, radius_max, _, stats, _ = saturated
    plain, plain_stats = rsapack.pack(domain, radius_min, radius_max, seed=3, max_consecutive_rejections=1000)
    assert plain_stats.sphere_count < stats.sphere_count
    if radius_min == radius_max:
        assert largest_empty_sphere(plain.positions, domain, radius_min) > 2.0 * radius_min
    else:
        assert largest_free_gap(plain, domain, radius_min, radius_max) > radius_min


def test_attempts_array_describes_the_run(saturated):
    _, _, _, result, stats, attempts = saturated
    assert attempts.dtype == np.int64 and attempts.shape == result.radii.shape
    assert attempts[0] >= 1 and np.all(np.diff(attempts) > 0)
    assert attempts[-1] <= stats.attempted_insertions
    assert stats.attempted_insertions == stats.accepted_insertions + stats.rejected_insertions
    assert stats.accepted_insertions == stats.sphere_count == len(result.radii)
    assert stats.consecutive_rejections == stats.attempted_insertions - attempts[-1]


def test_same_seed_same_saturated_packing():
    domain, radius_min, radius_max = SATURATED["closed unequal"]
    runs = [rsapack.pack(domain, radius_min, radius_max, saturate=True, seed=seed, return_attempts=True)
            for seed in (8, 8, 9)]
    (first, first_stats, first_attempts), (again, again_stats, again_attempts), (other, _, _) = runs
    np.testing.assert_array_equal(first.positions, again.positions)
    np.testing.assert_array_equal(first.radii, again.radii)
    np.testing.assert_array_equal(first_attempts, again_attempts)
    assert first_stats.attempted_insertions == again_stats.attempted_insertions
    assert not np.array_equal(first.positions[:10], other.positions[:10])


def test_plain_attempts_array_matches_the_counters():
    domain = rsapack.Domain(6.0, 6.0, 6.0, periodic=True)
    result, stats, attempts = rsapack.pack(domain, 0.4, 0.6, seed=2, return_attempts=True)
    plain, _ = rsapack.pack(domain, 0.4, 0.6, seed=2)
    np.testing.assert_array_equal(result.positions, plain.positions)  # asking for them changes nothing
    assert attempts[0] == 1  # the first candidate always fits
    assert attempts[-1] == stats.attempted_insertions - stats.consecutive_rejections
    assert np.all(np.diff(attempts) > 0)


def test_attempts_counted_in_the_voxel_phase_are_plain_attempts():
    # The same kinetics two ways: plain runs stopped at T attempts, and saturating runs whose
    # voxel phase starts long before T, counted up to T from their attempt arrays. Means over
    # seeds agree within their standard errors if the skipped attempts are counted right.
    domain = rsapack.Domain(5.0, 5.0, 5.0, periodic=True)
    horizon = 100_000
    seeds = range(40)
    plain = [rsapack.pack(domain, 0.5, 0.5, seed=s, max_attempts=horizon, max_consecutive_rejections=10**9)[1]
             .sphere_count for s in seeds]
    voxel = [np.count_nonzero(rsapack.pack(domain, 0.5, 0.5, seed=s, saturate=True, max_consecutive_rejections=20,
                                           return_attempts=True)[2] <= horizon) for s in seeds]
    error = np.hypot(np.std(plain), np.std(voxel)) / np.sqrt(len(seeds))
    assert abs(np.mean(plain) - np.mean(voxel)) < 4.0 * error
    # A saturated run of this box holds clearly more spheres than there are at T.
    assert np.mean(voxel) + 2 < np.mean(
        [rsapack.pack(domain, 0.5, 0.5, seed=s, saturate=True)[1].sphere_count for s in seeds[:8]])


@pytest.mark.parametrize("saturate", [False, True])
def test_max_attempts_stops_the_run_on_the_count(saturate):
    domain = rsapack.Domain(6.0, 6.0, 6.0, periodic=False)
    options = {"seed": 5, "saturate": saturate, "max_consecutive_rejections": 200, "return_attempts": True}
    full, _, full_attempts = rsapack.pack(domain, 0.5, 0.5, **options)
    limit = int(full_attempts[len(full_attempts) * 2 // 3]) + 7
    cut, cut_stats, cut_attempts = rsapack.pack(domain, 0.5, 0.5, max_attempts=limit, **options)
    assert cut_stats.attempted_insertions == limit
    count = cut_stats.sphere_count
    # The cut run is the start of the full one.
    np.testing.assert_array_equal(cut_attempts, full_attempts[:count])
    np.testing.assert_array_equal(cut.positions, full.positions[:count])
    assert full_attempts[count] > limit
    assert cut_stats.consecutive_rejections == limit - cut_attempts[-1]


def test_max_attempts_zero_gives_an_empty_packing():
    result, stats = rsapack.pack(rsapack.Domain(5.0, 5.0, 5.0, periodic=True), 0.5, 0.5, saturate=True,
                                 max_attempts=0)
    assert result.radii.shape == (0,) and stats.attempted_insertions == 0


@pytest.mark.parametrize("periodic", [True, False])
def test_saturating_a_box_one_sphere_wide(periodic):
    result, stats = rsapack.pack(rsapack.Domain(1.0, 1.0, 1.0, periodic=periodic), 0.5, 0.5, saturate=True,
                                 max_consecutive_rejections=5)
    assert stats.sphere_count == 1


@pytest.mark.parametrize(("lengths", "radius_min"), [
    ((10.0, 10.0, 1.0), 0.5), ((1.0, 10.0, 10.0), 0.5), ((10.0, 1.0, 1.0), 0.5),
    ((10.0, 10.0, 1.0), 0.3), ((10.0, 1.0, 1.0), 0.3),
], ids=["slab z", "slab x", "rod x", "unequal slab z", "unequal rod x"])
def test_saturating_a_closed_box_one_diameter_thin(lengths, radius_min):
    # Equal spheres: zero-width centre range on one or two axes, every centre in the middle there.
    # Unequal: only the largest radius is pinned.
    domain = rsapack.Domain(*lengths, periodic=False)
    result, _ = rsapack.pack(domain, radius_min, 0.5, seed=1, saturate=True)
    assert len(overlapping_pairs(result, domain)) == 0
    assert largest_free_gap(result, domain, radius_min, 0.5) < radius_min


def test_a_saturating_run_hands_over_without_waiting_for_the_rejection_limit():
    # One sphere fills the box; the plain phase would wait for 2**64 - 1 rejections in a row.
    code = textwrap.dedent("""
        import rsapack
        result, stats = rsapack.pack(rsapack.Domain(1.0, 1.0, 1.0, True), 0.5, 0.5, saturate=True,
                                     max_consecutive_rejections=2**64 - 1)
        print(stats.sphere_count)
    """)
    completed = run_python(code, timeout=60)
    assert_exited_cleanly(completed)
    assert completed.stdout.split() == ["1"]


def test_saturating_from_the_first_rejection():
    # A voxel phase that starts in a nearly empty box: unequal spheres in a closed box also take
    # plain attempts while the live voxels are wider than the centre range of the largest radius.
    domain = rsapack.Domain(5.0, 6.0, 5.0, periodic=False)
    result, stats = rsapack.pack(domain, 0.3, 0.7, saturate=True, max_consecutive_rejections=1, seed=1)
    assert len(overlapping_pairs(result, domain)) == 0
    assert largest_free_gap(result, domain, 0.3, 0.7) < 0.3


def test_progress_reports_growing_counts_at_most_ten_times_a_second():
    calls = []

    def progress(spheres, attempts):
        calls.append((spheres, attempts))

    # The whole run bounds the count: the time a callback sees varies with the machine's load (a late
    # call makes the next look early), the time the run takes does not shorten.
    start = time.monotonic()
    _, stats = rsapack.pack(rsapack.Domain(40.0, 40.0, 40.0, periodic=True), 0.5, 0.5, progress=progress)
    elapsed = time.monotonic() - start
    assert len(calls) >= 2, "the run is long enough for a few reports"
    assert len(calls) <= elapsed / 0.1 + 1
    spheres, attempts = (np.array(column) for column in zip(*calls, strict=True))
    assert np.all(np.diff(spheres) >= 0) and np.all(np.diff(attempts) > 0)
    assert spheres[-1] <= stats.sphere_count and attempts[-1] <= stats.attempted_insertions


def test_an_exception_from_progress_ends_the_run():
    def progress(spheres, attempts):
        raise RuntimeError(f"stop at {spheres}")

    with pytest.raises(RuntimeError, match="^stop at [0-9]+$"):
        rsapack.pack(rsapack.Domain(200.0, 200.0, 200.0, periodic=True), 0.5, 0.5, progress=progress)


@pytest.mark.parametrize("options", [{"progress": 3}, {"max_attempts": -1}, {"max_attempts": 2.5}])
def test_bad_new_options_raise_type_error(options):
    with pytest.raises(TypeError):
        rsapack.pack(rsapack.Domain(5.0, 5.0, 5.0, periodic=True), 0.5, 0.5, **options)


@pytest.mark.parametrize("saturate", [False, True])
def test_a_signal_interrupts_a_long_run(saturate):
    # Without the interrupt the run would go on for hours; a handler raising KeyboardInterrupt stands
    # in for Ctrl-C. Run in a child: a run that ignored the signal would otherwise hang the suite.
    script = textwrap.dedent(f"""
        import signal, time
        import pairfold, rsapack, tallyfold

        def interrupt(signum, frame):
            raise KeyboardInterrupt

        signal.signal(signal.SIGALRM, interrupt)
        signal.setitimer(signal.ITIMER_REAL, 0.5)
        start = time.monotonic()
        try:
            rsapack.pack(rsapack.Domain(2000.0, 2000.0, 2000.0, periodic=True), 0.5, 0.5, saturate={saturate},
                         max_consecutive_rejections=10**9)
        except KeyboardInterrupt:
            print("interrupted after", round(time.monotonic() - start, 3))
    """)
    done = run_python(script)
    assert_exited_cleanly(done)
    assert done.stdout.startswith("interrupted after ")
    assert float(done.stdout.split()[-1]) < 5.0
