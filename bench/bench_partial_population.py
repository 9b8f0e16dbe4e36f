"""EBP and BHF bootstrap on a population that holds only some of the sampled areas.

incomedata (17,199 units, 52 provinces) with the out-of-sample census of provinces 5, 34, 40, 42
and 44 (Xoutsamp, 713,301 units) as the population: the usual case of an office that maps only
some domains. Outcome log(income + 3600), headcount and gap at 0.6 x the sample median, B = 500,
n_mc = 50 (the defaults below). Prints the wall time of `UnitLevel.ebp` with its bootstrap, and,
with --compare, the bootstrap MSE of the five provinces against the run whose population also
holds the other 47 provinces' sample rows (those five unchanged): every sampled province enters
the refit of both runs, so the MSEs of the five agree within Monte Carlo noise.

    tools/devbuild && PYTHONPATH=src:kem/src python bench/bench_partial_population.py [--B 500] [--n-mc 50] [--compare]
"""

import argparse
import time

import numpy as np
import polars as pl

from kem_sae import UnitLevel

from _util import peak_rss_mib, shared_data

COVARIATES = ["age2", "age3", "age4", "age5", "nat1", "educ1", "educ3", "labor1", "labor2"]


def frames():
    smp = pl.read_csv(shared_data("incomedata.csv"), columns=["prov", "income", *COVARIATES]).with_columns(
        pl.col("prov").cast(pl.Int64))
    pop = pl.read_csv(shared_data("Xoutsamp.csv.gz")).rename({"domain": "prov"}).select(["prov", *COVARIATES])
    return smp, pop.with_columns(pl.col("prov").cast(pl.Int64), *[pl.col(c).cast(pl.Int64) for c in COVARIATES])


def run(smp, pop, B, n_mc, rstate):
    line = 0.6 * float(smp["income"].median())
    t0 = time.perf_counter()
    res = UnitLevel(smp).ebp("income", x=COVARIATES, area="prov", pop_data=pop, transformation="log",
                             transform_shift=3600.0, indicators=["headcount", "gap"], threshold=line,
                             n_mc=n_mc, n_reps=B, rstate=rstate)
    return time.perf_counter() - t0, res


def mse_of(res, areas, indicator="Poverty Headcount"):
    got = {p.area: p.mse for p in res.prediction if p.indicator == indicator}
    return np.array([got[a] for a in areas])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--B", type=int, default=500)
    ap.add_argument("--n-mc", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--compare", action="store_true")
    args = ap.parse_args()
    smp, pop = frames()
    times = []
    for r in range(args.repeat):
        t, res = run(smp, pop, args.B, args.n_mc, rstate=1)
        times.append(t)
    print(f"ebp + bootstrap, population of 5 provinces ({pop.height:,} units), B = {args.B}, n_mc = {args.n_mc}: "
          f"median {np.median(times):.2f} s, best {min(times):.2f} s; peak RSS {peak_rss_mib():.0f} MiB")
    if args.compare:
        areas = sorted(pop["prov"].unique().to_list())
        others = smp.filter(~pl.col("prov").is_in(areas)).select(["prov", *COVARIATES])
        extended = pl.concat([pop, others])
        _, part = run(smp, pop, args.B, args.n_mc, rstate=2)
        _, full = run(smp, extended, args.B, args.n_mc, rstate=3)
        for ind in ("Poverty Headcount", "Poverty Gap"):
            ratio = mse_of(part, areas, ind) / mse_of(full, areas, ind)
            print(f"{ind}: MSE (5 provinces) / MSE (52 provinces), per province: "
                  f"{np.array2string(ratio, precision=3)}; median {np.median(ratio):.3f}")


if __name__ == "__main__":
    main()
