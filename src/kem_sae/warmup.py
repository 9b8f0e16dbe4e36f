"""Warm-up: a smoke test and timing run of every estimator path.

The numerical core is compiled ahead of time, so there is nothing to compile before the first
fit. ``warmup`` runs the area-level fit, the unit-level EBLUP with analytical and with bootstrap
MSE, and the EBP once per requested transformation, on a small synthetic survey and census or on
the caller's own data, and reports how long each path took. It shows that every path works on
this machine with these data (the front ends check the frames and names as in a real fit) and
loads the libraries the estimators use, so that the first real fit does not pay for that.
"""

import logging
import sys
import time
import types
from typing import Sequence

log = logging.getLogger(__name__)

# Bootstrap replicates of the warm-up paths: one full batch at the batch cap.
_WARM_REPS = 100


def _synthetic_pair():
    """A tiny survey/census pair: 30 areas, 6 sampled and 40 census units each."""
    import numpy as np
    import polars as pl

    rng = np.random.default_rng(0)
    n_areas = 30

    def frame(units_per_area: int) -> pl.DataFrame:
        n = n_areas * units_per_area
        area = np.repeat(np.arange(n_areas, dtype=np.int64), units_per_area)
        u = np.repeat(rng.normal(0.0, 0.3, n_areas), units_per_area)
        x1 = rng.uniform(1.0, 6.0, n)
        x2 = rng.uniform(0.0, 4.0, n)
        y = np.exp(1.0 + 0.4 * x1 + 0.2 * x2 + u + rng.normal(0.0, 0.5, n))
        return pl.DataFrame({"area": area, "x1": x1, "x2": x2, "y": y})

    sample = frame(6)
    census = frame(40).drop("y")
    return sample, census


def warmup(
    data=None,
    *,
    y: str | None = None,
    x: str | Sequence[str] | None = None,
    area: str | None = None,
    pop_data=None,
    transformations: Sequence[str] = ("boxcox",),
    threshold=None,
    n_mc: int = 200,
    rstate: int = 0,
    verbose: bool = True,
) -> dict[str, float]:
    """Runs every estimator path once and returns the seconds each took, by path name.

    Without arguments the paths run on a built-in synthetic sample (30 areas of 6 units) and
    census (30 areas of 40 units). With ``data`` (the sample), ``y``, ``x``, ``area`` and
    ``pop_data`` they run on the caller's data, which checks that a fit of those data works end
    to end before a long run. The paths, in order: "fh" (area level on the sample's area means),
    "eblup", "eblup/bootstrap" (100 replicates) and "ebp/{transformation}" for every entry of
    ``transformations`` (``n_mc`` Monte Carlo populations, 100 bootstrap replicates). The
    poverty line defaults to 0.6 times the median of the sample's outcome. Errors of a path
    propagate; nothing is kept.
    """
    import polars as pl

    from kem_sae.models import AreaLevel, UnitLevel

    if data is None:
        if pop_data is not None or y is not None or x is not None or area is not None:
            raise ValueError("pass `data` (the sample) when passing pop_data/y/x/area")
        data, pop_data = _synthetic_pair()
        y, x, area = "y", ["x1", "x2"], "area"
    elif pop_data is None or y is None or x is None or area is None:
        raise ValueError("warmup with data requires y=, x=, area= and pop_data=")

    smp = data.collect() if isinstance(data, pl.LazyFrame) else data
    x = [x] if isinstance(x, str) else list(x)
    if threshold is None:
        threshold = float(0.6 * smp[y].median())

    timings: dict[str, float] = {}

    def run(name: str, fn) -> None:
        start = time.perf_counter()
        fn()
        timings[name] = time.perf_counter() - start
        if verbose:
            log.info("warmup %s: %.2fs", name, timings[name])

    # Direct estimate and its variance per area. The variance of a mean divides the outcome's
    # variance by the number of outcomes it was computed from, so nulls are not counted.
    agg = (
        smp.group_by(area)
        .agg(
            pl.col(y).mean().alias("_direct"),
            (pl.col(y).var() / pl.col(y).count()).alias("_var"),
            *[pl.col(c).mean() for c in x],
        )
        .drop_nulls("_var")
    )

    run("fh", lambda: AreaLevel(agg).fh(y="_direct", x=x, variance="_var", area=area, rstate=rstate))
    run("eblup", lambda: UnitLevel(smp).eblup(y=y, x=x, area=area, pop_data=pop_data, mse="analytical"))
    run(
        "eblup/bootstrap",
        lambda: UnitLevel(smp).eblup(
            y=y, x=x, area=area, pop_data=pop_data, mse="bootstrap", n_reps=_WARM_REPS, rstate=rstate
        ),
    )
    for tr in transformations:
        run(
            f"ebp/{tr}",
            lambda tr=tr: UnitLevel(smp).ebp(
                y=y,
                x=x,
                area=area,
                pop_data=pop_data,
                transformation=tr,
                threshold=threshold,
                n_mc=n_mc,
                n_reps=_WARM_REPS,
                rstate=rstate,
            ),
        )
    if verbose:
        log.info("warmup done: %d paths in %.2fs", len(timings), sum(timings.values()))
    return timings


class _CallableModule(types.ModuleType):
    """This module, callable as the function it exports.

    The package exports the function ``warmup`` under the name of this module. Once a caller has
    imported ``kem_sae.warmup`` itself, the import system binds the package attribute ``warmup``
    to the module, so ``kem_sae.warmup(...)`` and ``from kem_sae import warmup`` then reach the
    module: calling it still runs the warm-up.
    """

    def __call__(self, *args, **kwargs):
        return warmup(*args, **kwargs)


sys.modules[__name__].__class__ = _CallableModule
