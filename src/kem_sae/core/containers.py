from __future__ import annotations

from collections import namedtuple

OptimizationResult = namedtuple("OptimizationResult", ["params", "hessian_inv", "fun", "success", "message"])
