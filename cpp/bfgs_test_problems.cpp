/*
 * Maps a problem name to an objective lambda and runs minimize on it from x0 with the caller's
 * options. Each lambda returns f and writes the gradient into the vector that minimize supplies.
 * The problems cover a smooth case, non-finite values, an unbounded objective and a gradient that
 * disagrees with f.
 */
#include "bfgs_test_problems.hpp"

#include <limits>
#include <stdexcept>

namespace kem::bfgs {

Result minimize_test_problem(const std::string& name, const Eigen::VectorXd& x0, const Options& opt) {
    using Eigen::VectorXd;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (name == "rosenbrock") {
        return minimize(
            [](const VectorXd& x, VectorXd& g) {
                const Eigen::Index n = x.size();
                double f = 0.0;
                // Each term adds to two gradient entries, so g starts at zero; with one variable
                // the loop is empty and f and g stay 0.
                g.setZero();
                for (Eigen::Index i = 0; i + 1 < n; ++i) {
                    const double a = x[i + 1] - x[i] * x[i], b = 1.0 - x[i];
                    f += 100.0 * a * a + b * b;
                    g[i] += -400.0 * a * x[i] - 2.0 * b;
                    g[i + 1] += 200.0 * a;
                }
                return f;
            },
            x0, opt);
    }
    if (name == "quadratic") {
        const Eigen::Index n = x0.size();
        // A is built once and captured by reference, which holds because minimize returns before A
        // goes out of scope.
        Eigen::MatrixXd A = Eigen::MatrixXd::Constant(n, n, 0.5);
        for (Eigen::Index i = 0; i < n; ++i) A(i, i) = static_cast<double>(i) + 2.0;
        return minimize(
            [&A](const VectorXd& x, VectorXd& g) {
                g.noalias() = A * x;
                // f uses Ax before the constant 1 is subtracted, which leaves the gradient Ax - 1.
                const double f = 0.5 * x.dot(g) - x.sum();
                g.array() -= 1.0;
                return f;
            },
            x0, opt);
    }
    if (name == "nan") {
        return minimize(
            [nan](const VectorXd&, VectorXd& g) {
                // NaN already at x0 makes minimize return status -1 at once.
                g.setConstant(nan);
                return nan;
            },
            x0, opt);
    }
    if (name == "linear") {
        return minimize(
            [](const VectorXd& x, VectorXd& g) {
                g.setConstant(-1.0);
                return -x.sum();
            },
            x0, opt);
    }
    if (name == "nan_beyond_one") {
        return minimize(
            [nan](const VectorXd& x, VectorXd& g) {
                if ((x.array() >= 1.0).any()) {
                    g.setConstant(nan);
                    return nan;
                }
                g.setConstant(-1.0);
                return -x.sum();
            },
            x0, opt);
    }
    if (name == "wrong_gradient") {
        return minimize(
            [](const VectorXd& x, VectorXd& g) {
                g = -2.0 * x;
                return x.squaredNorm();
            },
            x0, opt);
    }
    throw std::invalid_argument("bfgs_minimize_test: unknown problem '" + name + "'");
}

}  // namespace kem::bfgs
