"""What the front ends make of their inputs: area ids of different types in the sample and the
population, repeated areas of the area-level frame, missing values, and replicate counts."""

import decimal
import logging

import numpy as np
import polars as pl
import pytest
from kem import ModelError

from kem_sae import AreaLevel, UnitLevel
from kem_sae.models import area as area_module
from kem_sae.models import unit as unit_module
from kem_sae.models.unit import _standardize_area_col

# ---- area ids: numbers of different types are compared by value ---------------------------------------


def survey(ids):
    """Six sampled areas of eight units and a population of eight areas of 30 units; area k
    (k = 0 .. 7) has the id ids[k]. The population has two areas without sample."""
    rng = np.random.default_rng(1)
    m, n, M = 6, 8, 8
    area = np.repeat(np.arange(m), n)
    x = rng.normal(size=m * n)
    y = np.exp(2.0 + 0.5 * x + rng.normal(0.0, 0.6, m)[area] + rng.normal(0.0, 0.4, m * n))
    pop_area = np.repeat(np.arange(M), 30)
    smp = pl.DataFrame({"a": [ids[k] for k in area], "x": x, "y": y}, strict=False)
    pop = pl.DataFrame({"a": [ids[k] for k in pop_area], "x": rng.normal(size=M * 30)}, strict=False)
    return smp, pop


def fit(method, smp, pop):
    model = UnitLevel(smp)
    if method == "eblup":
        return model.eblup("y", x="x", area="a", pop_data=pop, mse="bootstrap", n_reps=10, rstate=1)
    return model.ebp("y", x="x", area="a", pop_data=pop, threshold=6.0, indicators=["mean", "headcount"],
                     n_mc=20, n_reps=4, rstate=1)


SMALL = list(range(8))
HUGE = [10**16 + 2 * k for k in range(8)]  # each exactly a Float64 too
HALVES = [k + 0.5 for k in range(8)]


@pytest.mark.parametrize("method", ["eblup", "ebp"])
@pytest.mark.parametrize(
    ("ids", "smp_type", "pop_type", "ref_type"),
    [
        (SMALL, pl.Int64, pl.Decimal(10, 2), pl.Int64),  # a NUMERIC column of a database: 7 prints "7.00"
        (SMALL, pl.Decimal(12, 3), pl.Decimal(10, 2), pl.Int64),  # two scales
        (SMALL, pl.Decimal(10, 2), pl.Int32, pl.Int64),
        (HUGE, pl.Int64, pl.Float64, pl.Int64),  # 1e16 prints "1e+16"
        (HUGE, pl.Float64, pl.Int64, pl.Int64),
        (SMALL, pl.Int32, pl.Int64, pl.Int64),
        (SMALL, pl.Float64, pl.Int64, pl.Int64),
        (SMALL, pl.UInt8, pl.Float32, pl.Int64),
        (HALVES, pl.Float64, pl.Decimal(6, 1), pl.Float64),
        (SMALL, pl.Utf8, pl.Int64, pl.Int64),  # text ids stay texts: "3" matches 3, as before
    ],
)
def test_numeric_ids_of_different_types_match_by_value(method, ids, smp_type, pop_type, ref_type):
    smp, pop = survey(ids)
    ref = fit(method, smp.with_columns(pl.col("a").cast(ref_type)), pop.with_columns(pl.col("a").cast(ref_type)))
    got = fit(method, smp.with_columns(pl.col("a").cast(smp_type)), pop.with_columns(pl.col("a").cast(pop_type)))
    assert [(p.pred, p.mse) for p in got.prediction] == [(p.pred, p.mse) for p in ref.prediction]
    # labels are the population's own values, in its type
    assert [decimal.Decimal(str(p.area)) for p in got.prediction] == [
        decimal.Decimal(str(p.area)) for p in ref.prediction]
    assert got._area_dtype == pop_type


@pytest.mark.parametrize("method", ["eblup", "ebp"])
@pytest.mark.parametrize(
    ("smp_ids", "smp_type", "pop_ids", "pop_type", "shown"),
    [
        # 2^53 + 1 + 2k against 2^53 + 2k: equal once both are rounded to doubles, never as numbers
        ([2**53 + 1 + 2 * k for k in range(8)], pl.Int64, [2**53 + 2 * k for k in range(8)], pl.Float64,
         "holds Int64 ids in the sample and Float64 ids in pop_data"),
        # text against a decimal: compared as texts ("3" and "3.00"), as before
        (SMALL, pl.Utf8, SMALL, pl.Decimal(10, 2),
         "holds String ids in the sample and Decimal(precision=10, scale=2) ids in pop_data"),
    ],
)
def test_no_sampled_area_in_the_population_is_warned_about(method, smp_ids, smp_type, pop_ids, pop_type, shown,
                                                           caplog):
    smp, _ = survey(smp_ids)
    _, pop = survey(pop_ids)
    with caplog.at_level(logging.WARNING, logger="kem_sae.models.unit"):
        res = fit(method, smp.with_columns(pl.col("a").cast(smp_type)), pop.with_columns(pl.col("a").cast(pop_type)))
    warned = [m for m in caplog.messages if m.startswith("None of the 6 sample areas were found in the population")]
    assert len(warned) == 1 and f"the area column 'a' {shown}" in warned[0]
    assert len({p.area for p in res.prediction}) == 8


def test_ids_matching_sampled_areas_give_no_such_warning(caplog):
    smp, pop = survey(SMALL)
    with caplog.at_level(logging.WARNING, logger="kem_sae.models.unit"):
        fit("eblup", smp, pop.with_columns(pl.col("a").cast(pl.Decimal(10, 2))))
    assert not [m for m in caplog.messages if "sample areas were found" in m]


@pytest.mark.parametrize(
    ("values", "dtype", "expected"),
    [
        ([2**53 + 1, -(2**62), 0], pl.Int64, ["9007199254740993", "-4611686018427387904", "0"]),
        ([2**64 - 1], pl.UInt64, ["18446744073709551615"]),
        ([1e16, 2.0**60, 2.0**53, -0.0, 7.0, -3.0], pl.Float64,
         ["10000000000000000", "1152921504606846976", "9007199254740992", "0", "7", "-3"]),
        ([0.1, 7.5, -0.25, 1.5e-20, -5e-7], pl.Float64,
         ["0.1", "7.5", "-0.25", "0.000000000000000000015", "-0.0000005"]),
        ([float("nan"), None, float("inf")], pl.Float64, [None, None, "inf"]),
        ([16777216.0, 0.1, 1e10], pl.Float32, ["16777216", "0.1", "10000000000"]),
        ([decimal.Decimal("7.00"), decimal.Decimal("0.50"), decimal.Decimal("10.00"), decimal.Decimal("-2.10"),
          decimal.Decimal("0.00")], pl.Decimal(10, 2), ["7", "0.5", "10", "-2.1", "0"]),
        ([100, 7], pl.Decimal(5, 0), ["100", "7"]),
        ([" 007", "7.00"], pl.Utf8, ["7", "7.00"]),  # texts are never read as numbers
    ],
)
def test_ids_written_by_value(values, dtype, expected):
    lf = pl.LazyFrame({"a": values}, schema={"a": dtype})
    assert _standardize_area_col(lf, "a", by_value=True).collect()["a"].to_list() == expected


# ---- fh: one row per area ---------------------------------------------------------------------------


def area_frame(ids, y=None):
    n = len(ids)
    rng = np.random.default_rng(3)
    return pl.DataFrame({"a": ids, "y": y if y is not None else rng.normal(5.0, 1.0, n), "x": rng.normal(size=n),
                         "D": np.full(n, 0.3)})


@pytest.mark.parametrize(
    ("ids", "shown"),
    [
        ([1, 2, 3, 3, 4, 5, 6, 7], "Column 'a' repeats 1 area id(s): 3. "),
        ([9, 1, 2, 9, 2, 3, 4, 5, 9], "Column 'a' repeats 2 area id(s): 9, 2. "),
        (["u", "v", "w", "x", "y", "z", "q", "u", "v", "w", "x", "y", "z"],
         "Column 'a' repeats 6 area id(s): 'u', 'v', 'w', 'x', 'y' (the first 5 of 6). "),
    ],
)
def test_fh_refuses_a_repeated_area(ids, shown):
    model = AreaLevel(area_frame(ids))
    with pytest.raises(ValueError) as err:
        model.fh("y", x="x", area="a", variance="D")
    assert str(err.value).startswith(shown) and "one row per area" in str(err.value)
    assert model.fitted is None


def test_fh_a_row_dropped_for_a_null_is_no_repeat():
    ids = [1, 2, 3, 3, 4, 5, 6, 7]
    y = [5.1, 4.2, None, 6.0, 5.5, 4.9, 5.7, 6.3]
    res = AreaLevel(area_frame(ids, y)).fh("y", x="x", area="a", variance="D", drop_nulls=True)
    assert [p.area for p in res.prediction] == [1, 2, 3, 4, 5, 6, 7]
    ref = AreaLevel(area_frame(ids, y).filter(pl.col("y").is_not_null())).fh("y", x="x", area="a", variance="D")
    assert [p.pred for p in res.prediction] == [p.pred for p in ref.prediction]


# ---- unit level: missing and non-finite values named by column and kind ---------------------------


def _unit_call(method, smp, drop_nulls):
    model = UnitLevel(smp)
    if method == "eblup":
        return model.eblup("y", x=["x", "z"], area="a", pop_data=smp, drop_nulls=drop_nulls)
    return model.ebp("y", x=["x", "z"], area="a", pop_data=smp, threshold=6.0, n_mc=5, n_reps=0,
                     drop_nulls=drop_nulls)


@pytest.mark.parametrize("method", ["eblup", "ebp"])
@pytest.mark.parametrize(
    ("column", "values", "drop_nulls", "title", "detail"),
    [
        ("y", [float("nan")], True, "Input data contains NaNs",
         "Column 'y' has 1 NaN value(s); drop_nulls removes nulls only, not NaN (a floating-point value); remove "
         "those rows, or make the NaN values nulls (pl.col('y').fill_nan(None))."),
        ("z", [float("nan"), float("nan")], False, "Input data contains NaNs",
         "Column 'z' has 2 NaN value(s); drop_nulls removes nulls only, not NaN (a floating-point value); remove "
         "those rows, or make the NaN values nulls (pl.col('z').fill_nan(None)) and pass drop_nulls=True."),
        ("x", [None, float("nan")], False, "Input data contains NaNs",
         "Column 'x' has 1 null and 1 NaN value(s); drop_nulls removes nulls only, not NaN (a floating-point "
         "value); remove those rows, or make the NaN values nulls (pl.col('x').fill_nan(None)) and pass "
         "drop_nulls=True."),
        ("x", [None], False, "Input data contains NaNs",
         "Column 'x' has 1 null value(s); remove those rows or pass drop_nulls=True."),
        ("x", [float("inf")], True, "Input data contains non-finite values",
         "Column 'x' holds 1 infinite value(s); remove or recode them before fitting."),
    ],
)
def test_missing_values_are_named_by_column_and_kind(method, column, values, drop_nulls, title, detail):
    smp = survey(SMALL)[0].with_columns(z=pl.col("x") ** 2)
    bad = smp[column].to_list()
    bad[3 : 3 + len(values)] = values
    with pytest.raises(ModelError) as err:
        _unit_call(method, smp.with_columns(pl.Series(column, bad, dtype=pl.Float64)), drop_nulls)
    assert (err.value.title, err.value.detail) == (title, detail)


@pytest.mark.parametrize("method", ["eblup", "ebp"])
@pytest.mark.parametrize(
    ("drop_nulls", "advice"),
    [
        (False, "clean the population or pass drop_nulls=True for nulls."),
        (True, "NaN and infinite values are not removed by drop_nulls: clean the population."),
    ],
)
def test_a_population_nan_is_named_without_advising_a_flag_already_set(method, drop_nulls, advice):
    smp, pop = survey(SMALL)
    smp = smp.with_columns(z=pl.col("x") ** 2)
    pop = pop.with_columns(z=pl.when(pl.int_range(pl.len()) == 5).then(float("nan")).otherwise(pl.col("x") ** 2))
    model = UnitLevel(smp)
    with pytest.raises(ModelError, match="Population data contains NaNs") as err:
        if method == "eblup":
            model.eblup("y", x=["x", "z"], area="a", pop_data=pop, drop_nulls=drop_nulls)
        else:
            model.ebp("y", x=["x", "z"], area="a", pop_data=pop, threshold=6.0, n_mc=5, n_reps=0,
                      drop_nulls=drop_nulls)
    assert err.value.detail == f"Column 'z' of pop_data holds 1 missing or non-finite value(s); {advice}"


# ---- replicate and Monte Carlo counts: refused before anything is fitted ------------------------------


@pytest.fixture
def nothing_fitted(monkeypatch):
    """Every likelihood fit of the front ends fails the test when called."""

    def fitted(*args, **kwargs):
        raise AssertionError("a model was fitted before the argument was refused")

    for name in ("fit_lmm_reml", "fit_lmm_ml", "estimate_boxcox_lambda"):
        monkeypatch.setattr(unit_module, name, fitted)
    for name in ("fit_fay_herriot_reml", "fit_fay_herriot_ml"):
        monkeypatch.setattr(area_module, name, fitted)


@pytest.mark.parametrize(
    ("method", "kw", "match"),
    [
        ("eblup", dict(mse="bootstrap", n_reps=2**31), r"^n_reps must be a positive integer \(at most 2147483647\)"),
        ("eblup", dict(mse="bootstrap", n_reps=np.int64(2**40)), r"^n_reps must be a positive integer"),
        ("eblup", dict(mse="bootstrap", n_reps=-3), r"^n_reps must be a positive integer"),
        ("eblup", dict(mse="bootstrap", n_reps=True), r"^n_reps must be a positive integer"),
        ("eblup", dict(mse="bootstrap", n_reps=10.0), r"^n_reps must be a positive integer"),
        ("ebp", dict(n_reps=2**31), r"^n_reps must be an integer \(at most 2147483647; bootstrap replicates"),
        ("ebp", dict(n_reps=False), r"^n_reps must be an integer"),
        ("ebp", dict(n_reps=2.0), r"^n_reps must be an integer"),
        ("ebp", dict(n_mc=2**31), r"^n_mc must be a positive integer \(at most 2147483647; Monte Carlo"),
        ("ebp", dict(n_mc=0), r"^n_mc must be a positive integer"),
        ("fh", dict(mse="bootstrap", n_reps=2**62 + 1), r"^n_reps must be a positive integer \(at most 2\*\*62\)"),
        ("fh", dict(mse="bootstrap", n_reps=-1), r"^n_reps must be a positive integer"),
    ],
)
def test_counts_are_refused_before_any_fit(nothing_fitted, method, kw, match):
    smp, pop = survey(SMALL)
    with pytest.raises(ValueError, match=match):
        if method == "eblup":
            UnitLevel(smp).eblup("y", x="x", area="a", pop_data=pop, **kw)
        elif method == "ebp":
            UnitLevel(smp).ebp("y", x="x", area="a", pop_data=pop, threshold=6.0, **kw)
        else:
            AreaLevel(area_frame(list(range(8)))).fh("y", x="x", area="a", variance="D", **kw)
