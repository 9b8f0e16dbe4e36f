"""Dense NumPy reference of the unit-level EBLUP of the area effects, straight from the
BLUP formula u_i = Cov(u_i, y_i) V_i^-1 (y_i - X_i beta) with an explicit V_i per area."""

import numpy as np


def unit_eblup_dense(X, y, beta, sigma_u, sigma_e, area_ids, n_areas):
    r = np.asarray(y, float) - np.asarray(X, float) @ np.asarray(beta, float)
    area_ids = np.asarray(area_ids)
    s2u, s2e = sigma_u**2, sigma_e**2
    u_hat = np.zeros(n_areas)
    gamma = np.zeros(n_areas)
    for i in range(n_areas):
        r_i = r[area_ids == i]
        n_i = len(r_i)
        if n_i == 0:
            continue
        V = s2u * np.ones((n_i, n_i)) + s2e * np.eye(n_i)  # Var(y_i)
        cov_u_y = s2u * np.ones(n_i)  # Cov(u_i, y_i)
        u_hat[i] = cov_u_y @ np.linalg.inv(V) @ r_i
        gamma[i] = s2u / (s2u + s2e / n_i)
    return u_hat, gamma
