import operator

import numpy as np

from kem_sae import _core


def _real_scalar(name, value):
    a = np.asarray(value)
    if a.ndim != 0 or a.dtype.kind not in "iuf":
        raise TypeError(f"predict_unit_eblup: {name} must be a real scalar, got {value!r}")
    return float(a)


def predict_unit_eblup(X, y, beta, sigma_u, sigma_e, area_ids, n_areas):
    """Calculates EBLUP (Empirical Best Linear Unbiased Predictor) for Unit Level.
    Returns: (predicted_random_effects, signal_to_noise_ratios)
    """
    ids = np.asarray(area_ids)
    if ids.size and ids.dtype.kind not in "iu":
        raise TypeError(f"predict_unit_eblup: area_ids must be integers, got dtype {ids.dtype}")
    u_hat, gamma_i = _core.predict_unit_eblup(
        np.ascontiguousarray(X, np.float64),
        np.ascontiguousarray(y, np.float64),
        np.ascontiguousarray(beta, np.float64),
        _real_scalar("sigma_u", sigma_u),
        _real_scalar("sigma_e", sigma_e),
        np.ascontiguousarray(ids, np.int64),
        operator.index(n_areas),
    )
    return u_hat, gamma_i
