"""Area-level (Fay-Herriot) front end: fit + Prasad-Rao MSE, and the bootstrap MSE (B = 1,000).

Two workloads: the eusilcA district aggregates (94 domains, Mean ~ cash + self_empl, from
tests/data) and 1,000 synthetic areas with 5 covariates. Prints the median and best wall time per
call and the peak resident memory.

    PYTHONPATH=src:kem/src python bench/bench_fh.py [--threads N] [--B 1000]
"""

import argparse

import numpy as np
import polars as pl
from _util import TEST_DATA, peak_rss_mib, timed

from kem_sae import AreaLevel, _core


def eusilca():
    smp = pl.read_csv(TEST_DATA / "eusilcA_smpAgg.csv")
    pop = pl.read_csv(TEST_DATA / "eusilcA_popAgg.csv")
    return smp.join(pop, on="Domain"), "Mean", ["cash", "self_empl"], "Domain", "Var_Mean"


def synthetic(m=1000, k=5, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(m, k))
    D = rng.uniform(0.5, 2.0, m)
    y = 1.0 + X @ rng.normal(size=k) + rng.normal(0.0, 0.8, m) + rng.normal(size=m) * np.sqrt(D)
    names = [f"x{j}" for j in range(k)]
    frame = pl.DataFrame({"area": np.arange(m), "y": y, "D": D, **{n: X[:, j] for j, n in enumerate(names)}})
    return frame, "y", names, "area", "D"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=0, help="worker threads (0: all usable CPUs)")
    ap.add_argument("--B", type=int, default=1000)
    args = ap.parse_args()
    _core.set_num_threads(args.threads)
    print(f"threads: {_core.get_num_threads()}")
    for name, (frame, y, x, area, var) in (("eusilcA aggregates", eusilca()), ("1,000 synthetic areas", synthetic())):
        model = AreaLevel(frame)
        fit = lambda: model.fh(y, x=x, area=area, variance=var)  # noqa: E731
        med, best, res = timed(fit, repeat=200)
        print(f"{name} ({res.stats.n_areas} areas): fit + Prasad-Rao median {med * 1e3:.3f} ms, "
              f"best {best * 1e3:.3f} ms")
        boot = lambda: model.fh(y, x=x, area=area, variance=var, mse="bootstrap", n_reps=args.B, rstate=1)  # noqa: E731
        med, best, _ = timed(boot, repeat=5)
        print(f"{name}: fit + bootstrap B = {args.B} median {med:.3f} s, best {best:.3f} s")
    print(f"peak RSS {peak_rss_mib():.0f} MiB")


if __name__ == "__main__":
    main()
