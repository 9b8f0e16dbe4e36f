// Box-Cox lambda of the unit-level EBP by profile likelihood of the nested-error model.
//
// The search over lambda (a bounded scalar minimiser) runs in Python; every trial it makes is
// one call of profile_trial: transform the outcome with lambda, standardise the result by its
// mean and population standard deviation s (s <= 1e-9 or NaN counts as 1), fit the nested-error
// model by REML from (log s_e, log s_u) = (-0.5, -0.5) without the Hessian, and score
//
//   objective = -( -fun / 2 - n log s + (lambda - 1) sum log max(y_raw, 1e-6) ),
//
// the negative profile log-likelihood of lambda (the REML log-likelihood of the standardised
// transform, back in the units of the transform by -n log s, plus the log-Jacobian of the
// transform), or 1e12 when the fit does not report success. A transformed outcome that
// overflows counts as a failed fit. The design statistics are computed once per search
// (nested_error::Design); only the outcome statistics change between trials.
#pragma once

#include "common.hpp"
#include "nested_error.hpp"

namespace kem::boxcox {

inline constexpr double kProfilePenalty = 1e12;
inline constexpr double kProfileScaleFloor = 1e-9;
inline constexpr double kProfileStart = -0.5;

struct ProfileTrial {
    double objective = 0.0;
    bool success = false;
    double fun = 0.0;           // REML -2 log-likelihood of the standardised transform
    double scale = 1.0;         // s used to standardise
    double log_jacobian = 0.0;  // (lambda - 1) sum log max(y_raw, 1e-6)
};

// One trial at lambda; y_raw has one finite entry per unit of the design (checked at the
// boundary), lmbda is finite, opt holds the caller's tol and max_iter.
ProfileTrial profile_trial(const nested_error::Design& design, const Eigen::Ref<const Vec>& y_raw, double lmbda,
                           const nested_error::FitOptions& opt);

}  // namespace kem::boxcox
