"""Box-Cox lambda of the unit-level EBP by profile likelihood of the nested-error model."""

import numpy as np

from kem_sae import _core
from kem_sae.kernels._arrays import as_count, as_index, as_matrix, as_scalar, as_vector


class BoxCoxLambdaError(RuntimeError):
    """No trial lambda gave a converged REML fit, so no lambda is supported by the data."""


def _in_own_units(y):
    """y / c for a positive outcome y, c a power of two: the search does not depend on y's unit.

    For y / c the transform is an affine map of the transform of y, T(y / c) = c^-l T(y) + T(1 / c):
    the standardisation absorbs it, and the -n log s term gains n l log c while the Jacobian loses
    n (l - 1) log c, so the profile log-likelihood changes by the constant n log c and its maximiser
    not at all. What does depend on the unit is the arithmetic: y^lambda under- or overflows far
    from 1, and values below the transform's floor (1e-06) are replaced by it. c is taken near the
    geometric mean of y, so y / c lies around 1, but never so large that a value of y / c falls
    below the floor; as a power of two it divides every value exactly.
    """
    k = int(np.round(np.mean(np.log2(y))))
    k = min(k, int(np.floor(np.log2(y.min()) - np.log2(_core.boxcox_outcome_floor))))
    return np.ldexp(y, -k)


def estimate_boxcox_lambda(X_mat, y_raw, area_indices, n_areas, interval=(-2.0, 2.0), tol=0.0001, max_iter=100):
    """Lambda maximising the Box-Cox profile log-likelihood of the REML nested-error fit.

    Each trial lambda transforms ``y_raw``, standardises the result by its mean and population
    standard deviation s (1 when s <= 1e-09), fits the model by REML from [-0.5, -0.5] and
    scores -(-0.5 * fun - n * log(s) + (lambda - 1) * sum(log(max(y_raw, 1e-06)))), or 1e12
    when the fit fails. ``tol`` and ``max_iter`` reach only the inner fits; the bounded scalar
    search over ``interval`` runs to an absolute tolerance of 0.001. The trials see ``y_raw``
    divided by a power of two near its geometric mean, which leaves the maximiser as it is and
    makes it the same for the outcome in any unit.
    """
    from scipy.optimize import minimize_scalar

    # The design statistics (per-area sums of X, X'X) are computed here once for all trials.
    fn = "estimate_boxcox_lambda"
    design = _core.NestedErrorDesign(
        as_matrix(X_mat, "X", fn), as_index(area_indices, "area_indices", fn), as_count(n_areas, "n_areas", fn, minimum=1)
    )
    y = as_vector(y_raw, "y_raw", fn)
    if y.size and np.all(np.isfinite(y)):
        # Refused here rather than found out by every trial fit failing: the transform floors
        # values at 1e-06, which would turn a non-positive outcome into an arbitrary one, and a
        # constant outcome stays constant under every lambda.
        if y.min() <= 0.0:
            raise ValueError(
                f"{fn}: y_raw must be positive for the Box-Cox transform; its smallest value is {float(y.min())!r} "
                "(shift the outcome so that every value is above 0)"
            )
        if y.min() == y.max():
            raise ValueError(
                f"{fn}: y_raw is constant (every value is {float(y[0])!r}); lambda cannot be estimated from it"
            )
        y = _in_own_units(y)
    tol = as_scalar(tol, "tol", fn)
    max_iter = as_count(max_iter, "max_iter", fn)
    succeeded = 0

    def neg_profile_loglike(lmbda):
        nonlocal succeeded
        objective, success, _fun, _scale, _log_jacobian = _core.boxcox_profile_trial(
            design, y, float(lmbda), tol, max_iter
        )
        succeeded += success
        return float(objective)

    result = minimize_scalar(neg_profile_loglike, bounds=interval, method="bounded", options={"xatol": 0.001})
    if succeeded == 0:
        lo, hi = interval
        raise BoxCoxLambdaError(
            f"Box-Cox lambda could not be estimated: the REML fit did not converge for any trial "
            f"lambda in [{lo}, {hi}]"
        )
    return float(result.x)
