"""Analytical MSE of the unit-level EBLUP: edge cases against the written-out formulas, errors."""

import numpy as np
import pytest

from kem_sae.kernels.mse.analytical_unit import analytical_mse_bhf
from reference.unit_mse import analytical_mse_bhf as reference

SU2, SE2 = 0.8, 2.5
BETA_COV = np.array([[0.20, 0.03, -0.01], [0.03, 0.10, 0.02], [-0.01, 0.02, 0.05]])
# areas: without sample, one unit, fractional 0.5, below the floor (3e-7), ten units
N_I = np.array([0.0, 1.0, 0.5, 3e-7, 10.0])
RNG = np.random.default_rng(4)
X_POP = np.column_stack([np.ones(5), RNG.normal(size=(5, 2))])
X_SMP = np.column_stack([np.ones(5), RNG.normal(size=(5, 2))])
VAR_COV = np.array([[0.04, -0.01], [7.0, 0.09]])  # [1, 0] is never read


def _args(var_cov, smp):
    return dict(var_cov_params=var_cov, X_smp_means=X_SMP if smp else None)


@pytest.mark.parametrize("var_cov", [None, VAR_COV], ids=["g1+g2", "with g3"])
@pytest.mark.parametrize("smp", [False, True], ids=["approximate g2", "exact g2"])
def test_matches_the_written_out_formulas(var_cov, smp):
    # The kernel computes g3 through the derivatives of gamma; the reference in its closed form.
    got = analytical_mse_bhf(SU2, SE2, BETA_COV, X_POP, N_I, **_args(var_cov, smp))
    want = reference(SU2, SE2, BETA_COV, X_POP, N_I, var_cov, X_SMP if smp else None)
    np.testing.assert_allclose(got, want, rtol=1e-13)
    # the area without sample: the synthetic estimator's MSE, in every variant
    assert got[0] == pytest.approx(SU2 + X_POP[0] @ BETA_COV @ X_POP[0], rel=1e-14)


def test_edge_cases():
    base = analytical_mse_bhf(SU2, SE2, BETA_COV, X_POP, N_I)
    with_g3 = analytical_mse_bhf(SU2, SE2, BETA_COV, X_POP, N_I, VAR_COV)
    # g3 adds only where n > 0, and [1, 0] changes nothing
    assert with_g3[0] == base[0] and np.all(with_g3[1:] > base[1:])
    other = VAR_COV.copy()
    other[1, 0] = -3.0
    np.testing.assert_array_equal(analytical_mse_bhf(SU2, SE2, BETA_COV, X_POP, N_I, other), with_g3)
    # the exact form with sample means equal to the population means is the approximate form
    np.testing.assert_allclose(analytical_mse_bhf(SU2, SE2, BETA_COV, X_POP, N_I, X_smp_means=X_POP), base,
                               rtol=1e-14)
    # 0 < n < 1e-6: the floor 1e-6 in the ratio, gamma kept (tiny but not 0)
    gamma = SU2 / (SU2 + SE2 / 1e-6)
    x = (1 - gamma) * X_POP[3]
    assert base[3] == pytest.approx(SU2 * (1 - gamma) + x @ BETA_COV @ x, rel=1e-14)
    assert base[3] != base[0]
    # sigma_u2 = 0: gamma = 0, MSE = g2 (+ 2 g3 with dg_u = 1 / ratio, dg_e = 0)
    zero = analytical_mse_bhf(0.0, SE2, BETA_COV, X_POP, N_I, np.diag([0.04, 0.09]))
    ratio = SE2 / np.maximum(N_I, 1e-6)
    g2 = np.einsum("ij,jk,ik->i", X_POP, BETA_COV, X_POP)
    np.testing.assert_allclose(zero, g2 + np.where(N_I > 0, 2 * 0.09 / ratio, 0.0), rtol=1e-13)
    # integer sizes are numbers like any other; a single area works
    np.testing.assert_array_equal(analytical_mse_bhf(SU2, SE2, BETA_COV, X_POP, [0, 1, 0, 0, 10])[[0, 1, 4]],
                                  base[[0, 1, 4]])
    assert analytical_mse_bhf(SU2, SE2, BETA_COV, X_POP[:1], [2]).shape == (1,)


@pytest.mark.parametrize(
    "change, error, match",
    [
        (dict(beta_cov=np.eye(2)), ValueError, "beta_cov must be 3 x 3"),
        (dict(n_i_sample=np.ones(4)), ValueError, "n_i_sample has 4 entries"),
        (dict(n_i_sample=[1, -1, 0, 0, 1]), ValueError, "must not be negative"),
        (dict(X_pop_means=np.full((5, 3), np.nan)), ValueError, "X_pop_means contains NaN"),
        (dict(X_smp_means=np.where(np.eye(5, 3) > 0, np.nan, X_SMP)), ValueError, "X_smp_means contains NaN"),
        (dict(X_smp_means=X_SMP[:4]), ValueError, "X_smp_means must have the shape"),
        (dict(var_cov_params=np.ones(2)), ValueError, "var_cov_params must be two-dimensional"),
        (dict(var_cov_params=np.ones((3, 3))), ValueError, "var_cov_params has 3 rows"),
        (dict(var_cov_params=np.array([[np.inf, 0], [0, 1.0]])), ValueError, r"var_cov_params\[0, 0\]"),
        (dict(sigma_u2=np.nan), ValueError, "sigma_u2 must be finite"),
        (dict(sigma_e2=-1.0), ValueError, "sigma_e2 .* must not be negative"),
        (dict(X_pop_means=np.ones(5)), ValueError, "X_pop_means must be two-dimensional"),
        (dict(n_i_sample=np.array(["1"] * 5)), TypeError, "n_i_sample must hold real numbers"),
    ],
)
def test_bad_input(change, error, match):
    args = dict(sigma_u2=SU2, sigma_e2=SE2, beta_cov=BETA_COV, X_pop_means=X_POP, n_i_sample=N_I)
    args.update(change)
    with pytest.raises(error, match=match):
        analytical_mse_bhf(**args)
