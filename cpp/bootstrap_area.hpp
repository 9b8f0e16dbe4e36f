// Parametric bootstrap MSE of the Fay-Herriot EBLUP (Rao & Molina, "Small Area Estimation",
// 2nd ed., 6.2.4). From the fitted model (beta, s_u), replicate r draws
//
//   theta*_i = x_i'beta + s_u z1_i,      y*_i = theta*_i + sqrt(D_i) z2_i,     z1, z2 ~ N(0, 1),
//
// refits (beta*, s_u*) on (X, y*, D), predicts
//
//   pred*_i = g_i y*_i + (1 - g_i) x_i'beta*,   g_i = s_u*^2 / (s_u*^2 + D_i),
//
// and scores (pred*_i - theta*_i)^2. The MSE is the mean of the scores over the replicates.
//
// Keys: replicate r owns keys[r]; z1 comes from split(keys[r], 0) and z2 from split(keys[r], 1),
// entry i of each for area i. So a replicate's draws depend on nothing but its own key.
#pragma once

#include "common.hpp"
#include "fay_herriot.hpp"


namespace kem::fh {

// acc + sum over the replicates of keys (in replicate order) of the per-area squared errors.
// Replicates run on several threads; the sum is formed afterwards in replicate order, so the
// result depends neither on the thread count nor, given the running acc, on how the replicates
// are cut into calls. Each refit starts at log max(s_u, 1e-10) with the fit's default settings.
Vec bootstrap_sse(Method refit, const Design& d, const Vec& beta_hat, double sigma_u, const KeyRows& keys, Vec acc);

// Entry for the bindings, on arguments whose shapes and finiteness the boundary has checked
// (beta_hat has one entry per column of X, acc one per row, sigma_u >= 0); refuses D < 0.
Vec bootstrap_sse_entry(Method refit, const Eigen::Ref<const KeyRows>& keys, const Eigen::Ref<const Mat>& X,
                        const Eigen::Ref<const Vec>& D, const Eigen::Ref<const Vec>& beta_hat, double sigma_u,
                        const Eigen::Ref<const Vec>& acc);

}  // namespace kem::fh
