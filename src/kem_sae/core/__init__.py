from .containers import FixedEffect, OptimizationResult, RandomEffect, SAEPred, SAEResults, SAEStats
from .enumerations import Indicator

__all__ = ["Indicator", "OptimizationResult", "SAEStats", "SAEPred", "FixedEffect", "RandomEffect", "SAEResults"]
