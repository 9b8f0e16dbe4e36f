from typing import Tuple

import numpy as np

from kem_sae import _core
from kem_sae.kernels._arrays import as_matrix, as_method, as_scalar, as_vector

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
    fn = "estimate_mse_prasad_rao"
    # A lower-case "reml" means REML: it must not silently drop the g3 term. A text that names
    # none of the three fits is an error rather than a first-order MSE without g3.
    return _core.prasad_rao(
        as_matrix(X, "X", fn),
        as_vector(y, "y", fn),
        as_vector(D, "D", fn),
        as_vector(beta_hat, "beta_hat", fn),
        as_scalar(sigma_u2, "sigma_u2", fn),
        as_matrix(beta_cov, "beta_cov", fn),
        as_method(method, fn, _METHODS, fold_case=True),
    )
