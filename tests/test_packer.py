import hashlib
import inspect
import math
import re
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from helpers import assert_exited_cleanly, run_python

import packfold
import pairfold
import rsapack
import tallyfold

SPHERE_VOLUME = 4.0 / 3.0 * math.pi


def box_lengths(domain):
    return np.array([domain.length_x, domain.length_y, domain.length_z])


def pair_distances(positions, domain, rows=256):
    """Yield (i, j, distance) for every unordered pair i < j, a block of rows at a time."""
    lengths = box_lengths(domain)
    n = len(positions)
    for start in range(0, n, rows):
        i = np.arange(start, min(start + rows, n))
        delta = positions[None, :, :] - positions[i, None, :]
        if domain.periodic:
            half = lengths * 0.5
            delta = np.where(delta > half, delta - lengths, np.where(delta < -half, delta + lengths, delta))
        dx, dy, dz = delta[..., 0], delta[..., 1], delta[..., 2]
        distance = np.sqrt((dx * dx + dy * dy) + dz * dz)
        ii, jj = np.nonzero(np.arange(n)[None, :] > i[:, None])
        yield i[ii], jj, distance[ii, jj]


# Boxes with several, two and one cells per axis (the packer's cells are at
# least 2 * radius_max wide), elongated ones that mix them, and a wide spread
# of radii that puts many small spheres in one cell.
PACKINGS = {
    "periodic cube": (rsapack.Domain(9.0, 9.0, 9.0, periodic=True), 0.3, 0.7),
    "closed cube": (rsapack.Domain(9.0, 9.0, 9.0, periodic=False), 0.3, 0.7),
    "periodic two cells": (rsapack.Domain(2.5, 2.5, 2.5, periodic=True), 0.2, 0.6),
    "periodic mixed axes": (rsapack.Domain(2.2, 5.0, 12.0, periodic=True), 0.5, 1.0),
    "closed mixed axes": (rsapack.Domain(2.2, 5.0, 12.0, periodic=False), 0.5, 1.0),
    "periodic one cell, small spheres": (rsapack.Domain(1.5, 1.5, 1.5, periodic=True), 0.05, 0.7),
    "periodic monodisperse": (rsapack.Domain(8.0, 7.0, 6.0, periodic=True), 0.5, 0.5),
}
REJECTIONS = 3000


@pytest.fixture(scope="module", params=list(PACKINGS), ids=list(PACKINGS))
def packing(request):
    domain, radius_min, radius_max = PACKINGS[request.param]
    result, stats = rsapack.pack(domain, radius_min, radius_max, max_consecutive_rejections=REJECTIONS, seed=11)
    return domain, radius_min, radius_max, result, stats


def test_returns_registered_types(packing):
    domain, _, _, result, stats = packing
    assert isinstance(result, pairfold.Result)
    assert isinstance(stats, tallyfold.Statistics)
    assert result.domain == domain
    assert result.positions.shape == (stats.sphere_count, 3)
    assert result.radii.shape == (stats.sphere_count,)
    assert stats.sphere_count > 1


def test_no_two_spheres_overlap(packing):
    domain, _, _, result, _ = packing
    positions, radii = result.positions, result.radii
    for i, j, distance in pair_distances(positions, domain):
        contact = radii[i] + radii[j]
        worst = np.argmin(distance - contact)
        assert distance[worst] >= contact[worst] * (1.0 - 1e-12), (i[worst], j[worst])


def test_spheres_lie_in_the_box(packing):
    domain, radius_min, radius_max, result, _ = packing
    lengths = box_lengths(domain)
    positions, radii = result.positions, result.radii
    assert np.all((radii >= radius_min) & (radii <= radius_max))
    assert np.all((positions >= 0.0) & (positions < lengths))
    if not domain.periodic:
        assert np.all(positions - radii[:, None] >= 0.0)
        assert np.all(positions + radii[:, None] <= lengths)


def test_statistics_describe_the_result(packing):
    domain, _, _, result, stats = packing
    radii = result.radii
    volume = domain.length_x * domain.length_y * domain.length_z
    fraction = np.sum(SPHERE_VOLUME * radii**3) / volume

    assert stats.sphere_count == len(radii)
    assert stats.accepted_insertions == len(radii)
    assert stats.attempted_insertions == stats.accepted_insertions + stats.rejected_insertions
    assert stats.consecutive_rejections == REJECTIONS
    assert stats.rejected_insertions >= REJECTIONS
    assert stats.radius_min == radii.min()
    assert stats.radius_max == radii.max()
    assert stats.radius_median == pytest.approx(np.median(radii), rel=1e-15)
    assert stats.radius_mean == pytest.approx(np.mean(radii), rel=1e-12)
    assert stats.radius_std == pytest.approx(np.std(radii), rel=1e-9, abs=1e-15)
    assert stats.packing_fraction_geometry == pytest.approx(fraction, rel=1e-12)
    assert stats.packing_fraction_simulator == pytest.approx(fraction, rel=1e-11)
    assert stats.total_runtime_seconds > 0.0


def test_even_count_median_is_mean_of_middle_pair():
    result, stats = rsapack.pack(rsapack.Domain(20.0, 20.0, 20.0, periodic=True), 0.1, 0.9, max_spheres=4)
    ordered = np.sort(result.radii)
    assert stats.radius_median == (ordered[1] + ordered[2]) * 0.5


def test_same_seed_same_packing_other_seed_other_packing():
    domain = rsapack.Domain(6.0, 7.0, 8.0, periodic=True)
    first, first_stats = rsapack.pack(domain, 0.3, 0.6, max_consecutive_rejections=500, seed=5)
    again, again_stats = rsapack.pack(domain, 0.3, 0.6, max_consecutive_rejections=500, seed=5)
    other, _ = rsapack.pack(domain, 0.3, 0.6, max_consecutive_rejections=500, seed=6)

    np.testing.assert_array_equal(first.positions, again.positions)
    np.testing.assert_array_equal(first.radii, again.radii)
    for field in ("attempted_insertions", "rejected_insertions", "sphere_count", "packing_fraction_simulator",
                  "radius_mean", "radius_std"):
        assert getattr(first_stats, field) == getattr(again_stats, field)
    assert not np.array_equal(first.positions[:10], other.positions[:10])


def test_dilute_packing_draws_uniform_radii_and_centres():
    # Nearly every candidate is accepted, so the placed spheres show the draws.
    n = 4000
    domain = rsapack.Domain(400.0, 100.0, 200.0, periodic=False)
    result, stats = rsapack.pack(domain, 0.1, 0.5, max_spheres=n, seed=3)
    assert stats.sphere_count == n
    assert stats.rejected_insertions < 10
    radii = result.radii
    assert abs(radii.mean() - 0.3) < 5 * 0.4 / math.sqrt(12 * n)
    for axis, length in enumerate(box_lengths(domain)):
        scaled = result.positions[:, axis] / length
        assert abs(scaled.mean() - 0.5) < 5 / math.sqrt(12 * n)
        assert scaled.min() < 0.01 and scaled.max() > 0.99


@pytest.mark.parametrize("sizes", [{"radius_min": 0.5}, {"radii": [0.5]}, {"radii": [0.5, 0.3], "weights": [1, 0]}],
                         ids=["radius_min alone", "one radius", "a radius of weight 0"])
def test_one_radius_packs_as_equal_spheres(sizes):
    domain = rsapack.Domain(7.0, 6.0, 8.0, periodic=False)
    expected, expected_stats = rsapack.pack(domain, 0.5, 0.5, seed=4)
    result, stats = rsapack.pack(domain, **sizes, seed=4)
    np.testing.assert_array_equal(result.positions, expected.positions)
    np.testing.assert_array_equal(result.radii, expected.radii)
    assert stats.attempted_insertions == expected_stats.attempted_insertions


@pytest.mark.parametrize(("radii", "weights"), [([0.3, 0.5], [2, 1]), ([0.5, 0.2, 0.35], [1.5, 3.0, 0.5]),
                                                ([0.3, 0.5], None),
                                                # below the least normal double: once drawn 1 : 3
                                                ([0.3, 0.5], [1e-323, 2e-323])])
def test_dilute_mixture_draws_radii_in_proportion_to_their_weights(radii, weights):
    # Nearly every candidate is accepted, so the placed radii show the draws: each radius's count
    # is binomial with the weight's share as probability.
    n = 6000
    result, stats = rsapack.pack(rsapack.Domain(400.0, 100.0, 200.0, periodic=True), radii=np.array(radii),
                                 weights=weights, max_spheres=n, seed=5)
    assert stats.sphere_count == n and stats.rejected_insertions < 10
    shares = np.ones(len(radii)) / len(radii) if weights is None else np.array(weights) / np.sum(weights)
    for radius, share in zip(radii, shares, strict=True):
        count = np.count_nonzero(result.radii == radius)
        assert abs(count - n * share) < 5 * math.sqrt(n * share * (1 - share))
    assert set(result.radii) == set(radii)


@pytest.mark.parametrize("threads", [None, 2])
@pytest.mark.parametrize("saturate", [False, True])
@pytest.mark.parametrize("scale", [2.0**-1070, 2.0**-600, 2.0**1000])
def test_weights_scaled_by_a_power_of_two_give_the_same_packing(scale, saturate, threads):
    # Only the weights' ratios count: scaled by a power of two (exactly, even into the subnormal
    # doubles) they draw the same radii from the same stream.
    domain = rsapack.Domain(5.0, 5.0, 5.0, periodic=False)
    options = {"radii": [0.2, 0.35, 0.5], "seed": 3, "saturate": saturate, "threads": threads}
    expected, expected_stats = rsapack.pack(domain, weights=[1.0, 3.0, 2.0], **options)
    result, stats = rsapack.pack(domain, weights=[1.0 * scale, 3.0 * scale, 2.0 * scale], **options)
    np.testing.assert_array_equal(result.positions, expected.positions)
    np.testing.assert_array_equal(result.radii, expected.radii)
    assert stats.attempted_insertions == expected_stats.attempted_insertions


def test_mixtures_are_reproducible_from_the_seed():
    domain = rsapack.Domain(8.0, 8.0, 8.0, periodic=True)
    first, _ = rsapack.pack(domain, radii=[0.25, 0.4], weights=[3, 1], seed=11)
    again, _ = rsapack.pack(domain, radii=(0.25, 0.4), weights=(3.0, 1.0), seed=11)
    other, _ = rsapack.pack(domain, radii=[0.25, 0.4], weights=[3, 1], seed=12)
    np.testing.assert_array_equal(first.positions, again.positions)
    np.testing.assert_array_equal(first.radii, again.radii)
    assert not np.array_equal(first.positions[:10], other.positions[:10])


def test_max_spheres_stops_the_run():
    result, stats = rsapack.pack(rsapack.Domain(10.0, 10.0, 10.0, periodic=True), 0.3, 0.5, max_spheres=25)
    assert stats.sphere_count == 25 == len(result.radii)
    assert stats.consecutive_rejections == 0  # the last attempt placed the 25th sphere


def test_max_spheres_zero_gives_an_empty_packing():
    result, stats = rsapack.pack(rsapack.Domain(10.0, 10.0, 10.0, periodic=False), 0.3, 0.5, max_spheres=0)
    assert result.positions.shape == (0, 3)
    assert result.radii.shape == (0,)
    for field in ("attempted_insertions", "accepted_insertions", "rejected_insertions", "consecutive_rejections",
                  "sphere_count", "packing_fraction_geometry", "packing_fraction_simulator", "radius_min",
                  "radius_max", "radius_mean", "radius_median", "radius_std"):
        assert getattr(stats, field) == 0, field


@pytest.mark.parametrize("periodic", [True, False])
def test_sphere_as_wide_as_the_box_fits_once(periodic):
    # 2 * radius_max equal to the edge is allowed; a second such sphere never fits.
    result, stats = rsapack.pack(rsapack.Domain(1.0, 1.0, 1.0, periodic=periodic), 0.5, 0.5,
                                 max_consecutive_rejections=200)
    assert stats.sphere_count == 1
    assert stats.attempted_insertions == 201
    if not periodic:
        assert result.positions.tolist() == [[0.5, 0.5, 0.5]]


CUBE = rsapack.Domain(10.0, 10.0, 10.0, periodic=True)
SCALE_MESSAGE = "Box edges and radii must lie between 1e-100 and 1e100."


@pytest.mark.parametrize(
    "domain, radius_min, radius_max, options, message",
    [
        (CUBE, 0.6, 0.4, {}, "radius_min must not exceed radius_max."),
        (CUBE, 0.0, 0.4, {}, "radius_min and radius_max must be finite and positive."),
        (CUBE, -0.1, 0.4, {}, "radius_min and radius_max must be finite and positive."),
        (CUBE, 0.1, -0.4, {}, "radius_min and radius_max must be finite and positive."),
        (CUBE, math.nan, 0.4, {}, "radius_min and radius_max must be finite and positive."),
        (CUBE, 0.1, math.inf, {}, "radius_min and radius_max must be finite and positive."),
        (rsapack.Domain(10.0, 0.0, 10.0, periodic=True), 0.1, 0.2, {},
         "The domain's edge lengths must be finite and positive."),
        (rsapack.Domain(10.0, 10.0, 4.0, periodic=False), 0.1, 2.01, {},
         "2 * radius_max must not exceed the shortest edge of the domain."),
        (rsapack.Domain(4.0, 10.0, 10.0, periodic=True), 0.1, 2.01, {},
         "2 * radius_max must not exceed the shortest edge of the domain."),
        (CUBE, 0.1, 0.2, {"max_consecutive_rejections": 0}, "max_consecutive_rejections must be at least 1."),
        # Squared distances overflow: every candidate would pass the overlap test.
        (rsapack.Domain(1e160, 1e160, 1e160, periodic=True), 4e159, 4e159, {"max_spheres": 50}, SCALE_MESSAGE),
        # Squared distances underflow: every sphere would land on one point.
        (rsapack.Domain(1e-170, 1e-170, 1e-170, periodic=False), 4e-171, 4e-171, {"max_spheres": 50},
         SCALE_MESSAGE),
        # The box volume overflows, then underflows: both packing fractions would be NaN.
        (rsapack.Domain(1e101, 1e101, 1e101, periodic=True), 1e99, 1e99, {}, SCALE_MESSAGE),
        (rsapack.Domain(1e-99, 1e-99, 1e-99, periodic=True), 1e-101, 1e-101, {}, SCALE_MESSAGE),
    ],
)
def test_bad_arguments_raise_value_error(domain, radius_min, radius_max, options, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        rsapack.pack(domain, radius_min, radius_max, **options)


@pytest.mark.parametrize("scale", [1e-99, 1e99])
@pytest.mark.parametrize("periodic", [True, False])
def test_extreme_accepted_scales_pack_correctly(scale, periodic):
    edge = 6.0 * scale
    domain = rsapack.Domain(edge, edge, edge, periodic=periodic)
    result, stats = rsapack.pack(domain, 0.4 * scale, 0.5 * scale, saturate=True, seed=1)
    assert 50 < stats.sphere_count < 400
    unit = rsapack.Domain(6.0, 6.0, 6.0, periodic=periodic)
    for i, j, distance in pair_distances(result.positions / scale, unit):
        assert np.all(distance >= (result.radii[i] + result.radii[j]) / scale * (1.0 - 1e-12))
    fraction = np.sum(SPHERE_VOLUME * (result.radii / scale) ** 3) / 216.0
    assert stats.packing_fraction_geometry == pytest.approx(fraction, rel=1e-12)
    assert stats.packing_fraction_simulator == pytest.approx(fraction, rel=1e-12)


PACKERS = {"rsapack.pack": rsapack.pack, "packfold.pack": packfold.pack}


@pytest.mark.parametrize("pack", PACKERS.values(), ids=PACKERS.keys())
@pytest.mark.parametrize(
    "options",
    [{"seed": -1}, {"max_spheres": -1}, {"max_consecutive_rejections": 1.5}, {"max_spheres": "10"}],
)
def test_unconvertible_arguments_raise_type_error(pack, options):
    with pytest.raises(TypeError):
        pack(CUBE, 0.1, 0.2, **options)


@pytest.mark.parametrize("pack", PACKERS.values(), ids=PACKERS.keys())
def test_options_are_keyword_only(pack):
    with pytest.raises(TypeError):
        pack(CUBE, 0.1, 0.2, 100)


def native_parameters():
    """rsapack.pack's parameters and their defaults' text, read from its first overload's signature."""
    line = next(line for line in rsapack.pack.__doc__.splitlines() if line.startswith("1. pack("))
    names = list(re.finditer(r"(\w+): ", line))
    parameters = {}
    for here, after in zip(names, names[1:] + [None]):
        segment = line[here.end():after.start() if after else line.rindex(") ->")]
        default = segment.rsplit(" = ", 1)[1].split(",")[0] if " = " in segment else None
        parameters[here.group(1)] = default
    return parameters


def test_packfold_pack_takes_what_rsapack_pack_takes():
    # A keyword added to the native function must be added to the layer's signature.
    signature = inspect.signature(packfold.pack)
    layer = {name: None if p.default is inspect.Parameter.empty else repr(p.default)
             for name, p in signature.parameters.items()}
    assert layer == native_parameters()
    assert [p.kind for p in signature.parameters.values()][:4] == [
        inspect.Parameter.POSITIONAL_OR_KEYWORD] * 3 + [inspect.Parameter.KEYWORD_ONLY]


def test_rsapack_pack_names_each_of_its_parameters_when_refusing_it():
    # The native function checks a call against its own list of names: every parameter its signature
    # shows must be one it knows, and refuses by name.
    for name in native_parameters():
        with pytest.raises(TypeError, match=rf"^{name} must be .*, not object\.$"):
            rsapack.pack(**{"domain": CUBE, "radius_min": 0.5, name: object()})


@pytest.mark.parametrize(
    ("arguments", "options"),
    [
        ((CUBE, 0.4, 0.5), {"seed": np.uint64(7), "max_spheres": Fraction(79, 10), "saturate": np.bool_(False)}),
        ((CUBE, 0.4), {"seed": True, "max_consecutive_rejections": Decimal("300.9"), "saturate": None}),
        ((CUBE,), {"radii": np.array([0.3, 0.5]), "weights": (2, 1), "max_attempts": np.int32(5000)}),
        ((CUBE, np.float32(0.5)), {"saturate": 1, "max_spheres": 40, "return_attempts": True}),
    ],
)
def test_packfold_pack_runs_every_call_rsapack_pack_takes_as_it_runs_there(arguments, options):
    native = rsapack.pack(*arguments, **options)
    layer = packfold.pack(*arguments, **options)
    assert len(layer) == len(native)
    assert layer[0].positions.tobytes() == native[0].positions.tobytes()
    assert layer[0].radii.tobytes() == native[0].radii.tobytes()
    assert layer[1].attempted_insertions == native[1].attempted_insertions
    if len(native) == 3:
        assert layer[2].tobytes() == native[2].tobytes()


def test_refusing_a_sequence_of_items_made_as_read_keeps_them_alive():
    # A (1, 2) array's row is made as it is read and freed once dropped; naming it in the message read it
    # after that. In a child: reading freed memory may end the process.
    done = run_python("""
        import numpy as np
        import rsapack

        class Made:
            def __len__(self):
                return 2

            def __getitem__(self, index):
                if index >= 2:
                    raise IndexError(index)
                return type("Fresh", (), {})()

        box = rsapack.Domain(4.0, 4.0, 4.0, True)
        for radii in (np.array([[0.3, 0.4]]), Made()) * 50:
            try:
                rsapack.pack(box, radii=radii)
            except TypeError as error:
                refusal = type(error).__name__
        print(refusal)
    """)
    assert_exited_cleanly(done)
    assert done.stdout == "TypeError\n"  # the text is pinned in test_texts


class Keyword(str):
    """A keyword that writes itself out as something else."""

    def __str__(self):
        return "seed"


def test_rsapack_pack_matches_a_keyword_by_its_characters_as_python_does():
    result, _ = rsapack.pack(CUBE, **{Keyword("radius_min"): 0.5}, max_spheres=1)
    assert result.radii.tolist() == [0.5]
    with pytest.raises(TypeError, match="^pack\\(\\) got an unexpected keyword argument 'seed'$"):
        rsapack.pack(CUBE, 0.5, **{Keyword("seeds"): 1})


@pytest.mark.parametrize("options", [{"radius_min": np.complex128(0.3 + 5j)}, {"radii": np.array([0.3 + 5j])},
                                     {"radii": [0.3], "weights": [np.complex64(1 + 1j)]}],
                         ids=["a radius", "radii", "weights"])
def test_numpy_complex_numbers_are_refused_whatever_the_warning_filters(options):
    # NumPy's complex numbers convert to float with a warning that drops the imaginary part: where
    # warnings are not errors (as for most users), pack must not take 0.3 + 5j for 0.3.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(TypeError, match=" must be a "):
            rsapack.pack(CUBE, **options, max_spheres=1)


def test_a_type_error_from_progress_passes_through_packfold_pack():
    def progress(spheres, attempts):
        raise TypeError(f"stop at {spheres}")

    with pytest.raises(TypeError, match="^stop at [0-9]+$"):
        packfold.pack(rsapack.Domain(200.0, 200.0, 200.0, periodic=True), 0.5, 0.5, progress=progress)


def test_rsapack_alone_is_enough_to_pack(tmp_path):
    script = "\n".join(
        [
            "import sys, rsapack",
            "result, stats = rsapack.pack(rsapack.Domain(5.0, 5.0, 5.0, periodic=True), 0.5, 0.5, max_spheres=3)",
            "print(type(result).__module__, type(result).__name__, type(stats).__module__, type(stats).__name__)",
            "print(stats.sphere_count, 'pairfold' in sys.modules, 'tallyfold' in sys.modules)",
        ]
    )
    done = run_python(script, cwd=tmp_path, timeout=60)
    assert_exited_cleanly(done)
    assert done.stdout.splitlines() == ["pairfold Result tallyfold Statistics", "3 True True"]


def exact_pair_correlation(positions, domain, bins):
    """g(r) over all N (N - 1) ordered pairs, binned like the sampled estimate."""
    lengths = box_lengths(domain)
    r_max = lengths.min() * 0.5
    width = r_max / bins
    counts = np.zeros(bins, dtype=np.int64)
    for _, _, distance in pair_distances(positions, domain):
        near = distance[distance < r_max]
        index = np.floor(near / width).astype(np.int64)
        counts += np.bincount(index[index < bins], minlength=bins)
    counts *= 2  # each unordered pair is two ordered ones
    n = len(positions)
    r_in = np.arange(bins) * width
    r_out = np.arange(1, bins + 1) * width
    shell = SPHERE_VOLUME * (r_out**3 - r_in**3)
    fraction = counts / (n * (n - 1))  # of all ordered pairs, in each bin
    g = counts * np.prod(lengths) / (n * (n - 1) * shell)
    return (r_in + r_out) * 0.5, g, fraction, shell


@pytest.fixture(scope="module")
def dense_packing():
    domain = rsapack.Domain(15.0, 15.0, 15.0, periodic=True)
    result, stats = rsapack.pack(domain, 0.4, 0.6, seed=2)
    assert 2000 < stats.sphere_count < 5000
    return domain, result


def test_sampled_pair_correlation_agrees_with_all_pairs(dense_packing):
    domain, result = dense_packing
    bins, samples = 90, 250000
    result.compute_pair_correlation_function()  # the defaults: 90 bins, 250000 pairs, seed 0
    centres, exact, fraction, shell = exact_pair_correlation(result.positions, domain, bins)
    volume = domain.length_x * domain.length_y * domain.length_z
    sampled = result.pair_correlation_values

    np.testing.assert_allclose(result.pair_correlation_centers, centres, rtol=1e-12)
    # Sampled counts are binomial(S, fraction) per bin.
    sigma = np.sqrt(samples * fraction * (1.0 - fraction)) * volume / (samples * shell)
    deviation = np.abs(sampled - exact)
    assert np.all(deviation <= 5.0 * sigma + 1e-12), np.max(deviation / np.maximum(sigma, 1e-300))
    # Bins no pair falls into stay exactly zero in the estimate.
    np.testing.assert_array_equal(sampled[fraction == 0.0], 0.0)


def test_pair_correlation_of_a_packing_has_the_hard_sphere_shape(dense_packing):
    domain, result = dense_packing
    result.compute_pair_correlation_function(bins=90, maximum_number_of_pairs=250000, random_seed=4)
    r = result.pair_correlation_centers
    g = result.pair_correlation_values
    width = r[1] - r[0]
    below_contact = r + width * 0.5 <= 2 * 0.4
    assert below_contact.sum() >= 9
    np.testing.assert_array_equal(g[below_contact], 0.0)
    assert g.max() > 1.3  # contact peak
    far = r > 5.0
    assert abs(g[far].mean() - 1.0) < 0.03


# Packings recorded from the packer before saturation, time limits and
# interrupt checks were added: with none of those options a run must stay
# bit-identical, so that seeds users recorded keep giving the same packing.
# Columns: box, radius_min, radius_max, options, SHA-256 prefix of
# positions.tobytes() + radii.tobytes(), attempted, rejected, consecutive
# rejections, sphere count, then the two packing fractions as float.hex().
RECORDED_PACKINGS = [
    ((9.0, 9.0, 9.0, True), 0.3, 0.7, {"max_consecutive_rejections": 3000, "seed": 11},
     "e75d0e9b44049429", 68237, 67403, 3000, 834, "0x1.62900466b8675p-2", "0x1.62900466b866bp-2"),
    ((9.0, 9.0, 9.0, False), 0.3, 0.7, {"max_consecutive_rejections": 3000, "seed": 11},
     "d43c52297d174e91", 119659, 118799, 3000, 860, "0x1.50fe8913b0364p-2", "0x1.50fe8913b036dp-2"),
    ((8.0, 7.0, 6.0, True), 0.5, 0.5, {"seed": 5},
     "dbdcebadf6c7370d", 55331, 55123, 10000, 208, "0x1.4be968eb22d6ep-2", "0x1.4be968eb22d6bp-2"),
    ((10.0, 10.0, 10.0, False), 0.5, 0.5, {"max_consecutive_rejections": 2000, "seed": 3},
     "d16c057515ef12a0", 38508, 37968, 2000, 540, "0x1.21877845a0be4p-2", "0x1.21877845a0bf9p-2"),
    ((20.0, 20.0, 20.0, True), 0.1, 0.9, {"max_spheres": 500, "seed": 7},
     "2ff5b6b35af31848", 587, 87, 0, 500, "0x1.6cea5da6a5071p-5", "0x1.6cea5da6a506ep-5"),
    ((6.0, 6.0, 6.0, True), 0.4, 0.6, {},
     "1966b41baa91948b", 62746, 62576, 10000, 170, "0x1.6e4fe428577cbp-2", "0x1.6e4fe428577d0p-2"),
]


@pytest.mark.parametrize(
    "lengths, radius_min, radius_max, options, digest, attempted, rejected, consecutive, count, geometry, simulator",
    RECORDED_PACKINGS,
)
def test_plain_runs_reproduce_recorded_packings(lengths, radius_min, radius_max, options, digest, attempted,
                                                rejected, consecutive, count, geometry, simulator):
    result, stats = rsapack.pack(rsapack.Domain(*lengths), radius_min, radius_max, **options)
    assert hashlib.sha256(result.positions.tobytes() + result.radii.tobytes()).hexdigest()[:16] == digest
    assert (stats.attempted_insertions, stats.rejected_insertions, stats.consecutive_rejections,
            stats.sphere_count) == (attempted, rejected, consecutive, count)
    assert stats.packing_fraction_geometry.hex() == geometry
    assert stats.packing_fraction_simulator.hex() == simulator


# Saturated packings recorded before the plain phase drew its attempts ahead
# of their tests: the saturation phase goes on from the generator where the
# last attempt tested left it, so the draws made ahead must be given back.
# Columns: box, sizes, options, SHA-256 prefix of positions.tobytes() +
# radii.tobytes(), attempted insertions, sphere count.
RECORDED_SATURATED = [
    ((7.0, 7.0, 7.0, True), {"radius_min": 0.5}, {"seed": 2}, "512a5841ee8526d0", 14189768829380303, 254),
    ((6.0, 7.0, 5.0, False), {"radius_min": 0.5}, {"seed": 9}, "33a620a987520516", 67727982, 131),
    # Unequal radii: recorded with each voxel half's own radius bound, and
    # with each round's draws made voxel by voxel.
    ((6.0, 6.0, 6.0, True), {"radius_min": 0.3, "radius_max": 0.6}, {"seed": 4}, "82396c7c733e327d",
     33242449964047, 517),
    ((6.0, 6.0, 6.0, False), {"radii": [0.25, 0.5], "weights": [3.0, 1.0]}, {"seed": 8}, "6bc33c97c7b0d9bc",
     845280328200, 1041),
    ((7.0, 7.0, 7.0, True), {"radius_min": 0.5}, {"seed": 2, "max_attempts": 5000}, "12094efad556b5b9", 5000, 186),
    ((7.0, 7.0, 7.0, True), {"radius_min": 0.5}, {"seed": 2, "max_spheres": 100}, "be614943f1510782", 238, 100),
]


@pytest.mark.parametrize("lengths, sizes, options, digest, attempted, count", RECORDED_SATURATED)
def test_saturating_runs_reproduce_recorded_packings(lengths, sizes, options, digest, attempted, count):
    result, stats = rsapack.pack(rsapack.Domain(*lengths), **sizes, saturate=True, **options)
    assert hashlib.sha256(result.positions.tobytes() + result.radii.tobytes()).hexdigest()[:16] == digest
    assert (stats.attempted_insertions, stats.sphere_count) == (attempted, count)


def test_plain_runs_past_the_cache_sized_index_stay_exact():
    # Past 65536 spheres the plain phase asks for its tests' memory ahead.
    # That must change nothing: a run stopped earlier is a prefix of a longer
    # one, and no two spheres overlap (checked without the packer's index).
    spatial = pytest.importorskip("scipy.spatial")
    box = rsapack.Domain(60.0, 60.0, 60.0, periodic=True)
    short, _ = rsapack.pack(box, 0.5, seed=6, max_spheres=66000)
    full, stats = rsapack.pack(box, 0.5, seed=6, max_spheres=72000)
    assert stats.sphere_count == 72000
    np.testing.assert_array_equal(full.positions[:66000], short.positions)
    pairs = spatial.cKDTree(full.positions, boxsize=60.0).query_pairs(1.0 - 1e-12)
    assert not pairs


def plain_run_by_hand(lengths, periodic, radius_min, radius_max, seed, attempts):
    """Plain addition written out from the documented draws: std::mt19937_64 seeded with seed, each
    attempt's radius then x, y, z from the top 53 bits of one word each; overlaps by brute force."""
    import reference_gr

    words = reference_gr.MT19937_64(seed)

    def unit():
        return (words() >> 11) * 2.0**-53

    placed, radii, placed_at = [], [], []
    for attempt in range(1, attempts + 1):
        radius = min(radius_min + (radius_max - radius_min) * unit(), radius_max)
        centre = []
        for length in lengths:
            u = unit()
            if periodic:
                x = length * u
                centre.append(x if x < length else 0.0)
                continue
            x = radius + (length - 2.0 * radius) * u
            while x + radius > length:
                x = math.nextafter(x, 0.0)
            while x - radius < 0.0:
                x = math.nextafter(x, length)
            centre.append(x)
        overlaps = False
        for other, other_radius in zip(placed, radii):
            squared = 0.0
            for a, length in enumerate(lengths):
                delta = centre[a] - other[a]
                if periodic:
                    delta = reference_gr.minimum_image(delta, length)
                squared += delta * delta
            if squared < (radius + other_radius) ** 2:
                overlaps = True
                break
        if not overlaps:
            placed.append(centre)
            radii.append(radius)
            placed_at.append(attempt)
    return np.array(placed).reshape(-1, 3), np.array(radii), np.array(placed_at, dtype=float)


# 500 attempts draw 2000 words: six regenerations of the generator's state.
# Dilute enough that no rejection lies within rounding of touching.
@pytest.mark.parametrize("periodic", [True, False])
@pytest.mark.parametrize(("radius_min", "radius_max"), [(0.5, 1.5), (1.0, 1.0)])
@pytest.mark.parametrize("seed", [0, 5489, 2**63 + 12345, 2**64 - 1])
def test_plain_attempts_draw_the_words_of_a_64_bit_mersenne_twister(periodic, radius_min, radius_max, seed):
    lengths = (23.0, 17.0, 19.0)
    result, stats, attempts = rsapack.pack(rsapack.Domain(*lengths, periodic=periodic), radius_min, radius_max,
                                           seed=seed, max_attempts=500, return_attempts=True)
    positions, radii, placed_at = plain_run_by_hand(lengths, periodic, radius_min, radius_max, seed, 500)
    assert 0 < stats.rejected_insertions < 500
    assert result.positions.tobytes() == positions.tobytes()
    assert result.radii.tobytes() == radii.tobytes()
    assert attempts.tobytes() == placed_at.tobytes()
    assert stats.attempted_insertions == 500
