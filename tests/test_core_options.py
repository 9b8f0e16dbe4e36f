"""Option tables, `normalize` and the indicator enumeration."""

import pytest

from kem_sae.core import options
from kem_sae.core.enumerations import ImputationType, Indicator
from kem_sae.core.options import INDICATOR, METHOD, MSE, STATISTIC, TRANSFORMATION, normalize

TABLES = {"METHOD": METHOD, "MSE": MSE, "STATISTIC": STATISTIC, "TRANSFORMATION": TRANSFORMATION,
          "INDICATOR": INDICATOR}


@pytest.mark.parametrize(
    ("value", "table", "expected"),
    [
        ("REML", METHOD, "REML"),
        ("Reml", METHOD, "REML"),
        ("  reml \n", METHOD, "REML"),
        ("Maximum Likelihood", METHOD, "ML"),
        ("Restricted-Maximum-Likelihood", METHOD, "REML"),
        ("Box Cox", TRANSFORMATION, "boxcox"),
        ("BOX-COX", TRANSFORMATION, "boxcox"),
        ("identity", TRANSFORMATION, "none"),
        (None, TRANSFORMATION, "none"),  # None reads as the text "None"
        ("Prasad Rao", MSE, "analytical"),
        ("Parametric Bootstrap", MSE, "bootstrap"),
        ("Sum", STATISTIC, "total"),
        ("FGT1", INDICATOR, "Poverty Gap"),
        (Indicator.POVERTY_GAP, INDICATOR, "Poverty Gap"),
    ],
)
def test_normalize_accepts(value, table, expected):
    got = normalize(value, table, "p")
    assert got == expected and type(got) is str


@pytest.mark.parametrize(
    ("value", "table", "param", "message"),
    [
        (None, METHOD, "method",
         "method='None' is not recognised. Expected one of ['ML', 'REML'] (case-insensitive)."),
        ("x", METHOD, "method",
         "method='x' is not recognised. Expected one of ['ML', 'REML'] (case-insensitive)."),
        # a blank and a hyphen mixed give a key that is not in the table
        ("restricted maximum-likelihood", METHOD, "method",
         "method='restricted maximum-likelihood' is not recognised. Expected one of ['ML', 'REML'] "
         "(case-insensitive)."),
        ("", MSE, "mse",
         "mse='' is not recognised. Expected one of ['analytical', 'bootstrap'] (case-insensitive)."),
        (" Sqrt ", TRANSFORMATION, "transformation",
         "transformation=' Sqrt ' is not recognised. Expected one of ['boxcox', 'log', 'none'] "
         "(case-insensitive)."),
        (1, STATISTIC, "statistic",
         "statistic='1' is not recognised. Expected one of ['mean', 'proportion', 'ratio', 'total'] "
         "(case-insensitive)."),
        ("poverty  gap", INDICATOR, "indicator",
         "indicator='poverty  gap' is not recognised. Expected one of ['Gini Coefficient', 'Mean', 'Median', "
         "'Poverty Gap', 'Poverty Headcount', 'Poverty Severity', 'Quintile Share Ratio'] (case-insensitive)."),
        ("poverty\tgap", INDICATOR, "indicator", None),
    ],
)
def test_normalize_rejects_with_exact_message(value, table, param, message):
    with pytest.raises(ValueError) as err:
        normalize(value, table, param)
    if message is not None:
        assert str(err.value) == message
    assert err.value.__cause__ is None and err.value.__suppress_context__


@pytest.mark.parametrize("name", list(TABLES))
def test_canonical_values_are_fixed_points(name):
    table = TABLES[name]
    for canonical in set(table.values()):
        assert normalize(canonical, table, name) == canonical
    for key in table:  # keys are already in normal form
        assert key == key.strip().lower().replace(" ", "_")


def test_tables_order_and_sizes():
    assert list(METHOD) == ["reml", "ml", "maximum-likelihood", "maximum_likelihood",
                            "restricted-maximum-likelihood", "restricted_maximum_likelihood"]
    assert [len(t) for t in TABLES.values()] == [6, 8, 6, 7, 18]
    module_names = [n for n in vars(options) if n.isupper() or n == "normalize"]
    assert module_names == ["METHOD", "MSE", "STATISTIC", "TRANSFORMATION", "normalize", "INDICATOR"]


def test_indicator_enumeration():
    assert [m.value for m in Indicator] == ["Mean", "Median", "Poverty Headcount", "Poverty Gap",
                                            "Poverty Severity", "Gini Coefficient", "Quintile Share Ratio"]
    assert set(Indicator) == set(INDICATOR.values())
    assert [m.name for m in Indicator] == ["MEAN", "MEDIAN", "POVERTY_HEADCOUNT", "POVERTY_GAP",
                                           "POVERTY_SEVERITY", "GINI", "QSR"]
    assert str(Indicator.GINI) == "Gini Coefficient" and f"{Indicator.GINI}" == "Gini Coefficient"
    assert Indicator.GINI == "Gini Coefficient" and Indicator("Gini Coefficient") is Indicator.GINI
    assert {Indicator.MEAN: 1}["Mean"] == 1
    assert Indicator.__doc__ == "Standard Poverty and Inequality Indicators."
    assert [str(m) for m in ImputationType] == ["Parametric", "Residual Bootstrap"]
