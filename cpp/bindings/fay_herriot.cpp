/*
 * Exposes the Fay-Herriot area-level model to Python as three functions: the objective at one log
 * sigma_u, a single fit, and a batch of fits that share one design. Each binding follows the same
 * path. It parses the method text, validates X, and ties the lengths of y (or the columns of Y)
 * and D to the row count of X. It then converts tol and max_iter into fh::FitOptions, calls the
 * matching fh entry point and unpacks the result struct into a Python tuple. Every binding runs
 * with the GIL released, and two solver constants are published as module attributes.
 */
#include "args.hpp"
#include "binders.hpp"
#include "fay_herriot.hpp"

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <cstdint>
#include <string>
#include <tuple>

namespace kem::bindings {

namespace {

namespace fh = kem::fh;

// Turns the Python tolerance and iteration limit into the solver's options, with fit_limits doing
// the checking; fn only names the calling binding in any error it raises.
fh::FitOptions fit_options(const char* fn, double tol, std::int64_t max_iter) {
    const FitLimits lim = fit_limits(fn, tol, max_iter);
    fh::FitOptions opt;
    opt.tol = lim.tol;
    opt.max_iter = lim.max_iter;
    return opt;
}

}  // namespace

void bind_fay_herriot(nb::module_& m) {
    // One call_guard shared by all three functions, so each lambda body, including its argument
    // checks and the solve, runs without holding the GIL.
    auto release = nb::call_guard<nb::gil_scoped_release>();

    // Solver constants exposed read-only, so Python code can use the same gradient tolerance and
    // restart count as the C++ side.
    m.attr("FH_GRAD_ATOL") = fh::kGradAtol;
    m.attr("FH_MAX_RESTARTS") = fh::kMaxRestarts;

    m.def(
        "fh_loss",
        [](const std::string& method_text, double log_sigma, const Array& X, const Array& y, const Array& D,
           std::int64_t order) {
            const char* fn = "fh_loss";
            const Method mth = method(fn, method_text);
            const auto Xv = matrix(fn, "X", X);
            // order is checked to lie in 0..2 before narrowing to int; it selects how many
            // derivatives loss_entry fills in, and the tuple always carries value, d1 and d2.
            const fh::Criterion c =
                fh::loss_entry(mth, finite_scalar(fn, "log_sigma_vec", log_sigma), Xv,
                               vector(fn, "y", y, {Xv.rows(), "X (rows)"}), vector(fn, "D", D, {Xv.rows(), "X (rows)"}),
                               static_cast<int>(count(fn, "order", order, 0, 2)));
            return std::make_tuple(c.value, c.d1, c.d2);
        },
        nb::arg("method"), nb::arg("log_sigma"), nb::arg("X"), nb::arg("y"), nb::arg("D"), nb::arg("order") = 0,
        release,
        "Fay-Herriot REML/ML objective (half the deviance) at log sigma_u: (value, first, second derivative).");

    m.def(
        "fh_fit",
        [](const std::string& method_text, double init_log_sigma, const Array& X, const Array& y, const Array& D,
           double tol, std::int64_t max_iter) {
            const char* fn = "fh_fit";
            const Method mth = method(fn, method_text);
            const auto Xv = matrix(fn, "X", X);
            fh::FitResult r = fh::fit_entry(mth, finite_scalar(fn, "init_params", init_log_sigma), Xv,
                                            vector(fn, "y", y, {Xv.rows(), "X (rows)"}),
                                            vector(fn, "D", D, {Xv.rows(), "X (rows)"}), fit_options(fn, tol, max_iter));
            // params and hessian_inv are moved out of the result; fun, success and message go into
            // the tuple as they are.
            return std::make_tuple(std::move(r.params), std::move(r.hessian_inv), r.fun, r.success, r.message);
        },
        nb::arg("method"), nb::arg("init_log_sigma"), nb::arg("X"), nb::arg("y"), nb::arg("D"), nb::arg("tol"),
        nb::arg("max_iter"), release, "Fay-Herriot fit: (params, hessian_inv, fun, success, message).");

    m.def(
        "fh_fit_batch",
        [](const std::string& method_text, double init_log_sigma, const Array& X, const Array& Y, const Array& D,
           double tol, std::int64_t max_iter) {
            const char* fn = "fh_fit_batch";
            const Method mth = method(fn, method_text);
            const auto Xv = matrix(fn, "X", X);
            // The empty first extent leaves the row count of Y free, while its column count must
            // equal the rows of X, so each row of Y is one outcome vector fitted against the same
            // X and D.
            fh::BatchFit r = fh::fit_batch_entry(mth, finite_scalar(fn, "init_params", init_log_sigma), Xv,
                                                 matrix(fn, "Y", Y, {}, {Xv.rows(), "X (rows)"}),
                                                 vector(fn, "D", D, {Xv.rows(), "X (rows)"}),
                                                 fit_options(fn, tol, max_iter));
            return std::make_tuple(std::move(r.params), std::move(r.hessian_inv), std::move(r.fun),
                                   std::move(r.success), std::move(r.message));
        },
        nb::arg("method"), nb::arg("init_log_sigma"), nb::arg("X"), nb::arg("Y"), nb::arg("D"), nb::arg("tol"),
        nb::arg("max_iter"), release,
        "Fay-Herriot fits of every row of Y against one design: (params, hessian_inv rows, fun, success, message).");
}

}  // namespace kem::bindings
