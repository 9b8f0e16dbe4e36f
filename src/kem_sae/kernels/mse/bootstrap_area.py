"""Parametric bootstrap MSE of the Fay-Herriot EBLUP.

Replicate r uses keys[r] of split(rng_key, B): its area effects come from the first key split
from it, its sampling errors from the second. Each batch is one call into the C++ core, which
simulates, refits (REML or ML) and predicts all the batch's replicates on several threads and
adds their squared errors to the running sum in replicate order; the MSE therefore has the same
bits for every batch size and thread count.
"""

import logging
import operator

import numpy as np

from kem_sae import _core
from kem_sae.kernels._arrays import as_matrix, as_vector
from kem_sae.core.utils import _progress_iterator

log = logging.getLogger(__name__)


def _refit_method(method):
    # "REML" (in any case, blanks trimmed) refits by REML; every other method text by ML.
    # A lower-case "reml" must not silently switch the refit to ML.
    return "REML" if str(method).strip().upper() == "REML" else "ML"


def _run_bootstrap_fh_batch(keys, X, D, beta_hat, sigma_u, method, acc=None):
    """Per-area sum over the replicates of `keys` (uint32, (b, 2)) of the squared errors.

    With `acc` (the running sum of earlier batches) the squared errors are added to it in
    replicate order and the new running sum is returned.
    """
    keys = np.asarray(keys)
    if keys.dtype != np.uint32 or keys.ndim != 2 or keys.shape[1] != 2:
        raise ValueError(
            f"_run_bootstrap_fh_batch: keys must be a uint32 array of shape (b, 2), got {keys.dtype} {keys.shape}"
        )
    X = _matrix(X)
    if acc is None:
        acc = np.zeros(X.shape[0])
    return _core.bootstrap_area_sse(
        _refit_method(method),
        np.ascontiguousarray(keys),
        X,
        _vector(D, "D"),
        _vector(beta_hat, "beta_hat"),
        float(sigma_u),
        _vector(acc, "acc"),
    )


def mse_bootstrap_area_fh(X, D, beta_hat, sigma_u, method, B, rng_key, batch_size=None, progress_bar=True):
    """Bootstrap MSE per area of the Fay-Herriot EBLUP, from B replicates of the fitted model.

    `sigma_u` is a standard deviation; `D` must be on the squared scale of the outcome that
    `X`, `beta_hat` and `sigma_u` belong to, and the MSE is on that scale. `method` "REML"
    (any case) refits by REML, anything else by ML.
    """
    B = _count(B, "B")
    if batch_size is None:
        batch_size = max(1, min(B, 100))
    else:
        batch_size = _count(batch_size, "batch_size")
    X = _matrix(X)
    D = _vector(D, "D")
    beta_hat = _vector(beta_hat, "beta_hat")

    keys = _core.prng_split(rng_key, B)
    n_batches = -(-B // batch_size)
    acc = np.zeros(X.shape[0])
    msg = {
        "desc": f"Bootstrap FH (Batch size: {batch_size})",
        "fallback": f"Bootstrap FH: {B} reps, {n_batches} batches",
    }
    for i in _progress_iterator(
        n_batches=n_batches, batch_size=batch_size, n_reps=B, enabled=progress_bar, use_tqdm=True, msg=msg
    ):
        batch_keys = keys[i * batch_size : min((i + 1) * batch_size, B)]
        acc = _run_bootstrap_fh_batch(batch_keys, X, D, beta_hat, sigma_u, method, acc=acc)
    return acc / B


def _count(value, name):
    try:
        n = operator.index(value)
    except TypeError:
        raise ValueError(f"mse_bootstrap_area_fh: {name} must be an integer, got {value!r}") from None
    if n < 1:
        raise ValueError(f"mse_bootstrap_area_fh: {name} must be at least 1, got {n}")
    return n


def _matrix(X):
    return as_matrix(X, "X", "mse_bootstrap_area_fh")


def _vector(v, name):
    return as_vector(v, name, "mse_bootstrap_area_fh")
