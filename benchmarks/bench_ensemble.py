"""Time packfold.ensemble: 16 packings of a periodic box of edge 12, r = 0.5, stopping after 10^5
rejections in a row, in-process, on a pool of 4 worker processes and on a Dask LocalCluster of 4
worker processes; check that all three give the same bits. Prints figures only.

    python benchmarks/bench_ensemble.py          # Dask part needs dask[distributed]
"""

from __future__ import annotations

import concurrent.futures
import logging
import multiprocessing
import os
import time

import packfold

RUNS = 16
WORKERS = 4
BOX = packfold.Domain(12.0, 12.0, 12.0, periodic=True)
ARGUMENTS = dict(seed=0, bins=90, pairs=250_000, max_consecutive_rejections=100_000)


def timed(executor=None, seed: int = 0) -> tuple[float, packfold.Ensemble]:
    start = time.perf_counter()
    result = packfold.ensemble(BOX, 0.5, 0.5, RUNS, executor=executor, **{**ARGUMENTS, "seed": seed})
    return time.perf_counter() - start, result


def same_bits(a: packfold.Ensemble, b: packfold.Ensemble) -> bool:
    arrays = all(getattr(a, n).tobytes() == getattr(b, n).tobytes() for n in ("r", "g", "g_mean", "g_sem", "fractions"))
    counts = [(s.sphere_count, s.attempted_insertions) for s in a.statistics] == \
        [(s.sphere_count, s.attempted_insertions) for s in b.statistics]
    return arrays and counts


def main() -> None:
    print(f"{RUNS} runs, periodic box 12^3, r = 0.5, {ARGUMENTS['max_consecutive_rejections']} rejections to stop, "
          f"g(r) {ARGUMENTS['bins']} bins from {ARGUMENTS['pairs']} pairs; {os.cpu_count()} CPUs")
    serial_time, serial = timed()
    serial_time = min(serial_time, timed()[0])
    per_run = sum(s.total_runtime_seconds for s in serial.statistics) / RUNS
    print(f"{'in-process':<44} {serial_time:7.2f} s  ({per_run:.3f} s of packing per run, "
          f"mean fraction {serial.fractions.mean():.4f}, {serial.statistics[0].sphere_count} spheres in run 0)")

    # Warm: workers started and packfold imported by a first call with another seed. Dask would hand
    # back the results of a call it has seen (its keys hash the arguments), so every timed call there
    # has a seed of its own; bits are compared on seed 0.
    context = multiprocessing.get_context("forkserver")
    start = time.perf_counter()
    with concurrent.futures.ProcessPoolExecutor(WORKERS, mp_context=context) as pool:
        cold_time, _ = timed(pool, seed=1)
        warm_time, pooled = min(timed(pool), timed(pool), key=lambda timing: timing[0])
    total = time.perf_counter() - start
    print(f"{'process pool, 4 workers, warm':<44} {warm_time:7.2f} s  {serial_time / warm_time:5.2f}x faster  "
          f"same bits: {same_bits(pooled, serial)}")
    print(f"{'process pool, 4 workers, first call':<44} {cold_time:7.2f} s  {serial_time / cold_time:5.2f}x faster  "
          "(starts the workers)")
    print(f"{'  pool start, three calls and shutdown':<44} {total:7.2f} s")

    try:
        import distributed
    except ImportError:
        print('Dask: not installed (pip install "packfold[dask]")')
        return
    with distributed.LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=logging.ERROR) as cluster, distributed.Client(cluster) as client:
        client.wait_for_workers(WORKERS)
        with client.get_executor() as executor:
            timed(executor, seed=1)
            dask_time, on_dask = timed(executor, seed=0)
            dask_other, _ = timed(executor, seed=2)
    print(f"{'Dask LocalCluster, 4 worker processes, warm':<44} {min(dask_time, dask_other):7.2f} s  "
          f"{serial_time / min(dask_time, dask_other):5.2f}x faster  same bits: {same_bits(on_dask, serial)}")

if __name__ == "__main__":
    main()
