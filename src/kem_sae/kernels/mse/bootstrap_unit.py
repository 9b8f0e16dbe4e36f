"""Parametric bootstrap MSE at unit level: the indicator registry, batch sizing, design
statistics, the batched Newton REML refit, and the bootstraps of the Battese-Harter-Fuller EBLUP
and of the EBP (Molina-Rao) of poverty and inequality indicators.

A replicate is refitted from sufficient statistics: the sample's design never changes between
replicates, so its cross-product, per-area sums and sizes are computed once per bootstrap call;
per replicate only the outcome's statistics are formed. Replicate r owns keys 3r, 3r + 1 and
3r + 2 of split(rng_key, 3 n_reps) (area effects, unit errors, Monte Carlo evaluation); its
draws are element-wise on counters of those keys, so they depend on nothing else. Each batch is
one call into the C++ core, which runs the batch's replicates on the worker threads and adds
their squared errors to the running sum in replicate order: the MSE has the same bits for every
batch size and thread count, and the replicates of a shorter run are a prefix of a longer one.

The EBP bootstrap holds the population ragged (units sorted by area, never padded to the largest
area): ``mse_bootstrap_ebp`` converts its padded arguments once and runs the same code as the
ragged entry ``_mse_bootstrap_ebp_ragged``. Inside a batch, every (replicate, area) Monte Carlo
and census truth is its own task on the worker threads, so a batch of one replicate keeps every
core busy. Built-in indicators run in the compiled core without the GIL; any other indicator
function is called here, on populations regenerated from the same keys.
"""

import logging
import math
from typing import Any, Sequence

import numpy as np

from kem_sae import _core
from kem_sae.core import options
from kem_sae.core.enumerations import Indicator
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
from kem_sae.kernels.simulations.ebp_monte_carlo import (
    _BUILTINS,
    _area_rows,
    _call_custom,
    _check_transformation,
    _custom_averages,
    _custom_chunks,
    calc_gini,
    calc_headcount,
    calc_mean,
    calc_median,
    calc_poverty_gap,
    calc_poverty_severity,
    calc_qsr,
)

log = logging.getLogger(__name__)

INDICATOR_REGISTRY = {
    Indicator.MEAN.value: calc_mean,
    Indicator.MEDIAN.value: calc_median,
    Indicator.POVERTY_HEADCOUNT.value: calc_headcount,
    Indicator.POVERTY_GAP.value: calc_poverty_gap,
    Indicator.POVERTY_SEVERITY.value: calc_poverty_severity,
    Indicator.GINI.value: calc_gini,
    Indicator.QSR.value: calc_qsr,
}


def resolve_indicators(indicators, registry=INDICATOR_REGISTRY):
    """(names, functions, unknown) of a sequence of requested indicators, in request order.

    A callable is taken as it is and named by its ``__name__``, else "custom_k" (k the number of
    indicators resolved before it). Any other item is read as text: stripped, lower-cased and its
    blanks replaced by "_", it is looked up among the aliases of ``options.INDICATOR``, falling
    back to the unaltered text, and accepted when the result is a key of ``registry``. Repeats
    stay. ``unknown`` holds the texts that were not accepted, for the caller to warn about.
    """
    names, fns, unknown = [], [], []
    for item in indicators:
        if callable(item):
            names.append(item.__name__ if hasattr(item, "__name__") else f"custom_{len(names)}")
            fns.append(item)
            continue
        text = str(item)
        ind_str = options.INDICATOR.get(text.strip().lower().replace(" ", "_"), text)
        if ind_str in registry:
            names.append(ind_str)
            fns.append(registry[ind_str])
        else:
            unknown.append(ind_str)
    return names, fns, unknown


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


def _replicate_keys(key, r0, count):
    """Key triples (count, 3, 2) of replicates r0 .. r0 + count - 1: rows 3 r0 .. 3 (r0 + count) - 1
    of split(key, 3 n_reps), made for one batch alone, so that a run holds the keys of one batch
    whatever n_reps."""
    return _core.prng_split(key, 3 * count, start=3 * r0).reshape(count, 3, 2)


def _batches(label, key, n_reps, batch_size, progress_bar):
    """The key triples of every batch in turn, with the progress of the `label` ("BHF", "EBP")
    bootstrap. The last batch holds only the remaining replicates: nothing is padded or weighted out."""
    n_batches = -(-n_reps // batch_size)
    progress_msg = {
        "desc": f"Bootstrap {label} (Batch size: {batch_size})",
        "fallback": f"Starting {label} Bootstrap: {n_reps} reps, Batch size {batch_size} ({n_batches} batches)",
    }
    for i in _progress_iterator(n_batches=n_batches, batch_size=batch_size, n_reps=n_reps, enabled=progress_bar,
                                use_tqdm=True, msg=progress_msg):
        yield _replicate_keys(key, i * batch_size, min(batch_size, n_reps - i * batch_size))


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

    The statistics are used as given, with a ridge relative to them: give those of a standardised
    design (columns centred and scaled) when a column's zero lies far from its values. The
    bootstraps do: they standardise their sample's design once per call and map the coefficients
    back exactly.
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
    plan=None,
):
    """Squared errors (B, P) of the EBLUP of every population area for the replicates of `keys`
    (uint32, (B, 3, 2)).

    With `acc` (the running sum of earlier batches, (P,)) the squared errors are added to it in
    replicate order and the new running sum is returned instead. With `tally` (a dictionary) the
    numbers of refits that needed more than the 8 Newton steps ("continued") and that ended
    without a small gradient ("unconverged") are added to its entries.

    `sum_X_const` and `n_i_const` (of `precompute_design_stats`) serve the EBLUP and the checks;
    the refit works on the standardised design, which the kernel derives from `X_smp_padded`.
    With `plan` (a `_core.BhfBootstrap` made once by the driver from the same arguments) the
    problem is not checked and prepared again: only `keys`, `acc` and `tally` are read.
    """
    fn = "_run_bootstrap_bhf_batch"
    if plan is None:
        plan = _core.BhfBootstrap(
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
            fn=fn,
        )
    out, continued, unconverged = plan.run(as_key_triples(keys, "keys", fn),
                                           None if acc is None else as_vector(acc, "acc", fn))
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
    `smp_area_idx_in_pop` (m,) each sampled area's row in `X_pop_means` (P, p) and `N_i` (P,), or
    -1 for a sampled area that is not in the population: it is regenerated (with area effect and
    unit errors of its own, numbered after the P population areas) and enters every refit, as it
    entered the fit, but has no true mean and no MSE. When every N_i is at most 1 the true area
    mean is that of an infinite population, otherwise the mean of the area's N_i units.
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
    plan = _core.BhfBootstrap(X_smp_padded, mask_smp, X_pop_means, N_i, smp_area_idx_in_pop, beta_hat, sigma_u,
                              sigma_e, Xt_X_const, sum_X_const, n_i_const, p, infinite_pop, has_intercept, fn=fn)

    sum_sq_errors = np.zeros(n_pop_areas)
    tally = {"continued": 0, "unconverged": 0}
    for batch_keys in _batches("BHF", rng_key, n_reps, batch_size, progress_bar):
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
            plan=plan,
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


# ---- EBP bootstrap --------------------------------------------------------------------------------

# Cells (areas x width, float64) of one padded block of the census truth handed to a custom
# indicator function: 64 MiB (a chunk of one area may exceed it). The same count as the Monte
# Carlo's custom blocks (float32), so a truth chunk is one Monte Carlo chunk.
_CUSTOM_TRUTH_CELLS = 1 << 23


class _Ragged:
    """A population held ragged: X (units, p) rows sorted by area, area a = rows
    offsets[a]:offsets[a + 1]; W the widest area (the numbering width of the unit errors)."""

    def __init__(self, X, offsets):
        self.X = X
        self.offsets = offsets
        self.sizes = np.diff(offsets)
        self.n_areas = self.sizes.size
        self.W = int(self.sizes.max()) if self.sizes.size else 0
        self._chunks = None

    def chunks(self, cells=None):
        """The areas in chunks for custom indicator functions, (areas, width) pairs of
        `_custom_chunks`: largest areas first, each chunk padded to its own widest area, its block
        within `cells` (default `_CUSTOM_TRUTH_CELLS`) unless it holds one area, all blocks
        together within twice the units (an empty area counting one)."""
        cells = _CUSTOM_TRUTH_CELLS if cells is None else cells
        if self._chunks is None or self._chunks[0] != cells:
            self._chunks = (cells, _custom_chunks(self.sizes, cells))
        return self._chunks[1]


def _ragged_from_padded(fn, X_pop_padded, mask_pop, p):
    """The ragged population of a padded one (mask 0/1, units left-aligned); padding rows are not read."""
    X = as_tensor3(X_pop_padded, "X_pop_padded", fn)
    mask = as_matrix(mask_pop, "mask_pop", fn)
    if X.shape[2] != p:
        raise ValueError(f"{fn}: X_pop_padded has {X.shape[2]} columns but X_smp_padded has {p}")
    if mask.shape != X.shape[:2]:
        raise ValueError(f"{fn}: mask_pop has shape {mask.shape} but X_pop_padded has {X.shape[:2]}")
    if not np.all((mask == 0.0) | (mask == 1.0)):
        raise ValueError(f"{fn}: mask_pop must hold only 0.0 (padding) and 1.0 (a population unit)")
    if mask.shape[1] > 1 and np.any(mask[:, 1:] > mask[:, :-1]):
        raise ValueError(f"{fn}: mask_pop must be left-aligned (the units of an area first, padding after them)")
    sizes = mask.sum(axis=1).astype(np.int64)
    offsets = np.zeros(sizes.size + 1, dtype=np.int64)
    np.cumsum(sizes, out=offsets[1:])
    rows = np.ascontiguousarray(X[mask.astype(bool)])
    if not np.isfinite(rows).all():
        raise ValueError(f"{fn}: X_pop_padded contains NaN or infinite values")
    pop = _Ragged(rows, offsets)
    pop.padded_shape = mask.shape
    return pop


def _ragged(fn, X_pop, pop_offsets, p):
    X = as_matrix(X_pop, "X_pop", fn)
    offsets = as_index(pop_offsets, "pop_offsets", fn)
    if offsets.size == 0:
        raise ValueError(f"{fn}: pop_offsets must have n_areas + 1 entries, got none")
    if offsets[0] != 0 or offsets[-1] != X.shape[0]:
        raise ValueError(f"{fn}: pop_offsets must run from 0 to the number of rows of X_pop, {X.shape[0]}, got "
                         f"{offsets[0]} .. {offsets[-1]}")
    if np.any(np.diff(offsets) < 0):
        raise ValueError(f"{fn}: pop_offsets must be non-decreasing")
    if X.shape[1] != p:
        raise ValueError(f"{fn}: X_pop has {X.shape[1]} columns but X_smp_padded has {p}")
    return _Ragged(X, offsets)


def _check_buckets(fn, pop_buckets, pop, p):
    """Buckets (idx, X, mask) must cover every population area once and hold its rows exactly.

    They are never needed (the population is held ragged), so this only refuses buckets that
    disagree with the population they claim to group.
    """
    if pop_buckets is None:
        return
    if isinstance(pop_buckets, (str, bytes)) or not isinstance(pop_buckets, Sequence):
        raise TypeError(f"{fn}: pop_buckets must be None or a sequence of (idx, X, mask) triples")
    seen = np.zeros(pop.n_areas, dtype=np.int64)
    for k, bucket in enumerate(pop_buckets):
        if not isinstance(bucket, Sequence) or len(bucket) != 3:
            raise ValueError(f"{fn}: pop_buckets[{k}] must be a triple (idx, X, mask)")
        idx = as_index(bucket[0], f"pop_buckets[{k}] idx", fn)
        Xb = as_tensor3(bucket[1], f"pop_buckets[{k}] X", fn)
        mb = as_matrix(bucket[2], f"pop_buckets[{k}] mask", fn)
        if Xb.shape[0] != idx.size or Xb.shape[2] != p or mb.shape != Xb.shape[:2]:
            raise ValueError(f"{fn}: pop_buckets[{k}] has idx of {idx.size} areas, X of shape {Xb.shape} and mask of "
                             f"shape {mb.shape}; expected ({idx.size}, width, {p}) and ({idx.size}, width)")
        if idx.size and (idx.min() < 0 or idx.max() >= pop.n_areas):
            raise ValueError(f"{fn}: pop_buckets[{k}] idx holds areas outside 0 .. {pop.n_areas - 1}")
        np.add.at(seen, idx, 1)
        sizes = pop.sizes[idx]
        if sizes.size and sizes.max() > mb.shape[1]:
            raise ValueError(f"{fn}: pop_buckets[{k}] is {mb.shape[1]} slots wide, narrower than its largest area "
                             f"({sizes.max()} units)")
        real = np.arange(mb.shape[1])[None, :] < sizes[:, None]
        if not np.array_equal(mb, real.astype(np.float64)):
            raise ValueError(f"{fn}: pop_buckets[{k}] mask does not mark the units of its areas (1.0 on the first "
                             f"N_i slots of each row, 0.0 after them)")
        starts = pop.offsets[idx] - np.concatenate([[0], np.cumsum(sizes)[:-1]]).astype(np.int64)
        rows = np.repeat(starts, sizes) + np.arange(int(sizes.sum()))
        if not np.array_equal(Xb[real], pop.X[rows]):
            raise ValueError(f"{fn}: pop_buckets[{k}] X differs from the population's design rows of its areas")
    if np.any(seen != 1):
        bad = int(np.flatnonzero(seen != 1)[0])
        raise ValueError(f"{fn}: pop_buckets must cover every population area exactly once; area {bad} occurs "
                         f"{int(seen[bad])} times")


def _resolve_indicators(fn, indicators):
    """(functions, display names) in request order; unknown names are skipped with a warning."""
    if isinstance(indicators, (str, bytes)) or callable(indicators):
        raise TypeError(f"{fn}: indicators must be a sequence of indicator names, Indicator members or functions, "
                        f"got {indicators!r}")
    names, fns, unknown = resolve_indicators(indicators)
    for ind_str in unknown:
        log.warning("Skipping unknown indicator: %s", ind_str)
    return fns, names


def _builtin_id(f):
    """The compiled core's id of a built-in indicator function (by identity), else None."""
    return next((i for g, i in _BUILTINS.items() if g is f), None)


def _split_builtins(fns):
    """(ids of the built-ins, ascending; the other functions, first occurrence order)."""
    builtin_ids = sorted({_builtin_id(f) for f in fns} - {None})
    custom = list({id(f): f for f in fns if _builtin_id(f) is None}.values())
    return builtin_ids, custom


class _EbpProblem:
    """The checked arguments of one EBP bootstrap call, shared by its batches."""

    def __init__(self, fn, n_mc, X_smp_padded, mask_smp, pop, smp_area_idx_in_pop, beta_hat, sigma_u, sigma_e,
                 lambda_param, shift, z, transformation):
        self.fn = fn
        self.n_mc = as_count(n_mc, "n_mc", fn, minimum=1)
        self.X_smp = as_tensor3(X_smp_padded, "X_smp_padded", fn)
        self.mask_smp = as_matrix(mask_smp, "mask_smp", fn)
        self.pop = pop
        self.idx = as_index(smp_area_idx_in_pop, "smp_area_idx_in_pop", fn)
        self.beta = as_vector(beta_hat, "beta_hat", fn)
        self.sigma_u = as_scalar(sigma_u, "sigma_u", fn)
        self.sigma_e = as_scalar(sigma_e, "sigma_e", fn)
        self.lmbda = as_scalar(lambda_param, "lambda_param", fn)
        self.shift = as_scalar(shift, "shift", fn)
        self.z = as_scalar(z, "z", fn)
        self.kind = _check_transformation(transformation)
        self.stats = None
        self._plan = None

    def plan(self, builtin_ids):
        """The compiled core's validated problem, built once for all batches of the call."""
        if self._plan is None:
            XtX, sum_X, n_i = self.stats
            self._plan = _core.EbpBootstrap(
                self.X_smp, self.mask_smp, self.pop.X, self.pop.offsets, self.idx, self.beta, self.sigma_u,
                self.sigma_e, self.kind, self.lmbda, self.shift, self.z, sum(1 << i for i in builtin_ids),
                self.n_mc, XtX, sum_X, n_i, fn=self.fn)
        return self._plan

    def run(self, keys, fns, acc=None, tally=None):
        """Squared errors (B, len(fns), n_pop) of the replicates of keys, in the order of fns; with
        acc (the running sums, an _EbpSums of the same fns) the sums are updated instead."""
        builtin_ids, custom = _split_builtins(fns)
        plan = self.plan(builtin_ids)
        if acc is None:
            out, continued, unconverged, failed, fits = plan.scores(keys, with_fits=bool(custom))
        else:
            out, continued, unconverged, failed, fits = plan.accumulate(keys, acc.builtin, with_fits=bool(custom))
        if tally is not None:
            tally["continued"] += continued
            tally["unconverged"] += unconverged
            tally["failed"] += failed
        custom_rows = self._custom_scores(keys, custom, fits) if custom else None
        n_pop = self.pop.n_areas
        if acc is not None:
            acc.builtin = out
            if custom:
                for b in range(keys.shape[0]):  # replicate rows in replicate order
                    acc.custom += custom_rows[b]
            return acc
        rows = out.reshape(keys.shape[0], len(builtin_ids), n_pop)
        result = np.empty((keys.shape[0], len(fns), n_pop))
        for k, f in enumerate(fns):
            i = _builtin_id(f)
            result[:, k] = rows[:, builtin_ids.index(i)] if i is not None else custom_rows[
                :, [id(c) for c in custom].index(id(f))]
        return result

    def _custom_scores(self, keys, custom, fits):
        """(B, len(custom), n_pop) squared errors of indicator functions called here: the EBP from the
        engine's regenerated float32 populations (its custom path, key k_sim), the truth on the
        double census of the replicate, both on the padded blocks of `_Ragged.chunks`. Each function
        gets arrays of its own."""
        fn, pop = self.fn, self.pop
        betas, sigma_u, sigma_e, u_eblup, gamma = fits
        out = np.full((keys.shape[0], len(custom), pop.n_areas), np.nan)
        for b in range(keys.shape[0]):
            if not (np.isfinite(betas[b]).all() and math.isfinite(sigma_u[b]) and math.isfinite(sigma_e[b])):
                continue  # a failed refit: NaN scores, as for the built-ins
            for areas, width in pop.chunks():
                X, off = _area_rows(pop.X, pop.offsets, areas)
                sizes = pop.sizes[areas]
                truth_y = _core.ebp_bootstrap_census(keys[b], X, off, areas, pop.n_areas, pop.W, width, self.beta,
                                                     self.sigma_u, self.sigma_e, self.kind, self.lmbda, self.shift,
                                                     fn=fn)
                mask = (np.arange(width)[None, :] < sizes[:, None]).astype(np.float64)
                N_i = sizes.astype(np.float64)
                common = dict(X=X, offsets=off, area_idx=areas, n_areas_total=pop.n_areas, beta=betas[b],
                              u_eblup=u_eblup[b, areas], gamma=gamma[b, areas], sigma_u=float(sigma_u[b]),
                              sigma_e=float(sigma_e[b]), transformation=self.kind, lmbda=self.lmbda,
                              shift=self.shift)
                est = _custom_averages(fn, keys[b, 2], self.n_mc, custom, common, self.z)
                for c, f in enumerate(custom):
                    truth = _call_custom(fn, f, truth_y, mask, N_i, self.z, areas.size)
                    out[b, c, areas] = (est[id(f)] - truth) ** 2
        return out


class _EbpSums:
    """Running sums of squared errors: the built-ins (rows in ascending id) and the custom
    functions (rows in order of first request)."""

    def __init__(self, fns, n_pop):
        self.builtin_ids, self.custom_fns = _split_builtins(fns)
        self.builtin = np.zeros((len(self.builtin_ids), n_pop))
        self.custom = np.zeros((len(self.custom_fns), n_pop))

    def row(self, f):
        i = _builtin_id(f)
        if i is not None:
            return self.builtin[self.builtin_ids.index(i)]
        return self.custom[[id(c) for c in self.custom_fns].index(id(f))]


def _indicator_tuple(fn, indicator_fns):
    if callable(indicator_fns) or isinstance(indicator_fns, (str, bytes)):
        raise TypeError(f"{fn}: indicator_fns must be a sequence of indicator functions")
    fns = tuple(indicator_fns)
    for f in fns:
        if not callable(f):
            raise TypeError(f"{fn}: indicator_fns must hold callables, got {f!r}")
    return fns


def _run_bootstrap_ebp_batch(
    keys,
    n_mc,
    X_smp_padded,
    mask_smp,
    X_pop_padded,
    mask_pop,
    smp_area_idx_in_pop,
    beta_hat,
    sigma_u,
    sigma_e,
    lambda_param,
    shift,
    z,
    N_i,
    Xt_X_const,
    sum_X_const,
    n_i_const,
    p,
    indicator_fns,
    transformation="boxcox",
    pop_buckets=None,
):
    """Squared errors (B, len(indicator_fns), n_pop) of the EBP of every population area for the
    replicates of `keys` (uint32 (B, 3, 2): k_gen_u, k_gen_e, k_sim per replicate), indicators in
    the order of `indicator_fns`.

    `N_i` (the row sums of `mask_pop`), `Xt_X_const`, `sum_X_const` and `n_i_const` (the design
    statistics of the sample, `precompute_design_stats`) and `p` are the driver's per-call
    quantities; the refit works on the standardised design, which the kernel derives from
    `X_smp_padded`. The padded population is held ragged; `pop_buckets` is checked against it and
    changes nothing.
    """
    fn = "_run_bootstrap_ebp_batch"
    keys = as_key_triples(keys, "keys", fn)
    X_smp = as_tensor3(X_smp_padded, "X_smp_padded", fn)
    pop = _ragged_from_padded(fn, X_pop_padded, mask_pop, X_smp.shape[2])
    prob = _EbpProblem(fn, n_mc, X_smp, mask_smp, pop, smp_area_idx_in_pop, beta_hat, sigma_u, sigma_e,
                       lambda_param, shift, z, transformation)
    if as_count(p, "p", fn) != prob.X_smp.shape[2]:
        raise ValueError(f"{fn}: p = {p} differs from the {prob.X_smp.shape[2]} columns of X_smp_padded")
    N = as_vector(N_i, "N_i", fn)
    if N.shape != (pop.n_areas,) or not np.array_equal(N, pop.sizes):
        raise ValueError(f"{fn}: N_i must hold the row sums of mask_pop (the population sizes)")
    _check_buckets(fn, pop_buckets, pop, prob.X_smp.shape[2])
    fns = _indicator_tuple(fn, indicator_fns)
    prob.stats = (as_matrix(Xt_X_const, "Xt_X_const", fn), as_matrix(sum_X_const, "sum_X_const", fn),
                  as_vector(n_i_const, "n_i_const", fn))
    return prob.run(keys, fns)


def _ebp_bootstrap(prob, rng_key, n_reps, indicators, batch_size, progress_bar, rule_shape):
    """The driver shared by the padded and the ragged entry."""
    fn = prob.fn
    key = as_key(rng_key, "rng_key", fn)
    n_reps = as_count(n_reps, "n_reps", fn, minimum=1)
    if batch_size is None:
        batch_size = _bootstrap_batch_size(rule_shape[0], rule_shape[1], n_reps, prob.n_mc)
    else:
        batch_size = as_count(batch_size, "batch_size", fn, minimum=1)
    fns, names = _resolve_indicators(fn, indicators)
    if not fns:
        return {}

    log.info("Pre-computing constant design statistics (EBP)...")
    prob.stats = precompute_design_stats(prob.X_smp, prob.mask_smp)
    sums = _EbpSums(fns, prob.pop.n_areas)
    tally = {"continued": 0, "unconverged": 0, "failed": 0}
    for keys in _batches("EBP", key, n_reps, batch_size, progress_bar):
        prob.run(keys, fns, acc=sums, tally=tally)

    log.info("EBP Bootstrap: %d of %d replicate refits needed more than %d Newton steps.", tally["continued"],
             n_reps, _NEWTON_STEPS)
    slow = tally["unconverged"] - tally["failed"]
    if slow:
        log.warning("EBP Bootstrap: %d of %d replicate refits stopped without a small REML gradient; their "
                    "estimates enter the MSE as they are.", slow, n_reps)
    if tally["failed"]:
        log.warning("EBP Bootstrap: %d of %d replicate refits gave non-finite parameters; the MSE of every area "
                    "is NaN.", tally["failed"], n_reps)
    # A name requested twice keeps the row of its last occurrence.
    return {name: sums.row(f) / n_reps for f, name in zip(fns, names)}


def mse_bootstrap_ebp(
    rng_key,
    n_reps,
    n_mc,
    X_smp_padded,
    mask_smp,
    X_pop_padded,
    mask_pop,
    smp_area_idx_in_pop,
    beta_hat,
    sigma_u,
    sigma_e,
    lambda_param,
    shift,
    z,
    indicators: Sequence[Any],
    batch_size=None,
    progress_bar=True,
    transformation: str = "boxcox",
    pop_buckets=None,
) -> dict[str, np.ndarray]:
    """Parametric bootstrap MSE of the EBP of every indicator in every population area.

    From the fitted nested-error model on the transformed scale (`beta_hat`, `sigma_u`,
    `sigma_e`), each of `n_reps` replicates draws a bootstrap census and sample, refits the model
    by REML, recomputes the EBP of every population area with `n_mc` Monte Carlo populations and
    scores it against the indicator of its census (back-transformed with `transformation`,
    `lambda_param`, minus `shift`; poverty line `z`). `X_smp_padded` (n_smp, max_n, p) and
    `mask_smp` hold the sample of each sampled area, `smp_area_idx_in_pop` its population area,
    or -1 for a sampled area that is not in the population (it is regenerated with an area effect
    and unit errors of its own, numbered after the population areas, and enters every refit, as it
    entered the fit, but has no EBP and no MSE); `X_pop_padded` (n_pop, max_N, p) and `mask_pop`
    the population, units left-aligned. Column 0 of the design is the intercept.

    `indicators`: names (aliases of options.INDICATOR or display names, any case), `Indicator`
    members or indicator functions (named by `__name__`, else "custom_<k>"); unknown names are
    skipped with a warning, and when nothing resolves the result is {} without any draw. Returns
    {display name: MSE (n_pop,)}. `pop_buckets` ((idx, X, mask) triples covering every population
    area once) is checked and not needed: the population is held ragged, and the result is the
    same with and without it. Equal to `_mse_bootstrap_ebp_ragged` on the same population.
    """
    fn = "mse_bootstrap_ebp"
    X_smp = as_tensor3(X_smp_padded, "X_smp_padded", fn)
    pop = _ragged_from_padded(fn, X_pop_padded, mask_pop, X_smp.shape[2])
    prob = _EbpProblem(fn, n_mc, X_smp, mask_smp, pop, smp_area_idx_in_pop, beta_hat, sigma_u, sigma_e,
                       lambda_param, shift, z, transformation)
    _check_buckets(fn, pop_buckets, pop, prob.X_smp.shape[2])
    return _ebp_bootstrap(prob, rng_key, n_reps, indicators, batch_size, progress_bar, pop.padded_shape)


def _mse_bootstrap_ebp_ragged(
    rng_key,
    n_reps,
    n_mc,
    X_smp_padded,
    mask_smp,
    X_pop,
    pop_offsets,
    smp_area_idx_in_pop,
    beta_hat,
    sigma_u,
    sigma_e,
    lambda_param,
    shift,
    z,
    indicators,
    batch_size=None,
    progress_bar=True,
    transformation="boxcox",
):
    """`mse_bootstrap_ebp` on a ragged population, never padded to its largest area.

    X_pop: (units, p) float64, the design rows [1.0, covariates] of every population unit,
    sorted by area: population area r (r = 0 .. n_pop - 1, its global index, the row that
    `smp_area_idx_in_pop` points at; -1 for a sampled area outside the population) owns rows
    ``pop_offsets[r]:pop_offsets[r + 1]``.
    pop_offsets: (n_pop + 1,) integers, non-decreasing, from 0 to the number of rows of X_pop.
    The other arguments and the result are those of `mse_bootstrap_ebp`: the sample stays padded
    ((n_smp, max_n, p) with its mask), the result maps each resolved indicator name to its MSE
    (n_pop,) in population-area order. Unit errors are numbered by the widest area, as a padded
    (n_pop, max_N) draw would number them, so the result equals that of `mse_bootstrap_ebp` on
    the same population padded to its widest area. The default batch size follows
    `_bootstrap_batch_size`(n_pop, widest area, n_reps, n_mc).
    """
    fn = "_mse_bootstrap_ebp_ragged"
    X_smp = as_tensor3(X_smp_padded, "X_smp_padded", fn)
    pop = _ragged(fn, X_pop, pop_offsets, X_smp.shape[2])
    prob = _EbpProblem(fn, n_mc, X_smp, mask_smp, pop, smp_area_idx_in_pop, beta_hat, sigma_u, sigma_e,
                       lambda_param, shift, z, transformation)
    return _ebp_bootstrap(prob, rng_key, n_reps, indicators, batch_size, progress_bar, (pop.n_areas, pop.W))
