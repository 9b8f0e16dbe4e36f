"""A complete, hand-built fit result for the record, export and rendering tests."""

import polars as pl

from kem_sae.core.containers import FixedEffect, RandomEffect, SAEPred, SAEResults, SAEStats


def make_results(**overrides) -> SAEResults:
    stats = SAEStats(method="REML", n_obs=180, n_areas=3, sigma_u=0.31234, sigma_e=0.7777,
                     log_likelihood=-123.456789, aic=256.9, bic=270.1, kic=262.2, icc=0.25)
    fixed = [
        FixedEffect(term="Intercept", est=1.23456, se=0.1, t_score=12.3456, p_value=1.234567e-10,
                    lci=1.03856, uci=1.43056),
        # names taken from the caller's data, which must not be read as rich markup
        FixedEffect(term="region_[north]", est=-0.5, se=0.25, t_score=-2.0, p_value=0.0499, lci=-0.99, uci=-0.01),
        FixedEffect(term="[/x]", est=0.1, se=0.05, t_score=1.96, p_value=0.05, lci=0.002, uci=0.198),
        FixedEffect(term="x_nan", est=0.0, se=0.0, t_score=float("nan"), p_value=float("nan"), lci=0.0, uci=0.0),
    ]
    preds = [
        SAEPred(area=1, pred=10.5, mse=0.25, cv=0.047619, lci=9.52, uci=11.48),
        SAEPred(area=2, pred=11.0, mse=0.36, cv=0.054545, lci=9.824, uci=12.176),
        SAEPred(area=10, pred=9.75, mse=0.16, cv=0.041026, lci=8.966, uci=10.534),
    ]
    fields = dict(
        level="Area Level", y="income", model_type="Fay-Herriot (REML) - MSE: Analytical", stats=stats,
        fixed_effects=fixed, random_effects=RandomEffect(term="Area", dist="Normal", est=0.5, se=0.04),
        prediction=preds, _area_dtype=pl.Int32(),
    )
    fields.update(overrides)
    return SAEResults(**fields)
