"""EBP parametric bootstrap: indicator registry and resolution, one replicate against a dense
reference (census truth, the sample's error rule, refit, EBP by the engine), the Box-Cox slot
rule, invariance to batch size, thread count, buckets, layout and windows of draws, Ctrl-C in a long
replicate, custom indicator functions, agreement with the BHF bootstrap, progress and logs, errors."""

import functools
import logging
import re
import signal
import sys

import numpy as np
import pytest

from conftest import ctrl_c_during
from kem_sae import _core
from kem_sae.core.enumerations import Indicator
from kem_sae.core.utils import size_buckets
from kem_sae.kernels.mse import bootstrap_unit
from kem_sae.kernels.mse.bootstrap_unit import (
    INDICATOR_REGISTRY,
    _mse_bootstrap_ebp_ragged,
    _run_bootstrap_ebp_batch,
    mse_bootstrap_bhf,
    mse_bootstrap_ebp,
    precompute_design_stats,
)
from kem_sae.kernels.simulations import ebp_monte_carlo as ebp
from reference.ebp_bootstrap import replicate

ALL_SEVEN = (ebp.calc_mean, ebp.calc_median, ebp.calc_headcount, ebp.calc_poverty_gap, ebp.calc_poverty_severity,
             ebp.calc_gini, ebp.calc_qsr)
LOGGER = "kem_sae.kernels.mse.bootstrap_unit"


def problem(seed=0, sizes=(12, 30, 3, 18, 7, 25, 9, 14), smp=((0, 8), (2, 6), (3, 0), (4, 9), (6, 10), (7, 7), (5, 5)),
            beta=(-0.5, 0.4, -0.3), sigma_u=0.5, sigma_e=0.8, lmbda=0.5, shift=0.5, z=0.5, kind="boxcox"):
    """Population areas of the given sizes (rows [1, normal, 0/1]) and sampled areas (population
    area, units) with rows of their own, padded; area 1 is not sampled, area 3 is sampled without
    units, area 2 has fewer population units than sampled ones."""
    rng = np.random.default_rng(seed)
    p = len(beta)

    def rows(n):
        return np.column_stack([np.ones(n), rng.normal(size=n), rng.binomial(1, 0.4, n)])[:, :p]

    W = max(sizes)
    Xp, mp = np.zeros((len(sizes), W, p)), np.zeros((len(sizes), W))
    for a, n in enumerate(sizes):
        Xp[a, :n], mp[a, :n] = rows(n), 1.0
    w = max(n for _, n in smp)
    Xs, ms = np.zeros((len(smp), w, p)), np.zeros((len(smp), w))
    for i, (_, n) in enumerate(smp):
        Xs[i, :n], ms[i, :n] = rows(n), 1.0
    idx = np.array([a for a, _ in smp])
    return dict(X_smp_padded=Xs, mask_smp=ms, X_pop_padded=Xp, mask_pop=mp, smp_area_idx_in_pop=idx,
                beta_hat=np.array(beta), sigma_u=sigma_u, sigma_e=sigma_e, lambda_param=lmbda, shift=shift, z=z,
                transformation=kind)


def ragged(prob):
    mp = prob["mask_pop"]
    return np.ascontiguousarray(prob["X_pop_padded"][mp.astype(bool)]), np.concatenate(
        [[0], np.cumsum(mp.sum(axis=1))]).astype(np.int64)


def positional(prob):
    return [prob[k] for k in ("X_smp_padded", "mask_smp", "X_pop_padded", "mask_pop", "smp_area_idx_in_pop",
                              "beta_hat", "sigma_u", "sigma_e", "lambda_param", "shift", "z")]


def run(prob, n_reps, n_mc=10, key=11, indicators=("mean", "fgt0", "gini"), **kw):
    kw.setdefault("progress_bar", False)
    return mse_bootstrap_ebp(_core.prng_key(key), n_reps, n_mc, *positional(prob), list(indicators),
                             transformation=prob["transformation"], **kw)


def run_ragged(prob, n_reps, n_mc=10, key=11, indicators=("mean", "fgt0", "gini"), **kw):
    X, off = ragged(prob)
    args = positional(prob)
    kw.setdefault("progress_bar", False)
    return _mse_bootstrap_ebp_ragged(_core.prng_key(key), n_reps, n_mc, args[0], args[1], X, off, *args[4:],
                                     list(indicators), transformation=prob["transformation"], **kw)


def parts(prob, keys, n_mc=8, bits=127):
    X, off = ragged(prob)
    stats = precompute_design_stats(prob["X_smp_padded"], prob["mask_smp"])
    a = positional(prob)
    plan = _core.EbpBootstrap(a[0], a[1], X, off, a[4], a[5], a[6], a[7], prob["transformation"], a[8], a[9], a[10],
                              bits, n_mc, *stats)
    est, truth, fits = _core._testing.ebp_bootstrap_parts(plan, keys)
    n_pop = off.size - 1
    return (est.reshape(len(keys), -1, n_pop), truth.reshape(len(keys), -1, n_pop), fits, plan.numbering_width,
            plan.sample_width)


@pytest.fixture(scope="module")
def small():
    return problem()


# ---- registry and indicator resolution ------------------------------------------------------------


def test_registry():
    assert list(INDICATOR_REGISTRY) == [m.value for m in Indicator]
    assert list(INDICATOR_REGISTRY.values()) == list(ALL_SEVEN)
    assert INDICATOR_REGISTRY["Gini Coefficient"] is ebp.calc_gini
    assert "GINI" not in INDICATOR_REGISTRY and "gini coefficient" not in INDICATOR_REGISTRY


# Custom indicator functions that compute in double precision (the Monte Carlo hands them float32
# draws, mask and sizes, the census truth float64 ones).
def mean64(y, mask, N_i, threshold=None):
    y, mask, N_i = (np.asarray(a, dtype=np.float64) for a in (y, mask, N_i))
    return (y * mask).sum(axis=1) / np.maximum(N_i, 1.0)


def headcount64(y, mask, N_i, threshold):
    y, mask, N_i = (np.asarray(a, dtype=np.float64) for a in (y, mask, N_i))
    return ((y < threshold) * mask).sum(axis=1) / np.maximum(N_i, 1.0)


@pytest.mark.parametrize(
    "indicators, keys, warned",
    [
        (["fgt0", "Gini Coefficient", "bogus"], ["Poverty Headcount", "Gini Coefficient"], ["bogus"]),
        ([" MEAN "], ["Mean"], []),
        (["Mean", "mean"], ["Mean"], []),
        ([Indicator.GINI, "poverty-gap", "FGT2", "quintile share ratio", "MEDIAN"],
         ["Gini Coefficient", "Poverty Gap", "Poverty Severity", "Quintile Share Ratio", "Median"], []),
        (["median", functools.partial(mean64)], ["Median", "custom_1"], []),
        ([functools.partial(mean64), "Poverty  Gap", "mean"], ["custom_0", "Mean"], ["Poverty  Gap"]),
        ([mean64], ["mean64"], []),
    ],
    ids=["alias, display name, unknown", "blanks and case", "duplicate", "member and aliases", "nameless after one",
         "nameless first", "named function"],
)
def test_indicator_resolution(small, caplog, indicators, keys, warned):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        out = run(small, 3, n_mc=3, indicators=indicators)
    assert list(out) == keys
    assert all(v.shape == (8,) and np.all(np.isfinite(v)) for v in out.values())
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == [f"Skipping unknown indicator: {w}" for w in warned]
    infos = [r.getMessage() for r in caplog.records if r.levelno == logging.INFO]
    assert infos[0] == "Pre-computing constant design statistics (EBP)..."
    # the count of continued refits at INFO, as in the BHF bootstrap
    assert len(infos) == 2 and re.fullmatch(
        r"EBP Bootstrap: \d+ of 3 replicate refits needed more than 8 Newton steps\.", infos[1])


def test_nothing_resolves_gives_empty_result_without_draws(small, caplog, monkeypatch):
    def no_draw(*args, **kwargs):
        raise AssertionError("a key was split or a replicate drawn")

    monkeypatch.setattr(_core, "prng_split", no_draw)
    monkeypatch.setattr(_core, "EbpBootstrap", no_draw)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert run(small, 3, indicators=["bogus", 3, "Gini-Coefficient"]) == {}
    # an unknown name is warned about as given (it is no alias)
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.WARNING, "Skipping unknown indicator: bogus"),
        (logging.WARNING, "Skipping unknown indicator: 3"),
        (logging.WARNING, "Skipping unknown indicator: Gini-Coefficient"),
    ]


def top(y, mask, N_i, threshold=None):
    return np.where(mask > 0, y, -np.inf).max(axis=1)


def scribble(y, mask, N_i, threshold):
    """Works in place on every argument: the draw, the mask (as scratch) and the sizes."""
    out = np.zeros(y.shape[0])
    y *= -3.0
    mask[...] = 1.0 - mask
    N_i += 2.0
    return out


scribble_too = functools.wraps(scribble)(lambda y, mask, N_i, threshold: scribble(y, mask, N_i, threshold))
scribble_too.__name__ = "scribble_too"


@pytest.mark.parametrize("cells", [1, 40, 1 << 40])
def test_custom_functions_own_their_arrays_in_chunks_of_any_size(small, monkeypatch, cells):
    # Every function gets arrays of its own (a function scribbling on them, before and after the
    # others, moves nothing), and the chunks of the census and of the Monte Carlo give the bits of
    # the whole population padded at once, for functions that read only the units.
    others = [top, "mean", headcount64, "gini"]
    one_chunk = lambda sizes, c: [(np.arange(sizes.size), int(sizes.max()))]
    monkeypatch.setattr(bootstrap_unit, "_custom_chunks", one_chunk, raising=False)
    monkeypatch.setattr(ebp, "_custom_chunks", one_chunk, raising=False)
    whole = run_ragged(small, 4, n_mc=5, indicators=others)
    monkeypatch.undo()
    monkeypatch.setattr(ebp, "_CUSTOM_CELLS", cells, raising=False)
    monkeypatch.setattr(bootstrap_unit, "_CUSTOM_TRUTH_CELLS", cells)
    got = run_ragged(small, 4, n_mc=5, indicators=[scribble, *others, scribble_too])
    assert list(got) == ["scribble", "top", "Mean", "headcount64", "Gini Coefficient", "scribble_too"]
    for name, mse in whole.items():
        np.testing.assert_array_equal(got[name], mse, err_msg=name)


def test_duplicates_and_custom_functions(small):
    builtin = run(small, 20, indicators=["mean", "fgt0", "Mean"])
    custom = run(small, 20, indicators=[mean64, headcount64])
    # the custom functions see float32 draws and the double census, as the built-ins: the same MSE
    # up to the order of the float64 sums
    np.testing.assert_allclose(custom["mean64"], builtin["Mean"], rtol=1e-9)
    np.testing.assert_allclose(custom["headcount64"], builtin["Poverty Headcount"], rtol=1e-12)
    # two functions of the same name: the second one's MSE under that name
    renamed = functools.wraps(mean64)(lambda y, mask, N_i, threshold: headcount64(y, mask, N_i, threshold))
    both = run(small, 20, indicators=[mean64, renamed])
    assert list(both) == ["mean64"]
    np.testing.assert_allclose(both["mean64"], builtin["Poverty Headcount"], rtol=1e-12)


# ---- one replicate against the dense reference ----------------------------------------------------


# A census narrower than the sample (the out-of-sample units of each area, say): W = 4 < w = 6.
NARROW = dict(sizes=(4, 2, 3, 4, 1, 4, 3, 4), smp=((0, 6), (2, 3), (3, 5), (5, 4), (4, 2), (6, 5), (7, 4)),
              sigma_u=0.8)


# Sampled areas outside the population (index -1), one wider than every other sampled area: they
# enter the refit and leave the rule of the others (tied to the census or not) as it was.
OUTSIDE = ((-1, 40), (-1, 3))


@pytest.mark.parametrize(
    "shape, kind, lmbda, partial",
    [("wide", "boxcox", 0.5, False), ("wide", "none", 0.0, False), ("wide", "log", 7.0, False),
     ("narrow", "boxcox", -0.2, False), ("narrow", "log", 0.0, False), ("wide", "log", 0.0, True),
     ("narrow", "boxcox", -0.2, True)],
)
def test_one_replicate_matches_dense_reference(shape, kind, lmbda, partial):
    kw = dict(NARROW) if shape == "narrow" else {}
    if partial:
        smp = kw.get("smp", problem.__defaults__[2])
        kw["smp"] = (*smp[:3], OUTSIDE[0], *smp[3:], OUTSIDE[1])
    prob = problem(seed=3, kind=kind, lmbda=lmbda, **kw)
    keys = _core.prng_split(_core.prng_key(7), 6).reshape(2, 3, 2)
    est, truth, (beta, sigma_u, sigma_e, u_eblup, gamma), W, w = parts(prob, keys)
    assert (W < w) == (shape == "narrow")
    args = positional(prob)
    for r in range(2):
        ref = replicate(keys[r], *args[:5], *args[5:8], prob["lambda_param"], prob["shift"], prob["z"], kind)
        assert (W, w) == (ref["W"], ref["w"])
        # census truth: the same draws and formulas, x'beta summed in another order
        np.testing.assert_allclose(truth[r], ref["truth"], rtol=1e-12, atol=1e-15)
        # the refit stops at a gradient below 1e-9 per unit, the reference at a root polished to rounding
        np.testing.assert_allclose(beta[r], ref["beta"], rtol=1e-8)
        np.testing.assert_allclose([sigma_u[r], sigma_e[r]], [ref["sigma_u"], ref["sigma_e"]], rtol=1e-8)
        np.testing.assert_allclose(gamma[r], ref["gamma"], rtol=1e-8)
        np.testing.assert_allclose(u_eblup[r], ref["u_eblup"], rtol=1e-7, atol=1e-12)
        assert gamma[r, 1] == u_eblup[r, 1] == 0.0  # not sampled
        if shape == "wide":
            assert gamma[r, 3] == u_eblup[r, 3] == 0.0  # sampled without units
        # the EBP is the engine's Monte Carlo with the replicate's key and refitted model, bit for bit
        X, off = ragged(prob)
        engine = ebp._simulate_ebp_ragged(keys[r, 2], 8, X, off, None, None, beta[r], u_eblup[r], gamma[r],
                                          sigma_u[r], sigma_e[r], prob["lambda_param"], prob["shift"], prob["z"],
                                          ALL_SEVEN, kind)
        np.testing.assert_array_equal(est[r], np.array(engine))
    # the scores are the squared differences, in the order of the indicator functions
    N_i = prob["mask_pop"].sum(axis=1)
    stats = precompute_design_stats(prob["X_smp_padded"], prob["mask_smp"])
    rows = _run_bootstrap_ebp_batch(keys, 8, *args[:11], N_i, *stats, 3, (ebp.calc_qsr, ebp.calc_mean),
                                    transformation=kind)
    np.testing.assert_array_equal(rows, ((est - truth) ** 2)[:, [6, 0]])


def test_the_sample_error_rule_decides_the_refit():
    # With the sample's own errors (the rule of a narrower census) the wide problem's refit differs:
    # the reference test above tells the two rules apart.
    keys = _core.prng_split(_core.prng_key(7), 3).reshape(1, 3, 2)
    prob = problem(seed=3)
    _, _, (beta, *_), _, _ = parts(prob, keys)
    ref = replicate(keys[0], *positional(prob)[:8], 0.5, 0.5, 0.5, "boxcox", rule="own")
    assert np.max(np.abs(beta[0] - ref["beta"])) > 1e-3


def test_boxcox_slot_rule_and_census_entry(small):
    # lambda y* + 1 <= 0 has no Box-Cox inverse: the census value is 0.0 there (not -shift)
    X, off = ragged(small)
    kt = _core.prng_split(_core.prng_key(4), 3)
    W = int(np.diff(off).max())
    n_pop = off.size - 1
    census = _core.ebp_bootstrap_census(kt, X, off, np.arange(n_pop), n_pop, W, W, small["beta_hat"], 0.5, 0.8,
                                        "boxcox", 0.5, 0.5)
    u = 0.5 * _core.prng_normal(kt[0], n_pop)
    e = 0.8 * _core.prng_normal(kt[1], n_pop * W).reshape(n_pop, W)
    undefined = 0
    for a in range(n_pop):
        n = off[a + 1] - off[a]
        ys = X[off[a] : off[a + 1]] @ small["beta_hat"] + u[a] + e[a, :n]
        inner = 0.5 * ys + 1.0
        bad = inner <= 0.0
        undefined += bad.sum()
        assert np.all(census[a, :n][bad] == 0.0) and np.all(census[a, n:] == 0.0)
        np.testing.assert_allclose(census[a, :n][~bad], inner[~bad] ** 2 - 0.5, rtol=1e-13)
    assert undefined >= 3
    # a part of the population (areas 5 and 2, padded to 30) draws the same numbers
    part = _core.ebp_bootstrap_census(kt, np.concatenate([X[off[5] : off[6]], X[off[2] : off[3]]]),
                                      np.array([0, off[6] - off[5], off[6] - off[5] + off[3] - off[2]]),
                                      np.array([5, 2]), n_pop, W, 30, small["beta_hat"], 0.5, 0.8, "boxcox", 0.5, 0.5)
    np.testing.assert_array_equal(part[0, :W], census[5])
    np.testing.assert_array_equal(part[1, :W], census[2])


# ---- invariances -----------------------------------------------------------------------------------


def buckets_of(prob, n_buckets=3):
    sizes = prob["mask_pop"].sum(axis=1).astype(int)
    out = []
    for idx in size_buckets(sizes, n_buckets):
        width = int(sizes[idx].max())
        out.append((idx, prob["X_pop_padded"][idx, :width].copy(), prob["mask_pop"][idx, :width].copy()))
    return tuple(out)


@pytest.mark.parametrize("partial", [False, True], ids=["all sampled areas in population", "two outside"])
def test_same_bits_for_any_batch_size_thread_count_buckets_and_layout(small, partial):
    if partial:
        small = problem(smp=(*problem.__defaults__[2], *OUTSIDE))
    indicators = ("mean", "fgt1", "median", functools.partial(mean64))
    base = run(small, 60, indicators=indicators)
    assert list(base) == ["Mean", "Poverty Gap", "Median", "custom_3"]
    assert all(np.all(np.isfinite(v)) and np.all(v > 0) for v in base.values())

    def same(other):
        assert list(other) == list(base)
        for k in base:
            np.testing.assert_array_equal(other[k], base[k])

    for bs in (1, 30, 100):
        same(run(small, 60, indicators=indicators, batch_size=bs))
    _core.set_num_threads(1)
    try:
        same(run(small, 60, indicators=indicators, batch_size=7))
    finally:
        _core.set_num_threads(0)
    same(run(small, 60, indicators=indicators, pop_buckets=buckets_of(small)))
    same(run_ragged(small, 60, indicators=indicators))
    # padding beyond the last unit of either array changes nothing
    wider = dict(small, X_pop_padded=np.pad(small["X_pop_padded"], ((0, 0), (0, 5), (0, 0))),
                 mask_pop=np.pad(small["mask_pop"], ((0, 0), (0, 5))),
                 X_smp_padded=np.pad(small["X_smp_padded"], ((0, 0), (0, 3), (0, 0))),
                 mask_smp=np.pad(small["mask_smp"], ((0, 0), (0, 3))))
    same(run(wider, 60, indicators=indicators, batch_size=60))
    # the MSE is the mean of the batch kernel's rows; a shorter run is a prefix of a longer one
    keys = _core.prng_split(_core.prng_key(11), 180).reshape(60, 3, 2)
    stats = precompute_design_stats(small["X_smp_padded"], small["mask_smp"])
    rows = _run_bootstrap_ebp_batch(keys, 10, *positional(small), small["mask_pop"].sum(axis=1), *stats, 3,
                                    (ebp.calc_mean, ebp.calc_poverty_gap), transformation="boxcox",
                                    pop_buckets=buckets_of(small, 2))
    np.testing.assert_allclose(rows.mean(axis=0), np.array([base["Mean"], base["Poverty Gap"]]), rtol=1e-14)
    np.testing.assert_allclose(run(small, 25, indicators=["mean"])["Mean"] * 25, rows[:25, 0].sum(axis=0),
                               rtol=1e-14)
    assert np.all(run(small, 60, key=12, indicators=["mean"])["Mean"] != base["Mean"])


def test_draws_in_windows_give_the_bits_of_one_run(small):
    # With 8 threads the (replicate, area) Monte Carlos of 2000 draws are cut into blocks of draws (as
    # many as their shared x'beta* allows); under the smallest budget of held per-draw values their
    # draws run in windows of 256, and the census truths with the first window.
    keys = _core.prng_split(_core.prng_key(21), 6).reshape(2, 3, 2)
    try:
        _core.set_num_threads(1)
        est, truth = parts(small, keys, n_mc=2000)[:2]
        _core.set_num_threads(8)
        assert _core._testing.ebp_held_bytes(1) == 32 << 20
        windowed = parts(small, keys, n_mc=2000)[:2]
    finally:
        _core._testing.ebp_held_bytes(0)
        _core.set_num_threads(0)
    assert np.all(np.isfinite(est)) and np.all(np.isfinite(truth))
    np.testing.assert_array_equal(windowed[0], est)
    np.testing.assert_array_equal(windowed[1], truth)


@pytest.mark.parametrize("threads, held", [(1, False), (8, False), (8, True)])
def test_draws_in_windows_between_signal_checks_give_the_bits_of_one_run(small, threads, held):
    # A long Monte Carlo checks for signals between windows of draws of about 0.1 s each; with a tiny
    # interval every window holds one draw (300 windows, the census truths with the first, the pairs
    # that are not cut given their x'beta* beforehand as far as its cap allows), also under the
    # smallest budget of held per-draw values: the bits of one window.
    keys = _core.prng_split(_core.prng_key(22), 6).reshape(2, 3, 2)
    try:
        _core.set_num_threads(1)
        est, truth = parts(small, keys, n_mc=300)[:2]
        _core.set_num_threads(threads)
        if held:
            _core._testing.ebp_held_bytes(1)
        assert _core._testing.ebp_poll_seconds(1e-9) == 0.1
        windowed = parts(small, keys, n_mc=300)[:2]
    finally:
        _core._testing.ebp_poll_seconds(0)
        _core._testing.ebp_held_bytes(0)
        _core.set_num_threads(0)
    assert np.all(np.isfinite(est)) and np.all(np.isfinite(truth))
    np.testing.assert_array_equal(windowed[0], est)
    np.testing.assert_array_equal(windowed[1], truth)


_PROBLEM = """
import numpy as np
from kem_sae.kernels.mse.bootstrap_unit import _mse_bootstrap_ebp_ragged
rng = np.random.default_rng(1)
sizes = np.array([5, 30, 12, 50, 8, 20, 40, 3])
off = np.concatenate([[0], np.cumsum(sizes)])
X = np.column_stack([np.ones(off[-1]), rng.normal(size=off[-1])])
Xs, ms = np.zeros((4, 6, 2)), np.zeros((4, 6))
for i in range(4):
    Xs[i, : 3 + i] = np.column_stack([np.ones(3 + i), rng.normal(size=3 + i)])
    ms[i, : 3 + i] = 1.0
"""


@pytest.mark.skipif(not hasattr(signal, "SIGINT") or sys.platform == "win32", reason="needs os.kill with SIGINT")
@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_stops_a_long_replicate(threads):
    # A batch of one replicate with a long Monte Carlo (10^9 draws: minutes per replicate) runs in
    # one call of the core without the GIL: it checks for signals between windows of draws, so
    # Ctrl-C raises KeyboardInterrupt within about a second and leaves no worker computing.
    call = ("_mse_bootstrap_ebp_ragged(_core.prng_key(1), 2, 10**9, Xs, ms, X, off, np.arange(4), "
            "np.array([1.0, 0.3]), 0.4, 0.7, 0.0, 0.0, 2.0, ['mean', 'fgt0', 'gini'], progress_bar=False, "
            "transformation='log')")
    res = ctrl_c_during(_PROBLEM, call, threads)
    assert res["latency"] < 5.0, res  # about 0.1 s on a quiet machine
    assert res["busy"] < 0.5, res  # under one core: no worker still running


# ---- agreement with the BHF bootstrap --------------------------------------------------------------


def census_problem(seed=0, m_pop=50, m_smp=40, sigma_u=0.5, sigma_e=1.0):
    """50 areas of 40 to 120 units; 40 of them sampled, their sample the first 3 to 11 units."""
    rng = np.random.default_rng(seed)
    N = rng.integers(40, 120, m_pop)
    Xp, mp = np.zeros((m_pop, N.max(), 3)), np.zeros((m_pop, N.max()))
    for a in range(m_pop):
        Xp[a, : N[a]] = np.column_stack([np.ones(N[a]), rng.normal(size=N[a]), rng.binomial(1, 0.4, N[a])])
        mp[a, : N[a]] = 1.0
    idx = np.sort(rng.choice(m_pop, m_smp, replace=False))
    n = rng.integers(3, 12, m_smp)
    Xs, ms = np.zeros((m_smp, n.max(), 3)), np.zeros((m_smp, n.max()))
    for i, a in enumerate(idx):
        Xs[i, : n[i]], ms[i, : n[i]] = Xp[a, : n[i]], 1.0
    X_means = np.array([Xp[a, : N[a]].mean(axis=0) for a in range(m_pop)])
    beta = np.array([10.0, 1.0, -0.5])
    return (Xs, ms, Xp, mp, idx, beta, sigma_u, sigma_e), (X_means, N.astype(float))


def ebp_and_bhf(B, key=100):
    (Xs, ms, Xp, mp, idx, beta, su, se), (X_means, N) = census_problem()
    e = mse_bootstrap_ebp(_core.prng_key(key), B, 200, Xs, ms, Xp, mp, idx, beta, su, se, 0.0, 0.0, 5.0, ["mean"],
                          progress_bar=False, transformation="none")["Mean"]
    b = mse_bootstrap_bhf(_core.prng_key(key), B, Xs, ms, X_means, N, idx, beta, su, se, progress_bar=False)
    return e / b - 1.0


def test_mean_under_no_transformation_agrees_with_the_bhf_bootstrap():
    # With no transformation the EBP of the mean is the BHF EBLUP of the census mean (up to its
    # Monte Carlo error, which adds about 1% here), and both bootstraps score it against the mean of
    # the same finite census. Their sample errors come from different streams, so at B = 500 the
    # per-area MSEs differ by about 9% (sd) by Monte Carlo alone: all areas within 15% is no sound
    # test at this B (it holds at B = 5000, below). Measured: mean ratio 1.013, 49 of 50 areas
    # within 15%, largest deviation 15.4%; other keys and designs: 45 to 49 areas, 15% to 25%.
    ratio = ebp_and_bhf(500)
    assert abs(ratio.mean()) < 0.04
    assert np.mean(np.abs(ratio) < 0.15) >= 0.85
    assert np.max(np.abs(ratio)) < 0.35


def test_mean_under_no_transformation_agrees_with_the_bhf_bootstrap_in_every_area():
    # B = 5000: a per-area Monte Carlo difference of about 3% (sd); measured largest deviation 6.8%.
    # About 3 s on 8 threads, 14 s on one.
    assert np.max(np.abs(ebp_and_bhf(5000))) < 0.15


# ---- progress, logs and errors ---------------------------------------------------------------------


def test_progress_output(small, capsys, monkeypatch):
    run(small, 5, n_mc=2, batch_size=2)
    assert capsys.readouterr() == ("", "")
    pytest.importorskip("tqdm")
    run(small, 5, n_mc=2, batch_size=2, progress_bar=True)
    assert "Bootstrap EBP (Batch size: 2) (Batch size: 2)" in capsys.readouterr().err
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import fails: printed lines instead
    run(small, 5, n_mc=2, batch_size=2, progress_bar=True)
    assert capsys.readouterr().out.splitlines() == [
        "Starting EBP Bootstrap: 5 reps, Batch size 2 (3 batches): 5 reps, batch_size=2, batches=3",
        "  Batch 1/3 completed.",
        "  Batch 3/3 completed.",
    ]


def test_batches_are_never_padded(small, monkeypatch):
    sizes = []
    real = bootstrap_unit._EbpProblem.run

    def spy(self, keys, *args, **kwargs):
        sizes.append(len(keys))
        return real(self, keys, *args, **kwargs)

    monkeypatch.setattr(bootstrap_unit._EbpProblem, "run", spy)
    run(small, 250, n_mc=2, batch_size=100)
    run(small, 5, n_mc=2, batch_size=100)
    run(small, 30, n_mc=2)  # the default: min(n_reps, 100, budget)
    assert sizes == [100, 100, 50, 5, 30]


class _Stop(Exception):
    pass


@pytest.mark.parametrize("n_reps, stop_after, sizes", [(10, None, [4, 4, 2]), (2**31 - 1, 3, [4, 4, 4])])
def test_batch_keys_are_rows_of_the_one_split(small, monkeypatch, n_reps, stop_after, sizes):
    # Each batch's triples are made for it alone: rows 3 r0 .. 3 (r0 + B) - 1 of split(key, 3 n_reps),
    # so no run holds the keys of all its replicates (the longest run starts at once; it is stopped
    # here after its third batch).
    seen = []

    def spy(self, keys, fns, acc=None, tally=None):
        seen.append(np.array(keys))
        if len(seen) == stop_after:
            raise _Stop
        return acc

    monkeypatch.setattr(bootstrap_unit._EbpProblem, "run", spy)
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


def _bad_buckets(prob, kind):
    b = list(buckets_of(prob))
    if kind == "missing":
        return tuple(b[:-1])
    if kind == "twice":
        return tuple(b) + (b[0],)
    if kind == "shape":
        return ((b[0][0], b[0][1][:, :, :2], b[0][2]),) + tuple(b[1:])
    idx, X, m = b[0]
    X = X.copy()
    X[0, 0, 1] += 1.0
    return ((idx, X, m),) + tuple(b[1:])


@pytest.mark.parametrize(
    "change, kw, error, match",
    [
        ({}, dict(n_reps=0), ValueError, "n_reps must be an integer in"),
        ({}, dict(n_mc=0), ValueError, "n_mc must be an integer in"),
        ({}, dict(n_reps=2.5), TypeError, "n_reps must be an integer"),
        ({}, dict(batch_size=0), ValueError, "batch_size must be an integer in"),
        ({}, dict(indicators="mean"), TypeError, "indicators must be a sequence"),
        ({}, dict(indicators=["gap"], z=0.0), ValueError, r"z \(the poverty line\) must be positive"),
        ({}, dict(pop_buckets="missing"), ValueError, "cover every population area exactly once; area"),
        ({}, dict(pop_buckets="twice"), ValueError, "area .* occurs 2 times"),
        ({}, dict(pop_buckets="shape"), ValueError, r"pop_buckets\[0\] has idx of"),
        ({}, dict(pop_buckets="content"), ValueError, r"pop_buckets\[0\] X differs"),
        (dict(smp_area_idx_in_pop=np.array([0, 2, 3, 4, 6, 7, 8])), {}, ValueError,
         r"smp_area_idx_in_pop\[6\] = 8 lies outside"),
        (dict(smp_area_idx_in_pop=np.array([0, 2, 3, 4, 6, 7, 7])), {}, ValueError, "holds population area 7 twice"),
        (dict(mask_smp=np.zeros((7, 10))), {}, ValueError, "the sample has no units"),
        (dict(mask_smp=np.full((7, 10), 0.5)), {}, ValueError, "mask_smp must hold only 0.0"),
        (dict(mask_pop=np.fliplr(problem()["mask_pop"])), {}, ValueError, "mask_pop must be left-aligned"),
        (dict(X_smp_padded=np.full((7, 10, 3), 2.0)), {}, ValueError, "column 0 of X_smp_padded must be the intercept"),
        (dict(X_smp_padded=np.full((7, 10, 3), np.nan)), {}, ValueError, "X_smp_padded contains NaN"),
        (dict(X_pop_padded=np.full((8, 30, 3), np.inf)), {}, ValueError, "X_pop_padded contains NaN"),
        (dict(X_pop_padded=np.ones((8, 30, 2))), {}, ValueError, "X_pop_padded has 2 columns"),
        (dict(beta_hat=np.array([1.0, np.nan, 0.0])), {}, ValueError, "beta_hat contains NaN"),
        (dict(sigma_u=-0.1), {}, ValueError, "sigma_u .* must not be negative"),
        (dict(sigma_e=np.inf), {}, ValueError, "sigma_e must be finite"),
        (dict(z=np.nan), {}, ValueError, "z must be finite"),
        (dict(lambda_param=np.inf), {}, ValueError, "lambda_param must be finite"),
        (dict(shift=np.nan), {}, ValueError, "shift must be finite"),
        (dict(transformation="sqrt"), {}, ValueError, "unknown transformation 'sqrt'"),
    ],
)
def test_bad_input(small, change, kw, error, match):
    prob = _with(small, **change)
    if "z" in kw:
        prob["z"] = kw.pop("z")
    args = dict(n_reps=3, n_mc=2, indicators=["mean", "gini"])
    args.update({k: v for k, v in kw.items() if k in args})
    extra = {k: v for k, v in kw.items() if k not in args}
    if isinstance(extra.get("pop_buckets"), str):
        extra["pop_buckets"] = _bad_buckets(small, extra["pop_buckets"])
    with pytest.raises(error, match=match):
        mse_bootstrap_ebp(_core.prng_key(1), args["n_reps"], args["n_mc"], *positional(prob), args["indicators"],
                          progress_bar=False, transformation=prob["transformation"], **extra)


@pytest.mark.parametrize(
    "offsets, match",
    [
        ([0, 12, 42, 45, 63, 70, 95, 104], "pop_offsets must run from 0 to the number of rows of X_pop"),
        ([0, 12, 42, 40, 63, 70, 95, 104, 118], "pop_offsets must be non-decreasing"),
        ([1, 12, 42, 45, 63, 70, 95, 104, 118], "pop_offsets must run from 0"),
    ],
)
def test_bad_ragged_population(small, offsets, match):
    X, _ = ragged(small)
    a = positional(small)
    with pytest.raises(ValueError, match=match):
        _mse_bootstrap_ebp_ragged(_core.prng_key(1), 3, 2, a[0], a[1], X, np.array(offsets), *a[4:], ["mean"],
                                  progress_bar=False)
