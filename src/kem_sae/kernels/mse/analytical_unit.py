"""Analytical (Prasad-Rao) MSE of the unit-level EBLUP of every population area's mean."""

from typing import Optional

import numpy as np

from kem_sae import _core
from kem_sae.kernels._arrays import as_matrix, as_scalar, as_vector


def analytical_mse_bhf(
    sigma_u2: float,
    sigma_e2: float,
    beta_cov: np.ndarray,
    X_pop_means: np.ndarray,
    n_i_sample: np.ndarray,
    var_cov_params: Optional[np.ndarray] = None,
    X_smp_means: Optional[np.ndarray] = None,
) -> np.ndarray:
    """MSE = g1 + g2 (+ 2 g3 when `var_cov_params` is given), one value per population area.

    `sigma_u2` and `sigma_e2` are variances; `n_i_sample` holds the sample size of every area (0
    without sample: the MSE of the synthetic estimator). `var_cov_params` is the covariance of the
    estimates of (sigma_e2, sigma_u2), of which [0, 0], [1, 1] and [0, 1] are read. With
    `X_smp_means` (rows of areas without sample are not used) g2 takes its exact form, otherwise
    the sample means are taken equal to the population means.
    """
    fn = "analytical_mse_bhf"
    return _core.analytical_mse_bhf(
        as_scalar(sigma_u2, "sigma_u2", fn),
        as_scalar(sigma_e2, "sigma_e2", fn),
        as_matrix(beta_cov, "beta_cov", fn),
        as_matrix(X_pop_means, "X_pop_means", fn),
        as_vector(n_i_sample, "n_i_sample", fn),
        None if var_cov_params is None else as_matrix(var_cov_params, "var_cov_params", fn),
        None if X_smp_means is None else as_matrix(X_smp_means, "X_smp_means", fn),
    )
