"""Area-level parametric bootstrap: key scheme, batch and thread invariance, progress, errors."""

import sys

import numpy as np
import polars as pl
import pytest

from kem_sae import _core
from kem_sae.kernels import estimate_mse_prasad_rao, fit_fay_herriot_ml, fit_fay_herriot_reml
from kem_sae.kernels.mse import bootstrap_area
from kem_sae.kernels.mse.bootstrap_area import _run_bootstrap_fh_batch, mse_bootstrap_area_fh


@pytest.fixture(scope="module")
def milk(data_dir):
    df = pl.read_csv(data_dir / "milk.csv")
    area = df["MajorArea"].to_numpy()
    X = np.column_stack([np.ones(len(df))] + [(area == k).astype(float) for k in (2, 3, 4)])
    y, D = df["yi"].to_numpy(), df["SD"].to_numpy() ** 2
    fit = fit_fay_herriot_reml(np.zeros(5), X, y, D)
    return X, y, D, fit.params[:-1], float(np.exp(fit.params[-1])), fit.hessian_inv[:4, :4]


@pytest.fixture(scope="module")
def small():
    rng = np.random.default_rng(3)
    X = np.column_stack([np.ones(20), rng.normal(size=20)])
    D = rng.uniform(0.2, 1.0, size=20)
    return X, D, np.array([1.0, 0.5]), 0.7


def test_same_bits_for_every_batch_size_and_thread_count(small):
    X, D, beta, su = small
    key = _core.prng_key(2024)
    base = mse_bootstrap_area_fh(X, D, beta, su, "REML", 1000, key, progress_bar=False)
    for bs in (1, 7, 100, 1000):
        np.testing.assert_array_equal(
            mse_bootstrap_area_fh(X, D, beta, su, "REML", 1000, key, batch_size=bs, progress_bar=False), base)
    _core.set_num_threads(1)
    try:
        one = mse_bootstrap_area_fh(X, D, beta, su, "REML", 1000, key, batch_size=7, progress_bar=False)
    finally:
        _core.set_num_threads(0)
    np.testing.assert_array_equal(one, base)
    other = mse_bootstrap_area_fh(X, D, beta, su, "REML", 1000, _core.prng_key(2025), progress_bar=False)
    assert not np.array_equal(other, base)


def test_default_batches_and_the_batch_sum(small, monkeypatch):
    X, D, beta, su = small
    key = _core.prng_key(5)
    sizes = []
    real = bootstrap_area._run_bootstrap_fh_batch

    def spy(keys, *args, **kwargs):
        sizes.append(len(keys))
        return real(keys, *args, **kwargs)

    monkeypatch.setattr(bootstrap_area, "_run_bootstrap_fh_batch", spy)
    mse = mse_bootstrap_area_fh(X, D, beta, su, "ML", 250, key, progress_bar=False)
    assert sizes == [100, 100, 50]
    # spelled out: the batch kernel returns sums, the driver divides once by B
    keys = _core.prng_split(key, 250)
    total = _run_bootstrap_fh_batch(keys, X, D, beta, su, "ML")
    np.testing.assert_array_equal(mse, total / 250)
    sizes.clear()
    mse_bootstrap_area_fh(X, D, beta, su, "ML", 250, key, batch_size=1000, progress_bar=False)
    assert sizes == [250]


class _Stop(Exception):
    pass


@pytest.mark.parametrize("B, stop_after, sizes", [(10, None, [4, 4, 2]), (2**62, 3, [4, 4, 4])])
def test_batch_keys_are_rows_of_the_one_split(small, monkeypatch, B, stop_after, sizes):
    # Each batch's keys are made for it alone, rows of split(key, B): no run holds the keys of all
    # its replicates (the longest run starts at once; it is stopped here after its third batch).
    X, D, beta, su = small
    seen = []

    def spy(keys, *args, acc=None):
        seen.append(np.array(keys))
        if len(seen) == stop_after:
            raise _Stop
        return acc

    monkeypatch.setattr(bootstrap_area, "_run_bootstrap_fh_batch", spy)
    key = _core.prng_key(6)
    if stop_after is None:
        mse_bootstrap_area_fh(X, D, beta, su, "REML", B, key, batch_size=4, progress_bar=False)
    else:
        with pytest.raises(_Stop):
            mse_bootstrap_area_fh(X, D, beta, su, "REML", B, key, batch_size=4, progress_bar=False)
    assert [len(k) for k in seen] == sizes
    np.testing.assert_array_equal(np.concatenate(seen), _core.prng_split(key, sum(sizes)))


@pytest.mark.parametrize("method, fit", [("REML", fit_fay_herriot_reml), ("ML", fit_fay_herriot_ml)])
def test_one_replicate_spelled_out(small, method, fit):
    # B = 1: the squared error of the single replicate, rebuilt from the key scheme with the
    # public pieces (keys, normal draws, the fit) and NumPy
    X, D, beta, su = small
    key = _core.prng_key(77)
    (k,) = _core.prng_split(key, 1)
    k1, k2 = _core.prng_split(k, 2)
    theta = X @ beta + su * _core.prng_normal(k1, len(D))
    ystar = theta + np.sqrt(D) * _core.prng_normal(k2, len(D))
    r = fit(np.r_[beta, np.log(su)], X, ystar, D)
    var = np.exp(2 * r.params[-1])
    g = var / (var + D)
    want = (g * ystar + (1 - g) * (X @ r.params[:-1]) - theta) ** 2
    got = mse_bootstrap_area_fh(X, D, beta, su, method, 1, key, progress_bar=False)
    # same fit, the prediction summed in another order: rounding only
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15)


def test_refit_method_rule_and_zero_variance_area(small):
    X, D, beta, su = small
    D = D.copy()
    D[4] = 0.0  # e* = 0, gamma* = 1, pred* = y* = theta*
    key = _core.prng_key(9)
    run = lambda m: mse_bootstrap_area_fh(X, D, beta, su, m, 60, key, progress_bar=False)
    ml, reml = run("ML"), run("REML")
    assert ml[4] == 0.0 and reml[4] == 0.0
    assert not np.array_equal(ml, reml)
    # "REML" in any case selects the REML refit; every other text ("FH" included) refits by ML.
    np.testing.assert_array_equal(run(" reml "), reml)
    np.testing.assert_array_equal(run("FH"), ml)


def test_agrees_with_prasad_rao_on_milk(milk):
    # Both estimate the MSE of the same EBLUP; with B = 2000 the bootstrap's Monte Carlo error
    # is ~3% per area. Observed ratios bootstrap / Prasad-Rao: median 0.965, range 0.92 - 1.04.
    X, y, D, beta, su, cov = milk
    pr = estimate_mse_prasad_rao(X, y, D, beta, su**2, cov)[1]
    boot = mse_bootstrap_area_fh(X, D, beta, su, "REML", 2000, _core.prng_key(42), progress_bar=False)
    ratio = boot / pr
    assert 0.9 < np.median(ratio) < 1.1
    assert ratio.min() > 0.8 and ratio.max() < 1.2


def test_progress_output(small, capsys, monkeypatch):
    X, D, beta, su = small
    key = _core.prng_key(1)
    mse_bootstrap_area_fh(X, D, beta, su, "REML", 250, key, progress_bar=False)
    assert capsys.readouterr() == ("", "")
    pytest.importorskip("tqdm")
    mse_bootstrap_area_fh(X, D, beta, su, "REML", 250, key)
    # the progress function appends the batch size once more to the description
    assert "Bootstrap FH (Batch size: 100) (Batch size: 100)" in capsys.readouterr().err
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import fails: printed lines instead
    mse_bootstrap_area_fh(X, D, beta, su, "REML", 250, key)
    assert capsys.readouterr().out.splitlines() == [
        "Bootstrap FH: 250 reps, 3 batches: 250 reps, batch_size=100, batches=3",
        "  Batch 1/3 completed.",
        "  Batch 3/3 completed.",
    ]


@pytest.mark.parametrize(
    "change, match",
    [
        (dict(B=0), r"B must be an integer in \[1, "),
        (dict(B=2.5), "B must be an integer"),
        (dict(batch_size=0), r"batch_size must be an integer in \[1, "),
        (dict(D=-np.ones(20)), "negative"),
        (dict(D=np.ones(19)), "D has 19 entries"),
        (dict(beta_hat=np.array([1.0, np.nan])), "beta_hat contains NaN"),
        (dict(beta_hat=np.ones(3)), "beta_hat has 3 entries"),
        (dict(sigma_u=-0.5), "sigma_u"),
        (dict(sigma_u=np.inf), "sigma_u"),
        (dict(X=np.ones(20)), "two-dimensional"),
        (dict(rng_key=np.array([1, 2, 3], dtype=np.uint32)), "shape"),
    ],
)
def test_bad_input_is_a_value_error(small, change, match):
    X, D, beta, su = small
    args = dict(X=X, D=D, beta_hat=beta, sigma_u=su, method="REML", B=10, rng_key=_core.prng_key(0),
                progress_bar=False)
    args.update(change)
    with pytest.raises(ValueError, match=match):
        mse_bootstrap_area_fh(**args)


def test_batch_kernel_rejects_bad_keys(small):
    X, D, beta, su = small
    with pytest.raises(ValueError, match="uint32"):
        _run_bootstrap_fh_batch(np.zeros((3, 2), dtype=np.int64), X, D, beta, su, "REML")
