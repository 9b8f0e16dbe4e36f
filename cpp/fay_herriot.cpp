#include "fay_herriot.hpp"

#include "bfgs.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kem::fh {

void Workspace::resize(Index n, Index p) {
    if (y.size() == n && A.rows() == p) return;
    y.resize(n), W.resize(n), Wa.resize(n), r.resize(n);
    A.resize(p, p), A1.resize(p, p), A2.resize(p, p), S.resize(p, p);
    a.resize(p * (p + 1) / 2), a1.resize(p * (p + 1) / 2), a2.resize(p * (p + 1) / 2);
    b.resize(p), beta.resize(p), g1.resize(p), g2.resize(p), dbeta.resize(p), d2beta.resize(p);
    lu = Eigen::PartialPivLU<ColMat>(p);
}

namespace {

// Packed lower triangle (column by column) -> full symmetric matrix.
inline void unpack(const Vec& packed, ColMat& M) {
    const Index p = M.rows();
    Index idx = 0;
    for (Index k = 0; k < p; ++k)
        for (Index j = k; j < p; ++j, ++idx) M(j, k) = M(k, j) = packed[idx];
}

}  // namespace

Criterion criterion(Method method, const Design& d, const Vec& y, double log_sigma, int order, Workspace& ws) {
    const Index n = d.n(), p = d.p();
    const bool reml = method == Method::REML;
    const bool inside = log_sigma >= -kLogSigmaBound && log_sigma <= kLogSigmaBound;
    const double t = std::clamp(log_sigma, -kLogSigmaBound, kLogSigmaBound);
    const double s = std::exp(2.0 * t);  // s_u^2
    const double log2pi = std::log(2.0 * std::numbers::pi);

    // Pass 1: weights, log det V, A = X'WX (+ its s-derivatives), b = X'Wy. The outer products
    // x_i x_i' are precomputed (packed rows of P), so each area adds w_i P_i to a packed sum.
    //   dW_i/ds = -Wa_i W_i,  d2W_i/ds2 = 2 Wa_i W_i^2  (Wa_i = 0 where the floor binds).
    const Index q = d.P.cols();
    ws.a.setZero();
    ws.b.setZero();
    const bool need_A1 = (order >= 1 && reml) || order >= 2;
    const bool need_A2 = order >= 2 && reml;
    if (need_A1) ws.a1.setZero();
    if (need_A2) ws.a2.setZero();
    double* a = ws.a.data();
    double* a1 = ws.a1.data();
    double* a2 = ws.a2.data();
    double log_det_V = 0.0, sum_Wa = 0.0, sum_WaW = 0.0;
    for (Index i = 0; i < n; ++i) {
        const double V = s + d.D[i];
        const bool free = V > kVarFloor;
        const double Vf = free ? V : kVarFloor;
        const double w = 1.0 / Vf;
        ws.W[i] = w;
        ws.Wa[i] = free ? w : 0.0;
        log_det_V += std::log(Vf);
        const double* xi = d.X.row(i).data();
        const double* Pi = d.P.row(i).data();
        const double wy = w * y[i];
        for (Index j = 0; j < p; ++j) ws.b[j] += wy * xi[j];
        if (free) sum_Wa += w, sum_WaW += w * w;
        if (free && need_A2) {
            const double w2 = w * w, w3 = w2 * w;
            for (Index k = 0; k < q; ++k) {
                a[k] += w * Pi[k];
                a1[k] += w2 * Pi[k];
                a2[k] += w3 * Pi[k];
            }
        } else if (free && need_A1) {
            const double w2 = w * w;
            for (Index k = 0; k < q; ++k) {
                a[k] += w * Pi[k];
                a1[k] += w2 * Pi[k];
            }
        } else {
            for (Index k = 0; k < q; ++k) a[k] += w * Pi[k];
        }
    }
    unpack(ws.a, ws.A);
    ws.A.diagonal().array() += kRidge;
    ws.lu.compute(ws.A);
    ws.beta = ws.lu.solve(ws.b);

    // Pass 2: residuals, weighted RSS and its pieces for the derivatives.
    double rss = 0.0, q1 = 0.0, q2 = 0.0;  // q1 = sum Wa W^2 r^2, q2 = sum Wa W^3 r^2
    if (order >= 1) ws.g1.setZero();
    for (Index i = 0; i < n; ++i) {
        const double* xi = d.X.row(i).data();
        double fit = 0.0;
        for (Index j = 0; j < p; ++j) fit += xi[j] * ws.beta[j];
        const double r = y[i] - fit;
        ws.r[i] = r;
        const double w = ws.W[i];
        rss += r * r * w;
        if (order >= 1 && ws.Wa[i] != 0.0) {
            const double waw = ws.Wa[i] * w;
            q1 += waw * r * r;
            q2 += waw * w * r * r;
            for (Index j = 0; j < p; ++j) ws.g1[j] += waw * r * xi[j];
        }
    }

    double log_det_A = 0.0;
    if (reml) log_det_A = ws.lu.matrixLU().diagonal().array().abs().log().sum();

    Criterion c;
    const double constant = (reml ? static_cast<double>(n - p) : static_cast<double>(n)) * log2pi;
    double deviance = constant + log_det_V;
    if (reml) deviance += log_det_A;
    deviance += rss;
    c.value = 0.5 * deviance;
    if (order < 1) return c;

    // Derivatives in s. With the ridge, X'Wr = ridge * beta rather than 0, so the profiled RSS
    // keeps a (tiny) term through d beta/ds:
    //   d beta/ds   = -A^-1 g1,                       g1 = X' diag(Wa W) r
    //   d RSS/ds    = -q1 - 2 ridge beta'(d beta/ds)
    //   d log|A|/ds = -tr(A^-1 A1)
    //   d log|V|/ds = sum Wa_i
    ws.dbeta = ws.lu.solve(ws.g1);
    ws.dbeta = -ws.dbeta;
    const double rss_s = -q1 - 2.0 * kRidge * ws.beta.dot(ws.dbeta);
    double ldA_s = 0.0;
    if (reml) {
        unpack(ws.a1, ws.A1);
        ws.S = ws.lu.solve(ws.A1);
        ldA_s = -ws.S.trace();
    }
    const double f_s = 0.5 * (sum_Wa + ldA_s + rss_s);

    double f_ss = 0.0;
    if (order >= 2) {
        //   d2 beta/ds2   = A^-1 (A1 dbeta + g2),  g2 = X'(2 Wa W^2 r + Wa W X dbeta)
        //   d2 RSS/ds2    = 2 q2 + 2 g1'dbeta - 2 ridge (dbeta'dbeta + beta'd2beta)
        //   d2 log|A|/ds2 = 2 tr(A^-1 A2) - tr(A^-1 A1 A^-1 A1)
        //   d2 log|V|/ds2 = -sum Wa_i W_i
        if (!reml) unpack(ws.a1, ws.A1);
        ws.g2.setZero();
        for (Index i = 0; i < n; ++i) {
            if (ws.Wa[i] == 0.0) continue;
            const double* xi = d.X.row(i).data();
            double h = 0.0;
            for (Index j = 0; j < p; ++j) h += xi[j] * ws.dbeta[j];
            const double waw = ws.Wa[i] * ws.W[i];
            const double ci = 2.0 * waw * ws.W[i] * ws.r[i] + waw * h;
            for (Index j = 0; j < p; ++j) ws.g2[j] += ci * xi[j];
        }
        ws.g2.noalias() += ws.A1 * ws.dbeta;
        ws.d2beta = ws.lu.solve(ws.g2);
        const double rss_ss = 2.0 * q2 + 2.0 * ws.g1.dot(ws.dbeta) -
                              2.0 * kRidge * (ws.dbeta.dot(ws.dbeta) + ws.beta.dot(ws.d2beta));
        double ldA_ss = 0.0;
        if (reml) {
            unpack(ws.a2, ws.A2);
            // S = A^-1 A1 is still in ws.S; tr(S S) = sum_jk S_jk S_kj.
            const double tr_SS = ws.S.cwiseProduct(ws.S.transpose()).sum();
            ws.S = ws.lu.solve(ws.A2);
            ldA_ss = 2.0 * ws.S.trace() - tr_SS;
        }
        f_ss = 0.5 * (-sum_WaW + ldA_ss + rss_ss);
    }

    // Chain rule to t = log s_u: ds/dt = 2s, d2s/dt2 = 4s. f is flat outside the clip bounds.
    if (inside) {
        c.d1 = 2.0 * s * f_s;
        c.d2 = 4.0 * s * s * f_ss + 4.0 * s * f_s;
    }
    return c;
}

FitResult fit(Method method, const Design& d, const Eigen::Ref<const Vec>& y, double init_log_sigma,
              const FitOptions& opt, Workspace& ws) {
    const Index n = d.n(), p = d.p();
    ws.resize(n, p);
    ws.y = y;
    const double nd = static_cast<double>(n);

    // BFGS on the per-area objective f / N.
    auto fg = [&](const Eigen::VectorXd& x, Eigen::VectorXd& g) {
        const Criterion c = criterion(method, d, ws.y, x[0], 1, ws);
        g[0] = c.d1 / nd;
        return c.value / nd;
    };
    bfgs::Options bo;
    bo.maxiter = opt.max_iter;
    bo.gtol = std::min(1e-5, opt.tol);

    bfgs::Result run = bfgs::minimize(fg, Vec::Constant(1, init_log_sigma), bo);
    // Restart from the end point while the per-area gradient is not small; a fresh run resets
    // the inverse-Hessian approximation, which helps when the first one stalled.
    for (int k = 0; k < kMaxRestarts && std::abs(run.g[0]) >= kGradAtol; ++k) {
        const Vec x = run.x;
        run = bfgs::minimize(fg, x, bo);
    }
    const double final_x = run.x[0];
    const bool converged = std::abs(run.g[0]) < kGradAtol;  // gradient at the unclipped end point

    // GLS quantities and curvature at the clipped end point. The objective clips internally, so
    // its value there is its value at final_x.
    const double best = std::clamp(final_x, -kLogSigmaBound, kLogSigmaBound);
    const Criterion c = criterion(method, d, ws.y, best, opt.covariance ? 2 : 0, ws);

    FitResult res;
    res.params.resize(p + 1);
    res.params.head(p) = ws.beta;
    res.params[p] = best;
    res.fun = c.value;
    res.message = run.status;
    res.success = run.status == 0 || converged;
    res.hessian_inv = ColMat::Zero(p + 1, p + 1);
    if (opt.covariance) {
        res.hessian_inv.topLeftCorner(p, p) = ws.lu.inverse();
        res.hessian_inv(p, p) = 1.0 / (c.d2 + kHessRidge);
    }
    return res;
}

Design make_design(const std::string& fn, const Eigen::Ref<const Mat>& X, const Eigen::Ref<const Vec>& D,
                   bool allow_negative_D) {
    if (X.rows() < 1) fail(fn, "X has no rows (at least one area is needed)");
    if (X.cols() < 1) fail(fn, "X has no columns");
    if (!allow_negative_D && (D.array() < 0.0).any()) fail(fn, "D (sampling variances) has negative entries");
    return make_design(Mat(X), Vec(D));
}

Design make_design(Mat X, Vec D) {
    const Index n = X.rows(), p = X.cols();
    Mat P(n, p * (p + 1) / 2);
    for (Index i = 0; i < n; ++i) {
        Index idx = 0;
        for (Index k = 0; k < p; ++k)
            for (Index j = k; j < p; ++j, ++idx) P(i, idx) = X(i, j) * X(i, k);
    }
    return Design{std::move(X), std::move(D), std::move(P)};
}

BatchFit fit_batch(Method method, const Design& d, const Eigen::Ref<const Mat>& Y, double init_log_sigma,
                   const FitOptions& opt) {
    const Index B = Y.rows(), p = d.p(), q = p + 1;
    BatchFit out;
    out.params.resize(B, q);
    out.hessian_inv.resize(B, q * q);
    out.fun.resize(B);
    out.success.resize(B);
    out.message.resize(B);
    parallel_for(B, [&](std::ptrdiff_t b) {
        thread_local Workspace ws;
        const FitResult r = fit(method, d, Y.row(b).transpose(), init_log_sigma, opt, ws);
        out.params.row(b) = r.params.transpose();
        for (Index j = 0; j < q; ++j)
            for (Index k = 0; k < q; ++k) out.hessian_inv(b, j * q + k) = r.hessian_inv(j, k);
        out.fun[b] = r.fun;
        out.success[b] = r.success;
        out.message[b] = r.message;
    });
    return out;
}

Criterion loss_entry(Method method, double log_sigma, const Eigen::Ref<const Mat>& X, const Eigen::Ref<const Vec>& y,
                     const Eigen::Ref<const Vec>& D, int order) {
    // The objective alone accepts negative D: the variance floor is part of its definition.
    const Design d = make_design("fh_loss", X, D, true);
    thread_local Workspace ws;
    ws.resize(d.n(), d.p());
    ws.y = y;
    return criterion(method, d, ws.y, log_sigma, order, ws);
}

FitResult fit_entry(Method method, double init_log_sigma, const Eigen::Ref<const Mat>& X,
                    const Eigen::Ref<const Vec>& y, const Eigen::Ref<const Vec>& D, const FitOptions& opt) {
    const Design d = make_design("fh_fit", X, D, false);
    thread_local Workspace ws;  // sized once per shape: a loop of small fits allocates nothing
    return fit(method, d, y, init_log_sigma, opt, ws);
}

BatchFit fit_batch_entry(Method method, double init_log_sigma, const Eigen::Ref<const Mat>& X,
                         const Eigen::Ref<const Mat>& Y, const Eigen::Ref<const Vec>& D, const FitOptions& opt) {
    const Design d = make_design("fh_fit_batch", X, D, false);
    return fit_batch(method, d, Y, init_log_sigma, opt);
}

}  // namespace kem::fh
