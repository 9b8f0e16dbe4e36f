"""Fay-Herriot area-level model: REML and ML objectives and the fit driver (C++ core)."""

from collections import namedtuple

import numpy as np

from kem_sae import _core
from kem_sae.kernels._arrays import as_matrix, as_vector

OptimizationResult = namedtuple("OptimizationResult", ["params", "hessian_inv", "fun", "success", "message"])

# Restart BFGS while the gradient of the per-area objective is at least this large, at most
# _MAX_RESTARTS times after the first run (the C++ driver holds the same constants).
_GRAD_ATOL = 0.001
_MAX_RESTARTS = 5


def _matrix(X, name="X"):
    return as_matrix(X, name, "fay_herriot")


def _vector(v, name):
    return as_vector(v, name, "fay_herriot")


def _first(log_sigma_vec):
    v = np.asarray(log_sigma_vec, dtype=np.float64).ravel()
    if v.size == 0:
        raise ValueError("log_sigma_vec is empty")
    return float(v[0])


def _last(init_params):
    v = np.asarray(init_params, dtype=np.float64).ravel()
    if v.size == 0:
        raise ValueError("init_params is empty (its last entry is the starting log sigma_u)")
    return float(v[-1])


def _reml_loss(log_sigma_vec, X, y, D):
    value, _, _ = _core.fh_loss("REML", _first(log_sigma_vec), _matrix(X), _vector(y, "y"), _vector(D, "D"))
    return np.float64(value)


def _ml_loss(log_sigma_vec, X, y, D):
    value, _, _ = _core.fh_loss("ML", _first(log_sigma_vec), _matrix(X), _vector(y, "y"), _vector(D, "D"))
    return np.float64(value)


_METHODS = {_reml_loss: "REML", _ml_loss: "ML"}


def _method_of(loss_fn):
    try:
        return _METHODS[loss_fn]
    except (KeyError, TypeError):
        raise ValueError("loss_fn must be _reml_loss or _ml_loss") from None


def _fit_fay_herriot_base(init_params, X, y, D, loss_fn, tol, max_iter):
    params, hessian_inv, fun, success, message = _core.fh_fit(
        _method_of(loss_fn),
        _last(init_params),
        _matrix(X),
        _vector(y, "y"),
        _vector(D, "D"),
        float(tol),
        int(max_iter),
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
    Y = _matrix(Y, "Y")
    params, hessian_inv, fun, success, message = _core.fh_fit_batch(
        _method_of(loss_fn), _last(init_params), _matrix(X), Y, _vector(D, "D"), float(tol), int(max_iter)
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
