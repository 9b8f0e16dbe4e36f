"""Parametric bootstrap MSE at unit level: batch sizing, design statistics, the batched Newton
REML refit and the bootstrap of the Battese-Harter-Fuller EBLUP.

A replicate is refitted from sufficient statistics: the sample's design never changes between
replicates, so its cross-product, per-area sums and sizes are computed once per bootstrap call;
per replicate only the outcome's statistics are formed. Replicate r owns keys 3r, 3r + 1 and
3r + 2 of split(rng_key, 3 n_reps) (area effects, unit errors, Monte Carlo evaluation); its
draws are element-wise on counters of those keys, so they depend on nothing else. Each batch is
one call into the C++ core, which runs the batch's replicates on the worker threads and adds
their squared errors to the running sum in replicate order: the MSE has the same bits for every
batch size and thread count, and the replicates of a shorter run are a prefix of a longer one.
"""

import logging

import numpy as np

from kem_sae import _core
from kem_sae.core.utils import _progress_iterator
from kem_sae.kernels._arrays import (
    as_count,
    as_index,
    as_key,
    as_key_triples,
    as_matrix,
    as_scalar,
    as_tensor3,
    as_vector,
)

log = logging.getLogger(__name__)

_BOOTSTRAP_BATCH_CAP = 100
_BOOTSTRAP_BYTES_BUDGET = 67108864

# Newton steps of the refit without a convergence test; replicates whose gradient is not yet
# small then continue with safeguarded steps (at most 50 in all).
_NEWTON_STEPS = 8


def _bootstrap_batch_size(n_areas, max_n, n_reps, n_mc=1):
    """Replicates per batch: at most 100, and a padded (n_areas, max_n) double array per
    replicate (times n_mc) within 64 MiB; at least 1."""
    per_rep = max(n_areas * max_n * 8 * max(n_mc, 1), 1)
    fits = max(1, _BOOTSTRAP_BYTES_BUDGET // per_rep)
    return max(1, int(min(n_reps, _BOOTSTRAP_BATCH_CAP, fits)))


def precompute_design_stats(X_smp_padded, mask_smp):
    """(Xt_X (p, p), sum_X (m, p), n_i (m,)) over the real units of a padded sample.

    Padding slots (mask 0.0) are never read; the mask must hold only 0.0 and 1.0.
    """
    fn = "precompute_design_stats"
    return _core.precompute_design_stats(
        as_tensor3(X_smp_padded, "X_smp_padded", fn), as_matrix(mask_smp, "mask_smp", fn)
    )


def fit_lmm_reml_newton_batched(init_params, Xt_y, Xt_X, sum_X, sum_y, y_sq_sum, mask, n_i, p, max_iter=8):
    """REML refit of B replicates sharing one design, from sufficient statistics.

    Per replicate: `max_iter` damped Newton steps on (log sigma_e, log sigma_u) from
    `init_params` (B, 2); then, when max_iter >= 1, safeguarded Newton steps (at most 50 steps in
    all) for a replicate whose gradient is not yet small; finally the GLS fixed effects. `Xt_y`
    (B, p), `sum_y` (B, m) and `y_sq_sum` (B,) are the outcome statistics of each replicate,
    `Xt_X` (p, p), `sum_X` (m, p) and `n_i` (m,) the shared design statistics; `mask` is not
    read. Returns (betas (B, p), sigma_e (B,), sigma_u (B,)).
    """
    fn = "fit_lmm_reml_newton_batched"
    betas, sigma_e, sigma_u, _steps, _converged = _core.newton_refit_batch(
        as_matrix(init_params, "init_params", fn),
        as_matrix(Xt_y, "Xt_y", fn),
        as_matrix(Xt_X, "Xt_X", fn),
        as_matrix(sum_X, "sum_X", fn),
        as_matrix(sum_y, "sum_y", fn),
        as_vector(y_sq_sum, "y_sq_sum", fn),
        as_vector(n_i, "n_i", fn),
        as_count(p, "p", fn),
        as_count(max_iter, "max_iter", fn),
    )
    return betas, sigma_e, sigma_u


def _run_bootstrap_bhf_batch(
    keys,
    X_smp_padded,
    mask_smp,
    X_pop_means,
    N_i,
    smp_area_idx_in_pop,
    beta_hat,
    sigma_u,
    sigma_e,
    Xt_X_const,
    sum_X_const,
    n_i_const,
    p,
    infinite_pop,
    has_intercept=True,
    acc=None,
    tally=None,
):
    """Squared errors (B, P) of the EBLUP of every population area for the replicates of `keys`
    (uint32, (B, 3, 2)).

    With `acc` (the running sum of earlier batches, (P,)) the squared errors are added to it in
    replicate order and the new running sum is returned instead. With `tally` (a dictionary) the
    numbers of refits that needed more than the 8 Newton steps ("continued") and that ended
    without a small gradient ("unconverged") are added to its entries.
    """
    fn = "_run_bootstrap_bhf_batch"
    out, continued, unconverged = _core.bhf_bootstrap(
        as_key_triples(keys, "keys", fn),
        as_tensor3(X_smp_padded, "X_smp_padded", fn),
        as_matrix(mask_smp, "mask_smp", fn),
        as_matrix(X_pop_means, "X_pop_means", fn),
        as_vector(N_i, "N_i", fn),
        as_index(smp_area_idx_in_pop, "smp_area_idx_in_pop", fn),
        as_vector(beta_hat, "beta_hat", fn),
        as_scalar(sigma_u, "sigma_u", fn),
        as_scalar(sigma_e, "sigma_e", fn),
        as_matrix(Xt_X_const, "Xt_X_const", fn),
        as_matrix(sum_X_const, "sum_X_const", fn),
        as_vector(n_i_const, "n_i_const", fn),
        as_count(p, "p", fn),
        bool(infinite_pop),
        bool(has_intercept),
        None if acc is None else as_vector(acc, "acc", fn),
    )
    if tally is not None:
        tally["continued"] = tally.get("continued", 0) + continued
        tally["unconverged"] = tally.get("unconverged", 0) + unconverged
    return out if acc is None else out[0]


def mse_bootstrap_bhf(
    rng_key,
    n_reps,
    X_smp_padded,
    mask_smp,
    X_pop_means,
    N_i,
    smp_area_idx_in_pop,
    beta_hat,
    sigma_u,
    sigma_e,
    batch_size=None,
    progress_bar=True,
    has_intercept=True,
):
    """Bootstrap MSE (P,) of the BHF EBLUP of every population area's mean, from `n_reps`
    replicates of the fitted model (`beta_hat`, `sigma_u`, `sigma_e`: raw scale, standard
    deviations).

    `X_smp_padded` (m, n_max, p) and `mask_smp` (m, n_max) hold the sample per sampled area,
    `smp_area_idx_in_pop` (m,) each sampled area's row in `X_pop_means` (P, p) and `N_i` (P,).
    When every N_i is at most 1 the true area mean is that of an infinite population, otherwise
    the mean of the area's N_i units.
    """
    fn = "mse_bootstrap_bhf"
    n_reps = as_count(n_reps, "n_reps", fn, minimum=1)
    rng_key = as_key(rng_key, "rng_key", fn)
    X_smp_padded = as_tensor3(X_smp_padded, "X_smp_padded", fn)
    mask_smp = as_matrix(mask_smp, "mask_smp", fn)
    X_pop_means = as_matrix(X_pop_means, "X_pop_means", fn)
    N_i = as_vector(N_i, "N_i", fn)
    smp_area_idx_in_pop = as_index(smp_area_idx_in_pop, "smp_area_idx_in_pop", fn)
    beta_hat = as_vector(beta_hat, "beta_hat", fn)
    sigma_u = as_scalar(sigma_u, "sigma_u", fn)
    sigma_e = as_scalar(sigma_e, "sigma_e", fn)

    p = X_smp_padded.shape[2]
    if batch_size is None:
        batch_size = _bootstrap_batch_size(mask_smp.shape[0], mask_smp.shape[1], n_reps)
    else:
        batch_size = as_count(batch_size, "batch_size", fn, minimum=1)
    n_pop_areas = X_pop_means.shape[0]
    infinite_pop = bool(N_i.size == 0 or np.max(N_i) <= 1.0)

    if infinite_pop:
        log.info("BHF Bootstrap: Using Infinite Population Assumption.")
    else:
        log.info("BHF Bootstrap: Using Finite Population Correction.")
    log.info("Pre-computing constant design statistics (BHF)...")
    Xt_X_const, sum_X_const, n_i_const = precompute_design_stats(X_smp_padded, mask_smp)

    keys = _core.prng_split(rng_key, 3 * n_reps).reshape(n_reps, 3, 2)
    n_batches = -(-n_reps // batch_size)
    sum_sq_errors = np.zeros(n_pop_areas)
    tally = {"continued": 0, "unconverged": 0}
    progress_msg = {
        "desc": f"Bootstrap BHF (Batch size: {batch_size})",
        "fallback": f"Starting BHF Bootstrap: {n_reps} reps, Batch size {batch_size} ({n_batches} batches)",
    }
    batches = _progress_iterator(
        n_batches=n_batches,
        batch_size=batch_size,
        n_reps=n_reps,
        enabled=progress_bar,
        use_tqdm=True,
        msg=progress_msg,
    )
    for i in batches:
        # The last batch holds only the remaining replicates: nothing is padded or weighted out.
        batch_keys = keys[i * batch_size : (i + 1) * batch_size]
        sum_sq_errors = _run_bootstrap_bhf_batch(
            batch_keys,
            X_smp_padded,
            mask_smp,
            X_pop_means,
            N_i,
            smp_area_idx_in_pop,
            beta_hat,
            sigma_u,
            sigma_e,
            Xt_X_const,
            sum_X_const,
            n_i_const,
            p,
            infinite_pop,
            has_intercept,
            acc=sum_sq_errors,
            tally=tally,
        )
    log.info(
        "BHF Bootstrap: %d of %d replicate refits needed more than %d Newton steps.",
        tally["continued"],
        n_reps,
        _NEWTON_STEPS,
    )
    if tally["unconverged"]:
        log.warning(
            "BHF Bootstrap: %d of %d replicate refits stopped without a small REML gradient; "
            "their estimates enter the MSE as they are.",
            tally["unconverged"],
            n_reps,
        )
    return sum_sq_errors / n_reps
