from __future__ import annotations

import logging
from typing import Callable, Literal, Sequence  # noqa: F401  (annotations)

import polars as pl
from kem import RE, Feature, ModelError, RandomState, seed_from_random_state  # noqa: F401

log = logging.getLogger(__name__)

_POP_BUCKETS = 4
_LABEL = "_kem_sae_area_label"


class UnitLevel:
    """Unit-level (nested-error) small area estimation on survey microdata.

    Takes survey microdata: one row per sampled unit with the outcome, the covariates and an
    area identifier. The population frame is passed per fit through ``pop_data``, because it
    is a separate and often much larger dataset that belongs to one estimation rather than to
    the model. The nested-error model is unweighted, so the class takes a plain frame and no
    survey design.
    """

    __slots__ = ("_data", "fitted")

    def __init__(self, data: pl.DataFrame | pl.LazyFrame) -> None:
        if not isinstance(data, (pl.DataFrame, pl.LazyFrame)):
            raise TypeError(
                "UnitLevel takes a Polars DataFrame or LazyFrame of survey microdata. "
                "To start from a kem.Sample, pass its `.data`."
            )
        self._data = data.lazy()
        self.fitted = None


def _standardize_area_col(lf: pl.LazyFrame, col: str) -> pl.LazyFrame:
    """Area identifiers as comparable text: 7, 7.0, "007" and " 7 " all become "7"."""
    expr = (
        pl.col(col)
        .cast(pl.Utf8)
        .str.strip_chars()
        .str.replace(r"\.0$", "")
        .str.replace(r"^0+(\d)", "${1}")
    )
    return lf.with_columns(expr.alias(col))


def _area_labels(lf: pl.LazyFrame, col: str) -> pl.LazyFrame:
    """One row per standardised identifier with the caller's own (smallest) raw value."""
    labels = (
        lf.select(pl.col(col).unique().sort(nulls_last=False))
        .with_columns(pl.col(col).alias(_LABEL))
    )
    return _standardize_area_col(labels, col).unique(subset=[col], keep="first", maintain_order=True)


def _label_map(labels: pl.DataFrame, col: str) -> dict:
    return dict(zip(labels[col].to_list(), labels[_LABEL].to_list()))
