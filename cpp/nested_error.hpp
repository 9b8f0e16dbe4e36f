// Nested-error (Battese-Harter-Fuller) model, unit level:
//
//   y_ij = x_ij' beta + u_i + e_ij,   u_i ~ N(0, s_u^2),  e_ij ~ N(0, s_e^2),
//   V_i  = s_e^2 I + s_u^2 J   (one block per area, J a matrix of ones).
//
// With lam = s_u^2 / s_e^2 and w_i = lam / (1 + n_i lam) every block has the closed forms
//
//   V_i^-1 = (I - w_i J) / s_e^2,     |V_i| = s_e^(2 n_i) (1 + n_i lam),
//
// so X'V^-1 X, X'V^-1 y and y'V^-1 y need only the per-area sums of X and y, X'X, X'y and
// y'y. Those are gathered in one pass over the units; the likelihood then costs
// O(m p^2 + p^3), whatever the number of units.
//
// The sufficient statistics are split into the design part (n_i, per-area sums of X, X'X),
// which callers that refit the same design many times (lambda search, bootstrap) compute
// once, and the outcome part (y'y, per-area sums of y, X'y).
//
// Variance parameters are log standard deviations, error first: theta = (log s_e, log s_u).
// The criterion is written once as a template over its scalar, and run with double for
// values, a first-order Jet for BFGS gradients and a second-order Jet for the 2 x 2 Hessian.
//
// Fits and evaluations on unit data run on a standardised copy (see Standardisation): y and
// the non-constant columns of X centred (with an intercept) and divided by their standard
// deviations, the ridge 1e-6 I added there. A covariate in large units or with a large mean,
// or an outcome in euros, then neither leaves the ridge to decide the answer nor loses digits
// to cancellation in X'X; the results are transformed back exactly, so they are equivariant
// under rescaling y and any affine change of a covariate.
#pragma once

#include "common.hpp"

#include <Eigen/Dense>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace kem::nested_error {

using Method = kem::Method;  // REML or ML, shared by the fit families

inline constexpr double kRidge = 1e-6;        // added to X'V^-1 X before the Cholesky factor
inline constexpr double kGradAtol = 1e-3;     // gradient-norm test of the per-unit criterion
inline constexpr int kMaxRuns = 5;            // BFGS runs at most, each from the last end point
inline constexpr double kCovFallback = 1e-6;  // covariance block used when none is available
inline constexpr double kReferenceGtol = 1e-5;  // gradient tolerance of the reference minimiser
inline constexpr double kStandardStart = -0.5;  // standard start of both log sds, standardised data
inline constexpr double kSameStart = 1e-12;     // a caller's start this close is the standard one
inline constexpr double kStartMargin = 1e-8;    // per unit: the caller's start must end this much lower

using XRef = Eigen::Ref<const Mat>;   // (n, p), row-major: one unit per row
using VRef = Eigen::Ref<const Vec>;
using IRef = Eigen::Ref<const IVec>;

struct DesignStats {
    Index n_obs = 0;    // units
    Index n_areas = 0;  // m
    Index p = 0;        // design columns
    Vec ni;             // (m) units per area, as floating-point counts
    Mat Xi_sum;         // (m, p) per-area column sums of X (row-major: an area is contiguous)
    ColMat XtX;         // (p, p)
};

struct OutcomeStats {
    double y_sq_sum = 0.0;  // sum y^2
    Vec yi_sum;             // (m) per-area sums of y
    Vec Xty;                // (p)
};

// ---- standardisation -------------------------------------------------------------------------
//
//   x*_j = (x_j - centre_j) / scale_j,   y* = (y - y_centre) / y_scale,   X* = X M.
//
// The intercept is the first constant non-zero column (value c: centre 0, scale c, so it
// becomes ones). With an intercept every non-constant column is centred at its mean and scaled
// by its population standard deviation, and so is y; without one nothing is centred and the
// scales are root mean squares. Other constant columns (a column of zeros, a copy of the
// intercept) are kept as they are. A coefficient vector and its covariance on the standardised
// data map back as
//
//   beta = M (y_scale beta* + y_centre e_k),   Cov(beta) = y_scale^2 M Cov* M',
//
// M_jj = 1 / scale_j,  M_kj = -centre_j / (c scale_j)  (k the intercept), and the log standard
// deviations shift by log y_scale. The -2 log-likelihoods differ by the Jacobian:
//
//   ML:    -2 log L = -2 log L* + 2 n log y_scale
//   REML:  -2 log L = -2 log L* + 2 (n - p) log y_scale + 2 sum_j log scale_j
//
// (log|X'V^-1 X| = log|X*'V*^-1 X*| - 2 p log y_scale - 2 log|det M|).
struct Standardisation {
    Vec centre, scale;       // (p)
    Index intercept = -1;    // k, or -1
    double y_centre = 0.0, y_scale = 1.0;
    double log_scales = 0.0;  // sum_j log scale_j = -log|det M|

    ColMat M() const;
    Vec coefficients(const Vec& beta_s) const;       // beta from beta*
    ColMat covariance(const ColMat& cov_s) const;    // Cov(beta) from Cov*
    // -2 log L from -2 log L* (n units, p columns)
    double neg_2_ll(double value_s, Method method, Index n) const;
};

// The standardisation of the columns of X (y_centre 0, y_scale 1: see with_outcome).
Standardisation standardisation(const XRef& X);
// ... and of y with it (centred only when X has an intercept).
void with_outcome(Standardisation& st, const VRef& y);

// ---- sufficient statistics --------------------------------------------------------------------
//
// On a design whose shapes, finiteness and area indices the boundary has checked (every index
// in [0, n_areas): a unit outside the areas would otherwise stay in X'X and y'y while it is
// dropped from the per-area sums).
//
// The units are taken in fixed chunks whose partial sums are added in chunk order, so the
// results are the same bits with parallel true (chunks on kem::parallel_for) or false (for
// callers that are already running on the worker threads).

DesignStats design_stats(const XRef& X, const IRef& area, Index n_areas, bool parallel = true);
OutcomeStats outcome_stats(const XRef& X, const VRef& y, const IRef& area, Index n_areas,
                           bool parallel = true);
// Per-area counts (n_areas) and column sums (n_areas, k) of the rows of X (n, k): the per-area
// means of a population frame. The rows are taken in the fixed chunks of the statistics and the
// chunk sums added in chunk order (or in one sequential pass when per-chunk copies would be
// large), so the bits depend on the data alone, never on the thread count.
std::pair<Vec, Mat> area_sums(const XRef& X, const IRef& area, Index n_areas);
// Both parts in one pass over the units; with st, the statistics of the standardised data
// (each unit standardised as it is read: no copy of the data).
void unit_stats(const XRef& X, const VRef& y, const IRef& area, Index n_areas, DesignStats& d,
                OutcomeStats& o, bool parallel = true, const Standardisation* st = nullptr);

// Whether the design identifies both variance components: s_u needs area effects that the
// columns of X do not absorb (rank [X Z] > rank X, Z the area indicators), s_e needs units
// beyond them (n > rank [X Z]). One area, an area dummy per area among the covariates, one unit
// per area, or more columns than units fail it. From the statistics: rank [X Z] = (areas with
// units) + rank of the within-area cross-products X'X - sum_i xs_i xs_i' / n_i.
bool identified(const DesignStats& d);

// ---- forward-mode derivatives ----------------------------------------------------------------

// A number carrying its derivatives with respect to theta = (theta_0, theta_1): value, gradient
// and, for Order 2, the Hessian (h00, h01, h11). Order 1 leaves the Hessian fields at zero.
template <int Order>
struct Jet {
    static_assert(Order == 1 || Order == 2);
    double v = 0.0, d0 = 0.0, d1 = 0.0, h00 = 0.0, h01 = 0.0, h11 = 0.0;

    Jet() = default;
    Jet(double c) : v(c) {}  // NOLINT: constants mix freely with Jets
    static Jet variable(double x, int k) {
        Jet r(x);
        (k == 0 ? r.d0 : r.d1) = 1.0;
        return r;
    }
    Jet& operator+=(const Jet& b) { return *this = *this + b; }
    Jet& operator-=(const Jet& b) { return *this = *this - b; }
    Jet& operator*=(const Jet& b) { return *this = *this * b; }

    // f(x) from f, f', f'':  d f = f' dx,  d2 f = f' d2x + f'' dx dx'.
    Jet chain(double f, double f1, double f2) const {
        Jet r;
        r.v = f;
        r.d0 = f1 * d0;
        r.d1 = f1 * d1;
        if constexpr (Order == 2) {
            r.h00 = f1 * h00 + f2 * d0 * d0;
            r.h01 = f1 * h01 + f2 * d0 * d1;
            r.h11 = f1 * h11 + f2 * d1 * d1;
        }
        return r;
    }

    friend Jet operator+(const Jet& a, const Jet& b) {
        Jet r;
        r.v = a.v + b.v;
        r.d0 = a.d0 + b.d0;
        r.d1 = a.d1 + b.d1;
        if constexpr (Order == 2) {
            r.h00 = a.h00 + b.h00;
            r.h01 = a.h01 + b.h01;
            r.h11 = a.h11 + b.h11;
        }
        return r;
    }
    friend Jet operator-(const Jet& a) {
        Jet r;
        r.v = -a.v;
        r.d0 = -a.d0;
        r.d1 = -a.d1;
        r.h00 = -a.h00;
        r.h01 = -a.h01;
        r.h11 = -a.h11;
        return r;
    }
    friend Jet operator-(const Jet& a, const Jet& b) { return a + (-b); }
    // (ab)'' = a'' b + a b'' + a' b'^T + b' a'^T
    friend Jet operator*(const Jet& a, const Jet& b) {
        Jet r;
        r.v = a.v * b.v;
        r.d0 = a.d0 * b.v + a.v * b.d0;
        r.d1 = a.d1 * b.v + a.v * b.d1;
        if constexpr (Order == 2) {
            r.h00 = a.h00 * b.v + a.v * b.h00 + 2.0 * a.d0 * b.d0;
            r.h01 = a.h01 * b.v + a.v * b.h01 + a.d0 * b.d1 + a.d1 * b.d0;
            r.h11 = a.h11 * b.v + a.v * b.h11 + 2.0 * a.d1 * b.d1;
        }
        return r;
    }
    // Scaling by a constant: the cheap case that dominates the per-area loops.
    friend Jet operator*(const Jet& a, double c) {
        Jet r;
        r.v = a.v * c;
        r.d0 = a.d0 * c;
        r.d1 = a.d1 * c;
        if constexpr (Order == 2) {
            r.h00 = a.h00 * c;
            r.h01 = a.h01 * c;
            r.h11 = a.h11 * c;
        }
        return r;
    }
    friend Jet operator*(double c, const Jet& a) { return a * c; }
    friend Jet operator/(const Jet& a, const Jet& b) { return a * recip(b); }
    friend Jet operator/(const Jet& a, double c) { return a * (1.0 / c); }

    friend Jet recip(const Jet& x) {
        const double r = 1.0 / x.v;
        return x.chain(r, -r * r, 2.0 * r * r * r);
    }
    friend Jet exp(const Jet& x) {
        const double e = std::exp(x.v);
        return x.chain(e, e, e);
    }
    friend Jet log(const Jet& x) { return x.chain(std::log(x.v), 1.0 / x.v, -1.0 / (x.v * x.v)); }
    friend Jet sqrt(const Jet& x) {
        const double s = std::sqrt(x.v);
        return x.chain(s, 0.5 / s, -0.25 / (s * x.v));
    }
};

inline double value_of(double x) { return x; }
template <int O>
double value_of(const Jet<O>& x) {
    return x.v;
}
inline double recip_of(double x) { return 1.0 / x; }
template <int O>
Jet<O> recip_of(const Jet<O>& x) {
    return recip(x);
}

// ---- the criterion ---------------------------------------------------------------------------

// Buffers of one evaluation in the scalar T, sized for p columns on first use and reused by
// every later evaluation (a BFGS run evaluates the criterion dozens of times).
template <class T>
struct CriterionWork {
    std::vector<T> B, c, A, Xtvy, L, beta;
    void resize(Index p) {
        const auto pp = static_cast<std::size_t>(p * p), p1 = static_cast<std::size_t>(p);
        B.resize(pp), A.resize(pp), L.resize(pp);
        c.resize(p1), Xtvy.resize(p1), beta.resize(p1);
    }
};

// By-products of one evaluation, in double (filled when the pointers are not null).
struct CriterionExtras {
    Vec* beta = nullptr;    // GLS coefficients (ridged solve)
    ColMat* A = nullptr;    // X'V^-1 X without the ridge
};

// -2 log-likelihood (no 2 pi term) at theta = (log s_e, log s_u), with beta profiled out:
//
//   B = X'X - sum_i w_i xs_i xs_i',  c = X'y - sum_i w_i ys_i xs_i,  q = y'y - sum_i w_i ys_i^2
//   A = B / s_e^2  (= X'V^-1 X),   L L' = A + diag(ridge),   beta = (L L')^-1 c / s_e^2
//   rss = q / s_e^2 - 2 beta'c / s_e^2 + beta'A beta          (A without the ridge here)
//   log|V| = N log s_e^2 + sum_i log(1 + n_i lam)
//   ML:   log|V| + rss          REML: log|V| + 2 sum_j log L_jj + rss
//
// xs_i, ys_i are the per-area sums. An area without units has w_i xs_i = 0 and log 1 = 0, so
// it contributes nothing. ridge has p entries (the fits use kRidge for every column). A
// matrix that cannot be factorised even with the ridge yields NaN, which propagates.
template <class T>
T criterion(const DesignStats& d, const OutcomeStats& o, const T& log_se, const T& log_su, Method method,
            const Vec& ridge, CriterionWork<T>& ws, const CriterionExtras& extras = {}) {
    using std::exp;
    using std::log;
    using std::sqrt;
    const Index m = d.n_areas;
    const Index p = d.p;

    const T se2 = exp(2.0 * log_se);
    const T su2 = exp(2.0 * log_su);
    const T lam = su2 / se2;

    // Lower triangles of B, row by row: B[j * p + k] for k <= j.
    ws.resize(p);
    std::vector<T>& B = ws.B;
    std::vector<T>& c = ws.c;
    for (Index j = 0; j < p; ++j) {
        c[j] = T(o.Xty[j]);
        for (Index k = 0; k <= j; ++k) B[j * p + k] = T(d.XtX(j, k));
    }
    T q = T(o.y_sq_sum);
    T log_det_blocks = T(0.0);
    double n_total = 0.0;
    for (Index i = 0; i < m; ++i) {
        const double n_i = d.ni[i];
        n_total += n_i;
        if (n_i == 0.0) continue;  // w_i xs_i = 0, ys_i = 0, log(1) = 0: nothing to add
        const T denom = 1.0 + n_i * lam;
        const T w = lam / denom;
        log_det_blocks += log(denom);
        const double ys = o.yi_sum[i];
        q -= w * (ys * ys);
        const double* xs = d.Xi_sum.row(i).data();
        for (Index j = 0; j < p; ++j) {
            const T wx = w * xs[j];
            c[j] -= wx * ys;
            for (Index k = 0; k <= j; ++k) B[j * p + k] -= wx * xs[k];
        }
    }

    // A = B / s_e^2; X'V^-1 y = c / s_e^2; y'V^-1 y = q / s_e^2.
    const T inv_se2 = recip_of(se2);
    std::vector<T>& A = ws.A;
    for (Index j = 0; j < p; ++j)
        for (Index k = 0; k <= j; ++k) A[j * p + k] = B[j * p + k] * inv_se2;
    std::vector<T>& Xtvy = ws.Xtvy;
    for (Index j = 0; j < p; ++j) Xtvy[j] = c[j] * inv_se2;

    // Cholesky L L' = A + diag(ridge), lower, in place of a copy of A.
    std::vector<T>& L = ws.L;
    for (Index j = 0; j < p; ++j)
        for (Index k = 0; k <= j; ++k) L[j * p + k] = A[j * p + k];
    for (Index j = 0; j < p; ++j) L[j * p + j] += ridge[j];
    for (Index j = 0; j < p; ++j) {
        T s = L[j * p + j];
        for (Index k = 0; k < j; ++k) s -= L[j * p + k] * L[j * p + k];
        const T ljj = sqrt(s);
        L[j * p + j] = ljj;
        const T inv_ljj = recip_of(ljj);
        for (Index i = j + 1; i < p; ++i) {
            T t = L[i * p + j];
            for (Index k = 0; k < j; ++k) t -= L[i * p + k] * L[j * p + k];
            L[i * p + j] = t * inv_ljj;
        }
    }
    // beta: L z = X'V^-1 y, then L' beta = z.
    std::vector<T>& beta = ws.beta;
    for (Index j = 0; j < p; ++j) beta[j] = Xtvy[j];
    for (Index i = 0; i < p; ++i) {
        T t = beta[i];
        for (Index k = 0; k < i; ++k) t -= L[i * p + k] * beta[k];
        beta[i] = t / L[i * p + i];
    }
    for (Index i = p - 1; i >= 0; --i) {
        T t = beta[i];
        for (Index k = i + 1; k < p; ++k) t -= L[k * p + i] * beta[k];
        beta[i] = t / L[i * p + i];
    }

    // rss = y'V^-1 y - 2 beta'X'V^-1 y + beta'A beta, A symmetric from its lower triangle.
    T bXtvy = T(0.0);
    T bAb = T(0.0);
    for (Index j = 0; j < p; ++j) {
        bXtvy += beta[j] * Xtvy[j];
        T row = A[j * p + j] * beta[j];
        for (Index k = 0; k < j; ++k) row += 2.0 * (A[j * p + k] * beta[k]);
        bAb += beta[j] * row;
    }
    const T rss = q * inv_se2 - 2.0 * bXtvy + bAb;
    const T log_det_V = n_total * log(se2) + log_det_blocks;

    T neg_2_ll = log_det_V;
    if (method == Method::REML) {
        T log_det_A = T(0.0);
        for (Index j = 0; j < p; ++j) log_det_A += log(L[j * p + j]);
        neg_2_ll += 2.0 * log_det_A;
    }
    neg_2_ll += rss;

    if (extras.beta) {
        extras.beta->resize(p);
        for (Index j = 0; j < p; ++j) (*extras.beta)[j] = value_of(beta[j]);
    }
    if (extras.A) {
        extras.A->resize(p, p);
        for (Index j = 0; j < p; ++j)
            for (Index k = 0; k <= j; ++k)
                (*extras.A)(j, k) = (*extras.A)(k, j) = value_of(A[j * p + k]);
    }
    return neg_2_ll;
}

// The same with buffers of its own, for a single evaluation.
template <class T>
T criterion(const DesignStats& d, const OutcomeStats& o, const T& log_se, const T& log_su, Method method,
            const Vec& ridge, const CriterionExtras& extras = {}) {
    CriterionWork<T> ws;
    return criterion<T>(d, o, log_se, log_su, method, ridge, ws, extras);
}

// ---- value, gradient, Hessian ----------------------------------------------------------------

struct Derivatives {
    double value = 0.0;
    Eigen::Vector2d grad = Eigen::Vector2d::Zero();
    Eigen::Matrix2d hess = Eigen::Matrix2d::Zero();
};

// Buffers of the criterion in each scalar, reused across evaluations.
struct DerivativeWork {
    CriterionWork<double> value;
    CriterionWork<Jet<1>> first;
    CriterionWork<Jet<2>> second;
};

// The criterion with its exact gradient (order 1) or gradient and Hessian (order 2) in
// theta = (log s_e, log s_u).
Derivatives derivatives(const DesignStats& d, const OutcomeStats& o, const Eigen::Vector2d& theta,
                        Method method, const Vec& ridge, int order, DerivativeWork& ws);
Derivatives derivatives(const DesignStats& d, const OutcomeStats& o, const Eigen::Vector2d& theta,
                        Method method, const Vec& ridge, int order);

// ---- fit driver ------------------------------------------------------------------------------

struct FitOptions {
    double tol = 1e-4;     // BFGS gradient tolerance is min(1e-5, tol); 0 is allowed
    int max_iter = 100;    // iterations of each BFGS run; 0 judges the start as it is
    bool compute_hessian = true;
};

struct FitResult {
    Vec beta;                     // GLS coefficients at the end point
    Eigen::Vector2d theta;        // (log s_e, log s_u) as the minimiser returned them
    Eigen::Matrix2d cov_theta;    // 2 H^-1 of the -2 log-likelihood, or 1e-6 I
    double fun = 0.0;             // -2 log-likelihood at the end point (no 2 pi term)
    bool success = false;         // (last run converged, or the gradient test passed) and the
                                  // design identifies both variance components
    int status = -1;              // status code of the last BFGS run
    int runs = 0;                 // BFGS runs made
    double grad_norm = 0.0;       // norm of the per-unit gradient at the end point
};

// Minimises the criterion divided by the number of units with BFGS, at most kMaxRuns runs,
// each from the previous end point, until the per-unit gradient norm is below kGradAtol. On
// the statistics as given (the unit-data entries standardise first); `identifiable` is the
// design's identified(), which callers with a fixed design compute once.
FitResult fit(const DesignStats& d, const OutcomeStats& o, const Eigen::Vector2d& init, Method method,
              const FitOptions& opt, bool identifiable);

// ---- evaluation at given variance parameters -------------------------------------------------

struct Evaluation {
    double neg_2_ll = 0.0;
    Vec beta;
    ColMat beta_cov;
};

// -2 log-likelihood, GLS coefficients and their covariance inv(X'V^-1 X + ridge) at theta, on
// data in any units: evaluated on the standardised data with the ridge 1e-6 I and transformed
// back, the same quantities as a fit reports at its end point.
Evaluation evaluate(const XRef& X, const VRef& y, const IRef& area, Index n_areas,
                    const Eigen::Vector2d& theta, Method method);

// ---- a design reused across outcomes ---------------------------------------------------------

// Owns a standardised copy of the design (y_centre 0, y_scale 1) and its statistics, for
// callers that fit many outcomes on the same units (the Box-Cox lambda search).
class Design {
public:
    Design(const XRef& X, const IRef& area, Index n_areas);  // one pass over a checked design
    const DesignStats& stats() const { return stats_; }
    const Mat& X() const { return X_; }  // standardised
    const IVec& area() const { return area_; }
    const Standardisation& standardisation() const { return st_; }
    bool identified() const { return identified_; }

private:
    Mat X_;
    IVec area_;
    Standardisation st_;
    DesignStats stats_;
    bool identified_ = true;
};

// ---- entry points ----------------------------------------------------------------------------
//
// For the bindings, on arguments whose shapes, finiteness and area indices the boundary has
// checked (and n_areas >= 1, tol >= 0, max_iter >= 0); what remains to check is done here.

struct Stats {
    DesignStats design;
    OutcomeStats outcome;
};

// Sufficient statistics of (X, y) with the area of every unit.
Stats sufficient_stats(const XRef& X, const VRef& y, const IRef& area, Index n_areas);

// Statistics handed in as arrays (ni, per-area sums of y and X, X'X, X'y, y'y) with consistent
// shapes; refuses negative counts. The number of units is sum(ni).
Stats stats_from_arrays(const std::string& fn, const VRef& ni, const VRef& yi_sum, const XRef& Xi_sum,
                        const Eigen::Ref<const ColMat>& XtX, const VRef& Xty, double y_sq_sum);

// (-2 log L, beta) at theta = (log s_e, log s_u) from statistics as given. The ridge is
// relative to their scale: ridge_j = 1e-6 (X'X)_jj / y'y (1e-6 / (y'y / n) for a column of
// zeros, y'y read as n when it is 0), the plain 1e-6 on standardised data, and it scales with
// y and with each column of X.
std::pair<double, Vec> criterion_from_stats(const Eigen::Vector2d& theta, const Stats& s, Method method);
Derivatives derivatives_from_stats(const Eigen::Vector2d& theta, const Stats& s, Method method, int order);

// The fit of unit data: standardised (see Standardisation), fitted from the standard start and,
// when it differs, from init (given in the units of y), the better end kept, transformed back.
FitResult fit_units(const Eigen::Vector2d& init, const XRef& X, const VRef& y, const IRef& area, Index n_areas,
                    Method method, const FitOptions& opt);

Evaluation evaluate_units(const Eigen::Vector2d& theta, const XRef& X, const VRef& y, const IRef& area,
                          Index n_areas, Method method);

}  // namespace kem::nested_error
