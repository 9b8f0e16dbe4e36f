// Built-in objectives for exercising the BFGS minimiser from the test suite (a private hook:
// the library's own fits call kem::bfgs::minimize directly).
#pragma once

#include "bfgs.hpp"

#include <string>

namespace kem::bfgs {

// Runs minimize on the named problem:
//   "rosenbrock"      sum_i 100 (x_{i+1} - x_i^2)^2 + (1 - x_i)^2
//   "quadratic"       0.5 x'Ax - 1'x, A_ii = i + 2, A_ij = 0.5 (i != j), minimiser A^-1 1
//   "nan"             NaN everywhere
//   "linear"          -sum_i x_i (unbounded below: the line search runs out of trial steps)
//   "nan_beyond_one"  -sum_i x_i where every x_i < 1, NaN elsewhere (no step meets the
//                     curvature condition: the zoom fails)
//   "wrong_gradient"  x'x reported with the gradient -2x (an ascent direction)
Result minimize_test_problem(const std::string& name, const Eigen::VectorXd& x0, const Options& opt);

}  // namespace kem::bfgs
