"""Dense reference of the nested-error model, straight from the definitions.

V_i = s_e^2 I + s_u^2 J is built and inverted explicitly for every area; nothing uses the
closed forms or the sufficient statistics of the compiled kernels.
"""

import numpy as np

RIDGE = 1e-6


def dense_terms(params, X, y, area, n_areas):
    """Per-area dense V: returns (X'V^-1 X, X'V^-1 y, log|V|, list of (rows, V_i^-1))."""
    se2, su2 = np.exp(2.0 * np.asarray(params, dtype=float))
    p = X.shape[1]
    XtVX = np.zeros((p, p))
    XtVy = np.zeros(p)
    log_det_V = 0.0
    blocks = []
    for i in range(n_areas):
        rows = np.flatnonzero(area == i)
        if rows.size == 0:
            continue
        V = se2 * np.eye(rows.size) + su2 * np.ones((rows.size, rows.size))
        Vinv = np.linalg.inv(V)
        Xi, yi = X[rows], y[rows]
        XtVX += Xi.T @ Vinv @ Xi
        XtVy += Xi.T @ Vinv @ yi
        log_det_V += np.linalg.slogdet(V)[1]
        blocks.append((rows, Vinv))
    return XtVX, XtVy, log_det_V, blocks


def dense_fit_stats(params, X, y, area, n_areas, method="REML", ridge=RIDGE):
    """(-2 log L without 2 pi, beta, inv(X'V^-1 X + ridge)) with a scalar or per-column ridge.

    The REML log-determinant is that of the ridged matrix; the residual sum of squares is
    r'V^-1 r of the residuals themselves.
    """
    XtVX, XtVy, log_det_V, blocks = dense_terms(params, X, y, area, n_areas)
    A = XtVX + np.diag(np.broadcast_to(ridge, (X.shape[1],)))
    beta = np.linalg.solve(A, XtVy)
    r = y - X @ beta
    rss = sum(r[rows] @ Vinv @ r[rows] for rows, Vinv in blocks)
    neg_2_ll = log_det_V + rss
    if method == "REML":
        neg_2_ll += np.linalg.slogdet(A)[1]
    return neg_2_ll, beta, np.linalg.inv(A)


def _scale(v):
    v = np.asarray(v, dtype=float)
    if v.min() == v.max():
        return 1.0
    return float(np.std(v))


def dense_standardised_stats(params, X, y, area, n_areas, method="REML"):
    """The evaluation with the ridge applied on standardised data, transformed back.

    y* = y / s_y and x*_j = x_j / s_j (s_j = 1 for constant columns); the model on the
    standardised data has log standard deviations params - log s_y and coefficients
    beta*_j = beta_j s_j / s_y. The densities differ by the Jacobian of the rescaling, and the
    REML term log|X'V^-1 X| by 2 p log s_y - 2 sum log s_j.
    """
    sy = _scale(y)
    sx = np.array([_scale(X[:, j]) for j in range(X.shape[1])])
    params_s = np.asarray(params, dtype=float) - np.log(sy)
    n2, beta_s, cov_s = dense_fit_stats(params_s, X / sx, y / sy, area, n_areas, method)
    n, p = X.shape
    n2 += 2.0 * n * np.log(sy)
    if method == "REML":
        n2 += -2.0 * p * np.log(sy) + 2.0 * np.sum(np.log(sx))
    beta = beta_s * sy / sx
    cov = cov_s * sy**2 / np.outer(sx, sx)
    return n2, beta, cov
