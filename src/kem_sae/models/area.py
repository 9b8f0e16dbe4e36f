from __future__ import annotations

import logging
import math
from enum import Enum
from typing import Literal, Sequence  # noqa: F401  (annotations)

import numpy as np
import polars as pl
from kem import RE, Feature, ModelError, RandomState, seed_from_random_state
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
from kem_sae.core.utils import feature_columns, numeric_columns, resolve_model_features, sort_predictions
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
        text covariate enters as a categorical term (``kem.Cat``).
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
        if bootstrap and (isinstance(B, bool) or not isinstance(B, (int, np.integer)) or B < 1):
            # A bootstrap with no replicates has no MSE to report.
            raise ValueError(f"n_reps must be a positive integer for the bootstrap MSE, got {B!r}")

        # One query: the columns the fit reads, collected once. The categorical levels are then
        # found on the collected frame and the design columns built from it.
        columns = list(dict.fromkeys([area_id_col, y, *feature_columns(x), variance]))
        try:
            frame = df_lazy.select(columns).collect()
        except ColumnNotFoundError as err:
            # A missing categorical column is reported as such (it is resolved first); any
            # other missing column is raised while the library error is handled, so that error
            # stays attached as the context.
            resolve_model_features(x, df_lazy)
            raise ModelError(title="Missing columns", detail=str(err), code="MISSING_COLUMN")
        feature_exprs, feature_names = resolve_model_features(x, frame)
        df_clean = frame.select([pl.col(area_id_col), pl.col(y), *feature_exprs, pl.col(variance)])
        if drop_nulls:
            df_clean = df_clean.drop_nulls()

        n = df_clean.height
        if n == 0:
            raise ModelError(title="Empty dataset", detail="Dataset empty.")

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

        # The optimiser works on a rescaled copy: outcome and covariates divided by their
        # population standard deviations (never centred), variances by the outcome's squared.
        y_scale = float(np.std(y_vec))
        if y_scale == 0.0:
            y_scale = 1.0
        y_scaled = y_vec / y_scale
        D_scaled = D_vec / y_scale**2
        X_scales = np.ones(p)
        X_mat_scaled = X_mat.copy()
        for j in range(1, p):
            s_j = float(np.std(values[:, j + 1]))
            if s_j > 1e-08:
                X_scales[j] = s_j
                X_mat_scaled[:, j] /= s_j

        method_upper = method.upper().strip()
        fit = fit_fay_herriot_reml if method_upper == "REML" else fit_fay_herriot_ml
        res = fit(np.zeros(p + 1), X_mat_scaled, y_scaled, D_scaled, tol=tol, max_iter=max_iter)
        if not bool(res.success):
            raise ModelError(title="Optimization failed", detail="BFGS optimizer did not converge.")

        params = np.asarray(res.params, dtype=np.float64)
        H = np.asarray(res.hessian_inv, dtype=np.float64)
        beta_hat_scaled = params[:p]
        sigma_u_scaled = float(np.exp(params[-1]))

        sigma_u = sigma_u_scaled * y_scale
        T = y_scale / X_scales
        beta_hat = beta_hat_scaled * T
        beta_cov = H[:p, :p] * np.outer(T, T)
        beta_se = np.sqrt(np.diag(beta_cov))
        var_log_sigma = float(H[-1, -1])

        est, mse_final, *_ = estimate_mse_prasad_rao(
            X_mat, y_vec, D_vec, beta_hat, sigma_u**2, beta_cov, method_upper
        )
        est = np.asarray(est, dtype=np.float64)
        mse_final = np.asarray(mse_final, dtype=np.float64)

        if bootstrap:
            from kem_sae.kernels.mse.bootstrap_area import mse_bootstrap_area_fh

            if random_state is None:
                seed = int(np.random.randint(0, 1073741824))
            else:
                seed = seed_from_random_state(random_state)
            key = _core.prng_key(seed)
            boot = mse_bootstrap_area_fh(
                X=X_mat_scaled,
                D=D_scaled,
                beta_hat=beta_hat_scaled,
                sigma_u=sigma_u_scaled,
                method=method_upper,
                B=B,
                rng_key=key,
                progress_bar=False,
            )
            mse_final = np.asarray(boot, dtype=np.float64) * y_scale**2
            log.info(f"Computed MSE using Parametric Bootstrap (B={B})")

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
        var_sigma = sigma_u**2 * var_log_sigma
        random_effect = RandomEffect(
            term="Area",
            dist="Normal",
            est=float(sigma_u),
            se=float(np.sqrt(var_sigma)) if var_sigma > 0 else 0.0,
        )

        predictions = []
        with np.errstate(invalid="ignore"):
            rmse = np.sqrt(mse_final)
        for i in range(n):
            v = float(est[i])
            r = float(rmse[i])
            predictions.append(
                SAEPred(
                    area=area_ids[i],
                    pred=v,
                    mse=float(mse_final[i]),
                    cv=float(r / v) if v != 0 else 0.0,
                    lci=float(v - _Z95 * r),
                    uci=float(v + _Z95 * r),
                )
            )

        # Marginal Gaussian log-likelihood at the estimates, the same form for REML and ML.
        resid = y_vec - X_mat @ beta_hat
        V = sigma_u**2 + D_vec
        ll = float(-0.5 * np.sum(np.log(2.0 * np.pi * V) + resid**2 / V))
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
            icc=float(np.mean(sigma_u**2 / V)),
        )
        result = SAEResults(
            level="Area Level",
            y=y,
            model_type=f"Fay-Herriot (MSE: {label})",
            stats=stats_rec,
            fixed_effects=fixed_effects,
            random_effects=random_effect,
            prediction=sort_predictions(predictions),
            _area_dtype=df_clean.schema[area_id_col],
        )
        self.fitted = result
        return result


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
