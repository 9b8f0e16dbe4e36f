"""Fay-Herriot area-level model: REML and ML objectives and the fit driver (C++ core).

The ridge that keeps X'V^-1 X invertible is relative: 1e-08 / N times its diagonal (1e-08 for a
column of zeros), so the fits are equivariant under y -> c y, D -> c^2 D and under rescaling a
column of X. A fit reports no success when N <= rank X (no residual to identify sigma_u). The
area-level front end fits a centred and scaled copy of its design and transforms back.

``tol`` and ``max_iter`` follow the rules of every likelihood fit of the package: ``tol`` is a
finite number >= 0 (the gradient tolerance of each BFGS run is min(1e-05, tol); 0 asks for an
exact zero gradient, so a run then stops only at its iteration limit or when the line search
can make no more progress, and success rests on the fit's own gradient test), ``max_iter`` an
integer >= 0 (the iteration limit of each run; 0 makes no iteration, so the start is judged as
it is).
"""

from collections import namedtuple

import numpy as np

from kem_sae import _core
from kem_sae.kernels._arrays import as_count, as_matrix, as_scalar, as_vector

OptimizationResult = namedtuple("OptimizationResult", ["params", "hessian_inv", "fun", "success", "message"])

# Restart BFGS while the gradient of the per-area objective is at least this large, at most
# _MAX_RESTARTS times after the first run (the C++ driver holds the same constants).
_GRAD_ATOL = 0.001
_MAX_RESTARTS = 5


def _entry(v, name, fn, last):
    """The first (or last) entry of a vector, scalar or array of parameters."""
    v = as_vector(v if type(v) is np.ndarray and v.ndim == 1 else np.ravel(v), name, fn)
    if v.size == 0:
        what = "its last entry is the starting log sigma_u" if last else "its first entry is log sigma_u"
        raise ValueError(f"{fn}: {name} is empty ({what})")
    return float(v[-1] if last else v[0])


def _loss(method, log_sigma_vec, X, y, D):
    fn = "fh_loss"
    value, _, _ = _core.fh_loss(
        method,
        _entry(log_sigma_vec, "log_sigma_vec", fn, last=False),
        as_matrix(X, "X", fn),
        as_vector(y, "y", fn),
        as_vector(D, "D", fn),
    )
    return np.float64(value)


def _reml_loss(log_sigma_vec, X, y, D):
    return _loss("REML", log_sigma_vec, X, y, D)


def _ml_loss(log_sigma_vec, X, y, D):
    return _loss("ML", log_sigma_vec, X, y, D)


_METHODS = {_reml_loss: "REML", _ml_loss: "ML"}


def _method_of(loss_fn):
    try:
        return _METHODS[loss_fn]
    except (KeyError, TypeError):
        raise ValueError("loss_fn must be _reml_loss or _ml_loss") from None


def _fit_fay_herriot_base(init_params, X, y, D, loss_fn, tol, max_iter):
    fn = "fh_fit"
    params, hessian_inv, fun, success, message = _core.fh_fit(
        _method_of(loss_fn),
        _entry(init_params, "init_params", fn, last=True),
        as_matrix(X, "X", fn),
        as_vector(y, "y", fn),
        as_vector(D, "D", fn),
        as_scalar(tol, "tol", fn),
        as_count(max_iter, "max_iter", fn),
    )
    return OptimizationResult(
        params=params,
        hessian_inv=hessian_inv,
        fun=np.float64(fun),
        success=np.bool_(success),
        message=np.int32(message),
    )


def _fit_fay_herriot_batch(init_params, X, Y, D, loss_fn, tol=0.0001, max_iter=100):
    """Fits every row of Y (replicates x areas) against one design, on all cores.

    Member b of every field equals the corresponding field of a separate fit of Y[b].
    """
    fn = "fh_fit_batch"
    Y = as_matrix(Y, "Y", fn)
    params, hessian_inv, fun, success, message = _core.fh_fit_batch(
        _method_of(loss_fn),
        _entry(init_params, "init_params", fn, last=True),
        as_matrix(X, "X", fn),
        Y,
        as_vector(D, "D", fn),
        as_scalar(tol, "tol", fn),
        as_count(max_iter, "max_iter", fn),
    )
    q = params.shape[1]
    return OptimizationResult(
        params=params,
        hessian_inv=hessian_inv.reshape(Y.shape[0], q, q),
        fun=fun,
        success=success,
        message=message,
    )


def fit_fay_herriot_reml(init_params, X, y, D, tol=0.0001, max_iter=100):
    return _fit_fay_herriot_base(init_params, X, y, D, loss_fn=_reml_loss, tol=tol, max_iter=max_iter)


def fit_fay_herriot_ml(init_params, X, y, D, tol=0.0001, max_iter=100):
    return _fit_fay_herriot_base(init_params, X, y, D, loss_fn=_ml_loss, tol=tol, max_iter=max_iter)
