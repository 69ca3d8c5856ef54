"""Packing files: exact round trips in every format, the XYZ text, GSD for other readers, refusals."""

import errno
import hashlib
import importlib.metadata
import io
import os
import random
import stat
import struct
import zipfile

import gsd.hoomd as hoomd
import numpy as np
import pytest
from helpers import assert_exited_cleanly, run_python
from test_texts import CHECKSUM_MISMATCH, NOT_A_REGULAR_FILE, PATH_TOO_LONG, VALUES_CHECKSUM_MISMATCH

import packfold
import packfold.files
import rsapack
import tallyfold

VERSION = importlib.metadata.version("packfold")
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
    # The checksum: SHA-256 of the little-endian float64 positions, radii and box, T for a periodic box,
    # then the provenance record as compact JSON with sorted keys.
    provenance = f'{{"packfold_version":"{VERSION}","parameters":{{}}}}'.encode()
    values = struct.pack("<6d", 0.1, 1.0 / 3.0, 2.0, 1e-5, 2.0 / 3.0, 0.25) + struct.pack("<2d", 0.125, 0.2) \
        + struct.pack("<3d", 2.5, 3.0, 0.1 + 0.2) + b"T" + provenance
    assert (tmp_path / "two.xyz").read_text() == (
        "2\n"
        'Lattice="2.5 0.0 0.0 0.0 3.0 0.0 0.0 0.0 0.30000000000000004" '
        f'Properties=species:S:1:pos:R:3:radius:R:1 pbc="T T T" packfold_version={VERSION} '
        f"packfold_sha256={hashlib.sha256(values).hexdigest()}\n"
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


def test_the_native_field_list_is_the_record_every_format_holds(tmp_path, packed):
    # The record's own list, read from tallyfold, against the fields written here: the same names in the
    # same order, five unsigned 64-bit counters then eight doubles, little-endian in every file.
    kinds = ["u8"] * 5 + ["f8"] * 8
    assert tallyfold.Statistics._fields == tuple(zip(STATISTICS, kinds))
    assert packfold.files.STATISTICS_FIELDS == tuple((name, "<" + kind) for name, kind in zip(STATISTICS, kinds))
    result, statistics = packed
    for extension in (".npz", ".gsd", ".xyz"):
        packfold.save(tmp_path / f"p{extension}", result, statistics)
    with np.load(tmp_path / "p.npz") as archive:
        assert archive["statistics"].dtype == np.dtype([(name, "<" + kind) for name, kind in zip(STATISTICS, kinds)])
    with hoomd.open(tmp_path / "p.gsd") as trajectory:
        log = trajectory[0].log
        for name, kind in zip(STATISTICS, kinds):
            assert log[f"packfold/statistics/{name}"].dtype == np.dtype(kind)
    comment = (tmp_path / "p.xyz").read_text().splitlines()[1]
    keys = [part.split("=", 1)[0] for part in comment.split(" ") if "=" in part]
    assert [key for key in keys if key in STATISTICS] == list(STATISTICS)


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


@pytest.mark.parametrize("extension", [".npz", ".gsd", ".xyz"])
def test_a_pipe_is_not_replaced_by_a_save(tmp_path, packed, extension):
    pipe = tmp_path / f"pipe{extension}"
    os.mkfifo(pipe)
    with pytest.raises(ValueError) as raised:
        packfold.save(pipe, packed[0])
    assert str(raised.value) == NOT_A_REGULAR_FILE.format(str(pipe))
    assert stat.S_ISFIFO(os.lstat(pipe).st_mode)
    assert os.listdir(tmp_path) == [pipe.name]


def npz_whose_directory_points_before_its_start():
    """An archive np.savez wrote, its central directory offset raised past where the directory lies:
    zipfile then places the members before the start of the file."""
    buffer = io.BytesIO()
    np.savez(buffer, positions=np.zeros((1, 3)))
    content = bytearray(buffer.getvalue())
    end = content.rfind(b"PK\x05\x06")
    struct.pack_into("<I", content, end + 16, struct.unpack_from("<I", content, end + 16)[0] + 1000)
    return bytes(content)


@pytest.mark.parametrize(
    ("name", "content", "message"),
    [
        ("a.xyz", "three\n\n", "first line must be the particle count"),
        ("b.xyz", '1\nProperties=species:S:1:pos:R:3:radius:R:1 pbc="T T T"\nX 0 0 0 1\n', "no Lattice"),
        ("c.xyz", '1\nLattice="1 0 0 0 1 0 0 0 1" Properties=species:S:1:pos:R:3\nX 0 0 0\n', "radius:R:1"),
        ("d.xyz", '1\nLattice="1 1 0 0 1 0 0 0 1" Properties=species:S:1:pos:R:3:radius:R:1\nX 0 0 0 1\n',
         "not diagonal"),
        ("e.xyz", '2\nLattice="1 0 0 0 1 0 0 0 1" Properties=species:S:1:pos:R:3:radius:R:1\nX 0 0 0 1\n',
         "declares 2 particles but holds 1 particle lines"),
        ("e2.xyz", '1\nLattice="1 0 0 0 1 0 0 0 1" Properties=species:S:1:pos:R:3:radius:R:1\nX 0 0 0 1\n'
                   "X 0.5 0.5 0.5 1\n", "declares 1 particles but holds 2 particle lines"),
        ("e3.xyz", '1000000000000\nLattice="1 0 0 0 1 0 0 0 1" Properties=species:S:1:pos:R:3:radius:R:1\n'
                   "X 0 0 0 1\n", "declares 1000000000000 particles but holds 1 particle lines"),
        ("e4.xyz", '1\nLattice="1 0 0 0 1 0 0 0 1" Lattice="2 0 0 0 2 0 0 0 2" '
                   "Properties=species:S:1:pos:R:3:radius:R:1\nX 0 0 0 1\n", "gives Lattice twice"),
        ("e5.xyz", '1\nLattice="1 0 0 0 1 0 0 0 1" Properties=species:S:1:pos:R:3:radius:R:1:pos:R:3\n'
                   "X 0 0 0 1 0.5 0.5 0.5\n", "lists pos twice in its Properties"),
        ("f.xyz", '1\nLattice="1 0 0 0 1 0 0 0 1" Properties=species:S:1:pos:R:3:radius:R:1\nX 0 zero 0 1\n',
         "not a number"),
        ("f2.xyz", '1\nLattice="1 0 0 0 1 0 0 0 1" Properties=species:S:1:pos:R:3:radius:R:1\nX_1 0 0 0 1_0\n',
         "'.*f2.xyz': line 3 holds a value that is not a number."),
        ("f3.xyz", '1_0\nLattice="1 0 0 0 1 0 0 0 1" Properties=species:S:1:pos:R:3:radius:R:1\nX 0 0 0 1\n',
         "its first line must be the particle count"),
        ("g.xyz", '1\nLattice="1 0 0 0 1 0 0 0 1" Properties=species:S:1:pos:R:3:radius:R:1 pbc="T F T"\n'
                  "X 0 0 0 1\n", "in all three directions or in none"),
        ("n.xyz", '1\nLattice="1 0 0 0 1 0 0 0 1" Properties=species:S:1:pos:R:3:radius:R:1 note="\u00e9"\n'
                  "X 0 0 0 1\n", "'.*n.xyz' is not an XYZ file: it holds bytes that are not ASCII text."),
        ("h.npz", b"not a zip archive", "npz"),
        ("h2.npz", b"PK\x03\x04" + bytes(40), "'.*h2.npz' is damaged: "),
        ("h3.npz", npz_whose_directory_points_before_its_start(),
         "'.*h3.npz' is damaged: its directory points outside the file."),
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


def xyz_with_statistics(value):
    fields = " ".join(f"{name}={value if name == 'sphere_count' else 1}" for name in STATISTICS)
    return f'1\nLattice="1 0 0 0 1 0 0 0 1" Properties=species:S:1:pos:R:3:radius:R:1 {fields}\nX 0 0 0 0.5\n'


@pytest.mark.parametrize("value", ["-1", str(2**64), "1.5"])
def test_a_statistic_out_of_its_range_names_the_field(tmp_path, value):
    path = tmp_path / "stats.xyz"
    path.write_text(xyz_with_statistics(value))
    with pytest.raises(ValueError, match=f"'.*stats.xyz' holds (statistic sphere_count = {value}|a statistic)"):
        packfold.load_packing(path)
    path.write_text(xyz_with_statistics(str(2**64 - 1)))
    assert packfold.load_packing(path)[1].sphere_count == 2**64 - 1


def npz_with_declared_shape(path, shape, data):
    """An .npz whose positions member declares `shape` but holds the bytes `data`."""
    header = {"descr": "<f8", "fortran_order": False, "shape": shape}
    with zipfile.ZipFile(path, "w") as archive:
        with archive.open("positions.npy", "w") as member:
            np.lib.format.write_array_header_1_0(member, header)
            member.write(data)
        for name, array in (("radii", np.zeros(2)), ("box", np.ones(3)), ("periodic", np.array(True))):
            with archive.open(name + ".npy", "w") as member:
                np.lib.format.write_array(member, array)


def test_sizes_a_file_declares_are_checked_against_the_file(tmp_path):
    # 4·10^8 particles declared, 48 bytes held: refused before any allocation, not out of memory.
    npz_with_declared_shape(tmp_path / "huge.npz", (400_000_000, 3), bytes(48))
    with pytest.raises(ValueError, match="'.*huge.npz' is damaged: positions declares 9600000000 bytes of data "
                                         "but holds 48"):
        packfold.load(tmp_path / "huge.npz")
    npz_with_declared_shape(tmp_path / "fits.npz", (2, 3), struct.pack("<6d", 1, 1, 1, 2, 2, 2))
    np.testing.assert_array_equal(packfold.load(tmp_path / "fits.npz").positions, [[1, 1, 1], [2, 2, 2]])


def hoomd_file(path):
    frame = hoomd.Frame()
    frame.configuration.box = [4.0, 4.0, 4.0, 0.0, 0.0, 0.0]
    frame.particles.N = 2
    frame.particles.position = np.float32([[0.5, 0.5, 0.5], [-1.0, -1.0, -1.0]])
    frame.particles.diameter = np.float32([1.0, 1.0])
    with hoomd.open(str(path), mode="w") as trajectory:
        trajectory.append(frame)


def test_a_gsd_index_declaring_more_than_the_file_holds_is_refused(tmp_path):
    path = tmp_path / "index.gsd"
    hoomd_file(path)
    content = bytearray(path.read_bytes())
    index_location = struct.unpack_from("<Q", content, 8)[0]
    struct.pack_into("<Q", content, index_location + 8, 10**12)  # the first chunk's row count
    path.write_bytes(content)
    with pytest.raises(ValueError, match="'.*index.gsd' is damaged: its index declares more data than the file"):
        packfold.load(path)


def corruptions(content, count, seed):
    """`count` copies of `content`, each with 1 to 4 neighbouring bytes replaced at random."""
    rng = random.Random(seed)
    for _ in range(count):
        damaged = bytearray(content)
        width = rng.randint(1, 4)
        at = rng.randrange(len(content) - width + 1)
        damaged[at:at + width] = bytes(rng.randrange(256) for _ in range(width))
        if damaged != content:
            yield bytes(damaged)


@pytest.mark.parametrize("extension", [".gsd", ".npz", ".xyz"])
def test_corruptions_of_our_files_are_caught(tmp_path, packed, extension):
    result, statistics = packed
    path = tmp_path / f"p{extension}"
    packfold.save(path, result, statistics)
    good = path.read_bytes()
    for damaged in corruptions(good, 300, seed=len(extension)):
        path.write_bytes(damaged)
        try:
            loaded, loaded_statistics = packfold.load_packing(path)
        except ValueError as error:
            assert repr(str(path)) in str(error)
            continue
        # A change XYZ text ignores (a species name, say) may load, but only as the packing saved.
        assert extension == ".xyz", f"a damaged {extension} loaded"
        np.testing.assert_array_equal(bits(loaded.positions), bits(result.positions))
        np.testing.assert_array_equal(bits(loaded.radii), bits(result.radii))
        assert loaded.domain == result.domain
        assert [getattr(loaded_statistics, n) for n in STATISTICS] == [getattr(statistics, n) for n in STATISTICS]


@pytest.mark.parametrize(("extension", "message"), [(".gsd", CHECKSUM_MISMATCH), (".npz", CHECKSUM_MISMATCH),
                                                     (".xyz", VALUES_CHECKSUM_MISMATCH)])
def test_a_changed_value_fails_the_checksum(tmp_path, extension, message):
    path = tmp_path / f"p{extension}"
    packfold.save(path, packfold.Result([[1.0, 1.0, 1.0]], [0.25], rsapack.Domain(2.0, 2.0, 2.0, periodic=True)))
    content = path.read_bytes()
    if extension == ".xyz":
        changed = content.replace(b"X 1.0 1.0 1.0 0.25", b"X 1.0 1.5 1.0 0.25")
    else:
        changed = content.replace(struct.pack("<d", 0.25), struct.pack("<d", 0.5))
    assert changed != content
    path.write_bytes(changed)
    with pytest.raises(ValueError) as raised:
        packfold.load(path)
    assert str(raised.value) == message.format(str(path))


def test_an_npz_written_by_numpy_loads(tmp_path):
    np.savez(tmp_path / "numpy.npz", positions=np.ones((1, 3)), radii=np.full(1, 0.5), box=np.full(3, 2.0),
             periodic=np.array(False))
    loaded = packfold.load(tmp_path / "numpy.npz")
    assert loaded.domain == rsapack.Domain(2.0, 2.0, 2.0, periodic=False)
    np.testing.assert_array_equal(loaded.positions, np.ones((1, 3)))


def test_save_refuses_a_box_that_could_not_be_loaded_back(tmp_path, sibling):
    for lengths in ((-1.0, 2.0, 2.0), (2.0, float("inf"), 2.0), (2.0, 2.0, float("nan"))):
        result = sibling.make_result([[0.5, 0.5, 0.5]], [0.25], *lengths, True)
        for extension in (".npz", ".gsd", ".xyz"):
            with pytest.raises(ValueError, match="result's box .* could not be loaded back: "):
                packfold.save(tmp_path / f"box{extension}", result)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("extension", [".npz", ".gsd", ".xyz"])
def test_permission_bits_of_a_replaced_file_are_kept(tmp_path, packed, extension):
    path = tmp_path / f"private{extension}"
    packfold.save(path, packed[0])
    os.chmod(path, 0o600)
    packfold.save(path, packed[0], packed[1])
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert packfold.load_packing(path)[1] is not None


def test_a_save_through_a_link_replaces_the_file_it_points_to(tmp_path, packed, awkward):
    packfold.save(tmp_path / "real.npz", awkward)
    (tmp_path / "link.npz").symlink_to("real.npz")
    packfold.save(tmp_path / "link.npz", packed[0], packed[1])
    assert (tmp_path / "link.npz").is_symlink()
    assert packfold.load_packing(tmp_path / "real.npz")[1] is not None


@pytest.mark.parametrize(("link_to", "refused"), [
    ("gone/real.npz", True),  # the writer would write into a directory that does not exist
    ("../out/real.npz", False),  # a link in a directory without write permission, to one with it
])
def test_the_output_check_looks_where_a_link_writes(tmp_path, packed, link_to, refused):
    (tmp_path / "out").mkdir()
    links = tmp_path / "links"
    links.mkdir()
    (links / "link.npz").symlink_to(link_to)
    links.chmod(0o555)
    try:
        if refused:
            with pytest.raises(ValueError, match="there is no directory"):
                packfold.files.check_output_path(links / "link.npz")
        else:
            packfold.files.check_output_path(links / "link.npz")
            packfold.save(links / "link.npz", packed[0], packed[1])
            assert packfold.load_packing(tmp_path / "out" / "real.npz")[1] is not None
    finally:
        links.chmod(0o755)


@pytest.mark.parametrize("links", [{"loop.npz": "loop.npz"}, {"loop.npz": "other.npz", "other.npz": "loop.npz"}],
                         ids=["a link to itself", "two links to each other"])
def test_the_output_check_refuses_links_that_lead_round_in_a_loop(tmp_path, packed, links):
    # The save could not write there: the check must say so before a long run, not after it.
    for name, target in links.items():
        (tmp_path / name).symlink_to(target)
    with pytest.raises(OSError):
        packfold.save(tmp_path / "loop.npz", packed[0], packed[1])
    with pytest.raises(ValueError) as refused:
        packfold.files.check_output_path(tmp_path / "loop.npz")
    assert str(refused.value) == f"{str(tmp_path / 'loop.npz')!r}: {os.strerror(errno.ELOOP)}."


def test_the_output_check_measures_the_path_a_link_writes(tmp_path, packed):
    # A short link to a file deep enough that the file fits the path limit and its temporary name beside
    # it does not: the save would fail, so the check refuses it, and it passes a file of the short path.
    path_max = os.pathconf(tmp_path, "PC_PATH_MAX")
    deep = tmp_path
    while len(os.fsencode(str(deep))) < path_max - 220:
        deep = deep / ("d" * 100)
    deep = deep / ("d" * (path_max - 21 - len(os.fsencode(str(deep)))))  # "/r.npz" fits, its partial does not
    deep.mkdir(parents=True)
    real = deep / "r.npz"
    assert len(os.fsencode(str(real))) < path_max <= len(os.fsencode(str(packfold.files._temporary_path(real))))
    (tmp_path / "link.npz").symlink_to(real)
    with pytest.raises(ValueError) as refused:
        packfold.files.check_output_path(tmp_path / "link.npz")
    assert str(refused.value) == PATH_TOO_LONG.format(str(tmp_path / "link.npz"), " it links to", path_max - 1)
    with pytest.raises(OSError):  # what the check spares a long run
        packfold.save(tmp_path / "link.npz", packed[0], packed[1])
    (tmp_path / "short.npz").symlink_to(tmp_path / "r.npz")
    assert packfold.files.check_output_path(tmp_path / "short.npz") == tmp_path / "short.npz"


def test_a_huge_box_saves_as_gsd_without_overflow_warnings(tmp_path):
    # The suite turns warnings into errors: float32's overflow must not fail the save.
    result = packfold.Result([[1e49, 1.0, 2.0]], [1e48], rsapack.Domain(1e50, 1e50, 1e50, periodic=True))
    packfold.save(tmp_path / "huge.gsd", result)
    loaded = packfold.load(tmp_path / "huge.gsd")
    assert loaded.domain == result.domain and loaded.positions.tolist() == [[1e49, 1.0, 2.0]]


@pytest.mark.parametrize("extension", [".npz", ".gsd", ".xyz"])
def test_a_full_disk_keeps_the_old_file_and_leaves_nothing_open(tmp_path, extension):
    # A file size limit stands in for a full disk: writes past it fail with EFBIG.
    completed = run_python("""
        import os, resource, signal, sys
        import numpy as np
        import packfold, rsapack

        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        target = sys.argv[1]
        small = packfold.Result([[1.0, 1.0, 1.0]], [0.5], rsapack.Domain(4.0, 4.0, 4.0, periodic=True))
        packfold.save(target, small)
        before = open(target, "rb").read()
        large = packfold.Result(np.random.default_rng(1).random((5000, 3)), np.full(5000, 0.01),
                                rsapack.Domain(1.0, 1.0, 1.0, periodic=True))
        resource.setrlimit(resource.RLIMIT_FSIZE, (len(before) + 4096, resource.RLIM_INFINITY))
        try:
            packfold.save(target, large)
        except OSError as error:
            assert error.filename == target, error
        else:
            raise AssertionError("the save did not fail")
        assert open(target, "rb").read() == before
        assert os.listdir(os.path.dirname(target)) == [os.path.basename(target)], os.listdir(os.path.dirname(target))
        for descriptor in os.listdir("/proc/self/fd"):
            try:
                assert "(deleted)" not in os.readlink(f"/proc/self/fd/{descriptor}"), "a descriptor was left open"
            except FileNotFoundError:  # the listing's own descriptor
                pass
        packfold.save(target, small)  # the space came back
    """, str(tmp_path / f"full{extension}"))
    assert_exited_cleanly(completed, quiet=True)


PARAMETERS = {"seed": 2**64 - 1, "radius_min": 0.1 + 0.2, "radius_max": 1e-300, "saturate": True,
              "max_spheres": 0, "distribution": "log normal", "spread": float("inf")}


@pytest.mark.parametrize("extension", [".npz", ".gsd", ".xyz"])
def test_files_record_the_version_and_the_run_parameters(tmp_path, packed, extension):
    path = tmp_path / f"made{extension}"
    packfold.save(path, packed[0], packed[1], parameters=PARAMETERS)
    provenance = packfold.files.load_provenance(path)
    assert provenance.version == VERSION
    assert provenance.parameters == PARAMETERS
    assert {k: type(v) for k, v in provenance.parameters.items()} == {k: type(v) for k, v in PARAMETERS.items()}
    loaded, statistics = packfold.load_packing(path)  # still the pair it always was
    assert statistics.sphere_count == packed[1].sphere_count
    packfold.save(path, packed[0])
    assert packfold.files.load_provenance(path) == (VERSION, {})


def test_files_written_elsewhere_have_no_provenance(tmp_path):
    np.savez(tmp_path / "numpy.npz", positions=np.ones((1, 3)), radii=np.full(1, 0.5), box=np.full(3, 2.0),
             periodic=np.array(False))
    hoomd_file(tmp_path / "hoomd.gsd")
    for name in ("numpy.npz", "hoomd.gsd"):
        assert packfold.files.load_provenance(tmp_path / name) == (None, {})


@pytest.mark.parametrize(("parameters", "error", "message"), [
    ([("seed", 1)], TypeError, "parameters must be a mapping"),
    ({"two words": 1}, ValueError, "parameter name 'two words' is not a name"),
    ({1: 1}, ValueError, "parameter name 1 is not a name"),
    ({"seed": None}, TypeError, "parameter seed must be a bool, int, float or str, not NoneType"),
    ({"note": 'say "hi"'}, ValueError, "parameter note must be printable ASCII text without double quotes"),
])
def test_bad_parameters_are_refused(tmp_path, packed, parameters, error, message):
    with pytest.raises(error, match=message):
        packfold.save(tmp_path / "p.npz", packed[0], parameters=parameters)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(("positions", "radii", "message"), [
    (np.zeros((2, 3), dtype=complex), np.full(2, 0.5), "holds positions that are not real numbers"),
    (np.zeros((2, 3)), np.full(2, 0.5 + 0j), "holds radii that are not real numbers"),
    (np.zeros((2, 3, 1)), np.full(2, 0.5), "holds positions, radii and box of inconsistent shapes"),
    (np.zeros((2, 3)), np.full((2, 1), 0.5), "holds positions, radii and box of inconsistent shapes"),
])
def test_complex_or_misshapen_arrays_in_a_file_are_refused(tmp_path, positions, radii, message):
    np.savez(tmp_path / "odd.npz", positions=positions, radii=radii, box=np.full(3, 2.0), periodic=np.array(True))
    with pytest.raises(ValueError, match=f"'.*odd.npz' {message}"):
        packfold.load(tmp_path / "odd.npz")


@pytest.mark.parametrize(("extension", "old", "new"), [
    (".npz", b"packfold sha256:", b"packfold sha257:"),
    (".gsd", b"packfold sha256:", b"packfold sha257:"),
    (".xyz", b" packfold_sha256=", b" packfold_sha257="),
])
def test_a_file_of_ours_without_its_checksum_is_refused(tmp_path, packed, extension, old, new):
    path = tmp_path / f"p{extension}"
    packfold.save(path, packed[0])
    content = path.read_bytes()
    assert content.count(old) == 1
    path.write_bytes(content.replace(old, new))
    with pytest.raises(ValueError, match="'.*' is damaged: it has no valid checksum."):
        packfold.load(path)
