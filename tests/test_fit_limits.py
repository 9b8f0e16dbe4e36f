"""tol and max_iter: the same rules and the same behaviour for the Fay-Herriot and nested-error fits.

tol is finite and >= 0 (0 asks for an exact zero gradient: the runs stop at their iteration
limit or when the line search can make no progress, and success rests on the fits' own
gradient test); max_iter is an integer >= 0 (0 makes no iteration, so the start is judged as
it is: status 1, the start returned, success only if the start passes the gradient test).
"""

import numpy as np
import pytest

from kem_sae.kernels.optimization.fh import fit_fay_herriot_ml, fit_fay_herriot_reml
from kem_sae.kernels.optimization.lmm import fit_lmm_ml, fit_lmm_reml


def _fh_problem():
    rng = np.random.default_rng(21)
    m = 40
    X = np.column_stack([np.ones(m), rng.normal(size=m)])
    D = rng.uniform(0.5, 1.5, m)
    y = X @ [1.0, 0.5] + rng.normal(size=m) * 0.8 + rng.normal(size=m) * np.sqrt(D)
    return X, y, D


def _unit_problem():
    rng = np.random.default_rng(22)
    area = np.repeat(np.arange(15), 8)
    X = np.column_stack([np.ones(area.size), rng.normal(size=area.size)])
    y = X @ [2.0, -1.0] + 0.7 * rng.normal(size=15)[area] + rng.normal(size=area.size)
    return X, y, area


FH_X, FH_Y, FH_D = _fh_problem()
NE_X, NE_Y, NE_AREA = _unit_problem()

# Each fit as (start, tol, max_iter) -> (variance parameters, success, status).
FITS = {
    "fh REML": (lambda t0, **kw: fit_fay_herriot_reml(t0, FH_X, FH_Y, FH_D, **kw), np.array([0.0])),
    "fh ML": (lambda t0, **kw: fit_fay_herriot_ml(t0, FH_X, FH_Y, FH_D, **kw), np.array([0.0])),
    "lmm REML": (lambda t0, **kw: fit_lmm_reml(t0, NE_X, NE_Y, NE_AREA, 15, **kw), np.array([-0.5, -0.5])),
    "lmm ML": (lambda t0, **kw: fit_lmm_ml(t0, NE_X, NE_Y, NE_AREA, 15, **kw), np.array([-0.5, -0.5])),
}


def _theta(name, r):
    return np.asarray(r.params)[-1:] if name.startswith("fh") else np.asarray(r.params)[-2:]


@pytest.mark.parametrize("name", sorted(FITS))
def test_tol_zero_reaches_the_same_optimum(name):
    fit, start = FITS[name]
    default = fit(start)
    exact = fit(start, tol=0.0)
    assert bool(default.success) and bool(exact.success)
    np.testing.assert_allclose(_theta(name, exact), _theta(name, default), atol=1e-4)


@pytest.mark.parametrize("name", sorted(FITS))
def test_max_iter_zero_judges_the_start(name):
    fit, start = FITS[name]
    far = start + 3.0  # far from the optimum: the gradient test fails there
    r = fit(far, max_iter=0)
    assert int(r.message) == 1 and not bool(r.success)
    np.testing.assert_array_equal(_theta(name, r), far)
    # started at the optimum, no iteration is needed: success
    opt = _theta(name, fit(start, tol=0.0))
    assert bool(fit(np.r_[np.zeros(0), opt], max_iter=0).success)


@pytest.mark.parametrize("name", sorted(FITS))
@pytest.mark.parametrize(
    "kw, error, match",
    [
        (dict(tol=-1e-9), ValueError, "tol must be finite and at least 0, got"),
        (dict(tol=np.inf), ValueError, "tol must be finite and at least 0, got"),
        (dict(tol=np.nan), ValueError, "tol must be finite and at least 0, got"),
        (dict(tol="0.1"), TypeError, "tol must be a real scalar"),
        (dict(max_iter=-1), ValueError, r"max_iter must be an integer in \[0, 2147483647\], got -1"),
        (dict(max_iter=2**31), ValueError, r"max_iter must be an integer in \[0, 2147483647\]"),
        (dict(max_iter=10.0), TypeError, "max_iter must be an integer"),
        (dict(max_iter=True), TypeError, "max_iter must be an integer"),
    ],
)
def test_the_same_rules_for_every_fit(name, kw, error, match):
    fit, start = FITS[name]
    with pytest.raises(error, match=match):
        fit(start, **kw)
