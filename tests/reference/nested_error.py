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


def stats_ridge(X, y):
    """The ridge of the criterion on statistics as given: 1e-6 (mean x_j^2) / (mean y^2), with
    1 for a mean square of 0."""
    x_ms = np.mean(X**2, axis=0)
    y_ms = np.mean(y**2)
    return RIDGE * np.where(x_ms > 0, x_ms, 1.0) / (y_ms if y_ms > 0 else 1.0)


def standardise(X, y):
    """(X*, y*, M, y_centre, y_scale): the first constant non-zero column (value c) becomes
    ones; with it, every non-constant column and y are centred and divided by their population
    standard deviations (without it, by their root mean squares); other constant columns stay.
    X* = X M and beta = M (y_scale beta* + y_centre e_k)."""
    n, p = X.shape
    const = np.all(X == X[0], axis=0)
    k = next((j for j in range(p) if const[j] and X[0, j] != 0), None)
    M = np.eye(p)
    Xs = X.astype(float).copy()
    if k is not None:
        M[k, k] = 1.0 / X[0, k]
        Xs[:, k] = 1.0
    for j in range(p):
        if const[j]:
            continue
        mu = X[:, j].mean() if k is not None else 0.0
        s = np.sqrt(np.mean((X[:, j] - mu) ** 2))
        Xs[:, j] = (X[:, j] - mu) / s
        M[j, j] = 1.0 / s
        if k is not None:
            M[k, j] = -mu / (X[0, k] * s)
    yc = y.mean() if k is not None else 0.0
    ys = np.sqrt(np.mean((y - yc) ** 2))
    ys = ys if ys > 0 else 1.0
    return Xs, (y - yc) / ys, M, yc, ys, k


def dense_standardised_stats(params, X, y, area, n_areas, method="REML"):
    """The evaluation with the ridge 1e-6 I applied on standardised data, transformed back.

    The model on the standardised data has log standard deviations params - log y_scale; the
    densities differ by the Jacobian of the transformation, and the REML term log|X'V^-1 X| by
    2 p log y_scale + 2 log|det M|.
    """
    Xs, ys, M, yc, sy, k = standardise(X, y)
    params_s = np.asarray(params, dtype=float) - np.log(sy)
    n2, beta_s, cov_s = dense_fit_stats(params_s, Xs, ys, area, n_areas, method)
    n, p = X.shape
    n2 += 2.0 * n * np.log(sy)
    if method == "REML":
        n2 += -2.0 * p * np.log(sy) - 2.0 * np.linalg.slogdet(M)[1]
    b = sy * beta_s
    if k is not None:
        b[k] += yc
    return n2, M @ b, sy**2 * M @ cov_s @ M.T
