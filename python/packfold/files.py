"""Packings in files: NumPy ``.npz``, GSD ``.gsd`` and extended XYZ ``.xyz``, chosen by the extension.

Every format holds the positions, the radii, the box and, when given, the run's `Statistics`, and
gives them back exactly: float64 values bit for bit (the text of an XYZ file writes each float as
its shortest exact decimal, Python's ``repr``), except a NaN's sign and payload in XYZ text, where
every NaN is ``nan``.

- ``.npz``: arrays ``positions`` (N, 3), ``radii`` (N,), ``box`` (3,) float64, ``periodic`` bool,
  and ``statistics``, a structured scalar with the thirteen fields.
- ``.gsd`` (needs the ``gsd`` package): one HOOMD frame that other programs read — box centred on the
  origin, float32 positions shifted by half the box, diameters — plus exact float64 copies and the
  statistics under ``log/packfold/``. A GSD file without them (written elsewhere) loads from the
  float32 fields, with the box taken as periodic.
- ``.xyz`` / ``.extxyz``: extended XYZ; the comment line holds ``Lattice`` (diagonal), ``pbc``,
  ``Properties=species:S:1:pos:R:3:radius:R:1`` and one ``key=value`` per statistic.

Writing goes to a temporary file beside the target that then replaces it, so a failed save never
leaves a half-written file in its place.
"""

from __future__ import annotations

import os
import re
import secrets
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable

import numpy as np

if TYPE_CHECKING:
    from pairfold import Result
    from tallyfold import Statistics

__all__ = ["FORMATS", "STATISTICS_FIELDS", "load", "load_packing", "save", "save_ensemble"]

FORMATS = {".npz": "npz", ".gsd": "gsd", ".xyz": "xyz", ".extxyz": "xyz"}

# Field order and widths of the native record: five unsigned 64-bit counters, then eight doubles.
STATISTICS_FIELDS: tuple[tuple[str, str], ...] = (
    ("attempted_insertions", "<u8"),
    ("accepted_insertions", "<u8"),
    ("rejected_insertions", "<u8"),
    ("consecutive_rejections", "<u8"),
    ("sphere_count", "<u8"),
    ("packing_fraction_geometry", "<f8"),
    ("packing_fraction_simulator", "<f8"),
    ("radius_min", "<f8"),
    ("radius_max", "<f8"),
    ("radius_mean", "<f8"),
    ("radius_median", "<f8"),
    ("radius_std", "<f8"),
    ("total_runtime_seconds", "<f8"),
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


def save(path: str | os.PathLike[str], result: Result, statistics: Statistics | None = None) -> None:
    """Writes the packing `result` (and `statistics`, if given) to `path`; the extension picks the format.

    The file is written beside `path` under a temporary name and then renamed over it, so a failed
    save leaves an existing file as it was. Every float64 value is kept bit for bit.

    Parameters
    ----------
    path : str or os.PathLike
        The file to write: ``.npz`` (NumPy archive), ``.gsd`` (GSD, needs the gsd package) or
        ``.xyz`` / ``.extxyz`` (extended XYZ text).
    result : pairfold.Result
        The packing: positions, radii and box.
    statistics : tallyfold.Statistics, optional
        The run's statistics, stored beside the packing.

    Raises
    ------
    TypeError
        If `result` is not a ``pairfold.Result`` or `statistics` not a ``tallyfold.Statistics``.
    ValueError
        For an unknown extension, or a `result` whose radii are not one per position.
    ImportError
        For a ``.gsd`` path without the gsd package.
    OSError
        If the file cannot be written.
    """
    import pairfold
    import tallyfold

    target, kind = _format_of(path)
    if not isinstance(result, pairfold.Result):
        raise TypeError(f"result must be a pairfold.Result, not {type(result).__name__}.")
    if statistics is not None and not isinstance(statistics, tallyfold.Statistics):
        raise TypeError(f"statistics must be a tallyfold.Statistics or None, not {type(statistics).__name__}.")
    packing = _Packing.of(result, statistics)
    if len(packing.radii) != len(packing.positions):  # a Result allows it, but no format could read it back
        raise ValueError(f"result has {len(packing.positions)} positions but {len(packing.radii)} radii; "
                         "a saved packing needs one radius per sphere.")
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
    ValueError
        For an unknown extension, or a file that does not hold a packing of its format.
    ImportError
        For a ``.gsd`` path without the gsd package.
    OSError
        If the file cannot be read.
    """
    return _read(path).to_result()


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
        For an unknown extension, or a file that does not hold a packing of its format.
    ImportError
        For a ``.gsd`` path without the gsd package.
    OSError
        If the file cannot be read.
    """
    packing = _read(path)
    return packing.to_result(), None if packing.statistics is None else _make_statistics(packing.statistics)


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
            if getattr(self, name).dtype.kind not in "fiu":
                raise ValueError(f"{str(source)!r} holds {name} that are not numbers.")
        if self.positions.ndim != 2 or self.positions.shape[1] != 3 \
                or self.radii.shape != (self.positions.shape[0],) or self.box.shape != (3,):
            raise ValueError(f"{str(source)!r} holds positions, radii and box of inconsistent shapes.")

    def to_result(self) -> Result:
        import pairfold
        import rsapack

        domain = rsapack.Domain(float(self.box[0]), float(self.box[1]), float(self.box[2]), periodic=self.periodic)
        return pairfold.Result(np.ascontiguousarray(self.positions, dtype=np.float64),
                               np.ascontiguousarray(self.radii, dtype=np.float64), domain)


def _make_statistics(fields: dict[str, Any]) -> Statistics:
    """A native `Statistics` with the given thirteen fields, made by the function its unpickling uses."""
    import rsapack

    values = [int(fields[name]) if dtype == "<u8" else float(fields[name]) for name, dtype in STATISTICS_FIELDS]
    statistics: Statistics = rsapack._rebuild_statistics(*values)
    return statistics


def _replace_atomically(target: Path, write: Callable[[Path], None]) -> None:
    # The temporary file keeps the extension and is written by name (the GSD library opens files
    # itself); created here first, so that it gets the permissions a new file would get (0o666 less
    # the umask) and never clobbers another file.
    temporary = target.with_name(f".{target.name}.{secrets.token_hex(6)}.partial{target.suffix}")
    try:
        os.close(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
    except OSError as error:  # name the user's file, not the hidden temporary one
        raise OSError(error.errno, error.strerror, str(target)) from None
    try:
        write(temporary)
        os.replace(temporary, target)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


# --- .npz --------------------------------------------------------------------------------------------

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
    with open(destination, "wb") as stream:  # a file object: np.savez would append ".npz" to a name
        np.savez(stream, **arrays)


def _read_npz(source: Path) -> _Packing:
    with open(source, "rb") as stream:
        if stream.read(4) != b"PK\x03\x04":  # np.load would take other files for .npy data or pickles
            raise ValueError(f"{str(source)!r} is not an .npz archive.")
    with np.load(source, allow_pickle=False) as archive:
        statistics = None
        if "statistics" in archive.files:
            record = archive["statistics"]
            if record.dtype != _STATISTICS_DTYPE or record.shape != ():
                raise ValueError(f"{str(source)!r} holds statistics of an unknown layout.")
            statistics = {name: record[name].item() for name, _ in STATISTICS_FIELDS}
        periodic = archive["periodic"]
        if periodic.shape != () or periodic.dtype != np.bool_:
            raise ValueError(f"{str(source)!r} holds a periodic flag that is not one bool.")
        return _Packing(archive["positions"], archive["radii"], archive["box"], bool(periodic), statistics)


# --- .gsd --------------------------------------------------------------------------------------------

def _gsd_hoomd() -> Any:
    try:
        import gsd.hoomd  # type: ignore[import-untyped,unused-ignore]
    except ImportError as error:
        raise ImportError('GSD files need the gsd package: pip install "packfold[cli]".') from error
    return gsd.hoomd


def _write_gsd(destination: Path, packing: _Packing) -> None:
    hoomd = _gsd_hoomd()
    half = packing.box / 2.0
    frame = hoomd.Frame()
    frame.configuration.box = [*packing.box.tolist(), 0.0, 0.0, 0.0]
    frame.particles.N = len(packing.radii)
    frame.particles.types = ["A"]
    frame.particles.typeid = np.zeros(len(packing.radii), dtype=np.uint32)
    # Beyond float32's range the HOOMD fields hold inf, and a signalling NaN turns quiet there; the exact
    # copies below keep both.
    with np.errstate(over="ignore", invalid="ignore"):
        frame.particles.position = (packing.positions - half).astype(np.float32)
        frame.particles.diameter = (2.0 * packing.radii).astype(np.float32)
    frame.log[_GSD_LOG + "position"] = packing.positions
    frame.log[_GSD_LOG + "radius"] = packing.radii
    frame.log[_GSD_LOG + "box"] = packing.box
    frame.log[_GSD_LOG + "periodic"] = np.array([packing.periodic], dtype=np.uint8)
    if packing.statistics is not None:
        for name, dtype in STATISTICS_FIELDS:
            frame.log[_GSD_LOG + "statistics/" + name] = np.array([packing.statistics[name]], dtype=dtype)
    with hoomd.open(str(destination), mode="w") as trajectory:
        trajectory.append(frame)


def _read_gsd(source: Path) -> _Packing:
    hoomd = _gsd_hoomd()
    try:
        with hoomd.open(str(source), mode="r") as trajectory:
            if len(trajectory) == 0:
                raise ValueError(f"{str(source)!r} holds no frame.")
            frame = trajectory[0]
    except RuntimeError as error:  # the GSD library's word for a file that is not GSD, or a damaged one
        raise ValueError(f"{str(source)!r} is not a readable GSD file: {error}") from None
    log = frame.log
    if _GSD_LOG + "position" in log:
        statistics = None
        if _GSD_LOG + "statistics/sphere_count" in log:
            statistics = {name: log[_GSD_LOG + "statistics/" + name][0].item() for name, _ in STATISTICS_FIELDS}
        return _Packing(log[_GSD_LOG + "position"], log[_GSD_LOG + "radius"], log[_GSD_LOG + "box"],
                        bool(log[_GSD_LOG + "periodic"][0]), statistics)
    # Written by another program: the HOOMD fields, float32, box centred on the origin, always periodic.
    box = np.asarray(frame.configuration.box[:3], dtype=np.float64)
    if np.any(np.asarray(frame.configuration.box[3:], dtype=np.float64) != 0.0):
        raise ValueError(f"{str(source)!r} holds a tilted box; only rectangular boxes make a packing.")
    positions = np.asarray(frame.particles.position, dtype=np.float64) + box / 2.0
    radii = np.asarray(frame.particles.diameter, dtype=np.float64) / 2.0
    return _Packing(positions, radii, box, True, None)


# --- extended XYZ ------------------------------------------------------------------------------------

_XYZ_PROPERTIES = "species:S:1:pos:R:3:radius:R:1"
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
    lines = [str(len(packing.radii)), " ".join(comment)]
    lines += [f"X {_exact(x)} {_exact(y)} {_exact(z)} {_exact(r)}"
              for (x, y, z), r in zip(packing.positions.tolist(), packing.radii.tolist())]
    destination.write_bytes(("\n".join(lines) + "\n").encode("ascii"))


def _read_xyz(source: Path) -> _Packing:
    with open(source, encoding="ascii", errors="strict") as stream:
        try:
            count_line = stream.readline()
            comment = stream.readline()
            count = int(count_line)
        except (UnicodeDecodeError, ValueError):
            raise ValueError(f"{str(source)!r} is not an XYZ file: its first line must be the particle count.") \
                from None
        if count < 0:
            raise ValueError(f"{str(source)!r} gives a negative particle count.")
        header = {m.group(1): m.group(2) if m.group(2) is not None else m.group(3)
                  for m in _XYZ_PAIR.finditer(comment)}
        box, periodic = _xyz_box(source, header)
        columns = _xyz_columns(source, header.get("Properties", ""))
        positions = np.empty((count, 3), dtype=np.float64)
        radii = np.empty(count, dtype=np.float64)
        for index in range(count):
            fields = stream.readline().split()
            if len(fields) != columns["width"]:
                raise ValueError(f"{str(source)!r}: line {index + 3} has {len(fields)} columns, "
                                 f"not the {columns['width']} its Properties give.")
            try:
                positions[index] = [float(fields[columns["pos"] + axis]) for axis in range(3)]
                radii[index] = float(fields[columns["radius"]])
            except ValueError:
                raise ValueError(f"{str(source)!r}: line {index + 3} holds a value that is not a number.") from None
    statistics = None
    if all(name in header for name, _ in STATISTICS_FIELDS):
        try:
            statistics = {name: int(header[name]) if dtype == "<u8" else float(header[name])
                          for name, dtype in STATISTICS_FIELDS}
        except ValueError:
            raise ValueError(f"{str(source)!r} holds a statistic that is not a number.") from None
    return _Packing(positions, radii, box, periodic, statistics)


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

    def write(destination: Path) -> None:
        with open(destination, "wb") as stream:
            np.savez(stream, **arrays)

    _replace_atomically(target, write)
