"""Prasad-Rao EBLUP and MSE: reference data, a dense reference, method terms, bad input."""

import numpy as np
import polars as pl
import pytest

from kem_sae.kernels import estimate_mse_prasad_rao
from reference import fay_herriot as ref

METHODS = ["REML", "ML", "FH"]


def problem(seed, m=15, p=3):
    rng = np.random.default_rng(seed)
    X = np.column_stack([np.ones(m), rng.normal(size=(m, p - 1))])
    y = rng.normal(size=m)
    D = rng.uniform(0.1, 2.0, size=m)
    beta = rng.normal(size=p)
    L = rng.normal(size=(p, p)) * 0.1
    return X, y, D, beta, 0.6, L @ L.T


def test_milk_reference_values(data_dir):
    # Arora & Lahiri (1997) milk data at the REML fit; published MSEs to 4 significant digits
    df = pl.read_csv(data_dir / "milk.csv")
    area = df["MajorArea"].to_numpy()
    X = np.column_stack([np.ones(len(df))] + [(area == k).astype(float) for k in (2, 3, 4)])
    y, D = df["yi"].to_numpy(), df["SD"].to_numpy() ** 2
    s2 = 0.0185502223227
    beta, cov = ref.gls(0.5 * np.log(s2), X, y, D)
    est, mse, g1, g2, g3 = estimate_mse_prasad_rao(X, y, D, beta, s2, cov)
    assert mse[0] == pytest.approx(0.013460, abs=5e-7)
    assert mse[33] == pytest.approx(0.003871, abs=5e-7)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("seed", range(3))
def test_against_dense_reference(method, seed):
    args = problem(seed, m=5 + 10 * seed, p=1 + seed)
    got = estimate_mse_prasad_rao(*args, method=method)
    want = ref.prasad_rao(*args, method)
    assert isinstance(got, tuple) and len(got) == 5
    for g, w in zip(got, want):
        # vectorised vs dense products: rounding only
        np.testing.assert_allclose(g, w, rtol=1e-12, atol=1e-15)


def test_method_terms():
    X, y, D, beta, s2, cov = problem(7)
    reml = estimate_mse_prasad_rao(X, y, D, beta, s2, cov, "REML")
    ml = estimate_mse_prasad_rao(X, y, D, beta, s2, cov, "ML")
    np.testing.assert_allclose(reml[1], reml[2] + reml[3] + 2 * reml[4], rtol=1e-14)
    # same var(sigma_u^2), hence the same g3; the ML bias is non-positive for a PSD cov, so
    # subtracting it never lowers the MSE
    np.testing.assert_array_equal(reml[4], ml[4])
    assert np.all(ml[1] >= reml[1])
    # FH with equal D: m S2 = S1^2, no bias, var = 2m / S1^2 = 2 (s2 + D)^2 / m
    Deq = np.full_like(D, 0.8)
    fhm = estimate_mse_prasad_rao(X, y, Deq, beta, s2, cov, "FH")
    V = s2 + 0.8
    g3 = (0.8 / V) ** 2 * (2 * V**2 / len(y)) / V
    np.testing.assert_allclose(fhm[4], g3, rtol=1e-12)
    np.testing.assert_allclose(fhm[1], fhm[2] + fhm[3] + 2 * fhm[4], rtol=1e-14)


@pytest.mark.parametrize("method, text", [("REML", "reml"), ("ML", " Ml "), ("FH", "fh")])
def test_method_text_in_any_case(method, text):
    # a lower-case "reml" must give the REML MSE, not a first-order MSE without g3
    args = problem(2)
    for g, w in zip(estimate_mse_prasad_rao(*args, method=text), estimate_mse_prasad_rao(*args, method=method)):
        np.testing.assert_array_equal(g, w)


def test_zero_variance_and_one_area():
    X, y, D, beta, _, cov = problem(8)
    est, mse, g1, g2, g3 = estimate_mse_prasad_rao(X, y, D, beta, 0.0, cov)
    np.testing.assert_allclose(est, X @ beta, rtol=1e-14)
    assert np.all(g1 == 0.0)
    np.testing.assert_allclose(g2, np.einsum("ij,jk,ik->i", X, cov, X), rtol=1e-12)
    out = estimate_mse_prasad_rao(np.ones((1, 1)), np.array([2.0]), np.array([0.5]), np.array([1.0]), 0.5,
                                  np.array([[0.1]]))
    assert len(out) == 5 and all(a.shape == (1,) for a in out)


@pytest.mark.parametrize(
    "change, match",
    [
        (dict(method="MOM"), "method"),
        (dict(method=None), "method"),
        (dict(sigma_u2=-0.1), "negative"),
        (dict(sigma_u2=np.nan), "finite"),
        (dict(D=-np.ones(3)), "negative"),
        (dict(D=np.zeros(3), sigma_u2=0.0), "zero"),
        (dict(y=np.ones(2)), "X has 3 rows but y has 2"),
        (dict(beta_hat=np.ones(3)), "beta_hat"),
        (dict(beta_cov=np.eye(3)), "beta_cov"),
        (dict(X=np.ones(3)), "two-dimensional"),
        (dict(y=np.array([1.0, np.nan, 0.0])), "y contains NaN"),
    ],
)
def test_bad_input_is_a_value_error(change, match):
    args = dict(X=np.ones((3, 1)), y=np.array([1.0, 2.0, 4.0]), D=np.ones(3), beta_hat=np.array([2.0]),
                sigma_u2=0.5, beta_cov=np.array([[0.3]]), method="REML")
    args.update(change)
    with pytest.raises(ValueError, match=match):
        estimate_mse_prasad_rao(**args)
