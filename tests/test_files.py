"""Packing files: exact round trips in every format, the XYZ text, GSD for other readers, refusals."""

import os
import stat

import gsd.hoomd as hoomd
import numpy as np
import pytest

import packfold
import rsapack
import tallyfold

STATISTICS = ("attempted_insertions", "accepted_insertions", "rejected_insertions", "consecutive_rejections",
              "sphere_count", "packing_fraction_geometry", "packing_fraction_simulator", "radius_min",
              "radius_max", "radius_mean", "radius_median", "radius_std", "total_runtime_seconds")
EXTENSIONS = [".npz", ".gsd", ".xyz", ".extxyz", ".XYZ"]


def bits(array):
    return np.ascontiguousarray(array, dtype=np.float64).view(np.uint64)


@pytest.fixture(scope="module")
def packed():
    return packfold.pack(rsapack.Domain(7.0, 8.5, 6.25, periodic=True), 0.3, 0.55, seed=5,
                         max_consecutive_rejections=2000)


@pytest.fixture(scope="module")
def awkward():
    """Values whose shortest decimals are long, tiny or huge, in a closed box of awkward edges."""
    positions = np.array([[0.1, 1.0 / 3.0, 2.0 / 3.0],
                          [np.nextafter(1.0, 2.0), 5e-324, 1e-300],
                          [9.999999999999998, 0.30000000000000004, 123456.789e-5],
                          [-0.0, 1.7976931348623157e308, 2.2250738585072014e-308]])
    radii = np.array([0.1, 0.7 / 3.0, 1e-17, np.nextafter(0.5, 0.0)])
    box = rsapack.Domain(10.000000000000002, np.pi, 1e3 / 7.0, periodic=False)
    return packfold.Result(positions, radii, box)


@pytest.mark.parametrize("extension", EXTENSIONS)
def test_packing_and_statistics_round_trip_bit_for_bit(tmp_path, packed, extension):
    result, statistics = packed
    path = tmp_path / f"packing{extension}"
    packfold.save(path, result, statistics)
    loaded, loaded_statistics = packfold.load_packing(path)
    assert isinstance(loaded, packfold.Result) and isinstance(loaded_statistics, tallyfold.Statistics)
    np.testing.assert_array_equal(bits(loaded.positions), bits(result.positions))
    np.testing.assert_array_equal(bits(loaded.radii), bits(result.radii))
    assert loaded.domain == result.domain
    for name in STATISTICS:
        assert getattr(loaded_statistics, name) == getattr(statistics, name), name
    # The same g(r) bits from the loaded packing.
    result.compute_pair_correlation_function(40, 50_000, 9)
    loaded.compute_pair_correlation_function(40, 50_000, 9)
    np.testing.assert_array_equal(bits(loaded.pair_correlation_values), bits(result.pair_correlation_values))


@pytest.mark.parametrize("extension", EXTENSIONS)
def test_awkward_values_and_a_closed_box_round_trip(tmp_path, awkward, extension):
    path = tmp_path / f"awkward{extension}"
    packfold.save(str(path), awkward)
    loaded, statistics = packfold.load_packing(str(path))
    assert statistics is None
    np.testing.assert_array_equal(bits(loaded.positions), bits(awkward.positions))
    np.testing.assert_array_equal(bits(loaded.radii), bits(awkward.radii))
    assert loaded.domain == awkward.domain and not loaded.domain.periodic
    assert bits([loaded.domain.length_x, loaded.domain.length_y, loaded.domain.length_z]).tolist() == \
        bits([awkward.domain.length_x, awkward.domain.length_y, awkward.domain.length_z]).tolist()


@pytest.mark.parametrize("extension", [".npz", ".gsd", ".xyz"])
def test_an_empty_packing_round_trips(tmp_path, extension):
    empty = packfold.Result(np.zeros((0, 3)), np.zeros(0), rsapack.Domain(2.0, 3.0, 4.0, periodic=True))
    packfold.save(tmp_path / f"empty{extension}", empty)
    loaded = packfold.load(tmp_path / f"empty{extension}")
    assert loaded.positions.shape == (0, 3) and loaded.radii.shape == (0,) and loaded.domain == empty.domain


def test_xyz_text_is_extended_xyz_with_exact_decimals(tmp_path):
    box = rsapack.Domain(2.5, 3.0, 0.1 + 0.2, periodic=True)
    result = packfold.Result([[0.1, 1.0 / 3.0, 2.0], [1e-5, 2.0 / 3.0, 0.25]], [0.125, 0.2], box)
    packfold.save(tmp_path / "two.xyz", result)
    assert (tmp_path / "two.xyz").read_text() == (
        "2\n"
        'Lattice="2.5 0.0 0.0 0.0 3.0 0.0 0.0 0.0 0.30000000000000004" '
        'Properties=species:S:1:pos:R:3:radius:R:1 pbc="T T T"\n'
        "X 0.1 0.3333333333333333 2.0 0.125\n"
        "X 1e-05 0.6666666666666666 0.25 0.2\n"
    )


def test_xyz_from_another_program_with_more_columns(tmp_path):
    (tmp_path / "other.xyz").write_text(
        "2\n"
        'pbc="F F F" Lattice="4.0 0.0 0.0 0.0 5.0 0.0 0.0 0.0 6.0" '
        "Properties=species:S:1:id:I:1:radius:R:1:pos:R:3 Time=3.5\n"
        "Ar 1 0.5 1.0 2.0 3.0\n"
        "Ar 2 0.25 1.5 2.5 3.5\n"
    )
    loaded, statistics = packfold.load_packing(tmp_path / "other.xyz")
    assert statistics is None and loaded.domain == rsapack.Domain(4.0, 5.0, 6.0, periodic=False)
    np.testing.assert_array_equal(loaded.positions, [[1.0, 2.0, 3.0], [1.5, 2.5, 3.5]])
    np.testing.assert_array_equal(loaded.radii, [0.5, 0.25])


def test_gsd_holds_a_hoomd_frame_for_other_readers(tmp_path, packed):
    result, statistics = packed
    packfold.save(tmp_path / "p.gsd", result, statistics)
    with hoomd.open(str(tmp_path / "p.gsd"), mode="r") as trajectory:
        assert len(trajectory) == 1
        frame = trajectory[0]
    box = np.array([result.domain.length_x, result.domain.length_y, result.domain.length_z])
    assert frame.particles.N == len(result.radii)
    np.testing.assert_array_equal(frame.configuration.box, np.float32([*box, 0.0, 0.0, 0.0]))
    np.testing.assert_allclose(frame.particles.position, result.positions - box / 2, rtol=0, atol=1e-5)
    assert np.all(np.abs(frame.particles.position) <= box.astype(np.float32) / 2)
    np.testing.assert_allclose(frame.particles.diameter, 2 * result.radii, rtol=1e-7)


def test_gsd_written_elsewhere_loads_from_its_float32_fields(tmp_path):
    frame = hoomd.Frame()
    frame.configuration.box = [4.0, 4.0, 2.0, 0.0, 0.0, 0.0]
    frame.particles.N = 2
    frame.particles.position = np.float32([[-1.5, 0.0, 0.5], [1.0, -2.0, -1.0]])
    frame.particles.diameter = np.float32([1.0, 0.5])
    with hoomd.open(str(tmp_path / "hoomd.gsd"), mode="w") as trajectory:
        trajectory.append(frame)
    loaded, statistics = packfold.load_packing(tmp_path / "hoomd.gsd")
    assert statistics is None and loaded.domain == rsapack.Domain(4.0, 4.0, 2.0, periodic=True)
    np.testing.assert_array_equal(loaded.positions, [[0.5, 2.0, 1.5], [3.0, 0.0, 0.0]])
    np.testing.assert_array_equal(loaded.radii, [0.5, 0.25])


def test_save_replaces_a_file_whole_with_new_file_permissions(tmp_path, packed, awkward):
    path = tmp_path / "p.npz"
    packfold.save(path, packed[0], packed[1])
    packfold.save(path, awkward)
    assert packfold.load_packing(path)[1] is None
    assert sorted(p.name for p in tmp_path.iterdir()) == ["p.npz"]  # no temporary file left
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE(path.stat().st_mode) == 0o666 & ~umask


def test_a_failed_save_keeps_the_old_file(tmp_path, packed):
    path = tmp_path / "keep.xyz"
    packfold.save(path, packed[0])
    before = path.read_bytes()
    with pytest.raises(TypeError, match="statistics must be a tallyfold.Statistics"):
        packfold.save(path, packed[0], statistics="not statistics")
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keep.xyz"]


@pytest.mark.parametrize("name", ["p.txt", "p", "p.npz.bak", "p.json"])
def test_unknown_extensions_are_refused(tmp_path, packed, name):
    with pytest.raises(ValueError, match="extension must be one of"):
        packfold.save(tmp_path / name, packed[0])
    with pytest.raises(ValueError, match="extension must be one of"):
        packfold.load(tmp_path / name)
    assert list(tmp_path.iterdir()) == []


def test_bad_arguments_to_save(tmp_path, packed):
    with pytest.raises(TypeError, match="result must be a pairfold.Result"):
        packfold.save(tmp_path / "p.npz", packed[1])
    with pytest.raises(TypeError):
        packfold.save(42, packed[0])
    with pytest.raises(FileNotFoundError):
        packfold.save(tmp_path / "missing" / "p.npz", packed[0])


@pytest.mark.parametrize("extension", EXTENSIONS)
@pytest.mark.parametrize(("positions", "radii"), [(np.zeros((3, 3)), [0.5, 0.5]), (np.zeros((2, 3)), [0.5] * 3),
                                                  (np.zeros((0, 3)), [0.5])])
def test_save_refuses_a_radius_count_that_differs_from_the_positions(tmp_path, extension, positions, radii):
    mismatched = packfold.Result(positions, radii, rsapack.Domain(2.0, 2.0, 2.0, periodic=True))
    with pytest.raises(ValueError, match=f"result has {len(positions)} positions but {len(radii)} radii"):
        packfold.save(tmp_path / f"p{extension}", mismatched)
    assert list(tmp_path.iterdir()) == []


def test_a_save_into_a_missing_directory_names_the_target(tmp_path, packed):
    target = tmp_path / "missing" / "p.npz"
    with pytest.raises(FileNotFoundError) as raised:
        packfold.save(target, packed[0])
    assert raised.value.filename == str(target)


@pytest.mark.parametrize(
    ("name", "content", "message"),
    [
        ("a.xyz", "three\n\n", "first line must be the particle count"),
        ("b.xyz", '1\nProperties=species:S:1:pos:R:3:radius:R:1 pbc="T T T"\nX 0 0 0 1\n', "no Lattice"),
        ("c.xyz", '1\nLattice="1 0 0 0 1 0 0 0 1" Properties=species:S:1:pos:R:3\nX 0 0 0\n', "radius:R:1"),
        ("d.xyz", '1\nLattice="1 1 0 0 1 0 0 0 1" Properties=species:S:1:pos:R:3:radius:R:1\nX 0 0 0 1\n',
         "not diagonal"),
        ("e.xyz", '2\nLattice="1 0 0 0 1 0 0 0 1" Properties=species:S:1:pos:R:3:radius:R:1\nX 0 0 0 1\n',
         "line 4 has 0 columns"),
        ("f.xyz", '1\nLattice="1 0 0 0 1 0 0 0 1" Properties=species:S:1:pos:R:3:radius:R:1\nX 0 zero 0 1\n',
         "not a number"),
        ("g.xyz", '1\nLattice="1 0 0 0 1 0 0 0 1" Properties=species:S:1:pos:R:3:radius:R:1 pbc="T F T"\n'
                  "X 0 0 0 1\n", "in all three directions or in none"),
        ("h.npz", b"not a zip archive", "npz"),
        ("i.gsd", b"garbage", "'.*i.gsd' is not a readable GSD file: "),
        ("j.gsd", b"GSD\x00" + bytes(60), "not a readable GSD file"),
    ],
)
def test_malformed_files_raise_value_error(tmp_path, name, content, message):
    path = tmp_path / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content)
    with pytest.raises(ValueError, match=message):
        packfold.load(path)


def test_npz_without_the_packing_arrays_is_refused(tmp_path):
    np.savez(tmp_path / "other.npz", positions=np.zeros((2, 3)))
    with pytest.raises(ValueError, match="not a packing file"):
        packfold.load(tmp_path / "other.npz")
    np.savez(tmp_path / "shapes.npz", positions=np.zeros((2, 3)), radii=np.zeros(3), box=np.ones(3),
             periodic=np.array(True))
    with pytest.raises(ValueError, match="inconsistent shapes"):
        packfold.load(tmp_path / "shapes.npz")
    np.savez(tmp_path / "objects.npz", positions=np.array([[None] * 3], dtype=object))
    with pytest.raises(ValueError):
        packfold.load(tmp_path / "objects.npz")


def test_nan_bits_survive_npz_and_gsd_but_xyz_text_gives_the_standard_nan(tmp_path):
    payload_nans = np.array([0xFFF8000000000123, 0x7FF0000000000001, 0x7FF8000000000000], dtype=np.uint64)
    positions = payload_nans.view(np.float64).reshape(1, 3)
    result = packfold.Result(positions, [0.5], rsapack.Domain(2.0, 2.0, 2.0, periodic=True))
    for extension, expected in ((".npz", payload_nans), (".gsd", payload_nans), (".xyz", [0x7FF8000000000000] * 3)):
        packfold.save(tmp_path / f"nan{extension}", result)
        assert bits(packfold.load(tmp_path / f"nan{extension}").positions).ravel().tolist() == list(expected)
