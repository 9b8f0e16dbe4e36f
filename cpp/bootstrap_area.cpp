/*
 * Runs the Fay-Herriot parametric bootstrap that the header describes. Replicates are handled in
 * chunks of at most kChunk. Within a chunk they run in parallel, each with buffers kept per
 * thread, and each writes its per-area squared errors into its own row of a shared score matrix.
 * The rows are then added to acc one after another in replicate order. bootstrap_sse_entry builds
 * the design and copies the Ref arguments before calling bootstrap_sse.
 */
#include "bootstrap_area.hpp"

#include "parallel.hpp"
#include "rng.hpp"

#include <algorithm>
#include <cmath>

namespace kem::fh {

namespace {

// Buffers of one replicate, kept per thread.
struct ReplicateWork {
    Workspace fit;
    Vec z1, z2, theta, ystar, synth;
    void resize(Index n) {
        // Only z1's size is tested; all five vectors are always resized together, so it stands for
        // them all.
        if (z1.size() == n) return;
        z1.resize(n), z2.resize(n), theta.resize(n), ystar.resize(n), synth.resize(n);
    }
};

// Replicates whose scores are held at once before they are added in order; bounds memory for
// any batch length without changing the result.
constexpr Index kChunk = 256;

}  // namespace

Vec bootstrap_sse(Method refit, const Design& d, const Vec& beta_hat, double sigma_u, const KeyRows& keys, Vec acc) {
    const Index n = d.n(), p = d.p(), b = keys.rows();
    const Vec mu = d.X * beta_hat;                  // synthetic means x_i'beta
    const Vec sqrt_D = d.D.array().sqrt().matrix();  // sampling standard deviations
    // The floor keeps the starting log finite when sigma_u is 0; log(1e-10) is about -23.03.
    const double init = std::log(std::max(sigma_u, 1e-10));
    FitOptions opt;  // the fit's defaults: tol 1e-4, 100 iterations per run
    opt.covariance = false;

    // At most kChunk rows are held at a time. With b = 600 the chunks are 256, 256 and 88; with b
    // = 0 the loop never runs and acc comes back unchanged.
    Mat scores(std::min(kChunk, b), n);
    for (Index start = 0; start < b; start += kChunk) {
        const Index count = std::min(kChunk, b - start);
        // Row j of scores is written only by task j, so no two tasks share a row.
        parallel_for(count, [&](std::ptrdiff_t j) {
            // The buffers, including the fit workspace, persist across replicates and calls on the
            // same thread.
            thread_local ReplicateWork w;
            w.resize(n);
            const rng::Key key{keys(start + j, 0), keys(start + j, 1)};
            rng::normals<double>(rng::split(key, 0), w.z1.data(), static_cast<std::size_t>(n));
            rng::normals<double>(rng::split(key, 1), w.z2.data(), static_cast<std::size_t>(n));
            for (Index i = 0; i < n; ++i) {
                w.theta[i] = mu[i] + sigma_u * w.z1[i];
                w.ystar[i] = w.theta[i] + sqrt_D[i] * w.z2[i];
            }
            const FitResult r = fit(refit, d, w.ystar, init, opt, w.fit);
            // params[p] is the log of s_u*, so doubling it and exponentiating gives the variance.
            const double var_u = std::exp(2.0 * r.params[p]);  // params[p] is already clipped
            w.synth.setZero();
            for (Index k = 0; k < p; ++k) w.synth += r.params[k] * d.X.col(k);
            for (Index i = 0; i < n; ++i) {
                const double synth = w.synth[i];
                // For example, var_u = 1 and D_i = 3 give g = 0.25, so the prediction is a quarter
                // y* and three quarters synthetic.
                const double g = var_u / (var_u + d.D[i]);
                const double pred = g * w.ystar[i] + (1.0 - g) * synth;
                const double e = pred - w.theta[i];
                scores(j, i) = e * e;
            }
        });
        // Adding the rows serially in replicate order makes the result independent of how the
        // threads ran.
        for (Index j = 0; j < count; ++j) acc += scores.row(j).transpose();
    }
    return acc;
}

Vec bootstrap_sse_entry(Method refit, const Eigen::Ref<const KeyRows>& keys, const Eigen::Ref<const Mat>& X,
                        const Eigen::Ref<const Vec>& D, const Eigen::Ref<const Vec>& beta_hat, double sigma_u,
                        const Eigen::Ref<const Vec>& acc) {
    // Messages from building the design name bootstrap_area_sse.
    const Design d = make_design("bootstrap_area_sse", X, D, false);
    // The Ref arguments are copied into owning Vec and KeyRows values to match bootstrap_sse's
    // parameter types; acc is taken by value and returned with the sums added.
    return bootstrap_sse(refit, d, Vec(beta_hat), sigma_u, KeyRows(keys), Vec(acc));
}

}  // namespace kem::fh
