"""Unit-level (BHF) parametric bootstrap throughput: 1,000 sampled areas of 20 units, intercept
+ 9 covariates (10 design columns), 2,000 population areas with sizes, B = 1,000.

A replicate is one simulated sample, one Newton REML refit from sufficient statistics and one
EBLUP over the population areas. Prints replicates per second, in total and per core (thread),
for one thread and for all.
    PYTHONPATH=src:kem/src python bench/bench_bootstrap_unit.py [--threads N] [--B 1000]
"""

import argparse

import numpy as np
from _util import timed

from kem_sae import _core
from kem_sae.kernels.mse.bootstrap_unit import mse_bootstrap_bhf


def problem(m=1000, n=20, p=10, P=2000, seed=0):
    rng = np.random.default_rng(seed)
    X = np.concatenate([np.ones((m, n, 1)), rng.normal(size=(m, n, p - 1))], axis=2)
    mask = np.ones((m, n))
    X_pop = np.column_stack([np.ones(P), 0.1 * rng.normal(size=(P, p - 1))])
    N = rng.integers(200, 2000, size=P).astype(float)
    idx = np.sort(rng.choice(P, size=m, replace=False))
    beta = rng.normal(size=p)
    return X, mask, X_pop, N, idx, beta, 0.5, 1.0


def run_timed(args, B, threads, repeat=3):
    _core.set_num_threads(threads)
    return timed(lambda: mse_bootstrap_bhf(_core.prng_key(1), B, *args, progress_bar=False), repeat)[1]  # best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--B", type=int, default=1000)
    ap.add_argument("--threads", type=int, default=0, help="threads of the parallel run (0: all usable CPUs)")
    args = ap.parse_args()
    prob = problem()
    X, _, X_pop = prob[:3]
    print(f"sampled areas={X.shape[0]} units/area={X.shape[1]} columns={X.shape[2]} "
          f"population areas={X_pop.shape[0]} B={args.B}")
    for threads in (1, args.threads):
        secs = run_timed(prob, args.B, threads)
        used = threads or _core.get_num_threads()
        print(f"threads={used}: {secs:.3f} s, {args.B / secs:,.0f} replicates/s, "
              f"{args.B / secs / used:,.0f} replicates/s per core")
    _core.set_num_threads(0)


if __name__ == "__main__":
    main()
