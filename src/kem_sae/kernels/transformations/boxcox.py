"""Box-Cox transformation family: forward, inverse, inverse by kind, log-Jacobian.

Arrays of any shape; float32 input is computed in single precision, anything else in double.
The outcome is floored at 1e-06 in the forward map and the log-Jacobian; the inverse yields NaN
where lambda * y + 1 is not positive.
"""

import numpy as np

from kem_sae import _core
from kem_sae.kernels._arrays import as_floats, as_scalar

TRANSFORMS = ("boxcox", "log", "none")


def boxcox_transform(y, lmbda, inverse=False):
    """(y^lmbda - 1) / lmbda (log y near lmbda = 0), or its inverse when ``inverse`` is true."""
    fn = "boxcox_transform"
    a = as_floats(y, "y", fn)
    lam = as_scalar(lmbda, "lmbda", fn)
    flat = a.reshape(-1)
    out = _core.boxcox_inverse(flat, lam, "boxcox") if inverse else _core.boxcox_forward(flat, lam)
    return out.reshape(a.shape)


def boxcox_transform_positive(y, lmbda):
    """Forward Box-Cox transform of a strictly positive outcome, without the 1e-06 floor.

    The floor of ``boxcox_transform`` keeps a zero or negative income finite; for an outcome
    known to be positive it would only replace the values below 1e-06 (an outcome in small
    units) by 1e-06. A value that is not positive is refused.
    """
    fn = "boxcox_transform_positive"
    a = as_floats(y, "y", fn)
    lam = as_scalar(lmbda, "lmbda", fn)
    flat = a.reshape(-1)
    if not np.all(flat > 0):
        bad = float(flat[~(flat > 0)][0])
        raise ValueError(f"{fn}: y must be positive, got {bad}")
    return _core.boxcox_forward(flat, lam, False).reshape(a.shape)


def inverse_boxcox_transform(y_trans, lmbda):
    return boxcox_transform(y_trans, lmbda, inverse=True)


def inverse_transform(y_trans, lmbda, kind="boxcox"):
    """Back to the outcome scale from the transformation ``kind`` ("boxcox", "log" or "none")."""
    fn = "inverse_transform"
    if not (isinstance(kind, str) and kind in TRANSFORMS):
        raise ValueError(f"unknown transformation {kind!r}; expected one of {TRANSFORMS}")
    lam = as_scalar(lmbda, "lmbda", fn)
    if kind == "none":
        return np.asarray(y_trans)
    a = as_floats(y_trans, "y_trans", fn)
    return _core.boxcox_inverse(a.reshape(-1), lam, kind).reshape(a.shape)


def boxcox_log_jacobian(y, lmbda):
    """(lmbda - 1) * sum(log(max(y, 1e-06))) over all elements of y."""
    fn = "boxcox_log_jacobian"
    a = as_floats(y, "y", fn)
    return a.dtype.type(_core.boxcox_log_jacobian(a.reshape(-1), as_scalar(lmbda, "lmbda", fn)))
