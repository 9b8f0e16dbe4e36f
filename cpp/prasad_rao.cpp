#include "prasad_rao.hpp"

#include <cmath>

namespace kem::pr {

Result prasad_rao(const std::string& fn, const Eigen::Ref<const Mat>& X, const Eigen::Ref<const Vec>& y,
                  const Eigen::Ref<const Vec>& D, const Eigen::Ref<const Vec>& beta, double sigma_u2,
                  const Eigen::Ref<const Mat>& beta_cov, Method method) {
    const Index m = y.size();
    if (m < 1) fail(fn, "y is empty (at least one area is needed)");
    if (sigma_u2 < 0.0) fail(fn, "sigma_u2 must not be negative");
    if ((D.array() < 0.0).any()) fail(fn, "D (sampling variances) has negative entries");
    if (sigma_u2 == 0.0 && (D.array() == 0.0).any()) fail(fn, "sigma_u2 + D is zero for some area");

    const Eigen::ArrayXd V = sigma_u2 + D.array();
    // The sums over areas of 1 / V_i and 1 / V_i^2 overflow or underflow when V is far from 1
    // (outcomes in units of 1e80 or 1e-80). They are formed for v = V / v0 instead, with v0 the
    // power of two nearest the largest V_i, and v0 put back into each result: multiplying by a
    // power of two is exact, so on ordinary data the values are those of the plain formulas (bit for
    // bit for REML and ML).
    const double v0 = std::ldexp(1.0, std::ilogb(V.maxCoeff()));
    const Eigen::ArrayXd v = V / v0;
    const Eigen::ArrayXd Vinv = 1.0 / V;
    const Eigen::ArrayXd vinv = 1.0 / v;
    const Eigen::ArrayXd gamma = sigma_u2 * Vinv;
    const Eigen::ArrayXd B = D.array() * Vinv;
    const Eigen::ArrayXd B2 = B * B;
    const Eigen::ArrayXd mu = (X * beta).array();

    Result r;
    r.estimates = (gamma * y.array() + (1.0 - gamma) * mu).matrix();
    r.g1 = (gamma * D.array()).matrix();
    // q_i = x_i' Cov(beta) x_i, the variance of the synthetic part.
    const Mat XC = X * beta_cov;
    const Eigen::ArrayXd q = XC.cwiseProduct(X).rowwise().sum().array();
    r.g2 = (B2 * q).matrix();

    // With s1 = sum 1/v_i = v0 S1 and s2 = sum 1/v_i^2 = v0^2 S2:
    //   Var(s2) = 2 / S2 = 2 v0^2 / s2 (REML, ML),  2 m / S1^2 = 2 m v0^2 / s1^2 (FH),
    //   b_ML = -tr / S2 = -(sum q_i / v_i^2) / s2,   b_FH = 2 (m S2 - S1^2) / S1^3 = 2 v0 (m s2 - s1^2) / s1^3,
    // and g3_i = B_i^2 Var(s2) / V_i = B_i^2 (Var(s2) / v0) / v_i, where Var(s2) / v0 = 2 v0 / s2.
    const double s2 = vinv.square().sum();
    double var_s2_v0 = 0.0, bias = 0.0;  // Var(s2) / v0 and the bias term
    switch (method) {
        case Method::REML:
            var_s2_v0 = 2.0 * v0 / s2;
            break;
        case Method::ML: {
            var_s2_v0 = 2.0 * v0 / s2;
            // tr(Cov(beta) X'V^-2 X) = sum_i x_i'Cov(beta)x_i / V_i^2
            bias = -(q * vinv.square()).sum() / s2;
            break;
        }
        case Method::FH: {
            const double s1 = vinv.sum();
            const double md = static_cast<double>(m);
            var_s2_v0 = 2.0 * md * (v0 / s1) / s1;
            bias = 2.0 * v0 * ((md * s2 - s1 * s1) / s1) / (s1 * s1);
            break;
        }
    }
    r.g3 = (B2 * var_s2_v0 * vinv).matrix();
    r.mse = (r.g1.array() + r.g2.array() + 2.0 * r.g3.array() - bias * B2).matrix();
    return r;
}

}  // namespace kem::pr
