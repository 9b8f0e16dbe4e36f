"""Dense NumPy reference of the EBP indicators and of one synthetic population, straight from
the formulas, one area at a time, in double precision (on the values as given)."""

import numpy as np
from scipy.special import ndtri


def indicators(values, z):
    """(mean, median, headcount, gap, severity, gini, qsr) of one area's values, poverty line z."""
    y = np.sort(np.asarray(values, dtype=np.float64))
    n = y.size
    if n == 0:
        return np.zeros(7)
    mean = y.sum() / n
    median = 0.5 * (y[(n - 1) // 2] + y[n // 2])
    poor = y < z
    gap = np.maximum(1.0 - y / z, 0.0)
    ranks = np.arange(1, n + 1)
    eps = np.finfo(np.float64).eps
    # 0 for a total (Gini) or bottom-quintile total (QSR) that is zero or negative, or zero within
    # the rounding of its sum (m eps sum |y| for m values).
    total = y.sum()
    gini = 2.0 * np.sum(ranks * y) / (n * total) - (n + 1.0) / n if total > n * eps * np.abs(y).sum() else 0.0
    c20 = int(0.2 * n)
    bottom = y[:c20].sum()  # ranks 1 .. trunc(0.2 n)
    top = y[int(0.8 * n):].sum()  # ranks trunc(0.8 n) + 1 .. n
    qsr = top / bottom if bottom > 0 and bottom > c20 * eps * np.abs(y[:c20]).sum() else 0.0
    return np.array([mean, median, poor.mean(), gap.mean(), (gap**2).mean(), gini, qsr])


def back_transform(ys, kind, lmbda, shift):
    """T^-1(y*) - shift in double from the given y*, 0 where undefined or not finite."""
    x = np.asarray(ys, dtype=np.float64)
    with np.errstate(all="ignore"):
        if kind == "none":
            v = x - shift
        elif kind == "log" or abs(lmbda) < 1e-4:
            v = np.exp(x) - shift
        else:
            inner = lmbda * x + 1.0
            v = np.where(inner > 0.0, np.power(np.where(inner > 0.0, inner, 1.0), 1.0 / lmbda), np.nan) - shift
    return np.where(np.isfinite(v), v, 0.0)


def normal_f32_exact(words):
    """The exact quantile Phi^-1((w + 1/2) 2^-32) of 32-bit words (double)."""
    return ndtri((np.asarray(words, dtype=np.float64) + 0.5) * 2.0**-32)


def population(z_area, w_units, X, beta, u_eblup, s_cond, sigma_e, kind, lmbda, shift):
    """One area's outcomes from its effect draw z_area and unit draws w_units (float32), in the
    engine's precision: x'beta in double rounded to float, y* = (x'beta + u) + s_e w in float,
    the back-transformation in double, rounded to float once."""
    f32 = np.float32
    mu = (np.asarray(X, np.float64) @ np.asarray(beta, np.float64)).astype(f32)
    u = f32(u_eblup) + f32(z_area) * f32(s_cond)
    ys = (mu + u) + f32(sigma_e) * np.asarray(w_units, f32)
    y = back_transform(ys, kind, lmbda, shift).astype(f32)
    return np.where(np.isfinite(y), y, f32(0.0))
