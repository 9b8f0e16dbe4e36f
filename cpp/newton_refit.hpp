// Damped Newton REML refit of the nested-error model from sufficient statistics, for the
// replicates of the unit-level parametric bootstraps.
//
//   y_ij = x_ij' beta + u_i + e_ij,   u_i ~ N(0, s_u^2),  e_ij ~ N(0, s_e^2),
//   V_i^-1 = (I - (v_u / d_i) J) / v_e,   d_i = v_e + n_i v_u,   v = s^2,
//
// so X'V^-1 X, X'V^-1 y and y'V^-1 y need only X'X, the per-area sums Sx_i, Sy_i, X'y and y'y.
// With theta = (log s_e, log s_u), each component clipped to [-10, 10] before it is
// exponentiated, and
//
//   f_i  = v_u / (v_e d_i + 1e-10)                       (guarded per-area weight)
//   A    = X'X / v_e - sum_i f_i Sx_i Sx_i' + R           (X'V^-1 X with a ridge)
//   R_jj = 1e-6 (X'X)_jj / y'y                            (relative to the data's scale)
//   c    = X'y / v_e - sum_i f_i Sy_i Sx_i                (X'V^-1 y)
//   q    = y'y / v_e - sum_i f_i Sy_i^2                   (y'V^-1 y)
//   L L' = A,   rss = q - |L^-1 c|^2                      (y'P y)
//   log|V| = sum_{i: n_i > 0} ((n_i - 1) log v_e + log d_i)
//
// the objective is  F(theta) = 1/2 (log|V| + 2 sum_j log L_jj + rss),  half the REML
// -2 log-likelihood without constants. It is written once, as a template over its scalar, and
// run with double for values and with the second-order Jet of the nested-error criterion for
// the exact gradient and 2 x 2 Hessian. A clipped component is a constant, so its gradient
// and Hessian entries are zero.
//
// Cost per evaluation. f_i depends on the area only through n_i, so the areas are grouped by
// sample size once per design: with G_g = sum_{i in g} Sx_i Sx_i' (design, computed once) and
// h_g = sum_{i in g} Sy_i Sx_i, s_g = sum_{i in g} Sy_i^2 (outcome, once per replicate), an
// evaluation costs O(G p^2 + p^3) for G distinct sample sizes, whatever the number of areas.
//
// Algorithm (refit):
//   1. max_iter damped Newton steps from theta0, the same for every replicate, without a line
//      search or a test:
//        delta = (H + 1e-3 I)^-1 g,   t = min(1, 1 / (max|delta_k| + 1e-6)),   theta -= t delta;
//      each component moves by less than 1 per step.
//   2. Then, if max_iter >= 1 and the gradient is not yet small (|g|_inf > 1e-9 n, n the number
//      of units), safeguarded Newton steps up to max_steps (50) steps in all: the Hessian's
//      eigenvalues are replaced by max(|lambda|, 1e-8 max|lambda|) (a descent direction also
//      where F is not convex; relative, so that the steps towards a boundary optimum s_u -> 0,
//      where gradient and curvature vanish together, keep their length), the step is capped as
//      above and halved until F does not rise by more than 1e-12 n (its rounding). A replicate
//      that reaches a small gradient, cannot decrease F or meets a non-finite value stops.
//   3. beta = A^-1 c at the final (clipped) theta; s_e = exp(theta_e), s_u = exp(theta_u) of the
//      final, unclipped components.
//
// C++ API, for the bootstrap kernels (BHF here, EBP later), which call it from their own
// worker threads:
//
//   StandardisedSample std(sample);                           // once per call: the design as the
//                                                             // refit sees it (see below)
//   RefitDesign design = unit_mse::refit_design(std.sample()); // bootstrap_unit.hpp; read-only after
//   // per thread slot of the caller's ParallelRegion (parallel.hpp), built on first use:
//   RefitWork work(design);
//   // per replicate: y (m, n_max) padded outcome, Xty (p), sum_y (m), beta (p) caller buffers
//   double y_sq_sum;
//   OutcomeScale sc = standardised_outcome_stats(std.sample(), y, center, var_floor, Xty, sum_y, y_sq_sum);
//   RefitResult r = refit(design, OutcomeView{Xty, sum_y, y_sq_sum},
//                         Eigen::Vector2d(kStart, kStart), RefitOptions{}, work, beta);
//   // back to the caller's design and the outcome's scale: std.to_raw(beta, sc),
//   // s_e = r.sigma_e * sc.scale, s_u = r.sigma_u * sc.scale.
//
// refit() and standardised_outcome_stats() allocate nothing once work exists for the design;
// every pointer is to caller-owned memory. RefitOptions{} takes 8 damped steps and at most 50
// in all. r.continued / r.converged tell whether the steps after the 8th were needed and
// whether the gradient ended small (count them for the run's log line). Nothing here
// validates: the Python-facing entries check shapes, finiteness and masks first.
#pragma once

#include "common.hpp"
#include "nested_error.hpp"

#include <Eigen/Dense>

#include <cstdint>
#include <string>
#include <vector>

namespace kem::newton_refit {

inline constexpr double kClip = 10.0;          // |theta_k| bound inside the objective
inline constexpr double kFactorGuard = 1e-10;  // in the denominator of f_i
inline constexpr double kRidge = 1e-6;         // R_jj = kRidge (X'X)_jj / y'y on X'V^-1 X
inline constexpr double kDamping = 1e-3;       // H + kDamping I in the first max_iter steps
inline constexpr double kStepEps = 1e-6;       // step cap t = min(1, 1 / (max|delta| + kStepEps))
inline constexpr double kStart = -0.5;         // the bootstraps' start for both components
inline constexpr int kDampedSteps = 8;      // the bootstraps' max_iter
inline constexpr int kMaxSteps = 50;           // steps in all, continuation included
inline constexpr double kGradTol = 1e-9;       // small gradient: |g|_inf <= kGradTol * n_units
inline constexpr double kEigenFloor = 1e-8;    // smallest |eigenvalue| / largest in the continuation
inline constexpr double kEigenTiny = 1e-300;   // ... and never below this
inline constexpr int kMaxHalvings = 30;        // step halvings per continuation step
inline constexpr double kValueTol = 1e-12;     // rise of F (per unit) a continuation step may show

using nested_error::Jet;

// Design part of the refit: X'X, the per-area design sums and sizes, and the same grouped by
// sample size. Built once; shared read-only by all replicates and threads.
class RefitDesign {
public:
    // XtX (p, p), sum_X (m, p) with area i in row i, n_i (m) sample sizes (>= 0).
    RefitDesign(const Eigen::Ref<const ColMat>& XtX, const Eigen::Ref<const Mat>& sum_X,
                const Eigen::Ref<const Vec>& n_i);

    Index p() const { return p_; }
    Index m() const { return m_; }
    Index n_groups() const { return static_cast<Index>(group_n_.size()); }
    double n_total() const { return n_total_; }
    const Vec& n_i() const { return n_i_; }
    const Mat& sum_X() const { return sum_X_; }
    // (X'X)_jj / n: the mean square of column j (1 for a column of zeros).
    double column_mean_square(Index j) const { return x_ms_[static_cast<std::size_t>(j)]; }

    // Packed lower triangles (j, k <= j at j (j + 1) / 2 + k) of X'X and of every G_g.
    const std::vector<double>& XtX_packed() const { return XtX_; }
    const double* group_SxSx(Index g) const { return SxSx_.data() + g * packed_size(); }
    double group_n(Index g) const { return group_n_[static_cast<std::size_t>(g)]; }
    double group_count(Index g) const { return group_count_[static_cast<std::size_t>(g)]; }
    // Group of area i, or -1 for an area without units.
    std::int32_t area_group(Index i) const { return area_group_[static_cast<std::size_t>(i)]; }
    Index packed_size() const { return p_ * (p_ + 1) / 2; }

private:
    Index p_ = 0, m_ = 0;
    double n_total_ = 0.0;
    Vec n_i_;
    Mat sum_X_;
    std::vector<double> XtX_;
    std::vector<double> x_ms_;
    std::vector<double> group_n_, group_count_;  // distinct positive n_i ascending, areas per group
    std::vector<std::int32_t> area_group_;
    std::vector<double> SxSx_;  // n_groups x packed_size
};

// Scratch of one evaluation in scalar T.
template <class T>
struct ObjectiveScratch {
    std::vector<T> A, c, factor;
    void resize(Index p, Index groups) {
        A.resize(static_cast<std::size_t>(p * (p + 1) / 2));
        c.resize(static_cast<std::size_t>(p));
        factor.resize(static_cast<std::size_t>(groups));
    }
};

// Per-thread scratch of refit(): sized for one design, reused for every replicate.
struct RefitWork {
    explicit RefitWork(const RefitDesign& d);
    std::vector<double> h;  // n_groups x p: sum_{i in g} Sy_i Sx_i
    std::vector<double> s;  // n_groups: sum_{i in g} Sy_i^2
    ObjectiveScratch<double> sd;
    ObjectiveScratch<Jet<2>> sj;
};

// The outcome of one replicate as the objective reads it (pointers into caller memory).
struct OutcomeView {
    const double* Xty = nullptr;    // (p)
    const double* sum_y = nullptr;  // (m)
    double y_sq_sum = 0.0;
};

// Groups the per-area outcome sums of o into work.h, work.s. Call once per outcome, before
// objective() or refit() (refit() does it itself).
void group_outcome(const RefitDesign& d, const OutcomeView& o, RefitWork& w);

// F(theta) in scalar T (double or Jet<2>), from the grouped outcome in w. With beta non-null
// (T = double only) also writes the ridged GLS coefficients A^-1 c (p entries).
template <class T>
T objective(const RefitDesign& d, const OutcomeView& o, const RefitWork& w, ObjectiveScratch<T>& sc,
            const T& theta_e, const T& theta_u, double* beta = nullptr);

struct Evaluation {
    double value = 0.0;
    Eigen::Vector2d grad = Eigen::Vector2d::Zero();
    Eigen::Matrix2d hess = Eigen::Matrix2d::Zero();
};

// F with its exact gradient and Hessian at theta (outcome grouped in w beforehand).
Evaluation evaluate(const RefitDesign& d, const OutcomeView& o, RefitWork& w, const Eigen::Vector2d& theta);

struct RefitOptions {
    int max_iter = kDampedSteps;  // damped steps without test (>= 0)
    int max_steps = kMaxSteps;       // steps in all, when max_iter >= 1 (continuation cap)
};

struct RefitResult {
    Eigen::Vector2d theta;  // final (log s_e, log s_u), unclipped
    double sigma_e = 0.0;   // exp(theta_e)
    double sigma_u = 0.0;   // exp(theta_u)
    int steps = 0;          // Newton steps taken in all
    bool continued = false; // took steps beyond max_iter (gradient not small after them)
    bool converged = false; // gradient small at the end (false for max_iter = 0)
};

// One replicate: steps 1 to 3 above. beta_out receives p coefficients.
RefitResult refit(const RefitDesign& d, const OutcomeView& o, const Eigen::Vector2d& theta0,
                  const RefitOptions& opt, RefitWork& w, double* beta_out);

// ---- batch entry ---------------------------------------------------------------------------

struct BatchResult {
    Mat beta;                   // (B, p)
    Vec sigma_e, sigma_u;       // (B)
    Eigen::VectorXi steps;      // (B) Newton steps taken
    Eigen::VectorXi converged;  // (B) 1 when the gradient ended small
};

// Refits B replicates sharing one design, on the worker threads (one RefitWork per thread),
// with max_iter damped steps and at most max(max_iter, max_steps) steps in all.
// init (B, 2), Xty (B, p), sum_y (B, m), y_sq_sum (B); XtX (p, p), sum_X (m, p), n_i (m).
// Shapes and finiteness are checked by the caller's boundary views; this checks n_i >= 0,
// at least one unit and max_iter >= 0, and throws invalid_argument naming fn.
BatchResult refit_batch(const std::string& fn, const Eigen::Ref<const Mat>& init, const Eigen::Ref<const Mat>& Xty,
                        const Eigen::Ref<const ColMat>& XtX, const Eigen::Ref<const Mat>& sum_X,
                        const Eigen::Ref<const Mat>& sum_y, const Eigen::Ref<const Vec>& y_sq_sum,
                        const Eigen::Ref<const Vec>& n_i, int max_iter, int max_steps = kMaxSteps);

// The objective with its derivatives for one outcome, checked (n_i >= 0), for tests and tools.
Evaluation evaluate_entry(const std::string& fn, const Eigen::Vector2d& theta, const Eigen::Ref<const Vec>& Xty,
                          const Eigen::Ref<const ColMat>& XtX, const Eigen::Ref<const Mat>& sum_X,
                          const Eigen::Ref<const Vec>& sum_y, double y_sq_sum, const Eigen::Ref<const Vec>& n_i);

// ---- outcome statistics of a padded per-area sample -----------------------------------------

// A padded per-area sample: the design rows of area i at slots j < n_max, left-aligned or not;
// mask 1.0 marks a real unit, 0.0 padding (whose design rows are never read).
struct PaddedSample {
    const double* X = nullptr;     // (m, n_max, p) row-major
    const double* mask = nullptr;  // (m, n_max)
    Index m = 0, n_max = 0, p = 0;
    double n_total = 0.0;          // number of real units (> 0)
};

struct OutcomeScale {
    double mean = 0.0;   // removed before the refit (0 without centring)
    double scale = 1.0;  // divisor of the centred outcome, and the factor that scales back
};

// The design of a padded sample standardised for the refit, as the nested-error fits standardise
// theirs (nested_error.hpp): with an intercept (the first constant non-zero column) every other
// non-constant column is centred at its mean and divided by its population standard deviation,
// without one divided by its root mean square; computed on the real units. The refit then never
// sees where a covariate's zero lies (a year, an income in cents) and its ridge is relative to
// the standardised X'X. Coefficients of the standardised design map back exactly:
//
//   b = y_scale beta_s + y_mean e_0,   beta_j = b_j / scale_j  (j != k),
//   beta_k = (b_k - sum_{j != k} centre_j beta_j) / scale_k   (k the intercept),
//
// with y_mean and y_scale those of standardised_outcome_stats (y_mean 0 without centring): the
// matrix M of nested_error::Standardisation applied without forming it.
class StandardisedSample {
public:
    // s: a sample whose mask holds only 0 and 1 and at least one real unit; its rows are copied,
    // the mask is shared, and sample().n_total is the number of real units.
    explicit StandardisedSample(const PaddedSample& s);
    const PaddedSample& sample() const { return sample_; }  // the standardised rows, the same mask
    // beta (p) of the standardised design and outcome to the caller's design and outcome, in place.
    void to_raw(double* beta, const OutcomeScale& sc) const;

private:
    std::vector<double> X_;  // (m, n_max, p): standardised real rows, zeros on padding
    PaddedSample sample_;
    Vec centre_, scale_;
    Index intercept_ = -1;
};

// Standardises the padded outcome y (m, n_max) over the real units, y_s = (y - mean) / scale,
// with mean the average (when center, else 0) and scale = sqrt(max(var, var_floor)), var the
// mean squared deviation from mean (two passes); a scale that is 0 or not finite counts as 1.
// Writes the statistics of y_s into Xty (p), sum_y (m) and y_sq_sum. The same scale divides
// here and multiplies the refitted coefficients and standard deviations back.
OutcomeScale standardised_outcome_stats(const PaddedSample& s, const double* y, bool center, double var_floor,
                                        double* Xty, double* sum_y, double& y_sq_sum);

}  // namespace kem::newton_refit
