"""Pickling a Result: time to pickle and unpickle, and pickle size, against NumPy doing the same for
the arrays alone (positions, radii, g(r) centres and values), and the cost of `import packfold`.

    python benchmarks/bench_pickle.py [--particles N]
"""

from __future__ import annotations

import argparse
import pickle
import subprocess
import sys

import numpy as np
from timing import best_of

import packfold


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--particles", type=int, default=1_000_000)
    args = parser.parse_args()

    rng = np.random.default_rng(1)
    result = packfold.Result(rng.uniform(0.0, 100.0, size=(args.particles, 3)), rng.uniform(0.1, 0.5, args.particles),
                             packfold.Domain(100.0, 100.0, 100.0, True))
    result.compute_pair_correlation_function(bins=90, maximum_number_of_pairs=10_000, random_seed=0)
    arrays = (result.positions, result.radii, result.pair_correlation_centers, result.pair_correlation_values)

    print(f"python {sys.version.split()[0]}, numpy {np.__version__}, N = {args.particles}")
    for protocol in (2, 4, 5):
        data = pickle.dumps(result, protocol)
        array_data = pickle.dumps(arrays, protocol)
        dumps = best_of(5, lambda protocol=protocol: pickle.dumps(result, protocol))
        loads = best_of(5, lambda data=data: pickle.loads(data))
        array_dumps = best_of(5, lambda protocol=protocol: pickle.dumps(arrays, protocol))
        array_loads = best_of(5, lambda array_data=array_data: pickle.loads(array_data))
        print(f"protocol {protocol}: dumps {dumps * 1e3:.1f} ms ({dumps / array_dumps:.2f}x NumPy), "
              f"loads {loads * 1e3:.1f} ms ({loads / array_loads:.2f}x NumPy), "
              f"{len(data) / 1e6:.1f} MB ({len(data) / len(array_data):.3f}x NumPy)")

    def import_time(statement: str) -> float:
        code = f"import time; t = time.perf_counter(); {statement}; print(time.perf_counter() - t)"
        return min(float(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                        check=True).stdout) for _ in range(5))

    print(f"import packfold: {import_time('import packfold') * 1e3:.1f} ms "
          f"(import pairfold alone: {import_time('import pairfold') * 1e3:.1f} ms)")


if __name__ == "__main__":
    main()
