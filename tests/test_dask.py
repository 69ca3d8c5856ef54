"""packfold.ensemble on a real Dask cluster: a LocalCluster with two worker processes."""

import logging
import os
import time

import numpy as np
import pytest

import packfold
import rsapack

# A cluster that cannot start or a task that never returns fails the test instead of stalling the run.
pytestmark = pytest.mark.timeout(240)

BOX = rsapack.Domain(6.0, 6.0, 6.0, periodic=True)
ARGUMENTS = dict(seed=99, bins=25, pairs=10_000, max_consecutive_rejections=300)


@pytest.fixture(scope="module")
def client():
    import distributed  # here, not at collection: every parallel test worker collects this file

    with pytest.MonkeyPatch.context() as patch:
        if "ASAN_OPTIONS" in os.environ:
            # Under the sanitizer run the workers inherit the preloaded runtime. One that exits while
            # its daemon threads still run leaves the objects CPython gave those threads, which leak
            # checking would report: the workers keep every other check, leak checking stays on here.
            # (The workers take the environment as it is when they start; Dask's own settings cannot
            # override a variable that is already set.)
            patch.setenv("ASAN_OPTIONS", os.environ["ASAN_OPTIONS"] + ":detect_leaks=0")
        # Port 0 everywhere: the scheduler's HTTP server binds 8787 unless told otherwise, and another
        # cluster on the machine (another test run) may hold it.
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, scheduler_port=0,
                                           dashboard_address=":0", silence_logs=logging.ERROR)
    dask_client = distributed.Client(cluster, timeout="60s")
    try:
        dask_client.wait_for_workers(2, timeout=60)
        yield dask_client
    finally:
        dask_client.close(timeout=30)
        cluster.close(timeout=30)


def test_runs_on_the_worker_processes(client):
    pids = set(client.run(os.getpid).values())
    assert len(pids) == 2 and os.getpid() not in pids


def test_dask_executor_gives_the_bits_of_an_in_process_run(client):
    here = packfold.ensemble(BOX, 0.4, 0.5, 6, **ARGUMENTS)
    with client.get_executor() as executor:
        there = packfold.ensemble(BOX, 0.4, 0.5, 6, executor=executor, **ARGUMENTS)
    for name in ("r", "g", "g_mean", "g_sem", "fractions"):
        np.testing.assert_array_equal(getattr(there, name), getattr(here, name))
        assert getattr(there, name).tobytes() == getattr(here, name).tobytes()
    assert [s.sphere_count for s in there.statistics] == [s.sphere_count for s in here.statistics]
    assert [s.attempted_insertions for s in there.statistics] == [s.attempted_insertions for s in here.statistics]


def test_an_error_on_a_worker_reaches_the_caller(client):
    with client.get_executor() as executor, pytest.raises(ValueError, match="radius"):
        packfold.ensemble(BOX, 0.4, 3.5, 2, executor=executor)


def test_a_packing_longer_than_the_worker_time_to_live_completes():
    # A worker whose heartbeats stop for longer than the scheduler's time-to-live is taken for dead,
    # and its task is restarted elsewhere (in the end: KilledWorker). The default is five minutes. The
    # scheduler never goes below ten heartbeat intervals (5 s for a small cluster) and looks once per
    # time-to-live: shortened to 1 s, a run of about 10 s that silenced the worker throughout would be
    # killed (it was, before pack released the interpreter lock); it must end on the worker it started on.
    import dask
    import distributed

    box = rsapack.Domain(20.0, 20.0, 20.0, periodic=True)
    options = dict(max_consecutive_rejections=10**12)
    # The run's length is set in attempts from the rate of a full box's attempts measured here (the
    # difference of two runs), so that it lasts about 11 s on a fast build and under the sanitizers alike;
    # a run that still ends too soon (the machine's load fell) proves nothing and is made longer. The
    # difference can come out near zero when the load falls between the two runs: the rate is held to
    # three times the whole run's, so that the run cannot outlast the wait for its result.
    seconds = []
    for attempts in (1_000_000, 3_000_000):
        start = time.monotonic()
        rsapack.pack(box, 0.5, 0.5, **options, max_attempts=attempts)
        seconds.append(time.monotonic() - start)
    rate = min(2_000_000 / max(seconds[1] - seconds[0], 1e-3), 3 * 3_000_000 / seconds[1])
    options["max_attempts"] = 3_000_000 + int(rate * 11.0)

    with dask.config.set({"distributed.scheduler.worker-ttl": "1s"}), pytest.MonkeyPatch.context() as patch:
        if "ASAN_OPTIONS" in os.environ:
            patch.setenv("ASAN_OPTIONS", os.environ["ASAN_OPTIONS"] + ":detect_leaks=0")
        cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, scheduler_port=0,
                                           dashboard_address=":0", silence_logs=logging.ERROR)
        with cluster, distributed.Client(cluster, timeout="60s") as dask_client:
            dask_client.wait_for_workers(1, timeout=60)
            worker_before = dask_client.run(os.getpid)
            for _ in range(3):
                start = time.monotonic()
                result, stats = dask_client.submit(rsapack.pack, box, 0.5, 0.5, **options).result(timeout=200)
                seconds = time.monotonic() - start
                assert dask_client.run(os.getpid) == worker_before, "the worker was restarted"
                if seconds > 7.0:
                    break
                options["max_attempts"] = int(options["max_attempts"] * 11.0 / seconds)
    assert seconds > 7.0, "the run outlasts what the scheduler waits for a heartbeat"
    assert stats.attempted_insertions == options["max_attempts"]
    here, _ = rsapack.pack(box, 0.5, 0.5, **dict(options, max_attempts=1_000_000))
    assert result.positions[: len(here.positions)].tobytes() == here.positions.tobytes()
