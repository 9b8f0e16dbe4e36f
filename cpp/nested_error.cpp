#include "nested_error.hpp"

#include "bfgs.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace kem::nested_error {

namespace {

// The units are cut into chunks of a fixed number of rows; every chunk gathers its own partial
// sums and the partials are added in chunk order. The chunking depends only on n, so the bits
// are the same whether the chunks run on one thread or many.
constexpr Index kChunkRows = 1 << 16;
// Rows per block inside a chunk: the block stays in cache while X'X (a symmetric rank update,
// the dominant O(n p^2) work) and the per-area sums are taken from it.
constexpr Index kBlockRows = 256;
// Per-chunk copies of the per-area sums are kept only while they are small; beyond this the
// per-area sums are taken in one sequential pass instead.
constexpr double kMaxPartialBytes = 64.0 * (1 << 20);

struct Partial {
    ColMat XtX;     // lower triangle
    Vec Xty;
    double y_sq_sum = 0.0;
    Vec ni;
    Mat Xi_sum;
    Vec yi_sum;
};

// Per-area sums of rows [r0, r1) into ni / Xi_sum (design) and yi_sum (outcome).
void area_sums(const XRef& X, const double* y, const IRef& area, Index r0, Index r1, double* ni,
               double* xs, double* ys) {
    const Index p = X.cols();
    for (Index r = r0; r < r1; ++r) {
        const auto a = area[r];
        if (ni) {
            ni[a] += 1.0;
            const double* xr = X.data() + r * X.outerStride();
            double* dst = xs + a * p;
            for (Index j = 0; j < p; ++j) dst[j] += xr[j];
        }
        if (ys) ys[a] += y[r];
    }
}

void accumulate(const XRef& X, const double* y, const IRef& area, Index n_areas, DesignStats* d,
                OutcomeStats* o, bool parallel) {
    const Index n = X.rows();
    const Index p = X.cols();
    const Index n_chunks = std::max<Index>(1, (n + kChunkRows - 1) / kChunkRows);
    const bool chunk_areas =
        n_chunks == 1 ||
        static_cast<double>(n_chunks) * static_cast<double>(n_areas) * static_cast<double>(p + 2) * 8.0 <=
            kMaxPartialBytes;

    std::vector<Partial> parts(static_cast<std::size_t>(n_chunks));
    auto work = [&](std::ptrdiff_t c) {
        Partial& part = parts[static_cast<std::size_t>(c)];
        const Index c0 = c * kChunkRows;
        const Index c1 = std::min(n, c0 + kChunkRows);
        if (d) part.XtX = ColMat::Zero(p, p);
        if (o) part.Xty = Vec::Zero(p);
        for (Index r0 = c0; r0 < c1; r0 += kBlockRows) {
            const Index nb = std::min(kBlockRows, c1 - r0);
            const auto Xb = X.middleRows(r0, nb);
            if (d) part.XtX.selfadjointView<Eigen::Lower>().rankUpdate(Xb.transpose());
            if (o) {
                const Eigen::Map<const Vec> yb(y + r0, nb);
                part.Xty.noalias() += Xb.transpose() * yb;
                part.y_sq_sum += yb.squaredNorm();
            }
        }
        if (chunk_areas) {
            if (d) {
                part.ni = Vec::Zero(n_areas);
                part.Xi_sum = Mat::Zero(n_areas, p);
            }
            if (o) part.yi_sum = Vec::Zero(n_areas);
            area_sums(X, y, area, c0, c1, d ? part.ni.data() : nullptr, d ? part.Xi_sum.data() : nullptr,
                      o ? part.yi_sum.data() : nullptr);
        }
    };
    if (parallel && n_chunks > 1)
        parallel_for(n_chunks, work);
    else
        for (Index c = 0; c < n_chunks; ++c) work(c);

    if (d) {
        d->n_obs = n;
        d->n_areas = n_areas;
        d->p = p;
        d->ni = Vec::Zero(n_areas);
        d->Xi_sum = Mat::Zero(n_areas, p);
        d->XtX = ColMat::Zero(p, p);
    }
    if (o) {
        o->y_sq_sum = 0.0;
        o->yi_sum = Vec::Zero(n_areas);
        o->Xty = Vec::Zero(p);
    }
    for (const Partial& part : parts) {
        if (d) {
            d->XtX += part.XtX;
            if (chunk_areas) {
                d->ni += part.ni;
                d->Xi_sum += part.Xi_sum;
            }
        }
        if (o) {
            o->Xty += part.Xty;
            o->y_sq_sum += part.y_sq_sum;
            if (chunk_areas) o->yi_sum += part.yi_sum;
        }
    }
    if (!chunk_areas)
        area_sums(X, y, area, 0, n, d ? d->ni.data() : nullptr, d ? d->Xi_sum.data() : nullptr,
                  o ? o->yi_sum.data() : nullptr);
    if (d) d->XtX.triangularView<Eigen::StrictlyUpper>() = d->XtX.transpose();
}

}  // namespace

// ---- sufficient statistics -------------------------------------------------------------------

DesignStats design_stats(const XRef& X, const IRef& area, Index n_areas, bool parallel) {
    DesignStats d;
    accumulate(X, nullptr, area, n_areas, &d, nullptr, parallel);
    return d;
}

OutcomeStats outcome_stats(const XRef& X, const VRef& y, const IRef& area, Index n_areas, bool parallel) {
    OutcomeStats o;
    accumulate(X, y.data(), area, n_areas, nullptr, &o, parallel);
    return o;
}

void unit_stats(const XRef& X, const VRef& y, const IRef& area, Index n_areas, DesignStats& d,
                OutcomeStats& o, bool parallel) {
    accumulate(X, y.data(), area, n_areas, &d, &o, parallel);
}

// ---- derivatives -----------------------------------------------------------------------------

Derivatives derivatives(const DesignStats& d, const OutcomeStats& o, const Eigen::Vector2d& theta,
                        Method method, const Vec& ridge, int order, DerivativeWork& ws) {
    Derivatives r;
    if (order == 2) {
        using J = Jet<2>;
        const J v = criterion<J>(d, o, J::variable(theta[0], 0), J::variable(theta[1], 1), method, ridge, ws.second);
        r.value = v.v;
        r.grad << v.d0, v.d1;
        r.hess << v.h00, v.h01, v.h01, v.h11;
    } else if (order == 1) {
        using J = Jet<1>;
        const J v = criterion<J>(d, o, J::variable(theta[0], 0), J::variable(theta[1], 1), method, ridge, ws.first);
        r.value = v.v;
        r.grad << v.d0, v.d1;
    } else {
        r.value = criterion<double>(d, o, theta[0], theta[1], method, ridge, ws.value);
    }
    return r;
}

Derivatives derivatives(const DesignStats& d, const OutcomeStats& o, const Eigen::Vector2d& theta,
                        Method method, const Vec& ridge, int order) {
    DerivativeWork ws;
    return derivatives(d, o, theta, method, ridge, order, ws);
}

// ---- fit driver ------------------------------------------------------------------------------

FitResult fit(const DesignStats& d, const OutcomeStats& o, const Eigen::Vector2d& init, Method method,
              const FitOptions& opt) {
    const double n_obs = static_cast<double>(d.n_obs);
    const Vec ridge = Vec::Constant(d.p, kRidge);
    DerivativeWork ws;  // criterion buffers shared by every evaluation of this fit

    // The minimiser sees the criterion per unit, so its tolerances and the gradient test do
    // not depend on the sample size; fun and the Hessian are reported unscaled.
    auto per_unit = [&](const Eigen::VectorXd& x, Eigen::VectorXd& g) -> double {
        const Derivatives dv = derivatives(d, o, Eigen::Vector2d(x[0], x[1]), method, ridge, 1, ws);
        g.resize(2);
        g = dv.grad / n_obs;
        return dv.value / n_obs;
    };

    bfgs::Options bo;
    bo.maxiter = opt.max_iter;
    bo.gtol = std::min(kReferenceGtol, opt.tol);

    FitResult out;
    Eigen::VectorXd x = init;
    Eigen::VectorXd g(2);
    bfgs::Result last;
    for (int run = 0; run < kMaxRuns; ++run) {
        last = bfgs::minimize(per_unit, x, bo);
        ++out.runs;
        x = last.x;
        per_unit(x, g);
        out.grad_norm = g.norm();
        if (out.grad_norm < kGradAtol) break;  // false for NaN: keep trying
    }

    out.theta = Eigen::Vector2d(x[0], x[1]);
    criterion<double>(d, o, out.theta[0], out.theta[1], method, ridge, ws.value, {&out.beta, nullptr});
    const bool converged = out.grad_norm < kGradAtol;

    // The criterion is -2 log L, so the inverse observed information of theta is 2 H^-1.
    out.cov_theta = kCovFallback * Eigen::Matrix2d::Identity();
    if (opt.compute_hessian) {
        const Derivatives dv = derivatives(d, o, out.theta, method, ridge, 2, ws);
        const Eigen::Matrix2d cov = 2.0 * dv.hess.inverse();
        if (cov.allFinite()) out.cov_theta = cov;
    }
    out.fun = last.f * n_obs;
    out.success = last.success || converged;
    out.status = last.status;
    return out;
}

// ---- evaluation ------------------------------------------------------------------------------

namespace {

// Population standard deviation, or 1 for a constant (or degenerate) vector: the unit in which
// the ridge is measured.
double scale_from(double n, double sum_sq_dev, bool constant) {
    if (constant) return 1.0;
    const double sd = std::sqrt(sum_sq_dev / n);
    return (std::isfinite(sd) && sd > 0.0) ? sd : 1.0;
}

double vector_scale(const VRef& v) {
    const double n = static_cast<double>(v.size());
    const double mean = v.sum() / n;
    return scale_from(n, (v.array() - mean).square().sum(), v.minCoeff() == v.maxCoeff());
}

// The same for every column of X, in two row-wise passes (X is stored by rows).
Vec column_scales(const XRef& X) {
    const Index n = X.rows();
    const Index p = X.cols();
    Eigen::ArrayXd sum = Eigen::ArrayXd::Zero(p), lo = X.row(0).transpose().array(), hi = lo;
    for (Index r = 0; r < n; ++r) {
        const auto x = X.row(r).transpose().array();
        sum += x;
        lo = lo.min(x);
        hi = hi.max(x);
    }
    const Eigen::ArrayXd mean = sum / static_cast<double>(n);
    Eigen::ArrayXd ss = Eigen::ArrayXd::Zero(p);
    for (Index r = 0; r < n; ++r) ss += (X.row(r).transpose().array() - mean).square();
    Vec s(p);
    for (Index j = 0; j < p; ++j) s[j] = scale_from(static_cast<double>(n), ss[j], lo[j] == hi[j]);
    return s;
}

}  // namespace

Evaluation evaluate(const XRef& X, const VRef& y, const IRef& area, Index n_areas,
                    const Eigen::Vector2d& theta, Method method) {
    DesignStats d;
    OutcomeStats o;
    unit_stats(X, y, area, n_areas, d, o);

    // With y* = y / s_y and x*_j = x_j / s_j the model keeps its form (beta*_j = beta_j s_j / s_y,
    // variances / s_y^2), and the ridge 1e-6 I on X*'V*^-1 X* equals, back in the units of the
    // data, the diagonal ridge 1e-6 s_j^2 / s_y^2 on X'V^-1 X. Applying that ridge here gives
    // the coefficients, their covariance and the -2 log-likelihood of the standardised problem
    // transformed back, without rescaling the data:
    //   log|X*'V*^-1 X* + 1e-6 I| = log|X'V^-1 X + R| + 2 p log s_y - 2 sum_j log s_j,
    // and log|V*| = log|V| - 2 N log s_y, rss* = rss.
    const double sy = vector_scale(y);
    const Vec sx = column_scales(X);
    Vec ridge(d.p);
    for (Index j = 0; j < d.p; ++j) {
        const double r = sx[j] / sy;
        ridge[j] = kRidge * r * r;
    }

    Evaluation ev;
    ColMat A;
    ev.neg_2_ll = criterion<double>(d, o, theta[0], theta[1], method, ridge, {&ev.beta, &A});
    A.diagonal() += ridge;
    ev.beta_cov = A.inverse();
    return ev;
}

// ---- design reused across outcomes -----------------------------------------------------------

Design::Design(const XRef& X, const IRef& area, Index n_areas) {
    X_ = X;
    area_ = area;
    stats_ = design_stats(X_, area_, n_areas);
}

// ---- entry points ----------------------------------------------------------------------------

Stats sufficient_stats(const XRef& X, const VRef& y, const IRef& area, Index n_areas) {
    Stats s;
    unit_stats(X, y, area, n_areas, s.design, s.outcome);
    return s;
}

Stats stats_from_arrays(const std::string& fn, const VRef& ni, const VRef& yi_sum, const XRef& Xi_sum,
                        const Eigen::Ref<const ColMat>& XtX, const VRef& Xty, double y_sq_sum) {
    if ((ni.array() < 0.0).any()) fail(fn, "ni must not be negative");
    Stats s;
    s.design.n_areas = ni.size();
    s.design.p = XtX.rows();
    s.design.n_obs = static_cast<Index>(std::llround(ni.sum()));
    s.design.ni = ni;
    s.design.Xi_sum = Xi_sum;
    s.design.XtX = XtX;
    s.outcome.y_sq_sum = y_sq_sum;
    s.outcome.yi_sum = yi_sum;
    s.outcome.Xty = Xty;
    return s;
}

std::pair<double, Vec> criterion_from_stats(const Eigen::Vector2d& theta, const Stats& s, Method method) {
    std::pair<double, Vec> out;
    out.first = criterion<double>(s.design, s.outcome, theta[0], theta[1], method, Vec::Constant(s.design.p, kRidge),
                                  {&out.second, nullptr});
    return out;
}

Derivatives derivatives_from_stats(const Eigen::Vector2d& theta, const Stats& s, Method method, int order) {
    return derivatives(s.design, s.outcome, theta, method, Vec::Constant(s.design.p, kRidge), order);
}

FitResult fit_units(const Eigen::Vector2d& init, const XRef& X, const VRef& y, const IRef& area, Index n_areas,
                    Method method, const FitOptions& opt) {
    Stats s;
    unit_stats(X, y, area, n_areas, s.design, s.outcome);
    return fit(s.design, s.outcome, init, method, opt);
}

Evaluation evaluate_units(const Eigen::Vector2d& theta, const XRef& X, const VRef& y, const IRef& area,
                          Index n_areas, Method method) {
    return evaluate(X, y, area, n_areas, theta, method);
}

}  // namespace kem::nested_error
