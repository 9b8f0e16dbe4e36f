"""The worker pool: thread count, reuse across calls, fork safety, thread-count invariance, and
kernels that keep their bits while another thread changes the thread count."""

import json
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

from kem_sae import _core
from kem_sae.kernels.mse import bootstrap_area, bootstrap_unit
from kem_sae.kernels.optimization.fh import _fit_fay_herriot_batch, _reml_loss
from kem_sae.kernels.optimization.lmm import fit_lmm_reml


@pytest.fixture
def threads():
    yield
    _core.set_num_threads(0)


def _batch():
    rng = np.random.default_rng(3)
    m = 40
    X = np.column_stack([np.ones(m), rng.normal(size=m)])
    D = rng.uniform(0.5, 2.0, m)
    Y = X @ [1.0, 0.5] + rng.normal(size=(64, m)) * np.sqrt(D + 0.7)
    return X, Y, D


def test_default_thread_count_follows_usable_cpus(threads):
    _core.set_num_threads(0)
    n = _core.usable_cpus()
    assert 1 <= n <= os.cpu_count()
    if hasattr(os, "sched_getaffinity"):
        assert n <= len(os.sched_getaffinity(0))
    assert _core.get_num_threads() == n
    _core.set_num_threads(3)
    assert _core.get_num_threads() == 3


def test_same_bits_for_any_thread_count_and_repeated_calls(threads):
    X, Y, D = _batch()
    results = []
    for n in (1, 2, 3, 8, 1, 8):
        _core.set_num_threads(n)
        for _ in range(3):  # the pool is reused between calls
            results.append(_fit_fay_herriot_batch([0.0], X, Y, D, _reml_loss).params)
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_batched_kernel_runs_in_a_forked_child(threads):
    X, Y, D = _batch()
    _core.set_num_threads(4)
    parent = _fit_fay_herriot_batch([0.0], X, Y, D, _reml_loss).params  # starts the pool
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # child: the parent's workers do not exist here
        try:
            child = _fit_fay_herriot_batch([0.0], X, Y, D, _reml_loss).params
            os.write(w, b"1" if np.array_equal(child, parent) else b"0")
        finally:
            os._exit(0)
    os.close(w)
    _, status = os.waitpid(pid, 0)
    assert os.read(r, 1) == b"1" and status == 0
    os.close(r)


def test_many_small_batches_from_two_threads(threads):
    # Thousands of short jobs in a row, from two Python threads at once (one drives the pool,
    # the other runs inline while it is busy): every result has the bits of the one-thread run.
    import threading

    X, Y, D = _batch()
    small = Y[:3]
    _core.set_num_threads(1)
    ref = _fit_fay_herriot_batch([0.0], X, small, D, _reml_loss).params
    _core.set_num_threads(0)
    bad = []

    def worker():
        for _ in range(300):
            got = _fit_fay_herriot_batch([0.0], X, small, D, _reml_loss).params
            if not np.array_equal(got, ref):
                bad.append(got)

    ts = [threading.Thread(target=worker) for _ in range(2)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert not bad


@pytest.mark.parametrize("n_threads", [2, 3, 8])
def test_every_unit_runs_once_on_a_valid_slot_and_failures_propagate(threads, n_threads):
    probe = _core._testing.parallel_probe
    _core.set_num_threads(n_threads)
    for n in [1, 2, 5, 64, 1000] * 20:  # many short jobs in a row
        runs, who, slots = probe(n, nested=n == 64)
        assert (runs == 1).all()
        assert slots == n_threads
        assert who.min() >= 0 and who.max() < min(n_threads, n)
    for fail_at in (0, 7, 63):
        with pytest.raises(ValueError, match=f"parallel_probe: unit {fail_at} failed"):
            probe(64, fail_at)
        runs, _, _ = probe(64)  # the pool goes on after a failure
        assert (runs == 1).all()


@pytest.mark.parametrize("before, after", [(1, 8), (2, 8), (8, 1), (3, 0)])
def test_a_region_keeps_the_thread_count_it_was_made_with(threads, before, after):
    # The count changes between sizing the scratch and running the units: the region runs on at
    # most the slots it was made with, each unit in a slot of its own, nested regions inline.
    _core.set_num_threads(before)
    for _ in range(20):
        _core.set_num_threads(before)
        runs, who, slots = _core._testing.parallel_probe(256, nested=True, threads_after=after)
        assert slots == before and (runs == 1).all()
        assert 0 <= who.min() and who.max() < before
    assert _core.get_num_threads() == (after or _core.usable_cpus())


# ---- kernels while another thread changes the thread count ---------------------------------------
#
# Every kernel that keeps scratch per thread, plus the nested-error fit and the area-level
# bootstrap, called again and again while a second Python thread sets the count to 1 and 8 in
# turn: no fault, and the bits of a quiet one-thread call.


def _unit_sample(rng, m=6, n=5, p=2):
    area = np.repeat(np.arange(m), n)
    X = np.column_stack([np.ones(m * n), rng.normal(size=(m * n, p - 1))])
    Xs, mask = X.reshape(m, n, p), np.ones((m, n))
    return X, area, Xs, mask


def _ebp_engine(kind):
    rng = np.random.default_rng(1)
    sizes = rng.integers(3, 30, 24)
    off = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    X = np.column_stack([np.ones(off[-1]), rng.normal(size=off[-1])])
    model = dict(X=X, offsets=off, area_idx=np.arange(24), n_areas_total=24, beta=np.array([1.0, 0.3]),
                 u_eblup=rng.normal(size=24) * 0.2, gamma=np.full(24, 0.5), sigma_u=0.4, sigma_e=0.7,
                 transformation="log", lmbda=0.0, shift=0.0)
    key = _core.prng_key(3)
    if kind == "indicators":
        y = rng.lognormal(size=(200, 16)).astype(np.float32)
        mask = (rng.uniform(size=(200, 16)) < 0.8).astype(np.float64)
        return lambda: _core.ebp_indicators(y, mask, mask.sum(axis=1), 1.5, 127)
    if kind == "simulate":
        return lambda: _core.ebp_simulate(key, 5, threshold=2.0, indicators=127, **model)
    if kind == "generate":
        return lambda: _core.ebp_generate(key, 2, 6, width=int(sizes.max()), **model)
    X_padded = rng.normal(size=(24, 12, 2))
    k1, k2 = _core.prng_split(key, 24), _core.prng_split(_core.prng_key(4), 24)
    return lambda: _core.ebp_population_from_keys(k1, k2, X_padded, np.array([1.0, 0.3]), np.zeros(24),
                                                  np.full(24, 0.3), 0.7, "log", 0.0, 0.0)


def _newton_refit():
    rng = np.random.default_rng(2)
    X, area, Xs, mask = _unit_sample(rng)
    XtX, sum_X, n_i = bootstrap_unit.precompute_design_stats(Xs, mask)
    Y = rng.normal(size=(48, X.shape[0]))
    sum_y = np.stack([Y[:, area == i].sum(axis=1) for i in range(sum_X.shape[0])], axis=1)
    return lambda: np.concatenate([np.ravel(a) for a in bootstrap_unit.fit_lmm_reml_newton_batched(
        np.full((48, 2), -0.5), Y @ X, XtX, sum_X, sum_y, (Y**2).sum(axis=1), mask, n_i, 2)])


def _bhf_bootstrap():
    rng = np.random.default_rng(3)
    _, _, Xs, mask = _unit_sample(rng)
    stats = bootstrap_unit.precompute_design_stats(Xs, mask)
    X_pop = np.column_stack([np.ones(8), rng.normal(size=8)])
    keys = _core.prng_split(_core.prng_key(5), 3 * 32).reshape(32, 3, 2)
    return lambda: bootstrap_unit._run_bootstrap_bhf_batch(keys, Xs, mask, X_pop, np.full(8, 40.0), np.arange(6),
                                                           np.array([1.0, 0.5]), 0.5, 0.8, *stats, 2, False)


def _ebp_bootstrap():
    rng = np.random.default_rng(4)
    _, _, Xs, mask = _unit_sample(rng)
    stats = bootstrap_unit.precompute_design_stats(Xs, mask)
    sizes = np.array([9, 30, 4, 12, 20, 7, 15, 3])
    off = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    X_pop = np.column_stack([np.ones(off[-1]), rng.normal(size=off[-1])])
    plan = _core.EbpBootstrap(Xs, mask, X_pop, off, np.arange(6), np.array([0.5, 0.3]), 0.4, 0.6, "log", 0.0,
                              0.0, 1.5, 127, 6, *stats)
    keys = _core.prng_split(_core.prng_key(6), 3 * 4).reshape(4, 3, 2)
    return lambda: plan.scores(keys)[0]


def _nested_error_fit():
    rng = np.random.default_rng(5)
    X, area, _, _ = _unit_sample(rng, m=40, n=6)
    y = X @ [1.0, 0.5] + rng.normal(size=40)[area] * 0.5 + rng.normal(size=area.size)
    return lambda: fit_lmm_reml(np.array([-0.5, -0.5]), X, y, area, 40).params


def _area_bootstrap():
    rng = np.random.default_rng(6)
    X = np.column_stack([np.ones(30), rng.normal(size=30)])
    return lambda: bootstrap_area._run_bootstrap_fh_batch(_core.prng_split(_core.prng_key(7), 24), X,
                                                          np.full(30, 0.5), np.array([1.0, 0.5]), 0.6, "REML")


KERNELS = {
    "ebp_indicators": lambda: _ebp_engine("indicators"),
    "ebp_simulate": lambda: _ebp_engine("simulate"),
    "ebp_generate": lambda: _ebp_engine("generate"),
    "ebp_population_from_keys": lambda: _ebp_engine("from_keys"),
    "newton_refit": _newton_refit,
    "bhf_bootstrap": _bhf_bootstrap,
    "ebp_bootstrap": _ebp_bootstrap,
    "nested_error_fit": _nested_error_fit,
    "area_bootstrap": _area_bootstrap,
}


@pytest.mark.parametrize("name", list(KERNELS))
def test_kernels_keep_their_bits_while_another_thread_changes_the_count(threads, name):
    call = KERNELS[name]()
    _core.set_num_threads(1)
    quiet = call()
    stop = threading.Event()

    def toggle():
        while not stop.is_set():
            _core.set_num_threads(1)
            _core.set_num_threads(8)

    # A short switch interval hands the GIL between the two threads often: the count changes
    # many times during every kernel call.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    toggler = threading.Thread(target=toggle)
    toggler.start()
    try:
        for _ in range(40):
            np.testing.assert_array_equal(call(), quiet)
    finally:
        stop.set()
        toggler.join()
        sys.setswitchinterval(interval)


# ---- a pool that cannot start every thread ----------------------------------------------------

_SHORT_POOL = """
import json, resource
import numpy as np
from kem_sae import _core
from kem_sae.kernels.mse import bootstrap_area

rng = np.random.default_rng(6)
X = np.column_stack([np.ones(30), rng.normal(size=30)])
keys = _core.prng_split(_core.prng_key(7), 64)
sizes = np.array([5, 30, 12, 50, 8, 20, 40, 3])
off = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
model = dict(X=np.column_stack([np.ones(off[-1]), rng.normal(size=off[-1])]), offsets=off, area_idx=np.arange(8),
             n_areas_total=8, beta=np.array([1.0, 0.3]), u_eblup=rng.normal(size=8) * 0.2, gamma=np.full(8, 0.5),
             sigma_u=0.4, sigma_e=0.7, transformation="log", lmbda=0.0, shift=0.0)

def kernels():
    fh = bootstrap_area._run_bootstrap_fh_batch(keys, X, np.full(30, 0.5), np.array([1.0, 0.5]), 0.6, "REML")
    mc = _core.ebp_simulate(_core.prng_key(3), 300, threshold=2.0, indicators=127, **model)
    return [np.concatenate([np.ravel(a) for a in fh]), mc]

_core.set_num_threads(1)
quiet = kernels()  # one thread: no pool yet
vm = int(next(line for line in open("/proc/self/status") if line.startswith("VmSize")).split()[1]) * 1024
# Room for a few dozen thread stacks, not for hundreds.
resource.setrlimit(resource.RLIMIT_AS, (vm + 256 * 2**20, resource.RLIM_INFINITY))
out = []
for asked in (256, 1024):  # 1024 replaces the pool that could not start 256
    _core.set_num_threads(asked)
    runs, who, slots = _core._testing.parallel_probe(20000, nested=True)
    same = all(np.array_equal(a, b) for a, b in zip(kernels(), quiet))
    out.append(dict(asked=asked, once=bool((runs == 1).all()), top_slot=int(who.max()), slots=slots, same=same))
print(json.dumps(out))
"""


def _run_limited(code, timeout):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    try:
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                              timeout=timeout, check=False)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the subprocess did not finish within {timeout} s (a hang)")


@pytest.mark.skipif(sys.platform != "linux", reason="address-space limit (RLIMIT_AS) is enforced on Linux only")
def test_a_pool_that_cannot_start_every_thread_runs_on_those_it_has():
    # Hundreds of threads asked for within an address space that holds the stacks of a few
    # dozen: no hang and no abort, a warning naming the counts for each pool that came up short
    # (not one per region), every unit run once on the slot of a thread that exists, and the
    # bits of a one-thread run.
    out = _run_limited(_SHORT_POOL, timeout=90)
    assert out.returncode == 0, (out.returncode, out.stderr[-2000:])
    notes = re.findall(r"asked for (\d+) threads but could start only (\d+) .* run on (\d+),", out.stderr)
    runs = json.loads(out.stdout)
    assert len(notes) == len(runs), out.stderr[-2000:]
    for run, note in zip(runs, notes):
        asked, started, kept = map(int, note)
        assert asked == run["asked"] == run["slots"] and 1 <= kept <= started < asked, (run, note)
        assert run["once"] and run["same"] and run["top_slot"] < kept, (run, note)
