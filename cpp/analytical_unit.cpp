/*
 * Checks every input's shape, finiteness and sign, then computes one analytical MSE per area.
 * Areas are split into fixed chunks that run through parallel_for. Each area gets its shrinkage
 * gamma from the variance components and its sample size, then sums g1, the quadratic form g2 with
 * beta_cov and, when var_cov is given, twice g3.
 */
#include "analytical_unit.hpp"

#include "parallel.hpp"

#include <algorithm>
#include <string>

namespace kem::unit_mse {

namespace {
constexpr Index kAreaChunk = 1024;  // areas per work unit; each writes only its own entries
}

Vec analytical_mse_bhf(double sigma_u2, double sigma_e2, const Eigen::Ref<const Mat>& beta_cov,
                       const Eigen::Ref<const Mat>& X_pop_means, const Eigen::Ref<const Vec>& n_i,
                       const std::optional<VarCovParams>& var_cov, const Eigen::Ref<const Mat>* X_smp_means) {
    const std::string fn = "analytical_mse_bhf";
    const Index P = X_pop_means.rows();
    const Index p = X_pop_means.cols();
    require_finite(fn, "sigma_u2", sigma_u2);
    require_finite(fn, "sigma_e2", sigma_e2);
    if (sigma_u2 < 0.0) fail(fn, "sigma_u2 (a variance) must not be negative");
    if (sigma_e2 < 0.0) fail(fn, "sigma_e2 (a variance) must not be negative");
    if (beta_cov.rows() != p || beta_cov.cols() != p)
        fail(fn, "beta_cov must be " + std::to_string(p) + " x " + std::to_string(p) +
                     " (the columns of X_pop_means), got " + std::to_string(beta_cov.rows()) + " x " +
                     std::to_string(beta_cov.cols()));
    require_size(fn, "n_i_sample", n_i.size(), P, "X_pop_means (rows)");
    require_finite(fn, "beta_cov", beta_cov);
    require_finite(fn, "X_pop_means", X_pop_means);
    require_finite(fn, "n_i_sample", n_i);
    // Zero is allowed and marks an area without sample.
    if ((n_i.array() < 0.0).any()) fail(fn, "n_i_sample (sample sizes) must not be negative");
    if (X_smp_means) {
        if (X_smp_means->rows() != P || X_smp_means->cols() != p)
            fail(fn, "X_smp_means must have the shape of X_pop_means (" + std::to_string(P) + " x " +
                         std::to_string(p) + "), got " + std::to_string(X_smp_means->rows()) + " x " +
                         std::to_string(X_smp_means->cols()));
        require_finite(fn, "X_smp_means", *X_smp_means);
    }
    if (var_cov) {
        require_finite(fn, "var_cov_params[0, 0]", var_cov->var_ee);
        require_finite(fn, "var_cov_params[1, 1]", var_cov->var_uu);
        require_finite(fn, "var_cov_params[0, 1]", var_cov->cov_eu);
    }

    Vec mse(P);
    // Ceiling division: P = 2500 gives 3 chunks, the last covering areas 2048 to 2499; P = 0 gives
    // none and an empty result.
    const Index n_chunks = (P + kAreaChunk - 1) / kAreaChunk;
    parallel_for(n_chunks, [&](std::ptrdiff_t c) {
        // Scratch for the adjusted mean, allocated once per chunk and reused by each of its areas.
        Vec x(p);
        const Index a0 = c * kAreaChunk, a1 = std::min(P, a0 + kAreaChunk);
        for (Index a = a0; a < a1; ++a) {
            const double n = n_i[a];
            const bool sampled = n > 0.0;
            // Example: sigma_u2 = 1, sigma_e2 = 4 and n = 4 give ratio 1, gamma 0.5 and g1 0.5;
            // with n = 0, gamma is 0 and g1 equals sigma_u2.
            const double n_floor = std::max(n, kSizeFloor);
            const double ratio = sigma_e2 / n_floor;
            const double gamma = sampled ? sigma_u2 / (sigma_u2 + ratio) : 0.0;
            const double g1 = sigma_u2 * (1.0 - gamma);
            if (X_smp_means)
                x = X_pop_means.row(a).transpose() - gamma * X_smp_means->row(a).transpose();
            else
                x = X_pop_means.row(a).transpose() * (1.0 - gamma);
            // g2 = x' beta_cov x is summed over the full matrix, so no symmetry of beta_cov is
            // assumed.
            double g2 = 0.0;
            for (Index j = 0; j < p; ++j) {
                double row = 0.0;
                for (Index k = 0; k < p; ++k) row += beta_cov(j, k) * x[k];
                g2 += x[j] * row;
            }
            double out = g1 + g2;
            if (var_cov) {
                double g3 = 0.0;
                // Unsampled areas have gamma fixed at 0, so its derivatives and g3 are 0. In the
                // example above, V = 2, dg_e = -1/16 and dg_u = 1/4.
                if (sampled) {
                    const double V = sigma_u2 + ratio;
                    const double dg_e = -sigma_u2 / (n_floor * (V * V));
                    const double dg_u = ratio / (V * V);
                    g3 = V * (dg_e * dg_e * var_cov->var_ee + dg_u * dg_u * var_cov->var_uu +
                              2.0 * dg_e * dg_u * var_cov->cov_eu);
                }
                out = g1 + g2 + 2.0 * g3;
            }
            mse[a] = out;
        }
    });
    return mse;
}

}  // namespace kem::unit_mse
