"""UnitLevel's constructor and the area-identifier standardisation and labels."""

import polars as pl
import pytest

from kem_sae.models.unit import _LABEL, UnitLevel, _area_labels, _label_map, _standardize_area_col


def _std(values, dtype=None):
    lf = pl.LazyFrame({"a": values}, schema={"a": dtype} if dtype else None)
    return _standardize_area_col(lf, "a").collect()["a"].to_list()


@pytest.mark.parametrize(
    ("values", "dtype", "expected"),
    [
        ([7], pl.Int64, ["7"]),
        ([7.0, 7.5], pl.Float64, ["7", "7.5"]),
        (["7", "007", "7.0", " 7 "], None, ["7", "7", "7", "7"]),
        (["000", "0.0", "00.0", "0"], None, ["0", "0", "0", "0"]),
        (["010.0", "0.5", "00.5", "12.00", "1.50", "-007", "0a"], None,
         ["10", "0.5", "0.5", "12.00", "1.50", "-007", "0a"]),
        ([None, "3"], None, [None, "3"]),
    ],
)
def test_standardize_area_col(values, dtype, expected):
    assert _std(values, dtype) == expected


def test_area_labels_keep_smallest_raw_value():
    labels = _area_labels(pl.LazyFrame({"a": ["8", "7", "07"]}), "a").collect()
    assert labels.rows() == [("7", "07"), ("8", "8")]
    ints = _area_labels(pl.LazyFrame({"a": [3, 1, 2, 1]}), "a").collect()
    assert ints["a"].to_list() == ["1", "2", "3"]
    assert ints.schema[_LABEL] == pl.Int64
    assert _label_map(ints, "a") == {"1": 1, "2": 2, "3": 3}


def test_constructor():
    with pytest.raises(TypeError) as err:
        UnitLevel([1, 2])
    assert str(err.value) == ("UnitLevel takes a Polars DataFrame or LazyFrame of survey microdata. "
                              "To start from a kem.Sample, pass its `.data`.")
    frame = pl.DataFrame({"y": [1.0]})
    model = UnitLevel(frame)
    assert isinstance(model._data, pl.LazyFrame) and model.fitted is None
    with pytest.raises(AttributeError):
        model.extra = 1
