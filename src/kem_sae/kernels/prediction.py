"""Unit-level EBLUP of the area effects (compiled core)."""

from kem_sae import _core
from kem_sae.kernels._arrays import as_count, as_index, as_matrix, as_scalar, as_vector

_FN = "predict_unit_eblup"


def predict_unit_eblup(X, y, beta, sigma_u, sigma_e, area_ids, n_areas):
    """Calculates EBLUP (Empirical Best Linear Unbiased Predictor) for Unit Level.
    Returns: (predicted_random_effects, signal_to_noise_ratios)
    """
    return _core.predict_unit_eblup(
        as_matrix(X, "X", _FN),
        as_vector(y, "y", _FN),
        as_vector(beta, "beta", _FN),
        as_scalar(sigma_u, "sigma_u", _FN),
        as_scalar(sigma_e, "sigma_e", _FN),
        as_index(area_ids, "area_ids", _FN),
        as_count(n_areas, "n_areas", _FN, maximum=2**63 - 1),
    )
