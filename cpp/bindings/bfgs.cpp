/*
 * Runs the BFGS minimiser on a built-in test problem, picked by name, from a caller's starting
 * point, and returns every field of the result as a Python dict. Only maxiter and gtol come from
 * the caller; all other options keep their defaults.
 */
#include "binders.hpp"
#include "bfgs_test_problems.hpp"

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/string.h>

namespace kem::bindings {

void bind_bfgs(nb::module_& m) {
    // Private test hook: the minimiser on built-in problems (the fits call it from C++).
    m.def(
        "bfgs_minimize_test",
        [](const std::string& name, const Eigen::VectorXd& x0, int maxiter, double gtol) {
            // Every option except the two set below keeps the default of kem::bfgs::Options.
            kem::bfgs::Options opt;
            opt.maxiter = maxiter;
            opt.gtol = gtol;
            const auto r = kem::bfgs::minimize_test_problem(name, x0, opt);
            // The dict is filled field by field, so the result's fields can be read by name in
            // Python without binding the result type.
            nb::dict d;
            d["x"] = r.x;
            d["f"] = r.f;
            d["g"] = r.g;
            d["hess_inv"] = r.hess_inv;
            d["status"] = r.status;
            d["nit"] = r.nit;
            d["nfev"] = r.nfev;
            d["success"] = r.success;
            return d;
        },
        nb::arg("name"), nb::arg("x0"), nb::arg("maxiter") = 100, nb::arg("gtol") = 1e-5);
}

}  // namespace kem::bindings
