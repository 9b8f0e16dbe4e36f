#include "fay_herriot.hpp"

#include "bfgs.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kem::fh {

void Workspace::resize(Index n, Index p) {
    if (y.size() == n && A.rows() == p) return;
    y.resize(n), W.resize(n), c1.resize(n), c2.resize(n), r.resize(n), cr.resize(n);
    A.resize(p, p), A1.resize(p, p), A2.resize(p, p), S.resize(p, p);
    if (p < kBlockedColumns) WX.resize(n, p), W2X.resize(n, p), W3X.resize(n, p);
    ridge.resize(p), D1.resize(p), D2.resize(p), b.resize(p), beta.resize(p), g1.resize(p), h.resize(p);
    dbeta.resize(p), d2beta.resize(p), tmp.resize(p);
    lu = Eigen::PartialPivLU<ColMat>(p);
}

namespace {

// Rows per block of the rank updates (large p): a block of weighted rows stays in cache.
constexpr Index kBlockRows = 128;

// sum_i u_i v_i with eight running sums (i mod 8), added pairwise at the end: a fixed order
// (the same bits on every thread) that still keeps several vector lanes busy.
inline double dot8(const double* u, const double* v, Index n) {
    double s[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    Index i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) s[k] += u[i + k] * v[i + k];
    for (int k = 0; i < n; ++i, ++k) s[k] += u[i] * v[i];
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// Pass 1 for small p, column by column: WX = diag(W) X, W2X = diag(c1) X, W3X = diag(c2) X,
// then every entry of the lower triangles of A0 = X'WX, A10 = X' diag(c1) X and
// A20 = X' diag(c2) X (the first `mats` of them) as a dot product of two columns; b = X'Wy;
// the diagonals D1, D2 of A10, A20 when their matrices are not formed (`diag1`, `diag2`).
void sweep_small(const ColMat& X, const Vec& y, int mats, bool diag1, bool diag2, Workspace& ws) {
    const Index n = X.rows(), p = X.cols();
    const double* w = ws.W.data();
    const double* c1 = ws.c1.data();
    const double* c2 = ws.c2.data();
    const bool need1 = mats >= 2 || diag1, need2 = mats >= 3 || diag2;
    for (Index k = 0; k < p; ++k) {
        const double* x = X.col(k).data();
        double* wx = ws.WX.col(k).data();
        for (Index i = 0; i < n; ++i) wx[i] = w[i] * x[i];
        if (need1) {
            double* w2x = ws.W2X.col(k).data();
            for (Index i = 0; i < n; ++i) w2x[i] = c1[i] * x[i];
        }
        if (need2) {
            double* w3x = ws.W3X.col(k).data();
            for (Index i = 0; i < n; ++i) w3x[i] = c2[i] * x[i];
        }
        ws.b[k] = dot8(wx, y.data(), n);
    }
    const ColMat* weighted[3] = {&ws.WX, &ws.W2X, &ws.W3X};
    ColMat* M[3] = {&ws.A, &ws.A1, &ws.A2};
    for (int m = 0; m < mats; ++m)
        for (Index k = 0; k < p; ++k) {
            const double* u = weighted[m]->col(k).data();
            for (Index j = k; j < p; ++j) (*M[m])(j, k) = (*M[m])(k, j) = dot8(u, X.col(j).data(), n);
        }
    for (Index k = 0; k < p; ++k) {
        if (diag1) ws.D1[k] = dot8(ws.W2X.col(k).data(), X.col(k).data(), n);
        if (diag2) ws.D2[k] = dot8(ws.W3X.col(k).data(), X.col(k).data(), n);
    }
}

// Pass 1 for large p: the matrices by symmetric rank updates with blocks of rows scaled by the
// square roots of their weights (no copy of X beyond one block), b and the diagonals by columns.
void sweep_large(const ColMat& X, const Vec& y, int mats, bool diag1, bool diag2, Workspace& ws) {
    const Index n = X.rows(), p = X.cols();
    ws.cr = ws.W.cwiseProduct(y);
    for (Index k = 0; k < p; ++k) {
        const double* x = X.col(k).data();
        ws.b[k] = dot8(x, ws.cr.data(), n);
        if (diag1) {
            double s = 0.0;
            for (Index i = 0; i < n; ++i) s += ws.c1[i] * (x[i] * x[i]);
            ws.D1[k] = s;
        }
        if (diag2) {
            double s = 0.0;
            for (Index i = 0; i < n; ++i) s += ws.c2[i] * (x[i] * x[i]);
            ws.D2[k] = s;
        }
    }
    const Vec* c[3] = {&ws.W, &ws.c1, &ws.c2};
    ColMat* M[3] = {&ws.A, &ws.A1, &ws.A2};
    for (int m = 0; m < mats; ++m) M[m]->setZero();
    for (Index r0 = 0; r0 < n; r0 += kBlockRows) {
        const Index nb = std::min(kBlockRows, n - r0);
        ws.U.resize(nb, p);
        for (int m = 0; m < mats; ++m) {
            ws.U = c[m]->segment(r0, nb).cwiseSqrt().asDiagonal() * X.middleRows(r0, nb);
            M[m]->selfadjointView<Eigen::Lower>().rankUpdate(ws.U.transpose());
        }
    }
    for (int m = 0; m < mats; ++m) M[m]->triangularView<Eigen::StrictlyUpper>() = M[m]->transpose();
}

}  // namespace

Criterion criterion(Method method, const Design& d, const Vec& y, double log_sigma, int order, Workspace& ws) {
    const Index n = d.n(), p = d.p();
    const bool reml = method == Method::REML;
    const bool inside = log_sigma >= -kLogSigmaBound && log_sigma <= kLogSigmaBound;
    const double t = std::clamp(log_sigma, -kLogSigmaBound, kLogSigmaBound);
    const double s = std::exp(2.0 * t);  // s_u^2
    const double log2pi = std::log(2.0 * std::numbers::pi);
    const double eps = kRidge / static_cast<double>(n);

    // Weights and log det V:
    //   dW_i/ds = -Wa_i W_i,  d2W_i/ds2 = 2 Wa_i W_i^2  (Wa_i = 0 where the floor binds),
    //   c1 = Wa W, c2 = Wa W^2.
    double log_det_V = 0.0, sum_Wa = 0.0, sum_WaW = 0.0;
    for (Index i = 0; i < n; ++i) {
        const double V = s + d.D[i];
        const bool free = V > kVarFloor;
        const double Vf = free ? V : kVarFloor;
        const double w = 1.0 / Vf;
        ws.W[i] = w;
        ws.c1[i] = free ? w * w : 0.0;
        ws.c2[i] = free ? w * w * w : 0.0;
        log_det_V += std::log(Vf);
        if (free) sum_Wa += w, sum_WaW += w * w;
    }

    // Pass 1: A0 = X'WX, b = X'Wy and what the derivatives need of A10 = X' diag(c1) X and
    // A20 = X' diag(c2) X (whole matrices for REML, diagonals D1, D2 for ML).
    const bool need_A1 = order >= 1 && reml;
    const bool need_A2 = order >= 2 && reml;
    const bool need_A1_ml = order >= 2 && !reml;  // A1 dbeta enters d2 beta / ds2
    const int mats = need_A2 ? 3 : (need_A1 || need_A1_ml) ? 2 : 1;
    const bool diag1 = order >= 1 && mats < 2, diag2 = order >= 2 && mats < 3;
    ws.resize(n, p);
    if (p < kBlockedColumns)
        sweep_small(d.X, y, mats, diag1, diag2, ws);
    else
        sweep_large(d.X, y, mats, diag1, diag2, ws);
    if (mats >= 2) ws.D1 = ws.A1.diagonal();
    if (mats >= 3) ws.D2 = ws.A2.diagonal();

    // The ridge: R_jj = (kRidge / N) A0_jj, kRidge for a column of zeros; the same relative
    // inflation of the diagonals of A10 and A20 makes A1 = -dA/ds and A2 = 0.5 d2A/ds2 exact.
    ws.ridge = eps * ws.A.diagonal() + kRidge * d.zero.matrix();
    ws.A.diagonal() += ws.ridge;
    if (mats >= 2) ws.A1.diagonal() *= 1.0 + eps;
    if (mats >= 3) ws.A2.diagonal() *= 1.0 + eps;
    ws.lu.compute(ws.A);
    ws.beta = ws.lu.solve(ws.b);

    // Pass 2: residuals, the weighted RSS and its pieces for the derivatives:
    //   q1 = sum c1 r^2, q2 = sum c2 r^2, g1 = X' diag(c1) r, h = 2 X' diag(c2) r.
    ws.r = y;
    for (Index j = 0; j < p; ++j) {
        const double bj = ws.beta[j];
        const double* x = d.X.col(j).data();
        double* r = ws.r.data();
        for (Index i = 0; i < n; ++i) r[i] -= bj * x[i];
    }
    ws.cr = ws.W.cwiseProduct(ws.r);
    const double rss = dot8(ws.cr.data(), ws.r.data(), n);
    double q1 = 0.0, q2 = 0.0;
    if (order >= 1) {
        ws.cr = ws.c1.cwiseProduct(ws.r);
        q1 = dot8(ws.cr.data(), ws.r.data(), n);
        for (Index j = 0; j < p; ++j) ws.g1[j] = dot8(ws.cr.data(), d.X.col(j).data(), n);
    }
    if (order >= 2) {
        ws.cr = ws.c2.cwiseProduct(ws.r);
        q2 = dot8(ws.cr.data(), ws.r.data(), n);
        for (Index j = 0; j < p; ++j) ws.h[j] = 2.0 * dot8(ws.cr.data(), d.X.col(j).data(), n);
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

    // Derivatives in s. X'Wr = R beta rather than 0, so the profiled RSS keeps terms through
    // d beta/ds; with dR/ds = -(kRidge / N) D1:
    //   d beta/ds   = -A^-1 (g1 - (kRidge / N) D1 beta)
    //   d RSS/ds    = -q1 - 2 beta' R dbeta
    //   d log|A|/ds = -tr(A^-1 A1)
    //   d log|V|/ds = sum Wa_i
    ws.dbeta = ws.g1 - eps * ws.D1.cwiseProduct(ws.beta);
    ws.dbeta = -ws.lu.solve(ws.dbeta);
    const double rss_s = -q1 - 2.0 * ws.beta.dot(ws.ridge.cwiseProduct(ws.dbeta));
    double ldA_s = 0.0;
    if (reml) {
        ws.S = ws.lu.solve(ws.A1);
        ldA_s = -ws.S.trace();
    }
    const double f_s = 0.5 * (sum_Wa + ldA_s + rss_s);

    double f_ss = 0.0;
    if (order >= 2) {
        //   d2 beta/ds2   = A^-1 (h + 2 A1 dbeta - 2 (kRidge / N) D2 beta)
        //   d2 RSS/ds2    = 2 q2 + 2 g1'dbeta - 2 (dbeta'R dbeta + beta'R' dbeta + beta'R d2beta)
        //   d2 log|A|/ds2 = 2 tr(A^-1 A2) - tr(A^-1 A1 A^-1 A1)
        //   d2 log|V|/ds2 = -sum Wa_i W_i
        ws.tmp = ws.h + 2.0 * (ws.A1 * ws.dbeta) - 2.0 * eps * ws.D2.cwiseProduct(ws.beta);
        ws.d2beta = ws.lu.solve(ws.tmp);
        const double dR_dbeta = -eps * ws.D1.cwiseProduct(ws.dbeta).dot(ws.beta);
        const double rss_ss = 2.0 * q2 + 2.0 * ws.g1.dot(ws.dbeta) -
                              2.0 * (ws.dbeta.dot(ws.ridge.cwiseProduct(ws.dbeta)) + dR_dbeta +
                                     ws.beta.dot(ws.ridge.cwiseProduct(ws.d2beta)));
        double ldA_ss = 0.0;
        if (reml) {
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
    res.success = (run.status == 0 || converged) && d.identified;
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
    return make_design(ColMat(X), Vec(D));
}

Design make_design(ColMat X, Vec D) {
    const Index n = X.rows(), p = X.cols();
    Design d{std::move(X), std::move(D), Eigen::ArrayXd::Zero(p), true};
    for (Index j = 0; j < p; ++j) d.zero[j] = (d.X.col(j).array() == 0.0).all() ? 1.0 : 0.0;
    // s_u is identified only through the residuals orthogonal to the columns of X: N > rank X.
    // Only N <= p can fail it; the rank then comes from a pivoted QR of the column-normalised X.
    if (n <= p) {
        ColMat Xn = d.X;  // a copy: normalised in place
        for (Index j = 0; j < p; ++j) {
            const double norm = Xn.col(j).norm();
            if (norm > 0.0) Xn.col(j) /= norm;
        }
        Eigen::ColPivHouseholderQR<ColMat> qr(Xn);
        qr.setThreshold(1e-10);
        d.identified = n > qr.rank();
    }
    return d;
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
