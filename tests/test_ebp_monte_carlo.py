import signal
import sys
import textwrap

import numpy as np
import pytest
from scipy import stats

from conftest import ctrl_c_during, run_python
from kem_sae import _core
from kem_sae.kernels.simulations import ebp_monte_carlo as E
from reference import ebp as ref

BUILTINS = (E.calc_mean, E.calc_median, E.calc_headcount, E.calc_poverty_gap, E.calc_poverty_severity,
            E.calc_gini, E.calc_qsr)


def padded(rows, width=None):
    """Padded (y, mask, N_i) of a list of areas' values, left-aligned."""
    width = max([len(r) for r in rows] + [1]) if width is None else width
    y = np.zeros((len(rows), width))
    mask = np.zeros((len(rows), width))
    for i, r in enumerate(rows):
        y[i, : len(r)] = r
        mask[i, : len(r)] = 1.0
    return y, mask, mask.sum(axis=1)


# ---- the seven indicators ---------------------------------------------------------------------


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize(
    "fn, values, threshold, expected",
    [
        (E.calc_mean, [1, 2, 6], None, 3.0),
        (E.calc_median, [5, 1, 3], None, 3.0),
        (E.calc_median, [4, 1, 3, 2], None, 2.5),
        (E.calc_median, [7.5], None, 7.5),
        (E.calc_headcount, [5, 10, 15], 10, 1 / 3),  # on the line is not poor
        (E.calc_poverty_gap, [5, 10, 15], 10, 0.5 / 3),
        (E.calc_poverty_gap, [-10, 20], 10, 1.0),  # not capped at 1: (2 + 0) / 2
        (E.calc_poverty_severity, [5, 10, 15], 10, 0.25 / 3),
        (E.calc_gini, [4, 4, 4], None, 0.0),
        (E.calc_gini, [0, 0, 0, 10], None, 0.75),
        (E.calc_gini, [-3, 1, 2], None, 0.0),  # zero total
        (E.calc_gini, [-5, 1, 2], None, 0.0),  # negative total
        (E.calc_gini, [0, 0, 0], None, 0.0),
        (E.calc_gini, [0.1, 0.2, -0.3], None, 0.0),  # zero total within the rounding of its sum
        (E.calc_gini, [5, -1, 2], None, 2 * (-1 + 4 + 15) / (3 * 6) - 4 / 3),  # a negative value, positive total
        (E.calc_qsr, list(range(1, 11)), None, (9 + 10) / (1 + 2)),  # N = 10: ranks 1-2 and 9-10
        (E.calc_qsr, list(range(1, 8)), None, (6 + 7) / 1),  # N = 7: rank 1 and ranks 6-7
        (E.calc_qsr, [1, 2, 3, 4], None, 0.0),  # fewer than 5 units: empty bottom set
        (E.calc_qsr, [0, 0, 5, 6, 7], None, 0.0),  # zero bottom sum
        (E.calc_qsr, [-2, 1, 5, 6, 7], None, 0.0),  # negative bottom quintile
        (E.calc_qsr, [-1, -1, 3, 4, 5, 6, 7, 8, 9, 10], None, 0.0),  # negative bottom quintile of two
        (E.calc_qsr, [-1, 3, 4, 5, 6, 7, 8, 9, 10, 11], None, (10 + 11) / (-1 + 3)),  # a negative, positive sum
    ],
)
def test_indicator_edge_cases(fn, values, threshold, expected, dtype):
    # Each area is shown twice, padded to different widths, beside an empty area; row order and
    # unit order within a row do not matter.
    rows = [values, [], list(reversed(values))]
    y, mask, n = padded(rows, width=len(values) + 3)
    out = fn(y.astype(dtype), mask, n, threshold)
    assert out.dtype == dtype and out.shape == (3,)
    tol = 1e-6 if dtype == np.float32 else 1e-14
    np.testing.assert_allclose(out, [expected, 0.0, expected], rtol=tol, atol=tol)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_indicators_against_dense_reference(dtype):
    # Areas of 0 to 700 units (every sort path), ties, zeros and negative values, and areas
    # whose values crowd between far outliers.
    rng = np.random.default_rng(5)
    sizes = [0, 1, 2, 3, 5, 9, 17, 255, 256, 300, 700]
    rows = [np.round(rng.lognormal(2.0, 1.0, n) - (i % 3 == 0), 1 if i % 2 else 6) for i, n in enumerate(sizes)]
    for n in (120, 900):
        rows.append(np.concatenate([np.zeros(n // 3), rng.lognormal(2.0, 0.1, n - n // 3 - 2), [1e-30, 1e30]]))
    y, mask, n = padded(rows)
    y = y.astype(dtype)
    z = 7.3
    line = float(np.float32(z)) if dtype == np.float32 else z  # float values meet the line in float
    expected = np.array([ref.indicators(y[i, : int(n[i])], line) for i in range(len(rows))])
    for k, fn in enumerate(BUILTINS):
        rtol = 1e-6 if dtype == np.float32 else 1e-12
        np.testing.assert_allclose(fn(y, mask, n, z), expected[:, k].astype(dtype), rtol=rtol, atol=1e-12,
                                   err_msg=fn.__name__)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("fn", [E.calc_gini, E.calc_qsr])
def test_gini_and_qsr_do_not_depend_on_the_unit(fn, dtype):
    # The same areas in units 10^k, k from -16 to 16, agree with k = 0: the guards that give 0 to
    # a zero or negative total (Gini) or bottom-quintile total (QSR) are relative to the area's own
    # values. Before, they were absolute: N sum y <= 1e-10 and a bottom sum <= 1e-6, so the QSR
    # was 0 from units 1e-9 down and the Gini from 1e-16. The last three areas are degenerate at
    # every scale: a zero total (exactly so in every unit), a negative total (and bottom quintile),
    # a negative bottom quintile (with a positive total: it has a Gini).
    rng = np.random.default_rng(11)
    rows = [rng.lognormal(0.0, 0.6, n) for n in (5, 12, 40, 300, 700)]
    rows += [rng.normal(1.0, 0.8, 60), [-2.0, 1.0, 1.0], [-9.0, -1.0, 1.0, 2.0, 3.0], [-2.0, 1.0, 5.0, 6.0, 7.0]]
    y, mask, n = padded(rows)
    base = fn(y.astype(dtype), mask, n)
    degenerate = [6, 7, 8] if fn is E.calc_qsr else [6, 7]
    assert np.all(np.delete(base, degenerate) > 0) and np.all(base[degenerate] == 0)
    for k in range(-16, 17):
        got = fn((y * 10.0**k).astype(dtype), mask, n)
        # float32 values of y 10^k are y 10^k rounded anew: 1e-6 holds for these areas
        np.testing.assert_allclose(got, base, rtol=1e-6 if dtype == np.float32 else 1e-13, atol=0, err_msg=str(k))


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda y, m, n: E.calc_mean(y, m * 0.5, n * 0.5), ValueError, "calc_mean: mask must hold only 0.0 and 1.0"),
        (lambda y, m, n: E.calc_gini(y, m, n + 1), ValueError, r"calc_gini: N_i\[0\] = 4.0* differs from the row sum"),
        (lambda y, m, n: E.calc_headcount(y, m, n, None), TypeError, "calc_headcount: threshold"),
        (lambda y, m, n: E.calc_headcount(y, m, n), TypeError, "threshold"),
        (lambda y, m, n: E.calc_headcount(y, m, n, np.nan), ValueError, "calc_headcount: threshold must be finite"),
        (lambda y, m, n: E.calc_poverty_gap(y, m, n, 0.0), ValueError, "calc_poverty_gap: threshold must be positive"),
        (lambda y, m, n: E.calc_poverty_severity(y, m, n, -1.0), ValueError, "threshold must be positive"),
        (lambda y, m, n: E.calc_qsr(y[0], m[0], n[:1]), ValueError, "calc_qsr: y must be two-dimensional"),
        (lambda y, m, n: E.calc_median(np.where(m > 0, np.nan, y), m, n), ValueError, "y contains NaN"),
        (lambda y, m, n: E.calc_mean(y, m[:, :2], n), ValueError, "calc_mean: mask has 2 columns"),
        (lambda y, m, n: E.calc_mean(y.astype(str), m, n), TypeError, "calc_mean: y must hold real numbers"),
    ],
)
def test_indicator_argument_errors(call, error, match):
    y, mask, n = padded([[1.0, 2.0, 3.0]], width=4)
    with pytest.raises(error, match=match):
        call(y, mask, n)


def test_headcount_accepts_any_line_and_mean_ignores_it():
    y, mask, n = padded([[-2.0, 1.0]])
    np.testing.assert_array_equal(E.calc_headcount(y, mask, n, -1.0), [0.5])  # a negative line is a line
    np.testing.assert_array_equal(E.calc_mean(y, mask, n, "ignored"), [-0.5])


# ---- batch size -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "n_areas, max_N, n_mc, expected",
    [(30, 40, 200, 200), (100, 1000, 200, 167), (100, 1677, 200, 100), (100, 1678, 200, 99),
     (5000, 5000, 200, 1), (0, 0, 50, 50)],
)
def test_mc_batch_size(n_areas, max_N, n_mc, expected):
    assert E._SIM_BYTES_BUDGET == 67108864
    assert E._mc_batch_size(n_areas, max_N, n_mc) == expected


# ---- the engine -------------------------------------------------------------------------------


def deterministic_area():
    X = np.zeros((1, 4, 2))
    X[0, :3] = [[1, 1], [1, 2], [1, 3]]
    return X, np.array([[1.0, 1.0, 1.0, 0.0]])


@pytest.mark.parametrize("n_mc", [1, 7, 200])
def test_deterministic_area(n_mc):
    # gamma 1 and sigma_e 0: every draw is x'beta + 0.5 = 3.5, 5.5, 7.5.
    X, mask = deterministic_area()
    out = E.simulate_ebp_padded(_core.prng_key(3), n_mc, X, mask, [1.0, 2.0], [0.5], [1.0], 1.0, 0.0, 0.0, 0.0, 6.0,
                                BUILTINS, "none")
    assert isinstance(out, tuple) and all(v.dtype == np.float64 and v.shape == (1,) for v in out)
    expected = [5.5, 5.5, 2 / 3, 0.16666666666666666, 0.060185185185185175, 0.16161616161616177, 0.0]
    np.testing.assert_allclose(np.concatenate(out), expected, rtol=1e-14, atol=0)


@pytest.fixture(scope="module")
def population():
    """Nine areas of 0 to 3000 units (global order), with covariates and fitted values."""
    rng = np.random.default_rng(11)
    sizes = np.array([40, 3, 0, 17, 3000, 1, 64, 250, 9])
    p = 3
    rows = [np.column_stack([np.ones(s), rng.normal(size=(s, p - 1))]) for s in sizes]
    return dict(
        sizes=sizes,
        rows=rows,
        beta=np.array([2.0, 0.4, -0.3]),
        u_eblup=rng.normal(0, 0.2, sizes.size),
        gamma=rng.uniform(0, 1, sizes.size),
        sigma_u=0.3,
        sigma_e=0.5,
    )


def pad(pop, areas, width=None):
    sizes = pop["sizes"][areas]
    width = max(int(sizes.max()), 1) if width is None else width
    X = np.zeros((len(areas), width, 3))
    mask = np.zeros((len(areas), width))
    for r, a in enumerate(areas):
        X[r, : sizes[r]] = pop["rows"][a]
        mask[r, : sizes[r]] = 1.0
    return X, mask


def run(pop, key, n_mc, areas, fns=BUILTINS, kind="boxcox", lmbda=0.3, total=None, width=None, ragged=False,
        threshold=8.0):
    areas = np.asarray(areas)
    args = (pop["beta"], pop["u_eblup"][areas], pop["gamma"][areas], pop["sigma_u"], pop["sigma_e"], lmbda, 0.5,
            threshold, fns, kind)
    if ragged:
        X = np.concatenate([pop["rows"][a] for a in areas] + [np.zeros((0, 3))])
        offsets = np.concatenate([[0], np.cumsum(pop["sizes"][areas])])
        return E._simulate_ebp_ragged(key, n_mc, X, offsets, areas, total, *args)
    X, mask = pad(pop, areas, width)
    return E.simulate_ebp_padded(key, n_mc, X, mask, *args,
                                 area_idx=None if total is None else areas, n_areas_total=total)


def test_buckets_rows_and_widths_give_the_same_bits(population):
    key = _core.prng_key(2024)
    whole = np.array(run(population, key, 30, np.arange(9)))
    # Buckets in any order, rows permuted, padded wider, or ragged: each area's numbers depend
    # only on the key, the draw, its global index and the unit slot.
    for buckets, kw in [
        ([[4], [0, 7, 6], [1, 2, 3, 5, 8]], {}),
        ([[8, 3, 1], [6, 4], [7, 0, 5, 2]], {"width": 3100}),
        ([[2, 5], [4, 0, 1, 3, 6, 7, 8]], {"ragged": True}),
    ]:
        got = np.empty_like(whole)
        for b in buckets:
            got[:, b] = np.array(run(population, key, 30, b, total=9, **kw))
        np.testing.assert_array_equal(got, whole)
    assert np.all(whole[:, 2] == 0.0)  # the empty area


def test_thread_count_and_budget_do_not_change_bits(population, monkeypatch):
    key = _core.prng_key(7)
    p90 = lambda y, mask, n, t: np.array([np.quantile(y[i, : int(n[i])], 0.9) if n[i] else 0.0 for i in range(len(n))])
    fns = BUILTINS + (p90,)
    before = _core.get_num_threads()
    try:
        _core.set_num_threads(1)
        one = np.array(run(population, key, 40, np.arange(9), fns=fns))
        _core.set_num_threads(max(4, before))  # the large area is then cut into blocks of draws
        many = np.array(run(population, key, 40, np.arange(9), fns=fns))
    finally:
        _core.set_num_threads(0)
    np.testing.assert_array_equal(one, many)
    monkeypatch.setattr(E, "_SIM_BYTES_BUDGET", 3 * 9 * 3000 * 4)  # 3 draws per block, the last one short
    np.testing.assert_array_equal(np.array(run(population, key, 40, np.arange(9), fns=fns)), many)


@pytest.fixture
def held_bytes():
    """The engine's budget of held per-draw values (and the thread count), restored afterwards."""
    yield _core._testing.ebp_held_bytes
    _core._testing.ebp_held_bytes(0)
    _core.set_num_threads(0)


def test_draws_in_windows_give_the_bits_of_one_run(population, held_bytes):
    # Areas cut into blocks of draws hold their per-draw values one window of draws at a time; under
    # the smallest budget the 700 draws of the two cut areas (3000 and 250 units) run in windows of
    # 256, 256 and 188, every other area's share of a window added to its running sums.
    key = _core.prng_key(8)
    _core.set_num_threads(1)
    one = np.array(run(population, key, 700, np.arange(9)))
    _core.set_num_threads(4)
    assert held_bytes(1) == 32 << 20
    np.testing.assert_array_equal(np.array(run(population, key, 700, np.arange(9))), one)
    np.testing.assert_array_equal(np.array(run(population, key, 700, [4, 7, 0], total=9)), one[:, [4, 7, 0]])


@pytest.mark.parametrize("threads", [1, 4])
def test_draws_in_windows_between_signal_checks_give_the_bits_of_one_run(population, held_bytes, threads):
    # A long run checks for signals between windows of draws of about 0.1 s each; with a tiny
    # interval every window holds one draw (700 windows, 700 checks), also under the smallest
    # budget of held per-draw values: the bits of one window.
    key = _core.prng_key(8)
    _core.set_num_threads(1)
    one = np.array(run(population, key, 700, np.arange(9)))
    _core.set_num_threads(threads)
    before = _core._testing.ebp_poll_seconds(1e-9)
    try:
        assert before == 0.1
        np.testing.assert_array_equal(np.array(run(population, key, 700, np.arange(9))), one)
        held_bytes(1)
        np.testing.assert_array_equal(np.array(run(population, key, 700, [4, 7, 0], total=9)), one[:, [4, 7, 0]])
    finally:
        _core._testing.ebp_poll_seconds(0)


_POPULATION = """
import numpy as np
from kem_sae.kernels.simulations import ebp_monte_carlo as E
rng = np.random.default_rng(1)
sizes = np.array([5, 30, 12, 50, 8, 20, 40, 3])
off = np.concatenate([[0], np.cumsum(sizes)])
X = np.column_stack([np.ones(off[-1]), rng.normal(size=off[-1])])
"""


@pytest.mark.skipif(not hasattr(signal, "SIGINT") or sys.platform == "win32", reason="needs os.kill with SIGINT")
@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_stops_a_long_monte_carlo(threads):
    # The built-in indicators run in one call of the core without the GIL: it checks for signals
    # between windows of draws, so Ctrl-C raises KeyboardInterrupt within about a second and
    # leaves no worker computing (the process is idle afterwards). 10^9 draws: about half an hour.
    call = ("E._simulate_ebp_ragged(_core.prng_key(1), 10**9, X, off, None, None, [1.0, 0.3], "
            "rng.normal(size=8) * 0.2, np.full(8, 0.5), 0.4, 0.7, 0.0, 0.0, 2.0, list(E._BUILTINS), 'log')")
    res = ctrl_c_during(_POPULATION, call, threads)
    assert res["latency"] < 5.0, res  # about 0.1 s on a quiet machine
    assert res["busy"] < 0.5, res  # under one core: no worker still running


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm")
def test_memory_does_not_grow_with_n_mc():
    # One area of two units. A million draws held 16 MB of draw keys and 56 MB of per-draw values
    # (the engine) or 16 MB of keys per replicate (the EBP bootstrap); in an address space of 12 MB
    # more than a short run needed, a long run now goes through. One thread: no pool to start.
    code = textwrap.dedent("""
        import resource
        import numpy as np
        from kem_sae import _core

        _core.set_num_threads(1)
        X, off, one = np.ones((2, 1)), np.array([0, 2]), np.ones(1)
        keys = _core.prng_split(_core.prng_key(2), 3).reshape(1, 3, 2)

        def simulate(n_mc):
            return _core.ebp_simulate(_core.prng_key(1), n_mc, X, off, np.arange(1), 1, one, np.zeros(1),
                                      np.zeros(1), 0.5, 0.5, "log", 0.0, 0.0, 3.0, 127)

        def bootstrap(n_mc):
            plan = _core.EbpBootstrap(np.ones((1, 2, 1)), np.ones((1, 2)), X, off, np.arange(1), one, 0.5, 0.5,
                                      "log", 0.0, 0.0, 3.0, 127, n_mc, 2 * one[:, None], 2 * one[:, None], 2 * one)
            return plan.scores(keys)[0]

        simulate(10), bootstrap(10)
        pages = int(open("/proc/self/statm").read().split()[0])
        limit = pages * resource.getpagesize() + (12 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
        for run in (simulate, bootstrap):
            try:
                print(np.isfinite(run(1_000_000)).all())
            except MemoryError:
                print("MemoryError")
    """)
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "True"]


def test_outcomes_that_cannot_be_held_are_refused_by_name():
    # 2^31 - 1 draws of one area padded to width 2^40: their keys take no memory, their outcomes
    # cannot exist, and the refusal says so (rather than a bare std::bad_alloc).
    with pytest.raises(MemoryError, match=r"ebp_generate: the outcomes of d1 - d0 = 2147483647 draws of 1 areas "
                                          r"padded to width 1099511627776 cannot be allocated"):
        _core.ebp_generate(_core.prng_key(0), 0, 2**31 - 1, np.ones((1, 1)), np.array([0, 1]), np.arange(1), 1,
                           np.ones(1), np.zeros(1), np.zeros(1), 0.5, 0.5, "log", 0.0, 0.0, 2**40)


def test_per_area_entry_equals_the_driver(population):
    # mc_area, the entry of the bootstrap's worker threads, gives each area's row of the
    # whole-population driver, bit for bit.
    key = _core.prng_key(17)
    whole = np.array(run(population, key, 12, np.arange(9), kind="log", threshold=30.0))
    for a in (0, 2, 4, 8):
        one = _core._testing.ebp_mc_area(key, 12, population["rows"][a].reshape(-1, 3), a, 9, population["beta"],
                                 population["u_eblup"][a], population["gamma"][a], population["sigma_u"],
                                 population["sigma_e"], "log", 0.3, 0.5, 30.0, 127)
        np.testing.assert_array_equal(one, whole[:, a])


def regenerate(pop, key, n_mc, areas, kind, lmbda, shift, n_split):
    """The populations of every draw, from the key scheme by hand through the public pieces."""
    X, mask = pad(pop, areas)
    s_cond = np.sqrt(pop["sigma_u"] ** 2 * (1 - pop["gamma"][areas]))
    for key_d in _core.prng_split(key, n_mc):
        k1, k2 = _core.prng_split(key_d, 2)
        yield E._generate_synthetic_population(
            _core.prng_split(k1, n_split)[areas], _core.prng_split(k2, n_split)[areas], X, pop["beta"],
            pop["u_eblup"][areas], s_cond, pop["sigma_e"], lmbda, shift, X.shape[1], kind), mask


def test_custom_indicator_equals_it_on_regenerated_draws(population):
    key, n_mc, areas = _core.prng_key(99), 25, np.array([7, 0, 3])
    p90 = lambda y, mask, n, t: np.array([np.quantile(y[i, : int(n[i])], 0.9) for i in range(len(n))])
    engine_p90, engine_hc = run(population, key, n_mc, areas, fns=(p90, E.calc_headcount), total=9)
    total_p90 = np.zeros(3)
    total_hc = np.zeros(3)
    for y, mask in regenerate(population, key, n_mc, areas, "boxcox", 0.3, 0.5, 9):
        assert y.dtype == np.float32
        total_p90 += p90(y, mask, mask.sum(1), np.float32(8.0))
        total_hc += E.calc_headcount(y, mask, mask.sum(1), 8.0)
    np.testing.assert_array_equal(engine_p90, total_p90 / n_mc)
    # calc_headcount rounds each draw's value to float32; the engine keeps it in double.
    np.testing.assert_allclose(engine_hc, total_hc / n_mc, rtol=1e-7)


@pytest.mark.parametrize(
    "sizes, cells, expected",
    [
        ([], 100, []),
        ([5], 1, [([0], 5)]),  # one area may exceed the budget
        ([0, 0], 100, [([0, 1], 0)]),  # no unit at all: width 0, as the padded call
        ([3000, 42, 40, 38], 256, [([0], 3000), ([1, 2, 3], 42)]),
        ([10] * 5, 25, [([0, 1], 10), ([2, 3], 10), ([4], 10)]),  # the budget
        ([1000] + [1] * 4, 10**9, [([0, 1], 1000), ([2, 3, 4], 1)]),  # twice the filled slots
        ([1, 5, 2, 0], 10**9, [([1, 2, 0], 5), ([3], 1)]),  # largest first; an empty area fills one slot
        ([4, 7, 7, 4, 7], 10**9, [([1, 2, 4, 0, 3], 7)]),  # ties in the given order
    ],
)
def test_custom_chunks(sizes, cells, expected):
    got = E._custom_chunks(np.array(sizes, dtype=np.int64), cells)
    assert [(a.tolist(), w) for a, w in got] == expected
    assert all(a.dtype == np.int64 for a, _ in got)


@pytest.mark.parametrize("seed", range(6))
def test_custom_chunks_bounds(seed):
    # Any sizes: every area once, largest first, each chunk padded to its widest area (an empty one
    # to one slot) within the budget unless it holds one area, at most twice the slots over all
    # chunks, and few chunks: log2(largest) + 4 slots / budget + 1 at most.
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 3000))
    sizes = np.floor(rng.pareto(0.6 + seed / 4, n) * rng.choice([1, 5, 50])).astype(np.int64)
    sizes[rng.random(n) < 0.05] = 0
    slots = np.maximum(sizes, 1)
    for cells in (1, 64, 1000, 1 << 23):
        chunks = E._custom_chunks(sizes, cells)
        order = np.concatenate([a for a, _ in chunks])
        np.testing.assert_array_equal(order, np.argsort(-sizes, kind="stable"))
        assert all(w == slots[a].max() for a, w in chunks)
        assert all(a.size * w <= cells or a.size == 1 for a, w in chunks)
        assert sum(a.size * w for a, w in chunks) <= 2 * slots.sum()
        assert len(chunks) <= np.log2(slots.max()) + 4 * slots.sum() / cells + 1


def _spied(fns, seen):
    def spy(f):
        def g(y, mask, N_i, threshold):
            seen.append((y.shape, int(N_i.max()) if N_i.size else 0))
            return f(y, mask, N_i, threshold)
        return g
    return tuple(spy(f) for f in fns)


def _p90(y, mask, N_i, threshold):
    return np.array([np.quantile(y[i, : int(n)], 0.9) if n else 0.0 for i, n in enumerate(N_i)])


def _poor(y, mask, N_i, threshold):
    return ((y < threshold) * mask).sum(axis=1, dtype=np.float64)


@pytest.mark.parametrize("cells", [1, 64, 300, 1 << 40])
def test_custom_chunks_keep_the_bits_of_one_padded_block(population, monkeypatch, cells):
    # Functions that read only the units give the bits of the whole population padded at once,
    # whatever the budget, the order of the areas (a gathered chunk) and the entry (padded, ragged).
    key = _core.prng_key(21)
    fns = (_p90, _poor, E.calc_gini)
    monkeypatch.setattr(E, "_custom_chunks", lambda sizes, c: [(np.arange(sizes.size), int(sizes.max()))])
    whole = np.array(run(population, key, 7, np.arange(9), fns=fns))
    monkeypatch.undo()
    monkeypatch.setattr(E, "_CUSTOM_CELLS", cells)
    for areas, kw in [(np.arange(9), {}), ([2, 8, 4, 0, 6, 1, 7, 3, 5], {"ragged": True}),
                      ([5, 7, 4, 0], {"width": 3100})]:
        seen = []
        got = np.array(run(population, key, 7, areas, fns=_spied(fns[:2], seen) + fns[2:], total=9, **kw))
        np.testing.assert_array_equal(got, whole[:, areas])
        assert all(w == max(widest, 1) and (k * w <= cells or k == 1) for (k, w), widest in seen)
        units = population["sizes"][areas]
        assert sum(k * w for (k, w), _ in seen) <= 2 * 7 * 2 * np.maximum(units, 1).sum()


@pytest.mark.parametrize(
    "kind, lmbda", [("boxcox", 0.3), ("boxcox", -0.5), ("boxcox", 5e-5), ("log", 9.0), ("none", 0.0)]
)
def test_population_against_dense_reference(population, kind, lmbda):
    # One draw of three areas against the model written out with the draws of the stream.
    key = _core.prng_key(31)
    areas = np.array([0, 6, 3])
    (y, mask), = regenerate(population, key, 1, areas, kind, lmbda, 0.5, 9)
    k1, k2 = _core.prng_split(_core.prng_split(key, 1)[0], 2)
    for r, a in enumerate(areas):
        n = population["sizes"][a]
        z = _core.prng_normal(_core.prng_split(k1, 9)[a], 1, "float32")[0]
        w = _core.prng_normal(_core.prng_split(k2, 9)[a], y.shape[1], "float32")
        s_cond = np.sqrt(population["sigma_u"] ** 2 * (1 - population["gamma"][a]))
        X = np.vstack([population["rows"][a], np.zeros((y.shape[1] - n, 3))])  # padding simulated too
        expected = ref.population(z, w, X, population["beta"], population["u_eblup"][a], s_cond,
                                  population["sigma_e"], kind, lmbda, 0.5)
        np.testing.assert_allclose(y[r], expected, rtol=2.5e-7, atol=0)  # one float ulp


def test_wider_padding_keeps_the_real_slots(population):
    keys = _core.prng_split(_core.prng_key(4), 2)
    X, _ = pad(population, [0, 3])
    wide = np.concatenate([X, np.zeros((2, 25, 3))], axis=1)
    k1, k2 = keys[:1].repeat(2, 0), keys[1:].repeat(2, 0)
    args = (population["beta"], [0.1, -0.2], [0.2, 0.0], 0.5, 0.2, 0.0)
    narrow_y = E._generate_synthetic_population(k1, k2, X, *args, X.shape[1], "boxcox")
    wide_y = E._generate_synthetic_population(k1, k2, wide, *args, wide.shape[1], "boxcox")
    np.testing.assert_array_equal(wide_y[:, : X.shape[1]], narrow_y)


def test_statistical_check():
    # "none", gamma 0: area mean ~ x'beta + u + mean(e), u ~ N(0, s_u^2); headcount ~ mean_j
    # Phi((z - x_j'beta) / sqrt(s_u^2 + s_e^2)). Per-draw values recorded through a custom
    # indicator give the Monte Carlo standard errors.
    rng = np.random.default_rng(8)
    n, n_mc, su, se, z = 150, 2000, 0.4, 1.0, 2.2
    X = np.column_stack([np.ones(n), rng.normal(size=n)])[None]
    beta = np.array([2.0, 0.5])
    seen = {"mean": [], "hc": []}

    def record(y, mask, N, t):
        seen["mean"].append(y[0, :n].mean(dtype=np.float64))
        seen["hc"].append(np.mean(y[0, :n] < t))
        return np.zeros(1)

    mean, hc, _ = E.simulate_ebp_padded(_core.prng_key(12), n_mc, X, np.ones((1, n)), beta, [0.0], [0.0], su, se,
                                        0.0, 0.0, z, (E.calc_mean, E.calc_headcount, record), "none")
    mu = X[0] @ beta
    assert abs(mean[0] - mu.mean()) < 4 * np.sqrt((su**2 + se**2 / n) / n_mc)
    np.testing.assert_allclose(mean[0], np.mean(seen["mean"]), rtol=1e-6)  # the same draws
    expected_hc = stats.norm.cdf((z - mu) / np.hypot(su, se)).mean()
    assert abs(hc[0] - expected_hc) < 4 * np.std(seen["hc"]) / np.sqrt(n_mc)


def test_gamma_one_uses_the_predicted_effect_and_domain_errors_give_zero():
    X, mask = deterministic_area()
    # lambda 0.5: the unit at x'beta + u = 3 - 5 = -2 has base 0.5 * -2 + 1 = 0: undefined, 0.
    out = E.simulate_ebp_padded(_core.prng_key(1), 3, X, mask, [-2.0, -1.0], [-1.0], [1.0], 1.0, 0.0, 0.5, 0.0,
                                1.0, (E.calc_mean, E.calc_median), "boxcox")
    # x'beta + u = -4, -5, -6 -> bases -1, -1.5, -2: all undefined.
    np.testing.assert_array_equal(np.concatenate(out), [0.0, 0.0])
    y = E._generate_synthetic_population(np.zeros((1, 2), np.uint32), np.zeros((1, 2), np.uint32), X[:, :3], [1.0, 0.0],
                                         [-3.0], [0.0], 0.0, 0.5, 0.25, 3, "boxcox")
    np.testing.assert_array_equal(y, [[0.0, 0.0, 0.0]])  # base 0 is undefined as well


@pytest.mark.parametrize("lmbda", [0.5, 0.2, -0.3, 1e-4, 5e-5, 0.0, 1.0, 2.0])
def test_back_transformation_accuracy(lmbda):
    # Within one float ulp of the double formula on the same float y*, 0 where undefined or
    # beyond float range.
    rng = np.random.default_rng(3)
    ys = np.concatenate([rng.normal(2.0, 3.0, 20000), rng.uniform(-60, 200, 2000), [0.0, -2.0, 1e-30, -1e-30]])
    ys = ys.astype(np.float32)
    for kind in ("boxcox", "log", "none"):
        got = _core._testing.ebp_back_transform(ys, kind, lmbda, 0.75)
        exact = ref.back_transform(ys, kind, lmbda, 0.75)
        fits = np.abs(exact) <= np.finfo(np.float32).max
        exact = np.where(fits, exact, 0.0)
        ulp = np.spacing(np.abs(exact).astype(np.float32)).astype(np.float64)
        assert np.all(np.abs(got - exact) <= ulp), kind


@pytest.mark.parametrize(
    "change, error, match",
    [
        (dict(n_mc=0), ValueError, "n_mc must be an integer in"),
        (dict(gamma=[1.5]), ValueError, r"gamma must lie in \[0, 1\]"),
        (dict(gamma=[np.nan]), ValueError, r"gamma must lie in \[0, 1\]"),
        (dict(sigma_u=-0.1), ValueError, "sigma_u must be finite and at least 0"),
        (dict(sigma_e=np.inf), ValueError, "sigma_e must be finite and at least 0"),
        (dict(area_idx=[5], n_areas_total=5), ValueError, r"area_idx\[0\] = 5 lies outside"),
        (dict(area_idx=[-1], n_areas_total=5), ValueError, r"area_idx\[0\] = -1 lies outside"),
        (dict(mask_pop=[[1.0, 0.5, 1.0, 0.0]]), ValueError, "mask_pop must hold only 0.0 and 1.0"),
        (dict(mask_pop=[[1.0, 0.0, 1.0, 0.0]]), ValueError, "mask_pop must be left-aligned"),
        (dict(threshold=np.nan), ValueError, "threshold must be finite"),
        (dict(threshold=0.0), ValueError, "threshold must be positive for the poverty gap"),
        (dict(transformation="BoxCox"), ValueError, "unknown transformation 'BoxCox'"),
        (dict(lmbda=np.nan), ValueError, "lmbda must be finite"),
        (dict(beta=[1.0]), ValueError, "X has 2 columns but beta has 1"),
        (dict(X_pop_padded=np.zeros((4, 2))), ValueError, "X_pop_padded must be three-dimensional"),
        (dict(indicator_fns=E.calc_mean), TypeError, "indicator_fns must be a sequence"),
        (dict(indicator_fns=(E.calc_mean, "median")), TypeError, "indicator_fns must hold callables"),
        (dict(rng_key=[1, 2, 3]), ValueError, r"rng_key must have shape \(2,\)"),
    ],
)
def test_engine_argument_errors(change, error, match):
    X, mask = deterministic_area()
    args = dict(rng_key=_core.prng_key(0), n_mc=3, X_pop_padded=X, mask_pop=mask, beta=[1.0, 2.0], u_eblup=[0.5],
                gamma=[0.5], sigma_u=1.0, sigma_e=0.5, lmbda=0.2, shift=0.0, threshold=6.0,
                indicator_fns=(E.calc_mean, E.calc_poverty_gap), transformation="boxcox")
    args.update(change)
    with pytest.raises(error, match=match):
        E.simulate_ebp_padded(**args)


def test_engine_edge_calls():
    X, mask = deterministic_area()
    common = ([1.0, 2.0], [0.5], [0.5], 1.0, 0.5, 0.2, 0.0)
    # A non-positive line is fine without the gap and the severity; lambda is not read by "none".
    mean, hc = E.simulate_ebp_padded(_core.prng_key(0), 4, X, mask, *common, -1.0, [E.calc_mean, E.calc_headcount])
    assert hc[0] == 0.0 and mean[0] > 0
    E.simulate_ebp_padded(_core.prng_key(0), 4, X, mask, [1.0, 2.0], [0.5], [0.5], 1.0, 0.5, np.nan, 0.0, 6.0,
                          (E.calc_mean,), "none")
    # Duplicates are computed once and returned twice; no area at all gives empty vectors.
    a, b = E.simulate_ebp_padded(_core.prng_key(0), 4, X, mask, *common, 6.0, (E.calc_gini, E.calc_gini))
    np.testing.assert_array_equal(a, b)
    empty = E.simulate_ebp_padded(_core.prng_key(0), 4, np.zeros((0, 0, 2)), np.zeros((0, 0)), *common[:1], [], [],
                                  *common[3:], 6.0, BUILTINS)
    assert len(empty) == 7 and all(v.shape == (0,) for v in empty)
