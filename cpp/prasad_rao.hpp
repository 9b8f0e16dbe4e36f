// EBLUP of the Fay-Herriot model and its second-order MSE approximation (Prasad & Rao 1990;
// Datta & Lahiri 2000 for ML; Rao & Molina, "Small Area Estimation", 2nd ed., 6.2.1):
//
//   V_i = s2 + D_i,   gamma_i = s2 / V_i,   B_i = D_i / V_i,
//   theta_i = gamma_i y_i + (1 - gamma_i) x_i'beta,
//   g1_i = gamma_i D_i,
//   g2_i = B_i^2 x_i' Cov(beta) x_i,
//   g3_i = B_i^2 Var(s2) / V_i,
//   mse_i = g1_i + g2_i + 2 g3_i - bias_i.
//
// Var(s2) and the bias of s2 depend on the fitting method (S1 = sum 1/V_i, S2 = sum 1/V_i^2):
//   REML: Var = 2 / S2,       no bias term;
//   ML:   Var = 2 / S2,       bias_i = B_i^2 b_ML,  b_ML = -tr(Cov(beta) X'V^-2 X) / S2;
//   FH:   Var = 2m / S1^2,    bias_i = B_i^2 b_FH,  b_FH = 2 (m S2 - S1^2) / S1^3.
#pragma once

#include "common.hpp"

#include <string>

namespace kem::pr {

enum class Method { REML, ML, FH };

struct Result {
    Vec estimates, mse, g1, g2, g3;  // g3 undoubled; mse already holds 2 g3 and the bias
};

// The fit that produced s2, which decides Var(s2) and the bias term (parsed from its text at
// the boundary). Shapes and finiteness are checked there too; this checks the values: at least
// one area, D >= 0, s2 >= 0 and V_i > 0, throwing invalid_argument naming `fn`.
Result prasad_rao(const std::string& fn, const Eigen::Ref<const Mat>& X, const Eigen::Ref<const Vec>& y,
                  const Eigen::Ref<const Vec>& D, const Eigen::Ref<const Vec>& beta, double sigma_u2,
                  const Eigen::Ref<const Mat>& beta_cov, Method method);

}  // namespace kem::pr
