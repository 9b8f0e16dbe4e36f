"""Per-call cost of many small Fay-Herriot kernel calls (50 areas, intercept + 2 covariates).

  single   10,000 calls of fit_fay_herriot_reml, one fit each (no threads involved)
  batch    2,000 calls of the batched fit with 8 outcomes each (one parallel_for per call)
  boot     2,000 bootstrap calls of 8 replicates each (one parallel_for per call)

    PYTHONPATH=src:kem/src python bench/bench_fh_call_overhead.py [--threads 0]
"""

import argparse
import time

import numpy as np

from kem_sae import _core
from kem_sae.kernels.mse.bootstrap_area import mse_bootstrap_area_fh
from kem_sae.kernels.optimization import fh


def problem(m=50, seed=0):
    rng = np.random.default_rng(seed)
    X = np.column_stack([np.ones(m), rng.normal(size=(m, 2))])
    D = rng.uniform(0.5, 2.0, size=m)
    y = X @ np.array([1.0, 0.5, -0.3]) + rng.normal(size=m) * 0.8 + rng.normal(size=m) * np.sqrt(D)
    return X, y, D


def per_call(fn, calls, repeat=3):
    best = np.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - t0) / calls)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=0)
    args = ap.parse_args()
    _core.set_num_threads(args.threads)
    X, y, D = problem()
    Y = np.vstack([y + 0.01 * k for k in range(8)])
    init = np.zeros(4)
    key = _core.prng_key(3)
    beta = np.array([1.0, 0.5, -0.3])

    single = per_call(lambda: fh.fit_fay_herriot_reml(init, X, y, D), 10_000)
    batch = per_call(lambda: fh._fit_fay_herriot_batch(init, X, Y, D, fh._reml_loss), 2_000)
    boot = per_call(lambda: mse_bootstrap_area_fh(X, D, beta, 0.8, "REML", 8, key, progress_bar=False), 2_000)
    print(f"threads={_core.get_num_threads()}")
    print(f"single fit (10,000 calls):        {single * 1e6:8.1f} us per call")
    print(f"batch of 8 fits (2,000 calls):    {batch * 1e6:8.1f} us per call")
    print(f"bootstrap B=8 (2,000 calls):      {boot * 1e6:8.1f} us per call")


if __name__ == "__main__":
    main()
