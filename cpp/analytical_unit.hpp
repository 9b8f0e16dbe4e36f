// Analytical MSE of the unit-level EBLUP of an area mean under the nested-error model
// (Prasad & Rao 1990; Rao & Molina, "Small Area Estimation", 2nd ed., 7.2.4):
//
//   r_i = s_e2 / max(n_i, 1e-6),   V_i = s_u2 + r_i,   gamma_i = s_u2 / V_i  (0 unless n_i > 0)
//   g1_i = s_u2 (1 - gamma_i)
//   g2_i = x_i' Cov(beta) x_i,   x_i = Xbar_pop_i - gamma_i Xbar_smp_i   (exact form)
//                                x_i = Xbar_pop_i (1 - gamma_i)          (sample means taken as
//                                                                         the population means)
//   g3_i = V_i (dg_e^2 var_ee + dg_u^2 var_uu + 2 dg_e dg_u cov_eu)       (0 unless n_i > 0)
//          dg_e = d gamma_i / d s_e2 = -s_u2 / (max(n_i, 1e-6) V_i^2),  dg_u = d gamma_i / d s_u2 = r_i / V_i^2
//   mse_i = g1_i + g2_i (+ 2 g3_i when the covariance of (s_e2, s_u2) is given).
//
// The floor 1e-6 keeps areas without sample finite; an area with 0 < n_i < 1e-6 keeps its
// (tiny but positive) shrinkage and uses the floor in r_i and dg_e.
#pragma once

#include "common.hpp"

#include <optional>

namespace kem::unit_mse {

inline constexpr double kSizeFloor = 1e-6;

// Covariance of the estimates of (s_e2, s_u2): var_ee = [0, 0], var_uu = [1, 1], cov_eu = [0, 1].
struct VarCovParams {
    double var_ee = 0.0, var_uu = 0.0, cov_eu = 0.0;
};

// Validates shapes, finiteness and signs (variances and sizes >= 0) and throws
// invalid_argument naming analytical_mse_bhf; returns one MSE per row of X_pop_means.
Vec analytical_mse_bhf(double sigma_u2, double sigma_e2, const Eigen::Ref<const Mat>& beta_cov,
                       const Eigen::Ref<const Mat>& X_pop_means, const Eigen::Ref<const Vec>& n_i,
                       const std::optional<VarCovParams>& var_cov,
                       const Eigen::Ref<const Mat>* X_smp_means);  // null: the approximate form

}  // namespace kem::unit_mse
