import numpy as np
import pytest
from scipy import stats

from kem_sae import _core
from reference import ebp as reference_ebp

U32 = 0xFFFFFFFF


# Known-answer vectors of threefry2x32_20 from the Random123 distribution (kat_vectors):
# (counter, key) -> output.
@pytest.mark.parametrize(
    "ctr, key, expected",
    [
        ((0, 0), (0, 0), (0x6B200159, 0x99BA4EFE)),
        ((U32, U32), (U32, U32), (0x1CB996FC, 0xBB002BE7)),
        ((0x243F6A88, 0x85A308D3), (0x13198A2E, 0x03707344), (0xC4923A9C, 0x483DF7A0)),
    ],
)
def test_threefry_known_answers(ctr, key, expected):
    out = _core.threefry2x32(np.array(key, np.uint32), np.array(ctr, np.uint32))
    assert out.dtype == np.uint32 and out.shape == (2,)
    assert tuple(int(v) for v in out) == expected


@pytest.mark.parametrize(
    "seed, words",
    [
        (0, (0, 0)),
        (42, (0, 42)),
        (2**32 + 5, (1, 5)),
        (2**64 - 1, (U32, U32)),
        (-1, (U32, U32)),  # two's complement
        (-(2**63), (0x80000000, 0)),
        (np.int64(-2), (U32, U32 - 1)),  # anything with __index__
    ],
)
def test_key_from_seed(seed, words):
    key = _core.prng_key(seed)
    assert key.dtype == np.uint32 and key.shape == (2,)
    assert tuple(int(v) for v in key) == words


@pytest.mark.parametrize(
    "seed, error",
    [(2**64, ValueError), (-(2**63) - 1, ValueError), (1.5, TypeError), ("7", TypeError), (None, TypeError)],
)
def test_key_from_bad_seed(seed, error):
    with pytest.raises(error, match="prng_key: seed"):
        _core.prng_key(seed)


def test_bit_streams_as_documented():
    # The draws, splits and fold-ins of a key are threefry blocks whose two top counter bits
    # name the domain (00 draws, 01 split, 10 fold_in); rebuilt here from the raw cipher.
    key = _core.prng_key(20240517)
    splits = _core.prng_split(key, 8)
    for i in (0, 1, 7):
        np.testing.assert_array_equal(splits[i], _core.threefry2x32(key, [1 << 30, i]))
    np.testing.assert_array_equal(_core.prng_fold_in(key, 9), _core.threefry2x32(key, [2 << 30, 9]))
    u = _core.prng_uniform(key, 4)
    for j in range(4):
        x = _core.threefry2x32(key, [0, j])
        m = ((int(x[0]) << 32) | int(x[1])) >> 11
        assert u[j] == (m * 2.0**-53 if m else 0.5)
    np.testing.assert_array_equal(_core.prng_normal(key, 1000), _core.norm_ppf(_core.prng_uniform(key, 1000)))


def test_frozen_stream():
    # Seeded results of the whole package depend on these numbers: a change of the bit
    # streams must be deliberate.
    np.testing.assert_array_equal(
        _core.prng_normal(_core.prng_key(0), 4),
        [-0.2058421394796433, -0.7847657764467412, 1.8160866726679834, 0.18784401289378885],
    )
    np.testing.assert_array_equal(_core.prng_fold_in(_core.prng_key(0), 7), [1271512482, 634407644])


def test_split_prefix_and_distinct_children():
    key = _core.prng_key(3)
    many = _core.prng_split(key, 100)
    assert many.dtype == np.uint32 and many.shape == (100, 2)
    np.testing.assert_array_equal(_core.prng_split(key, 5), many[:5])
    assert _core.prng_split(key, 0).shape == (0, 2)
    folded = np.array([_core.prng_fold_in(key, d) for d in range(100)])
    children = np.concatenate([many, folded, key[None, :]])
    assert len({tuple(r) for r in children.tolist()}) == len(children)


@pytest.mark.parametrize("start, n", [(0, 40), (7, 13), (39, 1), (40, 0), (0, 0)])
def test_split_in_blocks_gives_the_rows_of_one_split(start, n):
    # split(k, i) is the i-th key of any split: a batch's rows are made alone, with the bits of
    # the one long split.
    key = _core.prng_key(31)
    block = _core.prng_split(key, n, start=start)
    assert block.dtype == np.uint32 and block.shape == (n, 2)
    np.testing.assert_array_equal(block, _core.prng_split(key, 40)[start : start + n])


def test_split_blocks_reach_the_end_of_the_split_domain():
    key = _core.prng_key(32)
    last = 2**62 - 1
    block = _core.prng_split(key, 2, start=last - 1)
    for r, i in enumerate((last - 1, last)):
        np.testing.assert_array_equal(block[r], _core.threefry2x32(key, [(1 << 30) | (i >> 32), i & U32]))


def test_distinct_keys_give_distinct_streams():
    base = _core.prng_key(11)
    keys = [base, _core.prng_key(12), _core.prng_key(2**32 + 11), np.zeros(2, np.uint32),
            *_core.prng_split(base, 3), _core.prng_fold_in(base, 0), _core.prng_fold_in(base, 1)]
    draws = np.array([_core.prng_normal(k, 2000) for k in keys])
    assert len(np.unique(draws)) == draws.size
    # no two streams are correlated beyond sampling noise (|r| < 5 / sqrt(2000) = 0.11)
    corr = np.corrcoef(draws)
    assert np.max(np.abs(corr - np.eye(len(keys)))) < 0.11


def test_draws_are_deterministic_and_prefix_stable():
    key = _core.prng_key(-5)
    long = _core.prng_normal(key, 10_000)
    np.testing.assert_array_equal(_core.prng_normal(key, 10_000), long)
    np.testing.assert_array_equal(_core.prng_normal(key, 17), long[:17])
    np.testing.assert_array_equal(_core.prng_uniform(key, 17), _core.prng_uniform(key, 10_000)[:17])
    assert _core.prng_normal(key, 0).shape == (0,)


def test_vectorised_double_normals_are_the_stream():
    # The census of the EBP bootstrap draws its normals in vectorised blocks: the same bits as the
    # scalar stream, from any offset, tails (|u - 1/2| > 0.425, about 15%) included.
    key = _core.prng_key(31)
    stream = _core.prng_normal(key, 20_000)
    for j0, n in ((0, 20_000), (1, 257), (12_345, 7_000), (19_999, 1), (5, 0)):
        np.testing.assert_array_equal(_core._testing.normals_f64(key, j0, n), stream[j0 : j0 + n])
    assert np.mean(np.abs(stream) > 1.4395) > 0.1  # the tails were exercised


def _words(key, n):
    """Words 0 .. n-1 of the single-precision stream: x0, x1 of draw blocks 0, 1, ..."""
    blocks = [_core.threefry2x32(key, [0, c]) for c in range((n + 1) // 2)]
    return np.array([w for b in blocks for w in (int(b[0]), int(b[1]))][:n], dtype=np.uint32)


def _ulps(z, exact):
    """|z - exact| in units of the float spacing at the exact value."""
    return np.abs(z.astype(np.float64) - exact) / np.spacing(np.abs(exact).astype(np.float32)).astype(np.float64)


def test_float_stream_as_documented():
    # Float normal j: the word j mod 2 of draw block j // 2, through Phi^-1((w + 1/2) 2^-32).
    key = _core.prng_key(8)
    z32 = _core.prng_normal(key, 1001, dtype="float32")
    assert z32.dtype == np.float32
    words = _words(key, 1001)
    np.testing.assert_array_equal(z32, _core._testing.normal_f32_from_words(words))
    assert np.max(_ulps(z32, reference_ebp.normal_f32_exact(words))) <= 3
    np.testing.assert_array_equal(_core.prng_normal(key, 5, np.float32), z32[:5])  # prefix
    np.testing.assert_array_equal(_core.prng_normal(key, 300, "float32"), z32[:300])  # across a block
    # A stream of its own: not the double draws rounded.
    assert not np.array_equal(z32, _core.prng_normal(key, 1001).astype(np.float32))


def test_frozen_float_stream():
    np.testing.assert_array_equal(
        _core.prng_normal(_core.prng_key(0), 4, "float32"),
        np.array([-0.20584214, 0.25463915, -0.78476584, 0.8564451], dtype=np.float32),
    )


def test_float_inverse_normal_accuracy():
    # Every 4099th word plus the ends and the branch change of the approximation, against the
    # exact quantile: within 3 float ulps, half an ulp on average, exactly antisymmetric.
    grid = np.arange(0, 2**32, 4099, dtype=np.uint64)
    ends = np.array([0, 1, 2, 2**31 - 2, 2**31 - 1, 2**31, 2**31 + 1, 2**32 - 2, 2**32 - 1], dtype=np.uint64)
    exact_tail_start = 0.5 * (1 - np.sqrt(1 - np.exp(-5.0)))  # t = 5 in Phi terms
    near = np.round(exact_tail_start * 2.0**32 + np.arange(-50, 50)).astype(np.uint64)
    words = np.concatenate([grid, ends, near]).astype(np.uint32)
    z = _core._testing.normal_f32_from_words(words)
    err = _ulps(z, reference_ebp.normal_f32_exact(words))
    assert err.max() <= 3.0 and err[: grid.size].mean() < 0.6
    np.testing.assert_array_equal(_core._testing.normal_f32_from_words(~words), -z)
    assert z[grid.size] == np.float32(-6.3379583) and np.all(np.abs(z) <= 6.338)


def test_uniforms_open_interval_on_grid():
    u = _core.prng_uniform(_core.prng_key(1), 200_000)
    assert u.dtype == np.float64
    assert np.all((u > 0.0) & (u < 1.0))
    scaled = u * 2.0**53
    np.testing.assert_array_equal(scaled, np.round(scaled))  # 53-bit grid, every value exact


def _ppf_probabilities():
    rng = np.random.default_rng(0)
    lower = np.concatenate([
        rng.uniform(size=20_000),
        10.0 ** rng.uniform(-300, -1, size=20_000),  # all three branches down to the deep tail
        [1e-300, 1e-100, 2.0**-53, 1e-11, 1.4e-11, 0.075, 0.0749, 0.0751, 0.5 - 1e-12, 0.5 + 1e-12],
    ])
    return np.concatenate([lower, 1.0 - lower[lower > 1e-16]])


def test_inverse_normal_against_scipy():
    p = _ppf_probabilities()
    # Both AS 241 and scipy's ndtri are accurate to about 8e-16 relative (checked against
    # 40-digit mpmath), so they agree to twice that.
    np.testing.assert_allclose(_core.norm_ppf(p), stats.norm.ppf(p), rtol=2e-15, atol=0)
    assert _core.norm_ppf(np.array([0.5]))[0] == 0.0


def test_inverse_normal_against_high_precision():
    mpmath = pytest.importorskip("mpmath")
    mpmath.mp.dps = 40
    p = np.array([1e-300, 1e-200, 3e-77, 1e-20, 1e-12, 1e-8, 1e-3, 0.02, 0.3, 0.4999, 0.73, 0.96, 1 - 1e-9])
    z = _core.norm_ppf(p)
    exact = [float(mpmath.findroot(lambda x: mpmath.ncdf(x) - mpmath.mpf(pi), mpmath.mpf(zi)))
             for pi, zi in zip(p, z)]
    # 1 - 1e-9 is not exact in double; the root above is for the double actually passed.
    np.testing.assert_allclose(z, exact, rtol=1e-15, atol=0)


def test_inverse_normal_ends_and_bad_input():
    np.testing.assert_array_equal(_core.norm_ppf(np.array([0.0, 1.0])), [-np.inf, np.inf])
    for bad in ([-0.1], [1.5], [np.nan]):
        with pytest.raises(ValueError, match=r"norm_ppf: p must lie in \[0, 1\]"):
            _core.norm_ppf(np.array(bad))


def test_normal_moments():
    z = _core.prng_normal(_core.prng_key(2024), 1_000_000)
    n = z.size
    # Fixed key, so deterministic; bounds are 4 Monte Carlo standard errors of each moment
    # for a standard normal: sd of mean 1/sqrt(n), of variance sqrt(2/n), of the third
    # moment sqrt(15/n), of the fourth sqrt(96/n).
    assert abs(z.mean()) < 4 / np.sqrt(n)
    assert abs(z.var() - 1) < 4 * np.sqrt(2 / n)
    assert abs(np.mean(z**3)) < 4 * np.sqrt(15 / n)
    assert abs(np.mean(z**4) - 3) < 4 * np.sqrt(96 / n)
    assert stats.kstest(z, "norm").pvalue > 1e-4
    # tail frequency beyond 3: p = 2.7e-3, sd sqrt(p (1 - p) / n)
    p3 = 2 * stats.norm.sf(3)
    assert abs(np.mean(np.abs(z) > 3) - p3) < 4 * np.sqrt(p3 * (1 - p3) / n)


@pytest.mark.parametrize(
    "key, error, message",
    [
        ([1, 2, 3], ValueError, r"key must have shape \(2,\)"),
        ([[1, 2]], ValueError, r"key must have shape \(2,\)"),
        (5, ValueError, r"key must have shape \(2,\)"),
        ([-1, 0], ValueError, r"key must lie in \[0, 2\*\*32\)"),
        ([2**32, 0], ValueError, r"key must lie in \[0, 2\*\*32\)"),
        (np.array([1.0, 2.0]), TypeError, "key must be an array of unsigned 32-bit integers"),
        ("ab", TypeError, "key must be an array of unsigned 32-bit integers"),
    ],
)
def test_bad_keys(key, error, message):
    for call in (lambda: _core.prng_split(key, 2), lambda: _core.prng_normal(key, 2),
                 lambda: _core.prng_fold_in(key, 1), lambda: _core.prng_uniform(key, 2),
                 lambda: _core.threefry2x32(key, [0, 0])):
        with pytest.raises(error, match=message):
            call()


def test_integer_keys_of_any_width_are_accepted():
    ref = _core.prng_split(np.array([7, 9], np.uint32), 3)
    np.testing.assert_array_equal(_core.prng_split([7, 9], 3), ref)
    np.testing.assert_array_equal(_core.prng_split(np.array([7, 9], np.int64), 3), ref)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda k: _core.prng_split(k, -1), ValueError, r"prng_split: n must be an integer in \[0, 2\*\*62\], got -1"),
        (lambda k: _core.prng_split(k, 2, start=-1), ValueError, r"prng_split: start must be an integer in \[0, 2\*\*62\]"),
        (lambda k: _core.prng_split(k, 2, start=1.0), TypeError, "prng_split: start must be an integer"),
        (lambda k: _core.prng_split(k, 2, start=2**62 - 1), ValueError,
         r"prng_split: start \+ n must be at most 2\*\*62 \(the split domain of a key\), got start = 4611686018427387903 "
         r"and n = 2"),
        (lambda k: _core.prng_split(k, 2**61), MemoryError,
         r"prng_split: n = 2305843009213693952 keys \(8 bytes each\) cannot be allocated"),
        (lambda k: _core.prng_normal(k, 2.0), TypeError, "prng_normal: n must be an integer"),
        (lambda k: _core.prng_normal(k, 3, "int32"), ValueError, "prng_normal: dtype must be"),
        (lambda k: _core.prng_normal(k, 3, "nonsense"), ValueError, "prng_normal: dtype must be"),
        (lambda k: _core.prng_fold_in(k, -1), ValueError, r"prng_fold_in: d must be an integer in \[0, 2\*\*32\)"),
        (lambda k: _core.prng_fold_in(k, 2**32), ValueError, r"prng_fold_in: d must be an integer in"),
    ],
)
def test_bad_counts_and_options(call, error, message):
    with pytest.raises(error, match=message):
        call(_core.prng_key(0))
