"""Pinned bits: the area-level bootstrap MSE and the nested-error fits, for 1 and all threads.

The digests were computed with the kernels as they stood before the argument boundary and the
persistent worker pool were introduced; any change of the arithmetic (order of a sum, a fused
multiply-add, a different chunking of the units) changes them. They hold for x86-64 Linux with
glibc's libm, the platform they were computed on; elsewhere the transcendental functions may
round differently, so other platforms check only that 1 and all threads agree.
"""

import hashlib
import platform
import sys

import numpy as np
import pytest

from kem_sae import _core
from kem_sae.kernels.mse.bootstrap_area import mse_bootstrap_area_fh
from kem_sae.kernels.optimization.lmm import fit_lmm_ml, fit_lmm_reml

PINNED = {
    "bootstrap REML": "7473dd88257830fd",
    "bootstrap ML": "e59c37ffb66b6a84",
    "fit_lmm_reml n=5000": "4e88bae6e2039877",
    "fit_lmm_ml n=5000": "0707aaae53856509",
    "fit_lmm_reml n=150000": "5e94a41afa73a994",
    "fit_lmm_ml n=150000": "837530d3340fb441",
}
REFERENCE_PLATFORM = sys.platform == "linux" and platform.machine() == "x86_64"


def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(np.asarray(a, dtype=np.float64)).tobytes())
    return h.hexdigest()[:16]


def bootstrap(method):
    rng = np.random.default_rng(5)
    m = 60
    X = np.column_stack([np.ones(m), rng.normal(size=(m, 2))])
    D = rng.uniform(0.3, 1.5, m)
    mse = mse_bootstrap_area_fh(X, D, np.array([1.0, 0.4, -0.2]), 0.7, method, 300, _core.prng_key(11),
                                batch_size=37, progress_bar=False)
    return digest(mse)


def unit_fit(fit, n):
    # 150,000 units are several chunks, so the statistics are gathered on the pool.
    rng = np.random.default_rng(9)
    areas = 40
    area = np.sort(rng.integers(0, areas, n))
    X = np.column_stack([np.ones(n), rng.normal(size=(n, 3))])
    y = X @ [1.0, 0.5, -0.2, 0.1] + 0.6 * rng.normal(size=areas)[area] + rng.normal(size=n)
    r = fit(np.array([-0.5, -0.5]), X, y, area, areas)
    return digest(r.params, r.hessian_inv, r.fun)


CASES = {
    "bootstrap REML": lambda: bootstrap("REML"),
    "bootstrap ML": lambda: bootstrap("ML"),
    "fit_lmm_reml n=5000": lambda: unit_fit(fit_lmm_reml, 5_000),
    "fit_lmm_ml n=5000": lambda: unit_fit(fit_lmm_ml, 5_000),
    "fit_lmm_reml n=150000": lambda: unit_fit(fit_lmm_reml, 150_000),
    "fit_lmm_ml n=150000": lambda: unit_fit(fit_lmm_ml, 150_000),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_same_bits_as_before_for_one_and_all_threads(case):
    try:
        got = []
        for threads in (1, 0):
            _core.set_num_threads(threads)
            got.append(CASES[case]())
    finally:
        _core.set_num_threads(0)
    assert got[0] == got[1]
    if REFERENCE_PLATFORM:
        assert got[0] == PINNED[case]
