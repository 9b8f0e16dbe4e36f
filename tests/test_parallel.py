"""The worker pool: thread count, reuse across calls, fork safety and thread-count invariance."""

import os
import sys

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
