from __future__ import annotations

from collections import namedtuple

OptimizationResult = namedtuple("OptimizationResult", ["params", "hessian_inv", "fun", "success", "message"])


def _optimization_result_str(self: OptimizationResult) -> str:
    # The arrays are left out: a one-line summary of the fit outcome.
    return f"OptimizationResult(success={self.success}, fun={self.fun}, message={self.message!r})"


OptimizationResult.__str__ = _optimization_result_str
