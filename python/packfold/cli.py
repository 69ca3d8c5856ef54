"""The ``packfold`` command: pack a box, estimate g(r) of a saved packing, run an ensemble::

    packfold pack --box 10 --rmin 0.4 --rmax 0.5 --seed 1 --out packing.npz
    packfold pack --box 10 --radii 0.3 0.5 --weights 2 1 --saturate
    packfold gr packing.npz --bins 90 --pairs 250000 --out gr.csv --plot gr.png
    packfold ensemble --box 12 --rmin 0.5 --runs 16 --workers 4 --out e.npz --plot e.png

Mistakes in the arguments or the files end the command with a one-line message and exit status 2;
an output that cannot be written (standard output included) and running out of memory end it with a
one-line message and exit status 1. SIGTERM and SIGHUP stop it as Ctrl-C does, worker processes included.
A fault of the program itself shows its traceback (exit status 1).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import multiprocessing
import os
import signal
import sys
import threading
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from ._version import __version__

__all__ = ["main"]

PROG = "packfold"


class UserError(Exception):
    """A mistake in what the user asked for: reported in one line, exit status 2."""


class OutputError(Exception):
    """An output that could not be written: reported in one line, exit status 1."""


_LARGEST_COUNT = 2**64 - 1
_GR_PAIRS = 250_000  # gr's sampled estimate: pairs drawn and their seed when not given
_GR_SEED = 0


def _check_output(option: str, path: Path | None, *, plot: bool = False) -> None:
    """Refuses an output that cannot be written, before the work rather than after it: the path (its
    directory, its length with the temporary name beside it) and the optional package its format needs."""
    if path is None:
        return
    from . import files

    try:
        files.check_output_path(path)
    except ValueError as error:
        raise UserError(f"{option} {error}") from None
    if plot:
        _pyplot()
        from matplotlib.backend_bases import FigureCanvasBase

        kind = _image_format(path)
        if kind not in FigureCanvasBase.get_supported_filetypes():
            known = ", ".join(sorted(FigureCanvasBase.get_supported_filetypes()))
            raise UserError(f"{option} {str(path)!r}: matplotlib writes no {kind!r} images; it writes {known}.")
    elif files.FORMATS.get(path.suffix.lower()) == "gsd":
        try:
            files._gsd_modules()
        except ImportError as error:
            raise UserError(f"{option} {str(path)!r}: {error}") from None


def _refuse_same_files(inputs: dict[str, Path | None], outputs: dict[str, Path | None]) -> None:
    """Refuses an output that is an input (through a link too) or another output: writing it would
    destroy the input, or the first output."""
    named = [(option, path) for option, path in outputs.items() if path is not None]
    for option, path in named:
        for source in inputs.values():
            if source is not None and _same_file(path, source):
                raise UserError(f"{option} {str(path)!r} is the input file {str(source)!r}; writing it would "
                                "destroy the input.")
    for index, (option, path) in enumerate(named):
        for other_option, other in named[index + 1:]:
            if _same_file(path, other):
                raise UserError(f"{option} and {other_option} name the same file, {str(path)!r}.")


def _same_file(a: Path, b: Path) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:  # one of them does not exist yet: the same file only if the same place
        return os.path.realpath(a) == os.path.realpath(b)


def _write_output(option: str, path: Path, write: Any) -> None:
    """Runs `write(path)`; a failure to write is an OutputError naming `path`."""
    try:
        write(path)
    except OSError as error:
        reason = error.strerror or str(error)
        raise OutputError(f"cannot write {option} {str(path)!r}: {reason}.") from None


def _print(text: str) -> None:
    """Writes `text` to standard output, flushed, so that a full disk or a closed pipe shows here."""
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except BrokenPipeError:
        _end_as_a_broken_pipe()
    except OSError as error:
        _silence_stdout()
        raise OutputError(f"cannot write to standard output: {error.strerror or error}.") from None


def _silence_stdout() -> None:
    # What is left in the buffer could not be written either; the interpreter's flush at exit must
    # not report it a second time.
    try:
        descriptor = os.open(os.devnull, os.O_WRONLY)
        os.dup2(descriptor, sys.stdout.fileno())
        os.close(descriptor)
    except (OSError, ValueError):
        pass


def _end_as_a_broken_pipe() -> None:
    """Ends as Unix tools do when the reader of their output has gone (``| head``): by SIGPIPE, quietly."""
    _silence_stdout()
    sys.stderr.flush()
    if hasattr(signal, "SIGPIPE"):
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGPIPE)
    os._exit(128 + 13)


def _statistics_table(statistics: Any) -> str:
    """The text `Statistics.print` writes to file descriptor 1, caught in a pipe, so that it reaches
    standard output through Python, whose write errors are seen (C stdio's are not)."""
    read_end, write_end = os.pipe()  # the table is far smaller than a pipe's buffer
    saved = os.dup(1)
    try:
        os.dup2(write_end, 1)
        try:
            statistics.print()
        finally:
            os.dup2(saved, 1)
        os.close(write_end)
        write_end = -1
        chunks = []
        while chunk := os.read(read_end, 65536):
            chunks.append(chunk)
    finally:
        os.close(saved)
        os.close(read_end)
        if write_end >= 0:
            os.close(write_end)
    return b"".join(chunks).decode("utf-8")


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
    if value > _LARGEST_COUNT:
        raise argparse.ArgumentTypeError(f"{text!r} is out of range: at most 2**64 - 1 (18446744073709551615)")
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
    parser.add_argument("--rmin", type=float, help="smallest sphere radius")
    parser.add_argument("--rmax", type=float, help="largest sphere radius (default: --rmin, one size)")
    parser.add_argument("--radii", type=float, nargs="+", metavar="R",
                        help="a mixture of these radii, in place of --rmin and --rmax")
    parser.add_argument("--weights", type=float, nargs="+", metavar="W",
                        help="number weights of the --radii (default: all equal)")
    parser.add_argument("--seed", type=_non_negative, default=0, help="seed (default: %(default)s)")
    parser.add_argument("--max-consecutive-rejections", type=_positive, default=10000, metavar="K",
                        help="stop after K rejections in a row (default: %(default)s)")
    parser.add_argument("--max-spheres", type=_non_negative, metavar="N",
                        help="stop after N spheres (default: no limit)")
    parser.add_argument("--saturate", action="store_true", help="pack until no sphere fits any more")
    parser.add_argument("--threads", type=_positive, metavar="N",
                        help="pack on N threads: the same packing for every N (default: the sequential packer)")


def _sizes(args: argparse.Namespace) -> dict[str, Any]:
    """The size arguments of rsapack.pack: a range of radii or a mixture."""
    if args.radii is not None:
        if args.rmin is not None or args.rmax is not None:
            raise UserError("give --rmin (and --rmax) or --radii, not both.")
        return {"radii": args.radii, "weights": args.weights}
    if args.weights is not None:
        raise UserError("--weights needs --radii: one weight for each radius.")
    if args.rmin is None:
        raise UserError("give --rmin (and --rmax), or --radii for a mixture.")
    return {"radius_min": args.rmin, "radius_max": args.rmin if args.rmax is None else args.rmax}


def _size_parameters(sizes: dict[str, Any]) -> dict[str, Any]:
    """The sizes as the provenance a saved packing records: scalars, a mixture's lists as text."""
    return {name: value if not isinstance(value, list) else " ".join(repr(float(v)) for v in value)
            for name, value in sizes.items() if value is not None}


def _pack_options(args: argparse.Namespace) -> dict[str, Any]:
    options: dict[str, Any] = {"max_consecutive_rejections": args.max_consecutive_rejections}
    if args.max_spheres is not None:
        options["max_spheres"] = args.max_spheres
    if args.saturate:
        options["saturate"] = True
    if args.threads is not None:
        options["threads"] = args.threads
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
    # No defaults here: --exact refuses them, so that a given one is never ignored.
    gr.add_argument("--pairs", type=_non_negative, help=f"pairs drawn (default: {_GR_PAIRS})")
    gr.add_argument("--seed", type=_non_negative, help=f"seed of the pair draws (default: {_GR_SEED})")
    gr.add_argument("--out", type=Path, metavar="CSV", help="write r,g to this CSV file")
    gr.add_argument("--plot", type=Path, metavar="PNG", help="plot g(r) to this image file (needs matplotlib)")
    gr.add_argument("--exact", action="store_true",
                    help="count every pair instead of drawing --pairs (CSV columns r_in,r_out,g,pairs)")
    gr.add_argument("--edges", type=float, nargs="+", metavar="E",
                    help="with --exact: increasing bin edges (default: --bins equal bins up to half the shortest edge)")
    gr.add_argument("--gap", action="store_true",
                    help="with --exact: bin the surface gap r - (r_i + r_j) instead of r")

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
    sizes = _sizes(args)
    # A saturating run may take long: its counts go to a bar on stderr, redrawn (elapsed time and rate
    # included) at every report of the packer, which comes several times a second in every phase.
    bar = _saturation_bar() if args.saturate else _NoProgress()
    options = _pack_options(args)
    if isinstance(bar, _NoProgress):
        result, statistics = rsapack.pack(domain, **sizes, seed=args.seed, **options)
    else:
        try:
            result, statistics = rsapack.pack(domain, **sizes, seed=args.seed, progress=bar.report, **options)
        finally:
            bar.close()
    _print(_statistics_table(statistics))
    if args.out is not None:
        parameters = {"seed": args.seed, **_size_parameters(sizes), "saturate": args.saturate,
                      **{name: value for name, value in options.items() if name != "saturate"}}
        _write_output("--out", args.out, lambda path: files.save(path, result, statistics, parameters))
        _print(f"packing written to {args.out}\n")


def _gr(args: argparse.Namespace) -> None:
    from . import files

    _check_output("--out", args.out)
    _check_output("--plot", args.plot, plot=True)
    _refuse_same_files({"FILE": args.file}, {"--out": args.out, "--plot": args.plot})
    result = files.load(args.file)
    if args.exact or args.edges is not None or args.gap:
        _exact_gr(args, result)
        return
    args.pairs = _GR_PAIRS if args.pairs is None else args.pairs
    args.seed = _GR_SEED if args.seed is None else args.seed
    try:
        result.compute_pair_correlation_function(bins=args.bins, maximum_number_of_pairs=args.pairs,
                                                 random_seed=args.seed)
    except MemoryError:
        raise MemoryError(f"--bins {args.bins} needs more memory than this machine gives.") from None
    r, g = result.pair_correlation_centers, result.pair_correlation_values
    text = "r,g\n" + "".join(f"{float(a)!r},{float(b)!r}\n" for a, b in zip(r, g))
    _write_csv(args, text)
    if args.plot is not None:
        figure, axes = _figure()
        _draw_sampled_gr(axes, result, f"g(r), {args.pairs} pairs")
        axes.set_title(f"{args.file.name}: {len(result.radii)} spheres")
        _save_figure(figure, args.plot)


def _write_csv(args: argparse.Namespace, text: str) -> None:
    """`text` to standard output, or atomically to --out."""
    from . import files

    if args.out is None:
        _print(text)
    else:
        def write_csv(path: Path) -> None:
            files._replace_atomically(path, lambda temporary: temporary.write_bytes(text.encode("ascii")))

        _write_output("--out", args.out, write_csv)
        _print(f"g(r) written to {args.out}\n")


def _draw_sampled_gr(axes: Any, result: Any, label: str) -> None:
    """The sampled estimate stored in `result`, as steps over its equal bins from 0."""
    from . import _plotting as plotting

    scale, xlabel = plotting.distance_axis(plotting.equal_diameter(result.radii))
    edges = plotting.equal_width_edges(result.pair_correlation_centers) / scale
    plotting.draw_steps(axes, edges, result.pair_correlation_values, label=label)
    axes.axhline(1.0, color="grey", linewidth=0.8, linestyle="--")
    plotting.set_distance_limits(axes, edges)
    axes.set_xlabel(xlabel)
    axes.set_ylabel("g(r)")
    axes.legend(loc="upper right")


def _exact_gr(args: argparse.Namespace, result: Any) -> None:
    from ._pairs import pair_correlation

    if not args.exact:
        raise UserError("--edges and --gap need --exact.")
    if args.pairs is not None or args.seed is not None:
        raise UserError("--pairs and --seed draw pairs; --exact counts every pair and takes neither.")
    distance = "gap" if args.gap else "centre"
    if args.edges is None:
        measured = pair_correlation(result, bins=args.bins, distance=distance)
    else:
        measured = pair_correlation(result, args.edges, distance=distance)
    name = "h" if args.gap else "r"
    text = f"{name}_in,{name}_out,g,pairs\n" + "".join(
        f"{float(low)!r},{float(high)!r},{float(g)!r},{int(count)}\n"
        for low, high, g, count in zip(measured.edges[:-1], measured.edges[1:], measured.g, measured.counts))
    _write_csv(args, text)
    if args.plot is not None:
        figure, axes = _figure()
        measured.plot(axes)
        axes.set_title(f"{args.file.name}: {measured.particles} spheres, {measured.pairs} pairs")
        _save_figure(figure, args.plot)


def _ensemble(args: argparse.Namespace) -> None:
    from . import files
    from ._ensemble import _run_ensemble

    if args.out is not None and args.out.suffix.lower() != ".npz":
        raise UserError(f"--out must name an .npz file, not {str(args.out)!r}.")
    _check_output("--out", args.out)
    _check_output("--plot", args.plot, plot=True)
    _refuse_same_files({}, {"--out": args.out, "--plot": args.plot})
    domain = _box(args.box, args.closed)
    sizes = _sizes(args)
    radius_min, radius_max = sizes.pop("radius_min", None), sizes.pop("radius_max", None)
    progress = _progress_bar(args.runs)
    executor = None
    if args.workers is not None:
        # Not fork: the progress bar's thread lives in this process, and forking a threaded process may deadlock.
        method = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"
        executor = concurrent.futures.ProcessPoolExecutor(args.workers, mp_context=multiprocessing.get_context(method))
    try:
        result = _run_ensemble(domain, radius_min, radius_max, args.runs, executor=executor, seed=args.seed,
                               bins=args.bins, pairs=args.pairs, pack_options={**sizes, **_pack_options(args)},
                               on_run_done=progress.update)
    except BaseException:
        if executor is not None:
            _stop_workers(executor)
            executor = None
        raise
    finally:
        progress.close()
        if executor is not None:
            executor.shutdown(cancel_futures=True)
    sem = result.fractions.std(ddof=1) / result.runs ** 0.5 if result.runs > 1 else float("nan")
    _print(f"{result.runs} runs: packing fraction {result.fractions.mean():.6f} ± {sem:.6f} (standard error); "
           f"{int(sum(s.sphere_count for s in result.statistics))} spheres in all\n")
    if args.out is not None:
        _write_output("--out", args.out, lambda path: files.save_ensemble(path, result))
        _print(f"ensemble written to {args.out}\n")
    if args.plot is not None:
        figure, axes = _figure()
        result.plot(ax=axes)
        axes.set_title(f"{result.runs} packings, mean packing fraction {result.fractions.mean():.4f}")
        _save_figure(figure, args.plot)


def _stop_workers(executor: concurrent.futures.ProcessPoolExecutor) -> None:
    """Ends the pool's workers now, in the middle of their runs: an interrupted command must not leave
    them packing on (a signal sent to this process alone does not reach them)."""
    terminate = getattr(executor, "terminate_workers", None)  # Python 3.14 and later
    if terminate is not None:
        terminate()
        return
    processes = list((getattr(executor, "_processes", None) or {}).values())
    executor.shutdown(wait=False, cancel_futures=True)
    for process in processes:
        process.terminate()
    for process in processes:
        process.join(5.0)
        if process.is_alive():
            process.kill()
            process.join()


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


class _SaturationBar:
    """Placed spheres as a tqdm bar of unknown length, with the attempts counted so far and, once the
    voxels of the saturation phase are set up, the share of attempts that may still place a sphere,
    which falls while the voxels are tested and the counts stand still."""

    def __init__(self, bar: Any) -> None:
        self._bar = bar

    def report(self, spheres: int, attempts: int, open_share: float | None = None) -> None:
        open_part = "" if open_share is None else f", open {open_share:.3e}"
        self._bar.set_postfix_str(f"{attempts:.3e} attempts{open_part}", refresh=False)
        self._bar.update(spheres - self._bar.n)
        self._bar.refresh()

    def close(self) -> None:
        self._bar.close()


def _saturation_bar() -> Any:
    try:
        from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]
    except ImportError:  # the [cli] extra brings it; without it the work runs unannounced
        return _NoProgress()
    return _SaturationBar(tqdm(unit="sphere", desc="saturating", file=sys.stderr, mininterval=0.0))


def _pyplot() -> Any:
    try:
        import matplotlib
    except ImportError:
        raise UserError('--plot needs matplotlib: pip install "packfold[plot]".') from None
    matplotlib.use("Agg")  # files only, no display
    import matplotlib.pyplot as plt

    return plt


def _image_format(path: Path) -> str:
    return path.suffix[1:].lower() or "png"


def _figure() -> Any:
    return _pyplot().subplots(figsize=(7.0, 4.5), dpi=120)


def _save_figure(figure: Any, path: Path) -> None:
    import matplotlib.pyplot as plt

    from . import files

    try:
        figure.tight_layout()
        _write_output("--plot", path, lambda target: files._replace_atomically(
            target, lambda temporary: figure.savefig(temporary, format=_image_format(path))))
    finally:
        plt.close(figure)
    _print(f"plot written to {path}\n")


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the ``packfold`` command: ``pack``, ``gr`` or ``ensemble``.

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments after the program's name; None takes them from ``sys.argv``.

    Returns
    -------
    int
        0 when the command succeeded.

    Raises
    ------
    SystemExit
        With status 2 for a mistake in the arguments or in a file, 1 when memory runs out, 130 on
        Ctrl-C, and 0 after ``--help``; a one-line message goes to standard error first.
    """
    parser = _parser()
    args = parser.parse_args(argv)
    run = {"pack": _pack, "gr": _gr, "ensemble": _ensemble}[args.command]
    if sys.stdout is None:  # started with file descriptor 1 closed: every command reports there
        parser.exit(1, f"{PROG} {args.command}: error: standard output is closed.\n")
    received: list[int] = []
    restore = _stop_on_termination_signals(received)
    try:
        run(args)
        _print("")
    except UserError as error:
        parser.exit(2, f"{PROG} {args.command}: error: {error}\n")
    except OutputError as error:
        parser.exit(1, f"{PROG} {args.command}: error: {error}\n")
    except BrokenPipeError:  # the reader of standard output is gone, met by a write we did not make ourselves
        _end_as_a_broken_pipe()
    except (ValueError, OSError, ImportError) as error:
        # The packer's, the estimator's and the files' checks of what they are given, and input files
        # that cannot be read: the user's to mend. TypeError is not among them: it is a fault of this program.
        parser.exit(2, f"{PROG} {args.command}: error: {_one_line(error)}\n")
    except MemoryError as error:
        # Status 1, not 2: running out of memory is the machine's limit, not a mistake in the command,
        # which may well succeed on a bigger machine.
        detail = f": {_one_line(error)}" if str(error).strip() else "."
        parser.exit(1, f"{PROG} {args.command}: error: out of memory{detail}\n")
    except KeyboardInterrupt:
        number = received[0] if received else signal.SIGINT
        parser.exit(128 + number, f"{PROG} {args.command}: interrupted\n")
    finally:
        restore()
    return 0


def _stop_on_termination_signals(received: list[int]) -> Any:
    """Makes SIGTERM and SIGHUP stop the command as Ctrl-C does (KeyboardInterrupt, so that workers and
    temporary files are cleaned up); returns what restores the previous handlers."""
    if threading.current_thread() is not threading.main_thread():
        return lambda: None
    previous = {}

    def interrupt(number: int, frame: Any) -> None:
        received.append(number)
        raise KeyboardInterrupt

    for name in ("SIGTERM", "SIGHUP"):
        number = getattr(signal, name, None)
        if number is not None:
            previous[number] = signal.signal(number, interrupt)

    def restore() -> None:
        for number, handler in previous.items():
            signal.signal(number, handler)

    return restore


def _one_line(error: BaseException) -> str:
    if isinstance(error, OSError) and error.filename is not None:
        return f"{error.strerror or error}: {os.fsdecode(error.filename)!r}."
    lines = str(error).strip().splitlines()
    return lines[0] if lines else type(error).__name__
