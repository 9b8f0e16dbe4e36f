// Unit-level EBLUP of the area effects of the nested-error model
//   y_ij = x_ij' beta + u_i + e_ij,   u_i ~ N(0, s_u^2),   e_ij ~ N(0, s_e^2),
// at given beta and variance components. With r_ij = y_ij - x_ij' beta, n_i units and
// residual sum S_i in area i, the best linear unbiased predictor of u_i is
//   u_i = s_u^2 S_i / (s_e^2 + n_i s_u^2) = gamma_i * (S_i / n_i),
//   gamma_i = s_u^2 / (s_u^2 + s_e^2 / n_i)                    (shrinkage factor).
#pragma once

#include "common.hpp"

#include <string>
#include <utility>

namespace kem::prediction {

struct UnitEblup {
    Vec u_hat;  // predicted area effects, one per area
    Vec gamma;  // shrinkage factors, one per area
};

// Both results have n_areas entries. The boundary has checked the shapes, finiteness, n_areas >= 0
// and that every area_ids[k] lies in [0, n_areas); the residuals, derived here, are checked here.
inline UnitEblup predict_unit_eblup(const Eigen::Ref<const Mat>& X, const Eigen::Ref<const Vec>& y,
                                    const Eigen::Ref<const Vec>& beta, double sigma_u, double sigma_e,
                                    const Eigen::Ref<const IVec>& area_ids, Index n_areas) {
    const std::string fn = "predict_unit_eblup";
    const Vec r = y - X * beta;
    require_finite(fn, "the residuals y - X beta", r);

    Vec n_i = Vec::Zero(n_areas);
    Vec sum_r = Vec::Zero(n_areas);
    for (Index k = 0; k < r.size(); ++k) {
        n_i[area_ids[k]] += 1.0;
        sum_r[area_ids[k]] += r[k];
    }

    // Divided through by s_u^2, with rho = (s_e / s_u)^2:
    //   gamma_i = n_i / (n_i + rho),   u_i = S_i / (n_i + rho).
    // This form never squares s_u alone (no overflow to inf / inf) and gives gamma = 1,
    // u = mean residual exactly when s_e = 0. An area without units, and every area when
    // s_u = 0 (the effect is fixed at zero), gets gamma = 0 and u = 0: no 0 / 0.
    UnitEblup out{Vec::Zero(n_areas), Vec::Zero(n_areas)};
    if (sigma_u == 0.0) return out;
    const double ratio = sigma_e / sigma_u;
    const double rho = ratio * ratio;
    for (Index i = 0; i < n_areas; ++i) {
        if (n_i[i] == 0.0) continue;
        const double denom = n_i[i] + rho;
        out.gamma[i] = n_i[i] / denom;
        out.u_hat[i] = sum_r[i] / denom;
    }
    return out;
}

}  // namespace kem::prediction
