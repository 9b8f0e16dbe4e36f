"""EBP Monte Carlo engine: indicator functions, synthetic populations, Monte Carlo averages.

Every number is computed by the compiled core. The population of a call is held ragged there
(units sorted by area, never padded to the largest area); the padded arrays of
``simulate_ebp_padded`` are converted once on entry. Random numbers follow one key scheme:
draw d takes key ``split(rng_key, d)``, split again into the key of the area effects (0) and of
the unit errors (1); an area with global index g takes ``split(., g)`` of each; its effect is
normal 0 of the first, the error of unit slot j normal j of the second (single-precision
normals of ``kem_sae._core``). An area therefore draws the same numbers whichever other areas,
row position, padded width, batch of draws or thread count a call has.

Built-in indicators (recognised by identity) run inside the compiled core without the GIL,
averaged over the draws in double precision in draw order. Any other indicator function is
called here, once per draw and chunk of areas, on float32 NumPy arrays of its own (copies: nothing
it does to them reaches another function or draw) of the population regenerated from the same keys
in blocks of ``_mc_batch_size`` draws, and averaged the same way. The chunks (``_custom_chunks``)
take the areas largest first, each padded only to its own widest area within a budget of cells,
so the padded arrays stay within about twice the population's units, whatever its largest area.
"""

import math
from typing import Callable, Sequence

import numpy as np

from kem_sae import _core
from kem_sae.kernels._arrays import (
    as_count,
    as_index,
    as_keys,
    as_key,
    as_matrix,
    as_scalar,
    as_tensor3,
    as_vector,
)
from kem_sae.kernels.transformations.boxcox import inverse_transform

# Bit of each built-in in the compiled core's indicator set (column of its result).
_MEAN, _MEDIAN, _HEADCOUNT, _GAP, _SEVERITY, _GINI, _QSR = range(7)
_INT64_MAX = 2**63 - 1


def _evaluate(y, mask, N_i, threshold, which, fn, uses_threshold):
    """One built-in on padded arrays; the result takes the floating-point precision of y."""
    values = np.asarray(y)
    if values.dtype.kind not in "biuf":
        raise TypeError(f"{fn}: y must hold real numbers, got an array of dtype {values.dtype}")
    dtype = np.float32 if values.dtype == np.float32 else np.float64
    out_dtype = values.dtype if values.dtype.kind == "f" else np.dtype(np.float64)
    y_arr = as_matrix(values, "y", fn, dtype=dtype)
    mask_arr = as_matrix(mask, "mask", fn)
    n_arr = as_vector(N_i, "N_i", fn)
    line = 0.0
    if uses_threshold:
        if threshold is None:
            raise TypeError(f"{fn}: threshold (the poverty line) is required, got None")
        line = as_scalar(threshold, "threshold", fn)
    table = _core.ebp_indicators(y_arr, mask_arr, n_arr, line, 1 << which, fn)
    return table[:, which].astype(out_dtype)


def calc_mean(y, mask, N_i, threshold=None):
    """Simple weighted mean."""
    return _evaluate(y, mask, N_i, threshold, _MEAN, "calc_mean", False)


def calc_median(y, mask, N_i, threshold=None):
    """Median of the valid units; even counts average the two middle values."""
    return _evaluate(y, mask, N_i, threshold, _MEDIAN, "calc_median", False)


def calc_headcount(y, mask, N_i, threshold):
    """Poverty Headcount (FGT0)."""
    return _evaluate(y, mask, N_i, threshold, _HEADCOUNT, "calc_headcount", True)


def calc_poverty_gap(y, mask, N_i, threshold):
    """Poverty Gap (FGT1)."""
    return _evaluate(y, mask, N_i, threshold, _GAP, "calc_poverty_gap", True)


def calc_poverty_severity(y, mask, N_i, threshold):
    """Poverty Severity (FGT2)."""
    return _evaluate(y, mask, N_i, threshold, _SEVERITY, "calc_poverty_severity", True)


def calc_gini(y, mask, N_i, threshold=None):
    """Optimized Gini Coefficient.

    Improvements:
    - Pre-compute mask outside sort
    - Fused operations
    - Better NaN handling
    """
    return _evaluate(y, mask, N_i, threshold, _GINI, "calc_gini", False)


def calc_qsr(y, mask, N_i, threshold=None):
    """Optimized Quintile Share Ratio (S80/S20).

    Improvements:
    - Pre-compute quantile indices
    - Fused masking operations
    - Better edge case handling
    """
    return _evaluate(y, mask, N_i, threshold, _QSR, "calc_qsr", False)


_BUILTINS = {
    calc_mean: _MEAN,
    calc_median: _MEDIAN,
    calc_headcount: _HEADCOUNT,
    calc_poverty_gap: _GAP,
    calc_poverty_severity: _SEVERITY,
    calc_gini: _GINI,
    calc_qsr: _QSR,
}


def _check_transformation(kind):
    # The error of inverse_transform itself, for any kind it does not know.
    if not (isinstance(kind, str) and kind in ("boxcox", "log", "none")):
        inverse_transform(np.zeros(0), 0.0, kind)
    return kind


def _generate_synthetic_population(k1_areas, k2_areas, X_pop_padded, beta, u_eblup, sigma_u_cond, sigma_e, lmbda,
                                   shift, max_N, transformation):
    fn = "_generate_synthetic_population"
    X = as_tensor3(X_pop_padded, "X_pop_padded", fn)
    width = as_count(max_N, "max_N", fn, maximum=_INT64_MAX)
    if width != X.shape[1]:
        raise ValueError(f"{fn}: max_N = {width} differs from the padded width of X_pop_padded, {X.shape[1]}")
    return _core.ebp_population_from_keys(
        as_keys(k1_areas, "k1_areas", fn),
        as_keys(k2_areas, "k2_areas", fn),
        X,
        as_vector(beta, "beta", fn),
        as_vector(u_eblup, "u_eblup", fn),
        as_vector(sigma_u_cond, "sigma_u_cond", fn),
        as_scalar(sigma_e, "sigma_e", fn),
        _check_transformation(transformation),
        as_scalar(lmbda, "lmbda", fn),
        as_scalar(shift, "shift", fn),
    )


_SIM_BYTES_BUDGET = 67108864


def _mc_batch_size(n_areas: int, max_N: int, n_mc: int) -> int:
    per_draw = max(n_areas * max_N * 4, 1)
    return int(min(n_mc, max(1, _SIM_BYTES_BUDGET // per_draw)))


def simulate_ebp_padded(rng_key, n_mc: int, X_pop_padded, mask_pop, beta, u_eblup, gamma, sigma_u: float,
                        sigma_e: float, lmbda: float, shift: float, threshold: float,
                        indicator_fns: Sequence[Callable], transformation: str = "boxcox", area_idx=None,
                        n_areas_total: int | None = None):
    fn = "simulate_ebp_padded"
    X = as_tensor3(X_pop_padded, "X_pop_padded", fn)
    n_areas, max_N, _ = X.shape
    mask = as_matrix(mask_pop, "mask_pop", fn)
    if mask.shape != (n_areas, max_N):
        raise ValueError(f"{fn}: mask_pop has shape {mask.shape} but X_pop_padded has {(n_areas, max_N)}")
    if not np.all((mask == 0.0) | (mask == 1.0)):
        raise ValueError(f"{fn}: mask_pop must hold only 0.0 and 1.0")
    if max_N > 1 and np.any(mask[:, 1:] > mask[:, :-1]):
        raise ValueError(f"{fn}: mask_pop must be left-aligned (the units of an area first, padding after them)")
    sizes = mask.sum(axis=1).astype(np.int64)
    offsets = np.zeros(n_areas + 1, dtype=np.int64)
    np.cumsum(sizes, out=offsets[1:])
    X_rows = np.ascontiguousarray(X[mask.astype(bool)])
    if not np.isfinite(X_rows).all():
        raise ValueError(f"{fn}: X_pop_padded contains NaN or infinite values")
    return _simulate(fn, rng_key, n_mc, X_rows, offsets, area_idx, n_areas_total, beta, u_eblup, gamma, sigma_u,
                     sigma_e, lmbda, shift, threshold, indicator_fns, transformation)


def _simulate_ebp_ragged(rng_key, n_mc, X_pop, offsets, area_idx, n_areas_total, beta, u_eblup, gamma, sigma_u,
                         sigma_e, lmbda, shift, threshold, indicator_fns, transformation="boxcox"):
    """EBP Monte Carlo averages on a ragged population, without padding it.

    X_pop: (units, p) population design rows, sorted by area (the rows of area r are
    ``offsets[r]:offsets[r + 1]``); offsets: (areas + 1,) integers from 0 to the number of rows,
    non-decreasing; area_idx: (areas,) global index of each area (selects its random streams),
    or None for 0 .. areas - 1; n_areas_total: the number of population areas, the bound of the
    global indices (None: the number of areas of this call). The other arguments are those of
    ``simulate_ebp_padded``. Returns one float64 vector (areas,) per indicator function, in the
    order given; custom functions receive the areas in chunks (``_custom_chunks``), each padded to
    its own largest area.
    """
    fn = "_simulate_ebp_ragged"
    X_rows = as_matrix(X_pop, "X_pop", fn)
    if not np.isfinite(X_rows).all():
        raise ValueError(f"{fn}: X_pop contains NaN or infinite values")
    off = as_index(offsets, "offsets", fn)
    if off.size == 0:
        raise ValueError(f"{fn}: offsets must have n_areas + 1 entries, got none")
    sizes = np.diff(off)
    if np.any(sizes < 0):
        raise ValueError(f"{fn}: offsets must be non-decreasing")
    return _simulate(fn, rng_key, n_mc, X_rows, off, area_idx, n_areas_total, beta, u_eblup, gamma, sigma_u,
                     sigma_e, lmbda, shift, threshold, indicator_fns, transformation)


def _simulate(fn, rng_key, n_mc, X_rows, offsets, area_idx, n_areas_total, beta, u_eblup, gamma, sigma_u, sigma_e,
              lmbda, shift, threshold, indicator_fns, transformation):
    n_areas = offsets.size - 1
    key = as_key(rng_key, "rng_key", fn)
    draws = as_count(n_mc, "n_mc", fn, minimum=1)
    kind = _check_transformation(transformation)
    if callable(indicator_fns) or isinstance(indicator_fns, (str, bytes)):
        raise TypeError(f"{fn}: indicator_fns must be a sequence of indicator functions")
    fns = tuple(indicator_fns)
    for f in fns:
        if not callable(f):
            raise TypeError(f"{fn}: indicator_fns must hold callables, got {f!r}")
    if area_idx is None:
        idx = np.arange(n_areas, dtype=np.int64)
    else:
        idx = as_index(area_idx, "area_idx", fn)
    n_split = n_areas if n_areas_total is None else as_count(n_areas_total, "n_areas_total", fn, maximum=_INT64_MAX)
    line = as_scalar(threshold, "threshold", fn)
    if not math.isfinite(line):
        raise ValueError(f"{fn}: threshold must be finite, got {line}")
    common = dict(
        X=X_rows,
        offsets=offsets,
        area_idx=idx,
        n_areas_total=n_split,
        beta=as_vector(beta, "beta", fn),
        u_eblup=as_vector(u_eblup, "u_eblup", fn),
        gamma=as_vector(gamma, "gamma", fn),
        sigma_u=as_scalar(sigma_u, "sigma_u", fn),
        sigma_e=as_scalar(sigma_e, "sigma_e", fn),
        transformation=kind,
        lmbda=as_scalar(lmbda, "lmbda", fn),
        shift=as_scalar(shift, "shift", fn),
    )
    bits = 0
    for f in fns:
        if f in _BUILTINS:
            bits |= 1 << _BUILTINS[f]
    # The engine validates everything even without a built-in (it then simulates nothing), so
    # a call with only custom functions is checked the same way.
    table = _core.ebp_simulate(key, draws, threshold=line, indicators=bits, fn=fn, **common)
    custom = list({id(f): f for f in fns if f not in _BUILTINS}.values())
    custom_means = _custom_averages(fn, key, draws, custom, common, line) if custom else {}
    return tuple(table[:, _BUILTINS[f]].copy() if f in _BUILTINS else custom_means[id(f)] for f in fns)


# Cells (areas x padded width) of one padded block of a draw handed to a custom indicator
# function: 32 MiB of float32 outcomes (a chunk of one area may exceed it).
_CUSTOM_CELLS = 1 << 23


def _custom_chunks(sizes, cells):
    """The areas of ``sizes`` (units per area) in chunks for custom indicator functions: a list of
    (areas, width), areas an int64 array of positions in ``sizes``, width the chunk's padded width.

    Areas are taken largest first (a stable sort: areas given largest first form consecutive
    ranges, in their order). A chunk is padded to its first, widest area and takes the next areas
    while its block (areas x width) stays within ``cells`` and within twice the slots its areas
    fill, an empty area counting as one slot. So no block but that of a single area exceeds
    ``cells``, and all blocks together hold at most 2 (units + empty areas) cells. A chunk ends
    on the budget (it then fills more than cells / 4 slots), or where the sizes fall below half its
    width, or with the last area: there are at most log2(largest area) + 4 (units + empty areas) /
    cells + 1 chunks. When no area has a unit, all areas form one chunk of width 0.
    """
    sizes = np.asarray(sizes, dtype=np.int64)
    n = sizes.size
    if n == 0:
        return []
    order = np.argsort(-sizes, kind="stable")
    if sizes[order[0]] == 0:
        return [(order, 0)]
    slots = np.maximum(sizes[order], 1)
    filled = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(slots, out=filled[1:])
    out, a0 = [], 0
    while a0 < n:
        width = int(slots[a0])
        # k areas fit while k width <= cells and k width <= 2 (filled slots of the k areas); the
        # second holds for k = 1 and, the sizes falling, for a prefix of k: bisect its end.
        lo, hi = 1, min(n - a0, max(1, cells // width))
        while lo < hi:
            mid = (lo + hi + 1) // 2
            if mid * width <= 2 * int(filled[a0 + mid] - filled[a0]):
                lo = mid
            else:
                hi = mid - 1
        out.append((order[a0 : a0 + lo], width))
        a0 += lo
    return out


def _area_rows(X, offsets, areas):
    """(rows, offsets) of the areas ``areas`` (positions, int64) of a ragged population X,
    offsets: a view when they are one ascending run of consecutive areas, else gathered."""
    k = areas.size
    a0 = int(areas[0]) if k else 0
    if k == 0 or (int(areas[-1]) - a0 == k - 1 and np.array_equal(areas, np.arange(a0, a0 + k))):
        return X[offsets[a0] : offsets[a0 + k]], offsets[a0 : a0 + k + 1] - offsets[a0]
    lengths = offsets[areas + 1] - offsets[areas]
    off = np.zeros(k + 1, dtype=np.int64)
    np.cumsum(lengths, out=off[1:])
    rows = np.arange(off[-1], dtype=np.int64) + np.repeat(offsets[areas] - off[:-1], lengths)
    return X[rows], off


def _chunk_common(common, areas):
    """The ragged arguments of ``_core.ebp_generate`` (``common`` of a call) for its areas ``areas``."""
    X, off = _area_rows(common["X"], common["offsets"], areas)
    return dict(common, X=X, offsets=off, area_idx=common["area_idx"][areas], u_eblup=common["u_eblup"][areas],
                gamma=common["gamma"][areas])


def _call_custom(fn, f, y, mask, N_i, threshold, n_rows):
    """f on arrays of its own (copies of y, mask and N_i): nothing it does to its arguments reaches
    another function, draw or chunk. Its value as float64 (n_rows,)."""
    value = np.asarray(f(y.copy(), mask.copy(), N_i.copy(), threshold), dtype=np.float64)
    if value.shape != (n_rows,):
        raise ValueError(f"{fn}: the indicator function {getattr(f, '__name__', f)!r} returned shape "
                         f"{value.shape}, expected ({n_rows},): one value per row of y")
    return value


def _custom_averages(fn, key, n_mc, custom, common, line):
    """sum_d f(y_d, mask, N_i, threshold) / n_mc for every custom f, per area of ``common`` (the
    ragged arguments of ``_core.ebp_generate``).

    The areas are taken in chunks (``_custom_chunks``), each padded to its own widest area; a
    chunk's draws are regenerated in blocks of ``_mc_batch_size`` draws, and f is called once per
    draw and chunk, on float32 arrays of its own. An area's values come from the key, the draw and
    its global index alone, and its per-draw values are added in draw order, whichever chunk holds it.
    """
    offsets = common["offsets"]
    sizes = np.diff(offsets)
    line32 = np.float32(line)
    totals = {id(f): np.zeros(sizes.size) for f in custom}
    for areas, width in _custom_chunks(sizes, _CUSTOM_CELLS):
        part = _chunk_common(common, areas)
        m = areas.size
        mask = (np.arange(width)[None, :] < sizes[areas][:, None]).astype(np.float32)
        n_i = sizes[areas].astype(np.float32)
        sums = {id(f): np.zeros(m) for f in custom}
        batch = _mc_batch_size(m, width, n_mc)
        for d0 in range(0, n_mc, batch):
            d1 = min(n_mc, d0 + batch)
            block = _core.ebp_generate(key, d0, d1, width=width, fn=fn, **part).reshape(d1 - d0, m, width)
            for y in block:
                for f in custom:
                    sums[id(f)] += _call_custom(fn, f, y, mask, n_i, line32, m)
            del block
        for f in custom:
            totals[id(f)][areas] = sums[id(f)]
    return {i: t / n_mc for i, t in totals.items()}
