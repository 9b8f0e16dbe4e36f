from __future__ import annotations

import logging
import math
from typing import Callable, Literal, Sequence  # noqa: F401  (annotations)

import numpy as np
import polars as pl
from kem import RE, Cat, Feature, ModelError, RandomState, seed_from_random_state  # noqa: F401
from polars.exceptions import ColumnNotFoundError

from kem_sae import _core
from kem_sae.core import options
from kem_sae.core.containers import FixedEffect, RandomEffect, SAEPred, SAEResults, SAEStats
from kem_sae.core.enumerations import Indicator
from kem_sae.core.utils import checked_roles, design_columns, numeric_columns, size_buckets, sort_predictions
from kem_sae.kernels.mse.analytical_unit import analytical_mse_bhf
from kem_sae.kernels.mse import bootstrap_unit
from kem_sae.kernels.mse.bootstrap_unit import (  # noqa: F401
    INDICATOR_REGISTRY,
    mse_bootstrap_bhf,
    mse_bootstrap_ebp,
    resolve_indicators,
)
from kem_sae.kernels.optimization.lmm import area_sums, evaluate_lmm_stats, fit_lmm_ml, fit_lmm_reml
from kem_sae.kernels.simulations.ebp_monte_carlo import (  # noqa: F401
    _BUILTINS,
    _simulate_ebp_ragged,
    calc_mean,
    calc_median,
    simulate_ebp_padded,
)
from kem_sae.kernels.transformations.boxcox import boxcox_transform_positive
from kem_sae.kernels.transformations.estimation import BoxCoxLambdaError, estimate_boxcox_lambda

log = logging.getLogger(__name__)

_POP_BUCKETS = 4
_LABEL = "_kem_sae_area_label"

_Z95 = 1.96
_SEED_BOUND = 1073741824  # seeds drawn for rstate=None lie in [0, 2**30)
_MAX_COUNT = 2**31 - 1  # the largest n_reps and n_mc of the bootstraps and the Monte Carlo

# Working columns. The population and the per-area aggregates are held under these names only
# (the area id, each design column by its position, the size column), never under the caller's,
# so no column name of the caller can meet one of them.
_ID = "_kem_sae_area"
_RAW = "_kem_sae_raw_area"
_N_POP = "_kem_sae_N_i"
_SIZE = "_kem_sae_size"

# The simulation holds outcomes and the poverty line in single precision.
_LINE_MAX = float(np.finfo(np.float32).max)
_LINE_MIN = float(np.finfo(np.float32).tiny)

_NOT_CONVERGED = (
    "The REML/ML optimizer did not converge, so the variance components are unreliable. A "
    "non-converged fit tends to drive sigma_u to zero, which silently reduces the EBLUP to a "
    "synthetic regression with no borrowing of strength \u2014 worth failing on rather than "
    "reporting. Try rescaling the outcome, dropping collinear covariates, or raising max_iter."
)
_POP_TYPE_MESSAGE_EBP = (
    "pop_data takes a Polars DataFrame or LazyFrame of the population: one row per population "
    "unit with the area column and the columns the covariates are built from."
)
_POP_TYPE_MESSAGE = (
    "pop_data takes a Polars DataFrame or LazyFrame of the population: one row per population "
    "unit with the area column and the covariates, or one row per area with the covariate means "
    "together with pop_size naming the column of area sizes."
)


class UnitLevel:
    """Unit-level (nested-error) small area estimation on survey microdata.

    Takes survey microdata: one row per sampled unit with the outcome, the covariates and an
    area identifier. The population frame is passed per fit through ``pop_data``, because it
    is a separate and often much larger dataset that belongs to one estimation rather than to
    the model. The nested-error model is unweighted, so the class takes a plain frame and no
    survey design.

    Sample and population areas are matched on the area column. Ids held as numbers in both
    frames match by value, whatever their types (7, 7.0 and a decimal 7.00 are one area;
    2**53 + 1 and the float 2**53 are two); a text id matches by its text, with blanks and
    leading zeros removed ("007" and 7 are one area). Results are labelled with the
    population's ids.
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

    def eblup(
        self,
        y: str,
        x: str | Feature | Sequence[str | Feature],
        area: str | Feature | RE,
        pop_data: pl.DataFrame | pl.LazyFrame,
        pop_size: str | None = None,
        method: Literal["reml", "ml"] = "reml",
        intercept: bool = True,
        mse: Literal["analytical", "bootstrap"] = "analytical",
        n_reps: int = 1000,
        drop_nulls: bool = False,
        rstate: int | RandomState | None = None,
        tol: float = 0.0001,
        max_iter: int = 100,
    ) -> SAEResults:
        """Empirical Best Linear Unbiased Predictor (EBLUP) for Unit-Level Models (BHF).

        Fits y_ij = x_ij'beta + u_i + e_ij to the sample by REML or ML and predicts the mean of
        every area of ``pop_data``: x_bar_i'beta + gamma_i (y_bar_i - x_bar_si'beta) with
        gamma_i = sigma_u^2 / (sigma_u^2 + sigma_e^2 / n_i), the synthetic x_bar_i'beta where
        the area has no sample. ``pop_data`` holds either the population units (the covariate
        means and sizes are taken per area) or, with ``pop_size``, one row per area with the
        covariate means under the design column names and the area size in column ``pop_size``.
        The MSE is the Prasad-Rao approximation g1 + g2 + 2 g3 ("analytical") or a parametric
        bootstrap with ``n_reps`` replicates ("bootstrap", seeded by ``rstate``).
        """
        area_col = _area_column(area)
        roles = ((y, "the outcome (y)"), (area_col, "the area (area)"),
                 (pop_size or None, "the population sizes (pop_size)"))
        terms = checked_roles(roles, x)
        feature_exprs, feature_names = design_columns(terms, self._data, [c for c, _ in roles if c is not None])
        method = options.normalize(method, options.METHOD, "method")
        mse_type = options.normalize(mse, options.MSE, "mse")
        if mse_type == "bootstrap" and not (_is_int(n_reps) and 1 <= n_reps <= _MAX_COUNT):
            # A bootstrap without replicates has no MSE to report; checked before anything is fitted.
            raise ValueError(
                f"n_reps must be a positive integer (at most {_MAX_COUNT}) for the bootstrap MSE, got {n_reps!r}"
            )
        if not isinstance(pop_data, (pl.DataFrame, pl.LazyFrame)):
            raise TypeError(_POP_TYPE_MESSAGE)
        if not feature_names and not intercept:
            raise ModelError(
                title="No design columns",
                detail="The model has neither covariates nor an intercept; pass covariates in x or intercept=True.",
            )

        # ---- sample --------------------------------------------------------------------------
        area_types = _area_types(self._data, pop_data, area_col)
        by_value = _ids_by_value(*area_types)
        df_sample = _collect_sample(self._data, area_col, y, feature_exprs, drop_nulls, "Missing columns", by_value)
        if df_sample.height == 0:
            raise ModelError(title="Empty dataset", detail="Dataset empty after dropping nulls.")
        smp = _sample_arrays(df_sample, area_col, y, feature_names, drop_nulls)
        y_vec, X_raw, codes, unique_areas = smp.y, smp.X, smp.codes, smp.areas
        n, n_areas = y_vec.size, unique_areas.size

        if intercept:
            X_mat_raw = np.column_stack([np.ones(n), X_raw])
            final_feature_names = ["Intercept", *feature_names]
        else:
            X_mat_raw = X_raw
            final_feature_names = list(feature_names)
        p = X_mat_raw.shape[1]
        _require_observations(n, p)

        # ---- fit on the standardised scale ------------------------------------------------------
        # The optimiser sees y and the covariates with unit standard deviation. They are centred
        # only with an intercept: without one, centring would fit a different model (the means
        # would act as a hidden intercept) from the one evaluated below.
        y_mean = float(np.mean(y_vec)) if intercept else 0.0
        y_std = float(np.std(y_vec))
        if y_std == 0.0:
            y_std = 1.0
        y_scaled = (y_vec - y_mean) / y_std
        X_means = X_raw.mean(axis=0) if intercept else np.zeros(X_raw.shape[1])
        X_stds = X_raw.std(axis=0)
        X_stds[X_stds == 0.0] = 1.0
        X_scaled_raw = (X_raw - X_means) / X_stds
        X_mat_scaled = np.column_stack([np.ones(n), X_scaled_raw]) if intercept else X_scaled_raw

        init_params = _ols_start(X_mat_scaled, y_scaled)
        fit = fit_lmm_reml if method == "REML" else fit_lmm_ml
        opt = fit(init_params, X_mat_scaled, y_scaled, codes, n_areas, tol=tol, max_iter=max_iter)
        if not bool(opt.success):
            raise ModelError(title="Optimization failed", detail=_NOT_CONVERGED)

        log_sd = np.asarray(opt.params, dtype=np.float64)[-2:]
        se = float(np.exp(log_sd[0])) * y_std
        su = float(np.exp(log_sd[1])) * y_std
        neg_2_ll, beta_hat, beta_cov = evaluate_lmm_stats(
            np.log([se, su]), X_mat_raw, y_vec, codes, n_areas, method=method
        )
        beta_hat = np.asarray(beta_hat, dtype=np.float64)
        beta_cov = np.asarray(beta_cov, dtype=np.float64)
        beta_se = np.sqrt(np.diag(beta_cov))

        # ---- population: one row per area, joined with the sample's area summaries -------------
        pop = _eblup_population(pop_data, pop_size, area_col, feature_names, smp, drop_nulls, by_value)
        _warn_if_no_sampled_area(smp.areas, pop.areas, area_col, *area_types)
        n_pop_areas = pop.areas.size
        area_label = _label_map(pop.labels, _ID)
        # Only the bootstrap of a finite population reads the sampling fraction n_i / N_i.
        if mse_type == "bootstrap" and not pop.sizes_unknown and np.any(pop.n_i > pop.N_i):
            short = np.flatnonzero(pop.n_i > pop.N_i)
            log.warning(
                "%d population area(s) have fewer population units than sample units (N_i < n_i), "
                "for example area %s with N_i = %g and n_i = %d; their sampling fraction is taken as 1.",
                short.size,
                area_label[pop.areas[short[0]]],
                pop.N_i[short[0]],
                pop.n_i[short[0]],
            )

        # ---- EBLUP ----------------------------------------------------------------------------
        # gamma_i = su^2 / (su^2 + se^2 / n_i), 0 without sample; u_i = gamma_i (y_bar_i - x_bar_si'beta)
        n_i = pop.n_i.astype(np.float64)
        with np.errstate(divide="ignore", invalid="ignore"):
            gamma_i = su**2 / (su**2 + se**2 / np.maximum(n_i, 1.0))
        gamma_i = np.where(n_i > 0, gamma_i, 0.0)
        X_pop_means = pop.X_pop_means
        X_smp_means = pop.X_smp_means
        if intercept:
            X_pop_means = np.column_stack([np.ones(n_pop_areas), X_pop_means])
            X_smp_means = np.column_stack([np.ones(n_pop_areas), X_smp_means])
        u_hat = gamma_i * (pop.y_bar_s - X_smp_means @ beta_hat)
        eblup_est = X_pop_means @ beta_hat + u_hat

        # ---- MSE ------------------------------------------------------------------------------
        if mse_type == "bootstrap":
            log.info(f"Computing Parametric Bootstrap MSE (BHF) with {n_reps} reps...")
            rng_key = _core.prng_key(_seed(rstate))
            # Every sampled area, in sorted id order, with its population row (-1 when it is not in
            # the population: it enters every refit, as it entered the fit, and is not predicted).
            X_smp_padded, mask_smp = _pad_sample(X_mat_raw, codes, smp.counts)
            mse_est = mse_bootstrap_bhf(
                rng_key,
                n_reps,
                X_smp_padded,
                mask_smp,
                X_pop_means,
                pop.N_i_for_boot,
                _positions(pop.areas, unique_areas),
                beta_hat,
                su,
                se,
                progress_bar=False,
                has_intercept=intercept,
            )
        else:
            log.info("Computing Analytical MSE (Prasad-Rao)...")
            var_cov = _variance_component_cov(opt.hessian_inv, se**2, su**2, n, p, n_areas)
            # g2 = x_i' Cov(beta) x_i with x_i = Xbar_i - gamma_i xbar_i, taken in the coordinates
            # of the standardised design: there both means are centred before they are combined,
            # so a covariate's offset (a time stamp, a year) cannot cancel its digits away; the
            # quadratic form is the same number.
            _, _, cov_std = evaluate_lmm_stats(np.log([se, su]), X_mat_scaled, y_vec, codes, n_areas, method=method)
            X_pop_std = (pop.X_pop_means - X_means) / X_stds
            X_smp_std = (pop.X_smp_means - X_means) / X_stds
            if intercept:
                X_pop_std = np.column_stack([np.ones(n_pop_areas), X_pop_std])
                X_smp_std = np.column_stack([np.ones(n_pop_areas), X_smp_std])
            mse_est = analytical_mse_bhf(
                su**2, se**2, cov_std, X_pop_std, n_i, var_cov_params=var_cov, X_smp_means=X_smp_std
            )
        mse_est = np.asarray(mse_est, dtype=np.float64)

        # ---- records --------------------------------------------------------------------------
        predictions = _prediction_rows(pop.areas, area_label, {"Mean": eblup_est}, {"Mean": mse_est}, ["Mean"])

        stats = _fit_stats(method, n, beta_hat.size, n_pop_areas, su, se, neg_2_ll)
        return SAEResults(
            level="Unit Level",
            y=y,
            model_type=f"BHF (EBLUP) - MSE: {mse_type.title()}",
            stats=stats,
            fixed_effects=_fixed_effects(final_feature_names, beta_hat, beta_se),
            random_effects=RandomEffect("Area", "Normal", float(su), 0.0),
            prediction=sort_predictions(predictions),
            _area_dtype=pop.labels.schema[_LABEL],
        )


    def ebp(
        self,
        y: str,
        *,
        x: str | Feature | Sequence[str | Feature],
        area: str | Feature | RE,
        pop_data: pl.DataFrame | pl.LazyFrame,
        transformation: Literal["boxcox", "log", "none"] = "boxcox",
        boxcox_param: float | None = None,
        boxcox_bounds: tuple[float, float] = (-2.0, 2.0),
        transform_shift: float = 0.0,
        indicators: Indicator | str | Callable | Sequence[Indicator | str | Callable] = (
            Indicator.POVERTY_HEADCOUNT,
            Indicator.POVERTY_GAP,
        ),
        threshold: float | Callable,
        n_mc: int = 200,
        n_reps: int = 100,
        drop_nulls: bool = False,
        rstate: int | RandomState | None = None,
        max_iter: int = 100,
        tol: float = 0.0001,
    ) -> SAEResults:
        """Empirical Best Predictor (Molina-Rao) of poverty and inequality indicators by area.

        The nested-error model is fitted by REML to the transformed outcome T(y + transform_shift)
        (Box-Cox with lambda estimated by profile likelihood unless ``boxcox_param`` is given,
        log, or none). For every area of ``pop_data`` (one row per population unit) ``n_mc``
        populations are drawn from the conditional distribution given the sample, transformed
        back, and each indicator is averaged over them; the MSE is a parametric bootstrap with
        ``n_reps`` replicates (none for ``n_reps=0``). ``threshold`` is the poverty line on the
        outcome's scale, or a function of the sample outcomes that returns it. Indicators:
        "mean", "median", "headcount" (fgt0), "gap" (fgt1), "severity" (fgt2), "gini", "qsr",
        or functions f(y, mask, N_i, threshold) on padded per-area arrays returning one value per
        area. Unbounded indicators (mean, median, quintile share ratio, custom ones) of a Box-Cox
        or log model can be driven by a few extreme back-transformed draws; a warning names the
        indicators whose estimates exceed ten times the largest sample outcome.
        """
        model = self._ebp_model(
            y, x, area, pop_data, transformation, boxcox_param, boxcox_bounds, transform_shift, indicators,
            threshold, n_mc, n_reps, drop_nulls, max_iter, tol, INDICATOR_REGISTRY,
        )
        return _ebp_results(model, y, n_mc, n_reps, rstate)

    def _ebp_model(self, y, x, area, pop_data, transformation, boxcox_param, boxcox_bounds, transform_shift,
                   indicators, threshold, n_mc, n_reps, drop_nulls, max_iter, tol, registry) -> _EbpModel:
        """Options, indicators, sample, transformation, REML fit and the population by area."""
        area_col = _area_column(area)
        transformation = options.normalize(transformation, options.TRANSFORMATION, "transformation")
        terms = checked_roles(((y, "the outcome (y)"), (area_col, "the area (area)")), x)
        feature_exprs, _ = design_columns(terms, self._data, [area_col, y])
        names, fns = _checked_indicators(indicators, registry)
        # Both counts are checked here, before anything is fitted or simulated.
        if not (_is_int(n_mc) and 1 <= n_mc <= _MAX_COUNT):
            raise ValueError(
                f"n_mc must be a positive integer (at most {_MAX_COUNT}; Monte Carlo populations per area), "
                f"got {n_mc!r}"
            )
        if not (_is_int(n_reps) and n_reps <= _MAX_COUNT):
            raise ValueError(
                f"n_reps must be an integer (at most {_MAX_COUNT}; bootstrap replicates, 0 for no MSE), got {n_reps!r}"
            )
        if not isinstance(pop_data, (pl.DataFrame, pl.LazyFrame)):
            raise TypeError(_POP_TYPE_MESSAGE_EBP)
        _check_transformation_args(transform_shift, boxcox_param, boxcox_bounds)

        # ---- sample ----------------------------------------------------------------------------
        area_types = _area_types(self._data, pop_data, area_col)
        by_value = _ids_by_value(*area_types)
        df_sample = _collect_sample(
            self._data, area_col, y, feature_exprs, drop_nulls, "Missing Sample Columns", by_value
        )
        if df_sample.height == 0:
            raise ModelError(title="Empty Dataset", detail="Sample data is empty after dropping nulls.")
        feature_names = [c for c in df_sample.columns if c not in (area_col, y)]
        smp = _sample_arrays(df_sample, area_col, y, feature_names, drop_nulls)
        y_vec, X_raw, codes, m = smp.y, smp.X, smp.codes, smp.areas.size
        n, p = y_vec.size, len(feature_names)
        _require_observations(n, p + 1)
        # The threshold function gets its own copy: nothing it does to its argument (sorting it
        # in place, say) may reach the outcomes being fitted.
        z_val = _poverty_line(threshold, y_vec.copy(), fns, registry, y)

        # ---- transformation --------------------------------------------------------------------
        y_shifted = y_vec + transform_shift
        if transformation in ("boxcox", "log"):
            n_bad = int(np.sum(y_shifted <= 0))
            if n_bad:
                raise ModelError(
                    title="Non-positive outcome under log/Box-Cox",
                    detail=f"{n_bad} value(s) of '{y}' are <= 0 after transform_shift={transform_shift}. The "
                    f"'{transformation}' transformation needs a strictly positive outcome; raise "
                    "transform_shift or use transformation='none'.",
                )
        _require_variation(y_shifted, y)
        est_lambda = boxcox_param
        if transformation == "boxcox" and boxcox_param is None:
            X_est_s = np.column_stack([np.ones(n), (X_raw - X_raw.mean(axis=0)) / (X_raw.std(axis=0) + 1e-06)])
            try:
                est_lambda = estimate_boxcox_lambda(X_est_s, y_shifted, codes, m, interval=boxcox_bounds)
            except BoxCoxLambdaError:
                lo, hi = boxcox_bounds
                raise ModelError(
                    title="Transformation failed",
                    detail=f"The REML fit did not converge for any trial lambda in [{lo}, {hi}], so no Box-Cox "
                    f"lambda of '{y}' is supported by the data; fix lambda with boxcox_param, move "
                    "boxcox_bounds, or use transformation='log' or 'none'.",
                )
        if est_lambda is None:
            est_lambda = 0.0
        unit = _SimulationUnit(transformation, est_lambda, y_shifted)
        if transformation == "boxcox":
            # Fitted to T(y / c), in the simulation's units: T(y) of an outcome in small or large
            # units is -1 / lambda plus a spread that double precision no longer holds (see
            # _SimulationUnit). y_shifted is positive (checked above): transformed as it is, without
            # the floor at 1e-06 that keeps a zero income finite.
            y_fit_trans = np.asarray(boxcox_transform_positive(unit.fit_outcome(y_shifted), est_lambda),
                                     dtype=np.float64)
        elif transformation == "log":
            y_fit_trans = np.log(y_shifted)
        else:
            y_fit_trans = y_shifted
        if not np.all(np.isfinite(y_fit_trans)):
            raise ModelError(
                title="Transformation failed",
                detail=f"The {transformation} transformation with lambda {est_lambda} gives "
                f"{int(np.sum(~np.isfinite(y_fit_trans)))} non-finite value(s) of '{y}'; choose another lambda "
                "or rescale the outcome.",
            )
        _require_variation(y_fit_trans, y)
        _check_line_in_unit(z_val, unit.c, threshold, fns, registry, y)

        # ---- REML fit on the standardised scale ------------------------------------------------
        yt_mean, yt_std = float(np.mean(y_fit_trans)), float(np.std(y_fit_trans))
        y_fit = (y_fit_trans - yt_mean) / (yt_std if yt_std != 0.0 else 1.0)
        X_m, X_s = X_raw.mean(axis=0), X_raw.std(axis=0)
        X_s[X_s == 0.0] = 1.0
        X_fit = np.column_stack([np.ones(n), (X_raw - X_m) / X_s])
        opt = fit_lmm_reml(np.array([-0.5, -0.5]), X_fit, y_fit, codes, m, tol=tol, max_iter=max_iter)
        if not bool(opt.success):
            raise ModelError(title="Optimization failed", detail=_NOT_CONVERGED)
        log_sd = np.asarray(opt.params, dtype=np.float64)[-2:]
        fit = _Fit()
        fit.y_trans = y_fit_trans
        fit.sigma_e = float(np.exp(log_sd[0])) * yt_std
        fit.sigma_u = float(np.exp(log_sd[1])) * yt_std
        X_model = np.column_stack([np.ones(n), X_raw])
        neg_2_ll, beta_hat, beta_cov = evaluate_lmm_stats(
            np.log([fit.sigma_e, fit.sigma_u]), X_model, y_fit_trans, codes, m, method="REML"
        )
        fit.beta = np.asarray(beta_hat, dtype=np.float64)
        fit.beta_se = np.sqrt(np.diag(np.asarray(beta_cov, dtype=np.float64)))
        fit.neg_2_ll = float(neg_2_ll)

        # ---- population: covariate rows sorted by area (ragged, never padded) --------------------
        _same_level_types(terms, self._data, pop_data)
        pop = _ebp_population(pop_data, area_col, feature_exprs, feature_names, drop_nulls, by_value)
        _warn_if_no_sampled_area(smp.areas, pop.areas, area_col, *area_types)

        model = _EbpModel()
        model.transformation, model.transform_shift, model.est_lambda = transformation, transform_shift, est_lambda
        model.indicators = list(indicators) if isinstance(indicators, (list, tuple)) else [indicators]
        model.names, model.fns, model.z_val = names, tuple(fns), z_val
        model.area_col, model.feature_names, model.df_sample = area_col, feature_names, df_sample
        model.y_vec, model.X_model, model.codes = y_vec, X_model, codes
        model.sample_areas, model.sample_counts = smp.areas, smp.counts
        # The fit as it is reported: the model of T(y), in the caller's units.
        model.fit = fit
        reported = unit.reported(fit, n, X_model.shape[1])
        model.y_trans, model.beta_hat, model.beta_se = reported.y_trans, reported.beta, reported.beta_se
        model.sigma_e, model.sigma_u, model.neg_2_ll = reported.sigma_e, reported.sigma_u, reported.neg_2_ll
        model.pop = pop
        model.unit = unit
        return model


# ---- area identifiers ---------------------------------------------------------------------------


def _standardize_area_col(lf: pl.LazyFrame, col: str, by_value: bool = False) -> pl.LazyFrame:
    """Area identifiers as comparable text: 7, 7.0, "007" and " 7 " all become "7"; NaN in a
    float column is a missing identifier, like null.

    With `by_value` (the two frames hold their ids as numbers of different types) a numeric
    column is written as its value instead (`_value_text`), so that equal numbers give equal
    texts whatever their type: the printed forms differ ("7.00" for a decimal, "1e+16" for a
    float).
    """
    dtype = lf.collect_schema()[col]
    source = pl.col(col)
    if dtype.is_float():
        source = source.fill_nan(None)
    if by_value and _is_number_type(dtype):
        expr = _value_text(source, dtype)
    else:
        expr = (
            source
            .cast(pl.Utf8)
            .str.strip_chars()
            .str.replace(r"\.0$", "")
            .str.replace(r"^0+(\d)", "${1}")
        )
    return lf.with_columns(expr.alias(col))


def _is_number_type(dtype) -> bool:
    """Integers, floats and decimals (not booleans, texts or an all-null column)."""
    return dtype is not None and (dtype.is_integer() or dtype.is_float() or dtype.is_decimal())


def _value_text(source: pl.Expr, dtype) -> pl.Expr:
    """A number as the plain decimal text of its value: an integer as it prints; a decimal
    without trailing fraction zeros ("7.00" -> "7", "0.50" -> "0.5"); a float with an integral
    value as that exact integer (1e16 -> "10000000000000000", -0.0 -> "0"; through Int128, so
    exact to 1.7e38, past the range of any integer or decimal id), and any other float as the
    shortest decimal that reads back as it, written out ("1.5e-20" -> "0.000000000000000000015").
    Integers and decimals therefore compare exactly, and a float equals the integer it holds
    exactly (2^53 never equals 2^53 + 1) or the decimal it prints as (0.1 and 0.10)."""
    text = source.cast(pl.Utf8)
    if dtype.is_integer():
        return text
    if dtype.is_decimal():
        return text.str.replace(r"0+$", "").str.replace(r"\.$", "") if (dtype.scale or 0) > 0 else text
    whole = source.cast(pl.Int128, strict=False)
    integral = source.is_finite() & (source.floor() == source) & whole.is_not_null()
    # Only a value below 1e-4 or so prints with an exponent once it is not integral: "d.ddde-k".
    exponent = text.str.extract(r"e-(\d+)$").cast(pl.Int64)
    digits = text.str.replace(r"^-?(\d)\.?(\d*)e-\d+$", "${1}${2}")
    written_out = pl.concat_str(
        [pl.when(source < 0).then(pl.lit("-0.")).otherwise(pl.lit("0.")),
         digits.str.zfill(digits.str.len_chars() + exponent - 1)]
    )
    return (
        pl.when(integral).then(whole.cast(pl.Utf8))
        .when(exponent.is_not_null()).then(written_out)
        .otherwise(text)
    )


def _ids_by_value(smp_type, pop_type) -> bool:
    """Whether the two frames' area ids are compared by value: both are numbers, of different
    types. Ids of one type keep their printed form (where equal values print alike) and text
    ids are compared as texts, also against numbers ("007" matches 7)."""
    return _is_number_type(smp_type) and _is_number_type(pop_type) and smp_type != pop_type


def _area_types(sample: pl.LazyFrame, pop_data, area_col: str) -> tuple:
    """The data types of the area column in the sample and in pop_data; None where the frame
    has no such column (the queries that read it report that, as they do any error of the
    frame itself)."""
    types = []
    for frame in (sample, pop_data.lazy()):
        try:
            types.append(frame.collect_schema().get(area_col))
        except pl.exceptions.PolarsError:
            types.append(None)
    return tuple(types)


def _warn_if_no_sampled_area(sample_areas, pop_areas, area_col, smp_type, pop_type) -> None:
    """A WARNING when none of the sampled areas is in the population: every estimate is then the
    synthetic regression prediction, which is rarely what was meant."""
    if sample_areas.size and not np.any(_positions(pop_areas, sample_areas) >= 0):
        log.warning(
            f"None of the {sample_areas.size} sample areas were found in the population data: the area "
            f"column '{area_col}' holds {smp_type} ids in the sample and {pop_type} ids in pop_data. Every "
            "estimate is synthetic (no area borrows strength from its own sample); check that the two "
            "frames use the same area ids."
        )


def _area_labels(lf: pl.LazyFrame, col: str, by_value: bool = False) -> pl.LazyFrame:
    """One row per standardised identifier with the caller's own (smallest) raw value."""
    labels = (
        lf.select(pl.col(col).unique().sort(nulls_last=False))
        .with_columns(pl.col(col).alias(_LABEL))
    )
    return _standardize_area_col(labels, col, by_value).unique(subset=[col], keep="first", maintain_order=True)


def _label_map(labels: pl.DataFrame, col: str) -> dict:
    return dict(zip(labels[col].to_list(), labels[_LABEL].to_list()))


# ---- shared steps of eblup and ebp ----------------------------------------------------------------


def _area_column(area) -> str:
    return area.name if hasattr(area, "name") else str(area)


def _is_int(value) -> bool:
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def _seed(rstate) -> int:
    """The integer seed of a call: drawn from NumPy's global generator for None, the integer
    itself (booleans included), else the sibling package's conversion."""
    if rstate is None:
        return int(np.random.randint(0, _SEED_BOUND))
    if isinstance(rstate, int):
        return int(rstate)
    return seed_from_random_state(rstate)


def _collect_sample(lf, area_col, y, feature_exprs, drop_nulls, missing_title, by_value=False) -> pl.DataFrame:
    """The sample's area id (standardised text), outcome and design columns, sorted by id."""
    try:
        query = _standardize_area_col(lf.select([pl.col(area_col), pl.col(y), *feature_exprs]), area_col, by_value)
        if drop_nulls:
            query = query.drop_nulls()
        return query.sort(area_col, maintain_order=True).collect()
    except ColumnNotFoundError as err:
        # Raised while the library's error is handled, so it stays attached as the context.
        raise ModelError(title=missing_title, detail=str(err))


def _missing_area_ids(count: int, area_col: str, frame: str) -> ModelError:
    return ModelError(
        title="Missing area identifiers",
        detail=f"{count} row(s) of {frame} have no value in the area column '{area_col}'; "
        "remove them or pass drop_nulls=True.",
    )


class _Sample:
    __slots__ = ("y", "X", "codes", "areas", "counts")

    def __init__(self, y, X, codes, areas, counts):
        self.y, self.X, self.codes, self.areas, self.counts = y, X, codes, areas, counts


def _sample_arrays(df: pl.DataFrame, area_col: str, y: str, feature_names: list, drop_nulls: bool) -> _Sample:
    """Outcome, design and area codes of the collected sample, with its checks.

    Area codes run 0 .. m-1 in the ascending text order of the ids (the frame is sorted).
    """
    nulls = df.get_column(area_col).null_count()
    if nulls:
        raise _missing_area_ids(nulls, area_col, "the sample")
    numeric_columns(df, [y, *feature_names])
    y_vec = np.ascontiguousarray(df.get_column(y).cast(pl.Float64).to_numpy(), dtype=np.float64)
    X = _matrix(df, feature_names)
    if np.isnan(y_vec).any() or np.isnan(X).any():
        raise _missing_values(df, [y, *feature_names], drop_nulls)
    for name, values in [(y, y_vec), *((c, X[:, j]) for j, c in enumerate(feature_names))]:
        if not np.isfinite(values).all():
            raise ModelError(
                title="Input data contains non-finite values",
                detail=f"Column '{name}' holds {int(np.sum(~np.isfinite(values)))} infinite value(s); "
                "remove or recode them before fitting.",
            )
    ids = df.get_column(area_col)
    codes = ids.rle_id().to_numpy().astype(np.int64)
    runs = ids.rle()
    areas = runs.struct.field("value").to_numpy().astype(str)
    counts = runs.struct.field("len").to_numpy().astype(np.int64)
    return _Sample(y_vec, X, codes, areas, counts)


def _missing_values(df: pl.DataFrame, names: list, drop_nulls: bool) -> ModelError:
    """The error for the first of the columns `names` of `df` that holds nulls or NaN: the
    column, how many of each, and what removes them. drop_nulls removes nulls only (with it set
    none are left); a NaN is a floating-point value and has to be removed, or made a null, by
    the caller."""
    for name in names:
        column = df.get_column(name)
        nulls = column.null_count()
        nans = int(column.is_nan().sum()) if column.dtype.is_float() else 0
        if nulls or nans:
            break
    else:  # not reached: the caller found a NaN in the arrays of these columns
        return ModelError(title="Input data contains NaNs", detail="The outcome or a covariate has missing values.")
    counts = " and ".join(f"{k} {kind}" for k, kind in ((nulls, "null"), (nans, "NaN")) if k)
    if not nans:
        advice = "remove those rows or pass drop_nulls=True."
    else:
        advice = (
            "drop_nulls removes nulls only, not NaN (a floating-point value); remove those rows, or make the "
            f"NaN values nulls (pl.col('{name}').fill_nan(None))"
        ) + ("." if drop_nulls else " and pass drop_nulls=True.")
    return ModelError(title="Input data contains NaNs", detail=f"Column '{name}' has {counts} value(s); {advice}")


def _population_advice(drop_nulls: bool) -> str:
    """What removes the bad values of a population column: with drop_nulls set, the nulls are
    gone already and what is left are NaN or infinite values."""
    if drop_nulls:
        return "NaN and infinite values are not removed by drop_nulls: clean the population."
    return "clean the population or pass drop_nulls=True for nulls."


def _require_observations(n: int, p: int) -> None:
    if n <= p:
        raise ModelError(
            title="Too few observations",
            detail=f"{n} sample unit(s) cannot identify {p} fixed effect(s) and the two variance "
            f"components; at least {p + 1} units are needed.",
        )


def _ols_start(X, y) -> np.ndarray:
    """[log s, log s] with s half the residual standard deviation of least squares (at least 0.001)."""
    try:
        beta, *_ = np.linalg.lstsq(X, y, rcond=None)
        resid = y - X @ beta
        init_sigma = 0.5 * math.sqrt(float(np.var(resid)))
        value = math.log(max(init_sigma, 0.001))
        if not math.isfinite(value):
            raise ValueError("non-finite start")
        return np.array([value, value])
    except Exception:
        return np.array([-0.5, -0.5])


def _variance_component_cov(hessian_inv, se2, su2, n, p, m) -> np.ndarray:
    """Covariance of the estimates of (sigma_e^2, sigma_u^2), for the g3 term of the analytical MSE.

    The fit gives the inverse information of theta = (log sigma_e, log sigma_u); since
    d sigma^2 / d log sigma = 2 sigma^2, the delta method gives J C J with J = diag(2 se2, 2 su2).
    theta differs from its standardised-scale value by a constant, so C holds on the raw scale.
    When C is not a usable covariance (not finite, not positive definite, or the fit's 1e-6 I
    stand-in for a Hessian it could not invert) the large-sample approximation
    diag(2 se2^2 / (n - p), 2 su2^2 / m) is used instead.

    The information matrix is preferred to that approximation because it is the better MSE: in a
    Monte Carlo study with the true model known (5,000 samples per design; the cornsoybean design,
    8 areas x 6 units, 30 x 5 and 60 x 20) the mean reported MSE over the true MSE was 1.02, 1.08,
    1.00 and 1.00 with it, and 0.86, 0.79, 0.90 and 0.98 with the form 2 sigma^4 / m (the
    approximation above), which understates the MSE of small designs.
    """
    C = np.asarray(hessian_inv, dtype=np.float64)[-2:, -2:]
    usable = bool(np.all(np.isfinite(C))) and not np.array_equal(C, 1e-6 * np.eye(2))
    if usable:
        C = 0.5 * (C + C.T)
        usable = C[0, 0] > 0 and C[1, 1] > 0 and np.linalg.det(C) > 0
    if usable:
        J = np.diag([2.0 * se2, 2.0 * su2])
        cov = J @ C @ J
        if np.all(np.isfinite(cov)):
            return cov
    return np.array([[2.0 * se2**2 / (n - p), 0.0], [0.0, 2.0 * su2**2 / m]])


def _pad_sample(X_mat, codes, counts):
    """Padded (m, n_max, p) design and (m, n_max) mask of every sampled area.

    Rows are scattered by (area, rank within area): the sample is sorted by area, so a unit's
    rank is its row minus the first row of its area.
    """
    first = np.concatenate([[0], np.cumsum(counts)[:-1]])
    rank = np.arange(codes.size) - first[codes]
    width = int(counts.max()) if counts.size else 0
    X_pad = np.zeros((counts.size, width, X_mat.shape[1]))
    mask = np.zeros((counts.size, width))
    X_pad[codes, rank] = X_mat
    mask[codes, rank] = 1.0
    return X_pad, mask


class _EblupPopulation:
    __slots__ = ("areas", "labels", "N_i", "N_i_for_boot", "sizes_unknown", "n_i", "y_bar_s", "X_pop_means",
                 "X_smp_means")


def _eblup_population(pop_data, pop_size, area_col, feature_names, smp, drop_nulls, by_value=False):
    """Population reduced to one row per area, with the sample's area summaries; per-area arrays
    in ascending id order.

    Polars selects and checks the rows; the area ids are standardised once per distinct raw value
    and every row is given its area's code; the per-area sums are taken by the core in a fixed
    order (a data frame library's parallel partial aggregates would change the last bits of the
    means, and with them the MSEs, from one call to the next).
    """
    size_col = pop_size if pop_size else None
    pop_lazy = pop_data.lazy()
    # Working names: the id, the design columns by position and the size.
    pop_names = [f"_kem_sae_x_{j}" for j in range(len(feature_names))]
    columns = [(area_col, _ID), *zip(feature_names, pop_names), *([(size_col, _SIZE)] if size_col else [])]
    try:
        selected = pop_lazy.select([pl.col(c).alias(w) for c, w in columns])
        schema = selected.collect_schema()
        numeric_columns(pl.DataFrame(schema={c: schema[w] for c, w in columns[1:]}), [c for c, _ in columns[1:]])
        if schema[_ID].is_float():
            selected = selected.with_columns(pl.col(_ID).fill_nan(None))  # a NaN id is a missing id
        lf_pop = (selected.drop_nulls() if drop_nulls else selected).with_columns(
            [pl.col(w).cast(pl.Float64) for _, w in columns[1:]])
        checks = lf_pop.select(
            pl.len().alias("rows"),
            pl.col(_ID).null_count().alias("area_nulls"),
            *[(~pl.col(w).is_finite().fill_null(False)).sum().alias(f"bad_{j}") for j, w in enumerate(pop_names)],
        )
        # Each distinct raw id with its standardised text.
        raw_ids = _standardize_area_col(
            lf_pop.select(pl.col(_ID).unique()).with_columns(pl.col(_ID).alias(_RAW)), _ID, by_value)
        labels = _area_labels(pop_lazy.select(pl.col(area_col).alias(_ID)), _ID, by_value)
        df_pop, df_checks, raw_ids, labels = pl.collect_all([lf_pop, checks, raw_ids, labels])
    except ColumnNotFoundError as err:
        raise ModelError(title="Missing Population Columns", detail=str(err))

    rows = int(df_checks["rows"][0])
    if rows == 0:
        raise ModelError(
            title="Empty population data",
            detail="pop_data has no rows" + (" left after dropping nulls." if drop_nulls else "."),
        )
    if df_checks["area_nulls"][0]:
        raise _missing_area_ids(int(df_checks["area_nulls"][0]), area_col, "pop_data")
    for j, c in enumerate(feature_names):
        if df_checks[f"bad_{j}"][0]:
            raise ModelError(
                title="Population data contains NaNs",
                detail=f"Column '{c}' of pop_data holds {int(df_checks[f'bad_{j}'][0])} missing or non-finite "
                f"value(s); {_population_advice(drop_nulls)}",
            )

    out = _EblupPopulation()
    std_ids = raw_ids.get_column(_ID).to_numpy().astype(str)
    out.areas = np.unique(std_ids)
    out.labels = labels
    n_pop_areas = out.areas.size
    # Area code of every row: through its raw id (two raw ids may share one standardised id).
    codes = df_pop.get_column(_ID).replace_strict(
        raw_ids.get_column(_RAW), np.searchsorted(out.areas, std_ids), return_dtype=pl.Int64).to_numpy()
    counts = np.bincount(codes, minlength=n_pop_areas).astype(np.float64)
    sums = np.column_stack([area_sums(df_pop.get_column(w).to_numpy().reshape(-1, 1), codes, n_pop_areas)[1]
                            for w in pop_names]) if pop_names else np.empty((n_pop_areas, 0))
    if size_col:
        if rows > n_pop_areas:
            raise ModelError(
                title="Population data not aggregated",
                detail=f"pop_size={pop_size!r} expects one row per area with the area's covariate means, "
                f"but pop_data has {rows} rows for {n_pop_areas} areas. Aggregate it first, or drop "
                "pop_size to pass unit-level microdata.",
            )
        sizes = np.empty(n_pop_areas)
        sizes[codes] = df_pop.get_column(_SIZE).to_numpy()  # one row per area
        bad = ~(np.isfinite(sizes) & (sizes > 0))
        if bad.any():
            raise ModelError(
                title="Invalid population sizes",
                detail=f"Column '{size_col}' must hold a finite, positive size for every area; "
                f"{int(bad.sum())} area(s) do not, for example area {out.areas[np.flatnonzero(bad)[0]]}.",
            )
        out.N_i = sizes
        out.N_i_for_boot = sizes
        out.sizes_unknown = False
    else:
        out.N_i = counts
        # One row per area without sizes: the rows are area means, the population is taken as
        # infinite (a vector of ones tells the bootstrap so).
        out.sizes_unknown = bool(counts.max() <= 1)
        out.N_i_for_boot = np.ones(n_pop_areas) if out.sizes_unknown else out.N_i
    out.X_pop_means = sums / counts[:, None]

    # The sample's area means (sample codes run over its sorted ids), placed at the population rows.
    s_counts, s_sums = area_sums(np.column_stack([smp.y, smp.X]), smp.codes, smp.areas.size)
    pos = _positions(out.areas, smp.areas)
    hit = pos >= 0
    out.n_i = np.zeros(n_pop_areas, dtype=np.int64)
    out.n_i[pos[hit]] = smp.counts[hit]
    out.y_bar_s = np.zeros(n_pop_areas)
    out.y_bar_s[pos[hit]] = s_sums[hit, 0] / s_counts[hit]
    out.X_smp_means = np.zeros((n_pop_areas, len(feature_names)))
    out.X_smp_means[pos[hit]] = s_sums[hit, 1:] / s_counts[hit, None]
    return out


def _matrix(df: pl.DataFrame, names) -> np.ndarray:
    """The columns `names` as one C-contiguous float64 matrix (rows x names); nulls become NaN."""
    if not names:
        return np.empty((df.height, 0))
    values = df.select([pl.col(n).cast(pl.Float64) for n in names]).to_numpy()
    return np.ascontiguousarray(values, dtype=np.float64)


# ---- ebp: indicators, poverty line, population ------------------------------------------------------


def _checked_indicators(indicators, registry) -> tuple[list, list]:
    """Indicator names and functions, in the caller's order and with repeats.

    One indicator or a list or tuple of them, resolved by `resolve_indicators`; unknown names are
    skipped with a warning. Nothing resolved is an error, and so is one name standing for two
    different functions: the results are keyed by name, so one of them would be silently lost.
    """
    items = list(indicators) if isinstance(indicators, (list, tuple)) else [indicators]
    names, fns, unknown = resolve_indicators(items, registry)
    for ind_str in unknown:
        log.warning(f"Indicator '{ind_str}' not found in registry. Skipping.")
    if not fns:
        raise ValueError("No valid indicators resolved. Please check 'indicators' argument.")
    first = {}
    for name, fn in zip(names, fns):
        if first.setdefault(name, fn) is not fn:
            raise ValueError(
                f"Two different indicator functions are both named {name!r}; results are reported by "
                "name, so give each function its own __name__."
            )
    return names, fns


def _poverty_line(threshold, y_vec, fns, registry, y) -> float:
    """The poverty line: the number given, or the callable's value on the raw sample outcomes.

    It must be finite and within the single-precision range of the simulated outcomes; positive
    (and not below the smallest normal single) only when the poverty gap or severity, which
    divide by it, are requested.
    """
    value = threshold(y_vec) if callable(threshold) else threshold
    z_val = float(value)
    source = _line_source(threshold)
    divides = _divides(fns, registry)
    if not math.isfinite(z_val):
        raise ValueError(f"The poverty line must be a finite number; {z_val!r} was {source}.")
    if divides and z_val <= 0:
        raise ValueError(
            f"The poverty line must be a positive number for the poverty gap and severity; {z_val!r} was {source}."
        )
    if abs(z_val) > _LINE_MAX or (divides and z_val < _LINE_MIN):
        limit = (
            f"whose largest magnitude is {_LINE_MAX:.3g}" if abs(z_val) > _LINE_MAX
            else f"whose smallest normal positive value is {_LINE_MIN:.3g} (the poverty gap and severity divide by it)"
        )
        raise ValueError(
            f"The poverty line {z_val:g} ({source}) is out of range for the outcome '{y}': the simulated outcomes "
            f"and the line are held in single precision, {limit}. Express '{y}' and the line in other units."
        )
    return z_val


def _line_source(threshold) -> str:
    return "returned by the threshold function" if callable(threshold) else "given as threshold"


def _divides(fns, registry) -> bool:
    """Whether a requested indicator divides by the poverty line (the poverty gap or severity)."""
    dividing = [registry.get(i.value) for i in (Indicator.POVERTY_GAP, Indicator.POVERTY_SEVERITY)]
    return any(f is g for f in fns for g in dividing if g is not None)


def _check_line_in_unit(z_val, c, threshold, fns, registry, y) -> None:
    """The simulation holds the line divided by the outcome's unit c in single precision too."""
    z_sim = z_val / c
    if abs(z_sim) > _LINE_MAX or (_divides(fns, registry) and z_sim < _LINE_MIN):
        raise ValueError(
            f"The poverty line {z_val:g} ({_line_source(threshold)}) is out of range for the outcome '{y}': the "
            f"simulated outcomes and the line are held in single precision relative to the outcome's size (about "
            f"{c:.3g}), and the line is {abs(z_sim):.3g} times that. Check the line against the outcome's units."
        )


def _same_level_types(terms, sample: pl.LazyFrame, pop_data) -> None:
    """Refuses a categorical covariate held as text in one frame and as numbers in the other.

    Its levels are read from the sample and matched by value in the population, and a text level
    cannot be compared with a number. A column missing from the population is left to the
    population query, which reports it.
    """
    names = [t.name for t in terms if isinstance(t, Cat)]
    if not names:
        return
    smp_schema, pop_schema = sample.collect_schema(), pop_data.lazy().collect_schema()

    def kind(dtype):
        if dtype == pl.Utf8 or isinstance(dtype, (pl.Categorical, pl.Enum)):
            return "text"
        if dtype.is_numeric() or dtype == pl.Boolean:
            return "numbers"
        return None if dtype == pl.Null else str(dtype.base_type())

    for name in names:
        if name not in pop_schema or name not in smp_schema:
            continue
        a, b = kind(smp_schema[name]), kind(pop_schema[name])
        if a is not None and b is not None and a != b:
            raise ModelError(
                title="Categorical column types differ",
                detail=f"Categorical covariate '{name}' holds {smp_schema[name]} values ({a}) in the sample but "
                f"{pop_schema[name]} values ({b}) in pop_data; its levels are matched by value, so store the "
                "column with one type in both frames (for example cast both to text).",
            )


def _finite_number(value) -> bool:
    return isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, (bool, np.bool_)) \
        and math.isfinite(value)


def _check_transformation_args(transform_shift, boxcox_param, boxcox_bounds) -> None:
    if not _finite_number(transform_shift):
        raise ValueError(f"transform_shift must be a finite number, got {transform_shift!r}")
    if boxcox_param is not None and not _finite_number(boxcox_param):
        raise ValueError(f"boxcox_param must be a finite number or None, got {boxcox_param!r}")
    try:
        lo, hi = boxcox_bounds
        ok = _finite_number(lo) and _finite_number(hi) and lo < hi
    except (TypeError, ValueError):
        ok = False
    if not ok:
        raise ValueError(f"boxcox_bounds must be a pair of finite numbers (low, high) with low < high, "
                         f"got {boxcox_bounds!r}")


def _require_variation(values, y) -> None:
    if values.size and np.all(values == values[0]):
        raise ModelError(
            title="Constant outcome",
            detail=f"The transformed outcome '{y}' takes the single value {float(values[0])!r} in every "
            "sample unit, so the model has no variance to fit.",
        )


class _EbpModel:
    """The fitted EBP model of one call, handed from the fit to the simulation.

    `fit` is the REML fit as it was made, to T(y / fit_c) (see _SimulationUnit), and the
    simulation starts from it; y_trans, beta_hat, beta_se, sigma_u, sigma_e and neg_2_ll are that
    fit as the model of T(y) of the caller's outcome, the one reported.
    """

    __slots__ = ("transformation", "transform_shift", "est_lambda", "indicators", "names", "fns", "z_val",
                 "area_col", "feature_names", "df_sample", "y_vec", "y_trans", "X_model", "codes",
                 "sample_areas", "sample_counts", "sigma_e", "sigma_u", "beta_hat", "beta_se", "neg_2_ll", "pop",
                 "unit", "fit")


class _Fit:
    """A REML fit of the nested-error model to a transformed outcome: the outcome it was fitted
    to, the coefficients with their standard errors, the standard deviations of the area effect
    and the error, the REML -2 log-likelihood without 2 pi."""

    __slots__ = ("y_trans", "beta", "beta_se", "sigma_u", "sigma_e", "neg_2_ll")


class _SimulationUnit:
    """The unit of the outcome in the simulation: c, a power of two near the geometric mean of the
    shifted outcome (1 without a log or Box-Cox transformation).

    The engine draws the transformed outcome in single precision. T(y) of an outcome in small or
    large units sits far from zero relative to its spread (log y of 1e-9 units near -20 with a
    spread of 0.5; a Box-Cox T(y) near -1 / lambda), and single precision would lose digits of
    the spread to that offset. The simulation therefore runs on T(y / c), centred near zero for any
    unit; shift and poverty line are divided by c. Dividing by a power of two is exact, so the
    back-transformed values are those of the outcome divided by c, bit for bit: estimates
    homogeneous of degree one in the outcome (mean, median) are multiplied by c and their MSEs by
    c^2, the shares and ratios (poverty headcount, gap and severity, Gini coefficient, quintile
    share ratio) are unit-free, and a caller's indicator function is called with the outcome and
    the line multiplied back by c.

    With B = c^lambda and A = (B - 1) / lambda (B = 1, A = log c for the logarithm),
    T(y) = B T(y / c) + A: the model of T(y) has the coefficients B beta + A e_0 of the model of
    T(y / c), its effects and standard deviations multiplied by B. Double precision has the same
    trouble as single with a Box-Cox T(y): in small units (large ones for lambda < 0) it is
    -1 / lambda plus digits of the spread that a double does not hold, so a fit to it depends on
    the unit, and fails as a constant outcome once y^lambda is below the rounding of 1. The Box-Cox
    model is therefore fitted to T(y / c) (fit_c = c), the simulation takes that fit as it is,
    and `reported` maps it to the model of T(y) for the caller. A log y keeps its spread in any
    unit (log c only offsets it, and the fit centres the outcome), so the log model is fitted to
    log y (fit_c = 1) as reported, and `beta` moves its intercept by log c for the simulation.

    Attributes: a and b take the fit's scale to the simulation's, T(y / fit_c) = b T(y / c) + a
    (b = 1 and a = 0 for the Box-Cox fit, a = log c for the log fit); report_a and report_b take it
    to the caller's, T(y) = report_b T(y / fit_c) + report_a (B and A for the Box-Cox fit, else
    1 and 0), report_log_b = log report_b = lambda log c.
    """

    def __init__(self, transformation, lmbda, y_shifted):
        self.c, self.fit_c, self.a, self.b = 1.0, 1.0, 0.0, 1.0
        self.report_a, self.report_b, self.report_log_b = 0.0, 1.0, 0.0
        if transformation not in ("boxcox", "log"):
            return
        k = int(round(float(np.mean(np.log2(y_shifted)))))
        c = math.ldexp(1.0, k)
        if transformation == "boxcox" and abs(lmbda) >= 1e-4:
            b = c**lmbda
            a = (b - 1.0) / lmbda
            log_b = lmbda * k * math.log(2.0)
        else:
            b, a, log_b = 1.0, math.log(c), 0.0
        if not (math.isfinite(b) and b > 0.0 and math.isfinite(a)):
            return
        self.c = c
        if transformation == "boxcox":
            self.fit_c = c
            self.report_a, self.report_b, self.report_log_b = a, b, log_b
        else:
            self.a, self.b = a, b

    def fit_outcome(self, y_shifted):
        """The outcome the model is fitted to, in units fit_c (exact: fit_c is a power of two)."""
        return y_shifted / self.fit_c

    def beta(self, beta):
        """The simulation's coefficients from the fit's."""
        out = np.asarray(beta, dtype=np.float64) / self.b
        out[0] = (beta[0] - self.a) / self.b
        return out

    def reported(self, fit: _Fit, n: int, p: int) -> _Fit:
        """The fit as the model of T(y) in the caller's units: with T(y) = B T(y / fit_c) + A the
        outcome, the coefficients, their standard errors and the standard deviations are
        multiplied by B and the intercept gets A added (the design has an intercept); the REML
        likelihood is that of the n - p error contrasts, which the map multiplies by B, so the
        -2 log-likelihood gains 2 (n - p) log B, the Jacobian. The identity for fit_c = 1."""
        if self.fit_c == 1.0:
            return fit
        B, A = self.report_b, self.report_a
        out = _Fit()
        out.y_trans = B * fit.y_trans + A
        out.beta = B * fit.beta
        out.beta[0] += A
        out.beta_se = B * fit.beta_se
        out.sigma_u, out.sigma_e = B * fit.sigma_u, B * fit.sigma_e
        out.neg_2_ll = fit.neg_2_ll + 2.0 * (n - p) * self.report_log_b
        return out


class _InOutcomeUnits:
    """A caller's indicator function, called with the simulated outcome and the poverty line
    multiplied back by the simulation's unit c (exact: c is a power of two). It keeps the
    function's name, and has none when the function has none."""

    def __init__(self, fn, c):
        self.fn, self.c = fn, c
        if hasattr(fn, "__name__"):
            self.__name__ = fn.__name__

    def __call__(self, y, mask, N_i, threshold):
        return self.fn(y * self.c, mask, N_i, threshold * self.c)


class _EbpPopulation:
    """The population as ragged design rows [1, covariates], never padded.

    Areas are numbered by the ascending text order of their ids (`areas`, `counts`). The rows
    are held largest area first (ties in id order), the rows of one area in frame order: the
    k-th area of that order, with global number size_order[k], holds rows
    offsets[k]:offsets[k + 1]. That is the order of the size buckets, so every bucket is one
    contiguous block of rows.
    """

    __slots__ = ("areas", "counts", "size_order", "offsets", "X", "labels")

    def bucket(self, idx):
        """(rows, offsets) of the areas `idx` (global numbers): a slice when they are
        consecutive in size order, else gathered."""
        k = int(np.flatnonzero(self.size_order == idx[0])[0])
        if np.array_equal(self.size_order[k : k + idx.size], idx):
            start, stop = self.offsets[k], self.offsets[k + idx.size]
            return self.X[start:stop], self.offsets[k : k + idx.size + 1] - start
        position = np.empty_like(self.size_order)
        position[self.size_order] = np.arange(self.size_order.size)
        rows, offsets = _gather_areas(self.offsets, position[idx])
        return self.X[rows], offsets


def _ebp_population(pop_data, area_col, feature_exprs, feature_names, drop_nulls, by_value=False) -> _EbpPopulation:
    pop_lazy = pop_data.lazy()
    # Working names only: the id and x_j for design column j.
    work = [f"_kem_sae_x_{j}" for j in range(len(feature_names))]
    try:
        selected = pop_lazy.select([pl.col(area_col).alias(_ID), *(e.alias(w) for e, w in zip(feature_exprs, work))])
        schema = selected.collect_schema()
        numeric_columns(pl.DataFrame(schema={c: schema[w] for c, w in zip(feature_names, work)}), feature_names)
        lf_pop = _standardize_area_col(selected, _ID, by_value)
        if drop_nulls:
            lf_pop = lf_pop.drop_nulls()
        labels = _area_labels(pop_lazy.select(pl.col(area_col).alias(_ID)), _ID, by_value)
        df_pop, labels = pl.collect_all([lf_pop, labels])
    except ColumnNotFoundError as err:
        raise ModelError(
            title="Missing Population Columns",
            detail=f"Population data is missing columns required by the model formula.\nDetails: {err}",
        )
    if df_pop.height == 0:
        raise ModelError(
            title="Empty population data",
            detail="pop_data has no rows" + (" left after dropping nulls." if drop_nulls else "."),
        )
    nulls = df_pop.get_column(_ID).null_count()
    if nulls:
        raise _missing_area_ids(nulls, area_col, "pop_data")

    # Row order: largest area first, ties by id, frame order within an area (a stable sort).
    # Only the permutation is sorted; each column is gathered once into the design matrix, so
    # the population is never copied as a frame.
    by_size = [pl.len().over(_ID), pl.col(_ID)]
    order = df_pop.select(pl.arg_sort_by(by_size, descending=[True, False], maintain_order=True)).to_series()
    order = order.to_numpy().astype(np.intp)
    X = _gathered_design(df_pop, work, order)
    bad = ~np.isfinite(X[:, 1:])
    if bad.any():
        j = int(np.flatnonzero(bad.any(axis=0))[0])
        raise ModelError(
            title="Population data contains NaNs",
            detail=f"Column '{feature_names[j]}' of pop_data holds {int(bad[:, j].sum())} missing or non-finite "
            f"value(s); {_population_advice(drop_nulls)}",
        )
    sizes = df_pop.group_by(_ID).agg(pl.len().alias(_N_POP)).sort([_N_POP, _ID], descending=[True, False])
    size_ids = sizes.get_column(_ID).to_numpy().astype(str)
    size_counts = sizes.get_column(_N_POP).to_numpy().astype(np.int64)
    out = _EbpPopulation()
    out.areas = np.sort(size_ids)
    out.size_order = np.searchsorted(out.areas, size_ids)
    out.counts = np.zeros(size_ids.size, dtype=np.int64)
    out.counts[out.size_order] = size_counts
    out.offsets = np.concatenate([[0], np.cumsum(size_counts)]).astype(np.int64)
    out.X = X
    out.labels = labels
    return out


_ROW_BLOCK = 16384


def _gathered_design(df: pl.DataFrame, names, order) -> np.ndarray:
    """C-contiguous [1, columns `names`] in row order `order`, as float64 (nulls become NaN).

    Filled in blocks of rows, each block's cache lines written by every column before the next
    block, which halves the time of whole-column strided writes; no frame-sized copy is made.
    """
    cols = []
    for name in names:
        series = df.get_column(name)
        if not (series.dtype.is_integer() or series.dtype.is_float()) or series.null_count():
            series = series.cast(pl.Float64)
        cols.append(series.to_numpy())
    X = np.empty((df.height, len(names) + 1))
    X[:, 0] = 1.0
    for r0 in range(0, df.height, _ROW_BLOCK):
        rows = order[r0 : r0 + _ROW_BLOCK]
        block = X[r0 : r0 + _ROW_BLOCK]
        for j, values in enumerate(cols):
            block[:, j + 1] = values[rows]
    return X


def _ebp_results(model: _EbpModel, y, n_mc, n_reps, rstate) -> SAEResults:
    """Monte Carlo EBP of every population area and indicator, bootstrap MSE, records."""
    pop = model.pop
    A = pop.areas.size
    su, se = model.sigma_u, model.sigma_e
    fit = model.fit
    gamma_pop, u_pop, smp_pos = _area_effects(model, fit)
    in_pop = smp_pos >= 0
    unit = model.unit

    sim_key, mse_key = _core.prng_split(_core.prng_key(_seed(rstate)), 2)

    # Monte Carlo per size bucket, on T(y / c) (see _SimulationUnit). Every area draws from the
    # one key through its global index, so the buckets change the work per call, never the draws.
    buckets = [(idx, *pop.bucket(idx)) for idx in size_buckets(pop.counts, _POP_BUCKETS)]
    fns_sim = _sim_indicators(model.fns, unit.c)
    res_sim = [np.zeros(A) for _ in model.fns]
    for idx, X_b, offsets in buckets:
        out = _simulate_ebp_ragged(
            sim_key, n_mc, X_b, offsets, idx, A, unit.beta(fit.beta), u_pop[idx] / unit.b, gamma_pop[idx],
            fit.sigma_u / unit.b, fit.sigma_e / unit.b, model.est_lambda, model.transform_shift / unit.c,
            model.z_val / unit.c, fns_sim, model.transformation,
        )
        for k, values in enumerate(out):
            res_sim[k][idx] = values * (unit.c if _in_outcome_units(model.fns[k]) else 1.0)
    results_map = {name: res_sim[k].copy() for k, name in enumerate(model.names)}

    y_scale = float(np.max(np.abs(model.y_vec)))
    for name, est in results_map.items():
        n_wild = int(np.sum(np.abs(est) > 10.0 * y_scale))
        if y_scale > 0 and n_wild:
            log.warning(
                f"Indicator '{name}': {n_wild} area estimate(s) exceed 10x the largest observed outcome "
                f"(max {float(np.max(np.abs(est))):.3g} vs observed {y_scale:.3g}). The {model.transformation!r} "
                "back-transformation amplifies extreme simulated draws, and unbounded indicators have no "
                "protection against this; their bootstrap MSEs are unreliable too. Consider a bounded "
                "indicator, transformation='log' or 'none', or a larger n_mc. See the 'indicators' note in "
                "UnitLevel.ebp."
            )

    mse_results = {name: np.zeros(A) for name in model.names}
    if n_reps > 0:
        log.info(f"Running bootstrap with {n_reps} reps...")
        m = model.sample_areas.size
        M = int(in_pop.sum())
        if M < m:
            log.warning(
                f"Bootstrap: {m - M} sample areas were not found in the population data. They get no estimate; "
                "their sample units still enter every bootstrap refit."
            )
        boot = _ebp_bootstrap(model, n_mc, n_reps, mse_key, smp_pos)
        for name in model.names:
            if name in boot:
                mse_results[name] = np.array(boot[name], dtype=np.float64)

    area_label = _label_map(pop.labels, _ID)
    predictions = _prediction_rows(pop.areas, area_label, results_map, mse_results, model.names)

    stats = _fit_stats("REML", model.y_vec.size, model.X_model.shape[1], A, su, se, model.neg_2_ll)
    return SAEResults(
        level="Unit Level",
        y=y,
        model_type=f"EBP ({model.transformation})",
        stats=stats,
        fixed_effects=_fixed_effects(["Intercept", *model.feature_names], model.beta_hat, model.beta_se),
        random_effects=RandomEffect("Area", "Normal", float(su), 0.0),
        prediction=sort_predictions(predictions),
        _area_dtype=pop.labels.schema[_LABEL],
    )


def _area_effects(model: _EbpModel, fit: _Fit | None = None):
    """Shrinkage and predicted effect of every population area on the transformed scale of `fit`
    (model.fit, the scale the model was fitted on; by default the reported model of T(y)), and
    each sampled area's population position (-1 when it is not in the population).

    u_i = gamma_i mean_i(y - X beta) with gamma_i = su^2 / (su^2 + se^2 / n_i); population areas
    without sample keep 0 and 0, so their simulated effects have the full variance su^2.
    """
    if fit is None:
        y_trans, beta, su, se = model.y_trans, model.beta_hat, model.sigma_u, model.sigma_e
    else:
        y_trans, beta, su, se = fit.y_trans, fit.beta, fit.sigma_u, fit.sigma_e
    n_s = model.sample_counts.astype(np.float64)
    resid = y_trans - model.X_model @ beta
    gamma_s = su**2 / (su**2 + se**2 / n_s)
    u_s = gamma_s * np.bincount(model.codes, weights=resid, minlength=n_s.size) / n_s
    smp_pos = _positions(model.pop.areas, model.sample_areas)
    in_pop = smp_pos >= 0
    A = model.pop.areas.size
    gamma_pop, u_pop = np.zeros(A), np.zeros(A)
    gamma_pop[smp_pos[in_pop]] = gamma_s[in_pop]
    u_pop[smp_pos[in_pop]] = u_s[in_pop]
    return gamma_pop, u_pop, smp_pos


def _ebp_bootstrap(model, n_mc, n_reps, mse_key, smp_pos) -> dict:
    """Bootstrap MSE of every indicator, per population area in id order.

    The bootstrap takes the population ragged, with its areas numbered by their position in
    the rows, here largest first; the sampled areas point at those positions (-1 for a sampled
    area that is not in the population: it enters every refit, as it entered the fit), and the
    MSEs come back in that order and are put into id order. (The numbering only labels each
    replicate's random streams; it is fixed by the data, so results still depend on the key alone.)
    """
    pop = model.pop
    position = np.empty_like(pop.size_order)
    position[pop.size_order] = np.arange(pop.size_order.size)
    X_smp_padded, mask_smp = _pad_sample(model.X_model, model.codes, model.sample_counts)
    unit = model.unit
    boot = bootstrap_unit._mse_bootstrap_ebp_ragged(
        mse_key, n_reps, n_mc, X_smp_padded, mask_smp, pop.X, pop.offsets,
        np.where(smp_pos >= 0, position[smp_pos], -1),
        unit.beta(model.fit.beta), model.fit.sigma_u / unit.b, model.fit.sigma_e / unit.b, model.est_lambda,
        model.transform_shift / unit.c, model.z_val / unit.c,
        indicators=_sim_indicators(model.indicators, unit.c), progress_bar=False, transformation=model.transformation,
    )
    # The name of an indicator scaling with the outcome (resolved as the front end resolved it).
    scaled = {name for name, f in zip(model.names, model.fns) if _in_outcome_units(f)}
    out = {}
    for name, values in boot.items():
        mse = np.empty(pop.size_order.size)
        mse[pop.size_order] = np.asarray(values, dtype=np.float64) * (unit.c**2 if name in scaled else 1.0)
        out[name] = mse
    return out


def _sim_indicators(items, c):
    """Indicator items for the simulation on y / c: a caller's function wrapped (once per function)
    to see the outcome in its own units; names and built-ins as they are."""
    if c == 1.0:
        return items
    wrapped = {}
    return type(items)(wrapped.setdefault(id(f), _InOutcomeUnits(f, c)) if callable(f) and not _is_builtin(f) else f
                       for f in items)


def _is_builtin(f) -> bool:
    """A built-in indicator of the compiled engine (it sees the simulation's values as they are)."""
    return any(f is g for g in _BUILTINS)


def _in_outcome_units(f) -> bool:
    """A built-in whose estimate scales with the outcome: the mean and the median."""
    return f is calc_mean or f is calc_median


def _positions(sorted_ids: np.ndarray, ids: np.ndarray) -> np.ndarray:
    """Position of each of `ids` in the sorted array `sorted_ids`, -1 where absent."""
    pos = np.searchsorted(sorted_ids, ids)
    hit = pos < sorted_ids.size
    hit[hit] = sorted_ids[pos[hit]] == ids[hit]
    return np.where(hit, pos, -1)


def _gather_areas(offsets: np.ndarray, idx: np.ndarray):
    """Row indices of the areas `idx` (in that order) in a frame sorted by area, and the
    offsets of the gathered rows: area r of the result holds rows out[r]:out[r + 1]."""
    lengths = offsets[idx + 1] - offsets[idx]
    out = np.zeros(idx.size + 1, dtype=np.int64)
    np.cumsum(lengths, out=out[1:])
    rows = np.arange(out[-1], dtype=np.int64) + np.repeat(offsets[idx] - out[:-1], lengths)
    return rows, out


# ---- records ----------------------------------------------------------------------------------------


def _prediction_rows(areas, area_label, estimates, mses, names) -> list:
    """One SAEPred per area and indicator name, in area order then `names` order."""
    rows = []
    for i, a in enumerate(areas):
        label = area_label[a]
        for name in names:
            pred = float(estimates[name][i])
            mse = float(mses[name][i])
            rmse = math.sqrt(mse) if mse >= 0 else float("nan")
            rows.append(
                SAEPred(
                    area=label,
                    indicator=name,
                    pred=pred,
                    mse=mse,
                    cv=float(rmse / pred) if pred > 0 else 0.0,
                    lci=float(pred - _Z95 * rmse),
                    uci=float(pred + _Z95 * rmse),
                )
            )
    return rows


def _fit_stats(method, n, p, n_areas, su, se, neg_2_ll) -> SAEStats:
    """Fit statistics from the -2 log-likelihood without 2 pi (REML or ML form, n units, p fixed
    effects): the 2 pi term of that form added, k = p + 2 parameters in AIC, BIC and KIC."""
    corrected = float(neg_2_ll) + ((n - p) if method == "REML" else n) * math.log(2.0 * math.pi)
    k = p + 2
    return SAEStats(
        method=method,
        n_obs=n,
        n_areas=n_areas,
        sigma_u=float(su),
        sigma_e=float(se),
        log_likelihood=float(-0.5 * corrected),
        aic=float(corrected + 2 * k),
        bic=float(corrected + k * math.log(n)),
        kic=float(corrected + 3 * k),
        icc=float(su**2 / (su**2 + se**2)) if su > 0 or se > 0 else 0.0,
    )


def _fixed_effects(names, beta, beta_se) -> list:
    """Coefficients with normal (z) tests: p = 2 (1 - Phi(|b / s|)) = erfc(|b / s| / sqrt 2)."""
    out = []
    for term, b, s in zip(names, beta, beta_se):
        b, s = float(b), float(s)
        if s > 0:
            z = b / s
            p_value = math.erfc(abs(z) / math.sqrt(2.0))
        else:
            z, p_value = 0.0, 1.0
        out.append(FixedEffect(term=term, est=b, se=s, t_score=z, p_value=p_value, lci=b - _Z95 * s, uci=b + _Z95 * s))
    return out
