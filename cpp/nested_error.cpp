#include "nested_error.hpp"

#include "bfgs.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>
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

using BlockMap = Eigen::Map<const Mat, 0, Eigen::OuterStride<>>;

// Per-area sums of the nb rows of a block (area codes `area`) into ni / Xi_sum (design) and
// yi_sum (outcome).
void area_sums(const BlockMap& Xb, const double* yb, const std::int64_t* area, double* ni, double* xs, double* ys) {
    const Index p = Xb.cols();
    for (Index r = 0; r < Xb.rows(); ++r) {
        const auto a = area[r];
        if (ni) {
            ni[a] += 1.0;
            const double* xr = Xb.data() + r * Xb.outerStride();
            double* dst = xs + a * p;
            for (Index j = 0; j < p; ++j) dst[j] += xr[j];
        }
        if (ys) ys[a] += yb[r];
    }
}

// Calls fn(Xb, yb, r0) for the blocks of kBlockRows rows of [c0, c1): the rows of X and y as
// they are, or standardised by st into scratch (the same values whichever thread runs it).
template <class Fn>
void for_blocks(const XRef& X, const double* y, const Standardisation* st, Index c0, Index c1, Fn&& fn) {
    const Index p = X.cols();
    Mat xs;
    Vec ys;
    for (Index r0 = c0; r0 < c1; r0 += kBlockRows) {
        const Index nb = std::min(kBlockRows, c1 - r0);
        if (!st) {
            fn(BlockMap(X.data() + r0 * X.outerStride(), nb, p, Eigen::OuterStride<>(X.outerStride())),
               y ? y + r0 : nullptr, r0);
            continue;
        }
        xs.resize(nb, p);
        for (Index r = 0; r < nb; ++r)
            for (Index j = 0; j < p; ++j) xs(r, j) = (X(r0 + r, j) - st->centre[j]) / st->scale[j];
        if (y) {
            ys.resize(nb);
            for (Index r = 0; r < nb; ++r) ys[r] = (y[r0 + r] - st->y_centre) / st->y_scale;
        }
        fn(BlockMap(xs.data(), nb, p, Eigen::OuterStride<>(p)), y ? ys.data() : nullptr, r0);
    }
}

void accumulate(const XRef& X, const double* y, const IRef& area, Index n_areas, DesignStats* d,
                OutcomeStats* o, bool parallel, const Standardisation* st = nullptr) {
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
        if (chunk_areas) {
            if (d) {
                part.ni = Vec::Zero(n_areas);
                part.Xi_sum = Mat::Zero(n_areas, p);
            }
            if (o) part.yi_sum = Vec::Zero(n_areas);
        }
        for_blocks(X, o ? y : nullptr, st, c0, c1, [&](const BlockMap& Xb, const double* yb, Index r0) {
            if (d) part.XtX.selfadjointView<Eigen::Lower>().rankUpdate(Xb.transpose());
            if (o) {
                const Eigen::Map<const Vec> ybv(yb, Xb.rows());
                part.Xty.noalias() += Xb.transpose() * ybv;
                part.y_sq_sum += ybv.squaredNorm();
            }
            if (chunk_areas)
                area_sums(Xb, yb, area.data() + r0, d ? part.ni.data() : nullptr, d ? part.Xi_sum.data() : nullptr,
                          o ? part.yi_sum.data() : nullptr);
        });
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
        for_blocks(X, o ? y : nullptr, st, 0, n, [&](const BlockMap& Xb, const double* yb, Index r0) {
            area_sums(Xb, yb, area.data() + r0, d ? d->ni.data() : nullptr, d ? d->Xi_sum.data() : nullptr,
                      o ? o->yi_sum.data() : nullptr);
        });
    if (d) d->XtX.triangularView<Eigen::StrictlyUpper>() = d->XtX.transpose();
}

}  // namespace

// ---- sufficient statistics -------------------------------------------------------------------

std::pair<Vec, Mat> area_sums(const XRef& X, const IRef& area, Index n_areas) {
    const Index n = X.rows(), k = X.cols();
    const Index n_chunks = std::max<Index>(1, (n + kChunkRows - 1) / kChunkRows);
    auto add_rows = [&](Index r0, Index r1, double* counts, double* sums) {
        for (Index r = r0; r < r1; ++r) {
            const auto a = area[r];
            counts[a] += 1.0;
            const double* x = X.data() + r * X.outerStride();
            double* dst = sums + a * k;
            for (Index j = 0; j < k; ++j) dst[j] += x[j];
        }
    };
    std::pair<Vec, Mat> out{Vec::Zero(n_areas), Mat::Zero(n_areas, k)};
    const double partial_bytes = static_cast<double>(n_chunks) * static_cast<double>(n_areas) *
                                 static_cast<double>(k + 1) * sizeof(double);
    if (n_chunks == 1 || partial_bytes > kMaxPartialBytes) {
        add_rows(0, n, out.first.data(), out.second.data());
        return out;
    }
    std::vector<Vec> counts(static_cast<std::size_t>(n_chunks));
    std::vector<Mat> sums(static_cast<std::size_t>(n_chunks));
    parallel_for(n_chunks, [&](std::ptrdiff_t c) {
        Vec& cn = counts[static_cast<std::size_t>(c)];
        Mat& sm = sums[static_cast<std::size_t>(c)];
        cn = Vec::Zero(n_areas);
        sm = Mat::Zero(n_areas, k);
        add_rows(c * kChunkRows, std::min(n, (c + 1) * kChunkRows), cn.data(), sm.data());
    });
    for (Index c = 0; c < n_chunks; ++c) {
        out.first += counts[static_cast<std::size_t>(c)];
        out.second += sums[static_cast<std::size_t>(c)];
    }
    return out;
}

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
                OutcomeStats& o, bool parallel, const Standardisation* st) {
    accumulate(X, y.data(), area, n_areas, &d, &o, parallel, st);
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

bool identified(const DesignStats& d) {
    const Index p = d.p;
    // W = X'X - sum_i xs_i xs_i' / n_i: the cross-products of X within areas.
    ColMat W = d.XtX;
    double nonempty = 0.0;
    for (Index i = 0; i < d.n_areas; ++i) {
        if (d.ni[i] <= 0.0) continue;
        nonempty += 1.0;
        const Vec xs = d.Xi_sum.row(i).transpose() / std::sqrt(d.ni[i]);
        W.selfadjointView<Eigen::Lower>().rankUpdate(xs, -1.0);
    }
    W.triangularView<Eigen::StrictlyUpper>() = W.transpose();
    // Ranks of X'X and W after scaling both by the diagonal of X'X (a column of zeros adds
    // nothing to either), eigenvalues counted above 1e-9 of the largest of X'X.
    Vec inv(p);
    for (Index j = 0; j < p; ++j) inv[j] = d.XtX(j, j) > 0.0 ? 1.0 / std::sqrt(d.XtX(j, j)) : 0.0;
    const ColMat C = inv.asDiagonal() * d.XtX * inv.asDiagonal();
    const ColMat Cw = inv.asDiagonal() * W * inv.asDiagonal();
    const Eigen::SelfAdjointEigenSolver<ColMat> ec(C, Eigen::EigenvaluesOnly), ew(Cw, Eigen::EigenvaluesOnly);
    const double top = p > 0 ? ec.eigenvalues().maxCoeff() : 0.0;
    const double tol = 1e-9 * std::max(top, 1.0);
    const double rank_X = static_cast<double>((ec.eigenvalues().array() > tol).count());
    const double rank_XZ = nonempty + static_cast<double>((ew.eigenvalues().array() > tol).count());
    return rank_XZ > rank_X && static_cast<double>(d.n_obs) > rank_XZ;
}

FitResult fit(const DesignStats& d, const OutcomeStats& o, const Eigen::Vector2d& init, Method method,
              const FitOptions& opt, bool identifiable) {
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
    // A design that cannot identify a variance component gives an end point that only looks
    // like an optimum (a flat direction, or a boundary the criterion drifts to): no success.
    out.success = (last.success || converged) && identifiable;
    out.status = last.status;
    return out;
}

// ---- standardisation -------------------------------------------------------------------------

namespace {

// Mean and population standard deviation (or root mean square, without centring) of values
// read through `at`, computed on v / 2^k (2^k near the largest |v|) so that no square overflows.
template <class At>
std::pair<double, double> location_scale(Index n, At&& at, bool centre) {
    double top = 0.0;
    for (Index i = 0; i < n; ++i) top = std::max(top, std::abs(at(i)));
    const double unit = top > 0.0 && std::isfinite(top) ? std::ldexp(1.0, std::ilogb(top)) : 1.0;
    const double nd = static_cast<double>(n);
    double mean = 0.0;
    if (centre) {
        for (Index i = 0; i < n; ++i) mean += at(i) / unit;
        mean /= nd;
    }
    double ss = 0.0;
    for (Index i = 0; i < n; ++i) {
        const double u = at(i) / unit - mean;
        ss += u * u;
    }
    const double sd = std::sqrt(ss / nd) * unit;
    return {mean * unit, (std::isfinite(sd) && sd > 0.0) ? sd : 1.0};
}

// Column sums of f(j, x_rj) over the rows of X, for the columns with want[j]: taken row by row
// (X is row-major) in the fixed chunks of the sufficient statistics, the chunk sums added in
// chunk order, so the bits do not depend on the thread count.
template <class F>
Vec column_sums(const XRef& X, const std::vector<char>& want, F&& f) {
    const Index n = X.rows(), p = X.cols();
    const Index n_chunks = std::max<Index>(1, (n + kChunkRows - 1) / kChunkRows);
    Mat parts = Mat::Zero(n_chunks, p);
    auto work = [&](std::ptrdiff_t c) {
        double* acc = parts.row(c).data();
        for (Index r = c * kChunkRows, r1 = std::min(n, r + kChunkRows); r < r1; ++r)
            for (Index j = 0; j < p; ++j)
                if (want[static_cast<std::size_t>(j)]) acc[j] += f(j, X(r, j));
    };
    if (n_chunks > 1)
        parallel_for(n_chunks, work);
    else
        work(0);
    Vec total = Vec::Zero(p);
    for (Index c = 0; c < n_chunks; ++c) total += parts.row(c).transpose();
    return total;
}

}  // namespace

Standardisation standardisation(const XRef& X) {
    const Index n = X.rows(), p = X.cols();
    const auto pz = static_cast<std::size_t>(p);
    Standardisation st;
    st.centre = Vec::Zero(p);
    st.scale = Vec::Ones(p);
    // One pass for the largest |x_rj| of each column and whether it is constant (every row
    // equal to the first); both are maxima, exact in any order.
    Vec top = Vec::Zero(p), varies = Vec::Zero(p);
    {
        const Index n_chunks = std::max<Index>(1, (n + kChunkRows - 1) / kChunkRows);
        Mat part_top = Mat::Zero(n_chunks, p), part_varies = Mat::Zero(n_chunks, p);
        auto work = [&](std::ptrdiff_t c) {
            double* t = part_top.row(c).data();
            double* v = part_varies.row(c).data();
            for (Index r = c * kChunkRows, r1 = std::min(n, r + kChunkRows); r < r1; ++r)
                for (Index j = 0; j < p; ++j) {
                    const double x = X(r, j);
                    t[j] = std::max(t[j], std::abs(x));
                    if (x != X(0, j)) v[j] = 1.0;
                }
        };
        if (n_chunks > 1)
            parallel_for(n_chunks, work);
        else
            work(0);
        for (Index c = 0; c < n_chunks; ++c) {
            top = top.cwiseMax(part_top.row(c).transpose());
            varies = varies.cwiseMax(part_varies.row(c).transpose());
        }
    }
    std::vector<char> spread(pz, 0);
    for (Index j = 0; j < p; ++j) {
        spread[static_cast<std::size_t>(j)] = varies[j] > 0.0;
        if (!spread[static_cast<std::size_t>(j)] && st.intercept < 0 && n > 0 && X(0, j) != 0.0) st.intercept = j;
    }
    const bool centre = st.intercept >= 0;
    // Mean and population standard deviation (root mean square without centring) of a column,
    // taken on x / 2^k with 2^k near its largest |x|, so that no square overflows.
    Vec unit = Vec::Ones(p);
    for (Index j = 0; j < p; ++j)
        if (top[j] > 0.0 && std::isfinite(top[j])) unit[j] = std::ldexp(1.0, std::ilogb(top[j]));
    const double nd = static_cast<double>(n);
    Vec mean = Vec::Zero(p);
    if (centre) mean = column_sums(X, spread, [&](Index j, double x) { return x / unit[j]; }) / nd;
    const Vec ss = column_sums(X, spread, [&](Index j, double x) {
        const double u = x / unit[j] - mean[j];
        return u * u;
    });
    for (Index j = 0; j < p; ++j) {
        if (j == st.intercept) {
            st.scale[j] = X(0, j);
        } else if (spread[static_cast<std::size_t>(j)]) {
            const double sd = std::sqrt(ss[j] / nd) * unit[j];
            st.centre[j] = mean[j] * unit[j];
            st.scale[j] = (std::isfinite(sd) && sd > 0.0) ? sd : 1.0;
        }
        st.log_scales += std::log(std::abs(st.scale[j]));
    }
    return st;
}

void with_outcome(Standardisation& st, const VRef& y) {
    const auto [m, sd] = location_scale(y.size(), [&](Index i) { return y[i]; }, st.intercept >= 0);
    st.y_centre = m;
    st.y_scale = sd;
}

ColMat Standardisation::M() const {
    const Index p = scale.size();
    ColMat M = ColMat::Zero(p, p);
    for (Index j = 0; j < p; ++j) {
        M(j, j) = 1.0 / scale[j];
        if (intercept >= 0 && j != intercept) M(intercept, j) = -centre[j] / (scale[intercept] * scale[j]);
    }
    return M;
}

Vec Standardisation::coefficients(const Vec& beta_s) const {
    Vec b = y_scale * beta_s;
    if (intercept >= 0) b[intercept] += y_centre;
    return M() * b;
}

ColMat Standardisation::covariance(const ColMat& cov_s) const {
    const ColMat Mm = M();
    return (y_scale * y_scale) * (Mm * cov_s * Mm.transpose());
}

double Standardisation::neg_2_ll(double value_s, Method method, Index n) const {
    const Index p = scale.size();
    const double log_sy = std::log(y_scale);
    if (method == Method::ML) return value_s + 2.0 * static_cast<double>(n) * log_sy;
    return value_s + 2.0 * static_cast<double>(n - p) * log_sy + 2.0 * log_scales;
}

// ---- evaluation ------------------------------------------------------------------------------

Evaluation evaluate(const XRef& X, const VRef& y, const IRef& area, Index n_areas,
                    const Eigen::Vector2d& theta, Method method) {
    Standardisation st = standardisation(X);
    with_outcome(st, y);
    DesignStats d;
    OutcomeStats o;
    unit_stats(X, y, area, n_areas, d, o, true, &st);

    const double shift = std::log(st.y_scale);
    Evaluation ev;
    Vec beta_s;
    ColMat A;
    const double value = criterion<double>(d, o, theta[0] - shift, theta[1] - shift, method,
                                           Vec::Constant(d.p, kRidge), {&beta_s, &A});
    A.diagonal().array() += kRidge;
    ev.neg_2_ll = st.neg_2_ll(value, method, d.n_obs);
    ev.beta = st.coefficients(beta_s);
    ev.beta_cov = st.covariance(A.inverse());
    return ev;
}

// ---- design reused across outcomes -----------------------------------------------------------

Design::Design(const XRef& X, const IRef& area, Index n_areas) {
    st_ = nested_error::standardisation(X);
    X_.resize(X.rows(), X.cols());
    for (Index r = 0; r < X.rows(); ++r)
        for (Index j = 0; j < X.cols(); ++j) X_(r, j) = (X(r, j) - st_.centre[j]) / st_.scale[j];
    area_ = area;
    stats_ = design_stats(X_, area_, n_areas);
    identified_ = nested_error::identified(stats_);
}

// ---- entry points ----------------------------------------------------------------------------

namespace {

// ridge_j = 1e-6 (X'X)_jj / y'y: the plain 1e-6 on standardised statistics, and relative to the
// scale of y and of each column otherwise.
Vec stats_ridge(const Stats& s) {
    const double n = std::max(static_cast<double>(s.design.n_obs), 1.0);
    const double y_ms = s.outcome.y_sq_sum > 0.0 ? s.outcome.y_sq_sum / n : 1.0;
    Vec ridge(s.design.p);
    for (Index j = 0; j < s.design.p; ++j) {
        const double x_ms = s.design.XtX(j, j) > 0.0 ? s.design.XtX(j, j) / n : 1.0;
        ridge[j] = kRidge * (x_ms / y_ms);
    }
    return ridge;
}

}  // namespace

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
    out.first = criterion<double>(s.design, s.outcome, theta[0], theta[1], method, stats_ridge(s), {&out.second, nullptr});
    return out;
}

Derivatives derivatives_from_stats(const Eigen::Vector2d& theta, const Stats& s, Method method, int order) {
    return derivatives(s.design, s.outcome, theta, method, stats_ridge(s), order);
}

FitResult fit_units(const Eigen::Vector2d& init, const XRef& X, const VRef& y, const IRef& area, Index n_areas,
                    Method method, const FitOptions& opt) {
    Standardisation st = standardisation(X);
    with_outcome(st, y);
    Stats s;
    unit_stats(X, y, area, n_areas, s.design, s.outcome, true, &st);
    const double shift = std::log(st.y_scale);
    const bool ident = identified(s.design);
    // Two starts on the standardised scale: the standard one, both standard deviations
    // exp(-0.5) (about the spread of the standardised outcome), and the caller's, translated
    // into these units. A start far from the data's scale (log s = -0.5 for incomes in euros)
    // puts a component where the criterion is flat in its logarithm, and the minimiser stops
    // there with a small gradient. Of two successful fits the standard start's is kept unless
    // the caller's ends lower by more than rounding, so the result depends on the data, not on
    // their units: a call on data in any units agrees with the same call on standardised data.
    // A successful fit beats a failed one; of two failed fits the caller's is kept (max_iter = 0
    // judges the caller's start), unless its criterion is not a number and the other's is.
    const Eigen::Vector2d standard = Eigen::Vector2d::Constant(kStandardStart);
    const Eigen::Vector2d own = init - Eigen::Vector2d::Constant(shift);
    FitResult r = fit(s.design, s.outcome, standard, method, opt, ident);
    if ((own - standard).cwiseAbs().maxCoeff() > kSameStart) {
        FitResult c = fit(s.design, s.outcome, own, method, opt, ident);
        const double margin = kStartMargin * static_cast<double>(s.design.n_obs);
        bool take;
        if (c.success != r.success)
            take = c.success;
        else if (c.success)
            take = c.fun < r.fun - margin;
        else
            take = std::isfinite(c.fun) || !std::isfinite(r.fun);
        if (take) r = std::move(c);
    }
    r.beta = st.coefficients(r.beta);
    r.theta += Eigen::Vector2d::Constant(shift);
    r.fun = st.neg_2_ll(r.fun, method, s.design.n_obs);
    return r;
}

Evaluation evaluate_units(const Eigen::Vector2d& theta, const XRef& X, const VRef& y, const IRef& area,
                          Index n_areas, Method method) {
    return evaluate(X, y, area, n_areas, theta, method);
}

}  // namespace kem::nested_error
