"""Provides the custom enums used throughout the SAE module."""

from __future__ import annotations

import enum


@enum.unique
class Indicator(enum.StrEnum):
    """Standard Poverty and Inequality Indicators."""

    MEAN = "Mean"
    MEDIAN = "Median"
    POVERTY_HEADCOUNT = "Poverty Headcount"
    POVERTY_GAP = "Poverty Gap"
    POVERTY_SEVERITY = "Poverty Severity"
    GINI = "Gini Coefficient"
    QSR = "Quintile Share Ratio"

    def __str__(self) -> str:
        return self.value


@enum.unique
class ImputationType(enum.StrEnum):
    """Strategy for Mass Imputation (Census generation)."""

    PARAMETRIC = "Parametric"
    RESIDUAL = "Residual Bootstrap"
