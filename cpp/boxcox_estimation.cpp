#include "boxcox_estimation.hpp"

#include "boxcox.hpp"

#include <cmath>

namespace kem::boxcox {

namespace ne = kem::nested_error;

ProfileTrial profile_trial(const ne::Design& design, const Eigen::Ref<const Vec>& y_raw, double lmbda,
                           const ne::FitOptions& opt_in) {
    const Mat& X = design.X();
    ne::FitOptions opt = opt_in;
    opt.compute_hessian = false;

    const Index n = X.rows();
    const double nd = static_cast<double>(n);
    ProfileTrial t;
    t.objective = kProfilePenalty;
    t.log_jacobian = log_jacobian(y_raw.data(), n, lmbda);

    Vec yt(n);
    forward(y_raw.data(), yt.data(), n, lmbda);
    const double mean = yt.sum() / nd;
    const double sd = std::sqrt((yt.array() - mean).square().sum() / nd);
    t.scale = sd > kProfileScaleFloor ? sd : 1.0;  // NaN compares false: 1
    // A lambda whose transform overflows cannot be scored: it counts as a failed fit.
    if (!yt.allFinite() || !std::isfinite(t.scale) || !std::isfinite(t.log_jacobian)) return t;
    yt = (yt.array() - mean) / t.scale;

    const ne::OutcomeStats o = ne::outcome_stats(X, yt, design.area(), design.stats().n_areas);
    if (!std::isfinite(o.y_sq_sum) || !o.Xty.allFinite()) return t;
    const ne::FitResult f = ne::fit(design.stats(), o, Eigen::Vector2d(kProfileStart, kProfileStart), Method::REML,
                                    opt, design.identified());
    // The design is held standardised; fun is reported for the design as given (a constant
    // shift, the same for every lambda).
    t.fun = design.standardisation().neg_2_ll(f.fun, Method::REML, n);
    // log L of the transformed outcome in its own units, plus the log-Jacobian back to y.
    const double profile = -0.5 * t.fun - nd * std::log(t.scale) + t.log_jacobian;
    t.success = f.success && std::isfinite(profile);
    if (t.success) t.objective = -profile;
    return t;
}

}  // namespace kem::boxcox
