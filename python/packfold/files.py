"""Packings in files: NumPy ``.npz``, GSD ``.gsd`` and extended XYZ ``.xyz``, chosen by the extension.

Every format holds the positions, the radii, the box and, when given, the run's `Statistics`, and
gives them back exactly: float64 values bit for bit (the text of an XYZ file writes each float as
its shortest exact decimal, Python's ``repr``), except a NaN's sign and payload in XYZ text, where
every NaN is ``nan``.

- ``.npz``: arrays ``positions`` (N, 3), ``radii`` (N,), ``box`` (3,) float64, ``periodic`` bool,
  ``statistics``, a structured scalar with the thirteen fields, and ``provenance`` (JSON text).
- ``.gsd`` (needs the ``gsd`` package): one HOOMD frame that other programs read — box centred on the
  origin, float32 positions shifted by half the box, diameters — plus exact float64 copies and the
  statistics under ``log/packfold/``. A GSD file without them (written elsewhere) loads from the
  float32 fields, with the box taken as periodic.
- ``.xyz`` / ``.extxyz``: extended XYZ; the comment line holds ``Lattice`` (diagonal), ``pbc``,
  ``Properties=species:S:1:pos:R:3:radius:R:1`` and one ``key=value`` per statistic.

Every file also records the packfold version that wrote it and the run's parameters
(`load_provenance`), and a SHA-256 checksum checked on load: of the whole file in ``.npz`` (archive
comment) and ``.gsd`` (header application field), of the values in XYZ.

Writing goes to a temporary file beside the target that is synced and then renamed over it, so a failed
save never leaves a half-written file in its place.
"""

from __future__ import annotations

import base64
import errno
import hashlib
import importlib.metadata
import json
import math
import os
import re
import secrets
import stat
import struct
import zipfile
import zlib
from collections.abc import Mapping
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, NamedTuple

import numpy as np

import tallyfold

if TYPE_CHECKING:
    from pairfold import Result
    from tallyfold import Statistics

__all__ = ["FORMATS", "STATISTICS_FIELDS", "Provenance", "check_output_path", "load", "load_packing",
           "load_provenance", "save", "save_ensemble"]

FORMATS = {".npz": "npz", ".gsd": "gsd", ".xyz": "xyz", ".extxyz": "xyz"}

# The fields of the native record, in its order: (name, NumPy type), the record's own list with the
# files' byte order (little-endian) added.
STATISTICS_FIELDS: tuple[tuple[str, str], ...] = tuple(
    (name, "<" + kind) for name, kind in tallyfold.Statistics._fields
)
_STATISTICS_DTYPE = np.dtype(list(STATISTICS_FIELDS))
_GSD_LOG = "packfold/"


def _format_of(path: Any) -> tuple[Path, str]:
    path = Path(os.fspath(path))
    kind = FORMATS.get(path.suffix.lower())
    if kind is None:
        known = ", ".join(sorted(FORMATS))
        raise ValueError(f"Cannot tell the file format of {str(path)!r}: its extension must be one of {known}.")
    return path, kind


class Provenance(NamedTuple):
    """How a saved packing was made: the version of packfold that wrote it (None for a file written
    elsewhere or by a version that did not record it) and the run's parameters as given to `save`."""

    version: str | None
    parameters: dict[str, bool | int | float | str]


def _package_version() -> str:
    try:
        return importlib.metadata.version("packfold")
    except importlib.metadata.PackageNotFoundError:  # run from a source tree that was never installed
        return "unknown"


_PARAMETER_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")


def _checked_parameters(parameters: Mapping[str, Any] | None) -> dict[str, bool | int | float | str]:
    if parameters is None:
        return {}
    if not isinstance(parameters, Mapping):
        raise TypeError(f"parameters must be a mapping of names to values or None, not {type(parameters).__name__}.")
    checked: dict[str, bool | int | float | str] = {}
    for name, value in parameters.items():
        if not isinstance(name, str) or not _PARAMETER_NAME.match(name):
            raise ValueError(f"parameter name {name!r} is not a name of letters, digits and underscores.")
        if isinstance(value, np.generic):
            value = value.item()
        if isinstance(value, (bool, int, float)):
            checked[name] = value
        elif isinstance(value, str):
            if not value.isascii() or not value.isprintable() or '"' in value:
                raise ValueError(f"parameter {name} must be printable ASCII text without double quotes.")
            checked[name] = value
        else:
            raise TypeError(f"parameter {name} must be a bool, int, float or str, not {type(value).__name__}.")
    return checked


def save(path: str | os.PathLike[str], result: Result, statistics: Statistics | None = None,
         parameters: Mapping[str, bool | int | float | str] | None = None) -> None:
    """Writes the packing `result` (and `statistics`, if given) to `path`; the extension picks the format.

    The file is written beside `path` under a temporary name, synced and then renamed over it, so a
    failed save leaves an existing file as it was (its permission bits too). Every float64 value is
    kept bit for bit, with a checksum that loading checks. The file also records the version of
    packfold that wrote it and `parameters`; `load_provenance` gives them back.

    Parameters
    ----------
    path : str or os.PathLike
        The file to write: ``.npz`` (NumPy archive), ``.gsd`` (GSD, needs the gsd package) or
        ``.xyz`` / ``.extxyz`` (extended XYZ text).
    result : pairfold.Result
        The packing: positions, radii and box.
    statistics : tallyfold.Statistics, optional
        The run's statistics, stored beside the packing.
    parameters : dict, optional
        The run's settings by name (seed, radius_min, ...), each a bool, int, float or str.

    Raises
    ------
    TypeError
        If `result` is not a ``pairfold.Result``, `statistics` not a ``tallyfold.Statistics`` or a
        parameter value not a bool, int, float or str.
    ValueError
        For an unknown extension, a `result` that loading could not read back (radii not one per
        position, a box ``Domain`` refuses), a parameter name that is not an identifier, or a `path`
        that names a device, a pipe or a socket rather than a regular file.
    ImportError
        For a ``.gsd`` path without the gsd package.
    OSError
        If the file cannot be written; the message names `path`.
    """
    import pairfold
    import rsapack
    import tallyfold

    target, kind = _format_of(path)
    if not isinstance(result, pairfold.Result):
        raise TypeError(f"result must be a pairfold.Result, not {type(result).__name__}.")
    if statistics is not None and not isinstance(statistics, tallyfold.Statistics):
        raise TypeError(f"statistics must be a tallyfold.Statistics or None, not {type(statistics).__name__}.")
    if kind == "gsd":
        _gsd_modules()  # refused before the temporary file exists
    checked = _checked_parameters(parameters)
    packing = _Packing.of(result, statistics)
    packing.provenance = Provenance(_package_version(), checked)
    if len(packing.radii) != len(packing.positions):  # a Result allows it, but no format could read it back
        raise ValueError(f"result has {len(packing.positions)} positions but {len(packing.radii)} radii; "
                         "a saved packing needs one radius per sphere.")
    try:  # native code may hand out a box that loading could not rebuild
        length_x, length_y, length_z = packing.box.tolist()
        rsapack.Domain(length_x, length_y, length_z, periodic=packing.periodic)
    except ValueError as error:
        raise ValueError(f"result's box {packing.box.tolist()} could not be loaded back: {error}") from None
    writer = {"npz": _write_npz, "gsd": _write_gsd, "xyz": _write_xyz}[kind]
    _replace_atomically(target, lambda temporary: writer(temporary, packing))


def load(path: str | os.PathLike[str]) -> Result:
    """Reads a packing from `path` as a `pairfold.Result`; the extension picks the format.

    Parameters
    ----------
    path : str or os.PathLike
        A ``.npz``, ``.gsd``, ``.xyz`` or ``.extxyz`` file, as `save` writes them. A GSD file
        written by another program loads from its float32 fields, with a periodic box.

    Returns
    -------
    pairfold.Result
        The positions, radii and box, bit for bit as saved.

    Raises
    ------
    ValueError, ImportError, OSError
        As `load_packing`, which reads the same way and also returns the statistics.
    """
    source, _ = _format_of(path)
    return _read(source).to_result(source)


def load_packing(path: str | os.PathLike[str]) -> tuple[Result, Statistics | None]:
    """Reads a packing and its statistics from `path`; the extension picks the format.

    Parameters
    ----------
    path : str or os.PathLike
        A ``.npz``, ``.gsd``, ``.xyz`` or ``.extxyz`` file, as `save` writes them.

    Returns
    -------
    tuple
        ``(pairfold.Result, tallyfold.Statistics)``, or ``(pairfold.Result, None)`` when the file
        holds no statistics.

    Raises
    ------
    ValueError
        For an unknown extension, or a file that does not hold a packing of its format (damaged,
        cut short, or failing its checksum); the message names the file and the fault.
    ImportError
        For a ``.gsd`` path without the gsd package.
    OSError
        If the file cannot be read.
    """
    source, _ = _format_of(path)
    packing = _read(source)
    statistics = None if packing.statistics is None else _make_statistics(source, packing.statistics)
    return packing.to_result(source), statistics


def load_provenance(path: str | os.PathLike[str]) -> Provenance:
    """How the packing in `path` was made.

    Parameters
    ----------
    path : str or os.PathLike
        A ``.npz``, ``.gsd``, ``.xyz`` or ``.extxyz`` file.

    Returns
    -------
    Provenance
        ``version``: the packfold version that wrote the file (None for a file written elsewhere);
        ``parameters``: the run's settings given to `save` (an empty mapping when none were).

    Raises
    ------
    ValueError
        For an unknown extension or a malformed file, as `load` raises.
    """
    source, _ = _format_of(path)
    return _read(source).provenance


def _read(path: str | os.PathLike[str]) -> _Packing:
    source, kind = _format_of(path)
    reader = {"npz": _read_npz, "gsd": _read_gsd, "xyz": _read_xyz}[kind]
    try:
        packing = reader(source)
    except (KeyError, IndexError) as error:
        raise ValueError(f"{str(source)!r} is not a packing file of its kind: {error} is missing.") from None
    packing.check(source)
    return packing


class _Packing:
    """The plain values of a packing, as every format reads and writes them."""

    def __init__(self, positions: np.ndarray, radii: np.ndarray, box: np.ndarray, periodic: bool,
                 statistics: dict[str, Any] | None) -> None:
        self.positions = positions
        self.radii = radii
        self.box = box
        self.periodic = periodic
        self.statistics = statistics
        self.provenance = Provenance(None, {})

    @classmethod
    def of(cls, result: Result, statistics: Statistics | None) -> _Packing:
        domain = result.domain
        fields = None
        if statistics is not None:
            fields = {name: getattr(statistics, name) for name, _ in STATISTICS_FIELDS}
        return cls(
            np.ascontiguousarray(result.positions, dtype=np.float64).reshape(-1, 3),
            np.ascontiguousarray(result.radii, dtype=np.float64),
            np.array([domain.length_x, domain.length_y, domain.length_z], dtype=np.float64),
            bool(domain.periodic),
            fields,
        )

    def check(self, source: Path) -> None:
        for name in ("positions", "radii", "box"):
            if getattr(self, name).dtype.kind not in "fiu":  # complex, text, objects: no packing holds them
                raise ValueError(f"{str(source)!r} holds {name} that are not real numbers.")
        if self.positions.ndim != 2 or self.positions.shape[1] != 3 \
                or self.radii.shape != (self.positions.shape[0],) or self.box.shape != (3,):
            raise ValueError(f"{str(source)!r} holds positions, radii and box of inconsistent shapes.")

    def digest(self) -> str:
        """SHA-256 of the values, in a form every format gives back exactly (XYZ text keeps no NaN payload)."""
        hash_ = hashlib.sha256()
        for array in (self.positions, self.radii, self.box):
            values = np.ascontiguousarray(array, dtype="<f8").copy()
            values[np.isnan(values)] = np.nan
            hash_.update(values.tobytes())
        hash_.update(b"T" if self.periodic else b"F")
        if self.statistics is not None:
            statistics = np.array([tuple(self.statistics[name] for name, _ in STATISTICS_FIELDS)],
                                  dtype=_STATISTICS_DTYPE)
            float_names = [name for name, dtype in STATISTICS_FIELDS if dtype == "<f8"]
            for name in float_names:
                if np.isnan(statistics[name][0]):
                    statistics[name][0] = np.nan
            hash_.update(statistics.tobytes())
        if self.provenance.version is not None:
            hash_.update(_provenance_text(self.provenance).encode("utf-8"))
        return hash_.hexdigest()

    def to_result(self, source: Path) -> Result:
        import pairfold
        import rsapack

        try:
            domain = rsapack.Domain(float(self.box[0]), float(self.box[1]), float(self.box[2]),
                                    periodic=self.periodic)
        except ValueError as error:
            raise ValueError(f"{str(source)!r} holds a box that is not valid: {error}") from None
        return pairfold.Result(np.ascontiguousarray(self.positions, dtype=np.float64),
                               np.ascontiguousarray(self.radii, dtype=np.float64), domain)


def _provenance_text(provenance: Provenance) -> str:
    return json.dumps({"packfold_version": provenance.version, "parameters": provenance.parameters},
                      sort_keys=True, separators=(",", ":"))


def _provenance_of(source: Path, text: str) -> Provenance:
    try:
        record = json.loads(text)
        version, parameters = record["packfold_version"], record["parameters"]
        if not isinstance(version, str) or not isinstance(parameters, dict):
            raise ValueError
        return Provenance(version, _checked_parameters(parameters))
    except (ValueError, TypeError, KeyError):
        raise ValueError(f"{str(source)!r} holds a provenance record that cannot be read.") from None


def _verify(source: Path, packing: _Packing, stored: str | None) -> _Packing:
    """Compares the checksum a file of ours holds with its values (files written elsewhere hold none)."""
    if stored is not None and stored != packing.digest():
        raise ValueError(f"{str(source)!r} is damaged: its values do not match the checksum it holds.")
    return packing


def _make_statistics(source: Path, fields: dict[str, Any]) -> Statistics:
    """A native `Statistics` with the given thirteen fields, made by the function its unpickling uses."""
    import rsapack

    values: list[int | float] = []
    for name, dtype in STATISTICS_FIELDS:
        value = fields[name]
        if dtype == "<u8":
            if isinstance(value, float) or not 0 <= int(value) <= 2**64 - 1:
                raise ValueError(f"{str(source)!r} holds statistic {name} = {value}, which is not a whole number "
                                 "from 0 to 2**64 - 1.")
            values.append(int(value))
        else:
            values.append(float(value))
    statistics: Statistics = rsapack._rebuild_statistics(*values)
    return statistics


# --- writing -----------------------------------------------------------------------------------------

_TEMPORARY_SUFFIX = ".partial"


def _written_path(target: Path) -> Path:
    """The file a write to `target` replaces: the file a link points to (the link is kept), else `target`."""
    return Path(os.path.realpath(target)) if os.path.islink(target) else target


def _temporary_path(target: Path) -> Path:
    """A fresh name beside `target` that keeps its extension (the writers of images pick the format by
    it); a target whose name leaves too little room gets a short temporary name."""
    token = secrets.token_hex(6)
    name = f".{target.name}.{token}{_TEMPORARY_SUFFIX}{target.suffix}"
    if len(os.fsencode(name)) > 255:
        name = f".{token}{_TEMPORARY_SUFFIX}{target.suffix}"
    return target.with_name(name)


def check_output_path(path: str | os.PathLike[str]) -> Path:
    """Raises ValueError unless a file could be written at `path` (and its temporary file beside it);
    returns the path. Meant before a long run, so that its output has somewhere to go."""
    target = Path(os.fspath(path))
    # The writer replaces the file a link points to, beside it: the checks look at the names it writes.
    written = _written_path(target)
    directory = written.parent
    try:
        name_max = os.pathconf(directory, "PC_NAME_MAX")
        path_max = os.pathconf(directory, "PC_PATH_MAX")
    except (OSError, ValueError, AttributeError):  # no directory, or no such limits to ask for on this system
        name_max, path_max = 255, 4096
    linked = " it links to" if written != target else ""
    if len(os.fsencode(written.name)) > name_max:
        raise ValueError(f"{str(target)!r}: the file name{linked} is longer than the {name_max} bytes this file "
                         "system allows.")
    longest = max(len(os.fsencode(str(p))) for p in (written, _temporary_path(written)))
    if longest >= path_max:
        raise ValueError(f"{str(target)!r}: the path{linked} is longer than the {path_max - 1} bytes this system "
                         "allows.")
    try:
        if target.is_dir():
            raise ValueError(f"{str(target)!r} is a directory, not a file.")
        try:  # not Path.exists, which takes links that lead round in a loop for no file at all
            status: os.stat_result | None = os.stat(target)
        except (FileNotFoundError, NotADirectoryError):
            status = None
        if status is not None:
            _refuse_special_file(target, status.st_mode)
        if not directory.is_dir():
            raise ValueError(f"{str(target)!r}: there is no directory {str(directory)!r}.")
        if not os.access(directory, os.W_OK | os.X_OK):
            raise ValueError(f"{str(target)!r}: the directory {str(directory)!r} is not writable.")
    except OSError as error:  # a name in the path too long for its file system, say
        raise ValueError(f"{str(target)!r}: {error.strerror or error}.") from None
    return target


def _replace_atomically(target: Path, write: Callable[[Path], object]) -> None:
    """Writes a file by calling `write` with a temporary path beside `target`, syncs it to disk and
    renames it over `target`: readers see the old file or the new one, never part of one. The new file
    keeps an existing target's permission bits; a new target gets those of any new file (0o666 less
    the umask). On any failure the temporary file is removed and an OSError names `target`."""
    target = _written_path(target)
    try:
        status = os.stat(target)
    except FileNotFoundError:
        mode = None
    except OSError as error:
        raise OSError(error.errno, error.strerror, str(target)) from None
    else:
        _refuse_special_file(target, status.st_mode)
        mode = stat.S_IMODE(status.st_mode)
    temporary = _temporary_path(target)
    try:
        # Created here first (the GSD library and matplotlib open files by name), exclusively, so that it
        # never clobbers another file.
        os.close(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
    except OSError as error:  # name the user's file, not the hidden temporary one
        raise OSError(error.errno, error.strerror, str(target)) from None
    try:
        if mode is not None:
            os.chmod(temporary, mode)
        write(temporary)
        descriptor = os.open(temporary, os.O_RDONLY)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
        os.replace(temporary, target)
    except BaseException as error:
        temporary.unlink(missing_ok=True)
        if isinstance(error, OSError):
            raise OSError(error.errno, error.strerror or str(error), str(target)) from None
        raise
    _sync_directory(target.parent)


def _refuse_special_file(target: Path, mode: int) -> None:
    """Refuses a device, a pipe or a socket: the rename would remove it (a /dev node, for root) rather than
    write into it."""
    if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
        raise ValueError(f"{str(target)!r} is not a regular file; only a regular file can be replaced.")


def _sync_directory(directory: Path) -> None:
    """Makes the rename itself durable; systems that cannot open or sync a directory skip it."""
    try:
        descriptor = os.open(directory, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(descriptor)
    except OSError:
        pass
    finally:
        os.close(descriptor)


def _close_descriptors_of(path: Path) -> None:
    """Closes every descriptor of this process open on `path`. The GSD library keeps its descriptor
    open when closing fails to write (a full disk), and that would hold the disk space of the deleted
    temporary file until the process ends."""
    try:
        wanted = os.stat(path)
        listing = "/proc/self/fd" if os.path.isdir("/proc/self/fd") else "/dev/fd"
        descriptors = [int(name) for name in os.listdir(listing)]
    except OSError:
        return
    for descriptor in descriptors:
        try:
            found = os.fstat(descriptor)
        except OSError:
            continue
        if (found.st_dev, found.st_ino) == (wanted.st_dev, wanted.st_ino):
            os.close(descriptor)


_MARK = b"packfold sha256:"
_DIGEST_LENGTH = 44


def _digest(content: bytes, offset: int) -> bytes:
    blank = content[:offset] + b"0" * _DIGEST_LENGTH + content[offset + _DIGEST_LENGTH:]
    return base64.b64encode(hashlib.sha256(blank).digest())


def _seal(destination: Path, offset: int) -> None:
    """Writes the checksum of the file into its placeholder at `offset`, just after our mark."""
    with open(destination, "r+b") as stream:
        content = stream.read()
        if content[offset - len(_MARK):offset + _DIGEST_LENGTH] != _MARK + b"0" * _DIGEST_LENGTH:
            raise RuntimeError(f"no checksum placeholder at byte {offset} of {destination}")  # a bug of ours
        stream.seek(offset)
        stream.write(_digest(content, offset))


def _check_seal(source: Path, offset: int) -> bool:
    """Checks the checksum a file of ours holds at `offset`; False for a file without our mark."""
    with open(source, "rb") as stream:
        content = stream.read()
    if offset < len(_MARK) or content[offset - len(_MARK):offset] != _MARK:
        return False
    if content[offset:offset + _DIGEST_LENGTH] != _digest(content, offset):
        raise ValueError(f"{str(source)!r} is damaged: its content does not match the checksum it holds.")
    return True


# --- .npz --------------------------------------------------------------------------------------------

_NPZ_ARRAYS = ("positions", "radii", "box", "periodic", "statistics", "provenance")


def _write_npz(destination: Path, packing: _Packing) -> None:
    arrays: dict[str, Any] = {
        "positions": packing.positions,
        "radii": packing.radii,
        "box": packing.box,
        "periodic": np.array(packing.periodic),
    }
    if packing.statistics is not None:
        arrays["statistics"] = np.array(tuple(packing.statistics[name] for name, _ in STATISTICS_FIELDS),
                                        dtype=_STATISTICS_DTYPE)
    arrays["provenance"] = np.array(_provenance_text(packing.provenance))
    _write_npz_arrays(destination, arrays)


def _write_npz_arrays(destination: Path, arrays: dict[str, Any]) -> None:
    """What np.savez writes, plus a SHA-256 of the whole file in the archive's comment (its last bytes)."""
    with open(destination, "wb") as stream:
        with zipfile.ZipFile(stream, "w", zipfile.ZIP_STORED, allowZip64=True) as archive:
            for name, array in arrays.items():
                with archive.open(name + ".npy", "w", force_zip64=True) as member:
                    np.lib.format.write_array(member, np.asanyarray(array), allow_pickle=False)
            archive.comment = _MARK + b"0" * _DIGEST_LENGTH
    _seal(destination, os.path.getsize(destination) - _DIGEST_LENGTH)


def _read_npz_arrays(source: Path, names: tuple[str, ...]) -> dict[str, np.ndarray]:
    """The arrays `names` of an .npz archive (those it holds), each checked against its declared size
    before it is read: a damaged header must not ask for more memory than the file holds."""
    with open(source, "rb") as stream:
        if stream.read(4) != b"PK\x03\x04":  # np.load would take other files for .npy data or pickles
            raise ValueError(f"{str(source)!r} is not an .npz archive.")
    sealed = _check_seal(source, os.path.getsize(source) - _DIGEST_LENGTH)
    arrays: dict[str, np.ndarray] = {}
    try:
        with zipfile.ZipFile(source) as archive:
            for info in archive.infolist():
                name = info.filename[:-4] if info.filename.endswith(".npy") else info.filename
                if name not in names:
                    continue
                with archive.open(info) as member:
                    version = np.lib.format.read_magic(member)
                    if version == (1, 0):
                        shape, fortran_order, dtype = np.lib.format.read_array_header_1_0(member)
                    elif version in ((2, 0), (3, 0)):
                        shape, fortran_order, dtype = np.lib.format.read_array_header_2_0(member)
                    else:
                        raise ValueError(f"an array of .npy version {version}")
                    if dtype.hasobject:
                        raise ValueError(f"{str(source)!r} holds {name} as Python objects, not numbers.")
                    size = math.prod(shape) * dtype.itemsize
                    if info.file_size - member.tell() != size:
                        raise ValueError(f"{str(source)!r} is damaged: {name} declares {size} bytes of data "
                                         f"but holds {info.file_size - member.tell()}.")
                    data = member.read(size + 1)  # to the end, where the archive checks its CRC-32
                array = np.frombuffer(data, dtype=dtype).reshape(shape, order="F" if fortran_order else "C")
                arrays[name] = array.copy()
    except (zipfile.BadZipFile, zipfile.LargeZipFile, zlib.error, EOFError, NotImplementedError,
            RuntimeError) as error:  # RuntimeError: zipfile's word for a member it takes for encrypted
        raise ValueError(f"{str(source)!r} is damaged: {error}") from None
    except ValueError as error:
        if str(error).startswith(repr(str(source))):
            raise
        raise ValueError(f"{str(source)!r} is damaged: {error}") from None
    except OSError as error:  # zipfile seeks wherever a damaged directory points, before the start too
        if error.errno == errno.EINVAL:
            raise ValueError(f"{str(source)!r} is damaged: its directory points outside the file.") from None
        raise OSError(error.errno, error.strerror, str(source)) from None
    if "provenance" in arrays and not sealed:  # ours, and we seal every file that records its provenance
        raise ValueError(f"{str(source)!r} is damaged: it has no valid checksum.")
    return arrays


def _read_npz(source: Path) -> _Packing:
    archive = _read_npz_arrays(source, _NPZ_ARRAYS)
    statistics = None
    if "statistics" in archive:
        record = archive["statistics"]
        if record.dtype != _STATISTICS_DTYPE or record.shape != ():
            raise ValueError(f"{str(source)!r} holds statistics of an unknown layout.")
        statistics = {name: record[name].item() for name, _ in STATISTICS_FIELDS}
    periodic = archive["periodic"]
    if periodic.shape != () or periodic.dtype != np.bool_:
        raise ValueError(f"{str(source)!r} holds a periodic flag that is not one bool.")
    packing = _Packing(archive["positions"], archive["radii"], archive["box"], bool(periodic), statistics)
    if "provenance" in archive:
        record = archive["provenance"]
        if record.shape != () or record.dtype.kind != "U":
            raise ValueError(f"{str(source)!r} holds a provenance record that cannot be read.")
        packing.provenance = _provenance_of(source, str(record))
    return packing


# --- .gsd --------------------------------------------------------------------------------------------

# A GSD header's application field (63 characters at most) and an .npz archive's comment hold our mark
# and the SHA-256 (base64) of the whole file with those 44 characters as zeros, written once the file is
# complete.
_GSD_APPLICATION_OFFSET = 48  # after the magic, four 64-bit and two 32-bit header fields


def _gsd_modules() -> Any:
    try:
        import gsd.fl  # type: ignore[import-untyped,unused-ignore]
        import gsd.hoomd  # type: ignore[import-untyped,unused-ignore]
    except ImportError as error:
        raise ImportError('GSD files need the gsd package: pip install "packfold[cli]".') from error
    return gsd


def _write_gsd(destination: Path, packing: _Packing) -> None:
    gsd = _gsd_modules()
    frame = gsd.hoomd.Frame()
    # Beyond float32's range the HOOMD fields (the box too) hold inf, and a signalling NaN turns quiet
    # there; the exact float64 copies keep both.
    with np.errstate(over="ignore", invalid="ignore"):
        frame.configuration.box = np.array([*packing.box.tolist(), 0.0, 0.0, 0.0]).astype(np.float32)
        frame.particles.position = (packing.positions - packing.box / 2.0).astype(np.float32)
        frame.particles.diameter = (2.0 * packing.radii).astype(np.float32)
    frame.particles.N = len(packing.radii)
    frame.particles.types = ["A"]
    frame.particles.typeid = np.zeros(len(packing.radii), dtype=np.uint32)
    frame.log[_GSD_LOG + "position"] = packing.positions
    frame.log[_GSD_LOG + "radius"] = packing.radii
    frame.log[_GSD_LOG + "box"] = packing.box
    frame.log[_GSD_LOG + "periodic"] = np.array([packing.periodic], dtype=np.uint8)
    if packing.statistics is not None:
        for name, dtype in STATISTICS_FIELDS:
            frame.log[_GSD_LOG + "statistics/" + name] = np.array([packing.statistics[name]], dtype=dtype)
    frame.log[_GSD_LOG + "provenance"] = np.frombuffer(_provenance_text(packing.provenance).encode("utf-8"),
                                                      dtype=np.uint8)
    application = (_MARK + b"0" * _DIGEST_LENGTH).decode("ascii")
    try:
        handle = gsd.fl.open(name=str(destination), mode="w", application=application, schema="hoomd",
                             schema_version=[2, 0])
        try:
            gsd.hoomd.HOOMDTrajectory(handle).append(frame)
        finally:
            handle.close()
    except BaseException:
        _close_descriptors_of(destination)
        raise
    _seal(destination, _GSD_APPLICATION_OFFSET + len(_MARK))


def _gsd_application(source: Path) -> bytes:
    with open(source, "rb") as stream:
        stream.seek(_GSD_APPLICATION_OFFSET)
        return stream.read(64)


def _check_gsd_index(source: Path) -> None:
    """Refuses a GSD file whose index points past its end: the GSD library would try to allocate
    whatever a damaged index declares."""
    size = source.stat().st_size
    with open(source, "rb") as stream:
        header = stream.read(256)
    if len(header) < 256 or header[:8] != (0x65DF65DF65DF65DF).to_bytes(8, "little"):
        return  # not GSD at all: the library says so in its own words
    index_location, index_entries, namelist_location, namelist_entries = struct.unpack_from("<QQQQ", header, 8)
    if index_location + index_entries * 32 > size or namelist_location + namelist_entries * 64 > size:
        raise ValueError(f"{str(source)!r} is damaged: its index declares more data than the file holds.")
    with open(source, "rb") as stream:
        stream.seek(index_location)
        index = stream.read(index_entries * 32)
    type_sizes = {1: 1, 2: 2, 3: 4, 4: 8, 5: 1, 6: 2, 7: 4, 8: 8, 9: 4, 10: 8, 11: 1}
    for entry in range(index_entries):
        _, count, location, width, _, kind, _ = struct.unpack_from("<QQqIHBB", index, entry * 32)
        if location == 0:
            break  # the entries in use come first
        if location < 0 or location + count * width * type_sizes.get(kind, 1) > size:
            raise ValueError(f"{str(source)!r} is damaged: its index declares more data than the file holds.")


def _read_gsd(source: Path) -> _Packing:
    gsd = _gsd_modules()
    ours = _check_seal(source, _GSD_APPLICATION_OFFSET + len(_MARK))
    _check_gsd_index(source)
    try:
        with gsd.hoomd.open(str(source), mode="r") as trajectory:
            if len(trajectory) == 0:
                raise ValueError(f"{str(source)!r} holds no frame.")
            frame = trajectory[0]
    except (RuntimeError, OSError) as error:  # the GSD library's word for a file that is not GSD, or a damaged one
        if isinstance(error, FileNotFoundError):
            raise
        raise ValueError(f"{str(source)!r} is not a readable GSD file: {error}") from None
    log = frame.log
    if _GSD_LOG + "position" in log:
        # Without our checksum: ours from before checksums (written through gsd.hoomd, with no provenance)
        # or damaged.
        if not ours and (_GSD_LOG + "provenance" in log or not _gsd_application(source).startswith(b"gsd.hoomd ")):
            raise ValueError(f"{str(source)!r} is damaged: it has no valid checksum.")
        statistics = None
        if _GSD_LOG + "statistics/sphere_count" in log:
            statistics = {name: log[_GSD_LOG + "statistics/" + name][0].item() for name, _ in STATISTICS_FIELDS}
        packing = _Packing(log[_GSD_LOG + "position"], log[_GSD_LOG + "radius"], log[_GSD_LOG + "box"],
                           bool(log[_GSD_LOG + "periodic"][0]), statistics)
        if _GSD_LOG + "provenance" in log:
            text = np.asarray(log[_GSD_LOG + "provenance"], dtype=np.uint8).tobytes()
            try:
                packing.provenance = _provenance_of(source, text.decode("utf-8"))
            except UnicodeDecodeError:
                raise ValueError(f"{str(source)!r} holds a provenance record that cannot be read.") from None
        return packing
    if ours:
        raise ValueError(f"{str(source)!r} is not a packing file of its kind: its exact values are missing.")
    # Written by another program: the HOOMD fields, float32, box centred on the origin, always periodic.
    box = np.asarray(frame.configuration.box[:3], dtype=np.float64)
    if np.any(np.asarray(frame.configuration.box[3:], dtype=np.float64) != 0.0):
        raise ValueError(f"{str(source)!r} holds a tilted box; only rectangular boxes make a packing.")
    positions = np.asarray(frame.particles.position, dtype=np.float64) + box / 2.0
    radii = np.asarray(frame.particles.diameter, dtype=np.float64) / 2.0
    return _Packing(positions, radii, box, True, None)


# --- extended XYZ ------------------------------------------------------------------------------------

_XYZ_PROPERTIES = "species:S:1:pos:R:3:radius:R:1"
_XYZ_CHECKSUM = "packfold_sha256"
_XYZ_VERSION = "packfold_version"
_XYZ_PARAMETER = "packfold_parameter_"
_XYZ_PAIR = re.compile(r'\s*([A-Za-z_][\w-]*)=(?:"([^"]*)"|(\S+))')


def _exact(value: float) -> str:
    return repr(float(value))  # the shortest decimal that reads back as the same double


def _write_xyz(destination: Path, packing: _Packing) -> None:
    lx, ly, lz = (_exact(v) for v in packing.box)
    pbc = "T T T" if packing.periodic else "F F F"
    comment = [f'Lattice="{lx} 0.0 0.0 0.0 {ly} 0.0 0.0 0.0 {lz}"', f"Properties={_XYZ_PROPERTIES}", f'pbc="{pbc}"']
    if packing.statistics is not None:
        comment += [f"{name}={packing.statistics[name] if dtype == '<u8' else _exact(packing.statistics[name])}"
                    for name, dtype in STATISTICS_FIELDS]
    comment.append(f"{_XYZ_VERSION}={packing.provenance.version}")
    comment += [f'{_XYZ_PARAMETER}{name}="{value}"' if isinstance(value, str) else
                f"{_XYZ_PARAMETER}{name}={_exact(value) if isinstance(value, float) else value}"
                for name, value in packing.provenance.parameters.items()]
    comment.append(f"{_XYZ_CHECKSUM}={packing.digest()}")
    lines = [str(len(packing.radii)), " ".join(comment)]
    lines += [f"X {_exact(x)} {_exact(y)} {_exact(z)} {_exact(r)}"
              for (x, y, z), r in zip(packing.positions.tolist(), packing.radii.tolist())]
    destination.write_bytes(("\n".join(lines) + "\n").encode("ascii"))


def _read_xyz(source: Path) -> _Packing:
    with open(source, encoding="ascii", errors="strict") as stream:
        try:
            count_line = stream.readline()
            comment = stream.readline()
            count = int(count_line.replace("_", " "))  # no 1_0, which int() reads as Python source
            rows = stream.read().splitlines()  # no longer than the file: its count is checked against them
        except UnicodeDecodeError:
            raise ValueError(f"{str(source)!r} is not an XYZ file: it holds bytes that are not ASCII text.") from None
        except ValueError:
            raise ValueError(f"{str(source)!r} is not an XYZ file: its first line must be the particle count.") \
                from None
    if count < 0:
        raise ValueError(f"{str(source)!r} gives a negative particle count.")
    while rows and not rows[-1].strip():
        rows.pop()
    if len(rows) != count:
        raise ValueError(f"{str(source)!r} declares {count} particles but holds {len(rows)} particle lines.")
    header: dict[str, str] = {}
    quoted: set[str] = set()
    for match in _XYZ_PAIR.finditer(comment):
        key = match.group(1)
        if key in header:
            raise ValueError(f"{str(source)!r} gives {key} twice in its comment line.")
        header[key] = match.group(2) if match.group(2) is not None else match.group(3)
        if match.group(2) is not None:
            quoted.add(key)
    box, periodic = _xyz_box(source, header)
    columns = _xyz_columns(source, header.get("Properties", ""))
    positions = np.empty((count, 3), dtype=np.float64)
    radii = np.empty(count, dtype=np.float64)
    for index, row in enumerate(rows):
        fields = row.split()
        if len(fields) != columns["width"]:
            raise ValueError(f"{str(source)!r}: line {index + 3} has {len(fields)} columns, "
                             f"not the {columns['width']} its Properties give.")
        numbers = [fields[columns["pos"] + axis] for axis in range(3)] + [fields[columns["radius"]]]
        try:
            if any("_" in number for number in numbers):  # float() reads 1_0 as Python source; XYZ does not
                raise ValueError
            positions[index] = [float(number) for number in numbers[:3]]
            radii[index] = float(numbers[3])
        except ValueError:
            raise ValueError(f"{str(source)!r}: line {index + 3} holds a value that is not a number.") from None
    statistics = None
    if all(name in header for name, _ in STATISTICS_FIELDS):
        try:
            statistics = {name: int(header[name]) if dtype == "<u8" else float(header[name])
                          for name, dtype in STATISTICS_FIELDS}
        except ValueError:
            raise ValueError(f"{str(source)!r} holds a statistic that is not a number.") from None
    packing = _Packing(positions, radii, box, periodic, statistics)
    if _XYZ_VERSION in header and _XYZ_CHECKSUM not in header:  # we write both, or neither (before checksums)
        raise ValueError(f"{str(source)!r} is damaged: it has no valid checksum.")
    if _XYZ_VERSION in header:
        parameters = {key[len(_XYZ_PARAMETER):]: header[key] if key in quoted else _xyz_scalar(header[key])
                      for key in header if key.startswith(_XYZ_PARAMETER)}
        packing.provenance = Provenance(header[_XYZ_VERSION], parameters)
    return _verify(source, packing, header.get(_XYZ_CHECKSUM))


def _xyz_scalar(text: str) -> bool | int | float | str:
    """An unquoted parameter's value: True, False, a whole number, a float, else the text itself."""
    if text in ("True", "False"):
        return text == "True"
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def _xyz_box(source: Path, header: dict[str, str]) -> tuple[np.ndarray, bool]:
    try:
        lattice = [float(v) for v in header["Lattice"].split()]
    except (KeyError, ValueError):
        raise ValueError(f"{str(source)!r} has no Lattice of nine numbers in its comment line.") from None
    if len(lattice) != 9:
        raise ValueError(f"{str(source)!r} has no Lattice of nine numbers in its comment line.")
    if any(lattice[i] != 0.0 for i in (1, 2, 3, 5, 6, 7)):
        raise ValueError(f"{str(source)!r} has a Lattice that is not diagonal; only rectangular boxes make a packing.")
    pbc = header.get("pbc", "T T T").split()
    if pbc not in (["T", "T", "T"], ["F", "F", "F"]):
        raise ValueError(f"{str(source)!r} has pbc={' '.join(pbc)!r}; a packing is periodic in all three "
                         "directions or in none.")
    return np.array([lattice[0], lattice[4], lattice[8]], dtype=np.float64), pbc[0] == "T"


def _xyz_columns(source: Path, properties: str) -> dict[str, int]:
    parts = properties.split(":")
    if len(parts) % 3 != 0 or not parts[0]:
        raise ValueError(f"{str(source)!r} has no valid Properties in its comment line.")
    columns: dict[str, int] = {}
    width = 0
    for name, kind, count in zip(parts[0::3], parts[1::3], parts[2::3]):
        if not count.isdigit():
            raise ValueError(f"{str(source)!r} has no valid Properties in its comment line.")
        if (name, kind, count) in (("pos", "R", "3"), ("radius", "R", "1")):
            columns[name] = width
        width += int(count)
    names = parts[0::3]
    for name in ("pos", "radius"):
        if names.count(name) > 1:
            raise ValueError(f"{str(source)!r} lists {name} twice in its Properties.")
    if "pos" not in columns or "radius" not in columns:
        raise ValueError(f"{str(source)!r} lacks a pos:R:3 or radius:R:1 column.")
    columns["width"] = width
    return columns


# --- ensembles ---------------------------------------------------------------------------------------

def save_ensemble(path: str | os.PathLike[str], ensemble: Any) -> None:
    """Writes an `Ensemble` to an ``.npz`` file: arrays ``r``, ``g``, ``g_mean``, ``g_sem``, ``fractions``
    and ``statistics`` (one structured record per run, the fields of `STATISTICS_FIELDS`)."""
    target = Path(os.fspath(path))
    if target.suffix.lower() != ".npz":
        raise ValueError(f"An ensemble is saved as .npz, not as {str(target)!r}.")
    records = np.array([tuple(getattr(s, name) for name, _ in STATISTICS_FIELDS) for s in ensemble.statistics],
                       dtype=_STATISTICS_DTYPE)
    arrays: dict[str, Any] = {"r": ensemble.r, "g": ensemble.g, "g_mean": ensemble.g_mean, "g_sem": ensemble.g_sem,
              "fractions": ensemble.fractions, "statistics": records}

    _replace_atomically(target, lambda temporary: _write_npz_arrays(temporary, arrays))
