"""Dense reference of the Molina-Rao EBP estimator with NumPy's own random numbers (so it
shares no draw, no kernel and no batching with the compiled engine); the indicators and the
back-transformation are those of the indicator reference.

For a population area with predicted effect u_i and shrinkage gamma_i, each of L populations is
y* = X beta + u_i + sqrt(sigma_u^2 (1 - gamma_i)) v + sigma_e e (v, e standard normal), taken
back to the outcome scale, less the shift; an indicator's EBP is its mean over the L draws.
"""

import numpy as np

from reference.ebp import back_transform, indicators

NAMES = ("Mean", "Median", "Poverty Headcount", "Poverty Gap", "Poverty Severity", "Gini Coefficient",
         "Quintile Share Ratio")


def ebp(X_by_area, u_hat, gamma, beta, sigma_u, sigma_e, lam, kind, shift, z, L, seed=0):
    """{indicator: (areas,) EBP} and {indicator: (areas,) Monte Carlo standard error}."""
    rng = np.random.default_rng(seed)
    A = len(X_by_area)
    est = {name: np.zeros(A) for name in NAMES}
    se = {name: np.zeros(A) for name in NAMES}
    for a, X in enumerate(X_by_area):
        mu = X @ beta + u_hat[a]
        sd_u = np.sqrt(sigma_u**2 * (1.0 - gamma[a]))
        draws = np.array([
            indicators(back_transform(mu + sd_u * rng.standard_normal() + sigma_e * rng.standard_normal(mu.size),
                                      kind, lam, shift), z)
            for _ in range(L)
        ])
        for k, name in enumerate(NAMES):
            est[name][a] = draws[:, k].mean()
            se[name][a] = draws[:, k].std(ddof=1) / np.sqrt(L)
    return est, se
