#include "binders.hpp"
#include "fay_herriot.hpp"

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <tuple>

namespace kem::bindings {

void bind_fay_herriot(nb::module_& m) {
    namespace fh = kem::fh;
    using CMat = nb::DRef<const kem::Mat>;
    using CVec = nb::DRef<const kem::Vec>;
    auto release = nb::call_guard<nb::gil_scoped_release>();

    m.attr("FH_GRAD_ATOL") = fh::kGradAtol;
    m.attr("FH_MAX_RESTARTS") = fh::kMaxRestarts;

    m.def(
        "fh_loss",
        [](const std::string& method, double log_sigma, CMat X, CVec y, CVec D, int order) {
            const fh::Criterion c = fh::loss_entry(method, log_sigma, X, y, D, order);
            return std::make_tuple(c.value, c.d1, c.d2);
        },
        nb::arg("method"), nb::arg("log_sigma"), nb::arg("X"), nb::arg("y"), nb::arg("D"), nb::arg("order") = 0,
        release,
        "Fay-Herriot REML/ML objective (half the deviance) at log sigma_u: (value, first, second derivative).");

    m.def(
        "fh_fit",
        [](const std::string& method, double init_log_sigma, CMat X, CVec y, CVec D, double tol, int max_iter) {
            fh::FitResult r = fh::fit_entry(method, init_log_sigma, X, y, D, tol, max_iter);
            return std::make_tuple(std::move(r.params), std::move(r.hessian_inv), r.fun, r.success, r.message);
        },
        nb::arg("method"), nb::arg("init_log_sigma"), nb::arg("X"), nb::arg("y"), nb::arg("D"), nb::arg("tol"),
        nb::arg("max_iter"), release,
        "Fay-Herriot fit: (params, hessian_inv, fun, success, message).");

    m.def(
        "fh_fit_batch",
        [](const std::string& method, double init_log_sigma, CMat X, CMat Y, CVec D, double tol, int max_iter) {
            fh::BatchFit r = fh::fit_batch_entry(method, init_log_sigma, X, Y, D, tol, max_iter);
            return std::make_tuple(std::move(r.params), std::move(r.hessian_inv), std::move(r.fun),
                                   std::move(r.success), std::move(r.message));
        },
        nb::arg("method"), nb::arg("init_log_sigma"), nb::arg("X"), nb::arg("Y"), nb::arg("D"), nb::arg("tol"),
        nb::arg("max_iter"), release,
        "Fay-Herriot fits of every row of Y against one design: (params, hessian_inv rows, fun, success, message).");
}

}  // namespace kem::bindings
