// Building blocks of the vectorised kernels: run-time dispatch, and element functions written
// so that the compiler vectorises the loops that call them.
//
// Dispatch. KEM_SIMD_CLONES on a function compiles it three times on x86-64 Linux with GCC
// (baseline x86-64, x86-64-v3 = AVX2, x86-64-v4 = AVX-512) and lets the loader pick the
// version for the CPU at hand; elsewhere (ARM, macOS, other compilers) it is the one portable
// function, vectorised for the baseline instruction set. Every clone computes the same bits:
// the element functions below use only IEEE-754 additions, multiplications, divisions, square
// roots, comparisons, integer and bit operations (all exactly rounded or exact), the build
// keeps -ffp-contract=off (no fused multiply-add) and no fast-math, and no loop reassociates a
// floating-point reduction (reductions run over explicit lanes in a fixed order).
//
// Functions called inside a clone must be inlined into it to run in its instruction set, so
// the element functions are KEM_ALWAYS_INLINE.
//
// Element functions (no table, no branch on the data; a select is a ?: the compiler turns
// into a blend):
//   log_norm_f32(x)  natural logarithm of a positive normal float, relative error below
//                    6e-9 in the polynomial plus rounding: about 0.6 ulp.
//   log_f64(x)       natural logarithm of a positive normal double, for results that end up
//                    in float: relative error below 5e-11 plus rounding.
//   exp_f64(x)       exponential for |x| <= 700 (callers clamp), relative error below 1e-10.
#pragma once

#include <bit>
#include <cstdint>

#if defined(__GNUC__)
#define KEM_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define KEM_ALWAYS_INLINE inline
#endif

#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(KEM_NO_SIMD_CLONES)
#define KEM_SIMD_CLONES __attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))
#else
#define KEM_SIMD_CLONES
#endif

// Placed before the inner loop over the kLanes lanes of an accumulation: keeps the compiler
// from unrolling it, so that it vectorises the lanes (with the accumulators in registers)
// instead of leaving sixteen scalar chains.
#if defined(__GNUC__)
#define KEM_LANE_LOOP _Pragma("GCC unroll 1")
#else
#define KEM_LANE_LOOP
#endif

// GCC and Clang vector extensions: explicit vectors for the accumulators, where the
// auto-vectoriser is not reliable (a reduction inside an inlined loop nest). The operations on
// them are the same IEEE operations, lane by lane, as the scalar fallback.
#if defined(__GNUC__)
#define KEM_VECTOR_EXT 1
#else
#define KEM_VECTOR_EXT 0
#endif

namespace kem::simd {

#if KEM_VECTOR_EXT
// These helpers are always inlined, so the note that a 64-byte vector argument has another
// calling convention with AVX-512 never applies.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double f64x8 __attribute__((vector_size(64)));
typedef float f32x8 __attribute__((vector_size(32)));
typedef long long i64x8 __attribute__((vector_size(64)));

// Eight values from p (float or double, any alignment) as doubles.
template <class T>
KEM_ALWAYS_INLINE f64x8 load8(const T* p) {
    if constexpr (sizeof(T) == 4) {
        f32x8 v;
        __builtin_memcpy(&v, p, sizeof v);
        return __builtin_convertvector(v, f64x8);
    } else {
        f64x8 v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }
}

// a where the mask (all ones or all zeros per lane) is set, else +0.0.
KEM_ALWAYS_INLINE f64x8 keep(const f64x8& a, const i64x8& mask) {
    return reinterpret_cast<f64x8>(reinterpret_cast<i64x8>(a) & mask);
}
#pragma GCC diagnostic pop
#endif

// Lanes of the explicit vector loops: 16 floats (one AVX-512 register, two AVX2 ones, four
// NEON ones). Lane accumulators of this width fix the order of every reduction.
inline constexpr int kLanes = 16;

// log(x) for a positive normal float x. With x = 2^e m, m in [sqrt(1/2), sqrt(2)) and
// f = m - 1 (exact):
//   log x = e ln2 + f - f^2/2 + f^3 P(f),
// P of degree 7 fitted for relative error (below 6e-9 on the interval, coefficients rounded
// to float one at a time with the lower ones refitted); ln2 split into 0.693359375 (exact in
// few bits, so e * hi is exact) and -2.12194440e-4.
KEM_ALWAYS_INLINE float log_norm_f32(float x) {
    // Offsetting the bits by those of sqrt(1/2) moves the exponent step to m = sqrt(1/2).
    const std::uint32_t ii = std::bit_cast<std::uint32_t>(x) - 0x3f3504f3u;
    const std::int32_t e = static_cast<std::int32_t>(ii) >> 23;
    const float m = std::bit_cast<float>((ii & 0x007fffffu) + 0x3f3504f3u);
    const float f = m - 1.0f;
    const float z = f * f;
    const float fe = static_cast<float>(e);
    float p = -7.636435330e-02f;
    p = p * f + 1.276221573e-01f;
    p = p * f - 1.315961033e-01f;
    p = p * f + 1.420157999e-01f;
    p = p * f - 1.662340909e-01f;
    p = p * f + 2.000124156e-01f;
    p = p * f - 2.500081956e-01f;
    p = p * f + 3.333333135e-01f;
    float y = p * f * z;
    y = y + fe * -2.12194440e-4f;
    y = y - 0.5f * z;
    float r = f + y;
    r = r + fe * 0.693359375f;
    return r;
}

// 1.5 * 2^52: adding it rounds a double of magnitude below 2^51 to an integer, which then
// sits in the low bits of the sum (round to nearest even, as the FPU does).
inline constexpr double kRoundMagic = 0x1.8p52;

// ln 2 = kLn2Hi + kLn2Lo; kLn2Hi has 11 trailing zero bits, so n * kLn2Hi is exact for
// |n| < 2^11.
inline constexpr double kLn2Hi = 0x1.62e42fefa3800p-1;
inline constexpr double kLn2Lo = 0x1.ef35793c76730p-45;

// log(x) for a positive normal double. x = 2^e m, m in [sqrt(1/2), sqrt(2)),
// s = (m - 1) / (m + 1), |s| <= 0.1716:
//   log x = e ln2 + 2 atanh(s) = e ln2 + 2s (1 + s^2/3 + s^4/5 + ... + s^10/11),
// relative truncation error of log m below s^12 / 13 < 5e-11. (Made for results rounded to
// float: a Box-Cox exponent t = log(x) / lambda then carries an error below |t| 5e-11.)
KEM_ALWAYS_INLINE double log_f64(double x) {
    // Offsetting by the bits of sqrt(1/2) moves the exponent step to m = sqrt(1/2); adding
    // 1023 << 52 keeps the shifted exponent non-negative (a logical shift, as in AVX2).
    const std::uint64_t ii = std::bit_cast<std::uint64_t>(x) - 0x3fe6a09e667f3bcdull;
    const std::uint64_t e_biased = (ii + 0x3ff0000000000000ull) >> 52;  // e + 1023
    const double m = std::bit_cast<double>((ii & 0x000fffffffffffffull) + 0x3fe6a09e667f3bcdull);
    // e as a double without an integer conversion (AVX2 has none for 64 bits).
    const double fe = std::bit_cast<double>(std::bit_cast<std::uint64_t>(kRoundMagic) + e_biased) -
                      (kRoundMagic + 1023.0);
    const double s = (m - 1.0) / (m + 1.0);
    const double s2 = s * s;
    double p = 1.0 / 11.0;
    p = p * s2 + 1.0 / 9.0;
    p = p * s2 + 1.0 / 7.0;
    p = p * s2 + 1.0 / 5.0;
    p = p * s2 + 1.0 / 3.0;
    const double two_s = s + s;
    return fe * kLn2Hi + (two_s + (two_s * (s2 * p) + fe * kLn2Lo));
}

// exp(x) for |x| <= 700. x = n ln2 + r, n = nearest integer of x / ln2, |r| <= ln2 / 2:
//   exp x = 2^n (1 + r + r^2 P(r)),
// P of degree 5 fitted for relative error (below 6e-11 on the interval); 2^n built in the
// exponent bits.
KEM_ALWAYS_INLINE double exp_f64(double x) {
    const double t = x * 0x1.71547652b82fep0 + kRoundMagic;  // x / ln2 + magic
    const double n = t - kRoundMagic;
    const double r = (x - n * kLn2Hi) - n * kLn2Lo;
    double p = 0.00019790341546328715;
    p = p * r + 0.001394465963577396;
    p = p * r + 0.008333497074827735;
    p = p * r + 0.04166629494712671;
    p = p * r + 0.16666665868935168;
    p = p * r + 0.5000000067682163;
    p = 1.0 + (r + (r * r) * p);
    // The low bits of t hold n (two's complement); n + 1023 in the exponent field is 2^n.
    const std::uint64_t nbits = std::bit_cast<std::uint64_t>(t) - std::bit_cast<std::uint64_t>(kRoundMagic);
    const double scale = std::bit_cast<double>((nbits + 1023u) << 52);
    return p * scale;
}

}  // namespace kem::simd
