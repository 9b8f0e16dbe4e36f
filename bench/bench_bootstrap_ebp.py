"""EBP parametric bootstrap: wall time, peak memory and unit-draws per second per core.

Sample: incomedata.csv (17,199 units, 52 provinces). Population: the 713,301 out-of-sample census
units of provinces 5, 34, 40, 42 and 44 (Xoutsamp.csv.gz). Outcome log(income + 3600)
(transformation "log", shift 3600); covariates the dummies Xoutsamp holds (age2-age5, nat1,
educ1, educ3, labor1, labor2) after an intercept. The nested-error model is fitted by REML on the
whole sample with the provinces as areas; the bootstrap sample is the sampled units of the five
population provinces. B = 50, n_mc = 50, headcount and gap with the line at 0.6 x the median
income. The population stays ragged (the private entry the unit-level front end calls), so no
padded census is ever built.

Work: B x (n_mc + 1) x N_pop unit-draws (n_mc Monte Carlo populations and the census truth of
every replicate). The engine's own figure (ns per unit-draw of _core.ebp_simulate on the same
census, headcount + gap) is measured in the same run for the ratio.

    tools/devbuild && PYTHONPATH=src:kem/src python bench/bench_bootstrap_ebp.py [--B 50] [--n-mc 50] [--threads T]
"""

import argparse
import os
import threading
import time

import numpy as np

from kem_sae import _core
from kem_sae.kernels.mse.bootstrap_unit import _mse_bootstrap_ebp_ragged
from kem_sae.kernels.optimization.lmm import fit_lmm_reml

from _util import SHARED_DATA as DATA  # noqa: E402
from _util import peak_rss_mib as peak_rss_mb  # noqa: E402
COVARIATES = ["age2", "age3", "age4", "age5", "nat1", "educ1", "educ3", "labor1", "labor2"]
SHIFT = 3600.0


def read_csv(path, columns):
    import polars as pl

    return pl.read_csv(path, columns=columns).select(columns).to_numpy().astype(np.float64)


def problem():
    smp = read_csv(DATA / "incomedata.csv", ["prov", "income", *COVARIATES])
    prov = smp[:, 0].astype(np.int64)
    income = smp[:, 1]
    y = np.log(income + SHIFT)
    X = np.column_stack([np.ones(len(y)), smp[:, 2:]])
    provinces, area = np.unique(prov, return_inverse=True)
    fit = fit_lmm_reml(np.array([-0.5, -0.5]), X, y, area, provinces.size)
    beta = fit.params[:-2]
    sigma_e, sigma_u = np.exp(fit.params[-2:])

    pop = read_csv(DATA / "Xoutsamp.csv.gz", ["domain", *COVARIATES])
    order = np.argsort(pop[:, 0], kind="stable")
    pop = pop[order]
    pop_areas, sizes = np.unique(pop[:, 0].astype(np.int64), return_counts=True)
    X_pop = np.ascontiguousarray(np.column_stack([np.ones(len(pop)), pop[:, 1:]]))
    offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)

    # The bootstrap sample: the sampled units of the population's provinces, padded per area.
    rows = [np.flatnonzero(prov == a) for a in pop_areas]
    n_max = max(r.size for r in rows)
    X_smp = np.zeros((len(rows), n_max, X.shape[1]))
    mask = np.zeros((len(rows), n_max))
    for i, r in enumerate(rows):
        X_smp[i, : r.size], mask[i, : r.size] = X[r], 1.0
    z = 0.6 * float(np.median(income))
    args = (X_smp, mask, X_pop, offsets, np.arange(len(rows)), beta, sigma_u, sigma_e, 0.0, SHIFT, z)
    info = dict(n_smp=len(y), provinces=provinces.size, units=len(X_pop), widest=int(sizes.max()),
                sample_rows=int(mask.sum()), beta0=beta[0], sigma_u=sigma_u, sigma_e=sigma_e, z=z)
    return args, info


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


class RssSampler:
    """The largest resident set seen every millisecond while the block runs (Linux), so that the
    bootstrap's own memory shows apart from the high-water mark that loading the data sets."""

    def __enter__(self):
        self.start = self.peak = rss_mb()
        self.stop = threading.Event()

        def poll():
            while not self.stop.wait(0.001):
                self.peak = max(self.peak, rss_mb())

        self.thread = threading.Thread(target=poll, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        self.peak = max(self.peak, rss_mb())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--B", type=int, default=50)
    ap.add_argument("--n-mc", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", type=int, default=0, help="threads of the parallel run (0: all usable CPUs)")
    args = ap.parse_args()

    boot_args, info = problem()
    X_pop, offsets = boot_args[2], boot_args[3]
    beta, sigma_u, sigma_e, z = boot_args[5], boot_args[6], boot_args[7], boot_args[10]
    _core.set_num_threads(args.threads)
    all_threads = _core.get_num_threads()
    print(f"sample {info['n_smp']:,} units in {info['provinces']} provinces ({info['sample_rows']:,} in the 5 "
          f"population provinces); population {info['units']:,} units in 5 areas (largest {info['widest']:,})")
    print(f"REML fit: sigma_u {info['sigma_u']:.4f}, sigma_e {info['sigma_e']:.4f}; line z = {z:.1f}; "
          f"B = {args.B}, n_mc = {args.n_mc}; {all_threads} threads available")
    draws = args.B * (args.n_mc + 1) * info["units"]
    print(f"work: B x (n_mc + 1) x N_pop = {draws:,} unit-draws")

    def bootstrap():
        return _mse_bootstrap_ebp_ragged(_core.prng_key(2024), args.B, args.n_mc, *boot_args,
                                         ["headcount", "gap"], progress_bar=False, transformation="log")

    n_areas = offsets.size - 1
    rng = np.random.default_rng(0)
    common = dict(X=X_pop, offsets=offsets, area_idx=np.arange(n_areas), n_areas_total=n_areas, beta=beta,
                  u_eblup=rng.normal(0, sigma_u / 3, n_areas), gamma=rng.uniform(0.2, 0.9, n_areas),
                  sigma_u=sigma_u, sigma_e=sigma_e)

    def engine():
        return _core.ebp_simulate(_core.prng_key(7), args.n_mc, transformation="log", lmbda=0.0, shift=SHIFT,
                                  threshold=z, indicators=(1 << 2) | (1 << 3), **common)

    rss_before = peak_rss_mb()
    results, extra = {}, 0.0
    for threads in (1, all_threads):
        _core.set_num_threads(threads)
        with RssSampler() as rss:
            out = bootstrap()  # also warms the pool and the workspaces
        extra = max(extra, rss.peak - rss.start)
        best = np.inf
        for _ in range(args.repeat if threads > 1 else 1):
            t0 = time.perf_counter()
            bootstrap()
            best = min(best, time.perf_counter() - t0)
        engine()
        eng = np.inf
        for _ in range(args.repeat):
            t0 = time.perf_counter()
            engine()
            eng = min(eng, time.perf_counter() - t0)
        ns_boot = best * 1e9 * threads / draws
        ns_eng = eng * 1e9 * threads / (args.n_mc * info["units"])
        results[threads] = (best, ns_boot, ns_eng)
        print(f"\nthreads={threads}: wall {best:.3f} s, {draws / best / threads / 1e6:,.1f} M unit-draws/s per core "
              f"({ns_boot:.2f} ns per unit-draw per core)")
        print(f"  engine on the same census: {ns_eng:.2f} ns per unit-draw per core; bootstrap / engine = "
              f"{ns_boot / ns_eng:.2f}")
    rss_after = peak_rss_mb()
    print(f"\npeak RSS of the process {rss_after:.0f} MB (set by loading the data: {rss_before:.0f} MB before the "
          f"runs); the bootstrap's own peak above its start: {extra:.1f} MB (X_pop itself is "
          f"{X_pop.nbytes / 2**20:.0f} MB, N_pop x 8 bytes = {info['units'] * 8 / 2**20:.1f} MB)")
    one, many = results[1][0], results[all_threads][0]
    print(f"scaling {one / many:.2f}x on {all_threads} threads")
    for name, v in out.items():
        print(f"  {name}: MSE per province {np.array2string(v, precision=6)}, RMSE "
              f"{np.array2string(np.sqrt(v), precision=4)}")
    _core.set_num_threads(0)


if __name__ == "__main__":
    main()
