#include "newton_refit.hpp"

#include "parallel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>

namespace kem::newton_refit {

namespace {

inline Index packed(Index j, Index k) { return j * (j + 1) / 2 + k; }  // k <= j

// clip(x, -10, 10); a clipped value is a constant (no derivative). NaN passes through.
template <class T>
T clip_theta(const T& x) {
    const double v = nested_error::value_of(x);
    if (v < -kClip) return T(-kClip);
    if (v > kClip) return T(kClip);
    return x;
}

}  // namespace

// ---- design --------------------------------------------------------------------------------

RefitDesign::RefitDesign(const Eigen::Ref<const ColMat>& XtX, const Eigen::Ref<const Mat>& sum_X,
                         const Eigen::Ref<const Vec>& n_i)
    : p_(XtX.rows()), m_(n_i.size()), n_i_(n_i), sum_X_(sum_X) {
    XtX_.resize(static_cast<std::size_t>(packed_size()));
    for (Index j = 0; j < p_; ++j)
        for (Index k = 0; k <= j; ++k) XtX_[static_cast<std::size_t>(packed(j, k))] = XtX(j, k);

    // Distinct positive sizes, ascending; each area's group; per-group sums of Sx Sx' in area order.
    std::vector<double> sizes;
    for (Index i = 0; i < m_; ++i) {
        n_total_ += n_i_[i];
        if (n_i_[i] > 0.0) sizes.push_back(n_i_[i]);
    }
    x_ms_.resize(static_cast<std::size_t>(p_));
    for (Index j = 0; j < p_; ++j) {
        const double ms = XtX(j, j) / std::max(n_total_, 1.0);
        x_ms_[static_cast<std::size_t>(j)] = ms > 0.0 ? ms : 1.0;
    }
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    group_n_ = sizes;
    group_count_.assign(sizes.size(), 0.0);
    area_group_.assign(static_cast<std::size_t>(m_), -1);
    SxSx_.assign(sizes.size() * static_cast<std::size_t>(packed_size()), 0.0);
    for (Index i = 0; i < m_; ++i) {
        if (!(n_i_[i] > 0.0)) continue;
        const auto g = static_cast<std::int32_t>(std::lower_bound(sizes.begin(), sizes.end(), n_i_[i]) - sizes.begin());
        area_group_[static_cast<std::size_t>(i)] = g;
        group_count_[static_cast<std::size_t>(g)] += 1.0;
        double* G = SxSx_.data() + g * packed_size();
        const double* x = sum_X_.row(i).data();
        for (Index j = 0; j < p_; ++j)
            for (Index k = 0; k <= j; ++k) G[packed(j, k)] += x[j] * x[k];
    }
}

RefitWork::RefitWork(const RefitDesign& d) {
    h.resize(static_cast<std::size_t>(d.n_groups() * d.p()));
    s.resize(static_cast<std::size_t>(d.n_groups()));
    sd.resize(d.p(), d.n_groups());
    sj.resize(d.p(), d.n_groups());
}

void group_outcome(const RefitDesign& d, const OutcomeView& o, RefitWork& w) {
    const Index p = d.p();
    std::fill(w.h.begin(), w.h.end(), 0.0);
    std::fill(w.s.begin(), w.s.end(), 0.0);
    for (Index i = 0; i < d.m(); ++i) {
        const std::int32_t g = d.area_group(i);
        if (g < 0) continue;  // no units: Sx_i = 0 and Sy_i = 0 add nothing
        const double sy = o.sum_y[i];
        const double* x = d.sum_X().row(i).data();
        double* h = w.h.data() + g * p;
        for (Index j = 0; j < p; ++j) h[j] += sy * x[j];
        w.s[static_cast<std::size_t>(g)] += sy * sy;
    }
}

// ---- objective -----------------------------------------------------------------------------

template <class T>
T objective(const RefitDesign& d, const OutcomeView& o, const RefitWork& w, ObjectiveScratch<T>& sc,
            const T& theta_e, const T& theta_u, double* beta) {
    using std::exp;
    using std::log;
    using std::sqrt;
    const Index p = d.p();
    const Index G = d.n_groups();
    T* const factor = sc.factor.data();
    T* const L = sc.A.data();  // A, then its Cholesky factor, packed lower
    T* const z = sc.c.data();  // c, then L^-1 c
    const double* const XtX = d.XtX_packed().data();

    const T te = clip_theta(theta_e);
    const T tu = clip_theta(theta_u);
    const T ve = exp(2.0 * te);
    const T vu = exp(2.0 * tu);
    const T inv_ve = nested_error::recip_of(ve);

    // f_g = v_u / (v_e d_g + 1e-10), d_g = v_e + n_g v_u;  log|V| = sum_g count_g ((n_g - 1) log v_e + log d_g)
    T log_det_V = T(0.0);
    T sum_fs = T(0.0);
    for (Index g = 0; g < G; ++g) {
        const double n_g = d.group_n(g);
        const T denom = ve + n_g * vu;
        factor[g] = vu / (ve * denom + kFactorGuard);
        log_det_V += d.group_count(g) * ((n_g - 1.0) * (2.0 * te) + log(denom));
        sum_fs += factor[g] * w.s[static_cast<std::size_t>(g)];
    }
    const T q = o.y_sq_sum * inv_ve - sum_fs;

    // A = X'X / v_e - sum_g f_g G_g + ridge I;  c = X'y / v_e - sum_g f_g h_g
    for (Index t = 0; t < d.packed_size(); ++t) {
        T term = T(0.0);
        for (Index g = 0; g < G; ++g) term += factor[g] * d.group_SxSx(g)[t];
        L[t] = XtX[t] * inv_ve - term;
    }
    // The ridge relative to the scale of the data: kRidge (X'X)_jj / y'y (a column of zeros, or
    // y'y = 0, counted as mean square 1); on the bootstraps' standardised outcome the mean square
    // of y is 1, so this is kRidge times the mean square of column j.
    const double y_ms = o.y_sq_sum > 0.0 ? o.y_sq_sum / std::max(d.n_total(), 1.0) : 1.0;
    for (Index j = 0; j < p; ++j) L[packed(j, j)] += kRidge * (d.column_mean_square(j) / y_ms);
    for (Index j = 0; j < p; ++j) {
        T term = T(0.0);
        for (Index g = 0; g < G; ++g) term += factor[g] * w.h[static_cast<std::size_t>(g * p + j)];
        z[j] = o.Xty[j] * inv_ve - term;
    }

    // A = L L' in place; log|A| = 2 sum_j log L_jj.
    T log_det_A = T(0.0);
    for (Index j = 0; j < p; ++j) {
        T s = L[packed(j, j)];
        for (Index k = 0; k < j; ++k) s -= L[packed(j, k)] * L[packed(j, k)];
        const T ljj = sqrt(s);
        L[packed(j, j)] = ljj;
        log_det_A += log(ljj);
        const T inv_ljj = nested_error::recip_of(ljj);
        for (Index i = j + 1; i < p; ++i) {
            T t = L[packed(i, j)];
            for (Index k = 0; k < j; ++k) t -= L[packed(i, k)] * L[packed(j, k)];
            L[packed(i, j)] = t * inv_ljj;
        }
    }
    // z = L^-1 c;  y'Py = q - c'A^-1 c = q - z'z.
    T zz = T(0.0);
    for (Index i = 0; i < p; ++i) {
        T t = z[i];
        for (Index k = 0; k < i; ++k) t -= L[packed(i, k)] * z[k];
        t = t / L[packed(i, i)];
        z[i] = t;
        zz += t * t;
    }
    const T rss = q - zz;

    if constexpr (std::is_same_v<T, double>) {
        if (beta) {  // L' beta = z
            for (Index i = p - 1; i >= 0; --i) {
                double t = z[i];
                for (Index k = i + 1; k < p; ++k) t -= L[packed(k, i)] * beta[k];
                beta[i] = t / L[packed(i, i)];
            }
        }
    }
    return 0.5 * (log_det_V + 2.0 * log_det_A + rss);
}

template double objective<double>(const RefitDesign&, const OutcomeView&, const RefitWork&, ObjectiveScratch<double>&,
                                  const double&, const double&, double*);
template Jet<2> objective<Jet<2>>(const RefitDesign&, const OutcomeView&, const RefitWork&,
                                  ObjectiveScratch<Jet<2>>&, const Jet<2>&, const Jet<2>&, double*);

Evaluation evaluate(const RefitDesign& d, const OutcomeView& o, RefitWork& w, const Eigen::Vector2d& theta) {
    using J = Jet<2>;
    const J v = objective<J>(d, o, w, w.sj, J::variable(theta[0], 0), J::variable(theta[1], 1));
    Evaluation e;
    e.value = v.v;
    e.grad << v.d0, v.d1;
    e.hess << v.h00, v.h01, v.h01, v.h11;
    return e;
}

// ---- refit ---------------------------------------------------------------------------------

namespace {

// Solution of (H + damping I) delta = g for a 2 x 2 H.
Eigen::Vector2d damped_solve(const Eigen::Matrix2d& H, const Eigen::Vector2d& g) {
    const double a = H(0, 0) + kDamping, b = H(0, 1), c = H(1, 0), dd = H(1, 1) + kDamping;
    const double det = a * dd - b * c;
    return Eigen::Vector2d((dd * g[0] - b * g[1]) / det, (a * g[1] - c * g[0]) / det);
}

// Solution of |H|_+ delta = g, |H|_+ = Q diag(max(|lambda_k|, kEigenFloor)) Q' from the
// eigen-decomposition of the symmetric 2 x 2 H: a descent direction for any H.
Eigen::Vector2d modified_solve(const Eigen::Matrix2d& H, const Eigen::Vector2d& g) {
    const double a = H(0, 0), b = 0.5 * (H(0, 1) + H(1, 0)), dd = H(1, 1);
    const double mid = 0.5 * (a + dd);
    const double rad = std::hypot(0.5 * (a - dd), b);
    const double l1 = mid + rad, l2 = mid - rad;
    // Unit eigenvector of l1: (cos, sin) with tan(2 phi) = 2 b / (a - dd).
    const double phi = 0.5 * std::atan2(2.0 * b, a - dd);
    const Eigen::Vector2d q1(std::cos(phi), std::sin(phi));
    const Eigen::Vector2d q2(-q1[1], q1[0]);
    // The floor is relative: near a boundary optimum (s_u -> 0) the curvature in log s_u decays
    // like s_u^2 together with the gradient, and an absolute floor would stall the steps there.
    const double floor = std::max(kEigenFloor * std::max(std::fabs(l1), std::fabs(l2)), kEigenTiny);
    const double m1 = std::max(std::fabs(l1), floor);
    const double m2 = std::max(std::fabs(l2), floor);
    return q1 * (q1.dot(g) / m1) + q2 * (q2.dot(g) / m2);
}

double step_length(const Eigen::Vector2d& delta) {
    return std::min(1.0, 1.0 / (delta.cwiseAbs().maxCoeff() + kStepEps));
}

bool finite(const Evaluation& e) {
    return std::isfinite(e.value) && e.grad.allFinite() && e.hess.allFinite();
}

}  // namespace

RefitResult refit(const RefitDesign& d, const OutcomeView& o, const Eigen::Vector2d& theta0,
                  const RefitOptions& opt, RefitWork& w, double* beta_out) {
    group_outcome(d, o, w);
    RefitResult r;
    Eigen::Vector2d theta = theta0;

    for (int it = 0; it < opt.max_iter; ++it) {
        const Evaluation e = evaluate(d, o, w, theta);
        const Eigen::Vector2d delta = damped_solve(e.hess, e.grad);
        theta -= step_length(delta) * delta;
        ++r.steps;
    }

    if (opt.max_iter >= 1) {
        const double gtol = kGradTol * d.n_total();
        // Close to the optimum the decrease of a Newton step (g'H^-1 g / 2) falls below the
        // rounding of F, a sum of terms of the order of the number of units: a step that raises
        // F by less than that is not a failure to descend.
        const double ftol = kValueTol * d.n_total();
        Evaluation e = evaluate(d, o, w, theta);
        while (finite(e)) {
            if (e.grad.cwiseAbs().maxCoeff() <= gtol) {
                r.converged = true;
                break;
            }
            if (r.steps >= opt.max_steps) break;
            const Eigen::Vector2d delta = modified_solve(e.hess, e.grad);
            double t = step_length(delta);
            bool accepted = false;
            Eigen::Vector2d next;
            for (int k = 0; k <= kMaxHalvings; ++k, t *= 0.5) {
                next = theta - t * delta;
                const double f = objective<double>(d, o, w, w.sd, next[0], next[1]);
                if (f <= e.value + ftol) {  // false for NaN
                    accepted = true;
                    break;
                }
            }
            if (!accepted) break;  // no decrease along a descent direction: at the limit of rounding
            theta = next;
            ++r.steps;
            r.continued = true;
            e = evaluate(d, o, w, theta);
        }
    }

    objective<double>(d, o, w, w.sd, theta[0], theta[1], beta_out);
    r.theta = theta;
    r.sigma_e = std::exp(theta[0]);
    r.sigma_u = std::exp(theta[1]);
    return r;
}

// ---- batch entry ---------------------------------------------------------------------------

BatchResult refit_batch(const std::string& fn, const Eigen::Ref<const Mat>& init, const Eigen::Ref<const Mat>& Xty,
                        const Eigen::Ref<const ColMat>& XtX, const Eigen::Ref<const Mat>& sum_X,
                        const Eigen::Ref<const Mat>& sum_y, const Eigen::Ref<const Vec>& y_sq_sum,
                        const Eigen::Ref<const Vec>& n_i, int max_iter, int max_steps) {
    if (max_iter < 0) fail(fn, "max_iter must be at least 0, got " + std::to_string(max_iter));
    if ((n_i.array() < 0.0).any()) fail(fn, "n_i (sample sizes) must not be negative");
    if (!(n_i.sum() > 0.0)) fail(fn, "n_i holds no unit (the sizes sum to 0)");
    const RefitDesign d(XtX, sum_X, n_i);
    const Index B = init.rows(), p = d.p();
    BatchResult out{Mat(B, p), Vec(B), Vec(B), Eigen::VectorXi(B), Eigen::VectorXi(B)};
    RefitOptions opt;
    opt.max_iter = max_iter;
    opt.max_steps = std::max(max_iter, max_steps);
    const ParallelRegion region;
    std::vector<std::unique_ptr<RefitWork>> works(static_cast<std::size_t>(region.slots()));
    region.for_each(B, [&](std::ptrdiff_t b, int slot) {
        std::unique_ptr<RefitWork>& w = works[static_cast<std::size_t>(slot)];
        if (!w) w = std::make_unique<RefitWork>(d);
        const OutcomeView o{Xty.row(b).data(), sum_y.row(b).data(), y_sq_sum[b]};
        const RefitResult r = refit(d, o, Eigen::Vector2d(init(b, 0), init(b, 1)), opt, *w, out.beta.row(b).data());
        out.sigma_e[b] = r.sigma_e;
        out.sigma_u[b] = r.sigma_u;
        out.steps[b] = r.steps;
        out.converged[b] = r.converged ? 1 : 0;
    });
    return out;
}

Evaluation evaluate_entry(const std::string& fn, const Eigen::Vector2d& theta, const Eigen::Ref<const Vec>& Xty,
                          const Eigen::Ref<const ColMat>& XtX, const Eigen::Ref<const Mat>& sum_X,
                          const Eigen::Ref<const Vec>& sum_y, double y_sq_sum, const Eigen::Ref<const Vec>& n_i) {
    if ((n_i.array() < 0.0).any()) fail(fn, "n_i (sample sizes) must not be negative");
    if (!theta.allFinite()) fail(fn, "theta contains NaN or infinite values");
    const RefitDesign d(XtX, sum_X, n_i);
    RefitWork w(d);
    const OutcomeView o{Xty.data(), sum_y.data(), y_sq_sum};
    group_outcome(d, o, w);
    return evaluate(d, o, w, theta);
}

// ---- standardised design --------------------------------------------------------------------

StandardisedSample::StandardisedSample(const PaddedSample& s) : sample_(s) {
    const Index m = s.m, n_max = s.n_max, p = s.p;
    // The real rows, in slot order, for the column locations and scales.
    Index n = 0;
    for (Index t = 0; t < m * n_max; ++t) n += s.mask[t] != 0.0 ? 1 : 0;
    Mat rows(n, p);
    for (Index t = 0, r = 0; t < m * n_max; ++t)
        if (s.mask[t] != 0.0) rows.row(r++) = Eigen::Map<const Eigen::RowVectorXd>(s.X + t * p, p);
    const nested_error::Standardisation st = nested_error::standardisation(rows);
    sample_.n_total = static_cast<double>(n);
    centre_ = st.centre;
    scale_ = st.scale;
    intercept_ = st.intercept;
    X_.assign(static_cast<std::size_t>(m * n_max * p), 0.0);
    for (Index t = 0; t < m * n_max; ++t)
        if (s.mask[t] != 0.0)
            for (Index j = 0; j < p; ++j) X_[static_cast<std::size_t>(t * p + j)] = (s.X[t * p + j] - centre_[j]) / scale_[j];
    sample_.X = X_.data();
}

void StandardisedSample::to_raw(double* beta, const OutcomeScale& sc) const {
    const Index p = sample_.p;
    for (Index j = 0; j < p; ++j) beta[j] *= sc.scale;
    beta[0] += sc.mean;
    for (Index j = 0; j < p; ++j)
        if (j != intercept_) beta[j] /= scale_[j];
    if (intercept_ >= 0) {
        double b = beta[intercept_];
        for (Index j = 0; j < p; ++j)
            if (j != intercept_) b -= centre_[j] * beta[j];
        beta[intercept_] = b / scale_[intercept_];
    }
}

// ---- outcome statistics --------------------------------------------------------------------

OutcomeScale standardised_outcome_stats(const PaddedSample& s, const double* y, bool center, double var_floor,
                                        double* Xty, double* sum_y, double& y_sq_sum) {
    const Index m = s.m, n_max = s.n_max, p = s.p;
    OutcomeScale sc;
    if (center) {
        double sum = 0.0;
        for (Index t = 0; t < m * n_max; ++t)
            if (s.mask[t] != 0.0) sum += y[t];
        sc.mean = sum / s.n_total;
    }
    double ss = 0.0;
    for (Index t = 0; t < m * n_max; ++t)
        if (s.mask[t] != 0.0) {
            const double dev = y[t] - sc.mean;
            ss += dev * dev;
        }
    const double sd = std::sqrt(std::max(ss / s.n_total, var_floor));
    sc.scale = (sd > 0.0 && std::isfinite(sd)) ? sd : 1.0;

    std::fill(Xty, Xty + p, 0.0);
    y_sq_sum = 0.0;
    for (Index i = 0; i < m; ++i) {
        double area_sum = 0.0;
        for (Index j = 0; j < n_max; ++j) {
            const Index t = i * n_max + j;
            if (s.mask[t] == 0.0) continue;
            const double ys = (y[t] - sc.mean) / sc.scale;
            area_sum += ys;
            y_sq_sum += ys * ys;
            const double* x = s.X + t * p;
            for (Index k = 0; k < p; ++k) Xty[k] += x[k] * ys;
        }
        sum_y[i] = area_sum;
    }
    return sc;
}

}  // namespace kem::newton_refit
