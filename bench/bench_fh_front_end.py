"""Area-level front end on the 43 milk areas with the categorical covariate MajorArea.

Prints the time of one AreaLevel.fh call (median and best of many, after a warm-up fit) and, for
comparison, the compiled fit alone. The first fit in a fresh interpreter: bench_cold_start.py.

    PYTHONPATH=src:kem/src python bench/bench_fh_front_end.py [--fits 500]
"""

import argparse
import statistics
import time
from pathlib import Path

import numpy as np
import polars as pl
from kem import Cat

from kem_sae import AreaLevel
from kem_sae.kernels import fit_fay_herriot_reml

MILK = Path(__file__).resolve().parents[1] / "tests" / "data" / "milk.csv"



def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fits", type=int, default=500)
    args = ap.parse_args()
    milk = pl.read_csv(MILK).with_columns(var=pl.col("SD") ** 2)
    model = AreaLevel(milk)

    def fit():
        return model.fh("yi", x=Cat("MajorArea"), area="SmallArea", variance="var")

    res = fit()  # warm-up: imports, first-call costs
    times = []
    for _ in range(args.fits):
        t0 = time.perf_counter()
        fit()
        times.append(time.perf_counter() - t0)
    print(f"milk: {res.stats.n_areas} areas, {len(res.fixed_effects)} fixed effects, sigma_u^2 = "
          f"{res.stats.sigma_u ** 2:.10g}, loglik = {res.stats.log_likelihood:.10g}")
    print(f"AreaLevel.fh per fit: median {statistics.median(times) * 1e3:.3f} ms, "
          f"best {min(times) * 1e3:.3f} ms ({args.fits} fits)")

    # The compiled fit alone, on the same scaled design the front end builds.
    X = np.column_stack([np.ones(43)] + [(milk["MajorArea"] == k).cast(pl.Float64).to_numpy() for k in (2, 3, 4)])
    y, D = milk["yi"].to_numpy(), milk["var"].to_numpy()
    ts = []
    for _ in range(args.fits):
        t0 = time.perf_counter()
        fit_fay_herriot_reml(np.zeros(5), X, y, D)
        ts.append(time.perf_counter() - t0)
    print(f"fit_fay_herriot_reml alone: median {statistics.median(ts) * 1e6:.1f} us")


if __name__ == "__main__":
    main()
