"""The worker pool: thread count, reuse across calls, fork safety and thread-count invariance."""

import os

import numpy as np
import pytest

from kem_sae import _core
from kem_sae.kernels.optimization.fh import _fit_fay_herriot_batch, _reml_loss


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
        runs, who = probe(n, nested=n == 64)
        assert (runs == 1).all()
        assert who.min() >= 0 and who.max() < min(n_threads, n)
    for fail_at in (0, 7, 63):
        with pytest.raises(ValueError, match=f"parallel_probe: unit {fail_at} failed"):
            probe(64, fail_at)
        runs, _ = probe(64)  # the pool goes on after a failure
        assert (runs == 1).all()
