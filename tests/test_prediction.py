import inspect

import numpy as np
import pytest

from kem_sae.kernels.prediction import predict_unit_eblup
from reference.prediction import unit_eblup_dense


def test_docstring():
    assert inspect.getdoc(predict_unit_eblup) == (
        "Calculates EBLUP (Empirical Best Linear Unbiased Predictor) for Unit Level.\n"
        "Returns: (predicted_random_effects, signal_to_noise_ratios)"
    )


def _one_covariate(residuals, area_ids):
    """Design with a single zero coefficient, so the residuals are y itself."""
    n = len(residuals)
    return np.ones((n, 1)), np.asarray(residuals, float), np.zeros(1), np.asarray(area_ids)


# Closed forms. Area 1 carries no unit in every case.
@pytest.mark.parametrize(
    "sigma_u, sigma_e, u_hat, gamma",
    [
        # n = 3, sum 6: gamma = 1 / (1 + 1/3), u = 1 / (1 + 3) * 6 = 0.75 * mean 2
        (1.0, 1.0, [1.5, 0.0], [0.75, 0.0]),
        (0.0, 1.0, [0.0, 0.0], [0.0, 0.0]),  # no area variance: no effect
        (1.0, 0.0, [2.0, 0.0], [1.0, 0.0]),  # no unit noise: the mean residual, empty area still 0
        (0.0, 0.0, [0.0, 0.0], [0.0, 0.0]),  # degenerate model: effect fixed at 0, no 0/0
        # extreme scales: squaring sigma_u alone would overflow (inf / inf) or underflow
        (1e200, 1.0, [2.0, 0.0], [1.0, 0.0]),
        (1e-200, 1e200, [0.0, 0.0], [0.0, 0.0]),
    ],
)
def test_closed_forms(sigma_u, sigma_e, u_hat, gamma):
    X, y, beta, ids = _one_covariate([1.0, 2.0, 3.0], [0, 0, 0])
    u, g = predict_unit_eblup(X, y, beta, sigma_u, sigma_e, ids, 2)
    assert isinstance(u, np.ndarray) and u.dtype == np.float64 and u.shape == (2,)
    assert isinstance(g, np.ndarray) and g.dtype == np.float64 and g.shape == (2,)
    np.testing.assert_array_equal(u, u_hat)  # exact: every operation above is exact
    np.testing.assert_array_equal(g, gamma)


@pytest.mark.parametrize("sigma_u, sigma_e", [(0.7, 1.3), (2.0, 0.1), (0.05, 3.0)])
def test_against_dense_reference(sigma_u, sigma_e):
    rng = np.random.default_rng(17)
    n, p, n_areas = 300, 4, 25
    X = np.column_stack([np.ones(n), rng.normal(size=(n, p - 1))])
    beta = rng.normal(size=p)
    ids = rng.integers(0, n_areas - 3, size=n)  # unsorted; the last three areas stay empty
    ids[:5] = 0  # at least one larger area
    y = X @ beta + rng.normal(size=n_areas)[ids] + rng.normal(size=n)
    u, g = predict_unit_eblup(X, y, beta, sigma_u, sigma_e, ids, n_areas)
    u_ref, g_ref = unit_eblup_dense(X, y, beta, sigma_u, sigma_e, ids, n_areas)
    # the reference inverts a dense V per area (condition number up to 1 + n_i s_u^2 / s_e^2
    # ~ 1e4 here), so agreement is to a few 1e-12, not to the last digit
    np.testing.assert_allclose(u, u_ref, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(g, g_ref, rtol=1e-13, atol=0)
    assert np.all(u[-3:] == 0) and np.all(g[-3:] == 0)
    # u is gamma times the mean residual of the area
    r = y - X @ beta
    counts = np.bincount(ids, minlength=n_areas)
    means = np.bincount(ids, weights=r, minlength=n_areas)[counts > 0] / counts[counts > 0]
    np.testing.assert_allclose(u[counts > 0], g[counts > 0] * means, rtol=1e-13, atol=1e-15)


def test_no_units_and_no_covariates():
    u, g = predict_unit_eblup(np.zeros((0, 2)), [], [1.0, 2.0], 1.0, 1.0, [], 3)
    np.testing.assert_array_equal(u, np.zeros(3))
    np.testing.assert_array_equal(g, np.zeros(3))
    u, g = predict_unit_eblup(np.zeros((0, 0)), [], [], 1.0, 1.0, np.array([], np.int64), 0)
    assert u.shape == g.shape == (0,)
    u, g = predict_unit_eblup(np.zeros((2, 0)), [1.0, 3.0], [], 1.0, 1.0, [1, 1], 2)
    np.testing.assert_array_equal(u, [0.0, 4.0 / 3.0])  # residuals are y; 4 / (2 + 1)
    np.testing.assert_array_equal(g, [0.0, 2.0 / 3.0])


def _case(**changes):
    args = dict(X=np.ones((3, 2)), y=np.arange(3.0), beta=np.zeros(2), sigma_u=1.0, sigma_e=1.0,
                area_ids=np.array([0, 1, 1]), n_areas=2)
    args.update(changes)
    return args


@pytest.mark.parametrize(
    "args, error, message",
    [
        (_case(area_ids=np.array([0, 2, 1])), ValueError, r"area_ids\[1\] = 2 lies outside 0 .. n_areas - 1 = 1"),
        (_case(area_ids=np.array([0, -1, 1])), ValueError, r"area_ids\[1\] = -1 lies outside"),
        (_case(n_areas=-1), ValueError, r"n_areas must be an integer in \[0, 9223372036854775807\], got -1"),
        (_case(y=np.arange(4.0)), ValueError, "y has 4 entries but X \\(rows\\) has 3"),
        (_case(area_ids=np.array([0, 1])), ValueError, "area_ids has 2 entries but X \\(rows\\) has 3"),
        (_case(beta=np.zeros(3)), ValueError, "beta has 3 entries but X \\(columns\\) has 2"),
        (_case(X=np.ones(3)), ValueError, "X must be two-dimensional"),
        (_case(y=np.ones((3, 1))), ValueError, "y must be one-dimensional"),
        (_case(X=np.array([[1.0, np.nan]] * 3)), ValueError, "X contains NaN or infinite values"),
        (_case(y=np.array([0.0, np.inf, 1.0])), ValueError, "y contains NaN or infinite values"),
        (_case(beta=np.array([np.nan, 0.0])), ValueError, "beta contains NaN"),
        (_case(sigma_u=np.inf), ValueError, "sigma_u must be finite"),
        (_case(sigma_e=np.nan), ValueError, "sigma_e must be finite"),
        # standard deviations, as the bootstrap kernels take them: a negative one is a slip
        (_case(sigma_u=-1.0), ValueError, "sigma_u must be finite and at least 0, got -1"),
        (_case(sigma_e=-0.5), ValueError, "sigma_e must be finite and at least 0, got -0.5"),
        (_case(y=np.array([1e308, 0, 0]), beta=np.array([-1e308, -1e308])), ValueError,
         "the residuals y - X beta contains NaN or infinite values"),
        (_case(area_ids=np.array([0.0, 0.5, 1.0])), ValueError, "area_ids must hold integer area codes"),
        (_case(sigma_u="1.0"), TypeError, "sigma_u must be a real scalar"),
        (_case(sigma_e=np.ones(2)), ValueError, "sigma_e must be a scalar"),
        (_case(n_areas=2.0), TypeError, None),
    ],
)
def test_bad_input(args, error, message):
    with pytest.raises(error, match=message):
        predict_unit_eblup(**args)
