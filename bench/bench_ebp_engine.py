"""EBP Monte Carlo engine: nanoseconds per unit-draw, against a plain scalar loop.

The work of the engine is N_pop x n_mc unit-draws (a normal, x'beta + u + e, the Box-Cox
back-transformation, the indicator update). Two populations:

  census   the 713,301 out-of-sample census units of 5 provinces (Xoutsamp.csv.gz), 10 covariates
  small    2,000 areas of 100 units drawn from the same rows

with a nested-error model fitted by least squares to Box-Cox incomes of incomedata.csv (lambda
0.25) and the poverty line at 0.6 times the median income. For each: the scalar baseline (the
same key scheme, one Threefry call and one AS 241 double normal per unit, std::pow, a branchy
headcount/gap update) on one thread, and the engine for headcount + gap and for all seven
indicators, on one thread and on all threads. Best of --repeat runs.

    tools/devbuild && PYTHONPATH=src:kem/src python bench/bench_ebp_engine.py [--n-mc N] [--threads T]
"""

import argparse
import time
from pathlib import Path

import numpy as np

from kem_sae import _core

from _util import SHARED_DATA as DATA  # noqa: E402
COVARIATES = ["age2", "age3", "age4", "age5", "nat1", "educ1", "educ3", "labor1", "labor2"]
LMBDA = 0.25
HEADCOUNT_GAP = 1 << 2 | 1 << 3
ALL_SEVEN = (1 << 7) - 1


def read_csv(path, columns):
    import polars as pl

    return pl.read_csv(path, columns=columns).to_numpy().astype(np.float64)


def model():
    """beta, sigma_u, sigma_e of Box-Cox incomes on the census covariates; the poverty line."""
    d = read_csv(DATA / "incomedata.csv", ["prov", "income", *COVARIATES])
    income = d[:, 1]
    shift = max(0.0, 1.0 - income.min())
    y = ((income + shift) ** LMBDA - 1.0) / LMBDA
    X = np.column_stack([np.ones(len(y)), d[:, 2:]])
    beta, *_ = np.linalg.lstsq(X, y, rcond=None)
    resid = y - X @ beta
    prov = d[:, 0].astype(int)
    area_means = np.array([resid[prov == p].mean() for p in np.unique(prov)])
    sigma_u = float(area_means.std())
    sigma_e = float(np.sqrt(max(resid.var() - sigma_u**2, 1e-6)))
    return beta, sigma_u, sigma_e, shift, 0.6 * float(np.median(income))


def populations(seed=1):
    d = read_csv(DATA / "Xoutsamp.csv.gz", ["domain", *COVARIATES])
    order = np.argsort(d[:, 0], kind="stable")
    d = d[order]
    X = np.ascontiguousarray(np.column_stack([np.ones(len(d)), d[:, 1:]]))
    _, sizes = np.unique(d[:, 0], return_counts=True)
    census = (X, np.concatenate([[0], np.cumsum(sizes)]))
    rng = np.random.default_rng(seed)
    small_X = np.ascontiguousarray(X[rng.integers(0, len(X), 2000 * 100)])
    small = (small_X, np.arange(0, 2000 * 100 + 1, 100))
    return {"census (5 areas, 713,301 units)": census, "small (2,000 areas x 100 units)": small}


def best_of(fn, repeat):
    best = np.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n-mc", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", type=int, default=0, help="threads of the parallel runs (0: all usable CPUs)")
    ap.add_argument("--skip-baseline", action="store_true")
    args = ap.parse_args()

    beta, sigma_u, sigma_e, shift, line = model()
    key = _core.prng_key(2024)
    _core.set_num_threads(args.threads)
    all_threads = _core.get_num_threads()
    flags = Path("/proc/cpuinfo").read_text() if Path("/proc/cpuinfo").exists() else ""
    isa = "AVX-512" if " avx512f" in flags else "AVX2" if " avx2" in flags else "baseline"
    print(f"n_mc {args.n_mc}, lambda {LMBDA}, line {line:.1f}, {all_threads} threads available, {isa} CPU")

    for name, (X, offsets) in populations().items():
        n_areas = len(offsets) - 1
        work = (offsets[-1]) * args.n_mc
        rng = np.random.default_rng(0)
        common = dict(X=X, offsets=offsets, area_idx=np.arange(n_areas), n_areas_total=n_areas, beta=beta,
                      u_eblup=rng.normal(0, sigma_u / 3, n_areas), gamma=rng.uniform(0.2, 0.9, n_areas),
                      sigma_u=sigma_u, sigma_e=sigma_e)

        def engine(bits):
            return lambda: _core.ebp_simulate(key, args.n_mc, transformation="boxcox", lmbda=LMBDA, shift=shift,
                                              threshold=line, indicators=bits, **common)

        def ns(seconds, threads=1):
            return seconds * 1e9 * threads / work

        print(f"\n{name}: {work:,} unit-draws")
        results = {}
        for threads in (1, all_threads):
            _core.set_num_threads(threads)
            for label, bits in (("headcount + gap", HEADCOUNT_GAP), ("all seven", ALL_SEVEN)):
                engine(bits)()  # warm the workspaces
                results[label, threads] = best_of(engine(bits), args.repeat)
        base = None
        if not args.skip_baseline:
            _core.set_num_threads(1)
            base = best_of(lambda: _core._testing.ebp_scalar_baseline(key, args.n_mc, lmbda=LMBDA, shift=shift,
                                                                      threshold=line, **common), 1)
            print(f"  scalar baseline, 1 thread        {ns(base):7.2f} ns per unit-draw")
        for label in ("headcount + gap", "all seven"):
            one = results[label, 1]
            many = results[label, all_threads]
            ratio = f"  {base / one:5.1f}x the baseline" if base else ""
            print(f"  engine {label:16s} 1 thread {ns(one):7.2f} ns per unit-draw{ratio}")
            print(f"  engine {label:16s} {all_threads} threads {ns(many):6.2f} ns per unit-draw "
                  f"({ns(many, all_threads):.2f} per core), scaling {one / many:.2f}x")
        # The engine and the baseline estimate the same headcount (different normals, same model).
        if base is not None:
            hc = engine(HEADCOUNT_GAP)()[:, 2]
            b = _core._testing.ebp_scalar_baseline(key, args.n_mc, lmbda=LMBDA, shift=shift, threshold=line,
                                                 **common)[:, 0]
            print(f"  headcount, first areas: engine {np.round(hc[:3], 4)}, baseline {np.round(b[:3], 4)}")
    _core.set_num_threads(0)


if __name__ == "__main__":
    main()
