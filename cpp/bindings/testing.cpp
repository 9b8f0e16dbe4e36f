// The private submodule kem_sae._core._testing: hooks for the test suite that are not part of
// the library's surface (the library's own fits call the minimiser from C++).
#include "args.hpp"
#include "bfgs_test_problems.hpp"
#include "binders.hpp"

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>

namespace kem::bindings {

void bind_testing(nb::module_& m) {
    nb::module_ t = m.def_submodule("_testing", "Test hooks of the numerical core (private).");
    t.def(
        "bfgs_minimize_test",
        [](const std::string& name, const Array& x0, std::int64_t maxiter, double gtol) {
            const char* fn = "bfgs_minimize_test";
            kem::bfgs::Options opt;
            opt.maxiter = static_cast<int>(count(fn, "maxiter", maxiter));
            opt.gtol = nonnegative_scalar(fn, "gtol", gtol);
            const auto r = kem::bfgs::minimize_test_problem(name, Eigen::VectorXd(vector(fn, "x0", x0)), opt);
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
        nb::arg("name"), nb::arg("x0"), nb::arg("maxiter") = 100, nb::arg("gtol") = 1e-5,
        "The BFGS minimiser on a built-in test problem: a dict of its result fields.");
}

}  // namespace kem::bindings
