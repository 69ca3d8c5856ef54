"""rsapack.pack beyond the plain run: saturate, max_attempts, return_attempts, progress and interrupts.

Saturation is checked without the packer's bookkeeping: for equal spheres by the largest empty sphere
among the centres (the largest circumradius of their Delaunay tetrahedra, with periodic images or
mirror images at the walls), for unequal ones by a dense probe of candidate centres.
"""

import hashlib
import itertools
import json
import textwrap
import threading
import time

import numpy as np
import pytest
from helpers import INTERRUPTED_WITHIN, assert_exited_cleanly, interrupt_a_run, run_python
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


def images_around(positions, domain, low, high):
    """The centres with their 26 neighbouring copies: periodic images, or in a closed box mirror images
    across the faces of the centre region [low, high], in the order of itertools.product(range(3), repeat=3)."""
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
    return np.concatenate(copies)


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
    points = images_around(positions, domain, low, high)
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
    """Over random probe centres in the region: the largest distance to the nearest sphere surface.

    The spheres are taken in classes of radii at most two apart (with a wide spread, a large sphere's
    surface may be nearer than many small spheres' centres). In each class a probe looks at its nearest
    centres up to radius_min + the class's largest radius away, as many as it takes for the farthest of
    them to be too far to hold a nearer surface than the ones seen.
    """
    low, high = centre_region(domain, radius_min)
    points = low + (high - low) * np.random.default_rng(seed).random((probes, 3))
    gap = np.full(len(points), np.inf)
    top = radius_max
    while top >= radius_min:
        members = (result.radii <= top) & (result.radii > top / 2)
        if np.any(members):
            tree = spatial().cKDTree(result.positions[members],
                                     boxsize=lengths_of(domain) if domain.periodic else None)
            radii = np.append(result.radii[members], 0.0)  # the index of a missing neighbour is N
            open_probes = np.arange(len(points))
            neighbours = 24
            while len(open_probes):
                distance, index = tree.query(points[open_probes], k=neighbours,
                                             distance_upper_bound=radius_min + top)
                near = np.where(np.isinf(distance), np.inf, distance - radii[index]).min(axis=1)
                gap[open_probes] = np.minimum(gap[open_probes], near)
                # A centre beyond the last one seen lies at least that far, its surface at least
                # that distance minus `top`: probes where that could be nearer look again, farther.
                open_probes = open_probes[distance[:, -1] - top < np.minimum(gap[open_probes], radius_min)]
                neighbours *= 2
        top /= 2
    return gap.max()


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


def uniform(radius_min, radius_max):
    return {"radius_min": radius_min, "radius_max": radius_max}


def mixture(radii, weights):
    return {"radii": radii, "weights": weights}


def extremes(sizes):
    """The smallest and the largest radius pack may draw with these size arguments."""
    if "radii" in sizes:
        return min(sizes["radii"]), max(sizes["radii"])
    return sizes["radius_min"], sizes["radius_max"]


SATURATED = {
    "periodic equal": (rsapack.Domain(8.0, 7.0, 9.0, periodic=True), uniform(0.5, 0.5)),
    "closed equal": (rsapack.Domain(8.0, 7.0, 9.0, periodic=False), uniform(0.5, 0.5)),
    "periodic unequal": (rsapack.Domain(7.0, 7.0, 6.0, periodic=True), uniform(0.35, 0.6)),
    "closed unequal": (rsapack.Domain(7.0, 7.0, 6.0, periodic=False), uniform(0.35, 0.6)),
    # Radii five and ten times apart: small spheres fill the pockets large ones leave.
    "periodic wide": (rsapack.Domain(5.0, 6.0, 5.0, periodic=True), uniform(0.1, 0.5)),
    "closed wide": (rsapack.Domain(6.0, 5.0, 5.0, periodic=False), uniform(0.1, 0.5)),
    "periodic wider": (rsapack.Domain(3.0, 3.5, 3.0, periodic=True), uniform(0.05, 0.5)),
    "periodic binary": (rsapack.Domain(6.0, 6.0, 7.0, periodic=True), mixture([0.3, 0.5], [2, 1])),
    "closed binary": (rsapack.Domain(6.0, 6.0, 7.0, periodic=False), mixture([0.5, 0.3], [1, 2])),
    "closed ternary": (rsapack.Domain(6.0, 5.0, 5.0, periodic=False), mixture([0.1, 0.25, 0.5], [10, 3, 1])),
}


@pytest.fixture(scope="module", params=list(SATURATED))
def saturated(request):
    domain, sizes = SATURATED[request.param]
    result, stats, attempts = rsapack.pack(domain, **sizes, saturate=True, seed=3, max_consecutive_rejections=1000,
                                           return_attempts=True)
    return domain, sizes, result, stats, attempts


def test_saturated_packing_has_no_room_left(saturated):
    domain, sizes, result, _, _ = saturated
    radius_min, radius_max = extremes(sizes)
    if radius_min == radius_max:
        # A centre closer than 2r to every placed centre fits nowhere.
        assert largest_empty_sphere(result.positions, domain, radius_min) < 2.0 * radius_min
    else:
        assert largest_free_gap(result, domain, radius_min, radius_max) < radius_min


@pytest.mark.skipif(UNDER_ASAN, reason="ASan reserves far more address space than the limit allows")
@pytest.mark.parametrize("periodic", [True, False])
@pytest.mark.parametrize(("edge", "radii", "weights", "seed"), [
    (4.0, [0.1, 0.5], [1e-6, 1.0], 1),
    # A rare smallest radius under two common ones, which leave pockets of two kinds: a box of
    # edge 2 once took 4.8 GiB and two minutes, the same radii at weights 1e-4 : 1 : 1 a second.
    (2.0, [0.05, 0.3, 0.5], [1e-6, 1.0, 1.0], 0),
    # A weight so small that the voxels' shares come out below the least normal double: the share
    # of a round's draws per unit share once overflowed to infinity, and a voxel's Poisson draw of
    # infinite mean never ended, nor heeded Ctrl-C.
    (3.0, [0.1, 0.5], [1e-300, 1.0], 1),
])
def test_a_radius_of_tiny_weight_saturates_in_little_memory(periodic, edge, radii, weights, seed, tmp_path):
    # Where only the rare small radius fits, the voxels' bound on the room there once came out as
    # the largest radius (the spheres gathered for small centres lie too near to lower it), so the
    # voxels took their draws for large radii, were halved without a small sphere placed, and
    # multiplied eightfold a round: gigabytes for a box of edge 4.
    saved = tmp_path / "packing.npy"
    completed = run_python(f"""
        import resource, sys
        import numpy as np
        import pairfold, rsapack, tallyfold
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        box = rsapack.Domain({edge}, {edge}, {edge}, periodic={periodic})
        result, stats = rsapack.pack(box, radii={radii}, weights={weights}, saturate=True, seed={seed})
        np.save(sys.argv[1], np.column_stack([result.positions, result.radii]))
    """, saved, env={"OPENBLAS_NUM_THREADS": "1"}, timeout=60)
    assert_exited_cleanly(completed)
    packing = np.load(saved)
    result = type("Packing", (), {"positions": packing[:, :3], "radii": packing[:, 3]})
    domain = rsapack.Domain(edge, edge, edge, periodic=periodic)
    assert len(overlapping_pairs(result, domain)) == 0
    assert np.any(result.radii == radii[0])  # the small radius fills the pockets the large ones leave
    assert largest_free_gap(result, domain, radii[0], radii[-1]) < radii[0]


LEAST_NORMAL = np.finfo(float).tiny


@pytest.mark.parametrize("threads", [None, 2])
@pytest.mark.parametrize(("weights", "accepted"), [
    ([LEAST_NORMAL, 1.0], True),
    ([LEAST_NORMAL, 0.0, 1.0], True),  # a weight of 0 plays no part, even on a smaller radius
    ([np.nextafter(LEAST_NORMAL, 0.0), 1.0], False),
    ([1e-10, 1e299], False),  # both normal, but the share of the smallest radius is not
    ([5e-324, 1.0], False),
])
def test_a_saturating_run_refuses_a_smallest_radius_too_rare_for_doubles(weights, accepted, threads):
    # Such a weight once gave a packing reported saturated with pockets left for the small radius:
    # its voxels' shares of the draws rounded to 0 and the pockets counted as filled.
    domain = rsapack.Domain(3.0, 3.0, 3.0, periodic=True)
    radii = [0.1, 0.05, 0.5] if len(weights) == 3 else [0.1, 0.5]
    options = {"radii": radii, "weights": weights, "seed": 1, "threads": threads}
    if not accepted:
        with pytest.raises(ValueError, match="the least normal double"):
            rsapack.pack(domain, saturate=True, **options)
        rsapack.pack(domain, **options)  # a plain run never draws such a radius, and may have it
        return
    result, _ = rsapack.pack(domain, saturate=True, **options)
    assert np.any(result.radii == 0.1)
    assert uncovered_power_vertex(result.positions, result.radii, domain, 0.1) is None


def test_saturated_packing_has_no_overlaps_and_lies_in_the_box(saturated):
    domain, sizes, result, _, _ = saturated
    radius_min, radius_max = extremes(sizes)
    assert len(overlapping_pairs(result, domain)) == 0
    positions, radii = result.positions, result.radii
    assert np.all((radii >= radius_min) & (radii <= radius_max))
    if "radii" in sizes:
        assert set(radii) == set(sizes["radii"])
    if domain.periodic:
        assert np.all((positions >= 0.0) & (positions < lengths_of(domain)))
    else:
        assert np.all((positions - radii[:, None] >= 0.0) & (positions + radii[:, None] <= lengths_of(domain)))


def test_a_plain_run_of_the_same_seed_leaves_room(saturated):
    # The saturation test above can fail: the plain run it goes on from is not saturated.
    domain, sizes, _, stats, _ = saturated
    radius_min, radius_max = extremes(sizes)
    plain, plain_stats = rsapack.pack(domain, **sizes, seed=3, max_consecutive_rejections=1000)
    assert plain_stats.sphere_count < stats.sphere_count
    if radius_min == radius_max:
        assert largest_empty_sphere(plain.positions, domain, radius_min) > 2.0 * radius_min
    else:
        assert largest_free_gap(plain, domain, radius_min, radius_max) > radius_min


def test_attempts_array_describes_the_run(saturated):
    _, _, result, stats, attempts = saturated
    assert attempts.dtype == np.float64 and attempts.shape == result.radii.shape
    assert attempts[0] >= 1 and np.all(np.diff(attempts) > 0)
    assert stats.accepted_insertions == stats.sphere_count == len(result.radii)
    # A saturated run's count ends at its last placement.
    assert stats.consecutive_rejections == 0
    if attempts[-1] < 2**53:
        assert stats.attempted_insertions == attempts[-1]
        assert stats.attempted_insertions == stats.accepted_insertions + stats.rejected_insertions


def test_attempt_records_go_on_increasing_past_two_to_the_64():
    # This box's last pockets take more than 2**64 plain attempts; the counters stop there.
    result, stats, attempts = rsapack.pack(rsapack.Domain(5.0, 6.0, 5.0, periodic=True), 0.1, 0.5, saturate=True,
                                           seed=3, max_consecutive_rejections=1000, return_attempts=True)
    assert attempts[-1] > 2.0**64 and np.all(np.diff(attempts) > 0)
    assert stats.attempted_insertions == stats.rejected_insertions == 2**64 - 1
    assert stats.consecutive_rejections == 0


@pytest.mark.parametrize("threads", [None, 1, 3])
def test_a_saturating_run_goes_on_past_two_to_the_128_attempts(threads):
    # Where only a radius of weight 1e-40 fits, the last pockets take far more than 2**128 plain
    # attempts: the run once stopped there, as on an attempt limit, and left them open.
    domain = rsapack.Domain(3.0, 3.0, 3.0, periodic=True)
    result, stats, attempts = rsapack.pack(domain, radii=[0.1, 0.5], weights=[1e-40, 1.0], saturate=True, seed=1,
                                           return_attempts=True, **({} if threads is None else {"threads": threads}))
    assert attempts[-1] > 2.0**128 and np.all(np.diff(attempts) > 0)
    assert stats.attempted_insertions == 2**64 - 1 and stats.consecutive_rejections == 0
    assert np.any(result.radii == 0.1)
    assert largest_free_gap(result, domain, 0.1, 0.5) < 0.1


def test_same_seed_same_saturated_packing():
    domain, sizes = SATURATED["closed unequal"]
    runs = [rsapack.pack(domain, **sizes, saturate=True, seed=seed, return_attempts=True)
            for seed in (8, 8, 9)]
    (first, first_stats, first_attempts), (again, again_stats, again_attempts), (other, _, _) = runs
    np.testing.assert_array_equal(first.positions, again.positions)
    np.testing.assert_array_equal(first.radii, again.radii)
    np.testing.assert_array_equal(first_attempts, again_attempts)
    assert first_stats.attempted_insertions == again_stats.attempted_insertions
    assert not np.array_equal(first.positions[:10], other.positions[:10])


# Saturated equal-sphere packings as an earlier build of the packer placed them: how the voxel phase
# keeps its books may change how fast it runs, never which spheres it places. Columns: box, seed,
# options, SHA-256 prefix of positions.tobytes() + radii.tobytes(), attempted insertions, sphere count.
RECORDED_SATURATED_PACKINGS = [
    ((8.0, 7.0, 9.0, True), 0, {}, "0c0ba0b00ee4ac82", 26328410767, 367),
    ((8.0, 7.0, 9.0, False), 0, {}, "3b9a09cb6fbbab26", 3802292875, 324),
    # A short plain phase leaves most of the box to the voxels.
    ((12.0, 12.0, 12.0, True), 3, {"max_consecutive_rejections": 1000}, "c662f4d842a9c5cc", 275804936211, 1275),
]


@pytest.mark.parametrize(("lengths", "seed", "options", "digest", "attempted", "count"), RECORDED_SATURATED_PACKINGS)
def test_saturated_equal_spheres_reproduce_recorded_packings(lengths, seed, options, digest, attempted, count):
    result, stats = rsapack.pack(rsapack.Domain(*lengths), 0.5, 0.5, saturate=True, seed=seed, **options)
    assert hashlib.sha256(result.positions.tobytes() + result.radii.tobytes()).hexdigest()[:16] == digest
    assert (stats.attempted_insertions, stats.sphere_count) == (attempted, count)


def test_plain_attempts_array_matches_the_counters():
    domain = rsapack.Domain(6.0, 6.0, 6.0, periodic=True)
    result, stats, attempts = rsapack.pack(domain, 0.4, 0.6, seed=2, return_attempts=True)
    plain, _ = rsapack.pack(domain, 0.4, 0.6, seed=2)
    np.testing.assert_array_equal(result.positions, plain.positions)  # asking for them changes nothing
    assert attempts.dtype == np.float64
    assert attempts[0] == 1  # the first candidate always fits
    assert attempts[-1] == stats.attempted_insertions - stats.consecutive_rejections
    assert np.all(np.diff(attempts) > 0)


@pytest.mark.parametrize(("domain", "sizes", "horizon"), [
    (rsapack.Domain(5.0, 5.0, 5.0, periodic=True), uniform(0.5, 0.5), 100_000),
    (rsapack.Domain(5.0, 5.0, 5.0, periodic=True), mixture([0.3, 0.5], [2, 1]), 20_000),
    (rsapack.Domain(5.0, 5.0, 4.0, periodic=False), mixture([0.5, 0.3], [1, 2]), 20_000),
    # A wide spread, where voxels with one live half give way to it.
    (rsapack.Domain(5.0, 5.0, 5.0, periodic=True), uniform(0.15, 0.5), 20_000),
    # The same in a closed box, where each half's own radius bound also sets its thinning.
    (rsapack.Domain(5.0, 5.0, 4.0, periodic=False), uniform(0.15, 0.5), 20_000),
], ids=["equal", "periodic binary", "closed binary", "periodic wide", "closed wide"])
def test_attempts_counted_in_the_voxel_phase_are_plain_attempts(domain, sizes, horizon):
    # The same kinetics two ways: plain runs stopped at T attempts, and saturating runs whose
    # voxel phase starts long before T, counted up to T from their attempt arrays. Means over
    # seeds agree within their standard errors if the skipped attempts are counted right (for a
    # spread, the count of the smaller radii too).
    seeds = range(40)
    smallest, largest = extremes(sizes)
    middle = 0.5 * (smallest + largest)
    plain = [rsapack.pack(domain, **sizes, seed=s, max_attempts=horizon, max_consecutive_rejections=10**9)[0]
             .radii for s in seeds]
    voxel = []
    for s in seeds:
        result, _, attempts = rsapack.pack(domain, **sizes, seed=s, saturate=True, max_consecutive_rejections=20,
                                           return_attempts=True)
        voxel.append(result.radii[attempts <= horizon])
    for count in (len, lambda radii: np.count_nonzero(radii <= middle)):
        plain_counts = [count(radii) for radii in plain]
        voxel_counts = [count(radii) for radii in voxel]
        error = np.hypot(np.std(plain_counts), np.std(voxel_counts)) / np.sqrt(len(seeds))
        assert abs(np.mean(plain_counts) - np.mean(voxel_counts)) < 4.0 * error
    # A saturated run of this box holds clearly more spheres than there are at T.
    assert np.mean([len(radii) for radii in voxel]) + 2 < np.mean(
        [rsapack.pack(domain, **sizes, seed=s, saturate=True)[1].sphere_count for s in seeds[:8]])


@pytest.mark.parametrize("saturate", [False, True])
def test_max_attempts_stops_the_run_on_the_count(saturate):
    domain = rsapack.Domain(6.0, 6.0, 6.0, periodic=False)
    options = {"seed": 5, "saturate": saturate, "max_consecutive_rejections": 200, "return_attempts": True}
    full, _, full_attempts = rsapack.pack(domain, 0.5, 0.5, **options)
    limit = int(full_attempts[len(full_attempts) * 2 // 3]) + 7
    cut, cut_stats, cut_attempts = rsapack.pack(domain, 0.5, 0.5, max_attempts=limit, **options)
    assert full_attempts[-1] < 2**53  # exact, so they compare as counts
    assert cut_stats.attempted_insertions == limit
    count = cut_stats.sphere_count
    # The cut run is the start of the full one.
    np.testing.assert_array_equal(cut_attempts, full_attempts[:count])
    np.testing.assert_array_equal(cut.positions, full.positions[:count])
    assert full_attempts[count] > limit
    assert cut_stats.consecutive_rejections == limit - cut_attempts[-1]


@pytest.mark.parametrize(("domain", "sizes"), [
    (rsapack.Domain(5.0, 5.0, 4.0, periodic=False), uniform(0.15, 0.5)),
    # A radius of weight 0, which is never drawn and does not set when the run is saturated.
    (rsapack.Domain(5.0, 4.0, 5.0, periodic=True), mixture([0.5, 0.08, 0.2], [1, 0, 3])),
], ids=["closed spread", "periodic mixture with a weight of 0"])
def test_limits_stop_an_unequal_saturating_run_inside_a_round(domain, sizes):
    # Unequal radii are drawn a voxel round at a time and tested after; a limit that falls among a
    # round's draws (the late placements come from rounds of many draws each) still stops the run on
    # the count, and the run up to it is the start of the full one.
    options = {"seed": 5, "saturate": True, "return_attempts": True}
    full, _, full_attempts = rsapack.pack(domain, **sizes, **options)
    assert np.all(np.diff(full_attempts) > 0)
    last = np.nonzero(full_attempts < 2**52)[0][-1]  # exact, so they compare as counts
    before, at = int(full_attempts[last - 1]), int(full_attempts[last])
    for limit in (before + 1, (before + at) // 2, at - 1, at):
        cut, cut_stats, cut_attempts = rsapack.pack(domain, **sizes, **options, max_attempts=limit)
        count = int(np.count_nonzero(full_attempts <= limit))
        assert cut_stats.attempted_insertions == limit
        assert cut_stats.sphere_count == count
        np.testing.assert_array_equal(cut_attempts, full_attempts[:count])
        np.testing.assert_array_equal(cut.positions, full.positions[:count])
        np.testing.assert_array_equal(cut.radii, full.radii[:count])
        assert cut_stats.consecutive_rejections == limit - cut_attempts[-1]
    # max_spheres too stops such a run on its count, at the attempt that placed the last sphere.
    cut, cut_stats, cut_attempts = rsapack.pack(domain, **sizes, **options, max_spheres=int(last))
    assert cut_stats.sphere_count == last == len(cut.radii) == len(cut_attempts)
    assert np.all(np.diff(cut_attempts) > 0)
    assert cut_stats.attempted_insertions == cut_attempts[-1] and cut_stats.consecutive_rejections == 0
    assert len(overlapping_pairs(cut, domain)) == 0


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


def recorder(calls, keyword_only):
    """A progress callable that names open_share, as a parameter with a default or keyword-only."""
    if keyword_only:
        def progress(spheres, attempts, *, open_share):
            calls.append((spheres, attempts, open_share))
    else:
        def progress(spheres, attempts, open_share=None):
            calls.append((spheres, attempts, open_share))
    return progress


@pytest.mark.parametrize("keyword_only", [False, True])
def test_progress_with_open_share_hears_refinement_between_rounds(keyword_only):
    # Between rounds of draws the voxels are tested and halved while no count moves; the open share
    # reports that work. The run spends seconds in the saturation phase.
    calls = []
    _, stats = rsapack.pack(rsapack.Domain(9.0, 9.0, 9.0, periodic=True), 0.1, 0.5, seed=1, saturate=True,
                            progress=recorder(calls, keyword_only))
    shares = [share for _, _, share in calls]
    # This run's plain phase may end before the first report (see the next test).
    plain = shares.index(next(share for share in shares if share is not None))
    assert all(share is None for share in shares[:plain]), "None in the plain phase, first"
    saturating = np.array(shares[plain:], dtype=float)
    assert len(saturating) >= 10 and np.all((saturating >= 0.0) & (saturating <= 1.0))
    assert np.all(np.diff(saturating) <= 1e-9 * saturating[:-1]), "the open share only falls"
    counts = [(spheres, attempts) for spheres, attempts, _ in calls[plain:]]
    assert any(counts[i] == counts[i + 1] and saturating[i + 1] < saturating[i] for i in range(len(counts) - 1))
    # Never ten reports (about a second) in a row with nothing changed.
    unchanged = [calls[i] == calls[i + 1] for i in range(len(calls) - 1)]
    assert not any(all(unchanged[i:i + 10]) for i in range(len(unchanged) - 9))
    assert stats.sphere_count >= calls[-1][0]


def test_progress_with_open_share_hears_none_in_the_plain_phase():
    # Equal spheres hand over to the voxel phase after 10^4 rejections in a row: in this box the plain
    # phase takes several tenths of a second, and reports come about every tenth.
    calls = []
    rsapack.pack(rsapack.Domain(40.0, 40.0, 40.0, periodic=True), 0.5, seed=0, saturate=True,
                 progress=recorder(calls, False))
    shares = [share for _, _, share in calls]
    plain = shares.index(next(share for share in shares if share is not None))
    assert plain >= 1, "None in the plain phase"
    assert all(share is None for share in shares[:plain]) and all(share is not None for share in shares[plain:])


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


class InterruptedSignature:
    """A progress callable whose signature, as pack reads it, meets Ctrl-C."""

    def __call__(self, spheres, attempts):
        pass

    @property
    def __signature__(self):
        raise KeyboardInterrupt


class InterruptedSequence:
    """A sequence of radii or weights whose reading meets Ctrl-C."""

    def __len__(self):
        return 2

    def __getitem__(self, index):
        raise KeyboardInterrupt


class InterruptedIndex:
    """A count whose __index__ meets Ctrl-C."""

    def __index__(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize("options", [
    {"radius_min": 0.5, "progress": InterruptedSignature()},
    {"radius_min": 0.5, "progress": InterruptedSignature(), "threads": 2},
    {"radii": InterruptedSequence()},
    {"radii": [0.3, 0.5], "weights": InterruptedSequence()},
    {"radius_min": 0.5, "max_spheres": InterruptedIndex()},
    {"radius_min": 0.5, "threads": InterruptedIndex()},
], ids=["progress", "progress with threads", "radii", "weights", "a count", "threads"])
def test_an_interrupt_while_pack_reads_its_arguments_propagates(options):
    # pack looks at some arguments with Python code of their own (the callable's signature, the items of a
    # sequence); Ctrl-C meeting that code is the caller's, not a sign of a callable without a signature or
    # of a sequence of the wrong type. Taken for one, it was lost, and the run went on to its end.
    with pytest.raises(KeyboardInterrupt):
        rsapack.pack(rsapack.Domain(6.0, 6.0, 6.0, periodic=True), saturate=True, **options)


# A run of about two seconds on this machine: plain addition that only max_attempts stops.
LONG_RUN = dict(max_consecutive_rejections=10**12, max_attempts=20_000_000)


def assert_the_heart_kept_beating(beats, start, end):
    """No stretch between `start`, the beats within [start, end], and `end` is long.

    Long is 0.5 s or a tenth of the run, whichever is more: a run that kept the interpreter lock would
    silence the beat for all of it, while a machine busy with other work (a sanitized build with every
    core taken) can stall a sleeping thread for most of a second now and then."""
    times = [start, *(t for t in beats if start <= t <= end), end]
    longest, at = max((b - a, a - start) for a, b in itertools.pairwise(times))
    allowed = max(0.5, (end - start) / 10)
    assert longest < allowed, f"no beat for {longest:.3f} s from {at:.3f} s into a run of {end - start:.3f} s"


@pytest.mark.threads
def test_other_threads_keep_running_while_pack_works():
    # A thread that beats every 20 ms stands in for a Dask worker's heartbeat; a run that held the
    # interpreter lock throughout would silence it for the whole run.
    beats, progress_calls = [], []
    stop = threading.Event()

    def beat():
        while not stop.is_set():
            beats.append(time.monotonic())
            time.sleep(0.02)

    heart = threading.Thread(target=beat)
    heart.start()
    try:
        start = time.monotonic()
        _, stats = rsapack.pack(rsapack.Domain(20.0, 20.0, 20.0, periodic=True), 0.5, 0.5, **LONG_RUN,
                                progress=lambda spheres, attempts: progress_calls.append(attempts))
        end = time.monotonic()
    finally:
        stop.set()
        heart.join()
    assert stats.attempted_insertions == LONG_RUN["max_attempts"]
    assert end - start > 0.5, "the run is long enough to tell"
    assert_the_heart_kept_beating(beats, start, end)
    assert len(progress_calls) >= 3 and progress_calls == sorted(progress_calls)


@pytest.mark.threads
def test_concurrent_runs_give_the_packings_of_serial_runs():
    # Runs in two threads at once share nothing: each gives the bits it gives alone.
    box = rsapack.Domain(12.0, 12.0, 12.0, periodic=False)

    def run(seed):
        result, stats = rsapack.pack(box, 0.3, 0.6, seed=seed, max_consecutive_rejections=10**12,
                                     max_attempts=2_000_000)
        return result.positions.tobytes(), result.radii.tobytes(), stats.attempted_insertions

    serial = [run(seed) for seed in (1, 2)]
    concurrent = [None, None]
    threads = [threading.Thread(target=lambda i=i: concurrent.__setitem__(i, run(i + 1))) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert concurrent == serial


@pytest.mark.threads
def test_ctrl_c_interrupts_a_run_that_releases_the_lock():
    # A real SIGINT, sent by this process to a child in the middle of a run that would go on for hours.
    returncode, out, err = interrupt_a_run(
        "rsapack.pack(rsapack.Domain(2000.0, 2000.0, 2000.0, periodic=True), 0.5, 0.5, "
        "max_consecutive_rejections=10**12)", after=0.5, timeout=30)
    assert returncode == 0, err
    assert out.startswith("interrupted after ")
    assert float(out.split()[-1]) < INTERRUPTED_WITHIN


@pytest.mark.skipif(UNDER_ASAN, reason="ASan's redzones and allocation traces need more than 32 KiB of stack")
def test_a_run_that_releases_the_lock_fits_a_small_thread_stack():
    # The run, its progress calls and its hand-overs of the interpreter lock on Python's smallest
    # thread stack, while the main thread keeps beating. In a child: an overflow would kill the process.
    script = textwrap.dedent(f"""
        import json, threading, time
        import numpy
        import pairfold, rsapack, tallyfold

        threading.stack_size(32 * 1024)
        out, calls = [], []
        def work():
            _, stats = rsapack.pack(rsapack.Domain(20.0, 20.0, 20.0, periodic=True), 0.5, 0.5, **{LONG_RUN!r},
                                    progress=lambda spheres, attempts: calls.append(attempts))
            out.append(stats.attempted_insertions)
        worker = threading.Thread(target=work)
        beats = []
        start = time.monotonic()
        worker.start()
        while worker.is_alive():
            beats.append(time.monotonic())
            time.sleep(0.02)
        end = time.monotonic()
        worker.join()
        print(json.dumps(dict(out=out, calls=len(calls), beats=beats, start=start, end=end)))
    """)
    done = run_python(script)
    assert_exited_cleanly(done)
    report = json.loads(done.stdout)
    assert report["out"] == [LONG_RUN["max_attempts"]] and report["calls"] >= 3
    assert_the_heart_kept_beating(report["beats"], report["start"], report["end"])


def uncovered_power_vertex(positions, radii, domain, radius):
    """A point of the centre region for `radius` that no ball of radius r_i + `radius` covers, or None.

    Independent of the packer's voxels: the balls cover the region exactly when every vertex of their
    power diagram that lies in it is covered, as a cell's points lie in no ball but possibly its own,
    and a cell clipped to the region is a convex polytope. The vertices are the circumcentres (in power
    distance) of the lower hull of the centres lifted to |c|^2 - R^2; periodic images stand in for the
    wrap, mirror images at the region's faces (of the same weight) for the walls.
    """
    low, high = centre_region(domain, radius)
    lengths = lengths_of(domain)
    reach = radii + radius
    points = images_around(positions, domain, low, high)
    weights = np.tile(reach, 27)
    margin = 2.5 * reach.max()
    near = np.all((points > low - margin) & (points < high + margin), axis=1)
    scale = lengths.max()
    points, weights = (points[near] - (low + high) / 2) / scale, weights[near] / scale
    lifted = np.column_stack([points, np.sum(points**2, axis=1) - weights**2])
    hull = spatial().ConvexHull(lifted, qhull_options="Qt")
    corners = hull.simplices[hull.equations[:, 3] < 0]
    centres, reaches = points[corners], weights[corners]
    edges = 2.0 * (centres[:, 1:] - centres[:, :1])
    levels = (np.sum(centres[:, 1:] ** 2, axis=2) - reaches[:, 1:] ** 2) - (
        np.sum(centres[:, :1] ** 2, axis=2) - reaches[:, :1] ** 2)
    solvable = np.abs(np.linalg.det(edges)) > 1e-14
    vertices = np.linalg.solve(edges[solvable], levels[solvable][..., None])[..., 0]
    gaps = (np.linalg.norm(vertices - centres[solvable, 0], axis=1) - reaches[solvable, 0]) * scale
    vertices = vertices * scale + (low + high) / 2
    inside = np.all((vertices >= low - 1e-12 * scale) & (vertices <= high + 1e-12 * scale), axis=1)
    tolerance = max(1e-9 * radius, 1e-11 * scale)
    open_vertices = vertices[inside & (gaps > tolerance)]
    return open_vertices[0] if len(open_vertices) else None


def nearest_surface_gap(positions, radii, domain, point):
    delta = positions - point
    if domain.periodic:
        lengths = lengths_of(domain)
        delta -= lengths * np.round(delta / lengths)
    return np.min(np.linalg.norm(delta, axis=1) - radii)


def test_the_power_diagram_check_finds_the_room_a_plain_run_leaves():
    domain = rsapack.Domain(6.0, 6.0, 6.0, periodic=False)
    result, _ = rsapack.pack(domain, 0.2, 0.5, seed=3)
    point = uncovered_power_vertex(result.positions, result.radii, domain, 0.2)
    assert point is not None and nearest_surface_gap(result.positions, result.radii, domain, point) > 0.2


@pytest.mark.parametrize(("edge", "periodic", "radii", "weights", "seed"), [
    (5.0, True, [0.25, 0.5], [1.0, 1.0], 0),
    (5.0, False, [0.1, 0.3, 0.5], [10.0, 3.0, 1.0], 1),
    (3.0, True, list(np.linspace(0.05, 0.5, 40)), [1.0] * 40, 2),
    (4.0, False, [0.1, 0.5], [1e-6, 1.0], 3),
])
def test_the_halves_test_gives_the_same_packing_on_every_cpu(sibling, edge, periodic, radii, weights, seed):
    # A voxel's halves are tested four at a time on CPUs with AVX2 and two at a time on the others:
    # both paths must give this machine's public packing bit for bit.
    result, _, attempts = rsapack.pack(rsapack.Domain(edge, edge, edge, periodic=periodic), radii=radii,
                                       weights=weights, saturate=True, seed=seed, return_attempts=True)
    for vector in (False, True):
        coordinates, sizes, placed = sibling.saturate_with_halves_path(vector, edge, periodic, radii, weights, seed)
        assert np.array(coordinates).tobytes() == result.positions.tobytes()
        assert np.array(sizes).tobytes() == result.radii.tobytes()
        assert np.array(placed).tobytes() == attempts.tobytes()


_MANY = np.linspace(0.2, 0.5, 300)
POWER_CASES = {
    "255 radii": (rsapack.Domain(5.0, 5.0, 5.0, periodic=True), mixture(list(np.linspace(0.2, 0.5, 255)), None)),
    "256 radii": (rsapack.Domain(5.0, 5.0, 5.0, periodic=False), mixture(list(np.linspace(0.2, 0.5, 256)), None)),
    "257 radii": (rsapack.Domain(5.0, 5.0, 5.0, periodic=True), mixture(list(np.linspace(0.2, 0.5, 257)), None)),
    "300 radii shuffled and weighted": (rsapack.Domain(5.0, 5.0, 5.0, periodic=False),
                                        mixture(list(_MANY[::-1]), list(np.linspace(3.0, 0.1, 300)))),
    "300 radii repeated": (rsapack.Domain(5.0, 5.0, 5.0, periodic=True), mixture(list(np.repeat(_MANY, 2)), None)),
    "nearly equal radii": (rsapack.Domain(6.0, 6.0, 6.0, periodic=False), mixture([0.5, 0.5000001], None)),
    "radii within 3e-7": (rsapack.Domain(4.0, 4.0, 4.0, periodic=True),
                          mixture(list(0.5 - 1e-9 * np.arange(300)), None)),
    "tiny weight of the small radius": (rsapack.Domain(5.0, 5.0, 5.0, periodic=False), mixture([0.2, 0.5], [1, 1e-30])),
    "thin closed box": (rsapack.Domain(1.0000001, 8.0, 8.0, periodic=False), uniform(0.2, 0.5)),
    "pinned closed axis": (rsapack.Domain(1.0, 8.0, 8.0, periodic=False), uniform(0.25, 0.5)),
    "two pinned closed axes": (rsapack.Domain(1.0, 1.0, 12.0, periodic=False), mixture([0.2, 0.5], None)),
    "periodic barely two radii wide": (rsapack.Domain(1.0000001, 1.0000001, 1.0000001, periodic=True),
                                       uniform(0.1, 0.5)),
    "pinned periodic cube, 300 radii": (rsapack.Domain(1.0, 1.0, 1.0, periodic=True),
                                        mixture(list(np.linspace(0.05, 0.5, 300)), None)),
    "radius ratio 20": (rsapack.Domain(2.5, 2.5, 2.5, periodic=True), uniform(0.05, 1.0)),
    "huge magnitudes": (rsapack.Domain(6e90, 6e90, 6e90, periodic=False),
                        mixture(list(np.linspace(0.2e90, 0.5e90, 270)), None)),
}


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize(("domain", "sizes"), POWER_CASES.values(), ids=POWER_CASES.keys())
def test_a_saturated_packing_of_unequal_radii_leaves_no_room_for_the_smallest(domain, sizes, seed):
    sizes = {key: value for key, value in sizes.items() if value is not None}
    result, _ = rsapack.pack(domain, saturate=True, seed=seed, **sizes)
    smallest = extremes(sizes)[0]
    point = uncovered_power_vertex(result.positions, result.radii, domain, smallest)
    assert point is None, (point, nearest_surface_gap(result.positions, result.radii, domain, point) - smallest)
    assert len(overlapping_pairs(result, domain)) == 0
