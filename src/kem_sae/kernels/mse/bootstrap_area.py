"""Parametric bootstrap MSE of the Fay-Herriot EBLUP.

Replicate r uses keys[r] of split(rng_key, B): its area effects come from the first key split
from it, its sampling errors from the second. Each batch is one call into the C++ core, which
simulates, refits (REML or ML) and predicts all the batch's replicates on several threads and
adds their squared errors to the running sum in replicate order; the MSE therefore has the same
bits for every batch size and thread count.
"""

import logging

import numpy as np

from kem_sae import _core
from kem_sae.core.utils import _progress_iterator
from kem_sae.kernels._arrays import as_count, as_key, as_keys, as_matrix, as_scalar, as_vector

log = logging.getLogger(__name__)

_FN = "mse_bootstrap_area_fh"


def _refit_method(method):
    # "REML" (in any case, blanks trimmed) refits by REML; every other method text by ML.
    # A lower-case "reml" must not silently switch the refit to ML.
    return "REML" if str(method).strip().upper() == "REML" else "ML"


def _run_bootstrap_fh_batch(keys, X, D, beta_hat, sigma_u, method, acc=None):
    """Per-area sum over the replicates of `keys` (uint32, (b, 2)) of the squared errors.

    With `acc` (the running sum of earlier batches) the squared errors are added to it in
    replicate order and the new running sum is returned.
    """
    fn = "bootstrap_area_sse"
    keys = as_keys(keys, "keys", fn, exact=True)
    X = as_matrix(X, "X", fn)
    if acc is None:
        acc = np.zeros(X.shape[0])
    return _core.bootstrap_area_sse(
        _refit_method(method),
        keys,
        X,
        as_vector(D, "D", fn),
        as_vector(beta_hat, "beta_hat", fn),
        as_scalar(sigma_u, "sigma_u", fn),
        as_vector(acc, "acc", fn),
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
    X = as_matrix(X, "X", _FN)
    D = as_vector(D, "D", _FN)
    beta_hat = as_vector(beta_hat, "beta_hat", _FN)

    key = as_key(rng_key, "rng_key", _FN)
    n_batches = -(-B // batch_size)
    acc = np.zeros(X.shape[0])
    msg = {
        "desc": f"Bootstrap FH (Batch size: {batch_size})",
        "fallback": f"Bootstrap FH: {B} reps, {n_batches} batches",
    }
    for i in _progress_iterator(
        n_batches=n_batches, batch_size=batch_size, n_reps=B, enabled=progress_bar, use_tqdm=True, msg=msg
    ):
        # Rows of split(key, B) made for this batch alone: a run holds one batch of keys.
        batch_keys = _core.prng_split(key, min(batch_size, B - i * batch_size), start=i * batch_size)
        acc = _run_bootstrap_fh_batch(batch_keys, X, D, beta_hat, sigma_u, method, acc=acc)
    return acc / B


def _count(value, name):
    # Bad replicate counts are value errors of the bootstrap, whatever their type.
    try:
        return as_count(value, name, _FN, minimum=1, maximum=2**62)
    except TypeError as err:
        raise ValueError(str(err)) from None
