import math

import numpy as np
import pytest

from kem_sae import _core
from kem_sae.kernels.optimization.lmm import fit_lmm_reml
from kem_sae.kernels.transformations.boxcox import (
    TRANSFORMS,
    boxcox_log_jacobian,
    boxcox_transform,
    boxcox_transform_positive,
    inverse_boxcox_transform,
    inverse_transform,
)
from kem_sae.kernels.transformations.estimation import BoxCoxLambdaError, estimate_boxcox_lambda

LOG_FLOOR = math.log(1e-6)  # -13.815510557964274


# ---- the transformation family ----------------------------------------------------------------


@pytest.mark.parametrize(
    "lmbda, y, expected",
    [
        (0.0, [1.0, math.e, 0.5], [0.0, 1.0, math.log(0.5)]),
        (5e-5, [2.0], [math.log(2.0)]),  # inside the logarithmic band
        (-1e-7, [2.0], [math.log(2.0)]),  # tiny negative: band too, divisor +1e-6 unused
        (1e-4, [2.0], [(2.0**1e-4 - 1.0) / 1e-4]),  # band test is strict: power formula
        (0.0, [0.0, -3.0], [LOG_FLOOR, LOG_FLOOR]),  # floored at 1e-6
        (1.0, [0.0, -3.0], [-0.999999, -0.999999]),
        (0.5, [4.0], [2.0]),
        (-1.0, [2.0], [0.5]),
    ],
)
def test_forward_values(lmbda, y, expected):
    np.testing.assert_allclose(boxcox_transform(np.array(y), lmbda), expected, rtol=1e-15, atol=1e-15)


@pytest.mark.parametrize(
    "lmbda, z, expected",
    [
        (0.5, [2.0, -2.0, -3.0], [4.0, np.nan, np.nan]),  # base 2, exactly 0, negative
        (0.0, [0.0, 1.0], [1.0, math.e]),
        (5e-5, [1.0], [math.e]),
        (-1e-7, [1.0], [math.e]),
        (-0.5, [1.0], [4.0]),  # (1 - 0.5)^-2
    ],
)
def test_inverse_values(lmbda, z, expected):
    out = boxcox_transform(np.array(z), lmbda, inverse=True)
    np.testing.assert_allclose(out, expected, rtol=1e-15)
    np.testing.assert_array_equal(inverse_boxcox_transform(np.array(z), lmbda), out)
    np.testing.assert_array_equal(inverse_transform(np.array(z), lmbda), out)


@pytest.mark.parametrize("lmbda", [-2.0, -0.7, -1e-7, 0.0, 5e-5, 1e-4, 0.3, 1.0, 2.0])
@pytest.mark.parametrize("dtype, low, rtol", [(np.float64, 1e-3, 1e-9), (np.float32, 0.1, 2e-3)])
def test_forward_then_inverse_returns_the_input(lmbda, dtype, low, rtol):
    # The round trip is as good as y^lambda - 1 is representable: the rounding of y^lambda
    # relative to |y^lambda - 1| comes back through the inverse. float64 on [1e-3, 1e3]:
    # y^lambda down to 1e-6 at lambda = +-2 (1e-10) and a 1/|lambda| = 1e4 amplification at the
    # band edge (~1e-12). float32 on [0.1, 10]: eps 6e-8 against y^1e-4 - 1 ~ 1e-5 (6e-4).
    y = np.geomspace(low, 1.0 / low, 60).astype(dtype).reshape(6, 10)
    z = boxcox_transform(y, lmbda)
    back = boxcox_transform(z, lmbda, inverse=True)
    assert z.dtype == dtype and back.dtype == dtype and back.shape == y.shape
    np.testing.assert_allclose(back, y, rtol=rtol)


@pytest.mark.parametrize("lmbda", [-2.0, -0.3, 5e-5, 0.0, 0.4, 2.0])
def test_positive_outcome_is_transformed_without_the_floor(lmbda):
    # Values from 1e-14 to 1e2: equal to boxcox_transform from the floor up, the closed form below.
    y = np.geomspace(1e-14, 1e2, 33).reshape(3, 11)
    z = boxcox_transform_positive(y, lmbda)
    above = y >= 1e-6
    np.testing.assert_array_equal(z[above], boxcox_transform(y, lmbda)[above])
    closed = np.log(y) if abs(lmbda) < 1e-4 else (y**lmbda - 1.0) / lmbda
    np.testing.assert_allclose(z, closed, rtol=1e-13)
    if lmbda < 1.0:  # (at lambda = 2, y^2 - 1 rounds to -1 below 1e-8: nothing left to invert)
        np.testing.assert_allclose(boxcox_transform(z, lmbda, inverse=True), y, rtol=1e-9)
    assert boxcox_transform_positive(y.astype(np.float32), lmbda).dtype == np.float32


@pytest.mark.parametrize("bad", [0.0, -1.0, np.nan])
def test_positive_transform_refuses_other_values(bad):
    with pytest.raises(ValueError, match=f"^boxcox_transform_positive: y must be positive, got {bad}$"):
        boxcox_transform_positive(np.array([2.0, bad]), 0.5)


def test_nan_and_shapes_pass_through():
    y = np.array([[np.nan, 2.0], [3.0, 0.0]])
    z = boxcox_transform(y, 0.5)
    assert z.shape == (2, 2) and np.isnan(z[0, 0]) and z[1, 1] == (math.sqrt(1e-6) - 1) / 0.5
    assert boxcox_transform(2.0, 0.0).shape == ()
    assert np.isnan(boxcox_transform(np.array([np.nan]), 1.0, inverse=True)[0])


def test_inverse_transform_kinds():
    z = np.array([[0.5, -1.0], [2.0, 3.0]])
    np.testing.assert_array_equal(inverse_transform(z, 0.7, "none"), z)
    np.testing.assert_allclose(inverse_transform(z, 0.7, "log"), np.exp(z), rtol=1e-15)
    np.testing.assert_allclose(inverse_transform(z.astype(np.float32), 0.7, "log"), np.exp(z), rtol=1e-6)
    for kind in ["BoxCox", "box-cox", " boxcox", "LOG", None]:
        with pytest.raises(ValueError) as err:
            inverse_transform(z, 0.7, kind)
        assert str(err.value) == f"unknown transformation {kind!r}; expected one of {TRANSFORMS}"
    assert TRANSFORMS == ("boxcox", "log", "none")


def test_log_jacobian():
    y = np.array([[0.5, 2.0], [0.0, 7.0]])
    assert boxcox_log_jacobian(y, 1.0) == 0.0
    expected = (0.3 - 1.0) * (math.log(0.5) + math.log(2.0) + LOG_FLOOR + math.log(7.0))
    np.testing.assert_allclose(boxcox_log_jacobian(y, 0.3), expected, rtol=1e-15)
    assert isinstance(boxcox_log_jacobian(y.astype(np.float32), 0.3), np.float32)


def test_bad_lambda_raises_value_error():
    with pytest.raises(ValueError, match="lmbda must be a scalar"):
        boxcox_transform(np.ones(3), np.array([0.1, 0.2]))
    with pytest.raises(ValueError, match="lmbda must be finite"):
        boxcox_transform(np.ones(3), np.nan)
    with pytest.raises(ValueError, match="lmbda must be finite"):
        boxcox_log_jacobian(np.ones(3), np.inf)


# ---- lambda estimation ------------------------------------------------------------------------


def _nested_sample(rng, n_areas=40, per_area=25):
    area = np.repeat(np.arange(n_areas), per_area)
    X = np.column_stack([np.ones(area.size), rng.normal(size=area.size)])
    eta = 0.5 * X[:, 1] + 0.4 * rng.normal(size=n_areas)[area] + 0.6 * rng.normal(size=area.size)
    return X, eta, area


def test_lambda_near_zero_on_log_normal_and_near_one_on_normal_data():
    rng = np.random.default_rng(20)
    X, eta, area = _nested_sample(rng)
    # 1000 units; over 30 seeds the estimates had standard deviations 0.03 (log-normal) and
    # 0.10 (normal, mean 4, sd 0.9): the bounds are 5 and 3.5 of them.
    lam_log = estimate_boxcox_lambda(X, np.exp(1.0 + eta), area, 40)
    assert isinstance(lam_log, float) and abs(lam_log) < 0.15
    lam_lin = estimate_boxcox_lambda(X, 4.0 + eta, area, 40)
    assert abs(lam_lin - 1.0) < 0.35


def test_trial_objective_matches_its_definition():
    rng = np.random.default_rng(21)
    X, eta, area = _nested_sample(rng, n_areas=15, per_area=10)
    y = np.exp(eta)
    design = _core.NestedErrorDesign(X, area.astype(np.int64), 15)
    for lmbda in (-0.6, 0.0, 1.0):
        objective, success, fun, scale, log_jac = _core.boxcox_profile_trial(design, y, lmbda, 1e-4, 100)
        yt = boxcox_transform(y, lmbda)
        fit = fit_lmm_reml(np.array([-0.5, -0.5]), X, (yt - yt.mean()) / yt.std(), area, 15, compute_hessian=False)
        assert success and bool(fit.success)
        np.testing.assert_allclose(scale, yt.std(), rtol=1e-12)
        np.testing.assert_allclose(fun, fit.fun, rtol=1e-10)
        expected = -(-0.5 * fit.fun - y.size * math.log(yt.std()) + (lmbda - 1.0) * np.log(y).sum())
        np.testing.assert_allclose(objective, expected, rtol=1e-10)
    # lambda = 1 on a constant outcome: zero spread, so scale 1 and no log-scale term.
    _, _, _, scale, log_jac = _core.boxcox_profile_trial(design, np.full(y.size, 3.0), 1.0, 1e-4, 100)
    assert scale == 1.0 and log_jac == 0.0


def test_failed_trials_score_the_penalty_and_all_failing_raises():
    rng = np.random.default_rng(22)
    X, eta, area = _nested_sample(rng, n_areas=10, per_area=8)
    # One area: the area variance is not identified, so no trial fit reports success.
    one = np.zeros_like(area)
    design = _core.NestedErrorDesign(X, one.astype(np.int64), 1)
    objective, success, *_ = _core.boxcox_profile_trial(design, np.exp(eta), 0.5, 1e-4, 100)
    assert objective == 1e12 and not success
    with pytest.raises(BoxCoxLambdaError, match="did not converge for any trial lambda"):
        estimate_boxcox_lambda(X, np.exp(eta), one, 1)
    # Covariates in units whose cross-products would overflow are standardised first: fitted.
    objective, success, *_ = _core.boxcox_profile_trial(
        _core.NestedErrorDesign(X * 1e160, area.astype(np.int64), 10), np.exp(eta), 0.5, 1e-4, 100)
    assert success and objective < 1e12
    assert issubclass(BoxCoxLambdaError, RuntimeError)


def test_estimation_rejects_bad_input():
    rng = np.random.default_rng(23)
    X, eta, area = _nested_sample(rng, n_areas=5, per_area=4)
    y = np.exp(eta)
    with pytest.raises(ValueError, match=r"area_indices\[16\] = 4 lies outside 0 .. n_areas - 1 = 3"):
        estimate_boxcox_lambda(X, y, area, 4)
    y_nan = y.copy()
    y_nan[3] = np.nan
    with pytest.raises(ValueError, match="y_raw contains NaN"):
        estimate_boxcox_lambda(X, y_nan, area, 5)
    with pytest.raises(ValueError, match="y_raw has 19 entries"):
        estimate_boxcox_lambda(X, y[:-1], area, 5)
