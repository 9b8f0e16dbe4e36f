"""UnitLevel.ebp end to end: wall time, peak memory, Monte Carlo throughput, and checks.

Cases (each in a fresh interpreter, so that its peak RSS is its own):
  eusilc   eusilcA_smp (1,945 units, 70 districts) and eusilcA_pop (25,000 units, 94 districts):
           Box-Cox with lambda estimated, all seven built-in indicators, poverty line 0.6 x the
           sample median, n_mc = 50, n_reps = 50
  income   incomedata (17,199 units, 52 provinces) and Xoutsamp (713,301 units, 5 provinces):
           log(income + 3600), headcount and gap, poverty line 0.6 x the sample median (a
           callable threshold), n_mc = 50, n_reps = 50
Wall time is the best of --repeat calls after one warm-up call, with the frames already read
(reading the CSV files is reported apart). Unit draws: one normal per population unit and
Monte Carlo population, n_mc N for the point estimates and n_reps (N + n_mc N) for the
bootstrap (each replicate's population, then its Monte Carlo evaluation); the rate is given per
second and per core (threads of the compiled core).

--check compares the estimates with independent figures: for eusilc the district medians and
Gini coefficients of the true population (eusilcA_pop holds eqIncome), for income the
provincial headcounts with a dense NumPy EBP at the same fitted model (its own random numbers).
    PYTHONPATH=src:kem/src python bench/bench_ebp.py [--threads N] [--repeat 3] [--check]
"""

import argparse
import json
import sys
import time
from pathlib import Path

import numpy as np
import polars as pl

from _util import SHARED_DATA as DATA  # noqa: E402
from _util import peak_rss_mib, run_cases  # noqa: E402
N_MC, N_REPS = 50, 50
CASES = ("eusilc", "income")
INCOME_X = ["age2", "age3", "age4", "age5", "nat1", "educ1", "educ3", "labor1", "labor2"]


def eusilc():
    from kem import Cat

    smp = pl.read_csv(DATA / "eusilcA_smp.csv", infer_schema_length=None)
    pop = pl.read_csv(DATA / "eusilcA_pop.csv", infer_schema_length=None)
    x = [Cat("gender"), "eqsize", "cash", "self_empl", "unempl_ben", "age_ben", "surv_ben", "sick_ben",
         "dis_ben", "rent", "fam_allow", "house_allow", "cap_inv", "tax_adj"]
    kw = dict(x=x, area="district", pop_data=pop.drop("eqIncome"), transformation="boxcox",
              indicators=["mean", "median", "headcount", "gap", "severity", "gini", "qsr"])
    return smp, "eqIncome", kw, pop


def income():
    smp = pl.read_csv(DATA / "incomedata.csv")
    pop = pl.read_csv(DATA / "Xoutsamp.csv.gz").rename({"domain": "prov"})
    kw = dict(x=INCOME_X, area="prov", pop_data=pop, transformation="log", transform_shift=3600.0,
              indicators=["headcount", "gap"])
    return smp, "income", kw, None


def poverty_line(y):
    return 0.6 * np.median(y)


def run_case(case, repeat, threads):
    from kem_sae import UnitLevel, _core

    _core.set_num_threads(threads)
    t0 = time.perf_counter()
    smp, y, kw, _ = eusilc() if case == "eusilc" else income()
    read = time.perf_counter() - t0
    model = UnitLevel(smp)
    kw = dict(kw, threshold=poverty_line, n_mc=N_MC, n_reps=N_REPS, rstate=1)
    res = model.ebp(y, **kw)  # warm-up
    best = np.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        res = model.ebp(y, **kw)
        best = min(best, time.perf_counter() - t0)
    N = kw["pop_data"].height
    return dict(case=case, seconds=best, read_seconds=read, n=res.stats.n_obs, N=N, areas=res.stats.n_areas,
                threads=_core.get_num_threads(), unit_draws=N_MC * N + N_REPS * (N + N_MC * N),
                peak_rss_mb=peak_rss_mib())


def check_eusilc():
    from kem_sae import UnitLevel

    smp, y, kw, pop = eusilc()
    res = UnitLevel(smp).ebp(y, **kw, threshold=poverty_line, n_mc=200, n_reps=0, rstate=1)
    truth = pop.group_by("district").agg(
        Median=pl.col("eqIncome").median(),
        Gini=pl.col("eqIncome").sort().pipe(
            lambda v: 2 * (pl.int_range(1, pl.len() + 1) * v).sum() / (pl.len() * v.sum()) - (pl.len() + 1) / pl.len()
        ),
    )
    direct = smp.group_by("district").agg(direct=pl.col("eqIncome").median(), n=pl.len())
    est = pl.DataFrame([dict(district=p.area, indicator=p.indicator, pred=p.pred) for p in res.prediction])
    for name, col in (("Median", "Median"), ("Gini Coefficient", "Gini")):
        joined = est.filter(pl.col("indicator") == name).join(truth, on="district").join(direct, on="district", how="left")
        rel = (joined["pred"] / joined[col] - 1).to_numpy()
        corr = np.corrcoef(joined["pred"], joined[col])[0, 1]
        print(f"eusilc {name:16s} vs true population: mean rel. error {rel.mean():+.3f}, mean |rel. error| "
              f"{np.abs(rel).mean():.3f}, median |rel. error| {np.median(np.abs(rel)):.3f}, correlation {corr:.3f} "
              f"({joined.height} districts)")
        if name == "Median":
            s = joined.filter(pl.col("n").is_not_null())
            d_rel = (s["direct"] / s[col] - 1).to_numpy()
            e_rel = (s["pred"] / s[col] - 1).to_numpy()
            print(f"       sampled districts ({s.height}): mean |rel. error| EBP {np.abs(e_rel).mean():.3f}, "
                  f"direct sample median {np.abs(d_rel).mean():.3f}")


def check_income():
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
    from reference.ebp_mc import ebp as reference_ebp

    from kem_sae import UnitLevel

    smp, y, kw, _ = income()
    pop = kw["pop_data"]
    L = 200
    res = UnitLevel(smp).ebp(y, **kw, threshold=poverty_line, n_mc=L, n_reps=0, rstate=1)
    beta = np.array([f.est for f in res.fixed_effects])
    su, se = res.stats.sigma_u, res.stats.sigma_e
    X_s = np.column_stack([np.ones(smp.height), smp.select(INCOME_X).to_numpy().astype(float)])
    resid = np.log(smp["income"].to_numpy() + 3600.0) - X_s @ beta
    provs = sorted(pop["prov"].unique().to_list())
    prov = smp["prov"].to_numpy()
    n_i = np.array([np.sum(prov == p) for p in provs])
    gamma = su**2 / (su**2 + se**2 / n_i)
    u_hat = gamma * np.array([resid[prov == p].mean() for p in provs])
    X_by_area = []
    for p in provs:
        rows = pop.filter(pl.col("prov") == p).select(INCOME_X).to_numpy().astype(float)
        X_by_area.append(np.column_stack([np.ones(rows.shape[0]), rows]))
    z = poverty_line(smp["income"].to_numpy())
    ref, ref_se = reference_ebp(X_by_area, u_hat, gamma, beta, su, se, 0.0, "log", 3600.0, z, L, seed=7)
    got = {(p.area, p.indicator): p.pred for p in res.prediction}
    for name in ("Poverty Headcount", "Poverty Gap"):
        for k, p in enumerate(provs):
            zscore = (got[(p, name)] - ref[name][k]) / (np.sqrt(2) * ref_se[name][k])
            print(f"income prov {p:2d} {name:17s} EBP {got[(p, name)]:.5f}  dense reference {ref[name][k]:.5f} "
                  f"(MC s.e. {ref_se[name][k]:.5f}, z {zscore:+.2f})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=0, help="threads of the compiled core (0: all usable CPUs)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--check", action="store_true", help="compare with the population truth and a dense reference")
    ap.add_argument("--case", choices=CASES, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.case:
        print(json.dumps(run_case(args.case, args.repeat, args.threads)))
        return
    for r in run_cases(__file__, CASES, "--repeat", str(args.repeat), "--threads", str(args.threads)):
        rate = r["unit_draws"] / r["seconds"]
        print(f"{r['case']:7s} n={r['n']:6d} N={r['N']:7d} areas={r['areas']:3d} threads={r['threads']}: "
              f"{r['seconds']:.3f} s (reading the files {r['read_seconds']:.2f} s), peak RSS {r['peak_rss_mb']:.0f} MB, "
              f"{rate:,.3g} unit draws/s ({rate / r['threads']:,.3g} per core)")
    if args.check:
        check_eusilc()
        check_income()


if __name__ == "__main__":
    main()
