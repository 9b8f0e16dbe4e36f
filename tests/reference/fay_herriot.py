"""Slow, obvious NumPy versions of the Fay-Herriot objective, GLS and Prasad-Rao MSE.

Written straight from the formulas with dense N x N matrices and explicit inverses, to check
the C++ kernels on random problems.
"""

import numpy as np

LOG_SIGMA_BOUND = 10.0
VAR_FLOOR = 1e-10
RIDGE = 1e-8


def ridge(A0, N, X):
    """Diagonal of the ridge: RIDGE / N times the diagonal of X'V^-1 X, RIDGE for a zero column."""
    zero = np.all(X == 0.0, axis=0)
    return RIDGE / N * np.diag(A0) + RIDGE * zero


def _gls(log_sigma, X, y, D):
    s = np.exp(2.0 * np.clip(log_sigma, -LOG_SIGMA_BOUND, LOG_SIGMA_BOUND))
    V = np.diag(np.maximum(s + D, VAR_FLOOR))
    Vinv = np.linalg.inv(V)
    A0 = X.T @ Vinv @ X
    A = A0 + np.diag(ridge(A0, X.shape[0], X))
    beta = np.linalg.inv(A) @ (X.T @ Vinv @ y)
    return V, Vinv, A, beta


def loss(method, log_sigma, X, y, D):
    """0.5 x (restricted or full) deviance, 2 pi term included."""
    N, p = X.shape
    V, Vinv, A, beta = _gls(log_sigma, X, y, D)
    r = y - X @ beta
    dev = np.linalg.slogdet(V)[1] + r @ Vinv @ r
    if method == "REML":
        dev += (N - p) * np.log(2 * np.pi) + np.linalg.slogdet(A)[1]
    else:
        dev += N * np.log(2 * np.pi)
    return 0.5 * dev


def gls(log_sigma, X, y, D):
    """(beta_hat, inverse of X'V^-1 X + ridge)."""
    _, _, A, beta = _gls(log_sigma, X, y, D)
    return beta, np.linalg.inv(A)


def prasad_rao(X, y, D, beta, s2, C, method):
    """(estimates, mse, g1, g2, g3) with dense matrices."""
    m = len(y)
    V = np.diag(s2 + D)
    Vinv = np.linalg.inv(V)
    gamma = s2 * np.diag(Vinv)
    est = gamma * y + (1 - gamma) * (X @ beta)
    g1 = gamma * D
    B = D * np.diag(Vinv)
    g2 = np.array([B[i] ** 2 * X[i] @ C @ X[i] for i in range(m)])
    S1 = np.trace(Vinv)
    S2 = np.trace(Vinv @ Vinv)
    bias = np.zeros(m)
    if method == "FH":
        var = 2 * m / S1**2
        bias = 2 * (m * S2 - S1**2) / S1**3 * B**2
    else:
        var = 2 / S2
        if method == "ML":
            bias = -np.trace(C @ X.T @ Vinv @ Vinv @ X) / S2 * B**2
    g3 = B**2 * var * np.diag(Vinv)
    return est, g1 + g2 + 2 * g3 - bias, g1, g2, g3
