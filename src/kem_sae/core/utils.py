"""Covariate resolution, progress reporting, prediction ordering and size buckets."""

import logging
from typing import List, Sequence, Tuple, Union

import polars as pl
import polars.selectors as cs
from kem.core.terms import Cat, Feature
from kem.errors.model_errors import ModelError

log = logging.getLogger(__name__)


def column_expr(name: str) -> pl.Expr:
    """The column called `name`, taken literally.

    `pl.col` reads a name that starts with "^" and ends with "$" as a regular expression, so a
    column literally called "^x.*$" would select every column whose name starts with x; such
    names are selected by name instead.
    """
    if isinstance(name, str) and name.startswith("^") and name.endswith("$"):
        return cs.by_name(name).as_expr()
    return pl.col(name)


def _feature_specs(x) -> list:
    if isinstance(x, (str, Cat)) or not isinstance(x, (list, tuple)):
        return [x]
    return list(x)


def feature_columns(x: Union[str, Feature, Sequence[Union[str, Feature]]]) -> List[str]:
    """The data columns the covariates `x` read, in order, each once (a categorical term reads one)."""
    names = []
    for feat in _feature_specs(x):
        names.append(feat if isinstance(feat, str) else feat.name if hasattr(feat, "name") else str(feat))
    return list(dict.fromkeys(names))


def _levels(frame, name):
    col = column_expr(name)
    if isinstance(frame, pl.DataFrame):  # already collected: the data are at hand, no query needed
        # The column by position and renamed: Series methods select it by name internally,
        # which would read a name such as "^x.*$" as a pattern.
        series = frame.to_series(frame.columns.index(name)).rename("level")
        return series.unique().drop_nulls().to_list()
    return frame.select(col).unique().collect().to_series().drop_nulls().to_list()


def resolve_model_features(
    x: Union[str, Feature, Sequence[Union[str, Feature]]],
    df_lazy: Union[pl.LazyFrame, pl.DataFrame],
) -> Tuple[List[pl.Expr], List[str]]:
    """Column expressions and design-matrix column names for the covariates `x`.

    Texts and term objects name one column each; a categorical term becomes one 0/1
    Float64 dummy per level other than its reference level (reference coding), the
    levels being read from `df_lazy` (a lazy frame, or an eager one that a caller has
    already collected, which costs no further query). No intercept is added.
    """
    feature_specs = _feature_specs(x)

    feature_exprs: List[pl.Expr] = []
    feature_names: List[str] = []
    for feat in feature_specs:
        if isinstance(feat, str):
            feature_names.append(feat)
            feature_exprs.append(column_expr(feat))
        elif hasattr(feat, "name") and isinstance(feat, Cat):
            name = feat.name
            try:
                levels = _levels(df_lazy, name)
                # NaN in a float column is a missing value, not a level: a level that compares
                # unequal to itself would sort anywhere and could become the reference.
                floats = any(isinstance(v, float) for v in levels)
                levels = sorted(v for v in levels if v == v)
            except Exception as exc:
                raise ModelError(title="Categorical Resolution Error", detail=str(exc)) from None
            if len(levels) < 2:
                # A constant column carries no contrast; dropping it changes the model, so say so.
                log.warning(
                    "Categorical covariate %r has %d distinct non-missing level(s); it is dropped from the model.",
                    name,
                    len(levels),
                )
                continue
            ref_val = feat.ref
            if ref_val is not None:
                if ref_val in levels:
                    levels = [ref_val] + [lv for lv in levels if lv != ref_val]
                else:
                    log.warning(
                        "Reference level %r of categorical covariate %r is not among its levels %r; "
                        "using %r as the reference instead.",
                        ref_val,
                        name,
                        levels,
                        levels[0],
                    )
            # A missing value (null, or NaN in a float column) gives missing dummies.
            source = column_expr(name).fill_nan(None) if floats else column_expr(name)
            for level in levels[1:]:
                dummy = f"{str(name)}_{str(level)}"
                feature_exprs.append((source == level).cast(pl.Float64).alias(dummy))
                feature_names.append(dummy)
        elif hasattr(feat, "name"):
            feature_names.append(feat.name)
            feature_exprs.append(column_expr(feat.name))
        else:
            name = str(feat)
            feature_names.append(name)
            feature_exprs.append(column_expr(name))
    return feature_exprs, feature_names


def _term_name(term) -> str:
    return term if isinstance(term, str) else term.name if hasattr(term, "name") else str(term)


def checked_roles(roles, x) -> list:
    """The covariate terms of `x` as a list, after refusing a column named in two roles.

    `roles` pairs every other column the model names with its role in the words of the message
    ("the outcome (y)", "the area (area)", ...); a pair whose name is None is skipped. Each column
    may have one role only: the outcome, the area, any other named role or one covariate.
    """
    terms = _feature_specs(x)
    seen = {}
    for name, role in roles:
        if name is None:
            continue
        if name in seen:
            raise ValueError(f"Column '{name}' is passed as {seen[name]} and as {role}; each role needs its own column.")
        seen[name] = role
    for term in terms:
        name = _term_name(term)
        if name in seen:
            what = "a covariate (x) twice" if seen[name] == "a covariate (x)" else f"{seen[name]} and as a covariate (x)"
            raise ValueError(f"Column '{name}' is passed as {what}; each column can enter the model once.")
        seen[name] = "a covariate (x)"
    return terms


def design_columns(terms, frame, other_columns):
    """Expressions and names of the design columns of `terms` on `frame` (as `resolve_model_features`),
    refusing a name that two columns would share (a dummy named like a column already in the model)."""
    exprs, names, owner = [], [], {c: f"column '{c}'" for c in other_columns}
    for term in terms:
        e, n = resolve_model_features([term], frame)
        source = _term_name(term)
        for name in n:
            if name in owner:
                what = "covariate" if name == source else f"dummy column of categorical covariate '{source}'"
                raise ValueError(
                    f"The {what} '{name}' has the same name as {owner[name]}; rename one of the columns."
                )
            owner[name] = f"the dummy column of categorical covariate '{source}'" if name != source else f"column '{name}'"
        exprs += e
        names += n
    return exprs, names


# Data types taken as numbers: integers, floats, decimals, booleans (as 0/1) and the type of
# an all-null column (whose nulls the callers report as missing values).
def _is_numeric(dtype) -> bool:
    return dtype.is_numeric() or dtype in (pl.Boolean, pl.Null)


def numeric_columns(df: pl.DataFrame, names: Sequence[str]) -> None:
    """Refuses any of the columns `names` of `df` that does not hold numbers.

    A text column is never parsed into numbers, even when every text reads as one: a
    `ModelError` titled "Non-numeric column" names the first such column and its type.
    """
    schema = df.schema
    for name in names:
        dtype = schema[name]
        if not _is_numeric(dtype):
            raise ModelError(
                title="Non-numeric column",
                detail=f"Column '{name}' has type {dtype}, not a numeric type; convert it to numbers first, "
                "or pass a text covariate as a categorical term (kem.Cat).",
            )


def _progress_iterator(*, n_batches, batch_size, n_reps, enabled, use_tqdm, msg):
    """The batch indices 0 .. n_batches - 1, with a progress bar, printed lines or nothing."""
    if not enabled:
        return range(n_batches)
    msg = msg or {}
    desc = msg.get("desc", "Bootstrap")
    fallback = msg.get("fallback", desc)

    if use_tqdm:
        try:
            from tqdm import tqdm

            return tqdm(range(n_batches), desc=f"{desc} (Batch size: {batch_size})", unit="batch")
        except ImportError:
            pass

    print_every = int(msg.get("print_every", 5))
    if print_every < 1:
        # Checked here, before the header line: a zero interval would otherwise fail with a
        # division by zero after the first batch of a long bootstrap.
        raise ValueError(f"print_every must be a positive integer; got {print_every}")

    def gen():
        print(f"{fallback}: {n_reps} reps, batch_size={batch_size}, batches={n_batches}")
        for i in range(n_batches):
            yield i
            # Lines after batches 1, 1 + k, 1 + 2k, ... and the last one.
            if (i + 1) % print_every == 1 or i + 1 == n_batches:
                print(f"  Batch {i + 1}/{n_batches} completed.")

    return gen()


def sort_predictions(predictions):
    """The prediction rows ordered by area, then indicator (stable).

    Areas compare as numbers when every label converts to one (as texts "10" would come
    before "2"), otherwise as texts. Labels that are different texts for the same number
    ("01" and "1") are kept apart by their text, so the rows of one area stay together;
    labels that are not a number (NaN) come last.
    """
    preds = list(predictions)
    areas = [p.area for p in preds]
    inds = [getattr(p, "indicator", "") or "" for p in preds]
    texts = [str(a) for a in areas]
    try:
        values = [float(a) for a in areas]
    except (TypeError, ValueError):
        keys = list(zip(texts, inds))
    else:
        keys = [(v != v, 0.0 if v != v else v, t, i) for v, t, i in zip(values, texts, inds)]
    order = sorted(range(len(preds)), key=keys.__getitem__)
    return [preds[k] for k in order]


def size_buckets(counts, n_buckets):
    """Area indices grouped by size: largest areas first, groups of equal count.

    Each group gets its own padded population array, so the padding is set by the
    largest area of the group rather than of the whole population.
    """
    import numpy as np

    counts = np.asarray(counts)
    if counts.size == 0:
        return []
    if counts.ndim != 1:
        raise ValueError(f"size_buckets: counts must be one-dimensional, got shape {counts.shape}")
    n = max(1, min(int(n_buckets), counts.size))
    if counts.dtype.kind in "ub":  # negating unsigned sizes would wrap around
        counts = counts.astype(np.int64)
    order = np.argsort(-counts, kind="stable")
    return list(np.array_split(order, n))
