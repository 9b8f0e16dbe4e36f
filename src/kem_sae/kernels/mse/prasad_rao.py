from typing import Tuple

import numpy as np


def estimate_mse_prasad_rao(X, y, D, beta_hat, sigma_u2, beta_cov, method: str = "REML") -> Tuple[np.ndarray, ...]:
    raise NotImplementedError("Prasad-Rao kernel not built yet")
