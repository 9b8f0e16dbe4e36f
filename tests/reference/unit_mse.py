"""Dense references of the unit-level MSE kernels, straight from the definitions.

Per area the covariance V_i = s_e^2 I + s_u^2 J is built and inverted explicitly; no sufficient
statistics, size groups or closed-form inverses of the compiled kernels are used. Random draws
come from the public key functions of the core (split, normal), following the key scheme of the
bootstrap, so that one replicate can be rebuilt number for number.
"""

import numpy as np
from scipy import optimize

from kem_sae import _core

RIDGE = 1e-6
GUARD = 1e-10  # in the denominator of the refit's per-area weight


def analytical_mse_bhf(sigma_u2, sigma_e2, beta_cov, X_pop_means, n_i, var_cov=None, X_smp_means=None):
    """g1 + g2 (+ 2 g3), area by area; g3 in its written-out Prasad-Rao form
    (s_u^4 var_ee + s_e^4 var_uu - 2 s_u^2 s_e^2 cov_eu) / (n^2 V^3)."""
    out = []
    for a, n in enumerate(np.asarray(n_i, dtype=float)):
        nf = max(n, 1e-6)
        V = sigma_u2 + sigma_e2 / nf
        gamma = sigma_u2 / V if n > 0 else 0.0
        if X_smp_means is None:
            x = (1.0 - gamma) * X_pop_means[a]
        else:
            x = X_pop_means[a] - gamma * X_smp_means[a]
        mse = sigma_u2 * (1.0 - gamma) + x @ beta_cov @ x
        if var_cov is not None and n > 0:
            var_ee, var_uu, cov_eu = var_cov[0][0], var_cov[1][1], var_cov[0][1]
            g3 = (sigma_u2**2 * var_ee + sigma_e2**2 * var_uu - 2 * sigma_u2 * sigma_e2 * cov_eu) / (nf**2 * V**3)
            mse += 2.0 * g3
        out.append(mse)
    return np.array(out)


# ---- the refit's REML objective ----------------------------------------------------------------


def ridge(blocks):
    """Diagonal of the refit's ridge: 1e-6 (mean square of column j) / (mean square of y), a mean
    square of 0 counted as 1."""
    X = np.vstack([Xi for Xi, _ in blocks])
    y = np.concatenate([yi for _, yi in blocks])
    x_ms = np.mean(X**2, axis=0)
    y_ms = np.mean(y**2)
    return RIDGE * np.where(x_ms > 0, x_ms, 1.0) / (y_ms if y_ms > 0 else 1.0)


def refit_objective(theta, blocks, guard=GUARD):
    """1/2 (log|V| + log|X'W X + R| + y'W y - c'(X'W X + R)^-1 c), c = X'W y, R = diag(ridge), with V_i
    built densely per area and W_i = V_i^-1 except that the weight of J in it is
    s_u^2 / (s_e^2 d_i + guard) instead of s_u^2 / (s_e^2 d_i), d_i = s_e^2 + n_i s_u^2.

    `blocks` is a list of (X_i, y_i) per area. theta is clipped to [-10, 10] on its real part;
    complex theta gives the complex-step derivative (every operation is analytic).
    """
    theta = np.asarray(theta)
    clipped = np.where(np.abs(theta.real) > 10, np.clip(theta.real, -10, 10), theta)
    ve, vu = np.exp(2.0 * clipped)
    p = blocks[0][0].shape[1]
    A = np.diag(ridge(blocks)).astype(theta.dtype)
    c = np.zeros(p, dtype=theta.dtype)
    yWy = 0.0
    log_det_V = 0.0
    for Xi, yi in blocks:
        n = len(yi)
        if n == 0:
            continue
        V = ve * np.eye(n) + vu * np.ones((n, n))
        W = np.linalg.inv(V)
        d = ve + n * vu
        W = W + (vu / (ve * d) - vu / (ve * d + guard)) * np.ones((n, n))
        log_det_V = log_det_V + np.log(np.linalg.det(V))
        A = A + Xi.T @ W @ Xi
        c = c + Xi.T @ W @ yi
        yWy = yWy + yi @ W @ yi
    return 0.5 * (log_det_V + np.log(np.linalg.det(A)) + yWy - c @ np.linalg.solve(A, c))


def refit_gradient(theta, blocks, h=1e-20):
    """Gradient of refit_objective by complex steps (exact to rounding)."""
    theta = np.asarray(theta, dtype=float)
    return np.array([refit_objective(theta + 1j * h * np.eye(2)[k], blocks).imag / h for k in range(2)])


def refit_gls(theta, blocks):
    """(X'W X + R)^-1 X'W y at theta (clipped)."""
    theta = np.clip(np.asarray(theta, dtype=float), -10, 10)
    ve, vu = np.exp(2.0 * theta)
    p = blocks[0][0].shape[1]
    A, c = np.diag(ridge(blocks)), np.zeros(p)
    for Xi, yi in blocks:
        n = len(yi)
        if n == 0:
            continue
        d = ve + n * vu
        W = np.eye(n) / ve - vu / (ve * d + GUARD) * np.ones((n, n))
        A += Xi.T @ W @ Xi
        c += Xi.T @ W @ yi
    return np.linalg.solve(A, c)


def refit_optimum(blocks, start=(-0.5, -0.5)):
    """The minimum of the refit objective (interior optima only), beta at it: BFGS on the exact
    gradient, then the root of the gradient polished to rounding."""
    approx = optimize.minimize(lambda t: refit_objective(t, blocks), np.asarray(start, dtype=float),
                               jac=lambda t: refit_gradient(t, blocks), method="BFGS", options={"gtol": 1e-9}).x
    sol = optimize.root(refit_gradient, approx, args=(blocks,), method="hybr", options={"xtol": 1e-15})
    # hybr may stop with "no further improvement" once it is at rounding level: judge by the gradient
    assert np.max(np.abs(refit_gradient(sol.x, blocks))) < 1e-9, sol.message
    return sol.x, refit_gls(sol.x, blocks)


def standardised_design(X_units):
    """(standardised X_units, map of coefficients back): the first constant non-zero column is the
    intercept; with one, every other non-constant column is centred at its mean and divided by its
    population standard deviation, without one divided by its root mean square; other constant
    columns stay. back(b) solves X b = X_s b_s for b, given b_s."""
    X = np.vstack(X_units)
    p = X.shape[1]
    const = np.all(X == X[0], axis=0)
    k = next((j for j in range(p) if const[j] and X[0, j] != 0), None)
    centre = np.where(~const & (k is not None), X.mean(axis=0), 0.0)
    scale = np.where(const, 1.0, np.sqrt(np.mean((X - centre) ** 2, axis=0)))
    if k is not None:
        scale[k] = X[0, k]
    M = np.diag(1.0 / scale)
    if k is not None:
        M[k] -= centre / (scale[k] * scale)
        M[k, k] = 1.0 / scale[k]
    return [(Xi - centre) / scale for Xi in X_units], lambda b_s: M @ b_s


# ---- one BHF bootstrap replicate ----------------------------------------------------------------


def bhf_replicate(key_triple, X_smp_padded, mask_smp, X_pop_means, N_i, idx, beta, sigma_u, sigma_e,
                  has_intercept=True):
    """Squared errors (P,) of one replicate, from its key triple (uint32 (3, 2)).

    Draws: u* = s_u z(k_u, 0..P-1); unit error of slot (i, j) = s_e z(split(k_e, 0), r n_max + j),
    r the rank of area i among the sampled areas in the population; mean error of the unsampled
    units of area a = s_e / sqrt(N_a - n_a) z(split(k_e, 1), a). The k-th sampled area outside the
    population (idx -1) draws u = s_u z(k_u, P + k) and errors s_e z(split(k_e, 2), k n_max + j).
    """
    m, n_max, p = X_smp_padded.shape
    P = X_pop_means.shape[0]
    idx = np.asarray(idx)
    inside = idx >= 0
    n_out = int((~inside).sum())
    k_u, k_e = key_triple[0], key_triple[1]
    k_smp, k_rest, k_out = _core.prng_split(k_e, 3)
    u_all = sigma_u * _core.prng_normal(k_u, P + n_out)
    u = u_all[:P]
    e = np.empty((m, n_max))
    e[inside] = sigma_e * _core.prng_normal(k_smp, int(inside.sum()) * n_max).reshape(-1, n_max)
    e[~inside] = sigma_e * _core.prng_normal(k_out, n_out * n_max).reshape(-1, n_max)
    u_smp = np.empty(m)
    u_smp[inside] = u[idx[inside]]
    u_smp[~inside] = u_all[P:]
    z_rest = _core.prng_normal(k_rest, P)

    units = [np.flatnonzero(mask_smp[i]) for i in range(m)]
    n = np.array([len(j) for j in units], dtype=float)
    X_units = [X_smp_padded[i, j] for i, j in enumerate(units)]
    y_units = [X_units[i] @ beta + u_smp[i] + e[i, units[i]] for i in range(m)]

    # true means
    n_pop = np.zeros(P)
    n_pop[idx[inside]] = n[inside]
    ebar_smp = np.zeros(P)
    ebar_smp[idx[inside]] = [e[i, units[i]].sum() / max(n[i], 1.0) for i in np.flatnonzero(inside)]
    truth = X_pop_means @ beta + u
    if np.max(N_i) > 1.0:
        rest = N_i - n_pop
        ebar_rest = np.where(rest > 0, sigma_e / np.sqrt(np.maximum(rest, 1e-6)) * z_rest, 0.0)
        f = np.minimum(n_pop / np.maximum(N_i, 1.0), 1.0)
        truth = truth + f * ebar_smp + (1 - f) * ebar_rest

    # standardise, refit, scale back
    y_all = np.concatenate(y_units)
    mean = y_all.mean() if has_intercept else 0.0
    scale = np.sqrt(np.mean((y_all - mean) ** 2))
    X_std, back = standardised_design(X_units)
    blocks = [(X_std[i], (y_units[i] - mean) / scale) for i in range(m)]
    theta, beta_s = refit_optimum(blocks)
    b = beta_s * scale
    if has_intercept:
        b[0] += mean
    beta_b = back(b)
    su_b, se_b = np.exp(theta[1]) * scale, np.exp(theta[0]) * scale

    # EBLUP of every population area
    pred = X_pop_means @ beta_b
    for i in range(m):
        if n[i] == 0 or idx[i] < 0:
            continue
        gamma = su_b**2 / (su_b**2 + se_b**2 / n[i])
        pred[idx[i]] += gamma * (y_units[i].mean() - X_units[i].mean(axis=0) @ beta_b)
    return (pred - truth) ** 2
