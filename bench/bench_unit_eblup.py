"""UnitLevel.eblup end to end: wall time, peak memory and bootstrap throughput.

Cases (each run in a fresh interpreter so that its peak RSS is its own):
  corn-analytical, corn-bootstrap  cornsoybean (36 segments, 12 counties), county means with sizes
  syn-analytical, syn-bootstrap    1,000 sampled areas of 20 units (20,000 units), 4 covariates,
                                   a population of 1,050 areas given as unit microdata (about 1.1
                                   million rows, 200 to 2,000 per area), aggregated inside Polars
The bootstrap uses B = 1,000 replicates. Wall time is the best of --repeat calls after one
warm-up call (imports, first-touch allocations); peak RSS is the process's maximum resident set.
Unit draws of the bootstrap: per replicate, one error per sample unit, one area effect and one
mean error of the unsampled units per population area, B (n + 2 P) in all; the rate is given per
second and per core (threads of the compiled core).
    PYTHONPATH=src:kem/src python bench/bench_unit_eblup.py [--threads N] [--repeat 3]
"""

import argparse
import json
import time

import numpy as np
import polars as pl

from _util import SHARED_DATA as DATA  # noqa: E402
from _util import peak_rss_mib, run_cases  # noqa: E402
B = 1000
CASES = ("corn-analytical", "corn-bootstrap", "syn-analytical", "syn-bootstrap")


def corn():
    sample = pl.read_csv(DATA / "cornsoybean.csv").with_row_index().filter(pl.col("index") != 32).drop("index")
    means = pl.read_csv(DATA / "cornsoybeanmeans.csv").select(
        County="CountyIndex", CornPix="MeanCornPixPerSeg", SoyBeansPix="MeanSoyBeansPixPerSeg", N="PopnSegments"
    )
    args = dict(x=["CornPix", "SoyBeansPix"], area="County", pop_data=means, pop_size="N")
    return sample, "CornHec", args


def synthetic(m=1000, n_per=20, extra=50, p=4, seed=0):
    rng = np.random.default_rng(seed)
    P = m + extra
    u = rng.normal(0, 0.7, P)
    beta = np.array([2.0, 1.0, -0.5, 0.25, 0.8])
    area = np.repeat(np.arange(m), n_per)
    X = rng.normal(size=(area.size, p))
    y = beta[0] + X @ beta[1:] + u[area] + rng.normal(size=area.size)
    cols = [f"x{j}" for j in range(p)]
    sample = pl.DataFrame({"area": area, "y": y, **{c: X[:, j] for j, c in enumerate(cols)}})
    N = rng.integers(200, 2001, size=P)
    pop_area = np.repeat(np.arange(P), N)
    Xp = rng.normal(size=(pop_area.size, p))
    pop = pl.DataFrame({"area": pop_area, **{c: Xp[:, j] for j, c in enumerate(cols)}})
    return sample, "y", dict(x=cols, area="area", pop_data=pop)


def run_case(case, repeat, threads):
    from kem_sae import UnitLevel, _core

    _core.set_num_threads(threads)
    data, mse = case.split("-")
    sample, y, args = corn() if data == "corn" else synthetic()
    model = UnitLevel(sample)
    kw = dict(args, mse=mse, n_reps=B, rstate=1)
    res = model.eblup(y, **kw)  # warm-up
    best = np.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        res = model.eblup(y, **kw)
        best = min(best, time.perf_counter() - t0)
    n, P = res.stats.n_obs, res.stats.n_areas
    out = dict(case=case, seconds=best, n=n, P=P, threads=_core.get_num_threads(),
               peak_rss_mb=peak_rss_mib())
    if mse == "bootstrap":
        out["unit_draws"] = B * (n + 2 * P)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=0, help="threads of the compiled core (0: all usable CPUs)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--case", choices=CASES, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.case:
        print(json.dumps(run_case(args.case, args.repeat, args.threads)))
        return
    for r in run_cases(__file__, CASES, "--repeat", str(args.repeat), "--threads", str(args.threads)):
        line = (f"{r['case']:16s} n={r['n']:6d} P={r['P']:5d} threads={r['threads']}: {r['seconds']:.4f} s, "
                f"peak RSS {r['peak_rss_mb']:.0f} MB")
        if "unit_draws" in r:
            rate = r["unit_draws"] / r["seconds"]
            line += f", {rate:,.3g} unit draws/s ({rate / r['threads']:,.3g} per core)"
        print(line)


if __name__ == "__main__":
    main()
