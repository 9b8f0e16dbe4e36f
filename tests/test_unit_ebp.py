"""UnitLevel.ebp: indicator resolution, transformation and lambda, REML fit on the transformed
outcome, the population by area, and the error table."""

import functools
import logging
from pathlib import Path

import numpy as np
import polars as pl
import pytest
from kem import Cat, ModelError

from kem_sae import Indicator, UnitLevel
from kem_sae.kernels.mse import bootstrap_unit
from kem_sae.models import unit
from kem_sae.models.unit import _checked_indicators

DATA = Path(__file__).parent / "data"
X_EUSILC = [Cat("gender"), "eqsize", "cash", "self_empl", "unempl_ben", "age_ben", "surv_ben", "sick_ben",
            "dis_ben", "rent", "fam_allow", "house_allow", "cap_inv", "tax_adj"]


def f_a(y, mask, N_i, threshold):
    return (y * mask).sum(axis=1) / N_i


def f_b(y, mask, N_i, threshold):
    return (y * mask).max(axis=1)


@pytest.fixture(scope="module")
def registry():
    return bootstrap_unit.INDICATOR_REGISTRY


@pytest.fixture(scope="module")
def eusilc():
    # Synthetic Austrian income sample (1,945 households, 70 of 94 districts) and the population
    # units of three states (23 districts, 14 of them sampled).
    smp = pl.read_csv(DATA / "eusilcA_smp.csv", infer_schema_length=None)
    pop = pl.read_csv(DATA / "eusilcA_pop_subset.csv", infer_schema_length=None)
    return smp, pop


def prepare(sample, pop, registry, y="eqIncome", x=X_EUSILC, area="district", **kw):
    args = dict(transformation="boxcox", boxcox_param=None, boxcox_bounds=(-2.0, 2.0), transform_shift=0.0,
                indicators=["mean", "gini"], threshold=10000.0, n_mc=50, n_reps=50, drop_nulls=False,
                max_iter=100, tol=0.0001)
    args.update(kw)
    return UnitLevel(sample)._ebp_model(y, x, area, pop, *args.values(), registry)


@pytest.mark.parametrize(
    ("indicators", "names", "warned"),
    [
        ("fgt0", ["Poverty Headcount"], []),
        (["Mean", "mean", Indicator.MEAN], ["Mean", "Mean", "Mean"], []),
        (["gini", "PovertyGap"], ["Gini Coefficient"], ["PovertyGap"]),
        ((" Poverty-Gap ", "QSR", "fgt2"), ["Poverty Gap", "Quintile Share Ratio", "Poverty Severity"], []),
        ([f_a, "nope", "median", f_b], ["f_a", "Median", "f_b"], ["nope"]),
    ],
)
def test_resolve_indicators(registry, caplog, indicators, names, warned):
    with caplog.at_level(logging.WARNING, logger="kem_sae.models.unit"):
        got, fns = _checked_indicators(indicators, registry)
    assert got == names and len(fns) == len(names)
    assert caplog.messages == [f"Indicator '{w}' not found in registry. Skipping." for w in warned]


def test_resolve_indicators_names_and_failures(registry):
    class Anonymous:
        def __call__(self, y, mask, N_i, threshold):
            return y.sum(axis=1)

    anon = Anonymous()
    assert _checked_indicators(["mean", "bad", "gap", anon], registry)[0] == ["Mean", "Poverty Gap", "custom_2"]
    assert _checked_indicators([f_a, f_a], registry)[0] == ["f_a", "f_a"]  # the same function twice is fine
    for bad in ([], ["nope", "nada"]):
        with pytest.raises(ValueError, match=r"^No valid indicators resolved. Please check 'indicators' argument.$"):
            _checked_indicators(bad, registry)

    def twin(y, mask, N_i, threshold):
        return y.sum(axis=1)

    twin.__name__ = "f_a"
    with pytest.raises(ValueError, match="Two different indicator functions are both named 'f_a'"):
        _checked_indicators([f_a, "mean", twin], registry)
    twin.__name__ = "Mean"  # a custom function cannot hide behind a built-in's name either
    with pytest.raises(ValueError, match="named 'Mean'"):
        _checked_indicators(["mean", twin], registry)


@pytest.mark.parametrize(
    "indicators",
    [["fgt0", " Gini Coefficient ", "bogus", "Poverty  Gap", Indicator.QSR, "qsr"],
     [f_a, "MEDIAN", functools.partial(f_b), "poverty-gap", 3]],
)
def test_front_end_and_bootstrap_resolve_alike(indicators, caplog):
    # One resolution serves both: the same names and functions, each caller warning in its own words.
    with caplog.at_level(logging.WARNING):
        names, fns = _checked_indicators(indicators, bootstrap_unit.INDICATOR_REGISTRY)
        boot_fns, boot_names = bootstrap_unit._resolve_indicators("mse_bootstrap_ebp", indicators)
    assert boot_names == names and all(a is b for a, b in zip(boot_fns, fns)) and len(boot_fns) == len(fns)
    unknown = [str(i) for i in indicators if isinstance(i, (str, int)) and i in ("bogus", "Poverty  Gap", 3)]
    assert caplog.messages == [f"Indicator '{u}' not found in registry. Skipping." for u in unknown] + [
        f"Skipping unknown indicator: {u}" for u in unknown]


def small_survey(seed=1, m=8, n=10):
    """m areas of n units: log-normal outcome, sigma_u 0.6 and sigma_e 0.4 on the log scale."""
    rng = np.random.default_rng(seed)
    area = np.repeat(np.arange(m), n)
    x = rng.normal(size=m * n)
    y = np.exp(2.0 + 0.5 * x + rng.normal(0.0, 0.6, m)[area] + rng.normal(0.0, 0.4, m * n))
    return pl.DataFrame({"a": area, "x": x, "y": y})


def test_a_threshold_function_cannot_change_the_data(registry):
    # Taking a quantile by sorting in place used to sort the outcomes being fitted, scrambling them
    # against their areas: the call succeeded with sigma_u 1.91 instead of 0.70.
    df = small_survey().with_columns(y=pl.when(pl.int_range(pl.len()) == 5).then(None).otherwise("y"))
    seen = []

    def sorting(v):
        seen.append(v.copy())
        v.sort()
        return 0.6 * v[v.size // 2]

    kw = dict(y="y", x="x", area="a", drop_nulls=True, transform_shift=1.0)
    ref = prepare(df, df, registry, threshold=lambda v: 0.6 * np.sort(v)[v.size // 2], **kw)
    got = prepare(df, df, registry, threshold=sorting, **kw)
    fields = ("sigma_u", "sigma_e", "est_lambda", "z_val")
    assert [getattr(got, f) for f in fields] == [getattr(ref, f) for f in fields]
    np.testing.assert_array_equal(got.beta_hat, ref.beta_hat)
    np.testing.assert_array_equal(got.y_vec, ref.y_vec)
    # the function saw the raw outcomes: after null removal, before transform_shift
    np.testing.assert_array_equal(np.sort(seen[0]), np.sort(df["y"].drop_nulls().to_numpy()))


def _line_call(threshold, indicators, n_reps=0):
    df = small_survey()
    return UnitLevel(df).ebp("y", x="x", area="a", pop_data=df, threshold=threshold, indicators=indicators,
                             n_mc=10, n_reps=n_reps, rstate=1)


@pytest.mark.parametrize("line", [0.0, -2.5])
def test_a_non_positive_line_is_refused_only_for_gap_and_severity(line):
    # Mean, median, Gini and QSR do not read the line, and a headcount below 0 is 0; the gap and
    # severity divide by it.
    res = _line_call(line, ["mean", "median", "gini", "qsr", "headcount", f_a], n_reps=3)
    assert all(np.isfinite(p.pred) and np.isfinite(p.mse) for p in res.prediction)
    assert all(p.pred == 0.0 for p in res.prediction if p.indicator == "Poverty Headcount")
    for indicators in (["mean", "gap"], ["fgt2"]):
        with pytest.raises(ValueError, match=rf"^The poverty line must be a positive number for the poverty gap and "
                                             rf"severity; {line!r} was given as threshold.$"):
            _line_call(line, indicators)


@pytest.mark.parametrize(
    "threshold, indicators, shown, limit",
    [
        (1e300, ["mean"], "1e+300 (given as threshold)", "whose largest magnitude is 3.4e+38"),
        (-1e300, ["headcount"], "-1e+300 (given as threshold)", "whose largest magnitude is 3.4e+38"),
        (lambda y: 1e39, ["gini"], "1e+39 (returned by the threshold function)", "whose largest magnitude"),
        (1e-300, ["gap"], "1e-300 (given as threshold)", "whose smallest normal positive value is 1.18e-38"),
    ],
)
def test_a_line_out_of_range_is_refused_in_the_outcomes_terms(threshold, indicators, shown, limit):
    # Before: "_simulate_ebp_ragged: threshold must be finite (in single precision), got 1000000000000000052504..."
    with pytest.raises(ValueError) as err:
        _line_call(threshold, indicators)
    assert str(err.value).startswith(f"The poverty line {shown} is out of range for the outcome 'y': the simulated "
                                     f"outcomes and the line are held in single precision, {limit}")
    assert "_simulate" not in str(err.value)
    # a tiny positive line is no fault where nothing divides by it
    assert len(_line_call(1e-300, ["headcount", "mean"]).prediction) == 16


@pytest.mark.parametrize(
    "smp_type, pop_type, refused",
    [(pl.Utf8, pl.Int64, True), (pl.Int64, pl.Utf8, True), (pl.Int64, pl.Float64, False),
     (pl.Categorical, pl.Utf8, False), (pl.Boolean, pl.Int8, False)],
)
def test_categorical_levels_stored_as_text_in_one_frame_and_numbers_in_the_other(smp_type, pop_type, refused):
    # Before: a raw Polars ComputeError "cannot compare string with numeric type (i64)".
    df = small_survey().with_columns(g=pl.Series([1, 0, 1, 1] * 20))
    pop = df.with_columns(pl.col("g").cast(pop_type))
    call = dict(x=["x", Cat("g")], area="a", pop_data=pop, threshold=5.0, n_mc=5, n_reps=0, rstate=1)
    model = UnitLevel(df.with_columns(pl.col("g").cast(pl.Utf8).cast(smp_type) if smp_type != pl.Boolean
                                      else pl.col("g").cast(pl.Boolean)))
    if not refused:
        same = UnitLevel(df).ebp("y", **{**call, "pop_data": df})
        assert [p.pred for p in model.ebp("y", **call).prediction] == [p.pred for p in same.prediction]
        return
    with pytest.raises(ModelError) as err:
        model.ebp("y", **call)
    assert err.value.title == "Categorical column types differ"
    assert err.value.detail.startswith(f"Categorical covariate 'g' holds {smp_type} values")
    assert f"but {pop_type} values" in err.value.detail


def test_eusilc_fit_and_population(eusilc, registry):
    smp, pop = eusilc
    model = prepare(smp, pop, registry, threshold=lambda y: 0.6 * np.median(y))
    # profile-likelihood lambda of the standard eusilcA income model
    assert model.est_lambda == pytest.approx(0.603, abs=0.002)
    assert model.z_val == pytest.approx(0.6 * np.median(smp["eqIncome"].to_numpy()))
    assert model.feature_names[:2] == ["gender_male", "eqsize"] and model.X_model.shape == (1945, 15)
    assert model.names == ["Mean", "Gini Coefficient"] and model.transformation == "boxcox"
    # the GLS fixed effects and variance components belong to one REML fit of the transformed outcome
    # the sample sorted by standardised area id; the outcome transformed
    assert np.array_equal(np.sort(model.y_vec), np.sort(smp["eqIncome"].to_numpy()))
    assert np.all(np.diff(model.codes) >= 0) and model.sample_areas.size == 70
    np.testing.assert_allclose(model.y_trans, (model.y_vec**model.est_lambda - 1) / model.est_lambda, rtol=1e-12)
    # population: ragged rows, largest district first (ties by id), frame order within a district;
    # districts numbered in id order
    p = model.pop
    assert p.areas.tolist() == sorted(pop["district"].unique().to_list()) and p.counts.sum() == pop.height
    sizes = pop.group_by("district").len()
    assert dict(zip(p.areas, p.counts)) == dict(sizes.iter_rows())
    assert np.all(np.diff(p.counts[p.size_order]) <= 0) and p.offsets[-1] == pop.height
    for k in (0, 5, 22):
        rows = pop.filter(pl.col("district") == p.areas[p.size_order[k]])
        block = p.X[p.offsets[k] : p.offsets[k + 1]]
        np.testing.assert_array_equal(block[:, 2], rows["eqsize"].to_numpy())
        np.testing.assert_array_equal(block[:, 1], (rows["gender"] == "male").cast(float).to_numpy())
    assert np.all(p.X[:, 0] == 1.0) and p.X.flags.c_contiguous
    # a size bucket is a slice of the rows; areas out of size order are gathered
    idx = p.size_order[3:9]
    X_b, off = p.bucket(idx)
    assert np.shares_memory(X_b, p.X) and off[0] == 0 and np.array_equal(np.diff(off), p.counts[idx])
    X_g, off_g = p.bucket(idx[::-1])
    np.testing.assert_array_equal(X_g[: off_g[1]], X_b[off[-2]:])
    assert np.array_equal(np.diff(off_g), p.counts[idx[::-1]])
    # the fit is invariant to the scale of the covariates: only the coefficients change
    scaled = prepare(smp.with_columns(pl.col("cash") / 1000), pop.with_columns(pl.col("cash") / 1000), registry,
                     boxcox_param=model.est_lambda)
    fixed = prepare(smp, pop, registry, boxcox_param=model.est_lambda)
    assert scaled.sigma_u == pytest.approx(fixed.sigma_u, rel=1e-6)
    assert scaled.beta_hat[3] == pytest.approx(1000 * fixed.beta_hat[3], rel=1e-6)


def test_lambda_rules(eusilc, registry):
    smp, pop = eusilc
    small = smp.head(300)
    assert prepare(small, pop, registry, boxcox_param=0.0).est_lambda == 0.0  # log branch, no search
    log_model = prepare(small, pop, registry, transformation="logarithm", boxcox_param=0.3)
    assert log_model.est_lambda == 0.3 and log_model.transformation == "log"
    np.testing.assert_allclose(log_model.y_trans, np.log(log_model.y_vec))
    none = prepare(small.with_columns(pl.col("eqIncome") - 30000), pop, registry, transformation=None,
                   transform_shift=5.0)
    assert none.transformation == "none" and none.est_lambda == 0.0
    np.testing.assert_array_equal(none.y_trans, none.y_vec + 5.0)
    assert none.y_vec.min() < 0  # zero and negative outcomes are accepted without a transformation
    boxed = prepare(small, pop, registry, transformation="Box Cox", boxcox_bounds=(0.1, 0.4))
    assert 0.1 <= boxed.est_lambda <= 0.4


def _errors():
    many = pl.DataFrame({"a": np.repeat(np.arange(6), 10), "x": np.linspace(0, 1, 60),
                         "y": np.exp(np.sin(np.arange(60.0))) + 1})
    overflow = many.with_columns(pl.when(pl.int_range(pl.len()) == 0).then(1e250).otherwise("y").alias("y"))
    null_at = pl.int_range(pl.len()) == 3
    return [
        # (id, sample, call, exception, title)
        ("transformation", many, dict(transformation="sqrt"), ValueError, None),
        ("no_indicator", many, dict(indicators=["nope"]), ValueError, None),
        ("n_mc", many, dict(n_mc=0), ValueError, None),
        ("n_reps_float", many, dict(n_reps=2.5), ValueError, None),
        ("pop_dict", many, dict(pop_data={"a": [1]}), TypeError, None),
        ("shift_text", many, dict(transform_shift="1"), ValueError, None),
        ("shift_inf", many, dict(transform_shift=float("inf")), ValueError, None),
        ("lambda_nan", many, dict(boxcox_param=float("nan")), ValueError, None),
        ("bounds_order", many, dict(boxcox_bounds=(1.0, -1.0)), ValueError, None),
        ("bounds_one", many, dict(boxcox_bounds=(1.0,)), ValueError, None),
        ("missing_x", many, dict(x="z"), ModelError, "Missing Sample Columns"),
        ("empty", many.with_columns(y=None).cast({"y": pl.Float64}), dict(drop_nulls=True), ModelError,
         "Empty Dataset"),
        ("nan_y", many.with_columns(pl.when(null_at).then(None).otherwise("y").alias("y")), {}, ModelError,
         "Input data contains NaNs"),
        ("inf_x", many.with_columns(pl.when(null_at).then(np.inf).otherwise("x").alias("x")), {}, ModelError,
         "Input data contains non-finite values"),
        ("null_area", many.with_columns(pl.when(null_at).then(None).otherwise("a").alias("a")), {}, ModelError,
         "Missing area identifiers"),
        ("text_x", many.with_columns(pl.col("x").cast(pl.Utf8)), dict(pop_data=many), ModelError,
         "Non-numeric column"),
        ("too_few", many.head(2), {}, ModelError, "Too few observations"),
        ("line_zero", many, dict(threshold=0.0), ValueError, None),
        ("line_nan", many, dict(threshold=float("nan")), ValueError, None),
        ("line_callable", many, dict(threshold=lambda y: -np.median(y)), ValueError, None),
        ("non_positive", many.with_columns(y=pl.col("y") - 2), {}, ModelError, "Non-positive outcome under log/Box-Cox"),
        ("constant", many.with_columns(y=pl.lit(3.0)), {}, ModelError, "Constant outcome"),
        ("constant_none", many.with_columns(y=pl.lit(3.0)), dict(transformation="none"), ModelError,
         "Constant outcome"),
        ("lambda_fails", overflow, dict(boxcox_bounds=(1.5, 2.0)), ModelError, "Transformation failed"),
        ("not_converged", many, dict(max_iter=1, boxcox_param=1.0), ModelError, "Optimization failed"),
        ("pop_missing", many, dict(pop_data=many.drop("x")), ModelError, "Missing Population Columns"),
        ("pop_nan", many, dict(pop_data=many.with_columns(pl.when(null_at).then(None).otherwise("x").alias("x"))),
         ModelError, "Population data contains NaNs"),
        ("pop_null_area", many, dict(pop_data=many.with_columns(pl.when(null_at).then(None).otherwise("a").alias("a"))),
         ModelError, "Missing area identifiers"),
        ("pop_empty", many, dict(pop_data=many.clear()), ModelError, "Empty population data"),
    ]


ERRORS = _errors()


@pytest.mark.parametrize(("case", "sample", "call", "exc", "title"), ERRORS, ids=[e[0] for e in ERRORS])
def test_errors(case, sample, call, exc, title):
    args = dict(x="x", area="a", pop_data=sample, threshold=1.5)
    args.update(call)
    model = UnitLevel(sample)
    with pytest.raises(exc) as err:
        model.ebp("y", **args)
    if title is not None:
        assert err.value.title == title
    assert model.fitted is None


def test_error_details():
    df = pl.DataFrame({"a": np.repeat(np.arange(6), 10), "x": np.linspace(0, 1, 60), "y": np.linspace(0, 5, 60)})
    with pytest.raises(ModelError) as err:
        UnitLevel(df).ebp("y", x="x", area="a", pop_data=df, transformation="log", threshold=1.0)
    assert err.value.detail == (
        "1 value(s) of 'y' are <= 0 after transform_shift=0.0. The 'log' transformation needs a strictly positive "
        "outcome; raise transform_shift or use transformation='none'."
    )
    with pytest.raises(ModelError) as err:
        UnitLevel(df).ebp("y", x="x", area="a", pop_data=df.drop("x"), transform_shift=1.0, threshold=1.0)
    assert err.value.detail.startswith("Population data is missing columns required by the model formula.\nDetails: ")
    assert isinstance(err.value.__context__, pl.exceptions.ColumnNotFoundError)
    with pytest.raises(ValueError, match=r"transformation='sqrt' is not recognised. Expected one of "
                                         r"\['boxcox', 'log', 'none'\]"):
        UnitLevel(df).ebp("y", x="nothing", area="a", pop_data=df, transformation="sqrt", threshold=1.0)


def _design(frame):
    names = [c if isinstance(c, str) else "gender" for c in X_EUSILC]
    X = frame.select(names).with_columns(gender=(pl.col("gender") == "male").cast(pl.Float64)).to_numpy()
    return np.column_stack([np.ones(frame.height), X.astype(float)])


def _reference_effects(smp, areas, beta, su, se, lam):
    """gamma_i and u_i = gamma_i mean_i(y_t - X beta) per area of `areas` (0 without sample)."""
    y_t = (smp["eqIncome"].to_numpy() ** lam - 1) / lam
    resid = pl.DataFrame({"d": smp["district"], "r": y_t - _design(smp) @ beta}).group_by("d").agg(
        pl.col("r").mean(), n=pl.len())
    effects = {d: (su**2 / (su**2 + se**2 / n), r) for d, r, n in resid.iter_rows()}
    gamma = np.array([effects.get(a, (0.0, 0.0))[0] for a in areas])
    return gamma, gamma * np.array([effects.get(a, (0.0, 0.0))[1] for a in areas])


def test_area_effects(eusilc, registry):
    smp, pop = eusilc
    model = prepare(smp, pop, registry, boxcox_param=0.6)
    gamma, u, smp_pos = unit._area_effects(model)
    areas = sorted(pop["district"].unique().to_list())
    ref_gamma, ref_u = _reference_effects(smp, areas, model.beta_hat, model.sigma_u, model.sigma_e, 0.6)
    np.testing.assert_allclose(gamma, ref_gamma, rtol=1e-12)
    np.testing.assert_allclose(u, ref_u, rtol=1e-9, atol=1e-9 * np.abs(ref_u).max())
    assert np.sum(gamma > 0) == 14 and np.sum(smp_pos >= 0) == 14  # sampled districts of the three states


def _eusilc_reference(smp, pop, res, lam, L, seed):
    """The dense NumPy EBP at the front end's fitted parameters (independent draws)."""
    from reference.ebp_mc import ebp as reference_ebp

    beta = np.array([f.est for f in res.fixed_effects])
    su, se = res.stats.sigma_u, res.stats.sigma_e
    areas = sorted(pop["district"].unique().to_list())
    gamma, u_hat = _reference_effects(smp, areas, beta, su, se, lam)
    X_by_area = [_design(pop.filter(pl.col("district") == a)) for a in areas]
    z = 0.6 * np.median(smp["eqIncome"].to_numpy())
    return areas, reference_ebp(X_by_area, u_hat, gamma, beta, su, se, lam, "boxcox", 0.0, z, L, seed)


def test_eusilc_ebp_against_dense_reference(eusilc):
    """Every indicator of every district against an independent NumPy EBP at the same fitted
    model, within Monte Carlo error (both sides 300 draws; |z| < 4.5 over 161 comparisons)."""
    smp, pop = eusilc
    lam = 0.6
    res = UnitLevel(smp).ebp("eqIncome", x=X_EUSILC, area="district", pop_data=pop, boxcox_param=lam,
                             indicators=[str(i) for i in Indicator], threshold=lambda y: 0.6 * np.median(y),
                             n_mc=300, n_reps=0, rstate=11)
    areas, (ref, ref_se) = _eusilc_reference(smp, pop, res, lam, L=300, seed=5)
    got = {(p.area, p.indicator): p.pred for p in res.prediction}
    for name in ref:
        est = np.array([got[(a, name)] for a in areas])
        z = (est - ref[name]) / (np.sqrt(2.0) * np.maximum(ref_se[name], 1e-12))
        assert np.max(np.abs(z)) < 4.5, (name, z)


def eusilc_ebp(smp, pop, **kw):
    args = dict(x=X_EUSILC, area="district", pop_data=pop, boxcox_param=0.6, threshold=10885.0, n_mc=40,
                n_reps=0, rstate=3)
    args.update(kw)
    return UnitLevel(smp).ebp("eqIncome", **args)


def test_buckets_keys_and_records(eusilc, monkeypatch, caplog):
    smp, pop = eusilc
    with caplog.at_level(logging.INFO, logger="kem_sae.models.unit"):
        res = eusilc_ebp(smp, pop, indicators=["mean", "gini", "median", f_a])
    assert not any("bootstrap" in m for m in caplog.messages)
    assert res.model_type == "EBP (boxcox)" and res.stats.method == "REML" and res.stats.n_areas == 23
    assert len(res.prediction) == 23 * 4 and res._area_dtype == pl.Utf8
    # rows by area, then indicator name; n_reps = 0: no MSE
    first = res.prediction[:4]
    assert [p.indicator for p in first] == ["Gini Coefficient", "Mean", "Median", "f_a"]
    assert len({p.area for p in first}) == 1 and first[0].area == sorted(pop["district"].unique())[0]
    assert all(p.mse == 0.0 and p.cv == 0.0 and p.lci == p.pred == p.uci for p in res.prediction)
    # a custom function sees the same simulated populations as the built-ins
    got = {(p.area, p.indicator): p.pred for p in res.prediction}
    for area in pop["district"].unique():
        assert got[(area, "f_a")] == pytest.approx(got[(area, "Mean")], rel=1e-5)
    # the same rstate gives the same numbers whatever the bucketing; another rstate does not
    for buckets in (1, 23):
        monkeypatch.setattr(unit, "_POP_BUCKETS", buckets)
        other = eusilc_ebp(smp, pop, indicators=["mean", "gini", "median", f_a])
        # built-ins agree to the bit; the custom function sums float32 arrays of another padded width
        assert [p.pred for p in other.prediction] == pytest.approx([p.pred for p in res.prediction], rel=1e-6)
        assert [p.pred for p in other.prediction if p.indicator != "f_a"] == \
            [p.pred for p in res.prediction if p.indicator != "f_a"]
    assert [p.pred for p in eusilc_ebp(smp, pop, indicators=["mean"], rstate=4).prediction] != \
        [p.pred for p in res.prediction if p.indicator == "Mean"]
    np.random.seed(9)
    a = eusilc_ebp(smp, pop, rstate=None)
    np.random.seed(9)
    assert [p.pred for p in eusilc_ebp(smp, pop, rstate=None).prediction] == [p.pred for p in a.prediction]
    assert [p.indicator for p in a.prediction[:2]] == ["Poverty Gap", "Poverty Headcount"]
    text = str(res)
    assert "EBP (boxcox)" in text and "gender_male" in text


def test_plausibility_warning(caplog):
    rng = np.random.default_rng(2)
    area = np.repeat(np.arange(8), 12)
    df = pl.DataFrame({"a": area, "x": rng.normal(size=area.size), "y": rng.uniform(0.001, 0.05, area.size)})
    with caplog.at_level(logging.WARNING, logger="kem_sae.models.unit"):
        UnitLevel(df).ebp("y", x="x", area="a", pop_data=df, transformation="none", indicators="fgt0",
                          threshold=0.045, n_mc=20, n_reps=0, rstate=1)
    [msg] = [m for m in caplog.messages if "exceed 10x" in m]
    assert msg.startswith("Indicator 'Poverty Headcount': 8 area estimate(s) exceed 10x the largest observed "
                          "outcome (max 0.")
    assert "The 'none' back-transformation amplifies" in msg


def test_bootstrap_hand_off(eusilc, monkeypatch):
    """The bootstrap gets the sample padded per sampled district (every one, in id order), the
    population ragged with each sampled district pointing at its own rows (-1 for a district the
    population lacks), and its MSEs (numbered by row order) come back to the right districts."""
    smp, pop = eusilc
    seen = {}

    def spy(key, n_reps, n_mc, X_smp, mask, X_pop, offsets, smp_idx, beta, su, se, lam, shift, z, **kw):
        seen.update(X_smp=X_smp, mask=mask, X_pop=X_pop, offsets=offsets, smp_idx=smp_idx, kw=kw, n=(n_reps, n_mc),
                    z=z)
        position = np.arange(offsets.size - 1, dtype=float)
        return {"Mean": position, "Gini Coefficient": 2 * position}

    monkeypatch.setattr(bootstrap_unit, "_mse_bootstrap_ebp_ragged", spy)
    res = eusilc_ebp(smp, pop, indicators=["mean", "gini"], n_reps=7)
    assert seen["n"] == (7, 40) and seen["kw"]["indicators"] == ["mean", "gini"]
    # The bootstrap runs on the outcome in units of c, the power of two nearest its geometric mean:
    # the line comes divided by c, the mean's MSE goes back multiplied by c^2 (the Gini is unit-free).
    c = 2.0 ** round(float(np.mean(np.log2(smp["eqIncome"].to_numpy()))))
    assert seen["z"] == 10885.0 / c
    assert seen["kw"]["progress_bar"] is False and seen["kw"]["transformation"] == "boxcox"
    offsets, X_pop = seen["offsets"], seen["X_pop"]
    sampled = sorted(set(smp["district"]))
    assert seen["X_smp"].shape[0] == len(sampled) == 70 and seen["smp_idx"].size == 70
    assert sum(seen["smp_idx"] >= 0) == len(set(sampled) & set(pop["district"])) == 14
    for j, district in enumerate(sampled):
        r = seen["smp_idx"][j]
        if district in set(pop["district"]):
            rows = X_pop[offsets[r] : offsets[r + 1]]
            np.testing.assert_array_equal(rows[:, 2], pop.filter(pl.col("district") == district)["eqsize"].to_numpy())
        else:
            assert r == -1
        n_j = int(seen["mask"][j].sum())
        units = smp.filter(pl.col("district") == district)
        assert n_j == units.height
        np.testing.assert_array_equal(np.sort(seen["X_smp"][j, :n_j, 2]), np.sort(units["eqsize"].to_numpy()))
    # MSE row r belongs to the district whose rows are r: rebuild it from the row blocks
    mse = {(p.area, p.indicator): p.mse for p in res.prediction}
    for r in range(offsets.size - 1):
        block = X_pop[offsets[r] : offsets[r + 1], 2]
        [district] = [d for d in pop["district"].unique() if np.array_equal(
            pop.filter(pl.col("district") == d)["eqsize"].to_numpy(), block)]
        assert mse[(district, "Mean")] == r * c**2 and mse[(district, "Gini Coefficient")] == 2 * r


def test_bootstrap_mse(eusilc, caplog):
    smp, pop = eusilc
    with caplog.at_level(logging.INFO, logger="kem_sae.models.unit"):
        res = eusilc_ebp(smp, pop, indicators=["headcount", "median"], n_mc=20, n_reps=20)
    assert "Running bootstrap with 20 reps..." in caplog.messages
    assert ("Bootstrap: 56 sample areas were not found in the population data. They get no estimate; their "
            "sample units still enter every bootstrap refit.") in caplog.messages
    assert all(np.isfinite(p.mse) and p.mse > 0 for p in res.prediction)
    p = res.prediction[0]
    assert p.cv == pytest.approx(np.sqrt(p.mse) / p.pred) and p.uci == pytest.approx(p.pred + 1.96 * np.sqrt(p.mse))
    again = eusilc_ebp(smp, pop, indicators=["headcount", "median"], n_mc=20, n_reps=20)
    assert [q.mse for q in again.prediction] == [q.mse for q in res.prediction]
    # a population without any sampled area: every area is synthetic, and the whole sample is
    # regenerated and refitted in every replicate
    elsewhere = pop.with_columns(district=pl.col("district") + " (elsewhere)")
    res = eusilc_ebp(smp, elsewhere, n_mc=5, n_reps=5)
    assert len(res.prediction) == 2 * 23 and all(np.isfinite(p.mse) and p.mse > 0 for p in res.prediction)
    assert len(eusilc_ebp(smp, elsewhere, n_mc=5, n_reps=-1).prediction) == 2 * 23


def test_warmup_runs_the_front_ends():
    from kem_sae.warmup import warmup

    timings = warmup(transformations=("boxcox", "log"), n_mc=5)
    assert list(timings) == ["fh", "eblup", "eblup/bootstrap", "ebp/boxcox", "ebp/log"]


def test_bootstrap_refits_sampled_areas_outside_the_population():
    # 30 sampled areas of 3 units; a population of 5 of them. The other 25 still enter every
    # bootstrap refit, as they entered the fit, so the MSEs of the 5 agree with those of the run
    # whose population also holds the 25 areas' sample rows (the 5 unchanged), within Monte Carlo
    # noise: the median ratio over the 5 areas lies within 10% (B = 1,500: within 3% for seven of
    # eight seed pairs tried, 7% at most). Refitting only the 5 areas' units gave 1.37 and 1.58.
    rng = np.random.default_rng(8)
    m, n, N = 30, 3, 60
    area = np.repeat(np.arange(m), n)
    x = rng.normal(size=m * n)
    y = np.exp(2.0 + 0.4 * x + 0.3 * rng.normal(size=m)[area] + 0.5 * rng.normal(size=m * n))
    smp = pl.DataFrame({"a": area, "x": x, "y": y})
    pop = pl.DataFrame({"a": np.repeat(np.arange(5), N), "x": rng.normal(size=5 * N)})
    extended = pl.concat([pop, smp.filter(pl.col("a") >= 5).select("a", "x")])
    kw = dict(x=["x"], area="a", transformation="log", indicators=["headcount", "mean"], threshold=6.0, n_mc=20,
              n_reps=1500)
    part = UnitLevel(smp).ebp("y", pop_data=pop, rstate=1, **kw)
    full = {(p.area, p.indicator): p.mse for p in UnitLevel(smp).ebp("y", pop_data=extended, rstate=2, **kw).prediction}
    for indicator in ("Poverty Headcount", "Mean"):
        ratio = [p.mse / full[(p.area, p.indicator)] for p in part.prediction if p.indicator == indicator]
        assert len(ratio) == 5 and abs(np.median(ratio) - 1.0) < 0.10, (indicator, ratio)


# ---- custom indicator functions: their own arrays, chunks of bounded size ------------------------


def f_poor(y, mask, N_i, threshold):
    return ((y < threshold) * mask).sum(axis=1) / N_i


def f_top(y, mask, N_i, threshold):
    return np.where(mask > 0, y, -np.inf).max(axis=1)


def scribbler(name):
    """A function that works in place on every argument (y, the mask as scratch, N_i)."""

    def scribble(y, mask, N_i, threshold):
        out = np.zeros(y.shape[0])
        y *= -3.0
        y[:, ::2] = 1e6
        mask[...] = 1.0 - mask
        N_i += 7.0
        return out

    scribble.__name__ = name
    return scribble


def uneven_survey(seed=4, sizes=(3000, *range(4, 44, 2))):
    """A population of one large area among small ones (sizes units), and a sample of 3 to 8 units
    from most areas: log-normal outcome."""
    rng = np.random.default_rng(seed)
    sizes = np.array(sizes)
    area = np.repeat(np.arange(sizes.size), sizes)
    x = rng.normal(size=area.size)
    pop = pl.DataFrame({"a": area, "x": x})
    u = rng.normal(0.0, 0.5, sizes.size)
    rows = np.concatenate([np.flatnonzero(area == a)[: 3 + a % 6] for a in range(sizes.size) if a % 5 != 4])
    y = np.exp(2.0 + 0.5 * x[rows] + u[area[rows]] + rng.normal(0.0, 0.4, rows.size))
    return pl.DataFrame({"a": area[rows], "x": x[rows], "y": y}), pop


def _by_name(res):
    return {(p.area, p.indicator): (p.pred, p.mse) for p in res.prediction}


@pytest.mark.parametrize("transformation", ["none", "log"])
def test_a_custom_function_cannot_change_the_other_indicators(transformation):
    # Every custom function of a call used to get the same draw, mask and N_i (and in the bootstrap
    # the same census): one that worked on them in place moved the other custom indicators (under
    # "none" the draw itself, under any transformation the mask and N_i of the later draws).
    smp, pop = uneven_survey(sizes=(60, *range(4, 30, 3)))
    others = ["mean", f_a, "gini", f_poor, "headcount", f_top]
    kw = dict(x="x", area="a", pop_data=pop, transformation=transformation, threshold=7.0, n_mc=6, n_reps=3,
              rstate=5)
    ref = _by_name(UnitLevel(smp).ebp("y", indicators=others, **kw))
    got = _by_name(UnitLevel(smp).ebp("y", indicators=[scribbler("first"), *others, scribbler("last")], **kw))
    assert {k for k in got if k[1] not in ("first", "last")} == set(ref)
    assert all(v[1] > 0 for v in ref.values())  # the bootstrap ran
    assert {k: got[k] for k in ref} == ref


def test_custom_functions_see_chunks_of_bounded_padding(monkeypatch):
    # A custom function used to get each size bucket padded to its largest area: one large area
    # among small ones made every draw of its bucket (areas x the large area) far larger than the
    # units. Now the areas come in chunks padded to their own largest area, within a budget of cells
    # (a chunk of one area may exceed it), padding at most twice the units over all chunks.
    from kem_sae.kernels.simulations import ebp_monte_carlo

    smp, pop = uneven_survey()
    units = pop.height
    budget = 256
    monkeypatch.setattr(ebp_monte_carlo, "_CUSTOM_CELLS", budget, raising=False)
    monkeypatch.setattr(bootstrap_unit, "_CUSTOM_TRUTH_CELLS", budget)
    seen = []

    def spy(f):
        def g(y, mask, N_i, threshold):
            seen.append((y.dtype, y.shape, int(N_i.max())))
            return f(y, mask, N_i, threshold)

        g.__name__ = f.__name__
        return g

    fns = [spy(f_top), spy(f_poor)]
    n_mc, n_reps = 4, 2
    kw = dict(x="x", area="a", pop_data=pop, transformation="log", threshold=7.0, n_mc=n_mc, n_reps=n_reps,
              rstate=3)
    got = _by_name(UnitLevel(smp).ebp("y", indicators=["mean", *fns], **kw))
    assert seen and all(w == widest for _, (_, w), widest in seen)  # each chunk padded to its own largest area
    assert all(k * w <= budget or k == 1 for _, (k, w), _ in seen)
    # per function: n_mc draws of the point estimates, n_mc draws and the census of each replicate
    cells = {dt: sum(k * w for d, (k, w), _ in seen if d == dt) for dt in (np.float32, np.float64)}
    assert cells[np.float32] <= len(fns) * n_mc * (1 + n_reps) * 2 * units
    assert cells[np.float64] <= len(fns) * n_reps * 2 * units
    # the same bits as one chunk for the whole population (these functions do not read the padding)
    one_chunk = lambda sizes, cells: [(np.arange(sizes.size), int(sizes.max()))]
    monkeypatch.setattr(unit, "_POP_BUCKETS", 1)
    monkeypatch.setattr(ebp_monte_carlo, "_custom_chunks", one_chunk, raising=False)
    monkeypatch.setattr(bootstrap_unit, "_custom_chunks", one_chunk, raising=False)
    seen.clear()
    assert _by_name(UnitLevel(smp).ebp("y", indicators=["mean", *fns], **kw)) == got
    assert {shape for _, shape, _ in seen} == {(21, 3000)}
