#include "prasad_rao.hpp"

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
    const Eigen::ArrayXd Vinv = 1.0 / V;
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

    const double S2 = Vinv.square().sum();
    double var_s2 = 0.0, bias = 0.0;
    switch (method) {
        case Method::REML:
            var_s2 = 2.0 / S2;
            break;
        case Method::ML: {
            var_s2 = 2.0 / S2;
            // tr(Cov(beta) X'V^-2 X) = sum_i x_i'Cov(beta)x_i / V_i^2
            const double tr = (q * Vinv.square()).sum();
            bias = -tr / S2;
            break;
        }
        case Method::FH: {
            const double S1 = Vinv.sum();
            const double md = static_cast<double>(m);
            var_s2 = 2.0 * md / (S1 * S1);
            bias = 2.0 * (md * S2 - S1 * S1) / (S1 * S1 * S1);
            break;
        }
    }
    r.g3 = (B2 * var_s2 * Vinv).matrix();
    r.mse = (r.g1.array() + r.g2.array() + 2.0 * r.g3.array() - bias * B2).matrix();
    return r;
}

}  // namespace kem::pr
