"""BFGS minimiser (C++), exercised on built-in problems through the private test hook."""

import numpy as np
import pytest

from kem_sae import _core


def run(name, x0, **kw):
    return _core._testing.bfgs_minimize_test(name, np.asarray(x0, dtype=np.float64), **kw)


def quadratic_solution(n):
    A = np.full((n, n), 0.5)
    np.fill_diagonal(A, np.arange(n) + 2.0)
    return np.linalg.solve(A, np.ones(n))


@pytest.mark.parametrize("x0", [[-1.2, 1.0], [2.0, -1.5], [0.0, 0.0]])
def test_rosenbrock_reaches_the_minimum(x0):
    r = run("rosenbrock", x0)
    assert r["status"] == 0 and r["success"]
    assert np.max(np.abs(r["g"])) < 1e-5
    # |g| < 1e-5 near (1, 1), where the Hessian's smallest eigenvalue is ~0.4: |x - 1| ~ 1e-5
    np.testing.assert_allclose(r["x"], [1.0, 1.0], atol=1e-4)
    assert r["nit"] < 100


@pytest.mark.parametrize("n", [1, 2, 5])
def test_quadratic_exact_in_few_steps(n):
    x0 = np.linspace(-3.0, 4.0, n)
    r = run("quadratic", x0)
    assert r["status"] == 0
    # With exact line searches n steps would do; the loose curvature test (c2 = 0.9) adds a
    # few (SciPy's BFGS, same line search, takes 3, 7, 8 iterations for n = 1, 2, 5 too)
    assert r["nit"] <= 10
    np.testing.assert_allclose(r["x"], quadratic_solution(n), rtol=0, atol=1e-6)
    H = r["hess_inv"]
    np.testing.assert_allclose(H, H.T, atol=1e-12)
    assert np.all(np.linalg.eigvalsh(H) > 0)


def test_start_at_the_optimum_returns_at_once():
    r = run("quadratic", quadratic_solution(2))
    assert (r["status"], r["nit"], r["nfev"]) == (0, 0, 1)
    np.testing.assert_array_equal(r["hess_inv"], np.eye(2))


def test_first_trial_step_is_capped_by_the_gradient_norm():
    # 1-D quadratic x^2 - x from 4: g0 = 7, first trial step 1.01 / 7 along -g0 lands at
    # 4 - 1.01, which meets both Wolfe conditions and is taken
    r = run("quadratic", [4.0], maxiter=1)
    assert r["nit"] == 1 and r["nfev"] == 2
    assert r["x"][0] == pytest.approx(2.99, abs=1e-15)
    # -sum(x) in 2-D: the trial steps double 9 times without meeting the curvature condition
    r = run("linear", [0.0, 0.0])
    assert r["status"] == 5 and r["nfev"] == 1 + 10


def test_zoom_into_a_reversed_bracket():
    # From 1.015, g0 = 1.03: the first trial step 1.01 / 1.03 overshoots the minimiser 0.5
    # slightly (slope turns positive, sufficient decrease holds), so the bracket is stored
    # as (lo = trial, hi = 0); the quadratic interpolation inside it is exact
    r = run("quadratic", [1.015], maxiter=1)
    assert r["status"] == 0 and r["nfev"] == 3
    assert r["x"][0] == pytest.approx(0.5, abs=1e-15)


@pytest.mark.parametrize(
    "name, x0, status",
    [
        ("rosenbrock", [-1.2, 1.0], 1),  # with maxiter=3 below
        ("linear", [0.0, 0.0], 5),  # line search: 10 trial steps without the curvature condition
        ("nan_beyond_one", [0.0], 3),  # bracket [0, 1) shrinks with no acceptable step
        ("wrong_gradient", [1.0, 2.0], 3),  # ascent direction: sufficient decrease never holds
        ("nan", [1.0], -1),  # objective not defined at the start
    ],
)
def test_status_codes_and_the_returned_point_is_consistent(name, x0, status):
    r = run(name, x0, maxiter=3 if status == 1 else 100)
    assert r["status"] == status
    assert r["success"] == (status == 0)
    if status in (3, 5, -1):
        # a failed run keeps the point it stands on, with its own f and g
        np.testing.assert_array_equal(r["x"], x0)
    if status != -1:
        again = run(name, r["x"], maxiter=0)
        assert again["f"] == r["f"]
        np.testing.assert_array_equal(again["g"], r["g"])


def test_maxiter_zero_and_tighter_gtol():
    r = run("rosenbrock", [-1.2, 1.0], maxiter=0)
    assert (r["status"], r["nit"]) == (1, 0)
    loose = run("rosenbrock", [-1.2, 1.0], gtol=1e-3)
    tight = run("rosenbrock", [-1.2, 1.0], gtol=1e-9)
    assert loose["status"] == tight["status"] == 0
    assert np.max(np.abs(tight["g"])) < 1e-9 and tight["nit"] >= loose["nit"]


def test_unknown_problem_is_a_value_error():
    with pytest.raises(ValueError, match="bfgs_minimize_test"):
        run("nope", [0.0])
