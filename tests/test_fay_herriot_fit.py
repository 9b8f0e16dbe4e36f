"""Fay-Herriot fit driver: closed forms, reference data, the record's edge cases, batches."""

import numpy as np
import polars as pl
import pytest

from kem_sae import _core
from kem_sae.kernels import fit_fay_herriot_ml, fit_fay_herriot_reml
from kem_sae.kernels.optimization import fh
from reference import fay_herriot as ref

FITS = {"REML": fit_fay_herriot_reml, "ML": fit_fay_herriot_ml}
LOSSES = {"REML": fh._reml_loss, "ML": fh._ml_loss}
X3 = np.ones((3, 1))
Y3 = np.array([1.0, 2.0, 4.0])
D3 = np.ones(3)


@pytest.fixture(scope="module")
def milk(data_dir):
    df = pl.read_csv(data_dir / "milk.csv")
    area = df["MajorArea"].to_numpy()
    X = np.column_stack([np.ones(len(df))] + [(area == k).astype(float) for k in (2, 3, 4)])
    return X, df["yi"].to_numpy(), df["SD"].to_numpy() ** 2


def random_problem(seed, N=30, p=3):
    rng = np.random.default_rng(seed)
    X = np.column_stack([np.ones(N), rng.normal(size=(N, p - 1))])
    D = rng.uniform(0.3, 1.5, size=N)
    y = X @ rng.normal(size=p) + rng.normal(scale=0.8, size=N) + rng.normal(scale=np.sqrt(D))
    return X, y, D


def test_constants_match_the_core():
    assert fh._GRAD_ATOL == _core.FH_GRAD_ATOL == 0.001
    assert fh._MAX_RESTARTS == _core.FH_MAX_RESTARTS == 5


@pytest.mark.parametrize("method, sigma2", [("REML", 4 / 3), ("ML", 5 / 9)])
def test_balanced_closed_form(method, sigma2):
    # Equal D: REML gives S^2 - D with S^2 the sample variance (divisor N - 1), ML the same
    # with divisor N. 1e-4: the per-area gradient is driven below 1e-5, not to zero.
    r = FITS[method](np.zeros(2), X3, Y3, D3)
    assert bool(r.success)
    assert np.exp(2 * r.params[-1]) == pytest.approx(sigma2, rel=1e-4)
    assert r.params[0] == pytest.approx(7 / 3, rel=1e-8)


def test_milk_reference_values(milk):
    # Arora & Lahiri (1997) milk data; values of the REML/ML fits as published for this design
    X, y, D = milk
    reml = fit_fay_herriot_reml(np.zeros(5), X, y, D)
    ml = fit_fay_herriot_ml(np.zeros(5), X, y, D)
    assert bool(reml.success) and bool(ml.success)
    assert np.exp(2 * reml.params[-1]) == pytest.approx(0.0185502, rel=1e-4)
    assert np.exp(2 * ml.params[-1]) == pytest.approx(0.0155176, rel=1e-4)
    np.testing.assert_allclose(reml.params[:4], [0.96819, 0.13278, 0.22695, -0.24130], atol=6e-6)


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_record_fields(method, milk):
    X, y, D = milk
    r = FITS[method](np.zeros(5), X, y, D)
    p = X.shape[1]
    assert type(r).__name__ == "OptimizationResult" and r._fields == (
        "params", "hessian_inv", "fun", "success", "message")
    assert r.params.shape == (p + 1,) and r.hessian_inv.shape == (p + 1, p + 1)
    assert np.issubdtype(np.asarray(r.message).dtype, np.integer) and np.asarray(r.fun).shape == ()
    # block-diagonal: the coupling entries are exactly zero
    assert np.all(r.hessian_inv[:p, p] == 0.0) and np.all(r.hessian_inv[p, :p] == 0.0)
    beta, cov = ref.gls(r.params[-1], X, y, D)
    np.testing.assert_allclose(r.params[:p], beta, rtol=1e-10)
    np.testing.assert_allclose(r.hessian_inv[:p, :p], cov, rtol=1e-9)
    # variance of log sigma_u: 1 / (f'' + 1e-8), f'' by central differences of f (h = 1e-4)
    f = lambda t: ref.loss(method, t, X, y, D)
    t, h = r.params[-1], 1e-4
    f2 = (f(t + h) - 2 * f(t) + f(t - h)) / h**2
    assert r.hessian_inv[p, p] == pytest.approx(1 / (f2 + 1e-8), rel=1e-5)
    # fun is the objective itself at the returned point
    assert float(r.fun) == LOSSES[method]([r.params[-1]], X, y, D)


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_only_the_last_init_entry_matters(method):
    X, y, D = random_problem(1)
    a = FITS[method](np.array([5.0, -3.0, 0.0]), X, y, D)
    b = FITS[method](np.array([0.0]), X, y, D)
    for u, v in zip(a, b):
        np.testing.assert_array_equal(u, v)


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_start_on_the_flat_clipped_region(method):
    # above log sigma_u = 10 the objective is flat: gradient 0, no restart, success
    r = FITS[method](np.array([15.0]), X3, Y3, D3)
    assert bool(r.success) and int(r.message) == 0
    assert r.params[-1] == 10.0
    assert float(r.fun) == LOSSES[method]([10.0], X3, Y3, D3)


@pytest.mark.parametrize(
    "t0, max_iter, moved, success",
    [
        (4.0, 0, False, False),  # no iteration allowed: every run reports the limit
        (0.0, 1, True, True),  # limit reached, but the gradient test passes
    ],
)
def test_iteration_limit_status_and_gradient_test(t0, max_iter, moved, success):
    X, y, D = random_problem(2)
    r = fit_fay_herriot_reml(np.array([t0]), X, y, D, max_iter=max_iter)
    assert int(r.message) == 1
    assert (r.params[-1] != t0) == moved
    grad = _core.fh_loss("REML", r.params[-1], X, y, D, 1)[1] / len(y)
    assert bool(r.success) == success == (abs(grad) < 1e-3)


@pytest.mark.parametrize("tol, gtol", [(1e-2, 1e-5), (1e-8, 1e-8)])
def test_gradient_tolerance_is_the_smaller_of_1e5_and_tol(tol, gtol):
    # A loose tol never loosens the minimiser's own 1e-5 (with 1e-2 as its tolerance this run
    # would stop at |g| = 4e-3); a tighter one takes over. (Much below 1e-8 the decrease a step
    # can show, ~g^2 / f'', is under the rounding of f ~ 50 and the line search gives up.)
    X, y, D = random_problem(0)
    r = fit_fay_herriot_reml(np.zeros(1), X, y, D, tol=tol)
    assert int(r.message) == 0
    assert abs(_core.fh_loss("REML", r.params[-1], X, y, D, 1)[1] / len(y)) < gtol


def test_scaling_invariance():
    # y -> c y, D -> c^2 D scales beta by c and sigma_u by c (log sigma_u + log c)
    X, y, D = random_problem(3)
    c = 7.5
    a = fit_fay_herriot_reml(np.zeros(1), X, y, D)
    b = fit_fay_herriot_reml(np.zeros(1), X, c * y, c * c * D)
    np.testing.assert_allclose(b.params[:-1], c * a.params[:-1], rtol=1e-4)
    assert b.params[-1] == pytest.approx(a.params[-1] + np.log(c), abs=1e-4)


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_batch_equals_separate_fits(method):
    X, y, D = random_problem(4, N=25, p=3)
    rng = np.random.default_rng(11)
    B = 1000
    Y = X @ np.array([1.0, -0.5, 0.25]) + rng.normal(size=(B, 25)) * np.array([[0.7]]) + rng.normal(
        size=(B, 25)) * np.sqrt(D)
    Y[:3] = [np.full(25, 2.0), y, -y]  # a constant outcome drives sigma_u to the lower clip
    loss = LOSSES[method]
    _core.set_num_threads(0)
    batch = fh._fit_fay_herriot_batch(np.zeros(1), X, Y, D, loss)
    _core.set_num_threads(1)
    try:
        single_thread = fh._fit_fay_herriot_batch(np.zeros(1), X, Y, D, loss)
    finally:
        _core.set_num_threads(0)
    for u, v in zip(batch, single_thread):
        np.testing.assert_array_equal(u, v)
    for b in range(B):
        r = FITS[method](np.zeros(1), X, Y[b], D)
        np.testing.assert_array_equal(batch.params[b], r.params)
        np.testing.assert_array_equal(batch.hessian_inv[b], r.hessian_inv)
        assert (batch.fun[b], batch.success[b], batch.message[b]) == (r.fun, r.success, r.message)
    assert batch.success.mean() > 0.99


@pytest.mark.parametrize(
    "kwargs, match",
    [
        (dict(D=-D3), "negative"),
        (dict(y=np.array([1.0, np.nan, 2.0])), "y contains NaN"),
        (dict(X=np.array([[1.0], [np.inf], [1.0]])), "X contains NaN"),
        (dict(y=Y3[:2]), "y has 2 entries"),
        (dict(D=D3[:2]), "D has 2 entries"),
        (dict(X=np.ones(3)), "two-dimensional"),
        (dict(X=np.ones((3, 0))), "no columns"),
        (dict(init_params=np.array([])), "init_params is empty"),
        (dict(init_params=np.array([np.nan])), "finite"),
        (dict(tol=-1e-4), "tol must be finite and at least 0"),
        (dict(tol=np.nan), "tol must be finite and at least 0"),
        (dict(max_iter=-1), "max_iter"),
    ],
)
def test_bad_input_is_a_value_error(kwargs, match):
    args = dict(init_params=np.zeros(2), X=X3, y=Y3, D=D3)
    args.update(kwargs)
    with pytest.raises(ValueError, match=match):
        fit_fay_herriot_reml(**args)


def test_unknown_objective_is_a_value_error():
    with pytest.raises(ValueError, match="loss_fn"):
        fh._fit_fay_herriot_base(np.zeros(1), X3, Y3, D3, lambda *a: 0.0, 1e-4, 100)
