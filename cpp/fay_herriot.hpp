// Fay-Herriot area-level model, REML and ML (Rao & Molina, "Small Area Estimation", 2nd ed., 6.1):
//
//   y_i = x_i'beta + u_i + e_i,   u_i ~ N(0, s_u^2),   e_i ~ N(0, D_i) with D_i known,  i = 1..N.
//
// The single variance parameter is t = log s_u; beta is profiled out by generalised least squares
// for every t. With s = exp(2 clip(t, -10, 10)):
//
//   V_i = s + D_i,   W_i = 1 / max(V_i, 1e-10),   A0 = X'WX,   A = A0 + R,   beta(s) = A^-1 X'Wy,
//   R = (1e-8 / N) diag(A0)       (1e-8 on the diagonal of a column of zeros),
//   r = y - X beta(s),
//   ML:    f(t) = 0.5 [ N log 2pi       + sum_i log max(V_i, 1e-10)         + sum_i W_i r_i^2 ]
//   REML:  f(t) = 0.5 [ (N - p) log 2pi + sum_i log max(V_i, 1e-10) + log|det A| + sum_i W_i r_i^2 ]
//
// The floor keeps weights finite for zero or negative D_i; the ridge keeps A invertible for
// collinear columns or N < p. The ridge is relative: 1e-8 times the diagonal of X'WX per area,
// so it scales with the matrix it regularises. A ridge of fixed size would decide the
// coefficients whenever X'WX is small (sampling variances far above the outcome's spread, a
// covariate in small units) and vanish when it is large; this one leaves every result
// equivariant under y -> c y, D -> c^2 D and under rescaling a column of X. On a standardised
// design with weights near 1 it is the former 1e-8 I.
//
// The fit minimises f / N by BFGS with restarts and reports the GLS coefficients, their
// covariance A^-1 and 1 / (f''(t) + 1e-8) as the variance of log s_u. It reports no success
// when the residual space is empty (N <= rank X): s_u is then not identified.
//
// Memory is O(N p): X'WX and its derivative matrices are summed as dot products of weighted
// columns (small p) or by symmetric rank updates over blocks of areas (large p), never from
// stored outer products.
#pragma once

#include "common.hpp"

#include <string>

namespace kem::fh {

using Method = kem::Method;  // REML or ML, shared by the fit families

inline constexpr double kLogSigmaBound = 10.0;  // t is clipped into [-10, 10]
inline constexpr double kVarFloor = 1e-10;      // V_i floor
inline constexpr double kRidge = 1e-8;          // R = (kRidge / N) diag(X'WX)
inline constexpr double kHessRidge = 1e-8;      // added to f''(t) before inverting it
inline constexpr double kGradAtol = 1e-3;       // restart while |d(f/N)/dt| >= this
inline constexpr int kMaxRestarts = 5;          // BFGS runs after the first

inline constexpr Index kBlockedColumns = 40;    // from this many columns on, blocked rank updates

// What stays fixed while outcomes change: the design and the sampling variances. Owned copies,
// so every evaluation reads memory laid out the same way (reductions never depend on where
// the caller's arrays happen to start).
struct Design {
    ColMat X;              // N x p, column-major: the sums run down the columns
    Vec D;                 // N sampling variances
    Eigen::ArrayXd zero;   // p: 1 for a column of zeros (its ridge is kRidge), else 0
    bool identified = true;  // N > rank X: the residual space that identifies s_u is not empty
    Index n() const { return X.rows(); }
    Index p() const { return X.cols(); }
};

// Builds the design from owned copies of X and D.
Design make_design(ColMat X, Vec D);

// Buffers of one evaluation, sized once per design and reused across evaluations and fits.
struct Workspace {
    Vec y;        // outcome of the current fit (owned copy)
    Vec W;        // W_i = 1 / max(V_i, floor)
    Vec c1, c2;   // Wa_i W_i and Wa_i W_i^2 (Wa_i = W_i where the floor does not bind, else 0)
    Vec r;        // residuals y - X beta
    Vec cr;       // weighted residuals (or W y)
    ColMat WX, W2X, W3X;  // diag(W) X, diag(Wa W) X, diag(Wa W^2) X (small p)
    ColMat U;     // a block of weighted rows (large p)
    ColMat A;     // A0 + R
    ColMat A1;    // -dA/ds      = A10 + (kRidge / N) diag(A10),   A10 = X' diag(Wa W) X
    ColMat A2;    // 0.5 d2A/ds2 = A20 + (kRidge / N) diag(A20),   A20 = X' diag(Wa W^2) X
    ColMat S;     // A^-1 A1
    Vec ridge;    // diagonal of R
    Vec D1, D2;   // diag(A10), diag(A20)
    Vec b;        // X'Wy
    Vec beta;     // A^-1 X'Wy
    Vec g1;       // X' diag(Wa W) r
    Vec h;        // 2 X' diag(Wa W^2) r
    Vec dbeta;    // d beta / ds
    Vec d2beta;   // d2 beta / ds2
    Vec tmp;      // p
    Eigen::PartialPivLU<ColMat> lu;
    void resize(Index n, Index p);
};

// Value and derivatives of f with respect to t = log s_u (zero outside [-10, 10], where f is
// flat). order 0: value only; 1: and f'; 2: and f''. Also leaves beta(s), the factorised A and
// the residuals in ws. `y` may be ws.y.
struct Criterion {
    double value = 0.0, d1 = 0.0, d2 = 0.0;
};
Criterion criterion(Method method, const Design& d, const Vec& y, double log_sigma, int order, Workspace& ws);

struct FitOptions {
    double tol = 1e-4;       // BFGS gradient tolerance is min(1e-5, tol)
    int max_iter = 100;      // iterations of each BFGS run
    bool covariance = true;  // fill hessian_inv (the bootstrap needs only params)
};

struct FitResult {
    Vec params;          // beta_1..beta_p, then log s_u clipped into [-10, 10]
    ColMat hessian_inv;  // block-diagonal: A^-1, then 1 / (f''(t) + 1e-8)
    double fun = 0.0;    // f at the end point
    bool success = false;  // (last run converged or the gradient test passed) and s_u identified
    int message = 0;     // status of the last BFGS run
};

// One fit from log s_u = init_log_sigma. Copies y into ws.y first.
FitResult fit(Method method, const Design& d, const Eigen::Ref<const Vec>& y, double init_log_sigma,
              const FitOptions& opt, Workspace& ws);

// The design of an entry point. Shapes and finiteness are checked at the boundary; this checks
// what the values must satisfy besides: at least one area and one column, and D >= 0 unless
// negative D is allowed (the objective alone floors V instead).
Design make_design(const std::string& fn, const Eigen::Ref<const Mat>& X, const Eigen::Ref<const Vec>& D,
                   bool allow_negative_D);

// Results of B fits against one design, one row per member.
struct BatchFit {
    Mat params;       // B x (p + 1)
    Mat hessian_inv;  // B x (p + 1)^2, each row a row-major (p + 1) x (p + 1) matrix
    Vec fun;
    Eigen::Matrix<bool, Eigen::Dynamic, 1> success;
    Eigen::Matrix<int, Eigen::Dynamic, 1> message;
};

// Fits every row of Y (B x N) on several threads; member b equals fit(..., Y.row(b), ...) bit for bit.
BatchFit fit_batch(Method method, const Design& d, const Eigen::Ref<const Mat>& Y, double init_log_sigma,
                   const FitOptions& opt);

// Entries for the bindings, on arguments whose shapes and finiteness the boundary has checked
// (y and the columns of Y have one entry per row of X, D one per row; tol >= 0, max_iter >= 0).
Criterion loss_entry(Method method, double log_sigma, const Eigen::Ref<const Mat>& X, const Eigen::Ref<const Vec>& y,
                     const Eigen::Ref<const Vec>& D, int order);
FitResult fit_entry(Method method, double init_log_sigma, const Eigen::Ref<const Mat>& X,
                    const Eigen::Ref<const Vec>& y, const Eigen::Ref<const Vec>& D, const FitOptions& opt);
BatchFit fit_batch_entry(Method method, double init_log_sigma, const Eigen::Ref<const Mat>& X,
                         const Eigen::Ref<const Mat>& Y, const Eigen::Ref<const Vec>& D, const FitOptions& opt);

}  // namespace kem::fh
