import numpy as np
import pytest

from kem_sae import _core
from kem_sae.core.containers import OptimizationResult
from kem_sae.kernels.optimization import lmm
from kem_sae.kernels.optimization.lmm import (
    _compute_sufficient_stats,
    _fit_lmm_base,
    evaluate_lmm_stats,
    fit_lmm_ml,
    fit_lmm_reml,
    lmm_core_calc,
    lmm_loss_ml,
    lmm_loss_reml,
)
from reference.nested_error import dense_fit_stats, dense_standardised_stats, standardise, stats_ridge

# Balanced one-way ANOVA: areas (1, 3), (4, 6), (8, 12), intercept only.
# REML: s_e^2 = within mean square = 4, s_u^2 = (between MS - within MS) / 2 = 43/3.
# ML:   s_u^2 = ((between SS) / 3 - s_e^2) / 2 = 80/9 with the same s_e^2.
ONE_WAY_Y = np.array([1.0, 3.0, 4.0, 6.0, 8.0, 12.0])
ONE_WAY_AREA = np.array([0, 0, 1, 1, 2, 2])
ONE_WAY_X = np.ones((6, 1))


def make_data(rng, n_areas=15, p=3, sizes=(1, 12), sigma_e=1.0, sigma_u=0.7, empty=(), scale=1.0, shift=0.0):
    """Unbalanced nested-error sample; areas listed in ``empty`` get no units."""
    ni = rng.integers(sizes[0], sizes[1] + 1, size=n_areas)
    ni[list(empty)] = 0
    area = np.repeat(np.arange(n_areas), ni)
    n = area.size
    X = np.column_stack([np.ones(n), rng.normal(size=(n, p - 1))])
    beta = np.arange(1, p + 1, dtype=float)
    y = X @ beta + sigma_u * rng.normal(size=n_areas)[area] + sigma_e * rng.normal(size=n)
    perm = rng.permutation(n)  # units need not be grouped by area
    return X[perm], scale * y[perm] + shift, area[perm]


def stats_args(X, y, area, n_areas):
    y_sq_sum, yi_sum, Xi_sum, XtX, Xty = _compute_sufficient_stats(X, y, area, n_areas)
    ni = np.bincount(area, minlength=n_areas).astype(float)
    return ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum


# ---- sufficient statistics and the criterion -----------------------------------------------------


def test_sufficient_stats_match_direct_sums():
    rng = np.random.default_rng(1)
    X, y, area = make_data(rng, empty=(3,))
    y_sq_sum, yi_sum, Xi_sum, XtX, Xty = _compute_sufficient_stats(X, y, area, 15)
    np.testing.assert_allclose(y_sq_sum, y @ y, rtol=1e-13)
    np.testing.assert_allclose(yi_sum, np.bincount(area, weights=y, minlength=15), rtol=1e-12, atol=1e-12)
    direct = np.array([X[area == i].sum(axis=0) for i in range(15)])
    np.testing.assert_allclose(Xi_sum, direct, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(XtX, X.T @ X, rtol=1e-12)
    np.testing.assert_allclose(Xty, X.T @ y, rtol=1e-12)
    assert np.array_equal(XtX, XtX.T)
    assert yi_sum[3] == 0.0 and np.all(Xi_sum[3] == 0.0)


@pytest.mark.parametrize("n_areas", [50, 1_000_000])  # per-chunk area sums, or one sequential pass
def test_stats_are_the_same_bits_for_any_thread_count(n_areas):
    # 140,000 units make three chunks of the accumulation; with a million areas the per-chunk
    # copies of the per-area sums would be too large and the sums are taken in one pass.
    rng = np.random.default_rng(13)
    n = 140_000
    X = np.column_stack([np.ones(n), rng.normal(size=n)])
    y = rng.normal(size=n)
    area = rng.integers(0, n_areas, size=n)
    try:
        _core.set_num_threads(1)
        one = _core.nested_error_stats(X, y, area, n_areas)
        _core.set_num_threads(4)
        four = _core.nested_error_stats(X, y, area, n_areas)
    finally:
        _core.set_num_threads(0)
    for a, b in zip(one, four):
        np.testing.assert_array_equal(a, b)
    ni, y_sq_sum, yi_sum, Xi_sum, XtX, Xty = one
    np.testing.assert_array_equal(ni, np.bincount(area, minlength=n_areas))
    np.testing.assert_allclose(XtX, X.T @ X, rtol=1e-12)
    np.testing.assert_allclose(Xty, X.T @ y, rtol=1e-10)
    np.testing.assert_allclose(y_sq_sum, y @ y, rtol=1e-12)
    np.testing.assert_allclose(yi_sum, np.bincount(area, weights=y, minlength=n_areas), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(Xi_sum[:, 1], np.bincount(area, weights=X[:, 1], minlength=n_areas), rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("method", ["REML", "ML"])
@pytest.mark.parametrize("params", [(0.0, -0.3), (0.4, 0.9), (-1.0, -6.0)])
def test_criterion_matches_dense_reference(method, params):
    # The closed forms per area against V_i built and inverted explicitly; agreement to
    # rounding of the p x p algebra (1e-10 relative).
    rng = np.random.default_rng(2)
    X, y, area = make_data(rng, empty=(0, 7))
    neg_2_ll, beta = lmm_core_calc(np.array(params), X, y, *stats_args(X, y, area, 15), method=method)
    ref_n2, ref_beta, _ = dense_fit_stats(params, X, y, area, 15, method, ridge=stats_ridge(X, y))
    np.testing.assert_allclose(neg_2_ll, ref_n2, rtol=1e-10)
    np.testing.assert_allclose(beta, ref_beta, rtol=1e-10)


def test_reml_minus_ml_is_log_det_and_beta_is_shared():
    rng = np.random.default_rng(3)
    X, y, area = make_data(rng)
    args = stats_args(X, y, area, 15)
    params = np.array([0.1, -0.2])
    reml, beta_reml = lmm_core_calc(params, None, None, *args, method="REML")
    ml, beta_ml = lmm_core_calc(params, "anything", 42, *args, method="ML")  # X, y are not read
    A = dense_fit_stats(params, X, y, area, 15, ridge=stats_ridge(X, y))[2]
    np.testing.assert_allclose(reml - ml, -np.linalg.slogdet(A)[1], rtol=1e-10)
    np.testing.assert_array_equal(beta_reml, beta_ml)
    assert lmm_loss_reml(params, X, y, *args) == reml
    assert lmm_loss_ml(params, X, y, *args) == ml


def test_empty_area_changes_nothing():
    rng = np.random.default_rng(4)
    X, y, area = make_data(rng, n_areas=8)
    params = np.array([0.2, 0.1])
    # Renumber so that code 3 is unused and there are 9 codes.
    area9 = np.where(area >= 3, area + 1, area)
    for method in ("REML", "ML"):
        a = evaluate_lmm_stats(params, X, y, area, 8, method)
        b = evaluate_lmm_stats(params, X, y, area9, 9, method)
        np.testing.assert_allclose(a[0], b[0], rtol=1e-13)
        np.testing.assert_allclose(a[1], b[1], rtol=1e-12)


def test_tiny_area_variance_gives_ordinary_least_squares():
    rng = np.random.default_rng(5)
    X, y, area = make_data(rng)
    _, beta = lmm_core_calc(np.array([0.0, -30.0]), X, y, *stats_args(X, y, area, 15))
    np.testing.assert_allclose(beta, np.linalg.lstsq(X, y, rcond=None)[0], rtol=1e-5)


# ---- derivatives ------------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["REML", "ML"])
@pytest.mark.parametrize("params", [(0.0, 0.0), (0.3, -0.8), (-0.5, 1.2)])
def test_gradient_and_hessian_match_finite_differences(method, params):
    rng = np.random.default_rng(6)
    X, y, area = make_data(rng, empty=(2,))
    args = stats_args(X, y, area, 15)
    theta = np.array(params)
    value, grad, hess = _core.nested_error_derivatives(theta, *args, method, 2)
    value1, grad1, _ = _core.nested_error_derivatives(theta, *args, method, 1)

    def f(t):
        return lmm_core_calc(t, None, None, *args, method=method)[0]

    def g(t):
        return _core.nested_error_derivatives(t, *args, method, 1)[1]

    h = 1e-5
    E = np.eye(2) * h
    fd_grad = np.array([(f(theta + e) - f(theta - e)) / (2 * h) for e in E])
    fd_hess = np.array([(g(theta + e) - g(theta - e)) / (2 * h) for e in E])
    # Central differences with h = 1e-5 on an O(100) criterion: truncation O(h^2) and rounding
    # O(1e-16 * 100 / h) both stay below 1e-6 relative.
    # The Jet arithmetic forms quotients through reciprocals: same value up to rounding.
    np.testing.assert_allclose(value, f(theta), rtol=1e-13)
    assert value1 == value
    np.testing.assert_array_equal(grad1, grad)
    np.testing.assert_allclose(grad, fd_grad, rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(hess, fd_hess, rtol=1e-6, atol=1e-7)
    assert hess[0, 1] == hess[1, 0]


# ---- fits -------------------------------------------------------------------------------------


def test_one_way_anova_closed_forms():
    reml = fit_lmm_reml(np.zeros(2), ONE_WAY_X, ONE_WAY_Y, ONE_WAY_AREA, 3)
    ml = fit_lmm_ml(np.zeros(2), ONE_WAY_X, ONE_WAY_Y, ONE_WAY_AREA, 3)
    # 1e-4: the optimum stops at a per-unit gradient of 1e-5 and the ridge 1e-6 moves it.
    np.testing.assert_allclose(np.exp(2 * reml.params[1:]), [4.0, 43.0 / 3.0], rtol=1e-4)
    np.testing.assert_allclose(np.exp(2 * ml.params[1:]), [4.0, 80.0 / 9.0], rtol=1e-4)
    np.testing.assert_allclose(reml.params[0], 17.0 / 3.0, rtol=1e-5)
    # Criterion values at the optimum (flat there, so 1e-6 is loose for the optimiser's stop).
    np.testing.assert_allclose(reml.fun, 17.923358377197115, rtol=1e-6)
    np.testing.assert_allclose(ml.fun, 19.401553329159107, rtol=1e-6)
    for r in (reml, ml):
        assert isinstance(r, OptimizationResult)
        assert r.success.shape == () and r.success.dtype == bool and bool(r.success)
        assert r.message.dtype.kind == "i" and int(r.message) == 0
        assert r.fun.shape == () and r.params.shape == (3,) and r.hessian_inv.shape == (3, 3)


def _standardise(X, y):
    """The front ends' scaling: y and the non-intercept columns to mean 0, sd 1."""
    Xs = X.copy()
    Xs[:, 1:] = (X[:, 1:] - X[:, 1:].mean(axis=0)) / X[:, 1:].std(axis=0)
    return Xs, (y - y.mean()) / y.std(), y.std()


def test_cornsoybean_battese_harter_fuller(data_dir):
    import polars as pl

    df = pl.read_csv(data_dir / "cornsoybean.csv").with_row_index().filter(pl.col("index") != 32)
    X = np.column_stack([np.ones(df.height), df["CornPix"].to_numpy(), df["SoyBeansPix"].to_numpy()]).astype(float)
    y = df["CornHec"].to_numpy().astype(float)
    _, area = np.unique(df["County"].to_numpy(), return_inverse=True)
    assert (X.shape, area.max()) == ((36, 3), 11)
    Xs, ys, sy = _standardise(X, y)
    fit = fit_lmm_reml(np.zeros(2), Xs, ys, area, 12)
    assert fit.success
    theta = fit.params[-2:] + np.log(sy)
    _, beta, cov = evaluate_lmm_stats(theta, X, y, area, 12)
    # Battese, Harter and Fuller (1988), Table 2 / REML fit of the corn model; 1e-4 relative.
    np.testing.assert_allclose(np.exp(2 * theta), [147.2686, 140.0239], rtol=1e-4)
    np.testing.assert_allclose(beta, [51.0704, 0.328722, -0.134568], rtol=1e-4)
    assert np.all(np.diag(cov) > 0)


def test_fit_result_layout_and_consistency():
    rng = np.random.default_rng(7)
    X, y, area = make_data(rng, n_areas=30, p=3)
    fit = fit_lmm_reml(np.array([-0.5, -0.5]), X, y, area, 30)
    p = X.shape[1]
    theta = fit.params[p:]
    assert bool(fit.success)
    # fun, beta: the evaluation at the end point (the same standardised computation).
    n2, beta, _ = evaluate_lmm_stats(theta, X, y, area, 30)
    np.testing.assert_allclose(fit.fun, n2, rtol=1e-12)
    np.testing.assert_allclose(fit.params[:p], beta, rtol=1e-12)
    # Gradient and Hessian in theta are those of the standardised problem at theta - log s_y.
    Xs, ys, *_, sy, _ = standardise(X, y)
    args = stats_args(Xs, ys, area, 30)
    value, grad, hess = _core.nested_error_derivatives(theta - np.log(sy), *args, "REML", 2)
    assert np.linalg.norm(grad) / y.size < lmm._GRAD_ATOL
    np.testing.assert_allclose(fit.hessian_inv[p:, p:], 2 * np.linalg.inv(hess), rtol=1e-8)
    assert np.all(fit.hessian_inv[:p, :] == 0) and np.all(fit.hessian_inv[:, :p] == 0)
    # On data already standardised the criterion on the statistics is the fit's own.
    np.testing.assert_allclose(fit_lmm_reml(np.array([-0.5, -0.5]), Xs, ys, area, 30).fun, value, rtol=1e-9)

    quick = fit_lmm_ml(np.array([-0.5, -0.5]), X, y, area, 30, compute_hessian=False)
    np.testing.assert_array_equal(quick.hessian_inv[p:, p:], 1e-6 * np.eye(2))
    assert np.all(quick.hessian_inv[:p, :] == 0)


def test_fit_is_equivariant_under_rescaling_and_area_relabelling():
    rng = np.random.default_rng(8)
    X, y, area = make_data(rng, n_areas=20)
    base = fit_lmm_reml(np.zeros(2), X, y, area, 20)
    relabel = rng.permutation(20)
    perm = fit_lmm_reml(np.zeros(2), X, y, relabel[area], 20)
    np.testing.assert_allclose(perm.params, base.params, rtol=1e-6)
    # Scaling y by c shifts the log standard deviations by log c; evaluated on the scaled data
    # the coefficients scale by c and their covariance by c^2 (1e-6: optimiser stop).
    c = 1000.0
    _, beta, cov = evaluate_lmm_stats(base.params[-2:], X, y, area, 20)
    _, beta_c, cov_c = evaluate_lmm_stats(base.params[-2:] + np.log(c), X, c * y, area, 20)
    np.testing.assert_allclose(beta_c, c * beta, rtol=1e-10)
    np.testing.assert_allclose(cov_c, c**2 * cov, rtol=1e-10)


def _fit_stats(init, X, y, area, n_areas, max_iter, method="REML", compute_hessian=True):
    """One fit from one start on the statistics as given (the driver without the unit-data
    entry's standardisation and second start)."""
    ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum = stats_args(X, y, area, n_areas)
    return _core._testing.nested_error_fit_stats(np.asarray(init, float), ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum,
                                                 method, 1e-4, max_iter, compute_hessian)


def test_run_budget_and_status_of_a_stalled_fit():
    # One BFGS iteration per run from far away: five runs in all, then the last status.
    rng = np.random.default_rng(9)
    X, y, area = make_data(rng, n_areas=25)
    beta, theta, cov, fun, success, status, runs, grad_norm = _fit_stats([4.0, -4.0], X, y, area, 25, 1)
    assert runs == 5 and status == 1
    assert success == (grad_norm < 1e-3)


def test_gradient_test_ends_the_runs_and_a_failed_start_is_no_success():
    # One BFGS iteration from near the one-way REML optimum: the minimiser stops at its
    # iteration limit (status 1), but the per-unit gradient is already below 1e-3, so that
    # single run is a success.
    near = 0.5 * np.log([4.0, 43.0 / 3.0]) + 1e-3
    *_, success, status, runs, grad_norm = _fit_stats(near, ONE_WAY_X, ONE_WAY_Y, ONE_WAY_AREA, 3, 1, compute_hessian=False)
    assert (success, status, runs) == (True, 1, 1) and grad_norm < 1e-3
    # exp(2 * 400) overflows: the criterion is NaN at the start, every run fails at once.
    beta, theta, cov, fun, success, status, runs, grad_norm = _fit_stats([400.0, 400.0], ONE_WAY_X, ONE_WAY_Y,
                                                                         ONE_WAY_AREA, 3, 100)
    assert not success and status == -1 and np.isnan(fun)
    np.testing.assert_array_equal(cov, 1e-6 * np.eye(2))
    # The fit of unit data also runs from its standard start, which rescues such a start; a
    # fit that fails from both is no success (max_iter = 0 judges the starts as they are).
    r = fit_lmm_reml(np.array([400.0, 400.0]), ONE_WAY_X, ONE_WAY_Y, ONE_WAY_AREA, 3)
    default = fit_lmm_reml(np.array([-0.5, -0.5]), ONE_WAY_X, ONE_WAY_Y, ONE_WAY_AREA, 3)
    assert bool(r.success)
    np.testing.assert_array_equal(r.params, default.params)
    r = fit_lmm_reml(np.array([400.0, 400.0]), ONE_WAY_X, ONE_WAY_Y, ONE_WAY_AREA, 3, max_iter=0)
    assert not bool(r.success) and int(r.message) == 1 and np.isfinite(r.fun)


@pytest.mark.parametrize("fit", [fit_lmm_reml, fit_lmm_ml])
@pytest.mark.parametrize(("seed", "caller_wins"), [(4, True), (0, False)])
def test_of_two_successful_starts_the_callers_wins_only_when_clearly_lower(fit, seed, caller_wins):
    # Three BFGS iterations a run leave the standard start (both log sds -0.5 on the standardised
    # scale) short of the optimum yet within the gradient test: a success. A caller who starts at
    # the optimum succeeds there at once. With seed 4 that end is lower by more than 1e-8 per
    # unit and is the one reported; with seed 0 the standard start ends within that margin and
    # its fit is kept.
    rng = np.random.default_rng(seed)
    X, y, area = make_data(rng, n_areas=20)
    best = fit(np.zeros(2), X, y, area, 20, tol=1e-10)
    standard = np.full(2, -0.5) + np.log(standardise(X, y)[4])  # the standard start in the units of y
    alone = fit(standard, X, y, area, 20, max_iter=3)  # the standard start's fit, no second start
    got = fit(best.params[-2:], X, y, area, 20, max_iter=3)
    assert bool(alone.success) and bool(got.success)
    assert (best.fun < alone.fun - 1e-8 * y.size) == caller_wins
    if caller_wins:
        np.testing.assert_allclose(got.params, best.params, rtol=1e-12)
        assert got.fun == pytest.approx(best.fun, rel=1e-14)
    else:
        np.testing.assert_array_equal(got.params, alone.params)
        assert got.fun == alone.fun


def test_fit_constants_match_the_core():
    assert lmm._GRAD_ATOL == _core.NE_GRAD_ATOL == 0.001
    assert lmm._MAX_RESTARTS == _core.NE_MAX_RUNS == 5


# ---- evaluation at given variance parameters --------------------------------------------------


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_evaluate_matches_dense_reference_on_standardised_data(method):
    rng = np.random.default_rng(10)
    X, y, area = make_data(rng, n_areas=12, empty=(5,))
    Xs, ys, _ = _standardise(X, y)
    params = np.array([-0.1, -0.4])
    n2, beta, cov = evaluate_lmm_stats(params, Xs, ys, area, 12, method)
    # On standardised data the evaluation is the plain 1e-6 ridge (1e-10 relative; the
    # standard deviations are 1 only up to rounding, which moves the ridge by ~1e-16).
    for ref in (dense_fit_stats(params, Xs, ys, area, 12, method), dense_standardised_stats(params, Xs, ys, area, 12, method)):
        np.testing.assert_allclose(n2, ref[0], rtol=1e-10)
        np.testing.assert_allclose(beta, ref[1], rtol=1e-10, atol=1e-13)
        np.testing.assert_allclose(cov, ref[2], rtol=1e-10)
    # Same values as the criterion on the statistics of the same data.
    core = lmm_core_calc(params, Xs, ys, *stats_args(Xs, ys, area, 12), method=method)
    np.testing.assert_allclose(n2, core[0], rtol=1e-10)
    np.testing.assert_allclose(beta, core[1], rtol=1e-10, atol=1e-13)


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_evaluate_is_scale_equivariant_on_raw_data_in_large_units(method):
    # Intercept only, 20 areas of 50 units, s_e = s_u = 1e4: an absolute ridge of 1e-6 on
    # X'V^-1 X (about 1e-6 here) would shrink the intercept by more than 80%.
    rng = np.random.default_rng(11)
    area = np.repeat(np.arange(20), 50)
    y = 3e4 + 1e4 * rng.normal(size=20)[area] + 1e4 * rng.normal(size=area.size)
    X = np.ones((area.size, 1))
    params = np.log([1e4, 1e4])
    n2, beta, cov = evaluate_lmm_stats(params, X, y, area, 20, method)
    ref = dense_standardised_stats(params, X, y, area, 20, method)
    np.testing.assert_allclose(n2, ref[0], rtol=1e-10)
    np.testing.assert_allclose(beta, ref[1], rtol=1e-10)
    np.testing.assert_allclose(cov, ref[2], rtol=1e-10)
    # Balanced design: the GLS intercept is the mean, up to the ridge's relative effect
    # 1e-6 / (X*'V*^-1 X*) ~ 3e-8 on the standardised scale.
    np.testing.assert_allclose(beta[0], y.mean(), rtol=1e-7)
    shrunk = dense_fit_stats(params, X, y, area, 20, method)[1][0]
    assert shrunk < 0.2 * y.mean()

    # Covariates in large units, outcome rescaled: same answers up to the units.
    rng = np.random.default_rng(12)
    X, y, area = make_data(rng, n_areas=10)
    units = np.array([1.0, 1e5, 1e-3])
    params = np.array([0.2, -0.1])
    a = evaluate_lmm_stats(params, X, y, area, 10, method)
    b = evaluate_lmm_stats(params + np.log(1e3), X * units, 1e3 * y, area, 10, method)
    ref = dense_standardised_stats(params + np.log(1e3), X * units, 1e3 * y, area, 10, method)
    np.testing.assert_allclose(b[1], 1e3 * a[1] / units, rtol=1e-10)
    np.testing.assert_allclose(b[2], 1e6 * a[2] / np.outer(units, units), rtol=1e-9)
    np.testing.assert_allclose(b[0], ref[0], rtol=1e-10)
    np.testing.assert_allclose(b[1], ref[1], rtol=1e-10)


# ---- bad input --------------------------------------------------------------------------------


def _calls(X, y, area, n_areas, method="REML"):
    params = np.zeros(2)
    return [
        lambda: _compute_sufficient_stats(X, y, area, n_areas),
        lambda: evaluate_lmm_stats(params, X, y, area, n_areas, method),
        lambda: fit_lmm_reml(params, X, y, area, n_areas) if method == "REML" else _fit_lmm_base(params, X, y, area, n_areas, lmm_loss_reml, 1e-4, 100, method),
    ]


def _area_with(i, v):
    area = ONE_WAY_AREA.copy()
    area[i] = v
    return area


def _with_entry(a, i, v):
    a = a.copy()
    a[i] = v
    return a


# Each case replaces some of (X, y, area, n_areas, method) of the one-way data.
@pytest.mark.parametrize(
    "change, match",
    [
        (dict(area=_area_with(0, -1)), r"area_indices\[0\] = -1 lies outside 0 .. n_areas - 1 = 2"),
        (dict(area=_area_with(-1, 3)), r"area_indices\[5\] = 3 lies outside 0 .. n_areas - 1 = 2"),
        (dict(area=ONE_WAY_AREA + 0.5), "integer area codes"),
        (dict(y=_with_entry(ONE_WAY_Y, 2, np.nan)), "y contains NaN"),
        (dict(X=_with_entry(ONE_WAY_X, (1, 0), np.inf)), "X contains NaN"),
        (dict(y=ONE_WAY_Y[:5]), "y has 5 entries but X"),
        (dict(area=ONE_WAY_AREA[:5]), "area_indices has 5 entries"),
        (dict(X=ONE_WAY_X[:, 0]), "X must be two-dimensional"),
        (dict(n_areas=0), r"n_areas must be an integer in \[1, "),
        (dict(method="reml"), 'method must be "REML" or "ML", got "reml"'),
    ],
)
def test_bad_input_raises_value_error(change, match):
    args = dict(X=ONE_WAY_X, y=ONE_WAY_Y, area=ONE_WAY_AREA, n_areas=3, method="REML")
    args.update(change)
    calls = _calls(**args)
    if "method" in change:  # the statistics take no method
        calls = calls[1:]
    for call in calls:
        with pytest.raises(ValueError, match=match):
            call()


_STATS = stats_args(ONE_WAY_X, ONE_WAY_Y, ONE_WAY_AREA, 3)
_NI, _YI_SUM, _XI_SUM, _XTX, _XTY, _Y_SQ_SUM = _STATS
_AREA64 = ONE_WAY_AREA.astype(np.int64)


@pytest.mark.parametrize(
    "call, match",
    [
        (lambda: lmm_core_calc(np.zeros(2), None, None, *_STATS, method="reml"),
         'lmm_core_calc: method must be "REML" or "ML", got "reml"'),
        (lambda: lmm_core_calc(np.zeros(3), None, None, *_STATS), "params has 3 entries, expected 2"),
        (lambda: lmm_loss_ml(np.array([0.0, np.nan]), None, None, *_STATS), "params contains NaN"),
        (lambda: lmm_core_calc(np.zeros(2), None, None, _NI, _YI_SUM[:2], _XI_SUM, _XTX, _XTY, _Y_SQ_SUM),
         "yi_sum has 2 entries but ni has 3"),
        (lambda: lmm_core_calc(np.zeros(2), None, None, _NI, _YI_SUM, np.ones((3, 2)), _XTX, _XTY, _Y_SQ_SUM),
         "Xi_sum has 2 columns but XtX"),
        (lambda: lmm_core_calc(np.zeros(2), None, None, -_NI, _YI_SUM, _XI_SUM, _XTX, _XTY, _Y_SQ_SUM),
         "ni must not be negative"),
        (lambda: fit_lmm_reml(np.zeros(2), ONE_WAY_X, ONE_WAY_Y, ONE_WAY_AREA, 3, tol=-1.0),
         "fit_lmm: tol must be finite and at least 0"),
        (lambda: fit_lmm_reml(np.zeros(2), ONE_WAY_X, ONE_WAY_Y, ONE_WAY_AREA, 3, tol=np.nan),
         "fit_lmm: tol must be finite and at least 0"),
        (lambda: fit_lmm_reml(np.zeros(2), ONE_WAY_X, ONE_WAY_Y, ONE_WAY_AREA, 3, max_iter=-1),
         r"fit_lmm: max_iter must be an integer in \[0, "),
        (lambda: fit_lmm_ml(np.zeros(3), ONE_WAY_X, ONE_WAY_Y, ONE_WAY_AREA, 3), "init_params has 3 entries"),
        (lambda: _fit_lmm_base(np.zeros(2), ONE_WAY_X, ONE_WAY_Y, ONE_WAY_AREA, 3, lambda *a: 0.0, 1e-4, 100, "REML"),
         "loss_fn must be"),
        (lambda: _fit_lmm_base(np.zeros(2), ONE_WAY_X, ONE_WAY_Y, ONE_WAY_AREA, 3, lmm_loss_ml, 1e-4, 100, "Ml"),
         'method must be "REML" or "ML"'),
        # The compiled entry points check the text themselves.
        (lambda: _core.nested_error_fit(np.zeros(2), ONE_WAY_X, ONE_WAY_Y, _AREA64, 3, "reml", 1e-4, 100, True),
         'fit_lmm: method must be "REML" or "ML", got "reml"'),
        (lambda: _core.nested_error_derivatives(np.zeros(2), *_STATS, " ML", 2),
         'method must be "REML" or "ML", got " ML"'),
        (lambda: _core.nested_error_derivatives(np.zeros(2), *_STATS, "ML", 3), r"order must be an integer in \[0, 2\]"),
    ],
)
def test_bad_statistics_params_and_options_raise_value_error(call, match):
    with pytest.raises(ValueError, match=match):
        call()


def test_area_sums_are_the_same_bits_for_any_thread_count():
    # Per-area counts and column sums (the population means of the unit-level EBLUP), over several
    # chunks of rows: summed in a fixed order, so neither the thread count nor repeated calls move a
    # bit (a data frame's parallel group-by means did, now and then, by one unit in the last place).
    rng = np.random.default_rng(2)
    n, areas = 200_000, 37
    codes = rng.integers(0, areas, n)
    X = rng.normal(size=(n, 3)) * 10.0 ** rng.integers(-3, 4, size=(n, 1))
    runs = []
    try:
        for threads in (1, 2, 0, 0):
            _core.set_num_threads(threads)
            runs.append(lmm.area_sums(X, codes, areas))
    finally:
        _core.set_num_threads(0)
    for counts, sums in runs[1:]:
        np.testing.assert_array_equal(counts, runs[0][0])
        np.testing.assert_array_equal(sums, runs[0][1])
    np.testing.assert_array_equal(runs[0][0], np.bincount(codes, minlength=areas))
    want = np.column_stack([np.bincount(codes, weights=X[:, j], minlength=areas) for j in range(3)])
    np.testing.assert_allclose(runs[0][1], want, rtol=1e-12, atol=1e-9)
