"""AreaLevel.fh end to end on Polars frames."""

import io
import logging

import numpy as np
import polars as pl
import pytest
from kem import Cat, Feature, ModelError
from rich.console import Console

from scipy.optimize import minimize_scalar
from scipy.stats import norm

from kem_sae import AreaLevel
from reference import fay_herriot as ref


@pytest.fixture(scope="module")
def milk(data_dir):
    return pl.read_csv(data_dir / "milk.csv").with_columns(var=pl.col("SD") ** 2)


def _fit(frame, **kw):
    args = dict(x=Cat("MajorArea"), area="SmallArea", variance="var")
    args.update(kw)
    return AreaLevel(frame).fh("yi", **args)


# Published reference for the first 15 milk areas (intercept + MajorArea dummies). The
# reference stopped its Fisher scoring at an absolute change of 1e-4 in sigma_u^2, so variance
# and MSEs agree to about 1e-4 relative; the EBLUPs are far less sensitive (1e-5).
@pytest.mark.parametrize(
    ("method", "sigma_u2", "area1", "area2"),
    [
        ("reml", 0.0586208980532843, (1.06005441595641, 0.0211715891069412),
         (1.06507100886069, 0.00611477761808056)),
        ("ml", 0.0438117511514953, (1.05116746773302, 0.0216457001058743), None),
    ],
)
def test_published_reference_milk_head15(milk, method, sigma_u2, area1, area2):
    res = _fit(milk.head(15), method=method)
    assert res.stats.method == method.upper()
    assert res.stats.sigma_u**2 == pytest.approx(sigma_u2, rel=1e-4)
    preds = {p.area: p for p in res.prediction}
    for area, expected in ((1, area1), (2, area2)):
        if expected is None:
            continue
        assert preds[area].pred == pytest.approx(expected[0], rel=1e-5)
        assert preds[area].mse == pytest.approx(expected[1], rel=1e-4)


def test_bootstrap_full_milk_lazy(milk):
    lazy = milk.lazy()
    r1 = _fit(lazy, mse="bootstrap", n_reps=500, rstate=1)
    r2 = _fit(lazy, mse="bootstrap", n_reps=500, rstate=1)
    analytical = _fit(lazy)
    assert [p.mse for p in r1.prediction] == [p.mse for p in r2.prediction]
    assert r1.model_type == "Fay-Herriot (MSE: Bootstrap)"
    assert analytical.model_type == "Fay-Herriot (MSE: Prasad-Rao)"
    # Same fit, only the MSE differs.
    assert [p.pred for p in r1.prediction] == [p.pred for p in analytical.prediction]
    assert r1.stats == analytical.stats and r1.fixed_effects == analytical.fixed_effects
    ratio = np.array([b.mse / a.mse for b, a in zip(r1.prediction, analytical.prediction)])
    assert 0.5 < np.median(ratio) < 1.5

    frame = r1.to_polars("predictions")
    assert frame.height == 43
    assert frame.schema["area"] == pl.Int64
    assert frame["area"].to_list() == list(range(1, 44))

    console = Console(file=io.StringIO(), width=100)
    console.print(r1)
    text = console.file.getvalue()
    assert "Fay-Herriot" in text and "Intercept" in text


def test_bootstrap_logs_info_and_rstate_none_uses_global_generator(milk, caplog):
    np.random.seed(7)
    with caplog.at_level(logging.INFO, logger="kem_sae.models.area"):
        a = _fit(milk, mse="boot", n_reps=50)
    np.random.seed(7)
    b = _fit(milk, mse="boot", n_reps=50)
    assert [p.mse for p in a.prediction] == [p.mse for p in b.prediction]
    assert "Computed MSE using Parametric Bootstrap (B=50)" in caplog.messages


def test_scaling_invariance(milk):
    c = 37.5
    base = _fit(milk)
    scaled = _fit(milk.with_columns(yi=pl.col("yi") * c, var=pl.col("var") * c**2))
    for p, q in zip(base.prediction, scaled.prediction):
        assert q.pred == pytest.approx(c * p.pred, rel=1e-6)
        assert q.mse == pytest.approx(c**2 * p.mse, rel=1e-6)
    assert scaled.stats.sigma_u == pytest.approx(c * base.stats.sigma_u, rel=1e-6)
    for f, g in zip(base.fixed_effects, scaled.fixed_effects):
        assert g.est == pytest.approx(c * f.est, rel=1e-6)
        assert g.se == pytest.approx(c * f.se, rel=1e-6)


def test_result_records_and_statistics_against_a_dense_reference(milk):
    # Every number recomputed from the data with the dense NumPy reference: the ML variance by
    # a scalar search of the reference objective, then GLS, Prasad-Rao MSE, the Gaussian
    # log-likelihood and the information criteria from their definitions.
    res = _fit(milk, method="  Maximum Likelihood ", mse="Prasad-Rao")
    y, D = milk["yi"].to_numpy(), milk["var"].to_numpy()
    major = milk["MajorArea"].to_numpy()
    X = np.column_stack([np.ones(43)] + [(major == k).astype(float) for k in (2, 3, 4)])
    t = minimize_scalar(lambda t: ref.loss("ML", t, X, y, D), bounds=(-6.0, 2.0), method="bounded",
                        options={"xatol": 1e-10}).x
    s2 = np.exp(2 * t)
    beta, cov = ref.gls(t, X, y, D)
    est, mse, *_ = ref.prasad_rao(X, y, D, beta, s2, cov, "ML")
    V = s2 + D
    ll = -0.5 * np.sum(np.log(2 * np.pi * V) + (y - X @ beta) ** 2 / V)
    k = 5
    se = np.sqrt(np.diag(cov))

    assert res.level == "Area Level" and res.y == "yi"
    st = res.stats
    assert st.method == "ML" and st.n_obs == st.n_areas == 43 and st.sigma_e == 0.0
    assert st.sigma_u**2 == pytest.approx(s2, rel=1e-5)
    rel = 1e-6  # the optimiser's end point moves the variance by ~1e-6 relative
    assert st.log_likelihood == pytest.approx(ll, rel=rel)
    assert (st.aic, st.bic, st.kic) == pytest.approx((-2 * ll + 2 * k, -2 * ll + k * np.log(43), -2 * ll + 3 * k), rel=rel)
    assert st.icc == pytest.approx(np.mean(s2 / V), rel=1e-5)
    assert [f.term for f in res.fixed_effects] == ["Intercept", "MajorArea_2", "MajorArea_3", "MajorArea_4"]
    for f, b, s in zip(res.fixed_effects, beta, se):
        assert (f.est, f.se) == pytest.approx((b, s), rel=1e-5)
        assert f.p_value == pytest.approx(2 * norm.sf(abs(b / s)), rel=1e-4)
        assert (f.lci, f.uci) == pytest.approx((b - 1.96 * s, b + 1.96 * s), rel=1e-5)
    preds = sorted(res.prediction, key=lambda p: p.area)
    for p, e, m in zip(preds, est, mse):
        assert (p.pred, p.mse) == pytest.approx((e, m), rel=1e-5)
        assert p.cv == pytest.approx(np.sqrt(m) / e, rel=1e-5)
        assert (p.lci, p.uci) == pytest.approx((e - 1.96 * np.sqrt(m), e + 1.96 * np.sqrt(m)), rel=1e-5)
    assert res.random_effects.term == "Area" and res.random_effects.se > 0


def test_intercept_only_model(milk):
    res = AreaLevel(milk).fh("yi", x=[], area="SmallArea", variance="var")
    assert [f.term for f in res.fixed_effects] == ["Intercept"]
    # The GLS intercept is the precision-weighted mean of the direct estimates.
    s2 = res.stats.sigma_u**2
    w = 1.0 / (s2 + milk["var"].to_numpy())
    assert res.fixed_effects[0].est == pytest.approx(np.sum(w * milk["yi"].to_numpy()) / np.sum(w), rel=1e-8)


def test_area_term_and_plain_feature(milk):
    res = AreaLevel(milk).fh("yi", x=[Feature("ni")], area=Feature("SmallArea"), variance="var")
    assert [f.term for f in res.fixed_effects] == ["Intercept", "ni"]
    assert len(res.prediction) == 43


def _frame_with(milk, **cols):
    return milk.head(10).with_columns(**cols)


@pytest.mark.parametrize(
    ("make", "kw", "title"),
    [
        (lambda m: m.drop("var"), {}, "Missing columns"),
        (lambda m: m, {"area": "nope"}, "Missing columns"),
        (lambda m: m.drop("MajorArea"), {}, "Categorical Resolution Error"),
        (lambda m: m.head(0), {}, "Empty dataset"),
        (lambda m: m.with_columns(yi=pl.lit(None, pl.Float64)), {"drop_nulls": True}, "Empty dataset"),
        (lambda m: m.with_columns(yi=pl.when(pl.col("SmallArea") == 3).then(None).otherwise(pl.col("yi"))),
         {}, "Input data contains NaNs"),
        (lambda m: m.with_columns(var=pl.when(pl.col("SmallArea") == 3).then(float("nan")).otherwise(pl.col("var"))),
         {}, "Input data contains NaNs"),
        (lambda m: m.with_columns(var=pl.when(pl.col("SmallArea") == 3).then(-0.1).otherwise(pl.col("var"))),
         {}, "Invalid sampling variances"),
        (lambda m: m.head(3), {"x": ["ni", "CV"]}, "Too few areas"),
        (lambda m: m, {"max_iter": 0}, "Optimization failed"),
    ],
)
def test_model_errors_leave_fitted_unchanged(milk, make, kw, title):
    model = AreaLevel(make(milk))
    with pytest.raises(ModelError) as err:
        model.fh("yi", **{**dict(x=Cat("MajorArea"), area="SmallArea", variance="var"), **kw})
    assert err.value.title == title
    assert model.fitted is None
    if title == "Missing columns":
        assert err.value.code == "MISSING_COLUMN"
        assert isinstance(err.value.__context__, pl.exceptions.ColumnNotFoundError)
        assert err.value.detail == str(err.value.__context__)
    if title == "Empty dataset":
        assert err.value.detail == "Dataset empty."


@pytest.mark.parametrize(
    ("column", "make", "kw", "dtype"),
    [
        # numbers written as text are not parsed: the outcome, the variances, a covariate
        ("yi", lambda m: m.with_columns(pl.col("yi").cast(pl.String)), {}, "String"),
        ("var", lambda m: m.with_columns(pl.col("var").cast(pl.String)), {}, "String"),
        ("CV", lambda m: m.with_columns(pl.col("CV").cast(pl.String)), {"x": ["CV"]}, "String"),
        ("label", lambda m: m.with_columns(label=pl.lit("a")), {"x": ["ni", "label"]}, "String"),
        ("when", lambda m: m.with_columns(when=pl.date(2024, 1, 1)), {"x": ["when"]}, "Date"),
    ],
)
def test_non_numeric_column_is_refused_by_name(milk, column, make, kw, dtype):
    model = AreaLevel(make(milk))
    with pytest.raises(ModelError) as err:
        model.fh("yi", **{**dict(x=Cat("MajorArea"), area="SmallArea", variance="var"), **kw})
    assert err.value.title == "Non-numeric column"
    assert f"'{column}'" in err.value.detail and dtype in err.value.detail
    assert model.fitted is None


def test_text_categorical_and_boolean_covariates_are_numbers_after_expansion(milk):
    # A text column enters as a categorical term (its dummies are numbers), and a boolean
    # column as 0/1: the same fit as the integer codes.
    base = _fit(milk)
    text = _fit(milk.with_columns(pl.col("MajorArea").cast(pl.String)))
    assert [p.pred for p in text.prediction] == [p.pred for p in base.prediction]
    flag = milk.with_columns(big=pl.col("ni") > 300, big01=(pl.col("ni") > 300).cast(pl.Float64))
    a = AreaLevel(flag).fh("yi", x=["big"], area="SmallArea", variance="var")
    b = AreaLevel(flag).fh("yi", x=["big01"], area="SmallArea", variance="var")
    assert [p.pred for p in a.prediction] == [p.pred for p in b.prediction]


def test_tol_zero_fits_like_the_default(milk):
    # tol = 0 is a valid tolerance (as in every fit): the runs go to their limit, same optimum.
    a, b = _fit(milk), _fit(milk, tol=0.0)
    assert b.stats.sigma_u == pytest.approx(a.stats.sigma_u, rel=1e-4)
    assert [p.pred for p in b.prediction] == pytest.approx([p.pred for p in a.prediction], rel=1e-6)


def test_failed_call_keeps_previous_result(milk):
    model = AreaLevel(milk)
    first = model.fh("yi", x=Cat("MajorArea"), area="SmallArea", variance="var")
    assert model.fitted is first
    with pytest.raises(ModelError):
        model.fh("yi", x=Cat("MajorArea"), area="SmallArea", variance="missing")
    assert model.fitted is first


@pytest.mark.parametrize(
    ("kw", "exc", "match"),
    [
        ({"method": "sqrt"}, ValueError,
         "method='sqrt' is not recognised. Expected one of ['ML', 'REML'] (case-insensitive)."),
        ({"mse": "jackknife"}, ValueError,
         "mse='jackknife' is not recognised. Expected one of ['analytical', 'bootstrap'] (case-insensitive)."),
        ({"mse": "bootstrap", "n_reps": 0}, ValueError, None),
    ],
)
def test_option_errors(milk, kw, exc, match):
    model = AreaLevel(milk)
    with pytest.raises(exc) as err:
        model.fh("yi", x=Cat("MajorArea"), area="SmallArea", variance="var", **kw)
    if match:
        assert str(err.value) == match
    assert model.fitted is None


def test_constructor_and_slots(milk):
    msg = ("AreaLevel takes a Polars DataFrame or LazyFrame with one row per area. To start from a "
           "kem.Sample, aggregate it first with sample.estimation.<statistic>(y=..., by=<area>) and pass the result.")
    for bad in ({"a": [1]}, np.zeros(3), None):
        with pytest.raises(TypeError) as err:
            AreaLevel(bad)
        assert str(err.value) == msg
    model = AreaLevel(milk)
    assert isinstance(model._data, pl.LazyFrame) and model.fitted is None
    with pytest.raises(AttributeError):
        model.other = 1
    with pytest.raises(TypeError):
        model.fh("yi", Cat("MajorArea"), "SmallArea", "var")


def test_eusilc_aggregates_joined_lazily_match_a_dense_reference(data_dir):
    # 94 districts with text labels; covariates from the population aggregates, joined as a
    # lazy query that the fit collects once. The reference works, like the fit, on the data
    # divided by their standard deviations (incomes in euros, variances around 1e6: unscaled,
    # the 1e-8 ridge of the objective would move the intercept by 1e-4), REML by a scalar search
    # of the reference objective, then scaled back.
    smp = pl.read_csv(data_dir / "eusilcA_smpAgg.csv")
    pop = pl.read_csv(data_dir / "eusilcA_popAgg.csv")
    res = AreaLevel(smp.lazy().join(pop.lazy(), on="Domain")).fh(
        "Mean", x=["cash", "self_empl"], area="Domain", variance="Var_Mean")
    both = smp.join(pop, on="Domain")
    y, D = both["Mean"].to_numpy(), both["Var_Mean"].to_numpy()
    X = np.column_stack([np.ones(94), both["cash"].to_numpy(), both["self_empl"].to_numpy()])
    sy, sx = y.std(), np.r_[1.0, X[:, 1:].std(axis=0)]
    Xs, ys, Ds = X / sx, y / sy, D / sy**2
    t = minimize_scalar(lambda t: ref.loss("REML", t, Xs, ys, Ds), bounds=(-8.0, 4.0), method="bounded",
                        options={"xatol": 1e-10}).x
    beta_s, cov_s = ref.gls(t, Xs, ys, Ds)
    beta, cov = beta_s * sy / sx, cov_s * np.outer(sy / sx, sy / sx)
    est, mse, *_ = ref.prasad_rao(X, y, D, beta, (sy * np.exp(t)) ** 2, cov, "REML")
    # The fit stops at a per-area gradient below 1e-5, which leaves log sigma_u within ~2e-5
    # of the exact optimum on this flat likelihood.
    assert res.stats.sigma_u == pytest.approx(sy * np.exp(t), rel=5e-5)
    assert [f.est for f in res.fixed_effects] == pytest.approx(beta, rel=1e-5)
    got = {p.area: (p.pred, p.mse) for p in res.prediction}
    assert sorted(got) == sorted(both["Domain"].to_list())
    for area, e, m in zip(both["Domain"].to_list(), est, mse):
        assert got[area] == pytest.approx((e, m), rel=5e-5)
