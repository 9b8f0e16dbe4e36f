"""Unit-level bootstrap: batch sizing, design statistics, the Newton REML refit and the BHF
bootstrap (one replicate against a dense reference, key scheme, batch and thread invariance,
scale equivariance, cornsoybean against the analytical MSE, progress, logs, errors)."""

import logging
import sys
from pathlib import Path

import numpy as np
import polars as pl
import pytest

from kem_sae import _core
from kem_sae.kernels.mse import bootstrap_unit
from kem_sae.kernels.mse.analytical_unit import analytical_mse_bhf
from kem_sae.kernels.mse.bootstrap_unit import (
    _bootstrap_batch_size,
    _run_bootstrap_bhf_batch,
    fit_lmm_reml_newton_batched,
    mse_bootstrap_bhf,
    precompute_design_stats,
)
from kem_sae.kernels.optimization.lmm import evaluate_lmm_stats, fit_lmm_reml
from reference.unit_mse import bhf_replicate, refit_gls, refit_objective

DATA = Path(__file__).parent / "data"


def padded(X_units, area, m):
    """Padded (m, n_max, p) design and mask from unit rows and their areas."""
    n = np.bincount(area, minlength=m)
    Xp = np.zeros((m, max(n.max(), 1), X_units.shape[1]))
    mask = np.zeros((m, max(n.max(), 1)))
    for i in range(m):
        rows = np.flatnonzero(area == i)
        Xp[i, : rows.size], mask[i, : rows.size] = X_units[rows], 1.0
    return Xp, mask


def problem(seed=0, m=8, P=12, p=3):
    """Sampled areas 0..m-1 (sizes 0..6, one empty row) placed among P population areas.

    Population sizes are set so that one sampled area has N < n and one unsampled area N = 0.
    """
    rng = np.random.default_rng(seed)
    n = rng.integers(1, 7, size=m)
    n[2] = 0
    n[5] = 6
    area = np.repeat(np.arange(m), n)
    X = np.column_stack([np.ones(area.size), rng.normal(size=(area.size, p - 1))])
    Xs, mask = padded(X, area, m)
    idx = rng.permutation(P)[:m]
    X_pop = np.column_stack([np.ones(P), 0.3 * rng.normal(size=(P, p - 1))])
    N = rng.integers(10, 60, size=P).astype(float)
    N[idx[5]] = 4.0  # fewer than its 6 sampled units
    N[np.setdiff1d(np.arange(P), idx)[0]] = 0.0  # unsampled, empty
    beta = np.array([2.0, 1.0, -0.5])
    return dict(X_smp_padded=Xs, mask_smp=mask, X_pop_means=X_pop, N_i=N, smp_area_idx_in_pop=idx,
                beta_hat=beta, sigma_u=0.6, sigma_e=1.0)


@pytest.fixture(scope="module")
def small():
    return problem()


def run(prob, n_reps, key=11, **kw):
    kw.setdefault("progress_bar", False)
    return mse_bootstrap_bhf(_core.prng_key(key), n_reps, *prob.values(), **kw)


def batch(prob, keys, **kw):
    stats = precompute_design_stats(prob["X_smp_padded"], prob["mask_smp"])
    p = prob["X_smp_padded"].shape[2]
    infinite = prob["N_i"].max() <= 1.0
    return _run_bootstrap_bhf_batch(keys, *prob.values(), *stats, p, infinite, **kw)


# ---- batch sizing and design statistics ---------------------------------------------------------


@pytest.mark.parametrize(
    "args, want",
    [
        ((50, 20, 1000), 100),
        ((50, 20, 30), 30),
        ((40, 500, 100, 200), 2),
        ((200, 2000, 100, 200), 1),
        ((10, 10, 0), 1),
        ((10, 10, -3), 1),
        ((0, 0, 5), 5),
        ((50, 20, 1000, 0), 100),
        ((4000, 3000, 1000), 1),
    ],
)
def test_batch_size_rule(args, want):
    assert _bootstrap_batch_size(*args) == want
    assert bootstrap_unit._BOOTSTRAP_BATCH_CAP == 100 and bootstrap_unit._BOOTSTRAP_BYTES_BUDGET == 67108864


def test_design_stats(small):
    Xs, mask = small["X_smp_padded"], small["mask_smp"]
    XtX, sum_X, n_i = precompute_design_stats(Xs, mask)
    Xw = Xs * mask[..., None]
    np.testing.assert_allclose(XtX, np.einsum("ijk,ijl->kl", Xw, Xs), rtol=1e-13)
    np.testing.assert_allclose(sum_X, Xw.sum(axis=1), rtol=1e-13)
    np.testing.assert_array_equal(n_i, mask.sum(axis=1))
    assert n_i[2] == 0 and np.all(sum_X[2] == 0)  # the empty row
    # padding rows are never read, whatever they hold
    junk = np.where(mask[..., None] == 0, 7.5, Xs)
    for a, b in zip(precompute_design_stats(junk, mask), (XtX, sum_X, n_i)):
        np.testing.assert_array_equal(a, b)
    with pytest.raises(ValueError, match="mask_smp must hold only 0.0"):
        precompute_design_stats(Xs, mask * 0.5)
    with pytest.raises(ValueError, match="mask_smp has 7 rows but X_smp_padded"):
        precompute_design_stats(Xs, mask[:7])


# ---- the Newton REML refit ----------------------------------------------------------------------


def unit_data(rng, m=15, sizes=(2, 9), p=3, su=0.7, se=1.0, scale=1.0):
    n = rng.integers(*sizes, size=m)
    area = np.repeat(np.arange(m), n)
    X = np.column_stack([np.ones(area.size), rng.normal(size=(area.size, p - 1))])
    y = X @ np.arange(1.0, p + 1) + su * rng.normal(size=m)[area] + se * rng.normal(size=area.size)
    return X, scale * y, area


def refit_stats(X, y, area, m):
    Xs, mask = padded(X, area, m)
    XtX, sum_X, n_i = precompute_design_stats(Xs, mask)
    sum_y = np.bincount(area, weights=y, minlength=m)
    return X.T @ y, XtX, sum_X, sum_y, y @ y, n_i


def blocks_of(X, y, area, m):
    return [(X[area == i], y[area == i]) for i in range(m)]


def test_refit_objective_matches_dense_reference():
    rng = np.random.default_rng(8)
    X, y, area = unit_data(rng, m=16)
    area[area == 3] = 4  # area 3 without units
    Xty, XtX, sum_X, sum_y, yy, n_i = refit_stats(X, y, area, 16)
    blocks = blocks_of(X, y, area, 16)
    for theta in ([-0.5, -0.5], [0.1, -0.4], [-2.0, 1.5], [1.2, -3.0], [0.3, -11.0], [10.5, 0.2]):
        value, grad, hess = _core.newton_refit_objective(np.array(theta), Xty, XtX, sum_X, sum_y, yy, n_i)
        # the per-area closed forms and grouping against dense V_i: rounding only
        assert value == pytest.approx(refit_objective(np.array(theta), blocks), rel=1e-12)
        # exact derivatives against central differences of the value
        h = 1e-5
        f = lambda t: _core.newton_refit_objective(np.asarray(t), Xty, XtX, sum_X, sum_y, yy, n_i)[0]  # noqa: E731
        g = lambda t: _core.newton_refit_objective(np.asarray(t), Xty, XtX, sum_X, sum_y, yy, n_i)[1]  # noqa: E731
        fd = np.array([(f(theta + h * e) - f(theta - h * e)) / (2 * h) for e in np.eye(2)])
        np.testing.assert_allclose(grad, fd, rtol=1e-6, atol=1e-6 * abs(value))
        fdh = np.array([(g(theta + h * e) - g(theta - h * e)) / (2 * h) for e in np.eye(2)])
        np.testing.assert_allclose(hess, fdh, rtol=1e-5, atol=1e-5 * abs(value))
        # a clipped component is a constant
        for k in range(2):
            if abs(theta[k]) > 10:
                assert grad[k] == 0 and hess[k, k] == 0 and hess[0, 1] == 0


def test_refit_start_optimum_and_bfgs_agreement():
    rng = np.random.default_rng(21)
    X, y, area = unit_data(rng, m=25)
    m = 25
    yst = (y - y.mean()) / y.std()
    Xty, XtX, sum_X, sum_y, yy, n_i = refit_stats(X, yst, area, m)
    args = lambda B: (np.full((B, 2), -0.5), np.tile(Xty, (B, 1)), XtX, sum_X, np.tile(sum_y, (B, 1)),  # noqa: E731
                      np.full(B, yy), None, n_i, 3)
    # no step: the start values and the GLS fixed effects there
    b0, se0, su0 = fit_lmm_reml_newton_batched(*args(1), max_iter=0)
    assert se0[0] == su0[0] == np.exp(-0.5) == 0.6065306597126334
    np.testing.assert_allclose(b0[0], refit_gls([-0.5, -0.5], blocks_of(X, yst, area, m)), rtol=1e-10)
    # the optimum is the REML fit of the nested-error kernels (which differs only in a 1e-6 ridge term)
    b, se, su = fit_lmm_reml_newton_batched(*args(3), max_iter=8)
    assert b.shape == (3, 3) and np.array_equal(b[0], b[2]) and se[0] == se[1]
    ref = fit_lmm_reml(np.array([-0.5, -0.5]), X, yst, area, m, tol=1e-10)
    np.testing.assert_allclose(b[0], ref.params[:3], rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(np.log([se[0], su[0]]), ref.params[3:], rtol=1e-6)
    # outcomes in units of 1e5 (where an absolute ridge or variance floor would distort the fit):
    # standardised and scaled back by one factor, the same fit as BFGS on the same standardisation
    y5 = 1e5 * y
    mean, scale = y5.mean(), y5.std()
    ys5 = (y5 - mean) / scale
    Xty5, _, _, sum_y5, yy5, _ = refit_stats(X, ys5, area, m)
    b5, se5, su5 = fit_lmm_reml_newton_batched(np.full((1, 2), -0.5), Xty5[None], XtX, sum_X, sum_y5[None],
                                               np.array([yy5]), None, n_i, 3)
    ref5 = fit_lmm_reml(np.array([-0.5, -0.5]), X, ys5, area, m, tol=1e-10)
    beta5, ref_beta5 = b5[0] * scale, ref5.params[:3] * scale
    beta5[0] += mean
    ref_beta5[0] += mean
    np.testing.assert_allclose(beta5, ref_beta5, rtol=1e-6)
    np.testing.assert_allclose(np.array([se5[0], su5[0]]) * scale, np.exp(ref5.params[3:]) * scale, rtol=1e-6)
    assert beta5[1] == pytest.approx(2e5, rel=0.1)


def test_refit_continues_where_eight_steps_fall_short():
    # Area effects far smaller than the errors: the REML optimum (log s_u = -3.9 on the standardised
    # scale) is further from the start than 8 damped steps reach (each is slowed by the 1e-3 damping
    # once the curvature in log s_u is small).
    rng = np.random.default_rng(0)
    X, y, area = unit_data(rng, m=40, su=0.02)
    y = (y - y.mean()) / y.std()
    stats = refit_stats(X, y, area, 40)
    args = (np.full((1, 2), -0.5), stats[0][None], stats[1], stats[2], stats[3][None], np.array([stats[4]]),
            stats[5], 3, 8)
    small_grad = lambda se, su: np.max(np.abs(_core.newton_refit_objective(np.log([se, su]), *stats)[1]))  # noqa: E731
    _, se8, su8, steps8, conv8 = _core.newton_refit_batch(*args, max_steps=8)  # the 8 steps alone
    assert steps8[0] == 8 and conv8[0] == 0 and small_grad(se8[0], su8[0]) > 1e-6 * y.size
    _, se, su, steps, conv = _core.newton_refit_batch(*args)
    assert 8 < steps[0] <= 50 and conv[0] == 1 and small_grad(se[0], su[0]) <= 1e-9 * y.size
    assert su[0] < su8[0]
    with pytest.raises(ValueError, match="max_iter must be an integer in"):
        fit_lmm_reml_newton_batched(*args[:6], None, *args[6:8], max_iter=-1)


@pytest.mark.parametrize("k", [1, 3, 8])
def test_damped_steps_alone_match_a_numpy_reimplementation(k):
    # The first phase on its own (max_steps = max_iter, so no continuation), replicate by
    # replicate: delta = (H + 1e-3 I)^-1 g, t = min(1, 1 / (max|delta| + 1e-6)), theta -= t delta,
    # with g and H of the objective (checked above against the dense reference), then the GLS
    # coefficients at the end point. Starts far from the optimum make the step cap bite.
    rng = np.random.default_rng(5)
    m = 20
    X, _, area = unit_data(rng, m=m)
    starts = np.array([[-0.5, -0.5], [-0.5, -0.5], [1.5, -3.0], [-2.0, 1.0]])
    ys = [X @ [1.0, 2.0, 3.0] + su * rng.normal(size=m)[area] + rng.normal(size=area.size) for su in (0.7, 0.1, 1.5, 0.7)]
    ys = [(y - y.mean()) / y.std() for y in ys]
    stats = [refit_stats(X, y, area, m) for y in ys]
    _, XtX, sum_X, _, _, n_i = stats[0]
    beta, se, su, steps, _ = _core.newton_refit_batch(
        starts, np.array([s[0] for s in stats]), XtX, sum_X, np.array([s[3] for s in stats]),
        np.array([s[4] for s in stats]), n_i, 3, k, max_steps=k)
    assert np.all(steps == k)
    capped = False
    for b, (Xty, _, _, sum_y, yy, _) in enumerate(stats):
        theta = starts[b].copy()
        for _ in range(k):
            _, g, H = _core.newton_refit_objective(theta, Xty, XtX, sum_X, sum_y, yy, n_i)
            delta = np.linalg.solve(H + 1e-3 * np.eye(2), g)
            t = min(1.0, 1.0 / (np.max(np.abs(delta)) + 1e-6))
            capped |= t < 1.0
            theta = theta - t * delta
        np.testing.assert_allclose(np.log([se[b], su[b]]), theta, rtol=1e-12, atol=1e-13)
        np.testing.assert_allclose(beta[b], refit_gls(theta, blocks_of(X, ys[b], area, m)), rtol=1e-9, atol=1e-12)
    assert capped


# ---- BHF bootstrap ------------------------------------------------------------------------------


def outside(prob, rows=(1, 5)):
    """The problem with the sampled areas `rows` outside the population (index -1)."""
    idx = prob["smp_area_idx_in_pop"].copy()
    idx[list(rows)] = -1
    return dict(prob, smp_area_idx_in_pop=idx)


@pytest.mark.parametrize("infinite", [False, True], ids=["finite population", "infinite population"])
@pytest.mark.parametrize("has_intercept", [True, False], ids=["intercept", "no intercept"])
@pytest.mark.parametrize("partial", [False, True], ids=["all sampled areas in population", "two outside"])
def test_one_replicate_matches_dense_reference(small, infinite, has_intercept, partial):
    prob = dict(small, N_i=np.ones(12)) if infinite else small
    prob = outside(prob) if partial else prob
    keys = _core.prng_split(_core.prng_key(7), 6).reshape(2, 3, 2)
    rows = batch(prob, keys, has_intercept=has_intercept)
    assert rows.shape == (2, 12)
    for r in range(2):
        want = bhf_replicate(keys[r], *prob.values(), has_intercept=has_intercept)
        # rounding, and the refit's stopping point (gradient below 1e-9 per unit) against a root
        # polished to rounding: 1e-10 here; on flatter REML surfaces, such as those of the
        # replicates with two areas outside, that stopping point leaves up to about 3e-7
        np.testing.assert_allclose(rows[r], want, rtol=1e-6 if partial else 1e-10)


@pytest.mark.parametrize("partial", [False, True], ids=["all sampled areas in population", "two outside"])
def test_mse_is_the_mean_of_the_replicates_in_every_batching(small, partial):
    small = outside(small) if partial else small
    base = run(small, 60)
    keys = _core.prng_split(_core.prng_key(11), 180).reshape(60, 3, 2)
    np.testing.assert_allclose(base, batch(small, keys).mean(axis=0), rtol=1e-14)
    for bs in (1, 7, 1000):
        np.testing.assert_array_equal(run(small, 60, batch_size=bs), base)
    _core.set_num_threads(1)
    try:
        np.testing.assert_array_equal(run(small, 60, batch_size=7), base)
    finally:
        _core.set_num_threads(0)
    # the running sum is the replicates added in order, so B = 250 extends B = 100 (keys are split by index)
    m250, m100 = run(small, 250), run(small, 100)
    tail = batch(small, _core.prng_split(_core.prng_key(11), 750).reshape(250, 3, 2)[100:])
    np.testing.assert_allclose(250 * m250 - 100 * m100, tail.sum(axis=0), rtol=1e-11)
    # the third key of a triple is not used; the root key changes every replicate
    keys2 = keys.copy()
    keys2[:, 2] ^= np.uint32(0x5A5A5A5A)
    np.testing.assert_array_equal(batch(small, keys2), batch(small, keys))
    other = run(small, 60, key=12)
    assert np.all(other != base)


@pytest.mark.parametrize("c", [2.0**17, 2.0**-20])
def test_scale_equivariance_is_exact(small, c):
    # Outcome in other units (c a power of 2, so every scaling is exact): the bootstrap outcome, its
    # standardisation and the refit on it are the same numbers, the MSE scales by c^2 bit for bit.
    # This holds because the outcome is scaled back by the factor it was divided by, and its variance
    # floor is relative to the model's variance (2^-20 units: variance 1e-12, below an absolute 1e-10).
    scaled = dict(small, beta_hat=c * small["beta_hat"], sigma_u=c * small["sigma_u"], sigma_e=c * small["sigma_e"])
    np.testing.assert_array_equal(run(scaled, 40), c**2 * run(small, 40))


def test_population_forms_and_areas_without_sample(small, caplog):
    P = 12
    idx = small["smp_area_idx_in_pop"]
    out = np.setdiff1d(np.arange(P), idx)
    with caplog.at_level(logging.INFO, logger="kem_sae.kernels.mse.bootstrap_unit"):
        finite = run(small, 200)
        infinite = run(dict(small, N_i=np.ones(P)), 200)
    lines = [r.getMessage() for r in caplog.records]
    assert lines[:2] == ["BHF Bootstrap: Using Finite Population Correction.",
                         "Pre-computing constant design statistics (BHF)..."]
    assert lines[3:5] == ["BHF Bootstrap: Using Infinite Population Assumption.",
                          "Pre-computing constant design statistics (BHF)..."]
    assert lines[2].startswith("BHF Bootstrap: ") and lines[2].endswith("of 200 replicate refits needed more than 8 "
                                                                         "Newton steps.")
    assert np.all(np.isfinite(finite)) and np.all(finite > 0) and np.all(infinite > 0)
    # without sample the EBLUP is synthetic: its error holds all of u*, so its MSE exceeds sigma_u^2
    assert np.all(infinite[out] > 0.36) and np.all(finite[out] > 0.36)
    # the area with N = 0 has no unsampled units to average: finite and infinite forms agree there
    keys = _core.prng_split(_core.prng_key(3), 30).reshape(10, 3, 2)
    empty = out[0]
    np.testing.assert_array_equal(batch(small, keys)[:, empty], batch(dict(small, N_i=np.ones(P)), keys)[:, empty])


@pytest.fixture(scope="module")
def corn():
    # Battese, Harter & Fuller (1988): corn hectares in 12 Iowa counties, 36 segments without the
    # outlying segment 33, population sizes and covariate means from the county frame.
    df = pl.read_csv(DATA / "cornsoybean.csv").with_row_index().filter(pl.col("index") != 32)
    frame = pl.read_csv(DATA / "cornsoybeanmeans.csv")
    area = df["County"].to_numpy() - 1
    X = np.column_stack([np.ones(len(df)), df["CornPix"].to_numpy(), df["SoyBeansPix"].to_numpy()]).astype(float)
    y = df["CornHec"].to_numpy().astype(float)
    fit = fit_lmm_reml(np.array([2.5, 2.5]), X, y, area, 12, tol=1e-10)
    Xs, mask = padded(X, area, 12)
    X_pop = np.column_stack([np.ones(12), frame["MeanCornPixPerSeg"], frame["MeanSoyBeansPixPerSeg"]])
    se, su = np.exp(fit.params[3:])
    prob = dict(X_smp_padded=Xs, mask_smp=mask, X_pop_means=X_pop, N_i=frame["PopnSegments"].to_numpy(),
                smp_area_idx_in_pop=np.arange(12), beta_hat=fit.params[:3], sigma_u=su, sigma_e=se)
    return prob, fit, X, y, area


def test_cornsoybean_bootstrap_agrees_with_analytical_mse(corn):
    prob, fit, X, y, area = corn
    se, su = prob["sigma_e"], prob["sigma_u"]
    assert (se**2, su**2) == (pytest.approx(147.27, abs=0.01), pytest.approx(140.02, abs=0.01))  # REML
    beta_cov = evaluate_lmm_stats(fit.params[3:], X, y, area, 12)[2]
    X_smp = np.array([X[area == i].mean(axis=0) for i in range(12)])
    var_cov = np.diag([2 * se**4 / (len(y) - 3), 2 * su**4 / 12])
    analytical = analytical_mse_bhf(su**2, se**2, beta_cov, prob["X_pop_means"], np.bincount(area), var_cov, X_smp)
    boot = mse_bootstrap_bhf(_core.prng_key(2024), 1000, *prob.values(), progress_bar=False)
    # Monte Carlo error of B = 1000 is about 5% per county; observed ratios 0.96 - 1.09
    np.testing.assert_array_less(np.abs(boot / analytical - 1), 0.2)
    # one replicate, number for number (finite population form, counties of 1 to 5 segments)
    keys = _core.prng_split(_core.prng_key(7), 3).reshape(1, 3, 2)
    np.testing.assert_allclose(batch(prob, keys)[0], bhf_replicate(keys[0], *prob.values()), rtol=1e-10)


def test_progress_output(small, capsys, monkeypatch):
    run(small, 250, batch_size=100)
    assert capsys.readouterr() == ("", "")
    pytest.importorskip("tqdm")
    run(small, 250, batch_size=100, progress_bar=True)
    assert "Bootstrap BHF (Batch size: 100) (Batch size: 100)" in capsys.readouterr().err
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import fails: printed lines instead
    run(small, 250, batch_size=100, progress_bar=True)
    assert capsys.readouterr().out.splitlines() == [
        "Starting BHF Bootstrap: 250 reps, Batch size 100 (3 batches): 250 reps, batch_size=100, batches=3",
        "  Batch 1/3 completed.",
        "  Batch 3/3 completed.",
    ]


def test_batches_are_never_padded(small, monkeypatch):
    sizes = []
    real = bootstrap_unit._run_bootstrap_bhf_batch

    def spy(keys, *args, **kwargs):
        sizes.append(len(keys))
        return real(keys, *args, **kwargs)

    monkeypatch.setattr(bootstrap_unit, "_run_bootstrap_bhf_batch", spy)
    run(small, 250, batch_size=100)
    run(small, 5, batch_size=100)
    run(small, 30)  # the default: min(n_reps, 100, budget)
    assert sizes == [100, 100, 50, 5, 30]


class _Stop(Exception):
    pass


@pytest.mark.parametrize("n_reps, stop_after, sizes", [(10, None, [4, 4, 2]), (2**31 - 1, 3, [4, 4, 4])])
def test_batch_keys_are_rows_of_the_one_split(small, monkeypatch, n_reps, stop_after, sizes):
    # Each batch's triples are made for it alone: rows 3 r0 .. 3 (r0 + B) - 1 of split(key, 3 n_reps),
    # so no run holds the keys of all its replicates (the longest run starts at once; it is stopped
    # here after its third batch).
    seen = []

    def spy(keys, *args, acc=None, **kwargs):
        seen.append(np.array(keys))
        if len(seen) == stop_after:
            raise _Stop
        return acc

    monkeypatch.setattr(bootstrap_unit, "_run_bootstrap_bhf_batch", spy)
    if stop_after is None:
        run(small, n_reps, batch_size=4)
    else:
        with pytest.raises(_Stop):
            run(small, n_reps, batch_size=4)
    assert [len(k) for k in seen] == sizes
    n = sum(sizes)
    np.testing.assert_array_equal(np.concatenate(seen), _core.prng_split(_core.prng_key(11), 3 * n).reshape(n, 3, 2))


def _with(prob, **change):
    out = {k: np.array(v, copy=True) if isinstance(v, np.ndarray) else v for k, v in prob.items()}
    out.update(change)
    return out


@pytest.mark.parametrize(
    "change, kw, error, match",
    [
        ({}, dict(n_reps=0), ValueError, "n_reps must be an integer in"),
        ({}, dict(n_reps=2.5), TypeError, "n_reps must be an integer"),
        ({}, dict(batch_size=0), ValueError, "batch_size must be an integer in"),
        (dict(mask_smp=np.zeros((8, 6))), {}, ValueError, "the sample has no units"),
        (dict(mask_smp=np.full((8, 6), 0.5)), {}, ValueError, "mask_smp must hold only 0.0"),
        (dict(smp_area_idx_in_pop=np.array([0, 1, 2, 3, 4, 5, 6, 12])), {}, ValueError,
         r"smp_area_idx_in_pop\[7\] = 12 lies outside"),
        (dict(smp_area_idx_in_pop=np.array([0, 1, 2, 3, 4, 5, 6, 6])), {}, ValueError, "holds population row 6 twice"),
        (dict(smp_area_idx_in_pop=np.arange(7)), {}, ValueError, "smp_area_idx_in_pop has 7 entries"),
        (dict(N_i=np.full(12, np.nan)), {}, ValueError, "N_i contains NaN"),
        (dict(N_i=-np.ones(12)), {}, ValueError, "is negative"),
        (dict(X_pop_means=np.full((12, 3), np.inf)), {}, ValueError, "X_pop_means contains NaN"),
        (dict(X_pop_means=np.ones((12, 2))), {}, ValueError, "X_pop_means has 2 columns"),
        (dict(beta_hat=np.array([1.0, np.nan, 0.0])), {}, ValueError, "beta_hat contains NaN"),
        (dict(sigma_u=-0.1), {}, ValueError, "sigma_u .* must not be negative"),
        (dict(sigma_e=np.inf), {}, ValueError, "sigma_e must be finite"),
        (dict(X_smp_padded=np.full((8, 6, 3), np.nan)), {}, ValueError, "X_smp_padded contains NaN"),
        (dict(X_smp_padded=np.ones((8, 6))), {}, ValueError, "X_smp_padded must be three-dimensional"),
        ({}, dict(rng_key=np.array([1, 2, 3], dtype=np.uint32)), ValueError, "rng_key must have shape"),
    ],
)
def test_bad_input(small, change, kw, error, match):
    prob = _with(small, **change)
    args = dict(rng_key=_core.prng_key(1), n_reps=10)
    args.update(kw)
    with pytest.raises(error, match=match):
        mse_bootstrap_bhf(args["rng_key"], args["n_reps"], *prob.values(), progress_bar=False,
                          **{k: v for k, v in kw.items() if k == "batch_size"})
