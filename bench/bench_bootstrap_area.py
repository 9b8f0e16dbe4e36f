"""Area-level parametric bootstrap throughput: 1,000 areas, intercept + 5 covariates, B = 1,000.

Prints replicates per second, in total and per core (thread), for one thread and for all.
    PYTHONPATH=src:kem/src python bench/bench_bootstrap_area.py [--threads N] [--B 1000]
"""

import argparse

import numpy as np
from _util import timed

from kem_sae import _core
from kem_sae.kernels.mse.bootstrap_area import mse_bootstrap_area_fh


def problem(m=1000, k=5, seed=0):
    rng = np.random.default_rng(seed)
    X = np.column_stack([np.ones(m), rng.normal(size=(m, k))])
    D = rng.uniform(0.5, 2.0, size=m)
    beta = rng.normal(size=k + 1)
    return X, D, beta, 0.8


def run_timed(X, D, beta, su, B, threads, repeat=3):
    _core.set_num_threads(threads)
    run = lambda: mse_bootstrap_area_fh(X, D, beta, su, "REML", B, _core.prng_key(1), progress_bar=False)  # noqa: E731
    return timed(run, repeat)[1]  # the best of `repeat` runs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--B", type=int, default=1000)
    ap.add_argument("--threads", type=int, default=0, help="threads of the parallel run (0: all cores)")
    args = ap.parse_args()
    X, D, beta, su = problem()
    print(f"areas={X.shape[0]} columns={X.shape[1]} B={args.B}")
    for threads in (1, args.threads):
        secs = run_timed(X, D, beta, su, args.B, threads)
        used = threads or _core.get_num_threads()
        print(f"threads={used}: {secs:.3f} s, {args.B / secs:,.0f} replicates/s, "
              f"{args.B / secs / used:,.0f} replicates/s per core")
    _core.set_num_threads(0)


if __name__ == "__main__":
    main()
