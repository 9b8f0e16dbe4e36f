"""Dense reference of one EBP bootstrap replicate, straight from the definitions.

The census is drawn as whole padded arrays from the public key functions of the core (split,
fold_in, normal), its indicators are those of reference.ebp on each area's values, the sample's
refit is the dense REML optimum of reference.unit_mse on the standardised outcome, and the
shrinkage and predicted effects follow their textbook formulas. No sufficient statistics, no
counters of single draws and no code of the compiled bootstrap are used.
"""

import numpy as np

from kem_sae import _core
from reference.ebp import back_transform, indicators
from reference.unit_mse import refit_optimum, standardised_design


def replicate(key_triple, X_smp_padded, mask_smp, X_pop_padded, mask_pop, idx, beta, sigma_u, sigma_e, lmbda, shift,
              z, kind, rule=None):
    """Census truths (7, n_pop) and the refitted model of one replicate (key triple uint32 (3, 2)).

    Draws: u* = s_u z(k_u, 0 .. n_pop - 1); census unit errors s_e z(k_e, .) as one (n_pop, W)
    array, W the widest population area; the sample's errors are the census errors of the same
    slots when W >= w (w: one past the sample's last occupied slot), else an (n_smp, w) array from
    fold_in(k_e, 1). `rule` ("tied" or "own") forces one of the two. The sampled areas outside the
    population (idx -1) count neither in w nor in those rows: the k-th of them draws its effect
    s_u z(k_u, n_pop + k) and its errors as row k of an (outside, w') array from fold_in(k_e, 2),
    w' one past their last occupied slot.
    """
    n_pop = X_pop_padded.shape[0]
    n_smp = X_smp_padded.shape[0]
    idx = np.asarray(idx)
    inside = idx >= 0
    N = mask_pop.sum(axis=1).astype(int)
    W = int(N.max())
    units = [np.flatnonzero(mask_smp[i]) for i in range(n_smp)]
    w = max((int(units[i].max()) + 1 for i in np.flatnonzero(inside) if units[i].size), default=0)
    w_out = max((int(units[i].max()) + 1 for i in np.flatnonzero(~inside) if units[i].size), default=0)
    n_out = int((~inside).sum())
    k_u, k_e = key_triple[0], key_triple[1]

    u_all = sigma_u * _core.prng_normal(k_u, n_pop + n_out)
    u = u_all[:n_pop]
    e_pop = sigma_e * _core.prng_normal(k_e, n_pop * W).reshape(n_pop, W)
    census = [back_transform(X_pop_padded[a, : N[a]] @ beta + u[a] + e_pop[a, : N[a]], kind, lmbda, shift)
              for a in range(n_pop)]
    truth = np.array([indicators(c, z) for c in census]).T

    rule = rule or ("tied" if W >= w else "own")
    width = max(w, w_out)
    e_smp = np.zeros((n_smp, width))
    if rule == "tied":
        e_smp[inside, :w] = e_pop[idx[inside]][:, :w]
    else:
        e_smp[inside, :w] = sigma_e * _core.prng_normal(_core.prng_fold_in(k_e, 1), int(inside.sum()) * w).reshape(int(inside.sum()), w)
    e_smp[~inside, :w_out] = sigma_e * _core.prng_normal(_core.prng_fold_in(k_e, 2), n_out * w_out).reshape(n_out, w_out)
    u_smp = np.where(inside, u[np.where(inside, idx, 0)], 0.0)
    u_smp[~inside] = u_all[n_pop:]
    X_units = [X_smp_padded[i, j] for i, j in enumerate(units)]
    y_units = [X_units[i] @ beta + u_smp[i] + e_smp[i, units[i]] for i in range(n_smp)]

    # standardise (mean removed), refit, back by the same factor
    y_all = np.concatenate(y_units)
    mean = y_all.mean()
    scale = np.sqrt(np.mean((y_all - mean) ** 2))
    X_std, back = standardised_design(X_units)
    theta, beta_s = refit_optimum([(X_std[i], (y_units[i] - mean) / scale) for i in range(n_smp)])
    b = beta_s * scale
    b[0] += mean
    beta_b = back(b)
    se_b, su_b = np.exp(theta) * scale

    # shrinkage and predicted effect of every sampled area with units; 0 for the others
    u_pop, g_pop = np.zeros(n_pop), np.zeros(n_pop)
    for i in range(n_smp):
        n = len(y_units[i])
        if n == 0 or idx[i] < 0:
            continue
        g = su_b**2 / (su_b**2 + se_b**2 / n)
        g_pop[idx[i]] = g
        u_pop[idx[i]] = g * np.mean(y_units[i] - X_units[i] @ beta_b)
    return dict(truth=truth, beta=beta_b, sigma_u=su_b, sigma_e=se_b, u_eblup=u_pop, gamma=g_pop, W=W, w=w)
