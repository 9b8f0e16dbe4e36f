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

}  // namespace

void normals_f32(const Key& k, float* out, std::size_t n) { normals_f32_impl(k, out, n); }

}  // namespace kem::rng
