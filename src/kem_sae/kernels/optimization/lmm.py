"""Nested-error (Battese-Harter-Fuller) model: sufficient statistics, REML and ML criteria, fits.

y_ij = x_ij'beta + u_i + e_ij with u_i ~ N(0, sigma_u^2) and e_ij ~ N(0, sigma_e^2). Variance
parameters are log standard deviations, error first: params = [log sigma_e, log sigma_u].
The numerics run in the compiled core (``kem_sae._core``); these functions convert their
arguments once and wrap the results.

The fits and ``evaluate_lmm_stats`` work on unit data in any units: they standardise y and the
non-constant columns of X (centred when X has a constant column, the intercept), compute on the
standardised data with the ridge 1e-06 I on X'V^-1 X, and transform coefficients, their
covariance, the log standard deviations and the -2 log-likelihood back exactly. Their results
are therefore equivariant under y -> c y and any affine change of a covariate. The criterion on
given statistics (``lmm_core_calc``) uses the ridge 1e-06 (X'X)_jj / y'y, the same on
standardised statistics and relative to their scale otherwise.
"""

import numpy as np

from kem_sae import _core
from kem_sae.core.containers import OptimizationResult
from kem_sae.kernels._arrays import as_count, as_index, as_matrix, as_method, as_scalar, as_vector

# The C++ driver runs BFGS at most _MAX_RESTARTS times in all, each run from the last end point,
# until the gradient norm of the per-unit criterion is below _GRAD_ATOL (the same constants).
_GRAD_ATOL = 0.001
_MAX_RESTARTS = 5


def _design(fn, X, area_indices, n_areas):
    return as_matrix(X, "X", fn), as_index(area_indices, "area_indices", fn), as_count(n_areas, "n_areas", fn, minimum=1)


def _compute_sufficient_stats(X, y, area_indices, n_areas):
    """Per-area sufficient statistics: (y_sq_sum, yi_sum, Xi_sum, XtX, Xty)."""
    fn = "sufficient_stats"
    X, area_indices, n_areas = _design(fn, X, area_indices, n_areas)
    _ni, y_sq_sum, yi_sum, Xi_sum, XtX, Xty = _core.nested_error_stats(X, as_vector(y, "y", fn), area_indices, n_areas)
    return np.float64(y_sq_sum), yi_sum, Xi_sum, XtX, Xty


def area_sums(X, area_indices, n_areas):
    """(counts (n_areas,), column sums (n_areas, k)) of the rows of X (n, k) per area code.

    Summed in fixed chunks of rows, so the bits depend on the data alone (not on the thread
    count or on the scheduling of a data-frame library's partial aggregates).
    """
    X, area_indices, n_areas = _design("area_sums", X, area_indices, n_areas)
    return _core.area_sums(X, area_indices, n_areas)


def lmm_core_calc(params, X, y, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum, method="REML"):
    """(-2 log-likelihood without the 2 pi term, GLS beta) from the sufficient statistics.

    ``X`` and ``y`` are not read: every quantity comes from the statistics. The ridge on
    X'V^-1 X is 1e-06 (X'X)_jj / y'y (1e-06 on standardised statistics).
    """
    fn = "lmm_core_calc"
    neg_2_ll, beta_hat = _core.nested_error_criterion(
        as_vector(params, "params", fn),
        as_vector(ni, "ni", fn),
        as_vector(yi_sum, "yi_sum", fn),
        as_matrix(Xi_sum, "Xi_sum", fn),
        as_matrix(XtX, "XtX", fn),
        as_vector(Xty, "Xty", fn),
        as_scalar(y_sq_sum, "y_sq_sum", fn),
        as_method(method, fn),
    )
    return np.float64(neg_2_ll), beta_hat


def lmm_loss_reml(params, X, y, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum):
    """REML -2 log-likelihood (no 2 pi term)."""
    return lmm_core_calc(params, X, y, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum, method="REML")[0]


def lmm_loss_ml(params, X, y, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum):
    """ML -2 log-likelihood (no 2 pi term)."""
    return lmm_core_calc(params, X, y, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum, method="ML")[0]


def evaluate_lmm_stats(params, X, y, area_indices, n_areas, method="REML"):
    """(-2 log-likelihood, beta_hat, beta_cov) at fixed variance parameters, on data in any units.

    Computed on the standardised data (see the module's documentation) and transformed back: at
    a fit's end point these are the fit's own coefficients and -2 log-likelihood.
    """
    fn = "evaluate_lmm_stats"
    X, area_indices, n_areas = _design(fn, X, area_indices, n_areas)
    neg_2_ll, beta_hat, beta_cov = _core.nested_error_evaluate(
        as_vector(params, "params", fn), X, as_vector(y, "y", fn), area_indices, n_areas, as_method(method, fn)
    )
    return np.float64(neg_2_ll), beta_hat, beta_cov


_LOSS_METHODS = {lmm_loss_reml: "REML", lmm_loss_ml: "ML"}


def _fit_lmm_base(init_params, X, y, area_indices, n_areas, loss_fn, tol, max_iter, method_str, compute_hessian=True):
    """BFGS fit of the nested-error model; see ``fit_lmm_reml``."""
    fn = "fit_lmm"
    loss_method = _LOSS_METHODS.get(loss_fn)
    if loss_method is None:
        raise ValueError(f"loss_fn must be lmm_loss_reml or lmm_loss_ml, got {loss_fn!r}")
    as_method(method_str, fn)  # the coefficients do not depend on it, but a wrong text is an error
    X, area_indices, n_areas = _design(fn, X, area_indices, n_areas)
    beta, theta, cov_theta, fun, success, status, _runs, _grad_norm = _core.nested_error_fit(
        as_vector(init_params, "init_params", fn),
        X,
        as_vector(y, "y", fn),
        area_indices,
        n_areas,
        loss_method,
        as_scalar(tol, "tol", fn),
        as_count(max_iter, "max_iter", fn),
        bool(compute_hessian),
    )
    p = beta.shape[0]
    hessian_inv = np.zeros((p + 2, p + 2))
    hessian_inv[p:, p:] = cov_theta
    return OptimizationResult(
        params=np.concatenate([beta, theta]),
        hessian_inv=hessian_inv,
        fun=np.asarray(fun, dtype=np.float64),
        success=np.asarray(success, dtype=bool),
        message=np.asarray(status, dtype=np.int64),
    )


def fit_lmm_reml(init_params, X, y, area_indices, n_areas, tol=0.0001, max_iter=100, compute_hessian=True):
    """REML fit from init_params = [log sigma_e, log sigma_u].

    Returns an ``OptimizationResult``: params = [beta (p), log sigma_e, log sigma_u];
    hessian_inv zero but for its trailing 2 x 2 block, the covariance of the two log standard
    deviations (1e-06 I without the Hessian); fun the REML -2 log-likelihood without 2 pi;
    success; message the integer status of the last BFGS run. Non-convergence raises nothing.
    ``tol`` (finite, >= 0) and ``max_iter`` (integer, >= 0) follow the rules of every fit of the
    package (see ``kem_sae.kernels.optimization.fh``): 0 is allowed for both.

    The fit runs on the standardised data from the standard start (both log standard
    deviations -0.5 on the standardised scale) and, when it differs, from ``init_params`` (in the
    units of y); of two successful ends the standard start's is kept unless the other's -2
    log-likelihood is lower by more than 1e-08 per unit. So a call on data in their own units
    agrees with the same call on standardised data. ``success`` is false when the design does
    not identify both variance components (one area, an area dummy per area among the
    covariates, one unit per area, more columns than units).
    """
    return _fit_lmm_base(
        init_params, X, y, area_indices, n_areas, lmm_loss_reml, tol, max_iter, "REML", compute_hessian=compute_hessian
    )


def fit_lmm_ml(init_params, X, y, area_indices, n_areas, tol=0.0001, max_iter=100, compute_hessian=True):
    """ML fit; the same as ``fit_lmm_reml`` with the full likelihood."""
    return _fit_lmm_base(
        init_params, X, y, area_indices, n_areas, lmm_loss_ml, tol, max_iter, "ML", compute_hessian=compute_hessian
    )
