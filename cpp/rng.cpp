// Vectorised single-precision normals (the float stream of rng.hpp), dispatched per CPU.
#include "rng.hpp"

#include <algorithm>

namespace kem::rng {

namespace {

// Words of a block of slots, then their normals; blocks of 256 keep both arrays in L1.
KEM_SIMD_CLONES void normals_f32_impl(const Key& k, float* out, std::size_t n) {
    constexpr std::size_t B = 256;
    alignas(64) std::uint32_t w[B];
    alignas(64) float z[B];
    for (std::size_t j0 = 0; j0 < n; j0 += B) {
        const std::size_t m = std::min(B, n - j0);
        const std::size_t mr = (m + 15) & ~std::size_t{15};
        draw_words(k, j0, w, mr);
        normals_from_words(w, z, mr);
        std::copy(z, z + m, out + j0);
    }
}

// Blocks j0 .. j0 + n - 1 of k as uniform53 values, then PPND16: the central branch on every
// lane, the tail branch where |q| > 0.425.
KEM_SIMD_CLONES void normals_f64_impl(const Key& k, std::uint64_t j0, double* out, std::size_t n) {
    constexpr std::size_t B = 128;
    alignas(64) std::uint32_t w[2 * B];
    alignas(64) double u[B];
    alignas(64) std::uint8_t tail[B];
    for (std::size_t i0 = 0; i0 < n; i0 += B) {
        const std::size_t m = std::min(B, n - i0);
        draw_words(k, 2 * (j0 + i0), w, 2 * m);  // word 2j is x0 of block j, word 2j + 1 its x1
        for (std::size_t i = 0; i < m; ++i) {
            const std::uint64_t mant = ((std::uint64_t{w[2 * i]} << 32) | w[2 * i + 1]) >> 11;
            u[i] = mant == 0 ? 0.5 : static_cast<double>(mant) * 0x1.0p-53;
            const double q = u[i] - 0.5;
            tail[i] = std::fabs(q) <= 0.425 ? 0 : 1;
            out[i0 + i] = detail::norm_ppf_central(q);
        }
        for (std::size_t i = 0; i < m; ++i)
            if (tail[i]) out[i0 + i] = norm_ppf(u[i]);
    }
}

}  // namespace

void normals_f32(const Key& k, float* out, std::size_t n) { normals_f32_impl(k, out, n); }

void normals_f64(const Key& k, std::uint64_t j0, double* out, std::size_t n) { normals_f64_impl(k, j0, out, n); }

}  // namespace kem::rng
