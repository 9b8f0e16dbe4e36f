"""Nested-error fit on 1,000,000 units in 1,000 areas with 10 covariates.

Prints the time of the sufficient statistics alone and of the whole REML and ML fits
(statistics plus BFGS plus Hessian), best of a few repetitions.

    tools/devbuild && PYTHONPATH=src:kem/src python bench/bench_lmm_fit.py [--units N] [--areas M] [--threads T]
"""

import argparse
import time

import numpy as np

from kem_sae import _core
from kem_sae.kernels.optimization.lmm import evaluate_lmm_stats, fit_lmm_ml, fit_lmm_reml


def best_of(fn, repeat):
    times, out = [], None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--units", type=int, default=1_000_000)
    ap.add_argument("--areas", type=int, default=1_000)
    ap.add_argument("--covariates", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", type=int, default=0, help="worker threads (0: all cores)")
    args = ap.parse_args()
    _core.set_num_threads(args.threads)

    rng = np.random.default_rng(2024)
    n, m, k = args.units, args.areas, args.covariates
    area = np.sort(rng.integers(0, m, size=n)).astype(np.int64)
    X = np.column_stack([np.ones(n), rng.normal(size=(n, k))])
    beta = rng.normal(size=k + 1)
    y = X @ beta + 0.5 * rng.normal(size=m)[area] + rng.normal(size=n)
    init = np.array([-0.5, -0.5])

    t_stats, _ = best_of(lambda: _core.nested_error_stats(X, y, area, m), args.repeat)
    t_reml, reml = best_of(lambda: fit_lmm_reml(init, X, y, area, m), args.repeat)
    t_ml, ml = best_of(lambda: fit_lmm_ml(init, X, y, area, m), args.repeat)
    raw = _core.nested_error_fit(init, X, y, area, m, "REML", 1e-4, 100, True)
    t_eval, _ = best_of(lambda: evaluate_lmm_stats(reml.params[-2:], X, y, area, m), args.repeat)

    print(f"units {n:,}, areas {m:,}, design columns {k + 1} (intercept + {k} covariates), "
          f"{_core.get_num_threads()} threads")
    print(f"sufficient statistics    {t_stats * 1e3:8.1f} ms")
    print(f"fit_lmm_reml (total)     {t_reml * 1e3:8.1f} ms   success={bool(reml.success)} runs={raw[6]}")
    print(f"fit_lmm_ml   (total)     {t_ml * 1e3:8.1f} ms   success={bool(ml.success)}")
    print(f"  of which optimisation  {(t_reml - t_stats) * 1e3:8.1f} ms (REML, fit minus statistics)")
    print(f"evaluate_lmm_stats       {t_eval * 1e3:8.1f} ms")
    print(f"sigma_e, sigma_u (REML): {np.exp(reml.params[-2:])}   (true 1.0, 0.5)")


if __name__ == "__main__":
    main()
