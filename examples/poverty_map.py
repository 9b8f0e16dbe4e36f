"""Poverty map of the Austrian districts: unit-level EBP (Molina and Rao 2010) on eusilcA.

The sample holds 1,945 households of a synthetic Austrian income survey (70 of the 94 districts
sampled); the population holds the same covariates for 25,000 households in all 94 districts.
The equivalised income is modelled by a nested-error model on the Box-Cox scale (lambda
estimated by profile likelihood); the poverty line is 60% of the sample's median income. Every
district, sampled or not, gets its headcount ratio, poverty gap, Gini coefficient and median
income with a parametric-bootstrap MSE.
"""

from pathlib import Path

import polars as pl
from kem import Cat

from kem_sae import Indicator, UnitLevel

data = Path(__file__).with_name("data")
sample = pl.read_parquet(data / "eusilcA_smp.parquet")
population = pl.read_parquet(data / "eusilcA_pop.parquet")

covariates = [Cat("gender"), "eqsize", "cash", "self_empl", "unempl_ben", "age_ben", "surv_ben", "sick_ben",
              "dis_ben", "rent", "fam_allow", "house_allow", "cap_inv", "tax_adj"]
indicators = [Indicator.POVERTY_HEADCOUNT, Indicator.POVERTY_GAP, Indicator.GINI, Indicator.MEDIAN]

result = UnitLevel(sample).ebp(
    "eqIncome",
    x=covariates,
    area="district",
    pop_data=population,
    transformation="boxcox",
    indicators=indicators,
    threshold=lambda income: 0.6 * float(pl.Series(income).median()),
    n_mc=100,
    n_reps=100,
    rstate=2026,
)
print(result)

predictions = result.to_polars("predictions")
headcount = predictions.filter(pl.col("indicator") == str(Indicator.POVERTY_HEADCOUNT))
print("\nThe ten districts with the highest poverty headcount ratio:")
print(headcount.sort("pred", descending=True).head(10).select("area", "pred", "cv", "lci", "uci"))
