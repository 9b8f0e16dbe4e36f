"""Peak memory of UnitLevel.ebp with a custom indicator function on a population with one large area.

A synthetic population: one area of 10^6 units among K areas of 100 units (K = 500 and 1,000 by
default), two covariates; a sample of 5 units from each of the first 200 small areas and 50 from
the large one. Each case runs UnitLevel.ebp (log model) with a small n_mc and n_reps = 0 (or
--n-reps bootstrap replicates, to see the bootstrap's custom path too), either with the
built-in "mean" or with a custom function computing the same mean on the padded arrays, in a fresh
interpreter, so that its peak resident memory (ru_maxrss) is its own. The figure reported beside
the peak is the resident memory just before the call (the frames, the imports): the call's own
share is the difference.

    PYTHONPATH=src:kem/src python bench/bench_custom_memory.py [--areas 500 1000] [--n-mc 3] [--n-reps 0]
"""

import argparse
import json
import time

import numpy as np
import polars as pl
from _util import peak_rss_mib, run_cases

LARGE, SMALL = 1_000_000, 100


def custom_mean(y, mask, N_i, threshold):
    return (y * mask).sum(axis=1) / N_i


def frames(n_small):
    rng = np.random.default_rng(1)
    sizes = np.concatenate([[LARGE], np.full(n_small, SMALL)])
    area = np.repeat(np.arange(sizes.size), sizes)
    x1 = rng.normal(size=area.size)
    x2 = rng.uniform(size=area.size)
    pop = pl.DataFrame({"area": area, "x1": x1, "x2": x2})
    u = rng.normal(0.0, 0.3, sizes.size)
    # rows of area a > 0 start at LARGE + (a - 1) SMALL
    rows = np.concatenate([np.arange(50)] + [LARGE + (a - 1) * SMALL + np.arange(5) for a in range(1, 201)])
    y = np.exp(2.0 + 0.5 * x1[rows] - 0.3 * x2[rows] + u[area[rows]] + rng.normal(0.0, 0.5, rows.size))
    smp = pl.DataFrame({"area": area[rows], "x1": x1[rows], "x2": x2[rows], "y": y})
    return smp, pop


def run_case(case, n_mc, n_reps):
    from kem_sae import UnitLevel

    kind, n_small = case.split(":")
    smp, pop = frames(int(n_small))
    indicator = "mean" if kind == "builtin" else custom_mean
    before = peak_rss_mib()
    t0 = time.perf_counter()
    res = UnitLevel(smp).ebp("y", x=["x1", "x2"], area="area", pop_data=pop, transformation="log",
                             indicators=[indicator], threshold=5.0, n_mc=n_mc, n_reps=n_reps, rstate=1)
    seconds = time.perf_counter() - t0
    est = np.array([p.pred for p in res.prediction])
    return dict(case=case, seconds=seconds, before_mib=before, peak_mib=peak_rss_mib(), areas=est.size,
                est_sum=float(est.sum()))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--areas", type=int, nargs="+", default=[500, 1000], help="numbers of small areas")
    ap.add_argument("--n-mc", type=int, default=3)
    ap.add_argument("--n-reps", type=int, default=0, help="bootstrap replicates (0: no MSE)")
    ap.add_argument("--case", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.case:
        print(json.dumps(run_case(args.case, args.n_mc, args.n_reps)))
        return
    cases = [f"{kind}:{k}" for k in args.areas for kind in ("builtin", "custom")]
    peaks = {}
    for r in run_cases(__file__, cases, "--n-mc", str(args.n_mc), "--n-reps", str(args.n_reps)):
        kind, k = r["case"].split(":")
        peaks[r["case"]] = r["peak_mib"]
        extra = ""
        if kind == "custom":
            base = peaks[f"builtin:{k}"]
            extra = f", {r['peak_mib'] / base:.2f}x the built-in (bound 4x + 512 MiB = {4 * base + 512:.0f} MiB)"
        print(f"{kind:7s} 1 x {LARGE:,} + {int(k):,} x {SMALL} units, n_mc = {args.n_mc}, n_reps = {args.n_reps}: {r['seconds']:.2f} s, "
              f"peak RSS {r['peak_mib']:.0f} MiB (before the call {r['before_mib']:.0f} MiB){extra}")


if __name__ == "__main__":
    main()
