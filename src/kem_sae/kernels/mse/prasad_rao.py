from typing import Tuple

import numpy as np

from kem_sae import _core

_METHODS = ("REML", "ML", "FH")


def estimate_mse_prasad_rao(
    X: np.ndarray,
    y: np.ndarray,
    D: np.ndarray,
    beta_hat: np.ndarray,
    sigma_u2: float,
    beta_cov: np.ndarray,
    method: str = "REML",
) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """EBLUP and Prasad-Rao MSE per area: (estimates, mse, g1, g2, g3), g3 undoubled.

    `method` is the fit that produced sigma_u2: "REML", "ML" or "FH", in any letter case.
    """
    X = np.ascontiguousarray(X, dtype=np.float64)
    if X.ndim != 2:
        raise ValueError(f"estimate_mse_prasad_rao: X must be two-dimensional, got {X.ndim} dimension(s)")
    beta_cov = np.ascontiguousarray(beta_cov, dtype=np.float64)
    if beta_cov.ndim != 2:
        raise ValueError("estimate_mse_prasad_rao: beta_cov must be a (p, p) matrix")
    vectors = []
    for name, v in (("y", y), ("D", D), ("beta_hat", beta_hat)):
        v = np.ascontiguousarray(v, dtype=np.float64)
        if v.ndim != 1:
            raise ValueError(f"estimate_mse_prasad_rao: {name} must be one-dimensional, got {v.ndim} dimension(s)")
        vectors.append(v)
    y, D, beta_hat = vectors
    # A lower-case "reml" means REML: it must not silently drop the g3 term. A text that names
    # none of the three fits is an error rather than a first-order MSE without g3.
    canonical = method.strip().upper() if isinstance(method, str) else None
    if canonical not in _METHODS:
        raise ValueError(f"estimate_mse_prasad_rao: method must be 'REML', 'ML' or 'FH', got {method!r}")
    return _core.prasad_rao(X, y, D, beta_hat, float(sigma_u2), beta_cov, canonical)
