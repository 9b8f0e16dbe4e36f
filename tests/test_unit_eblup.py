"""UnitLevel.eblup end to end: cornsoybean against published values and a dense reference,
population forms, bootstrap MSE, edge cases and the error table."""

import logging
from pathlib import Path

import numpy as np
import polars as pl
import pytest
from kem import Cat, ModelError
from reference.nested_error import dense_fit_stats, dense_standardised_stats
from reference.unit_mse import analytical_mse_bhf as dense_analytical_mse

from kem_sae import UnitLevel

DATA = Path(__file__).parent / "data"
X_CORN = ["CornPix", "SoyBeansPix"]


@pytest.fixture(scope="module")
def corn():
    # Battese, Harter & Fuller (1988): 36 segments of 12 Iowa counties without the outlying
    # segment 33; the county frame holds the population means of the covariates and N_i.
    sample = pl.read_csv(DATA / "cornsoybean.csv").with_row_index().filter(pl.col("index") != 32).drop("index")
    means = pl.read_csv(DATA / "cornsoybeanmeans.csv").select(
        County="CountyIndex", CornPix="MeanCornPixPerSeg", SoyBeansPix="MeanSoyBeansPixPerSeg", N="PopnSegments"
    )
    return sample, means


def corn_fit(corn, **kw):
    sample, means = corn
    args = dict(x=X_CORN, area="County", pop_data=means, pop_size="N")
    args.update(kw)
    return UnitLevel(sample).eblup("CornHec", **args)


def by_area(res, field="pred"):
    return {p.area: getattr(p, field) for p in res.prediction}


def microdata_with_means(means: pl.DataFrame, n_rows) -> pl.DataFrame:
    """n_rows units per area whose covariate means are the area's means (pairs mean -/+ d)."""
    frames = []
    for row, n in zip(means.iter_rows(named=True), n_rows):
        d = np.tile([-1.0, 1.0], n // 2)
        if n % 2:
            d = np.append(d, 0.0)
        frames.append(
            pl.DataFrame({"County": [row["County"]] * n, "CornPix": row["CornPix"] + 7.0 * d,
                          "SoyBeansPix": row["SoyBeansPix"] - 3.0 * d})
        )
    return pl.concat(frames)


def test_cornsoybean_published_values(corn):
    res = corn_fit(corn)
    # REML variance components and EBLUPs of the model without finite-population correction,
    # Battese, Harter & Fuller (1988) data; 1e-4 relative.
    assert res.stats.sigma_u**2 == pytest.approx(140.0239, rel=1e-4)
    assert res.stats.sigma_e**2 == pytest.approx(147.2686, rel=1e-4)
    pred = by_area(res)
    assert [pred[c] for c in (1, 5, 12)] == pytest.approx([122.1962, 144.2812, 143.0149], rel=1e-4)
    assert [f.est for f in res.fixed_effects] == pytest.approx([51.0704, 0.328722, -0.134568], rel=1e-4)
    assert [f.term for f in res.fixed_effects] == ["Intercept", *X_CORN]
    assert (res.stats.n_obs, res.stats.n_areas, res.stats.method) == (36, 12, "REML")
    assert res.model_type == "BHF (EBLUP) - MSE: Analytical" and res.level == "Unit Level"
    assert res.random_effects.est == res.stats.sigma_u and res._area_dtype == pl.Int64
    assert [p.area for p in res.prediction] == list(range(1, 13))


def test_cornsoybean_analytical_mse_against_dense_reference(corn):
    """g1 + g2 + 2 g3 with the variance-component covariance of the REML information matrix,
    rebuilt from dense per-area V_i: Hessian of the -2 REML log-likelihood of the standardised
    data (the scale of the fit, whose small ridge makes it differ from the raw scale's in the
    fifth digit) in the log standard deviations by central differences, C = 2 H^-1, delta method
    to the variances."""
    sample, means = corn
    res = corn_fit(corn)
    X = np.column_stack([np.ones(sample.height), sample["CornPix"], sample["SoyBeansPix"]]).astype(float)
    y = sample["CornHec"].to_numpy().astype(float)
    area = sample["County"].to_numpy() - 1
    se, su = res.stats.sigma_e, res.stats.sigma_u
    theta = np.log([se, su])
    Xs = np.column_stack([np.ones(36), (X[:, 1:] - X[:, 1:].mean(axis=0)) / X[:, 1:].std(axis=0)])

    def f(t):
        return dense_fit_stats(t, Xs, (y - y.mean()) / y.std(), area, 12)[0]

    t0, h = theta - np.log(y.std()), 1e-4
    H = np.empty((2, 2))
    for i in range(2):
        for j in range(2):
            ei, ej = np.eye(2)[i] * h, np.eye(2)[j] * h
            H[i, j] = (f(t0 + ei + ej) - f(t0 + ei - ej) - f(t0 - ei + ej) + f(t0 - ei - ej)) / (4 * h * h)
    J = np.diag([2 * se**2, 2 * su**2])
    var_cov = J @ (2 * np.linalg.inv(H)) @ J
    n2, beta, beta_cov = dense_standardised_stats(theta, X, y, area, 12)
    X_pop = np.column_stack([np.ones(12), means["CornPix"], means["SoyBeansPix"]])
    X_smp = np.array([X[area == i].mean(axis=0) for i in range(12)])
    ref = dense_analytical_mse(su**2, se**2, beta_cov, X_pop, np.bincount(area), var_cov, X_smp)
    np.testing.assert_allclose([p.mse for p in res.prediction], ref, rtol=1e-6)
    np.testing.assert_allclose([f.est for f in res.fixed_effects], beta, rtol=1e-8)
    np.testing.assert_allclose([f.se for f in res.fixed_effects], np.sqrt(np.diag(beta_cov)), rtol=1e-8)
    # The information-matrix covariance is not the diagonal approximation 2 s^4 / df.
    approx = dense_analytical_mse(su**2, se**2, beta_cov, X_pop, np.bincount(area),
                                  np.diag([2 * se**4 / 33, 2 * su**4 / 12]), X_smp)
    assert np.max(np.abs(ref / approx - 1)) > 0.01
    # Log-likelihood and criteria: -0.5 (-2 log L_REML + (n - p) ln 2 pi), k = p + 2.
    n2 += 33 * np.log(2 * np.pi)
    assert res.stats.log_likelihood == pytest.approx(-0.5 * n2, rel=1e-9)
    assert (res.stats.aic, res.stats.bic, res.stats.kic) == pytest.approx((n2 + 10, n2 + 5 * np.log(36), n2 + 15))


def test_population_as_microdata_gives_the_same_predictions(corn):
    sample, means = corn
    base = corn_fit(corn)
    sizes = means["N"].to_list()
    micro = microdata_with_means(means, sizes).with_columns(pl.col("County").cast(pl.Utf8).str.zfill(3))
    res = corn_fit(corn, pop_data=micro.lazy(), pop_size=None)
    assert [p.pred for p in res.prediction] == pytest.approx([p.pred for p in base.prediction], rel=1e-12)
    assert [p.mse for p in res.prediction] == pytest.approx([p.mse for p in base.prediction], rel=1e-12)
    # labels are the population's own values and type: "001" ... "012"
    assert res.prediction[0].area == "001" and res._area_dtype == pl.Utf8
    # One row per area without sizes: the same EBLUP and analytical MSE (sizes do not enter).
    one_row = corn_fit(corn, pop_data=means.drop("N"), pop_size=None)
    assert [p.pred for p in one_row.prediction] == pytest.approx([p.pred for p in base.prediction], rel=1e-12)


def test_bootstrap_mse_agrees_with_analytical_and_is_reproducible(corn, caplog):
    analytical = corn_fit(corn)
    before = np.random.get_state()[1].copy()
    with caplog.at_level(logging.INFO, logger="kem_sae.models.unit"):
        boot = corn_fit(corn, mse="bootstrap", n_reps=1000, rstate=2024)
    assert np.array_equal(before, np.random.get_state()[1])  # an integer rstate draws nothing
    assert "Computing Parametric Bootstrap MSE (BHF) with 1000 reps..." in caplog.messages
    ratio = np.array([b.mse / a.mse for b, a in zip(boot.prediction, analytical.prediction)])
    # Monte Carlo error of B = 1000 is about 5% per county; observed ratios 0.88 - 1.01
    np.testing.assert_array_less(np.abs(ratio - 1), 0.2)
    assert boot.model_type == "BHF (EBLUP) - MSE: Bootstrap"
    assert [p.pred for p in boot.prediction] == [p.pred for p in analytical.prediction]
    again = corn_fit(corn, mse="boot", n_reps=200, rstate=2024)
    same = corn_fit(corn, mse="bootstrap", n_reps=200, rstate=2024)
    other = corn_fit(corn, mse="bootstrap", n_reps=200, rstate=7)
    assert [p.mse for p in again.prediction] == [p.mse for p in same.prediction]
    assert [p.mse for p in other.prediction] != [p.mse for p in same.prediction]
    # rstate=None draws one seed from NumPy's global generator
    np.random.seed(5)
    first = corn_fit(corn, mse="bootstrap", n_reps=20)
    np.random.seed(5)
    assert [p.mse for p in corn_fit(corn, mse="bootstrap", n_reps=20).prediction] == [p.mse for p in first.prediction]


def test_bootstrap_uses_population_sizes(corn, monkeypatch):
    """The bootstrap gets the size column (finite form), the unit counts of microdata, or ones
    for one row per area without sizes (infinite form)."""
    from kem_sae.models import unit

    seen = []
    real = unit.mse_bootstrap_bhf

    def spy(*args, **kw):
        seen.append(np.asarray(args[5]))
        return real(*args, **kw)

    monkeypatch.setattr(unit, "mse_bootstrap_bhf", spy)
    sample, means = corn
    corn_fit(corn, mse="bootstrap", n_reps=5, rstate=1)
    corn_fit(corn, mse="bootstrap", n_reps=5, rstate=1, pop_data=means.drop("N"), pop_size=None)
    corn_fit(corn, mse="bootstrap", n_reps=5, rstate=1, pop_size=None,
             pop_data=microdata_with_means(means, [40] * 12))
    in_id_order = means.sort(pl.col("County").cast(pl.Utf8))["N"].cast(float).to_list()  # "1", "10", "11", ...
    assert [s.tolist() for s in seen] == [in_id_order, [1.0] * 12, [40.0] * 12]


def synthetic(seed=3, m=10, unsampled=2, extra_sample_area=True):
    """Sample of m areas (2 to 7 units) and a population of m + `unsampled` areas of 30 units;
    optionally one sampled area (id 99) that the population lacks."""
    rng = np.random.default_rng(seed)
    n_i = rng.integers(2, 8, size=m)
    area = np.repeat(np.arange(1, m + 1), n_i)
    ids = list(range(1, m + 1)) + ([99] if extra_sample_area else [])
    if extra_sample_area:
        area = np.append(area, [99, 99, 99])
    n = area.size
    x1, x2 = rng.normal(5, 2, n), rng.uniform(0, 3, n)
    u = dict(zip(ids, rng.normal(0, 1.5, len(ids))))
    y = 10 + 2 * x1 - x2 + np.array([u[a] for a in area]) + rng.normal(0, 1, n)
    sample = pl.DataFrame({"area": area, "y": y, "x1": x1, "x2": x2})
    P = m + unsampled
    pop = pl.DataFrame({"area": np.repeat(np.arange(1, P + 1), 30), "x1": rng.normal(5, 2, 30 * P),
                        "x2": rng.uniform(0, 3, 30 * P)})
    return sample, pop


def syn_fit(sample, pop, **kw):
    args = dict(x=["x1", "x2"], area="area", pop_data=pop)
    args.update(kw)
    return UnitLevel(sample).eblup("y", **args)


def test_areas_without_sample_and_sample_areas_without_population():
    sample, pop = synthetic()
    res = syn_fit(sample, pop)
    beta = np.array([f.est for f in res.fixed_effects])
    assert [p.area for p in res.prediction] == list(range(1, 13)) and res.stats.n_areas == 12
    assert res.stats.n_obs == sample.height  # area 99 counts in the fit but gets no prediction
    means = pop.group_by("area").agg(pl.col("x1", "x2").mean()).sort("area")
    for a in (11, 12):  # synthetic estimate x_bar'beta, MSE = su^2 + x_bar' cov x_bar > su^2
        xb = np.array([1.0, *means.filter(pl.col("area") == a).row(0)[1:]])
        pred = res.prediction[a - 1]
        assert pred.pred == pytest.approx(xb @ beta, rel=1e-12)
        assert pred.mse > res.stats.sigma_u**2
    # bootstrap: area 99 is left out of the replicates' sample without any complaint
    boot = syn_fit(sample, pop, mse="bootstrap", n_reps=50, rstate=0)
    assert len(boot.prediction) == 12 and all(np.isfinite(p.mse) and p.mse > 0 for p in boot.prediction)


def test_scale_equivariance_and_row_order():
    sample, pop = synthetic(extra_sample_area=False)
    base = syn_fit(sample, pop)
    scaled = syn_fit(sample.with_columns(pl.col("y") * 10 + 3), pop)
    assert scaled.stats.sigma_u == pytest.approx(10 * base.stats.sigma_u, rel=1e-6)
    assert scaled.stats.sigma_e == pytest.approx(10 * base.stats.sigma_e, rel=1e-6)
    assert [p.pred for p in scaled.prediction] == pytest.approx([10 * p.pred + 3 for p in base.prediction], rel=1e-7)
    assert [p.mse for p in scaled.prediction] == pytest.approx([100 * p.mse for p in base.prediction], rel=1e-5)
    shuffled = syn_fit(sample.sample(fraction=1.0, shuffle=True, seed=1), pop.sample(fraction=1.0, shuffle=True, seed=2))
    assert [p.pred for p in shuffled.prediction] == pytest.approx([p.pred for p in base.prediction], rel=1e-9)


def test_options_and_model_forms():
    sample, pop = synthetic(extra_sample_area=False)
    reml = syn_fit(sample, pop)
    ml = syn_fit(sample, pop, method=" Maximum Likelihood ")
    assert ml.stats.method == "ML" and ml.stats.sigma_u < reml.stats.sigma_u
    p = 3
    n2_ml = -2 * ml.stats.log_likelihood
    assert ml.stats.aic == pytest.approx(n2_ml + 2 * (p + 2))
    assert syn_fit(sample, pop, method="restricted-maximum-likelihood").stats == reml.stats
    # without intercept: exactly the covariate columns; the fit is that model's own REML fit
    no_int = syn_fit(sample, pop, intercept=False)
    assert [f.term for f in no_int.fixed_effects] == ["x1", "x2"]
    X = sample.select("x1", "x2").to_numpy()
    area = sample["area"].to_numpy().astype(str)
    _, codes = np.unique(area, return_inverse=True)
    theta = np.log([no_int.stats.sigma_e, no_int.stats.sigma_u])
    f = [dense_fit_stats(theta + d, X, sample["y"].to_numpy(), codes, 10)[0]
         for d in (np.zeros(2), [1e-3, 0], [-1e-3, 0], [0, 1e-3], [0, -1e-3])]
    assert f[0] <= min(f[1:]) + 1e-9  # a minimum of the no-intercept REML criterion
    # intercept-only model
    only = UnitLevel(sample).eblup("y", x=[], area="area", pop_data=pop)
    assert [f.term for f in only.fixed_effects] == ["Intercept"] and len(only.prediction) == 12
    # categorical covariate: dummies must exist in the population under their design names
    cat_sample = sample.with_columns(g=(pl.col("x2") > 1.5).cast(pl.Int64))
    with pytest.raises(ModelError) as err:
        UnitLevel(cat_sample).eblup("y", x=["x1", Cat("g")], area="area", pop_data=pop)
    assert err.value.title == "Missing Population Columns" and "g_1" in err.value.detail
    res = UnitLevel(cat_sample).eblup("y", x=["x1", Cat("g")], area="area",
                                      pop_data=pop.with_columns(g_1=(pl.col("x2") > 1.5).cast(pl.Float64)))
    assert [f.term for f in res.fixed_effects] == ["Intercept", "x1", "g_1"]


def test_identifiers_labels_and_order():
    sample, pop = synthetic(extra_sample_area=False)
    pop_txt = pop.with_columns(pl.col("area").cast(pl.Utf8).str.zfill(3))
    res = syn_fit(sample, pop_txt)
    base = syn_fit(sample, pop)
    assert [p.area for p in res.prediction][:3] == ["001", "002", "003"] and res._area_dtype == pl.Utf8
    assert [p.pred for p in res.prediction] == pytest.approx([p.pred for p in base.prediction], rel=1e-12)
    # labels that are not all numbers sort as text
    named = syn_fit(sample.with_columns(pl.col("area").cast(pl.Utf8) + "a"),
                    pop.with_columns(pl.col("area").cast(pl.Utf8) + "a"))
    assert [p.area for p in named.prediction][:3] == ["10a", "11a", "12a"]


def test_nulls_dropped_and_caller_frames_unchanged(corn, caplog):
    sample, pop = synthetic(extra_sample_area=False)
    s0, p0 = sample.clone(), pop.clone()
    holey_pop = pop.with_columns(pl.when(pl.int_range(pl.len()) % 7 == 0).then(None).otherwise(pl.col("x1")).alias("x1"))
    holey = sample.with_columns(pl.when(pl.int_range(pl.len()) == 0).then(None).otherwise(pl.col("y")).alias("y"))
    model = UnitLevel(holey)
    res = model.eblup("y", x=["x1", "x2"], area="area", pop_data=holey_pop, drop_nulls=True)
    assert res.stats.n_obs == sample.height - 1 and model.fitted is None
    assert sample.equals(s0) and pop.equals(p0)
    # a population whose every row of area 3 holds a null: no prediction for it
    gone = pop.with_columns(pl.when(pl.col("area") == 3).then(None).otherwise(pl.col("x1")).alias("x1"))
    res = syn_fit(sample, gone, drop_nulls=True)
    assert 3 not in [p.area for p in res.prediction]
    # N_i below n_i is a warning, the bootstrap caps the sampling fraction at 1
    _, means = corn
    with caplog.at_level(logging.WARNING, logger="kem_sae.models.unit"):
        r = corn_fit(corn, pop_data=means.with_columns(N=pl.lit(1)), mse="bootstrap", n_reps=20, rstate=3)
    assert any("fewer population units than sample units" in m for m in caplog.messages)
    assert all(np.isfinite(p.mse) for p in r.prediction)


@pytest.mark.parametrize(
    "call, warned",
    [(dict(mse="bootstrap", n_reps=5, rstate=1), True), (dict(mse="analytical"), False),
     (dict(mse="bootstrap", n_reps=5, rstate=1, pop_size=None, sizes=False), False)],
    ids=["bootstrap, finite population", "analytical", "bootstrap, infinite population"],
)
def test_fewer_population_than_sample_units_is_named_by_the_callers_label(corn, caplog, call, warned):
    # The sampling fraction n_i / N_i enters only the bootstrap of a finite population; the warning
    # used to name the internal id ("4") and to come with every MSE.
    _, means = corn
    pop = means.with_columns(pl.col("County").cast(pl.Utf8).str.zfill(3), N=pl.when(pl.col("County") == 4).then(1)
                             .otherwise("N"))
    call = dict(call)
    if not call.pop("sizes", True):
        pop = pop.drop("N")
    with caplog.at_level(logging.WARNING, logger="kem_sae.models.unit"):
        corn_fit(corn, pop_data=pop, **call)
    found = [m for m in caplog.messages if "fewer population units than sample units" in m]
    if warned:
        assert found == ["1 population area(s) have fewer population units than sample units (N_i < n_i), for "
                         "example area 004 with N_i = 1 and n_i = 2; their sampling fraction is taken as 1."]
    else:
        assert not found


def test_records_edge_values(corn):
    # a negative estimate has cv 0; limits are pred -/+ 1.96 rmse
    res = corn_fit(corn, pop_data=corn[1].with_columns(CornPix=pl.lit(-1000.0)))
    p = res.prediction[0]
    assert p.pred < 0 and p.cv == 0.0
    assert (p.lci, p.uci) == pytest.approx((p.pred - 1.96 * np.sqrt(p.mse), p.pred + 1.96 * np.sqrt(p.mse)))
    q = corn_fit(corn).prediction[4]
    assert q.cv == pytest.approx(np.sqrt(q.mse) / q.pred) and q.indicator == "Mean"


def _pop_variant(sample, pop, case):
    return {
        "pop_dict": dict(pop_data={"area": [1]}),
        "pop_missing_col": dict(pop_data=pop.drop("x2")),
        "pop_missing_area": dict(pop_data=pop.drop("area")),
        "pop_missing_size": dict(pop_size="N"),
        "pop_text": dict(pop_data=pop.with_columns(pl.col("x1").cast(pl.Utf8))),
        "pop_null": dict(pop_data=pop.with_columns(pl.when(pl.col("area") == 2).then(None).otherwise("x1").alias("x1"))),
        "pop_inf": dict(pop_data=pop.with_columns(pl.when(pl.col("area") == 2).then(np.inf).otherwise("x1").alias("x1"))),
        "pop_null_area": dict(pop_data=pop.with_columns(pl.when(pl.col("x1") > 8).then(None).otherwise("area").alias("area"))),
        "pop_empty": dict(pop_data=pop.clear()),
        "pop_all_null": dict(pop_data=pop.with_columns(x1=None).cast({"x1": pl.Float64}), drop_nulls=True),
        "size_zero": dict(pop_data=pop.group_by("area").agg(pl.col("x1", "x2").mean(), N=pl.len()).with_columns(
            N=pl.when(pl.col("area") == 4).then(0).otherwise("N")), pop_size="N"),
        "size_nan": dict(pop_data=pop.group_by("area").agg(pl.col("x1", "x2").mean(), N=pl.len()).with_columns(
            N=pl.when(pl.col("area") == 4).then(float("nan")).otherwise("N")), pop_size="N"),
    }[case]


ERRORS = [
    # (case, sample change, call change, exception, title)
    ("method", None, dict(method="bayes"), ValueError, None),
    ("mse", None, dict(mse="jackknife"), ValueError, None),
    ("n_reps_zero", None, dict(mse="bootstrap", n_reps=0), ValueError, None),
    ("n_reps_float", None, dict(mse="bootstrap", n_reps=10.0), ValueError, None),
    ("no_design", None, dict(x=[], intercept=False), ModelError, "No design columns"),
    ("missing_y", lambda s: s.drop("y"), {}, ModelError, "Missing columns"),
    ("missing_x", None, dict(x=["x1", "x9"]), ModelError, "Missing columns"),
    ("empty", lambda s: s.with_columns(y=None).cast({"y": pl.Float64}), dict(drop_nulls=True), ModelError,
     "Empty dataset"),
    ("null_y", lambda s: s.with_columns(y=pl.when(pl.col("x1") > 6).then(None).otherwise("y")), {}, ModelError,
     "Input data contains NaNs"),
    ("inf_x", lambda s: s.with_columns(x2=pl.when(pl.col("x1") > 6).then(np.inf).otherwise("x2")), {}, ModelError,
     "Input data contains non-finite values"),
    ("null_area", lambda s: s.with_columns(area=pl.when(pl.col("x1") > 6).then(None).otherwise("area")), {},
     ModelError, "Missing area identifiers"),
    ("text_x", lambda s: s.with_columns(pl.col("x1").cast(pl.Utf8)), {}, ModelError, "Non-numeric column"),
    ("too_few", lambda s: s.head(3), {}, ModelError, "Too few observations"),
    ("not_converged", None, dict(max_iter=1), ModelError, "Optimization failed"),
    ("pop_dict", None, "pop_dict", TypeError, None),
    ("pop_missing_col", None, "pop_missing_col", ModelError, "Missing Population Columns"),
    ("pop_missing_area", None, "pop_missing_area", ModelError, "Missing Population Columns"),
    ("pop_missing_size", None, "pop_missing_size", ModelError, "Missing Population Columns"),
    ("pop_text", None, "pop_text", ModelError, "Non-numeric column"),
    ("pop_null", None, "pop_null", ModelError, "Population data contains NaNs"),
    ("pop_inf", None, "pop_inf", ModelError, "Population data contains NaNs"),
    ("pop_null_area", None, "pop_null_area", ModelError, "Missing area identifiers"),
    ("pop_empty", None, "pop_empty", ModelError, "Empty population data"),
    ("pop_all_null", None, "pop_all_null", ModelError, "Empty population data"),
    ("size_zero", None, "size_zero", ModelError, "Invalid population sizes"),
    ("size_nan", None, "size_nan", ModelError, "Invalid population sizes"),
]


@pytest.mark.parametrize(("case", "sample_change", "call", "exc", "title"), ERRORS, ids=[e[0] for e in ERRORS])
def test_errors(case, sample_change, call, exc, title):
    sample, pop = synthetic(extra_sample_area=False)
    if sample_change is not None:
        sample = sample_change(sample)
    kw = _pop_variant(sample, pop, call) if isinstance(call, str) else call
    model = UnitLevel(sample)
    with pytest.raises(exc) as err:
        model.eblup("y", **{**dict(x=["x1", "x2"], area="area", pop_data=pop), **kw})
    if title is not None:
        assert err.value.title == title
    assert model.fitted is None


def test_error_messages():
    sample, pop = synthetic(extra_sample_area=False)
    four = pl.DataFrame({"area": [1, 2, 3, 4, 4], "x1": [1.0] * 5, "x2": [1.0] * 5, "N": [9] * 5})
    with pytest.raises(ModelError) as err:
        syn_fit(sample, four, pop_size="N")
    assert err.value.title == "Population data not aggregated"
    assert err.value.detail == (
        "pop_size='N' expects one row per area with the area's covariate means, but pop_data has 5 rows for 4 "
        "areas. Aggregate it first, or drop pop_size to pass unit-level microdata."
    )
    with pytest.raises(ModelError) as err:
        syn_fit(sample.with_columns(y=pl.when(pl.col("x1") > 6).then(None).otherwise("y")), pop)
    assert err.value.detail == "Column 'y' has 12 null value(s); remove those rows or pass drop_nulls=True."
    with pytest.raises(ValueError, match=r"method='bayes' is not recognised. Expected one of \['ML', 'REML'\]"):
        syn_fit(sample, pop, method="bayes")
    with pytest.raises(TypeError, match="pop_data takes a Polars DataFrame or LazyFrame"):
        syn_fit(sample, pop.to_dicts())
    with pytest.raises(ModelError) as err:
        syn_fit(sample, pop, max_iter=1)
    assert err.value.detail.startswith("The REML/ML optimizer did not converge") and "\u2014" in err.value.detail
    with pytest.raises(ModelError) as err:
        syn_fit(sample, pop.drop("x2"))
    assert isinstance(err.value.__context__, pl.exceptions.ColumnNotFoundError)


def test_bootstrap_refits_sampled_areas_outside_the_population(corn):
    # A population of counties 1-4 only: the other eight counties' segments still enter every
    # bootstrap refit, as they entered the fit, so the MSE of counties 1-4 is that of the run whose
    # population holds all twelve, within Monte Carlo noise (B = 4,000: a few per cent). Refitting
    # only the four counties' segments gave 1.3 to 2.4 times those MSEs.
    _, means = corn
    part = corn_fit(corn, pop_data=means.filter(pl.col("County") <= 4), mse="bootstrap", n_reps=4000, rstate=1)
    full = by_area(corn_fit(corn, mse="bootstrap", n_reps=4000, rstate=2), "mse")
    ratio = np.array([p.mse / full[p.area] for p in part.prediction])
    assert ratio.size == 4 and np.all(np.abs(ratio - 1.0) < 0.15), ratio
    # no sampled area in the population: every prediction is synthetic, the whole sample is refitted
    sample, pop = synthetic(extra_sample_area=False)
    res = syn_fit(sample, pop.with_columns(pl.col("area") + 100), mse="bootstrap", n_reps=50, rstate=1)
    assert len(res.prediction) == 12 and all(np.isfinite(p.mse) and p.mse > 0 for p in res.prediction)
