"""Fay-Herriot REML and ML objectives: golden values, edge cases, a dense reference and
finite-difference derivatives."""

import numpy as np
import pytest

from kem_sae import _core
from kem_sae.kernels.optimization.fh import _ml_loss, _reml_loss
from reference import fay_herriot as ref

LOSSES = {"REML": _reml_loss, "ML": _ml_loss}
X3 = np.ones((3, 1))
Y3 = np.array([1.0, 2.0, 4.0])
D3 = np.ones(3)


def random_problem(seed, N=12, p=3, negative_D=False):
    rng = np.random.default_rng(seed)
    X = np.column_stack([np.ones(N), rng.normal(size=(N, p - 1))])
    y = X @ rng.normal(size=p) + rng.normal(scale=1.5, size=N)
    D = rng.uniform(0.2, 2.0, size=N)
    if negative_D:
        D[:2] = -5.0  # V below the floor for log sigma_u < ~0.8
    return X, y, D


def test_golden_values_three_areas():
    # hand-checked: V = 2, X'V^-1 X = 1.5, ridge (1e-8 / 3) 1.5 = 5e-9, beta = 3.5 / (1.5 + 5e-9);
    # REML = 0.5 (2 log 2pi + 3 log 2 + log(1.5 + 5e-9) + (1.3333^2 + 0.3333^2 + 1.6667^2) / 2).
    # (With the former absolute ridge 1e-8 these were 4.246997061303346 and beta 2.333333317777778.)
    assert _reml_loss(np.array([0.0]), X3, Y3, D3) == pytest.approx(4.246997059636678, abs=1e-12)
    assert _ml_loss(np.array([0.0]), X3, Y3, D3) == pytest.approx(4.963203037120603, abs=1e-12)
    beta, _ = ref.gls(0.0, X3, Y3, D3)
    assert beta[0] == pytest.approx(3.5 / (1.5 + 5e-9), abs=1e-15)
    assert _core.fh_fit("REML", 0.0, X3, Y3, D3, 1e-4, 0)[0][0] == pytest.approx(beta[0], abs=1e-15)


def test_one_area():
    X, y, D = np.ones((1, 1)), np.zeros(1), np.zeros(1)
    assert _ml_loss([0.0], X, y, D) == pytest.approx(0.5 * np.log(2 * np.pi), abs=1e-15)
    # N - p = 0 removes the constant; only log det(1 + 1e-8) is left
    assert _reml_loss([0.0], X, y, D) == pytest.approx(0.5 * np.log1p(1e-8), rel=1e-9)


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_clipping_and_extra_entries(method):
    f = LOSSES[method]
    at_bound = f([10.0], X3, Y3, D3)
    assert f([12.0], X3, Y3, D3) == at_bound
    assert f([-12.0], X3, Y3, D3) == f([-10.0], X3, Y3, D3)
    if method == "REML":
        # s_u^2 = e^20: X'V^-1 X = 6.2e-9 is below the former absolute ridge 1e-8, which
        # made this 22.868239055177423; the relative ridge leaves log det A its own value.
        assert at_bound == pytest.approx(22.387183219280576, rel=1e-12)
    for t in (12.0, -10.5):
        _, d1, d2 = _core.fh_loss(method, t, X3, Y3, D3, 2)
        assert d1 == 0.0 and d2 == 0.0
    # only the first entry is read
    assert f(np.array([0.3, 5.0, -2.0]), X3, Y3, D3) == f(np.array([0.3]), X3, Y3, D3)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("t", [-2.5, 0.0, 1.7])
def test_against_dense_reference(seed, t):
    X, y, D = random_problem(seed, N=8 + 5 * seed, p=1 + seed)
    for method, f in LOSSES.items():
        # the kernel sums per area, the reference uses dense products: rounding only
        assert f([t], X, y, D) == pytest.approx(ref.loss(method, t, X, y, D), rel=1e-11)
    diff = _reml_loss([t], X, y, D) - _ml_loss([t], X, y, D)
    _, _, A, _ = ref._gls(t, X, y, D)
    p = X.shape[1]
    assert diff == pytest.approx(0.5 * (np.linalg.slogdet(A)[1] - p * np.log(2 * np.pi)), rel=1e-9, abs=1e-11)


@pytest.mark.parametrize("method", ["REML", "ML"])
@pytest.mark.parametrize(
    "case, h, rel, abs_",
    [
        # central differences: O(h^2) truncation ~1e-8 relative, rounding ~1e-16 / h
        (dict(seed=0), 1e-4, 1e-6, 1e-8),
        (dict(seed=1, p=4), 1e-4, 1e-6, 1e-8),
        # fewer areas than columns: A is singular but for the ridge, the REML objective is flat
        # (derivatives ~1e-9) and its values carry ~1e-10 of rounding from log det A
        (dict(seed=2, N=3, p=5), 1e-2, 1e-3, 1e-6),
        # V below the floor in two areas: weights 1e10 make the values ill-conditioned; the
        # check still catches a floored area treated as varying (dW/ds = -W^2 = -1e20)
        (dict(seed=3, negative_D=True), 1e-3, 1e-3, 1e-6),
    ],
)
def test_derivatives_against_central_differences(method, case, h, rel, abs_):
    X, y, D = random_problem(**case)
    for t in (-1.3, 0.2, 1.1, 2.4):
        v, d1, d2 = _core.fh_loss(method, t, X, y, D, 2)
        f = lambda u: _core.fh_loss(method, u, X, y, D, 1)
        fd1 = (f(t + h)[0] - f(t - h)[0]) / (2 * h)
        fd2 = (f(t + h)[1] - f(t - h)[1]) / (2 * h)
        assert d1 == pytest.approx(fd1, rel=rel, abs=abs_)
        assert d2 == pytest.approx(fd2, rel=rel, abs=abs_)
        # values of orders 0, 1, 2 agree
        assert v == _core.fh_loss(method, t, X, y, D, 0)[0]


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_many_columns_against_the_reference_and_differences(method):
    # 45 columns: X'WX and its derivative matrices come from blocked rank updates instead of
    # column dot products (from 40 columns on); the same values and exact derivatives.
    rng = np.random.default_rng(9)
    X = np.column_stack([np.ones(70), rng.normal(size=(70, 44))])
    y = X[:, :3] @ [1.0, 0.5, -0.3] + rng.normal(size=70)
    D = rng.uniform(0.2, 2.0, 70)
    for t in (-1.0, 0.4):
        v, d1, d2 = _core.fh_loss(method, t, X, y, D, 2)
        assert v == pytest.approx(ref.loss(method, t, X, y, D), rel=1e-11)
        f = lambda u: _core.fh_loss(method, u, X, y, D, 1)  # noqa: E731
        h = 1e-4
        assert d1 == pytest.approx((f(t + h)[0] - f(t - h)[0]) / (2 * h), rel=1e-6)
        assert d2 == pytest.approx((f(t + h)[1] - f(t - h)[1]) / (2 * h), rel=1e-6)


def test_floor_and_collinear_columns():
    X, y, _ = random_problem(5)
    D = np.full(len(y), -1.0)  # V = exp(2t) - 1 < 1e-10 for t <= 0
    v = _ml_loss([-1.0], X, y, D)
    N = len(y)
    W = 1e10 * np.eye(N)
    A0 = X.T @ W @ X
    A = A0 + np.diag(ref.ridge(A0, N, X))
    beta = np.linalg.solve(A, X.T @ W @ y)
    r = y - X @ beta
    expected = 0.5 * (N * np.log(2 * np.pi) + N * np.log(1e-10) + 1e10 * r @ r)
    assert v == pytest.approx(expected, rel=1e-8)
    Xc = np.column_stack([X, X[:, 1]])
    for f in LOSSES.values():
        assert np.isfinite(f([0.0], Xc, y, np.ones(N)))


@pytest.mark.parametrize(
    "args, match",
    [
        (([0.0], np.ones(3), Y3, D3), "two-dimensional"),
        (([0.0], X3, Y3[:2], D3), "y has 2 entries"),
        (([0.0], X3, Y3, D3[:2]), "D has 2 entries"),
        (([0.0], X3, np.array([1.0, np.nan, 2.0]), D3), "y contains NaN"),
        (([0.0], X3, Y3, np.array([1.0, np.inf, 1.0])), "D contains NaN"),
        (([], X3, Y3, D3), "empty"),
        (([np.nan], X3, Y3, D3), "finite"),
    ],
)
def test_bad_input_is_a_value_error(args, match):
    for f in LOSSES.values():
        with pytest.raises(ValueError, match=match):
            f(*args)
