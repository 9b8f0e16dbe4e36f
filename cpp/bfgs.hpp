// Quasi-Newton minimisation: BFGS with a strong-Wolfe line search (Nocedal & Wright,
// "Numerical Optimization", 2nd ed., Algorithms 6.1, 3.5 and 3.6).
//
//   x_{k+1} = x_k + a_k p_k,   p_k = -H_k g_k,
//   H_{k+1} = (I - rho s y') H_k (I - rho y s') + rho s s',   s = x_{k+1} - x_k,
//             y = g_{k+1} - g_k,  rho = 1 / (y's),
//
// where a_k satisfies the strong Wolfe conditions
//   phi(a) <= phi(0) + c1 a phi'(0)   and   |phi'(a)| <= -c2 phi'(0),   phi(a) = f(x_k + a p_k).
//
// Header only, Eigen and the standard library. The objective is any callable
//   double fg(const Eigen::VectorXd& x, Eigen::VectorXd& grad)
// returning f(x) and writing the gradient into grad (already sized like x).
#pragma once

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace kem::bfgs {

struct Options {
    int maxiter = 100;      // BFGS iterations of one run
    double gtol = 1e-5;     // converged when max_i |g_i| < gtol
    int ls_maxiter = 10;    // trial steps of the line search (bracketing phase)
    int zoom_maxiter = 30;  // interpolation steps inside a bracket
    double c1 = 1e-4;       // sufficient decrease
    double c2 = 0.9;        // curvature
};

// status: 0 converged, 1 iteration limit reached, 3 zoom failed (bracket collapsed or
// zoom_maxiter exhausted), 5 line search exhausted ls_maxiter trial steps,
// -1 other failure (objective or gradient not finite at the start, no descent direction).
struct Result {
    Eigen::VectorXd x;
    double f = 0.0;
    Eigen::VectorXd g;
    Eigen::MatrixXd hess_inv;
    int status = -1;
    int nit = 0;
    int nfev = 0;
    bool success = false;  // success == (status == 0)
};

namespace detail {

// A point on the search line: step a, phi(a), phi'(a).
struct LinePoint {
    double a, f, d;
};

// Minimiser of the cubic through (a, fa) with slope fpa at a, (b, fb) and (c, fc).
// NaN when the cubic has no minimiser; the caller's bracket test then rejects it.
inline double cubicmin(double a, double fa, double fpa, double b, double fb, double c, double fc) {
    const double C = fpa;
    const double db = b - a;
    const double dc = c - a;
    const double denom = (db * dc) * (db * dc) * (db - dc);
    const double r1 = fb - fa - C * db;
    const double r2 = fc - fa - C * dc;
    const double A = (dc * dc * r1 - db * db * r2) / denom;
    const double B = (-dc * dc * dc * r1 + db * db * db * r2) / denom;
    const double radical = B * B - 3.0 * A * C;
    return a + (-B + std::sqrt(radical)) / (3.0 * A);
}

// Minimiser of the quadratic through (a, fa) with slope fpa at a and (b, fb).
inline double quadmin(double a, double fa, double fpa, double b, double fb) {
    const double db = b - a;
    const double B = (fb - fa - fpa * db) / (db * db);
    return a - fpa / (2.0 * B);
}

// phi(a) = f(x + a p) with phi'(a) = g(x + a p)'p. Keeps the point and gradient of the latest
// evaluation: an accepted step is always the latest one, so x, f and g are handed over together.
template <class FG>
struct LineFunction {
    FG& fg;
    const Eigen::VectorXd& x;
    const Eigen::VectorXd& p;
    Eigen::VectorXd xt, gt;
    int nfev = 0;

    LineFunction(FG& fg_, const Eigen::VectorXd& x_, const Eigen::VectorXd& p_)
        : fg(fg_), x(x_), p(p_), xt(x_.size()), gt(x_.size()) {}

    LinePoint operator()(double a) {
        xt.noalias() = x + a * p;
        const double f = fg(static_cast<const Eigen::VectorXd&>(xt), gt);
        ++nfev;
        return {a, f, gt.dot(p)};
    }
};

struct Search {
    bool ok = false;
    int status = 0;  // 0 ok, 1 zoom failed, 3 trial steps exhausted (BFGS adds 2)
    double a = 0.0, f = 0.0;
};

// A trial value that is not finite counts as "too far": it fails the sufficient decrease
// test, so the search shrinks the step instead of stepping into the undefined region.
inline bool finite(const LinePoint& q) { return std::isfinite(q.f) && std::isfinite(q.d); }

// Algorithm 3.6: shrink the bracket [lo, hi] (lo has the lower phi and satisfies sufficient
// decrease) by cubic interpolation, else quadratic, else bisection, until a point meets both
// Wolfe conditions. On success the line function holds the point and gradient returned.
template <class LF>
Search zoom(LF& phi, LinePoint lo, LinePoint hi, const LinePoint& zero, const Options& opt) {
    constexpr double delta1 = 0.2;  // cubic trial must stay this fraction of the bracket inside it
    constexpr double delta2 = 0.1;  // same for the quadratic trial
    constexpr double min_width = 1e-10;
    double a_rec = 0.5 * (lo.a + hi.a), f_rec = 0.5 * (lo.f + hi.f);
    for (int j = 0; j < opt.zoom_maxiter; ++j) {
        // The bracket may be stored reversed (hi below lo), so its width is |hi - lo|.
        const double width = std::abs(hi.a - lo.a);
        if (!(width > min_width)) return {false, 1, 0.0, 0.0};
        const double left = std::min(lo.a, hi.a), right = std::max(lo.a, hi.a);
        const double cchk = delta1 * width, qchk = delta2 * width;

        double a_j = 0.0;
        bool chosen = false;
        if (j > 0) {
            const double c = cubicmin(lo.a, lo.f, lo.d, hi.a, hi.f, a_rec, f_rec);
            if (c > left + cchk && c < right - cchk) a_j = c, chosen = true;
        }
        if (!chosen) {
            const double q = quadmin(lo.a, lo.f, lo.d, hi.a, hi.f);
            if (q > left + qchk && q < right - qchk) a_j = q, chosen = true;
        }
        if (!chosen) a_j = 0.5 * (lo.a + hi.a);

        const LinePoint t = phi(a_j);
        if (!finite(t) || t.f > zero.f + opt.c1 * t.a * zero.d || t.f >= lo.f) {
            a_rec = hi.a, f_rec = hi.f;
            hi = t;
            continue;
        }
        if (std::abs(t.d) <= -opt.c2 * zero.d) return {true, 0, t.a, t.f};
        if (t.d * (hi.a - lo.a) >= 0.0) {
            a_rec = hi.a, f_rec = hi.f;
            hi = lo;
        } else {
            a_rec = lo.a, f_rec = lo.f;
        }
        lo = t;
    }
    return {false, 1, 0.0, 0.0};
}

// Algorithm 3.5: from the first trial step a_1, double the step until phi rises, stops
// decreasing sufficiently, or turns upward; then zoom into the bracket found.
template <class LF>
Search line_search(LF& phi, const LinePoint& zero, double a1, const Options& opt) {
    LinePoint prev = zero;
    double a = a1;
    for (int i = 1; i <= opt.ls_maxiter; ++i, a *= 2.0) {
        const LinePoint t = phi(a);
        if (!finite(t) || t.f > zero.f + opt.c1 * t.a * zero.d || (i > 1 && t.f >= prev.f))
            return zoom(phi, prev, t, zero, opt);
        if (std::abs(t.d) <= -opt.c2 * zero.d) return {true, 0, t.a, t.f};
        if (t.d >= 0.0) return zoom(phi, t, prev, zero, opt);
        prev = t;
    }
    return {false, 3, 0.0, 0.0};
}

}  // namespace detail

// Algorithm 6.1 from x0 with H_0 = I. Convergence (max |g_i| < gtol) is tested before every
// iteration, so a start at a stationary point returns at once. After a failed line search the
// current point is kept (x, f and g of the same point) and the run stops.
template <class FG>
Result minimize(FG&& fg, const Eigen::VectorXd& x0, const Options& opt = {}) {
    using Eigen::VectorXd;
    const Eigen::Index n = x0.size();
    Result res;
    res.x = x0;
    res.g = VectorXd::Zero(n);
    res.hess_inv = Eigen::MatrixXd::Identity(n, n);
    res.f = fg(static_cast<const VectorXd&>(res.x), res.g);
    res.nfev = 1;
    if (n == 0 || !std::isfinite(res.f) || !res.g.allFinite()) {
        res.status = -1;
        return res;
    }
    auto converged = [&](const VectorXd& g) { return g.cwiseAbs().maxCoeff() < opt.gtol; };

    // f_{k-1}: seeded so that the first trial step is min(1, 1.01 / ||g_0||_2).
    double f_prev = res.f + 0.5 * res.g.norm();
    bool done = converged(res.g);
    int failure = 0;  // status of a failed iteration
    VectorXd p(n), s(n), yv(n), Hy(n);
    Eigen::MatrixXd& H = res.hess_inv;
    while (!done && failure == 0 && res.nit < opt.maxiter) {
        p.noalias() = -(H * res.g);
        const double d0 = res.g.dot(p);
        ++res.nit;
        if (!(d0 < 0.0)) {  // H lost positive definiteness in rounding: no descent possible
            failure = -1;
            break;
        }
        // First trial step: the step that would reach the previous decrease again under a
        // quadratic model (x 1.01), at most 1. A non-positive value (no decrease last time)
        // would stall the search at a = 0, so it falls back to the unit step.
        double a1 = 1.01 * 2.0 * (res.f - f_prev) / d0;
        if (a1 > 1.0 || !(a1 > 0.0)) a1 = 1.0;

        detail::LineFunction<std::remove_reference_t<FG>> phi(fg, res.x, p);
        const detail::LinePoint zero{0.0, res.f, d0};
        const detail::Search ls = detail::line_search(phi, zero, a1, opt);
        res.nfev += phi.nfev;
        if (!ls.ok) {
            failure = 2 + ls.status;
            break;
        }
        s = phi.xt - res.x;
        yv = phi.gt - res.g;
        const double ys = yv.dot(s);
        // Update only under the curvature condition y's > 0, which keeps H positive definite.
        if (ys > 0.0 && std::isfinite(ys) && std::isfinite(1.0 / ys)) {
            const double rho = 1.0 / ys;
            Hy.noalias() = H * yv;
            const double yHy = yv.dot(Hy);
            H.noalias() -= rho * (s * Hy.transpose() + Hy * s.transpose());
            H.noalias() += (rho * rho * yHy + rho) * (s * s.transpose());
        }
        f_prev = res.f;
        res.x = phi.xt;  // x + a p as evaluated, with its own f and g
        res.f = ls.f;
        res.g = phi.gt;
        done = converged(res.g);
    }
    if (done)
        res.status = 0;
    else if (res.nit >= opt.maxiter && failure != -1)
        res.status = 1;
    else
        res.status = failure != 0 ? failure : -1;
    res.success = res.status == 0;
    return res;
}

}  // namespace kem::bfgs
