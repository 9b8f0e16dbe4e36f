"""Progress reporting, prediction ordering, size buckets and covariate resolution."""

import logging
import re
import sys
from types import SimpleNamespace

import numpy as np
import polars as pl
import pytest

import kem
from kem.core.terms import Cat, Feature
from kem_sae.core.containers import SAEPred
from kem_sae.core.utils import _progress_iterator, resolve_model_features, size_buckets, sort_predictions


def progress(n_batches=12, enabled=True, use_tqdm=False, msg=None, batch_size=50, n_reps=600):
    return _progress_iterator(n_batches=n_batches, batch_size=batch_size, n_reps=n_reps, enabled=enabled,
                              use_tqdm=use_tqdm, msg=msg)


# --- progress -------------------------------------------------------------------------


@pytest.mark.parametrize("msg", [None, [1, 2], True])
def test_progress_disabled_is_a_silent_range(capsys, msg):
    it = progress(enabled=False, use_tqdm=True, msg=msg)
    assert it == range(12)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    ("msg", "n_batches", "lines"),
    [
        ({"print_every": 5}, 12,
         ["Bootstrap: 600 reps, batch_size=50, batches=12", "  Batch 1/12 completed.", "  Batch 6/12 completed.",
          "  Batch 11/12 completed.", "  Batch 12/12 completed."]),
        (None, 6, ["Bootstrap: 600 reps, batch_size=50, batches=6", "  Batch 1/6 completed.",
                   "  Batch 6/6 completed."]),
        ({"desc": "D"}, 2, ["D: 600 reps, batch_size=50, batches=2", "  Batch 1/2 completed.",
                            "  Batch 2/2 completed."]),
        ({"desc": "D", "fallback": "Starting: x", "print_every": "3"}, 5,
         ["Starting: x: 600 reps, batch_size=50, batches=5", "  Batch 1/5 completed.", "  Batch 4/5 completed.",
          "  Batch 5/5 completed."]),
        # every remainder modulo 1 is 0: only the last batch is reported
        ({"print_every": 1}, 4, ["Bootstrap: 600 reps, batch_size=50, batches=4", "  Batch 4/4 completed."]),
        ({}, 0, ["Bootstrap: 600 reps, batch_size=50, batches=0"]),
    ],
)
def test_progress_printed_lines(capsys, msg, n_batches, lines):
    it = progress(n_batches=n_batches, msg=msg)
    assert capsys.readouterr().out == ""  # nothing before the first request
    assert list(it) == list(range(n_batches))
    assert capsys.readouterr().out.splitlines() == lines


def test_progress_line_follows_the_next_request(capsys):
    it = progress(n_batches=3)
    assert next(it) == 0
    assert capsys.readouterr().out.splitlines() == ["Bootstrap: 600 reps, batch_size=50, batches=3"]
    assert next(it) == 1
    assert capsys.readouterr().out.splitlines() == ["  Batch 1/3 completed."]


@pytest.mark.parametrize(("every", "error"), [(0, ValueError), (-2, ValueError), ("abc", ValueError),
                                              (None, TypeError)])
def test_progress_rejects_bad_interval_before_any_output(capsys, every, error):
    with pytest.raises(error):
        progress(msg={"print_every": every})
    assert capsys.readouterr().out == ""


def test_progress_rejects_msg_without_lookup():
    with pytest.raises(AttributeError):
        progress(msg=[("desc", "D")])


def test_progress_bar_mode():
    pytest.importorskip("tqdm")
    bar = progress(n_batches=3, use_tqdm=True, msg={"desc": "D (x)", "print_every": 0})
    assert bar.desc == "D (x) (Batch size: 50)" and bar.unit == "batch"
    assert list(bar) == [0, 1, 2]


def test_progress_without_tqdm_prints(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # the import raises ImportError
    assert list(progress(n_batches=1, use_tqdm=True)) == [0]
    assert capsys.readouterr().out.splitlines()[0] == "Bootstrap: 600 reps, batch_size=50, batches=1"


# --- prediction ordering --------------------------------------------------------------


def rows(*pairs):
    return [SAEPred(area=a, pred=0.0, mse=0.0, cv=0.0, lci=0.0, uci=0.0, indicator=i) for a, i in pairs]


def order(preds):
    return [(p.area, p.indicator) for p in sort_predictions(preds)]


@pytest.mark.parametrize(
    ("given", "expected"),
    [
        ([("10", "m"), ("2", "m"), ("1", "m")], [("1", "m"), ("2", "m"), ("10", "m")]),
        ([("10", "m"), ("2", "m"), ("A", "m")], [("10", "m"), ("2", "m"), ("A", "m")]),
        ([(3, "m"), (None, "m"), (20, "m")], [(20, "m"), (3, "m"), (None, "m")]),  # None: text order
        ([(2, "Mean"), (1, "Mean"), (2, "Gini Coefficient"), (1, "Poverty Gap"), (2, "Poverty Gap"),
          (1, "Gini Coefficient")],
         [(1, "Gini Coefficient"), (1, "Mean"), (1, "Poverty Gap"), (2, "Gini Coefficient"), (2, "Mean"),
          (2, "Poverty Gap")]),
        # different identifiers of the same number stay apart, ordered by their text
        ([("1", "Mean"), ("01", "Gini"), ("1", "Gini"), ("01", "Mean")],
         [("01", "Gini"), ("01", "Mean"), ("1", "Gini"), ("1", "Mean")]),
        ([("1.0", "b"), (1, "a"), ("1.0", "a"), (1, "b")], [(1, "a"), (1, "b"), ("1.0", "a"), ("1.0", "b")]),
        ([], []),
    ],
)
def test_sort_predictions(given, expected):
    assert order(rows(*given)) == expected


def test_sort_predictions_puts_nan_labels_last():
    got = order(rows(("nan", "m"), (3, "m"), (float("nan"), "a"), (1.5, "m")))
    assert got[:2] == [(1.5, "m"), (3, "m")]
    assert [str(a) for a, _ in got[2:]] == ["nan", "nan"]


def test_sort_predictions_is_stable_and_copies():
    a = SimpleNamespace(area=5)  # no indicator attribute: sorts as the empty text
    b = SimpleNamespace(area=5, indicator=None)
    c = SimpleNamespace(area=5, indicator="Mean")
    d = SimpleNamespace(area=5)
    given = [c, a, b, d]
    out = sort_predictions(iter(given))
    assert [x is y for x, y in zip(out, [a, b, d, c])] == [True] * 4
    assert given == [c, a, b, d]
    with pytest.raises(AttributeError):
        sort_predictions([SimpleNamespace(indicator="x")])
    # unhashable labels switch to text order instead of failing
    assert [p.area for p in sort_predictions([SimpleNamespace(area=[2]), SimpleNamespace(area=[10])])] == [[10], [2]]


# --- size buckets ---------------------------------------------------------------------


@pytest.mark.parametrize(
    ("counts", "n", "expected"),
    [
        ([5, 50, 7, 50, 1], 2, [[1, 3, 2], [0, 4]]),
        ([5, 50, 7, 50, 1], 9, [[1], [3], [2], [0], [4]]),
        ([5, 50, 7, 50, 1], 0, [[1, 3, 2, 0, 4]]),
        ([5, 50, 7, 50, 1], -3, [[1, 3, 2, 0, 4]]),
        ([5, 50, 7, 50, 1], 2.9, [[1, 3, 2], [0, 4]]),
        (np.array([5, 50, 7, 50, 1], dtype=np.uint32), 2, [[1, 3, 2], [0, 4]]),  # unsigned sizes
        ([], None, []),
        ([], 3, []),
    ],
)
def test_size_buckets(counts, n, expected):
    got = size_buckets(counts, n)
    assert [g.tolist() for g in got] == expected
    assert all(g.dtype == np.int64 for g in got)


def test_size_buckets_group_sizes_and_errors():
    assert [len(g) for g in size_buckets(list(range(10)), 4)] == [3, 3, 2, 2]
    with pytest.raises(TypeError):
        size_buckets([1, 2], None)
    with pytest.raises(ValueError):
        size_buckets([1, 2], "abc")
    with pytest.raises(ValueError, match="one-dimensional"):
        size_buckets([[1, 2], [3, 4]], 2)


# --- covariate resolution -------------------------------------------------------------


@pytest.fixture
def frame():
    return pl.LazyFrame({
        "region": ["north", "south", None, "west", "north", "west"],
        "code": [3, 1, 2, 2, None, 1],
        "rate": [1.0, 2.5, 1.0, 2.5, 1.0, 1.0],
        "const": ["a", "a", None, "a", "a", "a"],
        "empty": pl.Series([None] * 6, dtype=pl.String),
        "cat": pl.Series(["b", "a", None, "b", "a", "a"], dtype=pl.Categorical),
        "x": [0.1, 0.2, 0.3, 0.4, 0.5, 0.6],
    })


@pytest.mark.parametrize(
    ("x", "names"),
    [
        ("x", ["x"]),
        (["x", "x"], ["x", "x"]),
        ([], []),
        ((), []),
        (Feature("x"), ["x"]),
        ((Feature("rate"), "x"), ["rate", "x"]),
        (Cat("region"), ["region_south", "region_west"]),
        ([Cat("region", ref="west")], ["region_north", "region_south"]),
        ([Cat("code"), "x"], ["code_2", "code_3", "x"]),
        ([Cat("rate")], ["rate_2.5"]),
        ([Cat("cat", ref="b")], ["cat_a"]),
        ([None, 7], ["None", "7"]),
    ],
)
def test_resolve_names(frame, x, names):
    exprs, got = resolve_model_features(x, frame)
    assert got == names and len(exprs) == len(names)


def test_resolve_dummies_values(frame):
    exprs, names = resolve_model_features(["x", Cat("region", ref="west")], frame)
    out = frame.select(exprs).collect()
    assert out.columns == names == ["x", "region_north", "region_south"]
    assert out.schema["region_north"] == pl.Float64
    assert out["region_north"].to_list() == [1.0, 0.0, None, 0.0, 1.0, 0.0]
    assert out["region_south"].to_list() == [0.0, 1.0, None, 0.0, 0.0, 0.0]


@pytest.mark.parametrize(
    ("term", "names", "warning"),
    [
        (Cat("region", ref="east"), ["region_south", "region_west"], "'east'.*not among its levels.*'north'"),
        (Cat("const"), [], "'const' has 1 distinct non-missing level"),
        (Cat("empty"), [], "'empty' has 0 distinct non-missing level"),
    ],
)
def test_resolve_model_changes_are_logged(frame, caplog, term, names, warning):
    with caplog.at_level(logging.WARNING, logger="kem_sae.core.utils"):
        _, got = resolve_model_features([term], frame)
    assert got == names
    assert len(caplog.records) == 1 and caplog.records[0].levelno == logging.WARNING
    assert caplog.records[0].name == "kem_sae.core.utils"
    assert re.search(warning, caplog.records[0].getMessage())


def test_resolve_without_changes_logs_nothing(frame, caplog):
    with caplog.at_level(logging.WARNING):
        resolve_model_features([Cat("region", ref="south"), "x"], frame)
    assert caplog.records == []


@pytest.mark.parametrize(
    "lazy",
    [
        pl.LazyFrame({"x": [1.0]}),  # the column is missing
        pl.LazyFrame({"region": pl.Series([1, "a", 1], dtype=pl.Object)}),  # levels cannot be ordered
    ],
)
def test_resolve_level_failures_raise_model_error(lazy):
    with pytest.raises(kem.ModelError) as err:
        resolve_model_features([Cat("region")], lazy)
    assert err.value.title == "Categorical Resolution Error" and err.value.code is None
    assert err.value.detail and err.value.__cause__ is None and err.value.__suppress_context__


# --- numeric columns ---------------------------------------------------------------------


@pytest.mark.parametrize(
    ("series", "numeric"),
    [
        (pl.Series([1, 2], dtype=pl.Int32), True),
        (pl.Series([1.5, None]), True),
        (pl.Series([1, 2], dtype=pl.UInt8), True),
        (pl.Series(["1.5", "2"], dtype=pl.Decimal(10, 2)), True),
        (pl.Series([True, False]), True),
        (pl.Series([None, None]), True),  # all-null: reported as missing values by the callers
        (pl.Series(["1.5", "2"]), False),
        (pl.Series(["a", "b"], dtype=pl.Categorical), False),
        (pl.Series([[1.0], [2.0]]), False),
    ],
)
def test_numeric_columns(series, numeric):
    from kem_sae.core.utils import numeric_columns

    frame = pl.DataFrame({"ok": [1.0, 2.0], "col": series})
    if numeric:
        numeric_columns(frame, ["ok", "col"])
        return
    with pytest.raises(kem.ModelError) as err:
        numeric_columns(frame, ["ok", "col"])
    assert err.value.title == "Non-numeric column"
    assert "'col'" in err.value.detail and str(series.dtype) in err.value.detail
