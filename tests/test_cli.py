"""The packfold command line, run as users run it: a child process, standard streams captured."""

import os
import re
import resource
import signal
import stat
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

import numpy as np
import pytest
from helpers import run_python
from sanitizer_state import UNDER_ASAN
from test_texts import GR_EXACT_DRAWS_NOTHING, NOT_A_REGULAR_FILE, SAME_FILE, STDOUT_CLOSED, STDOUT_FULL

import packfold
import rsapack

BORDER = "+--------------------------------+-----------------+"


USERS_ENVIRONMENT = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}  # as users run it


def run(*arguments, cwd, command=None, timeout=300, **options):
    prefix = command or [sys.executable, "-m", "packfold"]
    options.setdefault("capture_output", True)
    done = subprocess.run([*prefix, *map(str, arguments)], cwd=cwd, env=USERS_ENVIRONMENT, text=True,
                          timeout=timeout, check=False, **options)
    assert "Sanitizer" not in done.stderr, done.stderr  # the sanitizer run: the command and its workers
    return done


def test_pack_prints_the_table_then_writes_the_packing(tmp_path):
    done = run("pack", "--box", "8", "--rmin", "0.4", "--rmax", "0.5", "--seed", "3",
               "--max-consecutive-rejections", "500", "--out", "p.npz", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == BORDER and lines[14] == BORDER and lines[15] == ""
    assert lines[16] == "packing written to p.npz"
    result, statistics = rsapack.pack(rsapack.Domain(8.0, 8.0, 8.0, periodic=True), 0.4, 0.5, seed=3,
                                      max_consecutive_rejections=500)
    loaded, loaded_statistics = packfold.load_packing(tmp_path / "p.npz")
    np.testing.assert_array_equal(loaded.positions, result.positions)
    assert loaded_statistics.sphere_count == statistics.sphere_count
    assert lines[1] == f"| {'sphere count':<30} | {statistics.sphere_count:>15} |"
    assert packfold.files.load_provenance(tmp_path / "p.npz").parameters == {
        "seed": 3, "radius_min": 0.4, "radius_max": 0.5, "saturate": False, "max_consecutive_rejections": 500}


@pytest.mark.parametrize(
    ("box", "closed", "expected"),
    [(["6"], False, rsapack.Domain(6.0, 6.0, 6.0, periodic=True)),
     (["4", "5", "6.5"], True, rsapack.Domain(4.0, 5.0, 6.5, periodic=False))],
)
def test_pack_box_forms(tmp_path, box, closed, expected):
    done = run("pack", "--box", *box, *(["--closed"] if closed else []), "--rmin", "0.5", "--max-spheres", "3",
               "--out", "p.xyz", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    loaded = packfold.load(tmp_path / "p.xyz")
    assert loaded.domain == expected and len(loaded.radii) == 3 and np.all(loaded.radii == 0.5)


def test_gr_writes_the_estimate_of_the_loaded_packing(tmp_path):
    result, statistics = rsapack.pack(rsapack.Domain(9.0, 9.0, 9.0, periodic=True), 0.45, 0.5, seed=8,
                                      max_consecutive_rejections=800)
    packfold.save(tmp_path / "p.gsd", result, statistics)
    done = run("gr", "p.gsd", "--bins", "20", "--pairs", "30000", "--seed", "4", "--out", "gr.csv",
               "--plot", "gr.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    result.compute_pair_correlation_function(20, 30000, 4)
    rows = (tmp_path / "gr.csv").read_text().splitlines()
    assert rows[0] == "r,g"
    values = np.array([[float(v) for v in row.split(",")] for row in rows[1:]])
    np.testing.assert_array_equal(values[:, 0], result.pair_correlation_centers)
    np.testing.assert_array_equal(values[:, 1], result.pair_correlation_values)
    assert (tmp_path / "gr.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    to_stdout = run("gr", "p.gsd", "--bins", "20", "--pairs", "30000", "--seed", "4", cwd=tmp_path)
    assert to_stdout.stdout == (tmp_path / "gr.csv").read_text()


def test_ensemble_on_worker_processes_matches_the_library(tmp_path):
    done = run("ensemble", "--box", "6", "--rmin", "0.4", "--rmax", "0.5", "--runs", "5", "--seed", "12",
               "--bins", "30", "--pairs", "20000", "--max-consecutive-rejections", "400", "--workers", "2",
               "--out", "e.npz", "--plot", "e.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "5/5" in done.stderr  # the progress bar
    expected = packfold.ensemble(rsapack.Domain(6.0, 6.0, 6.0, periodic=True), 0.4, 0.5, 5, seed=12, bins=30,
                                 pairs=20000, max_consecutive_rejections=400)
    with np.load(tmp_path / "e.npz", allow_pickle=False) as saved:
        for name in ("r", "g", "g_mean", "g_sem", "fractions"):
            assert saved[name].tobytes() == getattr(expected, name).tobytes(), name
        assert saved["statistics"]["sphere_count"].tolist() == [s.sphere_count for s in expected.statistics]
    assert done.stdout.startswith(f"5 runs: packing fraction {expected.fractions.mean():.6f} ± ")
    assert (tmp_path / "e.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_a_mixture_packs_as_the_packer_does(tmp_path):
    done = run("pack", "--box", "6", "--radii", "0.3", "0.5", "--weights", "2", "1", "--seed", "4", "--out", "m.npz",
               cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    expected, _ = rsapack.pack(rsapack.Domain(6.0, 6.0, 6.0, periodic=True), radii=[0.3, 0.5], weights=[2, 1], seed=4)
    with np.load(tmp_path / "m.npz") as saved:
        assert saved["radii"].tobytes() == expected.radii.tobytes()


@pytest.mark.parametrize("suffix", ["npz", "gsd", "xyz"])
def test_a_saved_mixture_records_its_radii_and_weights_exactly(tmp_path, suffix):
    # 0.1 + 0.2 has no short decimal: the text keeps every bit.
    radius = 0.1 + 0.2
    done = run("pack", "--box", "5", "--radii", repr(radius), "0.5", "--weights", "2", "1e-3", "--seed", "4",
               "--max-spheres", "20", "--out", f"m.{suffix}", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    parameters = packfold.load_provenance(tmp_path / f"m.{suffix}").parameters
    assert "radius_min" not in parameters and "radius_max" not in parameters
    assert [float(text) for text in parameters["radii"].split()] == [radius, 0.5]
    assert [float(text) for text in parameters["weights"].split()] == [2.0, 0.001]
    result, _ = packfold.load_packing(tmp_path / f"m.{suffix}")
    again, _ = rsapack.pack(rsapack.Domain(5.0, 5.0, 5.0, periodic=True), seed=parameters["seed"],
                            radii=[float(text) for text in parameters["radii"].split()],
                            weights=[float(text) for text in parameters["weights"].split()],
                            max_spheres=parameters["max_spheres"],
                            max_consecutive_rejections=parameters["max_consecutive_rejections"])
    assert again.radii.tobytes() == result.radii.tobytes()


def test_an_ensemble_of_mixtures_is_the_api_ensemble(tmp_path):
    done = run("ensemble", "--box", "6", "--radii", "0.3", "0.5", "--runs", "2", "--seed", "5", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    expected = packfold.ensemble(rsapack.Domain(6.0, 6.0, 6.0, periodic=True), radii=[0.3, 0.5], runs=2, seed=5)
    assert done.stdout.startswith(f"2 runs: packing fraction {expected.fractions.mean():.6f} ± ")


def test_saturating_pack_shows_a_progress_bar_on_stderr(tmp_path):
    # Long enough for several reports; the bar counts spheres and shows the attempts and, in the
    # saturation phase, the open share.
    done = run("pack", "--box", "14", "--radii", "0.2", "0.5", "--saturate", cwd=tmp_path, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(BORDER)
    assert "saturating: " in done.stderr and " attempts" in done.stderr and "sphere" in done.stderr
    assert re.search(r" attempts, open [0-9]\.[0-9]{3}e[-+][0-9]{2}", done.stderr)


def test_saturate_is_passed_to_the_packer(tmp_path):
    done = run("pack", "--box", "4", "--rmin", "0.5", "--saturate", "--out", "p.npz", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(BORDER)
    statistics = packfold.load_packing(tmp_path / "p.npz")[1]
    expected = rsapack.pack(rsapack.Domain(4.0, 4.0, 4.0, periodic=True), 0.5, 0.5, seed=0, saturate=True)[1]
    assert statistics.sphere_count == expected.sphere_count


@pytest.mark.threads
@pytest.mark.parametrize(("arguments", "periodic", "sizes"), [
    (["--rmin", "0.5"], True, {"radius_min": 0.5}),
    (["--radii", "0.3", "0.5", "--weights", "2", "1", "--closed"], False, {"radii": [0.3, 0.5], "weights": [2, 1]}),
], ids=["periodic equal", "closed mixture"])
def test_threads_are_passed_to_the_packer(tmp_path, arguments, periodic, sizes):
    done = run("pack", "--box", "8", *arguments, "--saturate", "--threads", "3", "--out", "p.npz", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    result = packfold.load_packing(tmp_path / "p.npz")[0]
    expected = rsapack.pack(rsapack.Domain(8.0, 8.0, 8.0, periodic=periodic), **sizes, seed=0, saturate=True,
                            threads=1)[0]
    assert result.positions.tobytes() == expected.positions.tobytes()
    assert result.radii.tobytes() == expected.radii.tobytes()


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (["pack", "--box", "10", "2", "--rmin", "0.4"], "packfold pack: error: --box takes one edge length or three"),
        (["pack", "--box", "10", "--rmin", "6"], "packfold pack: error: 2 * radius_max must not exceed"),
        (["pack", "--box", "10", "--rmin", "0.4", "--out", "p.txt"], "packfold pack: error: Cannot tell the file"),
        (["pack", "--box", "10", "--rmin", "0.4", "--out", "no/such/dir/p.npz"],
         "packfold pack: error: --out 'no/such/dir/p.npz': there is no directory 'no/such/dir'.\n"),
        (["pack", "--box", "10", "--rmin", "0.4", "--out", "dir.npz"],
         "packfold pack: error: --out 'dir.npz' is a directory, not a file.\n"),
        (["ensemble", "--box", "6", "--rmin", "0.4", "--out", "no/e.npz"],
         "packfold ensemble: error: --out 'no/e.npz': there is no directory 'no'.\n"),
        (["gr", "bad.xyz", "--plot", "dir.npz"], "packfold gr: error: --plot 'dir.npz' is a directory, not a file.\n"),
        (["gr", "garbage.gsd"], "packfold gr: error: 'garbage.gsd' is not a readable GSD file: "),
        (["gr", "p.npz", "--bins", str(2**60)], "packfold gr: error: "),
        (["gr", "p.npz", "--bins", str(2**64)], f"argument --bins: '{2**64}' is out of range: at most 2**64 - 1"),
        (["pack", "--box", "10", "--rmin", "0.4", "--seed", str(2**64)], "argument --seed: '18446744073709551616' is "
                                                                          "out of range"),
        (["pack", "--box", "10", "--rmin", "0.4", "--max-spheres", str(10**30)], "argument --max-spheres: "),
        (["ensemble", "--box", "6", "--rmin", "0.4", "--runs", str(2**64)], "argument --runs: "),
        (["gr", "p.npz", "--out", "p.npz"], SAME_FILE.format("p.npz", "p.npz")),
        (["gr", "link.npz", "--plot", "p.png", "--out", "p.npz"], SAME_FILE.format("p.npz", "link.npz")),
        (["gr", "p.npz", "--out", "g.csv", "--plot", "g.csv"], "packfold gr: error: --plot 'g.csv': matplotlib "
                                                                "writes no 'csv' images"),
        (["gr", "p.npz", "--out", "g.png", "--plot", "g.png"], "packfold gr: error: --out and --plot name the "
                                                                "same file, 'g.png'.\n"),
        (["pack", "--box", "10", "--rmin", "0.4", "--out", "n" * 252 + ".npz"],
         "the file name is longer than the 255 bytes this file system allows.\n"),
        (["pack", "--box", "10", "--rmin", "0.4", "--seed", "-3"], "argument --seed: '-3' is negative"),
        (["pack", "--box", "10"], "packfold pack: error: give --rmin (and --rmax), or --radii for a mixture."),
        (["pack", "--box", "10", "--rmin", "0.3", "--radii", "0.3"],
         "packfold pack: error: give --rmin (and --rmax) or --radii, not both."),
        (["pack", "--box", "10", "--rmin", "0.3", "--weights", "1"],
         "packfold pack: error: --weights needs --radii: one weight for each radius."),
        (["pack", "--box", "10", "--radii", "0.3", "0.4", "--weights", "1"],
         "packfold pack: error: radii and weights must have the same length."),
        (["pack", "--box", "ten", "--rmin", "0.4"], "argument --box: invalid float value"),
        (["pack", "--rmin", "0.4"], "the following arguments are required: --box"),
        (["gr", "missing.npz"], "packfold gr: error: No such file or directory: 'missing.npz'"),
        (["gr", "bad.xyz"], "packfold gr: error: 'bad.xyz' is not an XYZ file"),
        (["ensemble", "--box", "6", "--rmin", "0.4", "--runs", "0"], "argument --runs: must be at least 1"),
        (["ensemble", "--box", "6", "--rmin", "0.4", "--out", "e.xyz"], "packfold ensemble: error: --out must name"),
        (["ensemble", "--box", "6", "--rmin", "0.4", "--rmax", "0.3", "--runs", "2", "--workers", "2"],
         "packfold ensemble: error: radius_min"),
        (["gr", "p.npz", "--exact", "--pairs", "1000"], GR_EXACT_DRAWS_NOTHING),
        (["gr", "p.npz", "--exact", "--seed", "0"], GR_EXACT_DRAWS_NOTHING),  # the default, given: still refused
        (["frobnicate"], "invalid choice: 'frobnicate'"),
        ([], "the following arguments are required: COMMAND"),
    ],
)
def test_user_errors_exit_2_with_one_message(tmp_path, arguments, message):
    (tmp_path / "bad.xyz").write_text("not a count\n")
    (tmp_path / "garbage.gsd").write_bytes(b"garbage")
    (tmp_path / "dir.npz").mkdir()
    packfold.save(tmp_path / "p.npz", packfold.Result([[1.0, 1.0, 1.0], [2.0, 2.0, 2.0]], [0.5, 0.5],
                                                      rsapack.Domain(4.0, 4.0, 4.0, periodic=True)))
    (tmp_path / "link.npz").symlink_to("p.npz")
    before = (tmp_path / "p.npz").read_bytes()
    done = run(*arguments, cwd=tmp_path)
    assert done.returncode == 2
    assert "Traceback" not in done.stderr
    assert message.rstrip("\n") in done.stderr.splitlines()[-1]  # the message is the last line, and whole
    assert not (tmp_path / "p.txt").exists()
    assert (tmp_path / "p.npz").read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.xyz", "dir.npz", "garbage.gsd", "link.npz", "p.npz"]


@pytest.mark.parametrize("arguments", [
    ["pack", "--box", "10", "--rmin", "0.4", "--out", "pipe.npz"],
    ["gr", "p.npz", "--out", "pipe.csv"],
    ["gr", "p.npz", "--plot", "pipe.png"],
])
def test_an_output_that_is_a_pipe_is_refused_and_kept(tmp_path, arguments):
    # The new file would be renamed over it: a named pipe (or, for root, /dev/null) would be gone.
    small_packing(tmp_path)
    pipe = tmp_path / arguments[-1]
    os.mkfifo(pipe)
    done = run(*arguments, cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1].endswith(f"{arguments[-2]} {NOT_A_REGULAR_FILE.format(pipe.name)}")
    assert stat.S_ISFIFO(os.lstat(pipe).st_mode)


def test_console_script_is_installed(tmp_path):
    script = Path(sysconfig.get_path("scripts")) / "packfold"
    assert script.is_file(), f"installing packfold gives no console script {script}"
    done = run("--help", cwd=tmp_path, command=[str(script)])
    assert done.returncode == 0 and done.stdout.startswith("usage: packfold")
    for command in ("pack", "gr", "ensemble"):
        assert command in done.stdout


@pytest.mark.parametrize("out", ["dir.npz", "missing/p.npz", "readonly/p.npz"])
def test_pack_checks_its_output_path_before_packing(tmp_path, out):
    (tmp_path / "dir.npz").mkdir()
    (tmp_path / "readonly").mkdir(mode=0o555)
    if out.startswith("readonly/") and os.access(tmp_path / "readonly", os.W_OK):
        pytest.skip("this user may write into a read-only directory")
    # A packing that would take minutes: the refusal must come first, with no statistics table.
    done = run("pack", "--box", "60", "--rmin", "0.05", "--max-consecutive-rejections", "10000000", "--out", out,
               cwd=tmp_path, timeout=60)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith(f"packfold pack: error: --out {out!r}") and "partial" not in done.stderr


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer runtime reserves more address space than the limit")
def test_gr_out_of_memory_is_one_line_and_exit_1(tmp_path):
    packfold.save(tmp_path / "p.npz", packfold.Result([[1.0, 1.0, 1.0], [2.0, 2.0, 2.0]], [0.5, 0.5],
                                                      rsapack.Domain(4.0, 4.0, 4.0, periodic=True)))
    limit = 8_000_000 * 1024  # ulimit -v 8000000

    def limit_memory():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    done = subprocess.run([sys.executable, "-m", "packfold", "gr", "p.npz", "--bins", str(2**59)], cwd=tmp_path,
                          env=env, capture_output=True, text=True, timeout=120, check=False, preexec_fn=limit_memory)
    assert done.returncode == 1
    assert done.stderr == (f"packfold gr: error: out of memory: --bins {2**59} needs more memory than this machine "
                           "gives.\n")


def small_packing(directory, name="p.npz"):
    packfold.save(directory / name, packfold.Result([[1.0, 1.0, 1.0], [2.0, 2.0, 2.5]], [0.5, 0.5],
                                                    rsapack.Domain(4.0, 4.0, 4.0, periodic=True)))


def test_a_full_standard_output_is_one_line_and_exit_1(tmp_path):
    with open("/dev/full", "w") as full:
        done = run("pack", "--box", "8", "--rmin", "0.4", "--max-consecutive-rejections", "200", cwd=tmp_path,
                   capture_output=False, stdout=full, stderr=subprocess.PIPE)
    assert done.returncode == 1
    assert done.stderr == STDOUT_FULL


def test_a_reader_that_goes_away_ends_the_output_quietly(tmp_path):
    small_packing(tmp_path)
    # Far more than a pipe holds: the command is still writing when the reader has gone.
    process = subprocess.Popen([sys.executable, "-m", "packfold", "gr", "p.npz", "--bins", "100000", "--pairs", "10"],
                               cwd=tmp_path, env=USERS_ENVIRONMENT, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert process.stdout.readline() == b"r,g\n"
    process.stdout.close()  # as `| head -1` does
    assert process.wait(timeout=120) == -signal.SIGPIPE  # ended by SIGPIPE, as Unix tools are
    assert process.stderr.read() == b""
    process.stderr.close()


def test_a_closed_standard_output_is_one_line_and_exit_1(tmp_path):
    small_packing(tmp_path)
    done = subprocess.run([sys.executable, "-m", "packfold", "gr", "p.npz", "--out", "g.csv"], cwd=tmp_path,
                          env=USERS_ENVIRONMENT, stdin=subprocess.DEVNULL, stdout=None, stderr=subprocess.PIPE,
                          text=True, check=False, timeout=120, preexec_fn=lambda: os.close(1))
    assert done.returncode == 1
    assert done.stderr == STDOUT_CLOSED
    assert not (tmp_path / "g.csv").exists()


def limit_file_size():
    # Stands in for a full disk: writes past the limit fail with EFBIG instead of stopping the process.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (10_000, 10_000))


@pytest.mark.parametrize(("arguments", "output"), [
    (["gr", "p.npz", "--bins", "5000", "--out", "g.csv"], "--out 'g.csv'"),
    (["gr", "p.npz", "--bins", "5000", "--plot", "g.svg"], "--plot 'g.svg'"),
    (["gr", "p.npz", "--exact", "--bins", "5000", "--out", "g.csv"], "--out 'g.csv'"),
    (["pack", "--box", "14", "--rmin", "0.3", "--max-consecutive-rejections", "300", "--out", "g.xyz"],
     "--out 'g.xyz'"),
])
def test_an_output_that_fills_the_disk_keeps_the_old_file(tmp_path, arguments, output):
    small_packing(tmp_path)
    name = output.split("'")[1]
    (tmp_path / name).write_text("the good old file\n")
    done = subprocess.run([sys.executable, "-m", "packfold", *arguments],
                          cwd=tmp_path, env=USERS_ENVIRONMENT, capture_output=True, text=True, check=False,
                          timeout=120, preexec_fn=limit_file_size)
    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines() == [f"packfold {arguments[0]}: error: cannot write {output}: File too large."]
    assert (tmp_path / name).read_text() == "the good old file\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted({"p.npz", name})


def test_a_fault_of_the_program_shows_its_traceback(tmp_path):
    # A TypeError from inside is a bug, not the user's mistake: exit status 1 with the traceback.
    done = run_python("""
        import sys
        import rsapack
        from packfold.cli import main

        def broken_pack(*args, **kwargs):
            raise TypeError("a fault inside the packer")

        rsapack.pack = broken_pack
        sys.exit(main(["pack", "--box", "4", "--rmin", "0.5"]))
    """, cwd=tmp_path)
    assert done.returncode == 1
    assert "Traceback" in done.stderr and done.stderr.endswith("TypeError: a fault inside the packer\n")


@pytest.mark.parametrize(("missing", "arguments", "message"), [
    ("gsd", ["pack", "--box", "60", "--rmin", "0.05", "--out", "p.gsd"],
     "packfold pack: error: --out 'p.gsd': GSD files need the gsd package: pip install \"packfold[cli]\".\n"),
    ("matplotlib", ["gr", "p.npz", "--plot", "g.png"],
     "packfold gr: error: --plot needs matplotlib: pip install \"packfold[plot]\".\n"),
    ("matplotlib", ["ensemble", "--box", "60", "--rmin", "0.05", "--plot", "e.png"],
     "packfold ensemble: error: --plot needs matplotlib: pip install \"packfold[plot]\".\n"),
])
def test_a_missing_optional_package_is_reported_before_the_work(tmp_path, missing, arguments, message):
    small_packing(tmp_path)
    done = run_python(f"""
        import sys
        sys.modules[{missing!r}] = None  # as if it were not installed
        from packfold.cli import main
        sys.exit(main({arguments!r}))
    """, cwd=tmp_path, timeout=60)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr == message


def descendants(pid):
    """Every process below `pid`, read from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError):
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"  # a zombie has ended
    except OSError:
        return False


@pytest.mark.skipif(not os.path.isdir("/proc"), reason="reads the process tree from /proc")
@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP])
def test_a_termination_signal_ends_the_workers_too(tmp_path, number):
    # Runs that would take many minutes, on two workers; the signal goes to the command alone.
    process = subprocess.Popen([sys.executable, "-m", "packfold", "ensemble", "--box", "40", "--rmin", "0.1",
                                "--runs", "4", "--workers", "2", "--max-consecutive-rejections", "100000000"],
                               cwd=tmp_path, env=USERS_ENVIRONMENT, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    try:
        deadline = time.monotonic() + 60
        # The forkserver, the resource tracker and the two workers.
        while len(helpers := descendants(process.pid)) < 4 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert len(helpers) >= 4, helpers
        time.sleep(0.5)
        process.send_signal(number)
        _, stderr = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == 128 + number
    assert stderr.splitlines()[-1] == "packfold ensemble: interrupted" and "Traceback" not in stderr
    deadline = time.monotonic() + 20
    while any(running(pid) for pid in helpers) and time.monotonic() < deadline:
        time.sleep(0.1)
    survivors = [pid for pid in helpers if running(pid)]
    for pid in survivors:  # a failed check must not leave them packing for hours
        os.kill(pid, signal.SIGKILL)
    assert not survivors


def test_an_output_name_near_the_file_system_limit_is_written(tmp_path):
    # 255 bytes is the longest name; the temporary file beside it must not make it fail after the work.
    name = "n" * 251 + ".npz"
    done = run("pack", "--box", "4", "--rmin", "0.5", "--max-spheres", "3", "--out", name, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert len(packfold.load(tmp_path / name).radii) == 3
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]
