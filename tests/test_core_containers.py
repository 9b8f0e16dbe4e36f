"""Result records: text forms, export to builtins and Polars, print widths."""

import datetime as dt
import json
import textwrap

import numpy as np
import polars as pl
import pytest
from conftest import run_python
from core_samples import make_results

from kem_sae.core.containers import (
    FixedEffect,
    OptimizationResult,
    RandomEffect,
    SAEPred,
    SAEResults,
    SAEStats,
    enc_hook,
)


@pytest.fixture
def default_width():
    """The class-wide width is process state: every test that sets it puts it back."""
    yield
    SAEResults.set_default_print_width(None)


# --- text forms -----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("record", "text"),
    [
        (FixedEffect(term="x1", est=1.23456, se=0.1, t_score=12.3456, p_value=1.234567e-10, lci=0, uci=2),
         "FixedEffect(term='x1', est=1.2346, se=0.1000, z=12.35, p=1.235e-10)"),
        (FixedEffect(term="x1", est=3, se=0.1, t_score=1, p_value=0.05, lci=0, uci=2),
         "FixedEffect(term='x1', est=3.0000, se=0.1000, z=1.00, p=0.05)"),
        (RandomEffect(term=["Area", "Region"], dist="Normal", est=0.5, se=0.1),
         "RandomEffect(term='Area, Region', dist=Normal, sigma=0.5000)"),
        (RandomEffect(term=["Area"], dist="Normal", est=0.5, se=0.1),
         "RandomEffect(term='Area', dist=Normal, sigma=0.5000)"),
        (RandomEffect(term=[], dist="Normal", est=0.5, se=0.1),
         "RandomEffect(term='', dist=Normal, sigma=0.5000)"),
        (RandomEffect(term=("Area", "Region"), dist="Normal", est=0.5, se=0.1),
         "RandomEffect(term=('Area', 'Region'), dist=Normal, sigma=0.5000)"),
        (SAEStats(method="REML", n_obs=180, n_areas=30, sigma_u=0.31234, sigma_e=1.0, log_likelihood=-123.456789,
                  aic=1.0, bic=2.0, kic=3.0, icc=0.25),
         "SAEStats(method=REML, n_areas=30, n_obs=180, sigma_u=0.3123, icc=0.2500, logLik=-123.4568)"),
        (SAEPred(area=7, pred=1.5, mse=0.25, cv=0.333333, lci=0.5, uci=2.5),
         "SAEPred(area=7, pred=1.5000, mse=0.2500, cv=0.3333)"),
        (SAEPred(area="7", pred=1.5, mse=0.25, cv=0.333333, lci=0.5, uci=2.5, indicator="Mean"),
         "SAEPred(area='7', pred=1.5000, mse=0.2500, cv=0.3333)"),
        (OptimizationResult(params=[1.0], hessian_inv=[[1.0]], fun=2.5, success=True, message=0),
         "OptimizationResult(success=True, fun=2.5, message=0)"),
    ],
)
def test_text_forms(record, text):
    assert str(record) == text


def test_repr_keeps_every_field():
    opt = OptimizationResult([1.0], [[1.0]], 2.5, False, 3)
    assert repr(opt) == "OptimizationResult(params=[1.0], hessian_inv=[[1.0]], fun=2.5, success=False, message=3)"
    assert repr(RandomEffect("Area", "Normal", 0.3, 0.0)) == "RandomEffect(term='Area', dist='Normal', est=0.3, se=0.0)"


def test_formatting_errors_propagate():
    with pytest.raises((TypeError, ValueError)):
        str(FixedEffect(term="x", est=None, se=0.1, t_score=1, p_value=0.5, lci=0, uci=1))
    with pytest.raises(TypeError):
        str(RandomEffect(term=["Area", 1], dist="Normal", est=0.5, se=0.0))


def test_construction_and_mutability():
    re = RandomEffect("Area", "Normal", 0.3, 0.0)  # positional, as the unit-level front end builds it
    assert (re.term, re.dist, re.est, re.se) == ("Area", "Normal", 0.3, 0.0)
    with pytest.raises(AttributeError):
        FixedEffect("x", 1, 1, 1, 1, 1, 1).est = 2.0
    with pytest.raises(TypeError):
        SAEPred(area=1, pred=1.0, mse=1.0, cv=1.0, lci=0.0)  # uci missing
    with pytest.raises(TypeError):
        SAEStats(method="ML", n_obs=1, n_areas=1, sigma_u=1, sigma_e=1, log_likelihood=1, aic=1, bic=1, kic=1,
                 icc=1, extra=1)
    r = make_results()
    r.model_type = "changed"
    assert r.model_type == "changed"
    assert SAEResults.__struct_fields__ == ("level", "y", "model_type", "stats", "fixed_effects", "random_effects",
                                            "prediction", "_print_width", "PRINT_WIDTH", "_area_dtype")


def test_prediction_to_dict():
    p = SAEPred(area=np.int64(3), pred=1.0, mse=0.5, cv=0.1, lci=0.0, uci=2.0)
    d = p.to_dict()
    assert list(d) == ["area", "pred", "mse", "cv", "lci", "uci", "indicator"]
    assert d["indicator"] == "mean" and type(d["area"]) is np.int64  # values are not converted
    assert p.to_dict() is not d


# --- export ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (np.float64(0.1), 0.1),
        (np.float32(0.5), 0.5),
        (np.int32(-4), -4),
        (np.int64(2**40), 2**40),
        (np.arange(4.0).reshape(2, 2), [[0.0, 1.0], [2.0, 3.0]]),
        (pl.Int64(), "Int64"),
        (pl.String(), "String"),
        (pl.Int64, "Int64"),  # the bare class, as callers write it
    ],
)
def test_enc_hook_converts(value, expected):
    got = enc_hook(value)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("value", [np.bool_(True), np.uint8(1), np.int16(1), np.float16(1), 1j])
def test_enc_hook_rejects(value):
    with pytest.raises(TypeError, match=r"^Encoding objects of type <class '.+'> is unsupported$"):
        enc_hook(value)


def test_to_dict_nests_records_and_drops_private_fields(default_width):
    r = make_results()
    r.set_print_width(90)
    SAEResults.set_default_print_width(120)
    d = r.to_dict()
    assert list(d) == ["level", "y", "model_type", "stats", "fixed_effects", "random_effects", "prediction"]
    assert d["stats"]["n_obs"] == 180 and d["random_effects"] == {"term": "Area", "dist": "Normal", "est": 0.5,
                                                                   "se": 0.04}
    assert d["fixed_effects"][1]["term"] == "region_[north]" and d["prediction"][2]["area"] == 10


def test_to_dict_converts_numpy_values_and_rejects_unknown_ones():
    r = make_results(prediction=[SAEPred(area=np.int64(4), pred=np.float64(1.5), mse=np.float32(0.25), cv=0.1,
                                         lci=0.0, uci=3.0)])
    assert r.to_dict()["prediction"][0] == {"area": 4, "pred": 1.5, "mse": 0.25, "cv": 0.1, "lci": 0.0,
                                            "uci": 3.0, "indicator": "mean"}
    with pytest.raises(TypeError, match="numpy.bool"):
        make_results(_area_dtype=np.bool_(True)).to_dict()  # the area type passes the hook before it is dropped


def test_to_polars_components():
    r = make_results()
    fixed = r.to_polars()
    assert fixed.columns == ["term", "est", "se", "t_score", "p_value", "lci", "uci"]
    assert fixed["term"].to_list() == ["Intercept", "region_[north]", "[/x]", "x_nan"]
    preds = r.to_polars("predictions")
    assert preds.columns == ["area", "pred", "mse", "cv", "lci", "uci", "indicator"]
    assert preds.schema["area"] == pl.Int32 and preds["area"].to_list() == [1, 2, 10]
    random = r.to_polars("random")
    assert random.shape == (1, 4) and random.row(0) == ("Area", "Normal", 0.5, 0.04)
    listed = make_results(random_effects=RandomEffect(["Area", "Region"], "Normal", 0.5, 0.0)).to_polars("random")
    assert listed.height == 1 and listed["term"].to_list() == [["Area", "Region"]]


@pytest.mark.parametrize(
    ("areas", "dtype", "expected_dtype", "expected"),
    [
        (["01", "02"], pl.String(), pl.String, ["01", "02"]),
        ([1, 2], None, pl.Int64, [1, 2]),  # no stored type: Polars infers one
        ([np.int64(1), np.int64(2)], pl.UInt16(), pl.UInt16, [1, 2]),
        (["3", "4"], pl.Int64(), pl.Int64, [3, 4]),  # cast back to the caller's type
        ([dt.date(2020, 1, 1), dt.date(2021, 6, 30)], pl.Date(), pl.Date,
         [dt.date(2020, 1, 1), dt.date(2021, 6, 30)]),
        ([dt.datetime(2020, 1, 1, 5)], pl.Datetime("us"), pl.Datetime("us"), [dt.datetime(2020, 1, 1, 5)]),
    ],
)
def test_to_polars_area_column_takes_the_callers_type(areas, dtype, expected_dtype, expected):
    preds = [SAEPred(area=a, pred=1.0, mse=1.0, cv=1.0, lci=0.0, uci=2.0) for a in areas]
    out = make_results(prediction=preds, _area_dtype=dtype).to_polars("predictions")
    assert out.schema["area"] == expected_dtype and out["area"].to_list() == expected


def test_to_polars_uses_every_row_for_the_column_types():
    # an integral MSE on the first rows must not decide the type of a later fractional one
    preds = [SAEPred(area=i, pred=1.0, mse=0, cv=1.0, lci=0.0, uci=2.0) for i in range(150)]
    preds.append(SAEPred(area=150, pred=1.0, mse=2.5, cv=1.0, lci=0.0, uci=2.0))
    out = make_results(prediction=preds).to_polars("predictions")
    assert out["mse"][-1] == 2.5


def test_to_polars_edge_frames():
    assert make_results(fixed_effects=[]).to_polars("fixed").shape == (0, 0)
    with pytest.raises(pl.exceptions.ColumnNotFoundError):
        make_results(prediction=[]).to_polars("predictions")
    with pytest.raises(Exception):  # a strict cast that cannot succeed
        make_results(prediction=[SAEPred(area="north", pred=1.0, mse=1.0, cv=1.0, lci=0.0, uci=2.0)],
                     _area_dtype=pl.Int64()).to_polars("predictions")


@pytest.mark.parametrize("component", ["Fixed", " fixed", "prediction", None])
def test_to_polars_rejects_unknown_component(component):
    with pytest.raises(ValueError) as err:
        make_results().to_polars(component)
    assert str(err.value) == f"Invalid component '{component}'. Expected one of ['fixed', 'predictions', 'random']."


# --- print widths ---------------------------------------------------------------------


@pytest.mark.parametrize(("width", "stored"), [(21, 21), (80.9, 80), ("100", 100), (None, None)])
def test_set_print_width_accepts(width, stored):
    r = make_results()
    assert r.set_print_width(width) is r and r._print_width == stored


@pytest.mark.parametrize(
    ("width", "error", "message"),
    [
        (20, ValueError, "print width must be > 20 characters."),
        (True, ValueError, "print width must be > 20 characters."),  # True converts to 1
        ("wide", TypeError, "print width must be int or None; got 'wide'"),
        ([80], TypeError, "print width must be int or None; got [80]"),
    ],
)
def test_set_print_width_rejects_and_keeps_old_value(width, error, message):
    r = make_results().set_print_width(50)
    with pytest.raises(error) as err:
        r.set_print_width(width)
    assert str(err.value) == message and r._print_width == 50
    if error is TypeError:
        assert isinstance(err.value.__cause__, (TypeError, ValueError))


def test_default_print_width_reaches_every_result(default_width):
    old = make_results()
    assert SAEResults.set_default_print_width(120) is None
    assert old.PRINT_WIDTH == 120 and make_results().PRINT_WIDTH == 120 and SAEResults.PRINT_WIDTH == 120
    old.set_default_print_width("150")  # through an instance: still the class default
    assert SAEResults.PRINT_WIDTH == 150 and make_results().PRINT_WIDTH == 150
    SAEResults.set_default_print_width(None)
    assert old.PRINT_WIDTH is None and SAEResults.PRINT_WIDTH is None


@pytest.mark.parametrize(
    ("width", "error", "message"),
    [(20, ValueError, "class print width must be > 20 characters."),
     ("wide", TypeError, "class print width must be int or None; got 'wide'")],
)
def test_default_print_width_rejects(default_width, width, error, message):
    SAEResults.set_default_print_width(100)
    with pytest.raises(error) as err:
        SAEResults.set_default_print_width(width)
    assert str(err.value) == message and SAEResults.PRINT_WIDTH == 100


def test_class_default_leaves_results_writable(default_width):
    # Setting the class default must not turn the field into a read-only attribute.
    r = make_results()
    SAEResults.set_default_print_width(120)
    SAEResults.PRINT_WIDTH = 130  # a direct class assignment is the same default
    r.PRINT_WIDTH = 90
    assert r.PRINT_WIDTH == 90 and make_results().PRINT_WIDTH == 130
    r.PRINT_WIDTH = None  # back to the class default
    assert r.PRINT_WIDTH == 130
    assert make_results(PRINT_WIDTH=70).PRINT_WIDTH == 70
    assert "PRINT_WIDTH" not in make_results(PRINT_WIDTH=70).to_dict()


def test_str_falls_back_to_repr_without_the_printing_module(monkeypatch):
    import sys

    r = make_results()
    monkeypatch.setitem(sys.modules, "kem.ui.printing", None)  # import fails
    assert str(r) == repr(r)


def test_core_package_binds_records_and_indicator_only():
    code = textwrap.dedent(
        """
        import json, sys
        import kem_sae.core as core
        print(json.dumps({"all": core.__all__,
                          "loaded": sorted(m for m in sys.modules if m.startswith("kem_sae.core.")),
                          "names": [n for n in vars(core) if not n.startswith("__")]}))
        """
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    assert got["all"] == ["Indicator", "OptimizationResult", "SAEStats", "SAEPred", "FixedEffect", "RandomEffect",
                          "SAEResults"]
    assert got["loaded"] == ["kem_sae.core.containers", "kem_sae.core.enumerations"]
    assert [n for n in got["names"] if n[0].isupper()] == ["FixedEffect", "OptimizationResult", "RandomEffect",
                                                           "SAEPred", "SAEResults", "SAEStats", "Indicator"]
