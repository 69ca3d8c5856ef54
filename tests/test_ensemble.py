"""packfold.ensemble: seeds, the runs against direct packer calls, executors, errors."""

import concurrent.futures
import math
import multiprocessing
import threading
import tracemalloc
import warnings

import numpy as np
import pytest
from test_texts import MISSING_RUNS, NOT_A_FUTURE

import packfold
import pairfold  # noqa: F401  (registers Result, which pack returns)
import rsapack
import tallyfold

STATISTICS = ("attempted_insertions", "accepted_insertions", "rejected_insertions", "consecutive_rejections",
              "sphere_count", "packing_fraction_geometry", "packing_fraction_simulator", "radius_min",
              "radius_max", "radius_mean", "radius_median", "radius_std")  # all but the run time

BOX = rsapack.Domain(6.0, 6.0, 6.0, periodic=True)
SMALL = dict(radius_min=0.4, radius_max=0.5, runs=5, seed=2024, bins=30, pairs=20_000,
             max_consecutive_rejections=500)


def splitmix64_reference(state):
    """SplitMix64's output for a state: the published constants, written out on their own here."""
    mask = 2**64 - 1
    z = (state + 0x9E3779B97F4A7C15) & mask
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
    return z ^ (z >> 31)


def small_ensemble(executor=None):
    options = dict(SMALL)
    return packfold.ensemble(BOX, options.pop("radius_min"), options.pop("radius_max"), options.pop("runs"),
                             executor=executor, **options)


@pytest.fixture(scope="module")
def in_process():
    return small_ensemble()


def fingerprint(ensemble):
    """Everything but the run times, as bytes and exact values."""
    return (ensemble.r.tobytes(), ensemble.g.tobytes(), ensemble.g_mean.tobytes(), ensemble.g_sem.tobytes(),
            ensemble.fractions.tobytes(),
            [tuple(getattr(s, name) for name in STATISTICS) for s in ensemble.statistics])


def test_splitmix64_matches_the_published_first_output():
    # The first output of a SplitMix64 generator started from state 0 is 0xE220A8397B1DCDAF.
    assert splitmix64_reference(0) == 0xE220A8397B1DCDAF
    base = splitmix64_reference(7)
    assert packfold.run_seeds(7, 3) == (splitmix64_reference(base ^ 6), splitmix64_reference(base ^ 7))


def test_run_seeds_are_distinct_within_an_ensemble():
    seeds = [seed for k in range(2000) for seed in packfold.run_seeds(2**64 - 1, k)]
    assert len(set(seeds)) == len(seeds)


def test_each_run_is_the_packing_and_estimate_a_direct_call_gives(in_process):
    assert in_process.g.shape == (SMALL["runs"], SMALL["bins"])
    for k in range(SMALL["runs"]):
        base = splitmix64_reference(SMALL["seed"])
        pack_seed, gr_seed = splitmix64_reference(base ^ (2 * k)), splitmix64_reference(base ^ (2 * k + 1))
        result, stats = rsapack.pack(BOX, SMALL["radius_min"], SMALL["radius_max"], seed=pack_seed,
                                     max_consecutive_rejections=SMALL["max_consecutive_rejections"])
        result.compute_pair_correlation_function(SMALL["bins"], SMALL["pairs"], gr_seed)
        np.testing.assert_array_equal(in_process.r, result.pair_correlation_centers)
        np.testing.assert_array_equal(in_process.g[k], result.pair_correlation_values)
        assert isinstance(in_process.statistics[k], tallyfold.Statistics)
        assert [getattr(in_process.statistics[k], n) for n in STATISTICS] == [getattr(stats, n) for n in STATISTICS]
        assert in_process.fractions[k] == stats.packing_fraction_geometry


def test_mean_and_standard_error_across_runs(in_process):
    runs = SMALL["runs"]
    for i in range(SMALL["bins"]):
        column = [float(v) for v in in_process.g[:, i]]
        mean = math.fsum(column) / runs
        sem = math.sqrt(math.fsum((v - mean) ** 2 for v in column) / (runs - 1)) / math.sqrt(runs)
        assert in_process.g_mean[i] == pytest.approx(mean, rel=1e-14, abs=1e-15)
        assert in_process.g_sem[i] == pytest.approx(sem, rel=1e-12, abs=1e-15)
    assert in_process.g_sem.max() > 0.0  # the runs do differ


def test_hard_spheres_leave_no_pair_below_contact():
    # Every placed pair is at least 2 * radius_min apart: bins wholly below contact count nothing;
    # far out the packing looks uncorrelated.
    result = packfold.ensemble(rsapack.Domain(10.0, 10.0, 10.0, periodic=True), 0.5, 0.5, 4, seed=3,
                               bins=50, pairs=200_000, max_consecutive_rejections=2000)
    width = result.r[1] - result.r[0]
    assert np.all(result.g_mean[result.r + width / 2 <= 1.0] == 0.0)
    contact = np.argmax(result.r - width / 2 >= 1.0)
    assert result.g_mean[contact] > 1.5
    far = result.r > 3.5
    assert abs(result.g_mean[far].mean() - 1.0) < 0.05


@pytest.mark.parametrize(
    ("arguments", "options"),
    [
        ((BOX,), {"radii": [0.3, 0.5], "weights": [2, 1], "runs": 3}),  # as pack takes a mixture
        ((BOX, None, None, 3), {"radii": [0.3, 0.5], "weights": [2, 1]}),
        # As pack takes them: any iterable (read once for all runs) and NumPy arrays, with either estimator.
        ((BOX,), {"radii": iter([0.3, 0.5]), "weights": (w for w in (2, 1)), "runs": 3}),
        ((BOX,), {"radii": np.array([0.3, 0.5]), "weights": np.array([2, 1]), "runs": 3}),
        ((BOX,), {"radii": np.array([0.3, 0.5]), "weights": np.array([2, 1]), "runs": 3, "estimator": "exact"}),
        ((BOX,), {"radii": iter([0.3, 0.5]), "weights": [2, 1], "runs": 3, "estimator": "exact", "distance": "gap"}),
    ],
)
def test_a_mixture_is_packed_run_by_run_as_pack_packs_it(arguments, options):
    sampling = {} if options.get("estimator") == "exact" else {"pairs": 5000}
    ensemble = packfold.ensemble(*arguments, **options, seed=9, bins=20, **sampling, max_consecutive_rejections=300)
    base = splitmix64_reference(9)
    for k in range(3):
        expected, stats = rsapack.pack(BOX, radii=[0.3, 0.5], weights=[2, 1], seed=splitmix64_reference(base ^ (2 * k)),
                                       max_consecutive_rejections=300)
        assert ensemble.statistics[k].sphere_count == stats.sphere_count
        assert ensemble.fractions[k] == stats.packing_fraction_geometry


@pytest.mark.parametrize("keywords", [{"radius_min": 0.4, "radius_max": 0.5, "runs": 2},
                                      {"radius_min": 0.4, "runs": 2}])
def test_sizes_and_runs_by_keyword_are_the_positional_call(keywords):
    by_keyword = packfold.ensemble(BOX, **keywords, seed=3, bins=10, pairs=2000, max_consecutive_rejections=200)
    high = keywords.get("radius_max", keywords["radius_min"])
    positional = packfold.ensemble(BOX, keywords["radius_min"], high, 2, seed=3, bins=10, pairs=2000,
                                   max_consecutive_rejections=200)
    assert fingerprint(by_keyword) == fingerprint(positional)


def test_runs_is_required():
    with pytest.raises(TypeError) as error:
        packfold.ensemble(BOX, 0.4, 0.5)
    assert str(error.value) == MISSING_RUNS


def test_pack_options_pass_through():
    result = packfold.ensemble(BOX, 0.4, 0.5, 3, max_spheres=7)
    assert [s.sphere_count for s in result.statistics] == [7, 7, 7]
    with pytest.raises(TypeError):
        packfold.ensemble(BOX, 0.4, 0.5, 2, no_such_option=1)


@pytest.mark.threads
def test_threads_pass_through_to_the_packer():
    box = rsapack.Domain(6.0, 6.0, 6.0, periodic=True)
    one, three = (packfold.ensemble(box, 0.5, 0.5, 2, saturate=True, threads=threads) for threads in (1, 3))
    expected = rsapack.pack(box, 0.5, seed=packfold.run_seeds(0, 0)[0], saturate=True, threads=2)[1]
    assert one.g_mean.tobytes() == three.g_mean.tobytes()
    assert one.statistics[0].attempted_insertions == expected.attempted_insertions


def test_a_run_with_fewer_than_two_spheres_is_refused():
    with pytest.raises(ValueError, match="Run 0 placed 1 sphere\\(s\\); g\\(r\\) needs at least two"):
        packfold.ensemble(BOX, 0.4, 0.5, 2, max_spheres=1)
    no_bins = packfold.ensemble(BOX, 0.4, 0.5, 2, bins=0, max_spheres=1)
    assert no_bins.r.shape == (0,) and no_bins.g.shape == (2, 0) and no_bins.g_mean.shape == (0,)


def test_a_single_run_has_no_standard_error():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = packfold.ensemble(BOX, 0.4, 0.5, 1, bins=10, pairs=1000, max_consecutive_rejections=200)
    assert result.g.shape == (1, 10)
    np.testing.assert_array_equal(result.g_mean, result.g[0])
    assert np.all(np.isnan(result.g_sem))


@pytest.mark.parametrize(
    ("arguments", "options", "error", "message"),
    [
        ((BOX, 0.4, 0.5, 0), {}, ValueError, "runs must be from 1 to 2\\*\\*64 - 1, got 0"),
        ((BOX, 0.4, 0.5, -1), {}, ValueError, "runs must be from 1 to 2\\*\\*64 - 1, got -1"),
        ((BOX, 0.4, 0.5, 2), {"return_attempts": True}, TypeError, "ensemble takes no return_attempts"),
        ((BOX, 0.4, 0.5, 2), {"progress": print}, TypeError, "ensemble takes no progress callback"),
        ((BOX, 0.4, 0.5, 2.0), {}, TypeError, "runs must be an integer"),
        ((BOX, 0.4, 0.5, True), {}, TypeError, "runs must be an integer"),
        ((BOX, 0.4, 0.5, 2), {"seed": -1}, ValueError, "seed must be from 0 to 2\\*\\*64 - 1"),
        ((BOX, 0.4, 0.5, 2), {"seed": 2**64}, ValueError, "seed must be from 0"),
        ((BOX, 0.4, 0.5, 2), {"bins": "90"}, TypeError, "bins must be an integer"),
        ((BOX, 0.4, 0.5, 2), {"executor": "processes"}, TypeError, "executor must be a concurrent.futures.Executor"),
        (((6.0, 6.0, 6.0), 0.4, 0.5, 2), {}, TypeError, "domain must be an rsapack.Domain"),
        ((BOX, "0.4", 0.5, 2), {}, TypeError, "radius_min must be a real number"),
        ((BOX, 0.5, 0.4, 2), {}, ValueError, "radius_min"),
    ],
)
def test_bad_arguments(arguments, options, error, message):
    with pytest.raises(error, match=message):
        packfold.ensemble(*arguments, **options)


@pytest.mark.threads
@pytest.mark.parametrize("workers", [1, 3])
def test_thread_pool_gives_the_same_bits(in_process, workers):
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        assert fingerprint(small_ensemble(pool)) == fingerprint(in_process)


@pytest.mark.parametrize(("workers", "method"), [(1, "spawn"), (2, "forkserver"), (4, "spawn")])
def test_process_pool_gives_the_same_bits(in_process, workers, method):
    context = multiprocessing.get_context(method)
    with concurrent.futures.ProcessPoolExecutor(workers, mp_context=context) as pool:
        assert fingerprint(small_ensemble(pool)) == fingerprint(in_process)


def test_a_failing_run_raises_in_the_caller():
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
        with pytest.raises(ValueError, match="radius"):
            packfold.ensemble(BOX, 0.4, 3.5, 4, executor=pool)


class CountingPool(concurrent.futures.ProcessPoolExecutor):
    """A process pool that counts the runs submitted and the most ever in flight."""

    def __init__(self, workers):
        super().__init__(workers, mp_context=multiprocessing.get_context("spawn"))
        self.submitted = 0
        self.in_flight = 0
        self.most_in_flight = 0

    def submit(self, fn, *args, **kwargs):
        self.submitted += 1
        self.in_flight += 1
        self.most_in_flight = max(self.most_in_flight, self.in_flight)
        future = super().submit(fn, *args, **kwargs)
        future.add_done_callback(self._done)
        return future

    def _done(self, future):
        self.in_flight -= 1


@pytest.mark.timeout(120)
def test_a_huge_ensemble_starts_at_once_and_holds_few_runs_at_a_time():
    # Every run fails (the spheres do not fit): the first failure ends the ensemble. Building all the
    # runs' arguments first would take minutes and gigabytes.
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match="radius"):
            packfold.ensemble(BOX, 0.4, 3.5, 10**9)
        with CountingPool(2) as pool, pytest.raises(ValueError, match="radius"):
            packfold.ensemble(BOX, 0.4, 3.5, 2**64 - 1, executor=pool)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 50_000_000
    assert pool.submitted <= packfold._ensemble._IN_FLIGHT + 2


def test_runs_are_submitted_as_earlier_ones_finish(in_process, monkeypatch):
    monkeypatch.setattr(packfold._ensemble, "_IN_FLIGHT", 2)
    with CountingPool(3) as pool:
        assert fingerprint(small_ensemble(pool)) == fingerprint(in_process)
    assert pool.submitted == SMALL["runs"] and pool.most_in_flight <= 2


class CancelledBehindTheFirstRun(concurrent.futures.Executor):
    """One worker thread; once three runs are submitted, another thread shuts the pool down with
    cancel_futures=True while the first run still works: the two queued runs are cancelled."""

    def __init__(self):
        self.pool = concurrent.futures.ThreadPoolExecutor(1)
        self.submitted = 0
        self.all_submitted = threading.Event()
        self.cancelled = threading.Event()

    def submit(self, fn, *args, **kwargs):
        future = self.pool.submit(self._first_waits, fn, *args) if self.submitted == 0 else self.pool.submit(fn, *args)
        self.submitted += 1
        if self.submitted == 3:
            self.all_submitted.set()
        return future

    def _first_waits(self, fn, *args):
        self.cancelled.wait()
        return fn(*args)

    def cancel_the_queue(self):
        self.all_submitted.wait()
        self.pool.shutdown(wait=False, cancel_futures=True)
        self.cancelled.set()


@pytest.mark.timeout(60)
def test_runs_cancelled_by_the_executor_end_the_ensemble():
    # The cancelled runs' futures tell no waiter of concurrent.futures.wait: the ensemble waited for ever.
    executor = CancelledBehindTheFirstRun()
    stopper = threading.Thread(target=executor.cancel_the_queue)
    stopper.start()
    with pytest.raises(concurrent.futures.CancelledError, match=r"^Run 1 was cancelled on the executor\.$"):
        packfold.ensemble(BOX, 0.4, 0.5, 3, executor=executor)
    stopper.join()
    executor.pool.shutdown()


class NotFutures(concurrent.futures.Executor):
    def submit(self, fn, *args, **kwargs):
        return 42


def test_an_executor_that_returns_no_future_is_refused():
    with pytest.raises(TypeError) as raised:
        packfold.ensemble(BOX, 0.4, 0.5, 3, executor=NotFutures())
    assert str(raised.value) == NOT_A_FUTURE


def test_one_import_gives_ensembles_and_files_on_first_use():
    import packfold._ensemble
    import packfold.files
    from packfold import Ensemble, ensemble, load, load_packing, run_seeds, save  # noqa: F401

    assert packfold.ensemble is packfold._ensemble.ensemble and packfold.save is packfold.files.save
    assert {"Ensemble", "ensemble", "load", "load_packing", "run_seeds", "save"} <= set(dir(packfold))
    with pytest.raises(AttributeError, match="has no attribute 'ensembles'"):
        _ = packfold.ensembles
