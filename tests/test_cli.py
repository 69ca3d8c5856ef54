"""The packfold command line, run as users run it: a child process, standard streams captured."""

import os
import resource
import subprocess
import sys
import sysconfig
from pathlib import Path

import numpy as np
import pytest
from sanitizer_state import UNDER_ASAN

import packfold
import rsapack

BORDER = "+--------------------------------+-----------------+"


def run(*arguments, cwd, command=None, timeout=300):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}  # as users run it
    prefix = command or [sys.executable, "-m", "packfold"]
    done = subprocess.run([*prefix, *map(str, arguments)], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=timeout, check=False)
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


def test_an_ensemble_of_mixtures_is_the_api_ensemble(tmp_path):
    done = run("ensemble", "--box", "6", "--radii", "0.3", "0.5", "--runs", "2", "--seed", "5", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    expected = packfold.ensemble(rsapack.Domain(6.0, 6.0, 6.0, periodic=True), None, None, 2, seed=5,
                                 radii=[0.3, 0.5])
    assert done.stdout.startswith(f"2 runs: packing fraction {expected.fractions.mean():.6f} ± ")


def test_saturating_pack_shows_a_progress_bar_on_stderr(tmp_path):
    # Long enough for several reports; the bar counts spheres and shows the attempts.
    done = run("pack", "--box", "14", "--radii", "0.2", "0.5", "--saturate", cwd=tmp_path, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(BORDER)
    assert "saturating: " in done.stderr and " attempts" in done.stderr and "sphere" in done.stderr


def test_saturate_is_passed_to_the_packer(tmp_path):
    done = run("pack", "--box", "4", "--rmin", "0.5", "--saturate", cwd=tmp_path)
    if done.returncode == 0:  # a packer that knows saturation
        assert done.stdout.startswith(BORDER)
    else:
        assert done.returncode == 2 and "Traceback" not in done.stderr
        assert done.stderr == ("packfold pack: error: --saturate needs an rsapack.pack that packs to saturation; "
                               "this one has no saturate option.\n")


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
        (["gr", "p.npz", "--bins", str(2**60)],
         f"packfold gr: error: --bins {2**60} is more bins than any machine's memory holds.\n"),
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
    done = run(*arguments, cwd=tmp_path)
    assert done.returncode == 2
    assert "Traceback" not in done.stderr
    assert message.rstrip("\n") in done.stderr.splitlines()[-1]  # the message is the last line, and whole
    assert not (tmp_path / "p.txt").exists()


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
