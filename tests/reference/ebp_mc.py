"""Dense reference of the Molina-Rao EBP, straight from the definitions, with NumPy's own
random numbers (so it shares no draw, no kernel and no batching with the compiled engine).

For a population area with predicted effect u_i and shrinkage gamma_i, each of L populations is
y* = X beta + u_i + sqrt(sigma_u^2 (1 - gamma_i)) v + sigma_e e (v, e standard normal), taken
back to the outcome scale, less the shift; an indicator's EBP is its mean over the L draws.
"""

import numpy as np


def indicators(y, z):
    """The seven built-in indicators of one area's values (one-dimensional), in registry order."""
    N = y.size
    ys = np.sort(y)
    S = ys.sum()
    r = np.arange(1, N + 1)
    gini = 2.0 * np.sum(r * ys) / (N * S) - (N + 1) / N if N * S > 1e-10 else 0.0
    bottom = ys[: N // 5].sum()
    qsr = ys[4 * N // 5 :].sum() / bottom if bottom > 1e-6 else 0.0
    gap = np.maximum(1.0 - y / z, 0.0)
    return {
        "Mean": y.mean(),
        "Median": np.median(y),
        "Poverty Headcount": np.mean(y < z),
        "Poverty Gap": gap.mean(),
        "Poverty Severity": np.mean(gap**2),
        "Gini Coefficient": gini,
        "Quintile Share Ratio": qsr,
    }


def back_transform(y_t, lam, kind, shift):
    if kind == "none":
        y = y_t
    elif kind == "log" or abs(lam) < 1e-4:
        y = np.exp(y_t)
    else:
        base = lam * y_t + 1.0
        with np.errstate(invalid="ignore"):
            y = np.where(base > 0, base ** (1.0 / lam), np.nan)
    y = y - shift
    return np.where(np.isfinite(y), y, 0.0)


def ebp(X_by_area, u_hat, gamma, beta, sigma_u, sigma_e, lam, kind, shift, z, L, seed=0):
    """{indicator: (areas,) EBP} and {indicator: (areas,) Monte Carlo standard error}."""
    rng = np.random.default_rng(seed)
    est, se = {}, {}
    for a, X in enumerate(X_by_area):
        mu = X @ beta + u_hat[a]
        sd_u = np.sqrt(sigma_u**2 * (1.0 - gamma[a]))
        draws = []
        for _ in range(L):
            y_t = mu + sd_u * rng.standard_normal() + sigma_e * rng.standard_normal(mu.size)
            draws.append(indicators(back_transform(y_t, lam, kind, shift), z))
        for name in draws[0]:
            values = np.array([d[name] for d in draws])
            est.setdefault(name, np.zeros(len(X_by_area)))[a] = values.mean()
            se.setdefault(name, np.zeros(len(X_by_area)))[a] = values.std(ddof=1) / np.sqrt(L)
    return est, se
