"""Pinned bits: the area-level bootstrap MSE, the nested-error fits and the unit-level bootstrap
MSEs (BHF and EBP, with a sampled area outside the population), for 1 and all threads.

Any change of the arithmetic (order of a sum, a fused multiply-add, a different chunking of the
units) changes the digests. They hold for x86-64 Linux with glibc's libm, the platform they were
computed on; elsewhere the transcendental functions may round differently, so other platforms
check only that 1 and all threads agree.

Re-pinned when the Fay-Herriot ridge became relative to X'V^-1 X (summed without stored outer
products) and the nested-error fits began to run on standardised data: the bootstrap MSEs moved
by at most 7e-11 relative. The unit fits here (an outcome of mean 1 and sd 1.2) now run from the
standard start on the standardised scale and stop elsewhere within the minimiser's tolerance
(a per-unit gradient of 1e-5, which for 150,000 units in 40 areas leaves log sigma_u open to
about 1e-2): their coefficients moved by up to 6e-3 relative, the -2 log-likelihood by 2e-9. On
the same data standardised beforehand the fits moved by at most 4e-10 (coefficients) and 1.4e-9
(covariance of the log standard deviations).

Re-pinned when the column means and spreads of that standardisation came to be summed row by
row in the fixed chunks of the sufficient statistics (instead of one column at a time): the
150,000-unit fits moved by at most 6e-10 relative; the 5,000-unit fits (one chunk) kept their bits.

The unit-level bootstraps were pinned when their refits came to run on the standardised design
(centred and scaled columns, a ridge relative to them): against the refit on the raw design their
MSEs moved by up to 5e-7 relative (the ridge and the refit's stopping point), and when every sampled
area is in the population they kept the bits they had before sampled areas outside it entered the
refits.

The front-end EBP cases (Box-Cox with an estimated and a fixed lambda, its model fitted in the
simulation's units, a custom indicator among the built-ins) pin the estimates, bootstrap MSEs and
the reported fit of a whole call.
"""

import hashlib
import platform
import sys

import numpy as np
import polars as pl
import pytest

from kem_sae import UnitLevel, _core
from kem_sae.kernels.mse.bootstrap_area import mse_bootstrap_area_fh
from kem_sae.kernels.mse.bootstrap_unit import (
    _mse_bootstrap_ebp_ragged,
    mse_bootstrap_bhf,
)
from kem_sae.kernels.optimization.lmm import fit_lmm_ml, fit_lmm_reml

PINNED = {
    "bhf bootstrap": "01b371c1072a3b64",
    "ebp bootstrap": "6e3d02a655de9a1d",
    "bootstrap REML": "8b93b08854e16e78",
    "bootstrap ML": "4517139596076775",
    "fit_lmm_reml n=5000": "9689f05423ade1ae",
    "fit_lmm_ml n=5000": "c180e1b930f80a97",
    "fit_lmm_reml n=150000": "07987d14c39712cd",
    "fit_lmm_ml n=150000": "ed4feb86afe646d6",
    "ebp boxcox estimated": "fea70df00b7e55c1",
    "ebp boxcox 0.5": "e8394e7ed35456f8",
}
REFERENCE_PLATFORM = sys.platform == "linux" and platform.machine() == "x86_64"


def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(np.asarray(a, dtype=np.float64)).tobytes())
    return h.hexdigest()[:16]


def bootstrap(method):
    rng = np.random.default_rng(5)
    m = 60
    X = np.column_stack([np.ones(m), rng.normal(size=(m, 2))])
    D = rng.uniform(0.3, 1.5, m)
    mse = mse_bootstrap_area_fh(X, D, np.array([1.0, 0.4, -0.2]), 0.7, method, 300, _core.prng_key(11),
                                batch_size=37, progress_bar=False)
    return digest(mse)


def unit_fit(fit, n):
    # 150,000 units are several chunks, so the statistics are gathered on the pool.
    rng = np.random.default_rng(9)
    areas = 40
    area = np.sort(rng.integers(0, areas, n))
    X = np.column_stack([np.ones(n), rng.normal(size=(n, 3))])
    y = X @ [1.0, 0.5, -0.2, 0.1] + 0.6 * rng.normal(size=areas)[area] + rng.normal(size=n)
    r = fit(np.array([-0.5, -0.5]), X, y, area, areas)
    return digest(r.params, r.hessian_inv, r.fun)


def unit_problem():
    """Six sampled areas of 2 to 5 units, the fourth outside the population of nine areas."""
    rng = np.random.default_rng(0)
    m, n_max, p, P = 6, 5, 3, 9
    X = np.zeros((m, n_max, p))
    mask = np.zeros((m, n_max))
    for i in range(m):
        k = 2 + i % 4
        mask[i, :k] = 1.0
        X[i, :k, 0] = 1.0
        X[i, :k, 1:] = rng.normal(size=(k, p - 1))
    X_pop_means = np.column_stack([np.ones(P), rng.normal(size=(P, p - 1))])
    N = rng.integers(10, 30, P).astype(float)
    idx = np.array([0, 2, 3, -1, 6, 8])
    sizes = rng.integers(3, 12, P)
    offsets = np.concatenate([[0], np.cumsum(sizes)])
    X_pop = np.column_stack([np.ones(offsets[-1]), rng.normal(size=(offsets[-1], p - 1))])
    return X, mask, X_pop_means, N, idx, X_pop, offsets, np.array([1.0, 0.5, -0.3])


def bhf_bootstrap():
    X, mask, X_pop_means, N, idx, _, _, beta = unit_problem()
    return digest(mse_bootstrap_bhf(_core.prng_key(5), 50, X, mask, X_pop_means, N, idx, beta, 0.7, 1.1,
                                    batch_size=7, progress_bar=False))


def ebp_bootstrap():
    X, mask, _, _, idx, X_pop, offsets, beta = unit_problem()
    res = _mse_bootstrap_ebp_ragged(_core.prng_key(8), 20, 10, X, mask, X_pop, offsets, idx, beta, 0.7, 0.9, 0.0,
                                    0.0, 1.5, ["mean", "headcount", "gini"], batch_size=7, progress_bar=False,
                                    transformation="log")
    return digest(*[res[k] for k in sorted(res)])


def _richest_unit(y, mask, N_i, threshold):
    return np.where(mask > 0, y, -np.inf).max(axis=1)


def ebp_front_end(**kw):
    """Ten sampled areas of 6 to 15 units in a population of 12 areas of 40 to 150 units."""
    rng = np.random.default_rng(11)
    n_i, N_i = rng.integers(6, 16, 10), rng.integers(40, 151, 12)

    def frame(sizes):
        area = np.repeat(np.arange(sizes.size), sizes)
        x = rng.uniform(0.0, 3.0, area.size)
        u = rng.normal(0.0, 0.3, sizes.size)[area]
        return pl.DataFrame({"a": area, "x": x, "y": np.exp(7.0 + 0.4 * x + u + rng.normal(0.0, 0.5, area.size))})

    smp, pop = frame(n_i), frame(N_i).drop("y")
    res = UnitLevel(smp).ebp("y", x="x", area="a", pop_data=pop, threshold=1500.0, n_mc=30, n_reps=6, rstate=4,
                             indicators=["mean", "median", "headcount", "gini", "qsr", _richest_unit], **kw)
    pred, fixed = res.to_polars("predictions"), res.to_polars("fixed")
    return digest(pred["pred"], pred["mse"], fixed["est"], fixed["se"], res.stats.sigma_u, res.stats.sigma_e,
                  res.stats.log_likelihood)


CASES = {
    "bhf bootstrap": bhf_bootstrap,
    "ebp bootstrap": ebp_bootstrap,
    "bootstrap REML": lambda: bootstrap("REML"),
    "bootstrap ML": lambda: bootstrap("ML"),
    "fit_lmm_reml n=5000": lambda: unit_fit(fit_lmm_reml, 5_000),
    "fit_lmm_ml n=5000": lambda: unit_fit(fit_lmm_ml, 5_000),
    "fit_lmm_reml n=150000": lambda: unit_fit(fit_lmm_reml, 150_000),
    "fit_lmm_ml n=150000": lambda: unit_fit(fit_lmm_ml, 150_000),
    "ebp boxcox estimated": ebp_front_end,
    "ebp boxcox 0.5": lambda: ebp_front_end(boxcox_param=0.5),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_same_bits_as_before_for_one_and_all_threads(case):
    try:
        got = []
        for threads in (1, 0):
            _core.set_num_threads(threads)
            got.append(CASES[case]())
    finally:
        _core.set_num_threads(0)
    assert got[0] == got[1]
    if REFERENCE_PLATFORM:
        assert got[0] == PINNED[case]
