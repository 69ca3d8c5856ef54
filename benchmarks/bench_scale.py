"""Saturated packings of equal spheres in periodic boxes with rsapack.pack(threads=k), from 10^4 to 10^7 spheres.

Prints, for each size and thread count: spheres, packing fraction, wall time, time per sphere, peak resident
memory per sphere (ru_maxrss of a child process that runs only that packing), and the speed-up of the
largest thread count over one thread. The machine's load average is printed too: other work on a shared
machine slows the threaded runs most.

    python benchmarks/bench_scale.py                  # L/D = 24, 52, 111, 239; 1 and 8 threads
    python benchmarks/bench_scale.py --edges 24 52 --threads 1 2 4 8
    python benchmarks/bench_scale.py --edges 24 111 --threads 0            # 0: the sequential packer
    python benchmarks/bench_scale.py --edges 52 --closed                   # a closed box
    python benchmarks/bench_scale.py --edges 40 --radii 0.25 0.5 --weights 3 1   # a binary mixture
    python benchmarks/bench_scale.py --edges 40 --radius-min 0.3 --radius-max 0.5  # a spread of radii

Edges are in units of 1, the diameter of the default equal spheres (radius 0.5).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

CHILD = """
import json, resource, sys, time
import pairfold, rsapack, tallyfold
edge, threads, seed = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
periodic, sizes = sys.argv[4] == "periodic", json.loads(sys.argv[5])
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
result, stats = rsapack.pack(rsapack.Domain(edge, edge, edge, periodic=periodic), **sizes, saturate=True, seed=seed,
                             threads=threads or None)
wall = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps(dict(spheres=stats.sphere_count, fraction=stats.packing_fraction_geometry, wall=wall,
                      peak_kib=peak, base_kib=base, attempts=stats.attempted_insertions)))
"""


def measure(edge: float, threads: int, seed: int, periodic: bool = True, sizes: dict | None = None) -> dict:
    done = subprocess.run([sys.executable, "-c", CHILD, str(edge), str(threads), str(seed),
                           "periodic" if periodic else "closed", json.dumps(sizes or {"radius_min": 0.5})],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--edges", type=float, nargs="+", default=[24.0, 52.0, 111.0, 239.0],
                        help="box edges L in diameters (about 10^4, 10^5, 10^6, 10^7 spheres)")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8],
                        help="thread counts; 0 leaves threads out (the sequential packer)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--closed", action="store_true", help="a closed box (default: periodic)")
    parser.add_argument("--radius-min", type=float, default=0.5)
    parser.add_argument("--radius-max", type=float, help="radii uniform in [radius-min, radius-max]")
    parser.add_argument("--radii", type=float, nargs="+", help="a mixture of these radii")
    parser.add_argument("--weights", type=float, nargs="+", help="the mixture's number weights")
    args = parser.parse_args()
    if args.radii:
        sizes = {"radii": args.radii} | ({"weights": args.weights} if args.weights else {})
    else:
        sizes = {"radius_min": args.radius_min, "radius_max": args.radius_max or args.radius_min}
    print(f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}, CPUs: {os.cpu_count()}")
    print(f"{'closed' if args.closed else 'periodic'} cubes, sizes {json.dumps(sizes)}")
    print(f"{'L/D':>6} {'threads':>7} {'spheres':>9} {'fraction':>8} {'wall s':>8} {'us/sphere':>9} "
          f"{'B/sphere':>8} {'speed-up':>8} {'load':>5}")
    for edge in args.edges:
        first = None
        for threads in args.threads:
            m = measure(edge, threads, args.seed, not args.closed, sizes)
            per_sphere = m["wall"] / max(m["spheres"], 1) * 1e6
            first = first or m["wall"]
            bytes_per_sphere = m["peak_kib"] * 1024 / max(m["spheres"], 1)
            print(f"{edge:6.0f} {threads:7d} {m['spheres']:9d} {m['fraction']:8.5f} {m['wall']:8.2f} "
                  f"{per_sphere:9.2f} {bytes_per_sphere:8.0f} {first / m['wall']:8.2f} {os.getloadavg()[0]:5.2f}",
                  flush=True)
    print("B/sphere: the child's whole peak resident memory (interpreter and NumPy included) over the spheres; "
          f"an idle child peaks at about {measure(2.0, 1, 0)['base_kib'] / 1024:.0f} MiB.")


if __name__ == "__main__":
    main()
