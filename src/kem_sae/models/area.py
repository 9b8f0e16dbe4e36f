from __future__ import annotations

import logging
import math
from enum import Enum
from typing import Literal, Sequence  # noqa: F401  (annotations)

import numpy as np
import polars as pl
from kem import RE, Feature, ModelError, RandomState, seed_from_random_state
from kem.core.terms import Cat
from polars.exceptions import ColumnNotFoundError

try:
    from kem import PopParam
except ImportError:

    class PopParam(str, Enum):
        MEAN = "Mean"
        TOTAL = "Total"
        PROP = "Proportion"
        RATIO = "Ratio"
        MEDIAN = "Median"


from kem_sae import _core
from kem_sae.core import options
from kem_sae.core.containers import FixedEffect, RandomEffect, SAEPred, SAEResults, SAEStats
from kem_sae.core.utils import (
    checked_roles,
    column_expr,
    design_columns,
    feature_columns,
    numeric_columns,
    resolve_model_features,
    sort_predictions,
)
from kem_sae.kernels import estimate_mse_prasad_rao, fit_fay_herriot_ml, fit_fay_herriot_reml

log = logging.getLogger(__name__)

_Z95 = 1.96


class AreaLevel:
    """Area-level (Fay-Herriot) small area estimation.

    Takes one row per area holding a direct estimate, its sampling variance and the auxiliary
    covariates. Producing those rows is survey estimation, done beforehand with the sibling
    package ``kem``: estimate the mean of an outcome by area, square the standard error into a
    variance column and join the auxiliary table on the area column, then pass that frame to
    ``AreaLevel`` and call :meth:`fh` with the names of the estimate, covariate, area and
    variance columns. Keeping the boundary at a data frame means a sample can never be taken
    for aggregated data and fitted with one area per microdata row, and it leaves the
    intermediate frame with the caller, who may smooth the sampling variances before the fit.
    """

    __slots__ = ("_data", "fitted")

    def __init__(self, data: pl.DataFrame | pl.LazyFrame) -> None:
        if not isinstance(data, (pl.DataFrame, pl.LazyFrame)):
            raise TypeError(
                "AreaLevel takes a Polars DataFrame or LazyFrame with one row per area. "
                "To start from a kem.Sample, aggregate it first with "
                "sample.estimation.<statistic>(y=..., by=<area>) and pass the result."
            )
        self._data = data.lazy()
        self.fitted = None

    def fh(
        self,
        y: str,
        *,
        x: str | Feature | Sequence[str | Feature],
        area: str | Feature | RE,
        variance: str,
        method: Literal["reml", "ml"] = "reml",
        mse: Literal["analytical", "bootstrap"] = "analytical",
        n_reps: int = 1000,
        drop_nulls: bool = False,
        rstate: int | RandomState | None = None,
        tol: float = 0.0001,
        max_iter: int = 100,
    ) -> SAEResults:
        """Fay-Herriot EBLUP of every area with its Prasad-Rao or parametric-bootstrap MSE.

        ``tol`` (a finite number >= 0) and ``max_iter`` (an integer >= 0) go to the likelihood
        fit, as for every fit of the package: each BFGS run stops once the gradient is below
        min(1e-05, tol), or after ``max_iter`` iterations, and the fit succeeds when the
        gradient of the objective per area ends below 0.001. ``tol=0`` therefore lets every run
        go to its iteration limit; ``max_iter=0`` makes no iteration at all, so the fit fails
        ("Optimization failed") unless its start already passes the gradient test. Columns
        must hold numbers: a text column is refused ("Non-numeric column"), never parsed; a
        text covariate enters as a categorical term (``kem.Cat``). The frame holds one row per
        area: an id found on two rows (after ``drop_nulls`` has removed rows with nulls) is refused.
        """
        area_col = area.name if hasattr(area, "name") else str(area)
        method = options.normalize(method, options.METHOD, "method")
        mse = options.normalize(mse, options.MSE, "mse")
        return self._fit_fh_core(
            df_lazy=self._data,
            y=y,
            x=x,
            variance=variance,
            area_id_col=area_col,
            method=method,
            mse_method=mse,
            B=n_reps,
            drop_nulls=drop_nulls,
            random_state=rstate,
            tol=tol,
            max_iter=max_iter,
        )

    def _fit_fh_core(
        self, df_lazy, y, x, variance, area_id_col, method, mse_method, B, drop_nulls, random_state, tol, max_iter
    ) -> SAEResults:
        bootstrap = mse_method.lower() == "bootstrap"
        if bootstrap and (isinstance(B, bool) or not isinstance(B, (int, np.integer)) or not 1 <= B <= 2**62):
            # A bootstrap with no replicates has no MSE to report.
            raise ValueError(f"n_reps must be a positive integer (at most 2**62) for the bootstrap MSE, got {B!r}")
        terms = _checked_roles(y, x, variance, area_id_col)
        categorical = [term.name for term in terms if isinstance(term, Cat)]

        # One query: the columns the fit reads, collected once. The categorical levels are then
        # found on the collected frame (after null removal) and the design columns built from it.
        columns = [area_id_col, y, *feature_columns(terms), variance]
        try:
            frame = df_lazy.select([column_expr(c) for c in columns]).collect()
        except ColumnNotFoundError as err:
            # A missing categorical column is reported as such (it is resolved first); any
            # other missing column is raised while the library error is handled, so that error
            # stays attached as the context.
            resolve_model_features(terms, df_lazy)
            raise ModelError(title="Missing columns", detail=str(err), code="MISSING_COLUMN")
        schema = frame.schema
        if schema[area_id_col] == pl.Object:
            raise TypeError(
                f"The area column '{area_id_col}' holds Python objects (Polars type Object), which cannot be "
                "exported with the results; pass area identifiers as numbers, texts, dates or bytes."
            )
        # NaN in a float categorical or area column is a missing level or identifier, like null.
        nan_free = [column_expr(c).fill_nan(None) for c in [area_id_col, *categorical] if schema[c].is_float()]
        if nan_free:
            frame = frame.with_columns(nan_free)
        if drop_nulls:
            kept = frame.drop_nulls()
            if kept.height < frame.height:
                _warn_lost_levels(frame, kept, categorical)
            frame = kept

        n = frame.height
        if n == 0:
            raise ModelError(title="Empty dataset", detail="Dataset empty.")
        missing_ids = frame.get_column(area_id_col).null_count()
        if missing_ids:
            raise ModelError(
                title="Missing area identifiers",
                detail=f"{missing_ids} row(s) of the data have no value in the area column '{area_id_col}'; "
                "remove them or pass drop_nulls=True.",
            )
        _refuse_repeated_areas(frame.get_column(area_id_col), area_id_col)
        for c in categorical:
            missing = frame.get_column(c).null_count()
            if missing:
                raise ModelError(
                    title="Input data contains NaNs",
                    detail=f"Column '{c}' (a categorical covariate) has {missing} missing value(s); "
                    "remove them or pass drop_nulls=True.",
                )

        feature_exprs, feature_names = design_columns(terms, frame, [area_id_col, y, variance])
        df_clean = frame.select([column_expr(area_id_col), column_expr(y), *feature_exprs, column_expr(variance)])

        # Numbers only: a text column is refused by name, never parsed.
        numeric_columns(df_clean, [y, variance, *feature_names])
        values = _finite_columns(df_clean, [y, variance, *feature_names])
        y_vec, D_vec = values[:, 0].copy(), values[:, 1].copy()
        area_ids = df_clean.get_column(area_id_col).to_list()
        X_mat = np.empty((n, 1 + len(feature_names)))
        X_mat[:, 0] = 1.0
        X_mat[:, 1:] = values[:, 2:]
        final_feature_names = ["Intercept", *feature_names]
        p = X_mat.shape[1]

        if np.any(D_vec < 0):
            bad = [area_ids[i] for i in np.flatnonzero(D_vec < 0)[:5]]
            raise ModelError(
                title="Invalid sampling variances",
                detail=f"Column '{variance}' holds negative sampling variances (areas {bad}); "
                "variances must be zero or positive.",
            )
        if n < p + 1:
            raise ModelError(
                title="Too few areas",
                detail=f"{n} areas cannot identify {p} fixed effects and the area variance; "
                f"at least {p + 1} areas are needed.",
            )

        # Everything numerical runs on a standardised copy: the outcome centred and divided by
        # its population standard deviation, the variances by its square, the covariates
        # centred and scaled (X_s = X M), so that neither the units nor the location of a column
        # can make the problem ill-conditioned. The fit, the Prasad-Rao MSE and the bootstrap
        # all see this copy; only their results are transformed back.
        X_s, M = _standardised_design(X_mat)
        y_mean, y_scale = (float(v) for v in _location_scale(y_vec))
        y_s = (y_vec - y_mean) / y_scale
        D_s = (D_vec / y_scale) / y_scale
        y_scale2 = y_scale * y_scale  # inf or 0 (never an exception) out of range
        if not (np.isfinite(y_scale2) and y_scale2 >= np.finfo(float).tiny and np.all(np.isfinite(D_s))):
            raise ModelError(
                title="Outcome out of range",
                detail=f"Column '{y}' spreads over {y_scale:.3g} and '{variance}' reaches {np.max(D_vec):.3g}: "
                "variances and MSEs in these units lie outside the floating-point range. Rescale the "
                "outcome by a factor c and the variances by c**2.",
            )

        method_upper = method.upper().strip()
        fit = fit_fay_herriot_reml if method_upper == "REML" else fit_fay_herriot_ml
        res = fit(np.zeros(p + 1), X_s, y_s, D_s, tol=tol, max_iter=max_iter)
        if not bool(res.success):
            raise ModelError(title="Optimization failed", detail="BFGS optimizer did not converge.")

        params = np.asarray(res.params, dtype=np.float64)
        H = np.asarray(res.hessian_inv, dtype=np.float64)
        beta_s = params[:p]
        sigma_s = float(np.exp(params[-1]))
        cov_s = H[:p, :p]
        var_log_sigma = float(H[-1, -1])

        # Back to the caller's units: beta = M (y_scale beta_s + y_mean e_0) (column 0 is the
        # intercept), Cov(beta) = y_scale^2 M Cov_s M'.
        sigma_u = sigma_s * y_scale
        shift = np.zeros(p)
        shift[0] = y_mean
        beta_hat = M @ (y_scale * beta_s + shift)
        beta_se = y_scale * np.sqrt(np.diag(M @ cov_s @ M.T))

        est_s, mse_s, *_ = estimate_mse_prasad_rao(X_s, y_s, D_s, beta_s, sigma_s**2, cov_s, method_upper)
        est = y_scale * np.asarray(est_s, dtype=np.float64) + y_mean
        mse_final = np.asarray(mse_s, dtype=np.float64) * y_scale2

        if bootstrap:
            from kem_sae.kernels.mse.bootstrap_area import mse_bootstrap_area_fh

            if random_state is None:
                seed = int(np.random.randint(0, 1073741824))
            else:
                seed = seed_from_random_state(random_state)
            key = _core.prng_key(seed)
            boot = mse_bootstrap_area_fh(
                X=X_s,
                D=D_s,
                beta_hat=beta_s,
                sigma_u=sigma_s,
                method=method_upper,
                B=B,
                rng_key=key,
                progress_bar=False,
            )
            mse_final = np.asarray(boot, dtype=np.float64) * y_scale2
            log.info(f"Computed MSE using Parametric Bootstrap (B={B})")

        if not all(np.all(np.isfinite(v)) for v in (est, mse_final, beta_hat, beta_se, sigma_u)):
            raise ModelError(
                title="Outcome out of range",
                detail=f"Estimates or MSEs of '{y}' overflow the floating-point range in the outcome's "
                "units. Rescale the outcome by a factor c and the variances by c**2.",
            )

        fixed_effects = []
        for term, b, s in zip(final_feature_names, beta_hat, beta_se):
            z = b / s if s > 0 else 0.0
            fixed_effects.append(
                FixedEffect(
                    term=term,
                    est=float(b),
                    se=float(s),
                    t_score=float(z),
                    p_value=_two_sided_p(z),
                    lci=float(b - _Z95 * s),
                    uci=float(b + _Z95 * s),
                )
            )

        # Delta method on the log scale: se(sigma_u) = sigma_u * sqrt(Var(log sigma_u)).
        random_effect = RandomEffect(
            term="Area",
            dist="Normal",
            est=float(sigma_u),
            se=float(sigma_u * np.sqrt(var_log_sigma)) if var_log_sigma > 0 else 0.0,
        )

        # Per-area columns computed as arrays, then one record per area.
        est = np.asarray(est, dtype=np.float64)
        with np.errstate(invalid="ignore", divide="ignore"):
            rmse = np.sqrt(mse_final)
            cv = np.where(est != 0, rmse / np.where(est != 0, est, 1.0), 0.0)
        predictions = [
            SAEPred(area=a, pred=v, mse=m2, cv=c, lci=lo, uci=hi)
            for a, v, m2, c, lo, hi in zip(
                area_ids[:n],
                est[:n].tolist(),
                np.asarray(mse_final, dtype=np.float64)[:n].tolist(),
                cv[:n].tolist(),
                (est - _Z95 * rmse)[:n].tolist(),
                (est + _Z95 * rmse)[:n].tolist(),
            )
        ]

        # Marginal Gaussian log-likelihood at the estimates, the same form for REML and ML,
        # from the standardised problem: ln V = ln V_s + 2 ln y_scale, r^2 / V = r_s^2 / V_s.
        resid_s = y_s - X_s @ beta_s
        V_s = sigma_s**2 + D_s
        ll = float(-0.5 * np.sum(np.log(2.0 * np.pi * V_s) + resid_s**2 / V_s) - n * np.log(y_scale))
        k = p + 1
        label = "Prasad-Rao" if mse_method == "analytical" else mse_method.title()

        stats_rec = SAEStats(
            method=method_upper,
            n_obs=n,
            n_areas=n,
            sigma_u=float(sigma_u),
            sigma_e=0.0,
            log_likelihood=ll,
            aic=float(-2.0 * ll + 2.0 * k),
            bic=float(-2.0 * ll + k * np.log(n)),
            kic=float(-2.0 * ll + 3.0 * k),
            icc=float(np.mean(sigma_s**2 / V_s)),
        )
        result = SAEResults(
            level="Area Level",
            y=y,
            model_type=f"Fay-Herriot (MSE: {label})",
            stats=stats_rec,
            fixed_effects=fixed_effects,
            random_effects=random_effect,
            prediction=sort_predictions(predictions),
            _area_dtype=schema[area_id_col],
        )
        self.fitted = result
        return result


def _checked_roles(y, x, variance, area_col) -> list:
    """The covariate terms of `x` as a list, after checking every argument that names columns.

    `y` and `variance` must be column names (texts); `x` a column name, a ``kem`` term (with a
    text `name`, a ``kem.Cat`` for a categorical covariate) or a list or tuple of them. Each
    column may have one role only: the outcome, the variances, the area identifier or one
    covariate.
    """
    for value, role in ((y, "y (the outcome)"), (variance, "variance (the sampling variances)")):
        if not isinstance(value, str):
            raise TypeError(f"{role} must be the name of a column (a text), got {_shown(value)}")
    if isinstance(x, (list, tuple)):
        terms = list(x)
    elif isinstance(x, str) or _is_term(x):
        terms = [x]
    else:
        raise TypeError(
            "x must be a column name, a kem term (kem.Feature, kem.Cat) or a list of them, "
            f"got {_shown(x)}" + ("; a set has no order, pass a list" if isinstance(x, (set, frozenset)) else "")
        )
    for term in terms:
        if not (isinstance(term, str) or _is_term(term)):
            raise TypeError(
                f"x must list column names or kem terms (kem.Feature, kem.Cat), got {_shown(term)} in it"
            )
    roles = ((y, "the outcome (y)"), (variance, "the variances (variance)"), (area_col, "the area (area)"))
    return checked_roles(roles, terms)


def _is_term(value) -> bool:
    # A kem term carries its column name as a text; a Polars expression also has an attribute
    # `name` (a namespace), which is not one.
    return not isinstance(value, pl.Expr) and isinstance(getattr(value, "name", None), str)


def _shown(value) -> str:
    if isinstance(value, pl.Expr):
        return f"a Polars expression ({value}); pass the column's name instead"
    return f"{value!r} ({type(value).__name__})"


def _refuse_repeated_areas(ids: pl.Series, area_col: str) -> None:
    """Refuses an area that has more than one row (after the rows dropped for nulls).

    Each row is one area of the model: a repeated row, as a join on a non-unique key leaves, would
    be fitted as a second area with the same direct estimate, counted twice in the fit, and
    reported twice under one label.
    """
    repeated = ids.filter(ids.is_duplicated()).unique(maintain_order=True)
    if repeated.len():
        shown = ", ".join(repr(v) for v in repeated.head(5).to_list())
        more = f" (the first 5 of {repeated.len()})" if repeated.len() > 5 else ""
        raise ValueError(
            f"Column '{area_col}' repeats {repeated.len()} area id(s): {shown}{more}. The data must hold one row "
            "per area; a join on a non-unique key repeats rows. Remove the repeats or aggregate them first."
        )


def _warn_lost_levels(before: pl.DataFrame, after: pl.DataFrame, categorical) -> None:
    for c in categorical:
        lost = set(before.get_column(c).drop_nulls().unique().to_list()) - set(
            after.get_column(c).unique().to_list()
        )
        if lost:
            log.warning(
                "Categorical covariate %r: level(s) %r occur only in rows removed for missing values; "
                "they are dropped from the model.",
                c,
                sorted(lost, key=str),
            )


def _location_scale(v: np.ndarray, centre: bool = True):
    """Mean and population standard deviation of each column of `v` (a vector: of its entries),
    or 0 and the root mean square without `centre`; a spread of 0 counts as 1. Without overflow:
    both are taken of v / 2^k, 2^k the power of two nearest each column's largest |v|, and
    scaled back exactly."""
    top = np.max(np.abs(v), axis=0)
    unit = np.exp2(np.frexp(np.where(top > 0.0, top, 1.0))[1].astype(np.float64))
    u = v / unit
    mean = np.mean(u, axis=0) if centre else np.zeros_like(top)
    sd = np.sqrt(np.mean((u - mean) ** 2, axis=0))
    return mean * unit, np.where(sd > 0.0, sd * unit, 1.0)


def _standardised_design(X: np.ndarray):
    """(X_s, M) with X_s = X M: the intercept column (the first constant non-zero column) divided
    by its value, every non-constant column centred (when there is an intercept) and divided by
    its population standard deviation (root mean square without an intercept); other constant
    columns kept. Coefficients and their covariance on X_s map back as beta = M beta_s,
    Cov = M Cov_s M'."""
    p = X.shape[1]
    constant = np.all(X == X[0], axis=0)
    k = next((j for j in range(p) if constant[j] and X[0, j] != 0.0), None)
    mu, s = _location_scale(X, centre=k is not None)
    mu = np.where(constant, 0.0, mu)
    s = np.where(constant, 1.0, s)
    M = np.diag(1.0 / s)
    if k is not None:
        c = X[0, k]
        s[k] = c
        M[k, k] = 1.0 / c
        M[k, :] -= np.where(constant, 0.0, mu / (c * s))
    X_s = (X - mu) / s
    if k is not None:
        X_s[:, k] = 1.0
    return X_s, M


def _finite_columns(df: pl.DataFrame, names: list) -> np.ndarray:
    """The numeric columns `names` as one float64 array (rows x names), each column contiguous.

    Nulls and non-finite values are refused with the name of the first column holding any.
    """
    values = np.empty((df.height, len(names)), order="F")
    for j, name in enumerate(names):
        values[:, j] = df.get_column(name).cast(pl.Float64).to_numpy()
    finite = np.isfinite(values)
    if not finite.all():
        j = int(np.flatnonzero(~finite.all(axis=0))[0])
        bad = int(np.sum(~finite[:, j]))
        raise ModelError(
            title="Input data contains NaNs",
            detail=f"Column '{names[j]}' has {bad} missing or non-finite value(s); "
            "remove them or pass drop_nulls=True for nulls.",
        )
    return values


def _two_sided_p(z: float) -> float:
    """2 (1 - Phi(|z|)) = erfc(|z| / sqrt 2), the two-sided normal p-value."""
    return math.erfc(abs(z) / math.sqrt(2.0))
