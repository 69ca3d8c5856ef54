"""The ``packfold`` command: pack a box, estimate g(r) of a saved packing, run an ensemble.

    packfold pack --box 10 --rmin 0.4 --rmax 0.5 --seed 1 --out packing.npz
    packfold gr packing.npz --bins 90 --pairs 250000 --out gr.csv --plot gr.png
    packfold ensemble --box 12 --rmin 0.5 --runs 16 --workers 4 --out e.npz --plot e.png

Mistakes in the arguments or the files end the command with a one-line message and exit status 2;
running out of memory ends it with a one-line message and exit status 1.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import multiprocessing
import os
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from ._version import __version__

__all__ = ["main"]

PROG = "packfold"


class UserError(Exception):
    """A mistake in what the user asked for: reported in one line, exit status 2."""


def _check_output(option: str, path: Path) -> None:
    """Refuses an output path that cannot be written, before the work rather than after it."""
    if path.is_dir():
        raise UserError(f"{option} {str(path)!r} is a directory, not a file.")
    directory = path.parent
    if not directory.is_dir():
        raise UserError(f"{option} {str(path)!r}: there is no directory {str(directory)!r}.")
    if not os.access(directory, os.W_OK | os.X_OK):
        raise UserError(f"{option} {str(path)!r}: the directory {str(directory)!r} is not writable.")


def _box(values: list[float], closed: bool) -> Any:
    import rsapack

    if len(values) == 1:
        values = values * 3
    if len(values) != 3:
        raise UserError(f"--box takes one edge length or three, not {len(values)}.")
    return rsapack.Domain(values[0], values[1], values[2], periodic=not closed)


def _non_negative(text: str) -> int:
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text!r} is negative")
    return value


def _positive(text: str) -> int:
    value = _non_negative(text)
    if value == 0:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def _add_packing_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--box", type=float, nargs="+", required=True, metavar="L",
                        help="box edge length: one value for a cube, or three (x y z)")
    parser.add_argument("--closed", action="store_true", help="a closed box (default: periodic in x, y and z)")
    parser.add_argument("--rmin", type=float, required=True, help="smallest sphere radius")
    parser.add_argument("--rmax", type=float, help="largest sphere radius (default: --rmin, one size)")
    parser.add_argument("--seed", type=_non_negative, default=0, help="seed (default: %(default)s)")
    parser.add_argument("--max-consecutive-rejections", type=_positive, default=10000, metavar="K",
                        help="stop after K rejections in a row (default: %(default)s)")
    parser.add_argument("--max-spheres", type=_non_negative, metavar="N",
                        help="stop after N spheres (default: no limit)")
    parser.add_argument("--saturate", action="store_true", help="pack until no sphere fits any more")


def _pack_options(args: argparse.Namespace) -> dict[str, Any]:
    options: dict[str, Any] = {"max_consecutive_rejections": args.max_consecutive_rejections}
    if args.max_spheres is not None:
        options["max_spheres"] = args.max_spheres
    if args.saturate:
        options["saturate"] = True
    return options


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROG,
                                     description="Random sequential addition sphere packings and their g(r).")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    pack = commands.add_parser("pack", help="pack spheres into a box and print the run's statistics",
                               description="Pack spheres into a box and print the run's statistics table.")
    _add_packing_arguments(pack)
    pack.add_argument("--out", type=Path, metavar="FILE", help="write the packing to FILE (.npz, .gsd or .xyz)")

    gr = commands.add_parser("gr", help="estimate g(r) of a saved packing",
                             description="Estimate g(r) of a saved packing; prints r,g as CSV unless --out is given.")
    gr.add_argument("file", type=Path, metavar="FILE", help="a packing file (.npz, .gsd or .xyz)")
    gr.add_argument("--bins", type=_non_negative, default=90, help="number of bins (default: %(default)s)")
    gr.add_argument("--pairs", type=_non_negative, default=250_000, help="pairs drawn (default: %(default)s)")
    gr.add_argument("--seed", type=_non_negative, default=0, help="seed of the pair draws (default: %(default)s)")
    gr.add_argument("--out", type=Path, metavar="CSV", help="write r,g to this CSV file")
    gr.add_argument("--plot", type=Path, metavar="PNG", help="plot g(r) to this image file (needs matplotlib)")

    ensemble = commands.add_parser(
        "ensemble", help="pack many independent packings and average their g(r)",
        description="Pack RUNS independent packings of one box, estimate g(r) of each and print the mean "
                    "packing fraction; run k's seeds derive from --seed and k alone.")
    _add_packing_arguments(ensemble)
    ensemble.add_argument("--runs", type=_positive, default=16, help="number of packings (default: %(default)s)")
    ensemble.add_argument("--bins", type=_non_negative, default=90, help="number of bins (default: %(default)s)")
    ensemble.add_argument("--pairs", type=_non_negative, default=250_000,
                          help="pairs drawn per run (default: %(default)s)")
    ensemble.add_argument("--workers", type=_positive, metavar="N",
                          help="run on a pool of N worker processes (default: in this process)")
    ensemble.add_argument("--out", type=Path, metavar="NPZ", help="write r, g, g_mean, g_sem, fractions to NPZ")
    ensemble.add_argument("--plot", type=Path, metavar="PNG", help="plot g_mean with a ±2 standard error band")
    return parser


def _pack(args: argparse.Namespace) -> None:
    import rsapack

    from . import files

    if args.out is not None:
        files._format_of(args.out)  # refuse an unknown extension before the work, not after it
        _check_output("--out", args.out)
    domain = _box(args.box, args.closed)
    result, statistics = rsapack.pack(domain, args.rmin, args.rmin if args.rmax is None else args.rmax,
                                      seed=args.seed, **_pack_options(args))
    sys.stdout.flush()  # the table goes to file descriptor 1 directly, after what Python printed
    statistics.print()
    if args.out is not None:
        files.save(args.out, result, statistics)
        print(f"packing written to {args.out}")


def _gr(args: argparse.Namespace) -> None:
    from . import files

    for option, path in (("--out", args.out), ("--plot", args.plot)):
        if path is not None:
            _check_output(option, path)
    result = files.load(args.file)
    try:
        result.compute_pair_correlation_function(bins=args.bins, maximum_number_of_pairs=args.pairs,
                                                 random_seed=args.seed)
    except MemoryError:
        raise MemoryError(f"--bins {args.bins} needs more memory than this machine gives.") from None
    except ValueError as error:
        if "max_size" not in str(error):  # the C++ library's word for a vector longer than memory could hold
            raise
        raise UserError(f"--bins {args.bins} is more bins than any machine's memory holds.") from None
    r, g = result.pair_correlation_centers, result.pair_correlation_values
    text = "r,g\n" + "".join(f"{float(a)!r},{float(b)!r}\n" for a, b in zip(r, g))
    if args.out is None:
        sys.stdout.write(text)
    else:
        args.out.write_text(text, encoding="ascii")
        print(f"g(r) written to {args.out}")
    if args.plot is not None:
        figure, axes = _figure()
        axes.plot(r, g, drawstyle="steps-mid", label=f"g(r), {args.pairs} pairs")
        axes.axhline(1.0, color="grey", linewidth=0.8, linestyle="--")
        axes.set_xlabel("r")
        axes.set_ylabel("g(r)")
        axes.set_title(f"{args.file.name}: {len(result.radii)} spheres")
        axes.legend(loc="upper right")
        _save_figure(figure, args.plot)


def _ensemble(args: argparse.Namespace) -> None:
    from . import files
    from ._ensemble import _run_ensemble

    if args.out is not None and args.out.suffix.lower() != ".npz":
        raise UserError(f"--out must name an .npz file, not {str(args.out)!r}.")
    for option, path in (("--out", args.out), ("--plot", args.plot)):
        if path is not None:
            _check_output(option, path)
    domain = _box(args.box, args.closed)
    rmax = args.rmin if args.rmax is None else args.rmax
    progress = _progress_bar(args.runs)
    executor = None
    if args.workers is not None:
        # Not fork: the progress bar's thread lives in this process, and forking a threaded process may deadlock.
        method = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"
        executor = concurrent.futures.ProcessPoolExecutor(args.workers, mp_context=multiprocessing.get_context(method))
    try:
        result = _run_ensemble(domain, args.rmin, rmax, args.runs, executor=executor, seed=args.seed, bins=args.bins,
                               pairs=args.pairs, pack_options=_pack_options(args), on_run_done=progress.update)
    finally:
        progress.close()
        if executor is not None:
            executor.shutdown(cancel_futures=True)
    sem = result.fractions.std(ddof=1) / result.runs ** 0.5 if result.runs > 1 else float("nan")
    print(f"{result.runs} runs: packing fraction {result.fractions.mean():.6f} ± {sem:.6f} (standard error); "
          f"{int(sum(s.sphere_count for s in result.statistics))} spheres in all")
    if args.out is not None:
        files.save_ensemble(args.out, result)
        print(f"ensemble written to {args.out}")
    if args.plot is not None:
        figure, axes = _figure()
        result.plot(ax=axes)
        axes.set_title(f"{result.runs} packings, mean packing fraction {result.fractions.mean():.4f}")
        _save_figure(figure, args.plot)


class _NoProgress:
    def update(self, n: int = 1) -> None:
        pass

    def close(self) -> None:
        pass


def _progress_bar(total: int) -> Any:
    try:
        from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]
    except ImportError:  # the [cli] extra brings it; without it the work runs unannounced
        return _NoProgress()
    return tqdm(total=total, unit="run", desc="packing", file=sys.stderr)


def _figure() -> Any:
    try:
        import matplotlib
    except ImportError:
        raise UserError('--plot needs matplotlib: pip install "packfold[plot]".') from None
    matplotlib.use("Agg")  # files only, no display
    import matplotlib.pyplot as plt

    return plt.subplots(figsize=(7.0, 4.5), dpi=120)


def _save_figure(figure: Any, path: Path) -> None:
    import matplotlib.pyplot as plt

    try:
        figure.tight_layout()
        figure.savefig(path)
    except ValueError as error:  # matplotlib's word for an unknown image format
        raise UserError(f"cannot write the plot to {str(path)!r}: {error}") from None
    finally:
        plt.close(figure)
    print(f"plot written to {path}")


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    run = {"pack": _pack, "gr": _gr, "ensemble": _ensemble}[args.command]
    try:
        run(args)
    except UserError as error:
        parser.exit(2, f"{PROG} {args.command}: error: {error}\n")
    except TypeError as error:
        message = _one_line(error)
        if getattr(args, "saturate", False) and "saturate" in str(error):
            message = "--saturate needs an rsapack.pack that packs to saturation; this one has no saturate option."
        parser.exit(2, f"{PROG} {args.command}: error: {message}\n")
    except (ValueError, OSError, ImportError) as error:
        parser.exit(2, f"{PROG} {args.command}: error: {_one_line(error)}\n")
    except MemoryError as error:
        # Status 1, not 2: running out of memory is the machine's limit, not a mistake in the command,
        # which may well succeed on a bigger machine.
        detail = f": {_one_line(error)}" if str(error).strip() else "."
        parser.exit(1, f"{PROG} {args.command}: error: out of memory{detail}\n")
    except KeyboardInterrupt:
        parser.exit(130, f"{PROG} {args.command}: interrupted\n")
    return 0


def _one_line(error: BaseException) -> str:
    if isinstance(error, OSError) and error.filename is not None:
        return f"{error.strerror or error}: {os.fsdecode(error.filename)!r}."
    lines = str(error).strip().splitlines()  # pybind11's argument errors list every overload below
    return lines[0] if lines else type(error).__name__
