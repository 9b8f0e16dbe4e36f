"""Numerical robustness: results that must not depend on the units, location or order of the data,
honest success flags, memory linear in the design, and clear errors for arguments a user can
realistically get wrong. Small simulated fixtures only.

Invariance tables (seeds x transformations) for the area-level front end:
  affine change a + b x of a covariate, |a| up to 1e6 sd(x), b from 1e-8 to 1e8   EBLUPs to 1e-6
  joint scaling y c, D c^2 for c from 1e-150 to 1e150                            EBLUPs, MSEs to 1e-9
  a permutation of the rows                                                      per area to 1e-10
and for the nested-error fit: data in their own units against the same data standardised, 1e-6;
for the unit-level MSEs (analytical, BHF and EBP bootstrap) a covariate shifted by 1e3 to 1e6 of
its spread, 1e-4 per area (1e-2 at 1e9 for the analytical MSE, which must stay positive);
for the EBP: the outcome in units 10^k, k from -12 to 12: Box-Cox lambda and the fit to 1e-8; for
lambda -2, 0.5, 2, estimated, and the logarithm: estimates to 1e-6, their MSEs to 2e-6 pred rmse,
the reported fit (mapped to the caller's units) to 1e-6; the Gini and QSR of every transformation
for k from -16 to 16, to 1e-6.
"""

import logging
import math
import sys

import numpy as np
import polars as pl
import pytest
from kem import Cat, ModelError

from conftest import run_python
from kem_sae import AreaLevel, UnitLevel, _core
from kem_sae.kernels.mse import bootstrap_unit
from kem_sae.kernels.optimization.fh import fit_fay_herriot_ml, fit_fay_herriot_reml
from kem_sae.kernels.optimization.lmm import evaluate_lmm_stats, fit_lmm_ml, fit_lmm_reml
from kem_sae.kernels.transformations.boxcox import boxcox_log_jacobian
from kem_sae.kernels.transformations.estimation import estimate_boxcox_lambda
from reference import fay_herriot as fh_ref

SEEDS = [0, 1, 2]


def area_frame(seed, m=30):
    """Thirty areas, two covariates N(0, 1), slopes 1.145 and -0.6, sigma_u 0.6, D in [0.3, 1]."""
    rng = np.random.default_rng(seed)
    x1, x2 = rng.normal(size=m), rng.normal(size=m)
    D = rng.uniform(0.3, 1.0, m)
    y = 5.0 + 1.145 * x1 - 0.6 * x2 + 0.6 * rng.normal(size=m) + np.sqrt(D) * rng.normal(size=m)
    return pl.DataFrame({"area": np.arange(m), "y": y, "x1": x1, "x2": x2, "D": D})


def fit_area(frame, **kw):
    args = dict(x=["x1", "x2"], area="area", variance="D")
    args.update(kw)
    return AreaLevel(frame).fh("y", **args)


def by_area(result, field="pred"):
    return np.array([getattr(p, field) for p in sorted(result.prediction, key=lambda p: p.area)])


# ---- 1: affine changes of a covariate ---------------------------------------------------------


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("column", ["x1", "x2"])
@pytest.mark.parametrize(
    "shift, factor",
    [(1e4, 1.0), (1e5, 1.0), (-1e6, 1.0), (0.0, 1e-8), (0.0, 1e8), (2015.0, 0.5), (1e6, -1e-8), (-3e5, 1e8)],
)
def test_eblups_are_invariant_under_an_affine_change_of_a_covariate(seed, column, shift, factor):
    # x -> b (x + a) with |a| up to 1e6 sd(x): the shift is measured in the spread of the
    # covariate as it enters (a shift of 1e14 spreads would leave no digit of the data). Before
    # the design was centred, x + 1e5 pulled the slope from 1.1 to 0.2 (the ridge decided the
    # answer) and x * 1e-8 gave 21.95 for 1.1e8.
    frame = area_frame(seed)
    base = fit_area(frame)
    sd = float(frame[column].std(ddof=0))
    moved = fit_area(frame.with_columns((factor * (pl.col(column) + shift * sd)).alias(column)))
    np.testing.assert_allclose(by_area(moved), by_area(base), rtol=1e-6)
    np.testing.assert_allclose(by_area(moved, "mse"), by_area(base, "mse"), rtol=1e-6)
    j = {"x1": 1, "x2": 2}[column]
    assert moved.fixed_effects[j].est * factor == pytest.approx(base.fixed_effects[j].est, rel=1e-6)
    assert moved.fixed_effects[j].se * abs(factor) == pytest.approx(base.fixed_effects[j].se, rel=1e-6)
    assert moved.stats.sigma_u == pytest.approx(base.stats.sigma_u, rel=1e-6)


def test_well_scaled_data_keep_their_values():
    # On a design that is already centred and scaled the centring changes nothing beyond the
    # rounding: the fit against a dense reference of the objective with the relative ridge.
    frame = area_frame(0).with_columns((pl.col(c) - pl.col(c).mean()) / pl.col(c).std(ddof=0) for c in ("x1", "x2"))
    res = fit_area(frame)
    X = np.column_stack([np.ones(30), frame["x1"].to_numpy(), frame["x2"].to_numpy()])
    y, D = frame["y"].to_numpy(), frame["D"].to_numpy()
    beta, _ = fh_ref.gls(np.log(res.stats.sigma_u), X, y, D)
    np.testing.assert_allclose([f.est for f in res.fixed_effects], beta, rtol=1e-9)


# ---- 3: the ridge is relative, results invariant to joint scaling of (y, D) -------------------


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_gls_equals_ols_when_every_sampling_variance_is_equal_and_large(method):
    # Equal D: V is a multiple of I and GLS is OLS. An absolute ridge of 1e-8 against
    # X'V^-1 X ~ 40 / 1e8 gave the intercept 4.503 for 4.817.
    rng = np.random.default_rng(4)
    X = np.column_stack([np.ones(40), rng.normal(size=40)])
    y = 4.8 + 0.3 * X[:, 1] + rng.normal(size=40)
    fit = fit_fay_herriot_reml if method == "REML" else fit_fay_herriot_ml
    r = fit(np.zeros(3), X, y, np.full(40, 1e8))
    np.testing.assert_allclose(r.params[:2], np.linalg.lstsq(X, y, rcond=None)[0], rtol=1e-9)


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("c", [1e-150, 1e-100, 1e-77, 1e-20, 1e20, 1e78, 1e100, 1e150])
def test_results_are_invariant_under_joint_scaling_of_outcome_and_variances(seed, c):
    # y -> c y, D -> c^2 D: EBLUPs and coefficients scale by c, MSEs by c^2. Before, MSEs were
    # inf or NaN beyond 1e78 and 5-17% low below 1e-76.
    frame = area_frame(seed)
    scaled = frame.with_columns(pl.col("y") * c, pl.col("D") * (c * c))
    for mse in ("analytical", "bootstrap"):
        base = fit_area(frame, mse=mse, n_reps=20, rstate=3)
        res = fit_area(scaled, mse=mse, n_reps=20, rstate=3)
        np.testing.assert_allclose(by_area(res) / c, by_area(base), rtol=1e-9)
        np.testing.assert_allclose(by_area(res, "mse") / c**2, by_area(base, "mse"), rtol=1e-9)
        np.testing.assert_allclose([f.est / c for f in res.fixed_effects], [f.est for f in base.fixed_effects],
                                   rtol=1e-9)
        assert res.stats.sigma_u / c == pytest.approx(base.stats.sigma_u, rel=1e-9)
        assert res.stats.log_likelihood == pytest.approx(base.stats.log_likelihood - 30 * math.log(c), rel=1e-9)


def test_an_outcome_whose_square_overflows_is_refused_clearly():
    # Before: "estimate_mse_prasad_rao: beta_cov contains NaN or infinite values".
    frame = area_frame(0).with_columns(pl.col("y") * 1e155)
    with pytest.raises(ModelError) as err:
        fit_area(frame)
    assert err.value.title == "Outcome out of range" and "Rescale the outcome" in err.value.detail


@pytest.mark.parametrize("seed", SEEDS)
def test_row_order_does_not_matter(seed):
    frame = area_frame(seed)
    base = fit_area(frame)
    shuffled = fit_area(frame.sample(fraction=1.0, shuffle=True, seed=seed))
    np.testing.assert_allclose(by_area(shuffled), by_area(base), rtol=1e-10)
    np.testing.assert_allclose(by_area(shuffled, "mse"), by_area(base, "mse"), rtol=1e-10)
    assert shuffled.stats.sigma_u == pytest.approx(base.stats.sigma_u, rel=1e-10)


# ---- 2: nested-error fits on data in their own units -------------------------------------------


def unit_data(seed, n_areas=25):
    """Incomes in euros (mean 2e4, sd 1e4) on a covariate in thousands with a large mean and one
    in small units; area effects of the same size as the unit errors."""
    rng = np.random.default_rng(seed)
    ni = rng.integers(4, 15, size=n_areas)
    area = np.repeat(np.arange(n_areas), ni)
    n = area.size
    x1 = 5e4 + 1e3 * rng.normal(size=n)
    x2 = 1e-4 * rng.normal(size=n)
    X = np.column_stack([np.ones(n), x1, x2])
    y = 2e4 + 3.0 * (x1 - 5e4) + 4e7 * x2 + 6e3 * rng.normal(size=n_areas)[area] + 8e3 * rng.normal(size=n)
    return X, y, area


def standardised(X, y):
    Xs = X.copy()
    Xs[:, 1:] = (X[:, 1:] - X[:, 1:].mean(axis=0)) / X[:, 1:].std(axis=0)
    return Xs, (y - y.mean()) / y.std()


@pytest.mark.parametrize("seed", SEEDS + [3])
@pytest.mark.parametrize("fit", [fit_lmm_reml, fit_lmm_ml])
def test_raw_and_standardised_fits_agree(seed, fit):
    # Before, the fit in euros stopped with sigma_u ~ 0.1 and success (the standardised fit:
    # ~5500, and a -2 log-likelihood lower by hundreds).
    X, y, area = unit_data(seed)
    method = "REML" if fit is fit_lmm_reml else "ML"
    raw = fit(np.array([-0.5, -0.5]), X, y, area, 25)
    Xs, ys = standardised(X, y)
    std = fit(np.array([-0.5, -0.5]), Xs, ys, area, 25)
    assert bool(raw.success) and bool(std.success)
    np.testing.assert_allclose(np.exp(raw.params[-2:]), np.exp(std.params[-2:]) * y.std(), rtol=1e-6)
    # Both ends evaluated on the raw data: the same coefficients and -2 log-likelihood.
    n2, beta, _ = evaluate_lmm_stats(std.params[-2:] + np.log(y.std()), X, y, area, 25, method)
    np.testing.assert_allclose(raw.params[:3], beta, rtol=1e-6)
    np.testing.assert_allclose(raw.fun, n2, rtol=1e-6)
    # the same data in units of 1e8 (before: log sigma_u = -466 with success)
    big = fit(np.array([-0.5, -0.5]), X, y * 1e8, area, 25)
    np.testing.assert_allclose(big.params[-2:], raw.params[-2:] + np.log(1e8), rtol=1e-6)


def _one_unit_per_area():
    rng = np.random.default_rng(6)
    return np.column_stack([np.ones(20), rng.normal(size=20)]), rng.normal(size=20), np.arange(20), 20


def _one_area():
    rng = np.random.default_rng(7)
    return np.column_stack([np.ones(20), rng.normal(size=20)]), rng.normal(size=20), np.zeros(20, int), 1


def _more_columns_than_units():
    rng = np.random.default_rng(8)
    return rng.normal(size=(4, 5)), rng.normal(size=4), np.array([0, 0, 1, 1]), 2


def _area_dummies_among_the_covariates():
    rng = np.random.default_rng(9)
    area = np.repeat(np.arange(5), 4)
    return np.column_stack([np.ones(20), np.eye(5)[area][:, 1:]]), rng.normal(size=20), area, 5


@pytest.mark.parametrize("fit", [fit_lmm_reml, fit_lmm_ml])
@pytest.mark.parametrize(
    "design", [_one_area, _more_columns_than_units, _one_unit_per_area, _area_dummies_among_the_covariates]
)
def test_a_variance_component_that_is_not_identified_is_no_success(fit, design):
    X, y, area, m = design()
    assert not bool(fit(np.array([-0.5, -0.5]), X, y, area, m).success)


def test_identified_designs_still_succeed():
    X, y, area = unit_data(0)
    assert bool(fit_lmm_reml(np.zeros(2), X, y, area, 25).success)
    # two areas, one of them with a single unit: both components identified
    rng = np.random.default_rng(10)
    area = np.r_[np.zeros(6, int), 1]
    assert bool(fit_lmm_reml(np.zeros(2), np.ones((7, 1)), rng.normal(size=7) + area, area, 2).success)


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_fay_herriot_without_residual_degrees_of_freedom_is_no_success(method):
    rng = np.random.default_rng(11)
    X = np.column_stack([np.ones(3), rng.normal(size=(3, 2))])
    fit = fit_fay_herriot_reml if method == "REML" else fit_fay_herriot_ml
    assert not bool(fit(np.zeros(4), X, rng.normal(size=3), np.ones(3)).success)
    assert bool(fit(np.zeros(4), np.vstack([X, X + 0.1]), rng.normal(size=6), np.ones(6)).success)


# ---- 4: Box-Cox log-Jacobian in single precision -----------------------------------------------


def test_single_precision_log_jacobian_is_summed_in_double():
    # Before: 1e7 values of 3 with lambda 2 gave 1.022e7 (summed in float32), not 1.0986e7.
    y = np.full(10**7, 3.0, np.float32)
    got = boxcox_log_jacobian(y, 2.0)
    assert got.dtype == np.float32
    assert float(got) == pytest.approx(1e7 * math.log(3.0), rel=1e-7)
    incomes = np.exp(np.random.default_rng(12).normal(10.0, 1.0, 10**6)).astype(np.float32)
    assert float(boxcox_log_jacobian(incomes, 0.3)) == pytest.approx(
        float(boxcox_log_jacobian(incomes.astype(np.float64), 0.3)), abs=1.0)  # float32 result: ulp 0.5 here


def survey(seed=1, m=8, n=10):
    """m areas of n units and a population of m + 1 areas of 12 units: a log-normal outcome
    (sigma_u 0.6, sigma_e 0.4 on the log scale) on two covariates."""
    rng = np.random.default_rng(seed)
    area = np.repeat(np.arange(m), n)
    x1, x2 = rng.normal(size=m * n), rng.uniform(0.0, 2.0, m * n)
    y = np.exp(2.0 + 0.5 * x1 - 0.2 * x2 + rng.normal(0.0, 0.6, m)[area] + rng.normal(0.0, 0.4, m * n))
    sample = pl.DataFrame({"area": area, "y": y, "x1": x1, "x2": x2})
    pa = np.repeat(np.arange(m + 1), 12)
    pop = pl.DataFrame({"area": pa, "x1": rng.normal(size=pa.size), "x2": rng.uniform(0.0, 2.0, pa.size)})
    return sample, pop


@pytest.mark.parametrize("seed", SEEDS)
def test_box_cox_lambda_does_not_depend_on_the_outcomes_unit(seed):
    # The profile likelihood with its Jacobian changes by a constant when y is rescaled. Before, the
    # search gave another lambda at 1e-6 (values floored at 1e-06) and none at all from 1e-9 down.
    sample, _ = survey(seed)
    X = np.column_stack([np.ones(sample.height), sample["x1"].to_numpy(), sample["x2"].to_numpy()])
    y, area = sample["y"].to_numpy(), sample["area"].to_numpy()
    base = estimate_boxcox_lambda(X, y, area, 8)
    for k in range(-12, 13):
        assert estimate_boxcox_lambda(X, y * 10.0**k, area, 8) == pytest.approx(base, abs=1e-8), k


def test_ebp_follows_the_outcomes_unit():
    # y -> c y with c = 10^k: the same lambda; sigma_u, sigma_e and the slopes scale by c^lambda;
    # means and medians by c (their MSEs by c^2), headcounts and gaps at the line c z stay. The fit
    # agrees to 1e-8. The Monte Carlo draws are single precision on the transformed scale, which in
    # the caller's units would carry the data in a share c^l of the magnitude of T(c y) =
    # c^l T(y) + T(c) (2e-5 apart at 10^-12); the simulation runs in units of a power of two near
    # the geometric mean instead, so the estimates agree to 1e-6 (1e-7 seen), and for an outcome
    # multiplied by a power of two to the rounding of the fit.
    sample, pop = survey(1)
    kw = dict(x=["x1", "x2"], area="area", pop_data=pop, indicators=["mean", "median", "headcount", "gap"],
              n_mc=40, n_reps=3, rstate=3)

    def fit(frame, line):
        return UnitLevel(frame)._ebp_model("y", ["x1", "x2"], "area", pop, "boxcox", None, (-2.0, 2.0), 0.0, ["mean"],
                                           line, 40, 0, False, 100, 1e-4, bootstrap_unit.INDICATOR_REGISTRY)

    ref, base = fit(sample, 8.0), UnitLevel(sample).ebp("y", threshold=8.0, **kw)
    for k in range(-12, 13):
        c = 10.0**k
        scaled = sample.with_columns(pl.col("y") * c)
        model = fit(scaled, 8.0 * c)
        assert model.est_lambda == pytest.approx(ref.est_lambda, abs=1e-8), k
        scale = c**model.est_lambda
        assert model.sigma_u / scale == pytest.approx(ref.sigma_u, rel=1e-8)
        assert model.sigma_e / scale == pytest.approx(ref.sigma_e, rel=1e-8)
        np.testing.assert_allclose(model.beta_hat[1:] / scale, ref.beta_hat[1:], rtol=1e-8)
        res = UnitLevel(scaled).ebp("y", threshold=8.0 * c, **kw)
        for p, q in zip(res.prediction, base.prediction):
            unit = c if p.indicator in ("Mean", "Median") else 1.0
            assert (p.area, p.indicator) == (q.area, q.indicator)
            assert p.pred / unit == pytest.approx(q.pred, rel=1e-6), (k, p.area, p.indicator)
            assert p.mse / unit**2 == pytest.approx(q.mse, rel=1e-5), (k, p.area, p.indicator)
    for k in (-40, 3, 30):
        c = 2.0**k
        res = UnitLevel(sample.with_columns(pl.col("y") * c)).ebp("y", threshold=8.0 * c, **kw)
        for p, q in zip(res.prediction, base.prediction):
            unit = c if p.indicator in ("Mean", "Median") else 1.0
            assert p.pred / unit == pytest.approx(q.pred, rel=1e-12), (k, p.area, p.indicator)
            assert p.mse / unit**2 == pytest.approx(q.mse, rel=1e-12), (k, p.area, p.indicator)


def unit_survey(lam0, seed=2, m=8, n=10):
    """m areas of n units and a population of m + 1 areas of 12 units whose Box-Cox transform with
    lam0 (the logarithm for lam0 = 0) follows the nested-error model around T(e^3), with a spread
    of about 11% of the outcome. Narrow enough that the simulated draws of every lambda used
    here keep clear of the edge of the inverse transform's domain, where a single-precision draw
    would lose its relative precision."""
    rng = np.random.default_rng(seed)
    area = np.repeat(np.arange(m), n)
    x1, x2 = rng.normal(size=m * n), rng.uniform(0.0, 2.0, m * n)
    eta = 0.09 * x1 - 0.03 * x2 + rng.normal(0.0, 0.05, m)[area] + rng.normal(0.0, 0.1, m * n)
    y = np.exp(3.0 + eta) if lam0 == 0 else (np.exp(3.0 * lam0) * (1.0 + lam0 * eta)) ** (1.0 / lam0)
    sample = pl.DataFrame({"area": area, "y": y, "x1": x1, "x2": x2})
    pa = np.repeat(np.arange(m + 1), 12)
    pop = pl.DataFrame({"area": pa, "x1": rng.normal(size=pa.size), "x2": rng.uniform(0.0, 2.0, pa.size)})
    return sample, pop


# (transformation, boxcox_param, lambda of the data); None estimates lambda (2, the bound, here).
UNIT_CASES = [("boxcox", -2.0, 0.0), ("boxcox", 0.5, 0.0), ("boxcox", 2.0, 0.0), ("boxcox", None, 2.0),
              ("log", None, 0.0)]
ALL_INDICATORS = ["mean", "median", "headcount", "gap", "severity", "gini", "qsr"]


def _ebp_in_units(sample, pop, transformation, lam, k, n_reps):
    # The poverty line above the median: the poor units of every area lie well below it, so the gap
    # and the severity are sums of sizeable differences, which the rounding of the single-precision
    # line (a different number in the simulation's units of each k) moves by its own size only.
    c = 10.0**k
    return UnitLevel(sample.with_columns(pl.col("y") * c)).ebp(
        "y", x=["x1", "x2"], area="area", pop_data=pop, transformation=transformation, boxcox_param=lam,
        indicators=ALL_INDICATORS, threshold=lambda y: 1.25 * float(np.median(y)), n_mc=20, n_reps=n_reps, rstate=3)


@pytest.mark.parametrize(("transformation", "lam", "lam0"), UNIT_CASES)
def test_ebp_estimates_do_not_depend_on_the_outcomes_unit(transformation, lam, lam0):
    # The outcome in units 10^k: means and medians / 10^k and every share agree with k = 0 to 1e-6;
    # the MSEs / 10^2k within what that allows to a mean of squared differences, 2e-6 pred rmse.
    # Before, the Box-Cox model was fitted to T(y) of the caller's units, which is -1 / lambda
    # plus a spread that double precision does not hold for y^lambda far below 1: medians moved by
    # 41% (lambda 2, y x 1e-9) and from one step further the fit refused y as a constant outcome.
    sample, pop = unit_survey(lam0)
    base = {0: _ebp_in_units(sample, pop, transformation, lam, 0, 0).prediction,
            3: _ebp_in_units(sample, pop, transformation, lam, 0, 3).prediction}
    for k, n_reps in [*((k, 0) for k in range(-12, 13)), *((k, 3) for k in (-12, -7, 5, 12))]:
        res = _ebp_in_units(sample, pop, transformation, lam, k, n_reps)
        for p, q in zip(res.prediction, base[n_reps]):
            unit = 10.0**k if p.indicator in ("Mean", "Median") else 1.0
            assert (p.area, p.indicator) == (q.area, q.indicator)
            assert p.pred / unit == pytest.approx(q.pred, rel=1e-6), (k, p.area, p.indicator)
            if n_reps:
                tol = 2e-6 * abs(q.pred) * math.sqrt(q.mse) + 1e-12 * q.mse
                assert abs(p.mse / unit**2 - q.mse) <= tol, (k, p.area, p.indicator, p.mse / unit**2, q.mse)


def _model_in_units(sample, pop, transformation, lam, k):
    c = 10.0**k
    return UnitLevel(sample.with_columns(pl.col("y") * c))._ebp_model(
        "y", ["x1", "x2"], "area", pop, transformation, lam, (-2.0, 2.0), 0.0, ["mean"], 1.0, 10, 0, False, 100,
        1e-4, bootstrap_unit.INDICATOR_REGISTRY)


@pytest.mark.parametrize(("transformation", "lam", "lam0"), UNIT_CASES)
def test_reported_fit_follows_the_outcomes_unit(transformation, lam, lam0):
    # T(10^k y) = K T(y) + (K - 1) / lambda with K = 10^(k lambda) (log 10^k + log y for the log):
    # the reported fit of the model of T(y) in the caller's units has the standard deviations,
    # slopes and standard errors times K, the intercept mapped as the outcome, and a REML
    # -2 log-likelihood 2 (n - p) log K larger.
    sample, pop = unit_survey(lam0)
    ref = _model_in_units(sample, pop, transformation, lam, 0)
    n, p = ref.X_model.shape
    for k in range(-12, 13):
        model = _model_in_units(sample, pop, transformation, lam, k)
        if transformation == "log":
            K, shift, log_K = 1.0, k * math.log(10.0), 0.0
        else:
            assert model.est_lambda == pytest.approx(ref.est_lambda, abs=1e-8), k
            K, log_K = 10.0 ** (k * model.est_lambda), k * model.est_lambda * math.log(10.0)
            shift = (K - 1.0) / model.est_lambda
        assert model.sigma_u / K == pytest.approx(ref.sigma_u, rel=1e-6), k
        assert model.sigma_e / K == pytest.approx(ref.sigma_e, rel=1e-6), k
        np.testing.assert_allclose(model.beta_hat[1:] / K, ref.beta_hat[1:], rtol=1e-6)
        np.testing.assert_allclose(model.beta_se / K, ref.beta_se, rtol=1e-6)
        assert model.beta_hat[0] == pytest.approx(K * ref.beta_hat[0] + shift, rel=1e-6), k
        assert model.neg_2_ll - 2 * (n - p) * log_K == pytest.approx(ref.neg_2_ll, abs=1e-6), k


def _dense_reml(y, X, area, su, se):
    """REML -2 log-likelihood with 2 pi and the GLS coefficients with their standard errors, from
    the dense covariance V = se^2 I + su^2 Z Z'."""
    Z = (area[:, None] == np.unique(area)[None, :]).astype(float)
    V = se**2 * np.eye(y.size) + su**2 * Z @ Z.T
    Vi = np.linalg.inv(V)
    A = X.T @ Vi @ X
    beta = np.linalg.solve(A, X.T @ Vi @ y)
    r = y - X @ beta
    n, p = X.shape
    value = (n - p) * math.log(2 * math.pi) + np.linalg.slogdet(V)[1] + np.linalg.slogdet(A)[1] + r @ Vi @ r
    return value, beta, np.sqrt(np.diag(np.linalg.inv(A)))


@pytest.mark.parametrize("lam", [-0.7, 0.5, 1.5])
def test_reported_box_cox_fit_is_the_reml_fit_of_the_callers_transformed_outcome(lam):
    # The fit runs in units c = 2^5 here (y near e^3); what is reported is the REML fit of T(y)
    # itself, checked against a dense computation on T(y): the log-likelihood at the reported
    # standard deviations (a Jacobian of n instead of n - p would be 2 p |lam| log c off), the
    # coefficients and their errors there, and no higher log-likelihood nearby.
    sample, pop = unit_survey(0.0)
    res = _ebp_in_units(sample, pop, "boxcox", lam, 0, 0)
    y = sample["y"].to_numpy()
    X = np.column_stack([np.ones(sample.height), sample["x1"].to_numpy(), sample["x2"].to_numpy()])
    area = sample["area"].to_numpy()
    ty = (y**lam - 1.0) / lam
    su, se = res.stats.sigma_u, res.stats.sigma_e
    value, beta, beta_se = _dense_reml(ty, X, area, su, se)
    assert res.stats.log_likelihood == pytest.approx(-0.5 * value, rel=1e-8)
    np.testing.assert_allclose([f.est for f in res.fixed_effects], beta, rtol=1e-5)
    np.testing.assert_allclose([f.se for f in res.fixed_effects], beta_se, rtol=1e-5)
    for f_u, f_e in [(1.01, 1.0), (0.99, 1.0), (1.0, 1.01), (1.0, 0.99)]:
        assert _dense_reml(ty, X, area, su * f_u, se * f_e)[0] > value - 1e-9


@pytest.mark.parametrize("transformation", ["none", "log", "boxcox"])
def test_ebp_gini_and_qsr_do_not_depend_on_the_outcomes_unit(transformation):
    # y 10^k for k from -16 to 16: the same Gini and QSR (to 1e-6; MSEs to 2e-6 pred rmse). Without
    # a transformation the simulation draws the outcome in the caller's units, and the indicators'
    # guards were absolute: from 1e-9 down the QSR was 0 with MSE 0, and the Gini 0 at 1e-16. The
    # outcome is normal with a spread of 16%, so no draw comes near zero.
    rng = np.random.default_rng(5)
    area = np.repeat(np.arange(8), 10)
    x1, x2 = rng.normal(size=80), rng.uniform(0.0, 2.0, 80)
    y = 10.0 + x1 - 0.5 * x2 + rng.normal(0.0, 0.5, 8)[area] + rng.normal(0.0, 1.5, 80)
    sample = pl.DataFrame({"area": area, "y": y, "x1": x1, "x2": x2})
    pa = np.repeat(np.arange(9), 12)
    pop = pl.DataFrame({"area": pa, "x1": rng.normal(size=pa.size), "x2": rng.uniform(0.0, 2.0, pa.size)})

    def ebp(k, n_reps):
        return UnitLevel(sample.with_columns(pl.col("y") * 10.0**k)).ebp(
            "y", x=["x1", "x2"], area="area", pop_data=pop, transformation=transformation,
            indicators=["gini", "qsr"], threshold=lambda v: 0.6 * float(np.median(v)), n_mc=20, n_reps=n_reps,
            rstate=3).prediction

    base = {0: ebp(0, 0), 3: ebp(0, 3)}
    for k, n_reps in [*((k, 0) for k in range(-16, 17)), *((k, 3) for k in (-16, -9, -8, 8, 16))]:
        for p, q in zip(ebp(k, n_reps), base[n_reps]):
            assert p.pred == pytest.approx(q.pred, rel=1e-6), (k, p.area, p.indicator)
            if n_reps:
                assert abs(p.mse - q.mse) <= 2e-6 * q.pred * math.sqrt(q.mse), (k, p.area, p.indicator, p.mse, q.mse)


# ---- 5: memory linear in the design ------------------------------------------------------------


@pytest.mark.skipif(sys.platform != "linux", reason="address-space limit (RLIMIT_AS) is enforced on Linux only")
def test_fay_herriot_objective_memory_is_linear_in_the_design():
    # 1,001 columns over 1,200 areas: per-area outer products would take 1200 x 501501 doubles
    # (4.8 GB); the objective must run within a 1.5 GB address space and match a dense product.
    code = """
import resource
import numpy as np
from kem_sae import _core
resource.setrlimit(resource.RLIMIT_AS, (1536 * 2**20, resource.RLIM_INFINITY))
rng = np.random.default_rng(13)
X = np.column_stack([np.ones(1200), np.eye(1000)[rng.integers(0, 1000, 1200)]])
y = rng.normal(size=1200)
D = rng.uniform(0.5, 1.5, 1200)
value, d1, d2 = _core.fh_loss("REML", 0.2, X, y, D, 2)
s = np.exp(0.4)
W = 1 / (s + D)
A0 = X.T @ (W[:, None] * X)
A = A0 + np.diag(1e-8 / 1200 * np.diag(A0) + 1e-8 * (np.diag(A0) == 0))
beta = np.linalg.solve(A, X.T @ (W * y))
r = y - X @ beta
ref = 0.5 * ((1200 - 1001) * np.log(2 * np.pi) + np.sum(np.log(s + D)) + np.linalg.slogdet(A)[1] + np.sum(W * r * r))
print(abs(value - ref) / abs(ref), np.isfinite(d1) and np.isfinite(d2))
"""
    out = run_python(code)
    assert out.returncode == 0, out.stderr[-2000:]
    rel, finite = out.stdout.split()
    assert float(rel) < 1e-8 and finite == "True"  # log det of a 1001 x 1001 matrix summed two ways


# ---- 6: area identifiers ----------------------------------------------------------------------


def test_binary_area_identifiers_round_trip_and_objects_are_refused():
    frame = area_frame(1).with_columns(area=pl.Series([f"a{i}".encode() for i in range(30)], dtype=pl.Binary))
    res = fit_area(frame)
    preds = res.to_polars("predictions")
    assert preds.schema["area"] == pl.Binary
    assert frame.join(preds, on="area").height == 30  # before: base64 texts, no row matched
    objects = frame.with_columns(area=pl.Series([object() for _ in range(30)], dtype=pl.Object))
    with pytest.raises(TypeError, match="area column 'area' holds Python objects"):
        fit_area(objects)


def _missing_id(frame, value, row=3):
    """`frame` with its area column as floats and `value` (None or NaN) in row `row`."""
    area = pl.col("area").cast(pl.Float64)
    return frame.with_columns(pl.when(pl.int_range(pl.len()) == row).then(value).otherwise(area).alias("area"))


def _fit_with_missing_id(where, value, drop_nulls):
    if where == "fh":
        return fit_area(_missing_id(area_frame(0), value), drop_nulls=drop_nulls)
    sample, pop = survey(2)
    if where.endswith("sample"):
        sample = _missing_id(sample, value)
    else:
        pop = _missing_id(pop, value)
    model = UnitLevel(sample)
    if where.startswith("eblup"):
        return model.eblup("y", x=["x1", "x2"], area="area", pop_data=pop, drop_nulls=drop_nulls)
    return model.ebp("y", x=["x1", "x2"], area="area", pop_data=pop, drop_nulls=drop_nulls, threshold=8.0, n_mc=10,
                     n_reps=0, rstate=1)


@pytest.mark.parametrize("where", ["fh", "eblup sample", "eblup pop", "ebp sample", "ebp pop"])
def test_nan_in_a_float_area_column_is_a_missing_identifier(where):
    # Before: NaN became an area of its own (labelled nan, with a synthetic prediction), also with
    # drop_nulls=True, while a null in its place was dropped or refused.
    kept = _fit_with_missing_id(where, float("nan"), drop_nulls=True)
    ref = _fit_with_missing_id(where, None, drop_nulls=True)
    assert [(p.area, p.indicator, p.pred) for p in kept.prediction] == [
        (p.area, p.indicator, p.pred) for p in ref.prediction]
    assert all(p.area == p.area and p.area is not None for p in kept.prediction)
    assert kept.stats.n_obs == ref.stats.n_obs
    errors = []
    for value in (float("nan"), None):
        with pytest.raises(ModelError) as err:
            _fit_with_missing_id(where, value, drop_nulls=False)
        errors.append((err.value.title, err.value.detail))
    assert errors[0] == errors[1] and errors[0][0] == "Missing area identifiers"
    assert errors[0][1].startswith("1 row(s) of ")


# Every name the unit front ends give a column of their own, and names of the aggregates.
WORKING_NAMES = ["_kem_sae_area", "_kem_sae_area_label", "_kem_sae_N_i", "_kem_sae_n_i", "_kem_sae_y_bar_s",
                 "_kem_sae_size", "_kem_sae_x_0", "_kem_sae_x_1", "_kem_sae_smp_0", "_kem_sae_smp_1", "rows",
                 "area_nulls", "bad_0", "len", "value"]


@pytest.mark.parametrize("role", ["x1", "area", "y", "N"])
@pytest.mark.parametrize("name", WORKING_NAMES)
def test_a_callers_column_can_have_any_name(name, role):
    # Before: a covariate _kem_sae_smp_0 replaced the sample means by the population means (EBLUPs
    # moved by up to 1.5), an area column "len" failed with a DuplicateError and one named
    # _kem_sae_area_label came back labelled as text.
    sample, pop = survey(3)
    agg = pop.group_by("area").agg(pl.col("x1", "x2").mean(), N=pl.len())

    def fits(columns):
        def col(c):
            return columns.get(c, c)

        smp, micro, means = (f.rename(columns, strict=False) for f in (sample, pop, agg))
        kw = dict(x=[col("x1"), "x2"], area=col("area"), rstate=2)
        out = [UnitLevel(smp).eblup(col("y"), pop_data=micro, mse="bootstrap", n_reps=5, **kw),
               UnitLevel(smp).eblup(col("y"), pop_data=means, pop_size=col("N"), **kw)]
        if role != "N":
            out.append(UnitLevel(smp).ebp(col("y"), pop_data=micro, threshold=8.0, n_mc=10, n_reps=2, **kw))
        return out

    for got, ref in zip(fits({role: name}), fits({})):
        assert [(p.area, p.indicator, p.pred, p.mse) for p in got.prediction] == [
            (p.area, p.indicator, p.pred, p.mse) for p in ref.prediction]
        assert got._area_dtype == ref._area_dtype == pl.Int64
        assert [f.est for f in got.fixed_effects] == [f.est for f in ref.fixed_effects]


# ---- 7: categorical covariates after null removal ---------------------------------------------


def _categorical_frame():
    rng = np.random.default_rng(14)
    g = np.array(["a", "b", "c"] * 10, dtype=object)
    g[5] = "z"  # a level present only in a row that null removal drops
    y = 3.0 + (g == "b") + 0.5 * rng.normal(size=30)
    frame = pl.DataFrame({"area": np.arange(30), "y": y, "g": g.astype(str), "D": np.full(30, 0.5)})
    return frame.with_columns(y=pl.when(pl.col("area") == 5).then(None).otherwise(pl.col("y")))


def test_a_level_left_only_in_removed_rows_is_no_coefficient(caplog):
    # Before: a coefficient g_z of 0.0 with a standard error near 1e4.
    with caplog.at_level(logging.WARNING, logger="kem_sae.models.area"):
        res = AreaLevel(_categorical_frame()).fh("y", x=Cat("g"), area="area", variance="D", drop_nulls=True)
    assert [f.term for f in res.fixed_effects] == ["Intercept", "g_b", "g_c"]
    assert "['z'] occur only in rows removed for missing values" in caplog.text
    clean = _categorical_frame().filter(pl.col("area") != 5)
    ref = AreaLevel(clean).fh("y", x=Cat("g"), area="area", variance="D")
    np.testing.assert_allclose([f.est for f in res.fixed_effects], [f.est for f in ref.fixed_effects], rtol=1e-12)


def test_nan_in_a_float_categorical_column_is_missing():
    # Before: NaN became a level g_nan (and the reference level depended on the row order).
    frame = area_frame(2).with_columns(g=pl.Series([1.0, 2.0, 3.0] * 10)).with_columns(
        g=pl.when(pl.col("area") == 7).then(float("nan")).otherwise(pl.col("g")))
    res = fit_area(frame, x=["x1", Cat("g")], drop_nulls=True)
    assert [f.term for f in res.fixed_effects] == ["Intercept", "x1", "g_2.0", "g_3.0"]
    assert res.stats.n_obs == 29
    shuffled = fit_area(frame.reverse(), x=["x1", Cat("g")], drop_nulls=True)
    assert [f.est for f in shuffled.fixed_effects] == pytest.approx([f.est for f in res.fixed_effects], rel=1e-10)
    with pytest.raises(ModelError) as err:
        fit_area(frame, x=["x1", Cat("g")])
    assert err.value.title == "Input data contains NaNs"
    assert "Column 'g' (a categorical covariate) has 1 missing value" in err.value.detail


# ---- unclear errors made clear ------------------------------------------------------------------


def _frame_for_roles():
    frame = area_frame(3)
    return frame.with_columns(r=pl.Series([1, 2, 3] * 10), r_2=pl.col("x2"), var=pl.col("D"))


@pytest.mark.parametrize(
    "kw, error, match",
    [
        (dict(x="y"), ValueError, r"Column 'y' is passed as the outcome \(y\) and as a covariate \(x\)"),
        (dict(x=["x1", "x1"]), ValueError, r"Column 'x1' is passed as a covariate \(x\) twice"),
        (dict(area="D"), ValueError, r"Column 'D' is passed as the variances \(variance\) and as the area"),
        (dict(variance="y"), ValueError, r"Column 'y' is passed as the outcome \(y\) and as the variances"),
        (dict(x=[Cat("r"), "r_2"]), ValueError, "The covariate 'r_2' has the same name as the dummy column of "
                                                "categorical covariate 'r'"),
        (dict(x=["r_2", Cat("r")]), ValueError, "The dummy column of categorical covariate 'r' 'r_2' has the same"),
        (dict(x=pl.col("x1")), TypeError, "x must be a column name, a kem term .* got a Polars expression"),
        (dict(x=None), TypeError, r"x must be a column name, .* got None \(NoneType\)"),
        (dict(x=3), TypeError, r"x must be a column name, .* got 3 \(int\)"),
        (dict(x={"x1", "x2"}), TypeError, "a set has no order, pass a list"),
        (dict(x=["x1", 3]), TypeError, r"x must list column names or kem terms .* got 3 \(int\) in it"),
        (dict(y=None), TypeError, r"y \(the outcome\) must be the name of a column \(a text\), got None"),
        (dict(y=["y"]), TypeError, r"y \(the outcome\) must be the name of a column \(a text\), got \['y'\]"),
        (dict(variance=0.5), TypeError, r"variance \(the sampling variances\) must be the name of a column"),
        (dict(max_iter=10.7), TypeError, "max_iter must be an integer, got 10.7"),
        (dict(max_iter=2**40), ValueError, r"max_iter must be an integer in \[0, 2147483647\], got 1099511627776"),
        (dict(mse="bootstrap", n_reps=2**70), ValueError, "n_reps must be a positive integer"),
    ],
)
def test_arguments_a_user_can_get_wrong_are_named(kw, error, match):
    args = dict(y="y", x=["x1"], area="area", variance="D")
    args.update(kw)
    y = args.pop("y")
    model = AreaLevel(_frame_for_roles())
    with pytest.raises(error, match=match):
        model.fh(y, **args)
    assert model.fitted is None


@pytest.mark.parametrize(
    "method, kw, match",
    [
        ("eblup", dict(x=["x1", "x1"]), r"^Column 'x1' is passed as a covariate \(x\) twice; each column can enter"),
        ("ebp", dict(x=["x1", "x2", "x1"]), r"^Column 'x1' is passed as a covariate \(x\) twice"),
        ("eblup", dict(x=["x1", "y"]), r"^Column 'y' is passed as the outcome \(y\) and as a covariate \(x\)"),
        ("ebp", dict(x="y"), r"^Column 'y' is passed as the outcome \(y\) and as a covariate \(x\)"),
        ("eblup", dict(x=["area"]), r"^Column 'area' is passed as the area \(area\) and as a covariate \(x\)"),
        ("ebp", dict(x=["x1", Cat("area")]), r"^Column 'area' is passed as the area \(area\) and as a covariate"),
        ("eblup", dict(x=["x1", "N"], pop_size="N"),
         r"^Column 'N' is passed as the population sizes \(pop_size\) and as a covariate \(x\)"),
        ("eblup", dict(pop_size="area"),
         r"^Column 'area' is passed as the area \(area\) and as the population sizes \(pop_size\); each role needs"),
        ("ebp", dict(area="y"), r"^Column 'y' is passed as the outcome \(y\) and as the area \(area\); each role"),
        ("eblup", dict(x=[Cat("r"), "r_2"]),
         "^The covariate 'r_2' has the same name as the dummy column of categorical covariate 'r'"),
        ("ebp", dict(x=["r_2", Cat("r")]),
         "^The dummy column of categorical covariate 'r' 'r_2' has the same name as column 'r_2'"),
    ],
)
def test_a_column_in_two_roles_is_named_by_the_unit_front_ends(method, kw, match):
    # Before: a raw Polars DuplicateError ("projections contained duplicate output name").
    sample, pop = survey(4)
    sample, pop = (f.with_columns(r=pl.int_range(pl.len()) % 3 + 1, r_2=pl.col("x2"), N=pl.lit(12))
                   for f in (sample, pop))
    args = dict(x=["x1", "x2"], area="area", pop_data=pop, **({"threshold": 8.0} if method == "ebp" else {}))
    args.update(kw)
    with pytest.raises(ValueError, match=match):
        getattr(UnitLevel(sample), method)("y", **args)


def test_a_column_named_like_a_regular_expression_is_taken_literally():
    # pl.col("^x.*$") would select every column starting with x.
    frame = area_frame(4).rename({"x1": "^x.*$"})
    res = fit_area(frame, x=["^x.*$", "x2"])
    ref = fit_area(area_frame(4))
    assert [f.term for f in res.fixed_effects] == ["Intercept", "^x.*$", "x2"]
    np.testing.assert_allclose(by_area(res), by_area(ref), rtol=1e-12)
    frame = frame.with_columns(g=pl.Series([1, 2] * 15)).rename({"g": "^g$"})
    assert [f.term for f in fit_area(frame, x=[Cat("^g$")]).fixed_effects] == ["Intercept", "^g$_2"]


@pytest.mark.parametrize(
    "y, match",
    [
        (np.r_[-1.0, np.ones(11) * 2.0], "y_raw must be positive for the Box-Cox transform; its smallest value is -1.0"),
        (np.r_[0.0, np.ones(11) * 2.0], "y_raw must be positive for the Box-Cox transform; its smallest value is 0.0"),
        (np.full(12, 4.0), r"y_raw is constant \(every value is 4.0\)"),
    ],
)
def test_box_cox_lambda_of_a_non_positive_or_constant_outcome_is_refused(y, match):
    # Before: "the REML fit did not converge for any trial lambda".
    X = np.column_stack([np.ones(12), np.arange(12.0)])
    with pytest.raises(ValueError, match="estimate_boxcox_lambda: " + match):
        estimate_boxcox_lambda(X, y, np.repeat(np.arange(3), 4), 3)


def test_negative_standard_deviations_are_refused_by_the_unit_prediction():
    from kem_sae.kernels.prediction import predict_unit_eblup

    X, y, area = np.ones((4, 1)), np.arange(4.0), np.array([0, 0, 1, 1])
    for su, se in ((-1.0, 1.0), (1.0, -1.0)):
        with pytest.raises(ValueError, match="must be finite and at least 0"):
            predict_unit_eblup(X, y, np.zeros(1), su, se, area, 2)
    assert _core.predict_unit_eblup(X, y, np.zeros(1), 0.0, 0.0, area, 2)[0].tolist() == [0.0, 0.0]


def _unit_mses(shift):
    """Analytical and bootstrap MSEs of eblup and the bootstrap MSEs of ebp on a survey of 8 areas x
    6 units whose covariate (sd 1) is shifted by `shift`, in the sample and the population."""
    rng = np.random.default_rng(3)
    area = np.repeat(np.arange(8), 6)
    x = rng.normal(size=48)
    y = np.exp(1.0 + 0.3 * x + 0.4 * rng.normal(size=8)[area] + 0.4 * rng.normal(size=48))
    smp = pl.DataFrame({"a": area, "x": x + shift, "y": y})
    pop = pl.DataFrame({"a": np.repeat(np.arange(10), 30), "x": rng.normal(size=300) + shift})
    model = UnitLevel(smp)
    out = {}
    for mse in ("analytical", "bootstrap"):
        res = model.eblup("y", x=["x"], area="a", pop_data=pop, mse=mse, n_reps=200, rstate=5)
        out[mse] = np.array([p.mse for p in res.prediction])
    res = model.ebp("y", x=["x"], area="a", pop_data=pop, transformation="log", threshold=2.5,
                    indicators=["headcount", "mean"], n_mc=20, n_reps=50, rstate=9)
    out["ebp"] = np.array([p.mse for p in res.prediction])
    return out


def test_unit_level_mses_do_not_depend_on_where_a_covariates_zero_lies():
    # The bootstrap refits and the analytical g2 work on the standardised design; before, a shift
    # of 1e4 multiplied bootstrap MSEs by up to 2.8 and at 1e9 analytical MSEs turned negative.
    base = _unit_mses(0.0)
    for shift in (1e3, 1e4, 1e6):
        moved = _unit_mses(shift)
        for kind in base:
            np.testing.assert_allclose(moved[kind], base[kind], rtol=1e-4, err_msg=f"{kind} at {shift:g}")
    far = _unit_mses(1e9)["analytical"]
    assert np.all(far > 0)
    np.testing.assert_allclose(far, base["analytical"], rtol=1e-2)
