// Counter-based random keys: Threefry-2x32 with 20 rounds (Salmon, Moraes, Dror and Shaw 2011,
// "Parallel random numbers: as easy as 1, 2, 3") and standard normals by the inverse normal
// distribution function: in double precision that of Wichura (1988, Algorithm AS 241, PPND16),
// in single precision a vectorisable one after Giles (2010) (normal_from_word).
//
// A key is two 32-bit words. Every number is a pure function of (key, index): no state, no
// sequence, so a draw never depends on batch size, thread count or the order of work, and
// the j-th entry of a long vector equals the j-th entry of a short one (prefix property).
//
// Bit streams. threefry2x32(k, c) is, for a fixed key k, a bijection of 64-bit blocks
// c = (c0, c1), c0 the high word. The two top bits of c0 name the domain of the block, so
// the children and the draws of one key never share a block and hence never coincide:
//
//   domain    counter block (64 bits, high word first)    index range      function
//   draws     (00 << 62) | j                               j < 2^62         uniform53, normal
//   split     (01 << 62) | i                               i < 2^62         split(k, i)
//   fold_in   (10 << 62) | d                               d < 2^32         fold_in(k, d)
//   (11 << 62) is reserved.
//
//   split(k, i)   = threefry2x32(k, block of split i)            the i-th key of any split of k
//   fold_in(k, d) = threefry2x32(k, block of fold_in d)          differs from split(k, d)
//   bits(k, j)    = (x0 << 32) | x1 with (x0, x1) = threefry2x32(k, block of draw j)
//   uniform53(k, j): m = bits(k, j) >> 11 (top 53 bits); u = m * 2^-53 for m > 0 and u = 1/2
//       for m = 0. Every value is exact in double, u lies in the open interval (0, 1) on the
//       grid of step 2^-53, and the distribution is exactly symmetric about 1/2 (the grid
//       without 0 is symmetric, and the point 0 is moved to the centre).
//   normal<double>(k, j) = PPND16(uniform53(k, j)), |z| <= 8.21 (at u = 2^-53).
//   word32(k, j) = word j mod 2 of the block of draw floor(j / 2): x0 (the high word of
//       bits(k, floor(j / 2))) for even j, x1 for odd j. One block feeds two float draws.
//   normal<float>(k, j) = Phi^-1((w + 1/2) 2^-32) with w = word32(k, j), evaluated in single
//       precision by normal_from_word (within 3 float ulps of the exact value, see there),
//       |z| <= 6.338 (at w = 0 and 2^32 - 1). The single-precision stream is a stream of its
//       own: normal<float>(k, j) is not normal<double>(k, j) rounded.
//
// key_from_seed(s) = (s >> 32, s & 0xffffffff): the high word first.
#pragma once

#include "simd.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace kem::rng {

using Key = std::array<std::uint32_t, 2>;
using Block = std::array<std::uint32_t, 2>;

namespace detail {

inline constexpr std::uint32_t rotl32(std::uint32_t x, unsigned r) {
    return (x << r) | (x >> (32u - r));
}

// Domain tags in the top two bits of the counter's high word (see the table above).
inline constexpr std::uint64_t kDraw = 0;
inline constexpr std::uint64_t kSplit = std::uint64_t{1} << 62;
inline constexpr std::uint64_t kFold = std::uint64_t{2} << 62;
inline constexpr std::uint64_t kIndexLimit = std::uint64_t{1} << 62;

inline Block block(std::uint64_t tag, std::uint64_t i) {
    const std::uint64_t c = tag | i;
    return {static_cast<std::uint32_t>(c >> 32), static_cast<std::uint32_t>(c)};
}

inline void check_index(const char* fn, std::uint64_t i) {
    if (i >= kIndexLimit)
        throw std::invalid_argument(std::string(fn) + ": index " + std::to_string(i) +
                                    " is not below 2^62");
}

}  // namespace detail

// Threefry-2x32-20. Words x = c + k; 20 rounds of  x0 += x1; x1 = rotl(x1, R[r mod 8]); x1 ^= x0
// with R = 13 15 26 6 17 29 16 24; after every 4th round s (s = 1..5) the key schedule
// ks = (k0, k1, k0 ^ k1 ^ 0x1BD11BDA) is injected: x0 += ks[s mod 3], x1 += ks[(s+1) mod 3] + s.
inline Block threefry2x32(const Key& key, const Block& ctr) {
    constexpr unsigned R[8] = {13, 15, 26, 6, 17, 29, 16, 24};
    const std::uint32_t ks[3] = {key[0], key[1], key[0] ^ key[1] ^ 0x1BD11BDAu};
    std::uint32_t x0 = ctr[0] + ks[0];
    std::uint32_t x1 = ctr[1] + ks[1];
    for (unsigned s = 1; s <= 5; ++s) {
        for (unsigned r = 0; r < 4; ++r) {
            x0 += x1;
            x1 = detail::rotl32(x1, R[(4 * (s - 1) + r) % 8]);
            x1 ^= x0;
        }
        x0 += ks[s % 3];
        x1 += ks[(s + 1) % 3] + s;
    }
    return {x0, x1};
}

// The same cipher on plain words, written out round by round so that a loop over lanes calling
// it vectorises: (x0, x1) is the counter block on entry and the output block on return.
KEM_ALWAYS_INLINE void threefry2x32_words(std::uint32_t k0, std::uint32_t k1, std::uint32_t& x0,
                                          std::uint32_t& x1) {
    const std::uint32_t k2 = k0 ^ k1 ^ 0x1BD11BDAu;
    std::uint32_t a = x0 + k0;
    std::uint32_t b = x1 + k1;
#define KEM_TF_ROUND(rot) \
    a += b;               \
    b = (b << (rot)) | (b >> (32 - (rot))); \
    b ^= a;
#define KEM_TF_FIRST4 KEM_TF_ROUND(13) KEM_TF_ROUND(15) KEM_TF_ROUND(26) KEM_TF_ROUND(6)
#define KEM_TF_LAST4 KEM_TF_ROUND(17) KEM_TF_ROUND(29) KEM_TF_ROUND(16) KEM_TF_ROUND(24)
    KEM_TF_FIRST4 a += k1; b += k2 + 1u;
    KEM_TF_LAST4  a += k2; b += k0 + 2u;
    KEM_TF_FIRST4 a += k0; b += k1 + 3u;
    KEM_TF_LAST4  a += k1; b += k2 + 4u;
    KEM_TF_FIRST4 a += k2; b += k0 + 5u;
#undef KEM_TF_FIRST4
#undef KEM_TF_LAST4
#undef KEM_TF_ROUND
    x0 = a;
    x1 = b;
}

inline Key key_from_seed(std::uint64_t seed) {
    return {static_cast<std::uint32_t>(seed >> 32), static_cast<std::uint32_t>(seed)};
}

// The i-th key of split(k, n) for every n > i.
inline Key split(const Key& k, std::uint64_t i) {
    detail::check_index("split", i);
    return threefry2x32(k, detail::block(detail::kSplit, i));
}

inline Key fold_in(const Key& k, std::uint32_t d) {
    return threefry2x32(k, detail::block(detail::kFold, d));
}

// The 64 random bits of draw j of key k.
inline std::uint64_t bits64(const Key& k, std::uint64_t j) {
    detail::check_index("draw", j);
    const Block x = threefry2x32(k, detail::block(detail::kDraw, j));
    return (std::uint64_t{x[0]} << 32) | x[1];
}

// j-th uniform on (0, 1): m * 2^-53 from the top 53 bits m, with m = 0 moved to 1/2.
inline double uniform53(const Key& k, std::uint64_t j) {
    const std::uint64_t m = bits64(k, j) >> 11;
    return m == 0 ? 0.5 : static_cast<double>(m) * 0x1.0p-53;
}

// Inverse standard normal distribution function, Wichura (1988) AS 241 PPND16, accurate to
// about 1 part in 10^16. Three rational approximations: in q = p - 1/2 for |q| <= 0.425, and
// in r = sqrt(-log(min(p, 1 - p))) for r <= 5 and for r > 5 (down to p ~ 1e-300).
// p = 0 gives -inf, p = 1 gives +inf, and p outside [0, 1] or NaN gives NaN.
namespace detail {

// The central branch of PPND16, for |q| <= 0.425 (q = p - 1/2); also evaluated, vectorised, on
// every lane of normals_f64 (rng.cpp), so that both give the same bits.
KEM_ALWAYS_INLINE double norm_ppf_central(double q) {
    const double r = 0.180625 - q * q;
    return q *
           (((((((2.5090809287301226727e+3 * r + 3.3430575583588128105e+4) * r +
                 6.7265770927008700853e+4) * r + 4.5921953931549871457e+4) * r +
               1.3731693765509461125e+4) * r + 1.9715909503065514427e+3) * r +
             1.3314166789178437745e+2) * r + 3.3871328727963666080e+0) /
           (((((((5.2264952788528545610e+3 * r + 2.8729085735721942674e+4) * r +
                 3.9307895800092710610e+4) * r + 2.1213794301586595867e+4) * r +
               5.3941960214247511077e+3) * r + 6.8718700749205790830e+2) * r +
             4.2313330701600911252e+1) * r + 1.0);
}

}  // namespace detail

inline double norm_ppf(double p) {
    const double q = p - 0.5;
    if (std::fabs(q) <= 0.425) return detail::norm_ppf_central(q);
    if (!(p >= 0.0 && p <= 1.0)) return std::numeric_limits<double>::quiet_NaN();
    double r = q < 0.0 ? p : 1.0 - p;  // exact: 1 - p for p in [1/2, 1]
    if (r == 0.0) return q < 0.0 ? -std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::infinity();
    r = std::sqrt(-std::log(r));
    double z;
    if (r <= 5.0) {
        r -= 1.6;
        z = (((((((7.74545014278341407640e-4 * r + 2.27238449892691845833e-2) * r +
                  2.41780725177450611770e-1) * r + 1.27045825245236838258e+0) * r +
                3.64784832476320460504e+0) * r + 5.76949722146069140550e+0) * r +
              4.63033784615654529590e+0) * r + 1.42343711074968357734e+0) /
            (((((((1.05075007164441684324e-9 * r + 5.47593808499534494600e-4) * r +
                  1.51986665636164571966e-2) * r + 1.48103976427480074590e-1) * r +
                6.89767334985100004550e-1) * r + 1.67638483018380384940e+0) * r +
              2.05319162663775882187e+0) * r + 1.0);
    } else {
        r -= 5.0;
        z = (((((((2.01033439929228813265e-7 * r + 2.71155556874348757815e-5) * r +
                  1.24266094738807843860e-3) * r + 2.65321895265761230930e-2) * r +
                2.96560571828504891230e-1) * r + 1.78482653991729133580e+0) * r +
              5.46378491116411436990e+0) * r + 6.65790464350110377720e+0) /
            (((((((2.04426310338993978564e-15 * r + 1.42151175831644588870e-7) * r +
                  1.84631831751005468180e-5) * r + 7.86869131145613259100e-4) * r +
                1.48753612908506148525e-2) * r + 1.36929880922735805310e-1) * r +
              5.99832206555887937690e-1) * r + 1.0);
    }
    return q < 0.0 ? -z : z;
}

// out[i] = norm_ppf(p[i]) for i < n; every p[i] must lie in [0, 1] (NaN does not): a
// probability outside it is a caller's fault, refused rather than mapped to NaN.
inline void norm_ppf(const double* p, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!(p[i] >= 0.0 && p[i] <= 1.0)) throw std::invalid_argument("norm_ppf: p must lie in [0, 1]");
    for (std::size_t i = 0; i < n; ++i) out[i] = norm_ppf(p[i]);
}

// out[j] = uniform53(k, j) for j < n.
inline void uniforms(const Key& k, double* out, std::size_t n) {
    if (n > 0) detail::check_index("uniforms", static_cast<std::uint64_t>(n - 1));
    for (std::size_t j = 0; j < n; ++j) out[j] = uniform53(k, j);
}

// Rows first .. first + n - 1 of a split of k into out (n x 2 words, row-major): split(k, i) is
// the i-th key of any split, so a long split can be produced a block of rows at a time.
inline void split_keys(const Key& k, std::uint64_t first, std::uint32_t* out, std::size_t n) {
    if (n > 0) detail::check_index("split", first + static_cast<std::uint64_t>(n - 1));
    for (std::size_t i = 0; i < n; ++i) {
        const Key c = split(k, first + i);
        out[2 * i] = c[0];
        out[2 * i + 1] = c[1];
    }
}

// Rows i < n of split(k, n) into out (n x 2 words, row-major).
inline void split_keys(const Key& k, std::uint32_t* out, std::size_t n) { split_keys(k, 0, out, n); }

// Single-precision inverse normal of the 32-bit word w: z = Phi^-1(u), u = (w + 1/2) 2^-32.
//
// With x = 2u - 1 = (w - 2^31 + 1/2) 2^-31, z = sqrt(2) erfinv(x). The low 31 bits of w give
// |x| = (v + 1/2) 2^-31 and 1 - |x| = (v' + 1/2) 2^-31, v' = 2^31 - 1 - v, both from integers,
// so neither loses relative precision near 0 or near 1 (the far tail). Then, after Giles (2010,
// "Approximating the erfinv function"), with t = -log(1 - x^2) = -log((1 - |x|)(1 + |x|)):
//   |z| = |x| P1(t)                 for t < 5 (|z| below about 2.9),
//   |z| = |x| P2(sqrt(t) - 3)       for t >= 5,
// P1 of degree 9 and P2 of degree 10 fitted here for relative error (below 2e-8 and 6e-8 on
// t in [0, 5] and sqrt(t) in [sqrt 5, 4.64], the largest t a 32-bit word reaches), sqrt(2)
// folded in. Measured over the words, the float result is within 3 ulps of the exact
// quantile, half an ulp on average. Both branches are computed and one is selected.
namespace detail {

// |x|, t = -log(1 - x^2) and the sign bit of z for the word w.
struct NormalArgs {
    float ax;
    float t;
    std::uint32_t sign;
};

KEM_ALWAYS_INLINE NormalArgs normal_args(std::uint32_t w) {
    // neg: all ones when w < 2^31 (z < 0).
    const std::uint32_t neg = static_cast<std::uint32_t>(static_cast<std::int32_t>(w) >> 31) ^ 0xffffffffu;
    const std::uint32_t v = (w ^ neg) & 0x7fffffffu;
    const std::uint32_t vt = v ^ 0x7fffffffu;
    const float ax = (static_cast<float>(static_cast<std::int32_t>(v)) + 0.5f) * 0x1p-31f;
    const float bx = (static_cast<float>(static_cast<std::int32_t>(vt)) + 0.5f) * 0x1p-31f;
    return {ax, -simd::log_norm_f32(bx * (2.0f - bx)), neg & 0x80000000u};
}

KEM_ALWAYS_INLINE float central_poly(float t) {
    float p = -1.242791203e-08f;
    p = p * t + 3.126193349e-07f;
    p = p * t - 2.796897434e-06f;
    p = p * t + 5.650484127e-06f;
    p = p * t + 6.294322520e-05f;
    p = p * t - 1.800763130e-04f;
    p = p * t - 3.301494056e-03f;
    p = p * t + 1.633248851e-02f;
    p = p * t + 3.281170130e-01f;
    p = p * t + 1.253314137e+00f;
    return p;
}

KEM_ALWAYS_INLINE float tail_poly(float t) {
    const float s = std::sqrt(t) - 3.0f;
    float p = -1.444438567e-05f;
    p = p * s + 1.214522708e-04f;
    p = p * s - 3.059037845e-04f;
    p = p * s - 6.750773173e-05f;
    p = p * s + 1.944061019e-03f;
    p = p * s - 5.068077240e-03f;
    p = p * s + 8.107891306e-03f;
    p = p * s - 1.080876030e-02f;
    p = p * s + 1.334816962e-02f;
    p = p * s + 1.416582823e+00f;
    p = p * s + 4.006434441e+00f;
    return p;
}

// The sign through the bits: one xor.
KEM_ALWAYS_INLINE float with_sign(float z, std::uint32_t sign) {
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(z) ^ sign);
}

inline constexpr float kTailStart = 5.0f;  // t from which the tail polynomial is used

}  // namespace detail

KEM_ALWAYS_INLINE float normal_from_word(std::uint32_t w) {
    const detail::NormalArgs a = detail::normal_args(w);
    const float p = a.t < detail::kTailStart ? detail::central_poly(a.t) : detail::tail_poly(a.t);
    return detail::with_sign(p * a.ax, a.sign);
}

// z[i] = normal_from_word(w[i]) for i < n, n a multiple of 16 and at most 256. The central
// polynomial runs on every lane, the tail one (about 1 word in 300) only on the groups of 16
// that have a tail word; the values are those of normal_from_word, bit for bit.
KEM_ALWAYS_INLINE void normals_from_words(const std::uint32_t* w, float* z, std::size_t n) {
    alignas(64) std::uint8_t tail[256];
    for (std::size_t i = 0; i < n; ++i) {
        const detail::NormalArgs a = detail::normal_args(w[i]);
        z[i] = detail::with_sign(detail::central_poly(a.t) * a.ax, a.sign);
        tail[i] = a.t < detail::kTailStart ? 0 : 1;
    }
    for (std::size_t c = 0; c < n; c += 16) {
        std::uint64_t lo, hi;
        std::memcpy(&lo, tail + c, 8);
        std::memcpy(&hi, tail + c + 8, 8);
        if ((lo | hi) == 0) continue;
        for (std::size_t i = c; i < c + 16; ++i)
            if (tail[i]) z[i] = normal_from_word(w[i]);
    }
}

// Words j0 .. j0 + n - 1 of the single-precision stream of k (word32 above) into w, for even
// j0 and even n: blocks j0/2 .. (j0 + n)/2 - 1, x0 then x1 of each.
KEM_ALWAYS_INLINE void draw_words(const Key& k, std::uint64_t j0, std::uint32_t* w, std::size_t n) {
    const std::uint64_t c0 = (detail::kDraw | (j0 >> 1));
    const std::size_t nb = n >> 1;
    for (std::size_t i = 0; i < nb; ++i) {
        const std::uint64_t c = c0 + i;
        std::uint32_t x0 = static_cast<std::uint32_t>(c >> 32);
        std::uint32_t x1 = static_cast<std::uint32_t>(c);
        threefry2x32_words(k[0], k[1], x0, x1);
        w[2 * i] = x0;
        w[2 * i + 1] = x1;
    }
}

// The 32-bit word j of key k (see word32 in the table).
inline std::uint32_t word32(const Key& k, std::uint64_t j) {
    detail::check_index("draw", j >> 1);
    const Block x = threefry2x32(k, detail::block(detail::kDraw, j >> 1));
    return (j & 1u) ? x[1] : x[0];
}

// j-th standard normal of key k; T = double (53-bit uniform, AS 241) or float (32-bit word,
// normal_from_word): two streams, see the table.
template <class T>
T normal(const Key& k, std::uint64_t j) {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, float>,
                  "normal<T>: T must be double or float");
    if constexpr (std::is_same_v<T, double>)
        return norm_ppf(uniform53(k, j));
    else
        return normal_from_word(word32(k, j));
}

// out[j] = normal<float>(k, j) for j < n, vectorised (defined in rng.cpp).
void normals_f32(const Key& k, float* out, std::size_t n);

// out[i] = normal<double>(k, j0 + i) for i < n, the same bits, vectorised (rng.cpp): the blocks
// of Threefry and the central branch of AS 241 over lanes, the tails (about 15%) one by one.
// The caller guarantees j0 + n <= 2^62.
void normals_f64(const Key& k, std::uint64_t j0, double* out, std::size_t n);

// out[j] = normal<T>(k, j) for j < n. Serial: callers parallelise over keys, not inside one.
template <class T>
void normals(const Key& k, T* out, std::size_t n) {
    if (n > 0) detail::check_index("normals", static_cast<std::uint64_t>(n - 1));
    if constexpr (std::is_same_v<T, float>) {
        normals_f32(k, out, n);
    } else {
        for (std::size_t j = 0; j < n; ++j) out[j] = normal<T>(k, j);
    }
}

}  // namespace kem::rng
