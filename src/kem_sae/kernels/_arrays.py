"""Conversion of kernel arguments: once, to C-contiguous float64, with the dimension checked.

The compiled core checks sizes and finiteness itself; the dimension is checked here so that
a wrong one is a ValueError naming the argument rather than a binding signature mismatch.
"""

import numpy as np


def as_matrix(a, name, fn):
    a = np.ascontiguousarray(a, dtype=np.float64)
    if a.ndim != 2:
        raise ValueError(f"{fn}: {name} must be two-dimensional, got {a.ndim} dimension(s)")
    return a


def as_vector(a, name, fn):
    a = np.ascontiguousarray(a, dtype=np.float64)
    if a.ndim != 1:
        raise ValueError(f"{fn}: {name} must be one-dimensional, got {a.ndim} dimension(s)")
    return a
