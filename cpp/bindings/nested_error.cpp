/*
 * Binds the nested-error (unit-level) linear mixed model for Python. Inputs come either as raw
 * unit data (X, y and per-row area indices) or as precomputed per-area sufficient statistics, and
 * both routes go through shared validators. The raw route uses design_args; the statistics route
 * uses stats_arg. The bindings compute the statistics, evaluate the -2 log-likelihood and its
 * derivatives in (log sigma_e, log sigma_u), and run a REML/ML fit or evaluate at fixed
 * parameters. A _testing submodule exposes one unstandardised fit on given statistics.
 * NestedErrorDesign wraps a design built once from X and the areas. All bindings release the GIL
 * while they run.
 */
#include "args.hpp"
#include "binders.hpp"
#include "nested_error.hpp"

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <cstdint>
#include <string>
#include <tuple>

namespace kem::bindings {

namespace {

namespace ne = kem::nested_error;

// (log s_e, log s_u): two finite entries.
Eigen::Vector2d theta_arg(const char* fn, const char* name, const Array& a) {
    // Extent(2) requires exactly two entries; they are then held in a fixed-size Vector2d, the
    // parameter type of every ne call here.
    const auto v = vector(fn, name, a, Extent(2));
    return Eigen::Vector2d(v[0], v[1]);
}

// A unit-level design: X with at least one row, n_areas >= 1 and one area index in
// [0, n_areas) per row of X.
struct DesignArgs {
    MatView<double> X;
    VecView<std::int64_t> area;
    Index n_areas;
};

// X is validated first and n_areas second, because the count m is then the exclusive upper bound
// that indices checks each area index against.
DesignArgs design_args(const char* fn, const Array& X, const Array& area, std::int64_t n_areas) {
    const auto Xv = matrix(fn, "X", X);
    require_rows(fn, "X", Xv.rows());
    const Index m = static_cast<Index>(count(fn, "n_areas", n_areas, 1));
    return {Xv, indices(fn, "area_indices", area, {Xv.rows(), "X (rows)"}, m), m};
}

// ni fixes the area count m and the rows of XtX fix the column count p; every other array is
// checked against these. For example, 3 areas and 2 columns need ni(3), yi_sum(3), Xi_sum 3x2, XtX
// 2x2 and Xty(2).
ne::Stats stats_arg(const char* fn, const Array& ni, const Array& yi_sum, const Array& Xi_sum, const Array& XtX,
                    const Array& Xty, double y_sq_sum) {
    const auto niv = vector(fn, "ni", ni);
    const auto XtXv = matrix(fn, "XtX", XtX);
    const Extent m{niv.size(), "ni"}, p{XtXv.rows(), "XtX (rows)"};
    // XtXv was read without extents, so a non-square matrix is read again with its column count
    // tied to p; a square one skips this second read.
    if (XtXv.cols() != XtXv.rows()) matrix(fn, "XtX", XtX, {}, p);  // reports the extents
    return ne::stats_from_arrays(fn, niv, vector(fn, "yi_sum", yi_sum, m), matrix(fn, "Xi_sum", Xi_sum, m, p),
                                 XtXv, vector(fn, "Xty", Xty, p), finite_scalar(fn, "y_sq_sum", y_sq_sum));
}

// Same limit checks as the Fay-Herriot bindings, plus the flag that controls whether the fit
// returns cov_theta from a Hessian.
ne::FitOptions fit_options(const char* fn, double tol, std::int64_t max_iter, bool compute_hessian) {
    const FitLimits lim = fit_limits(fn, tol, max_iter);
    ne::FitOptions opt;
    opt.tol = lim.tol;
    opt.max_iter = lim.max_iter;
    opt.compute_hessian = compute_hessian;
    return opt;
}

}  // namespace

void bind_nested_error(nb::module_& m) {
    using Guard = nb::call_guard<nb::gil_scoped_release>;

    // Solver constants published so Python can use the same gradient tolerance and run limit as
    // the C++ driver.
    m.attr("NE_GRAD_ATOL") = ne::kGradAtol;
    m.attr("NE_MAX_RUNS") = ne::kMaxRuns;

    m.def(
        "nested_error_stats",
        [](const Array& X, const Array& y, const Array& area, std::int64_t n_areas) {
            const char* fn = "sufficient_stats";
            const DesignArgs d = design_args(fn, X, area, n_areas);
            ne::Stats s = ne::sufficient_stats(d.X, vector(fn, "y", y, {d.X.rows(), "X (rows)"}), d.area, d.n_areas);
            // XtX is converted to kem::Mat for the tuple, while the other arrays are moved out of
            // s.
            return std::make_tuple(std::move(s.design.ni), s.outcome.y_sq_sum, std::move(s.outcome.yi_sum),
                                   std::move(s.design.Xi_sum), kem::Mat(s.design.XtX),
                                   std::move(s.outcome.Xty));
        },
        nb::arg("X"), nb::arg("y"), nb::arg("area_indices"), nb::arg("n_areas"), Guard(),
        "(ni, y_sq_sum, yi_sum, Xi_sum, XtX, Xty) of the nested-error model.");

    m.def(
        "area_sums",
        [](const Array& X, const Array& area, std::int64_t n_areas) {
            const DesignArgs d = design_args("area_sums", X, area, n_areas);
            // Returns the (counts, column sums) pair straight from ne::area_sums; y is not needed
            // because only the design is summed.
            return ne::area_sums(d.X, d.area, d.n_areas);
        },
        nb::arg("X"), nb::arg("area_indices"), nb::arg("n_areas"), Guard(),
        "(counts (n_areas,), column sums (n_areas, k)) of the rows of X (n, k) per area, the same bits for any "
        "thread count.");

    m.def(
        "nested_error_criterion",
        [](const Array& params, const Array& ni, const Array& yi_sum, const Array& Xi_sum, const Array& XtX,
           const Array& Xty, double y_sq_sum, const std::string& method_text) {
            const char* fn = "lmm_core_calc";
            const Method mth = method(fn, method_text);
            const Eigen::Vector2d theta = theta_arg(fn, "params", params);
            return ne::criterion_from_stats(theta, stats_arg(fn, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum), mth);
        },
        nb::arg("params"), nb::arg("ni"), nb::arg("yi_sum"), nb::arg("Xi_sum"), nb::arg("XtX"),
        nb::arg("Xty"), nb::arg("y_sq_sum"), nb::arg("method"), Guard(),
        "(-2 log-likelihood without 2 pi, GLS beta) from sufficient statistics.");

    m.def(
        "nested_error_derivatives",
        [](const Array& params, const Array& ni, const Array& yi_sum, const Array& Xi_sum, const Array& XtX,
           const Array& Xty, double y_sq_sum, const std::string& method_text, std::int64_t order) {
            const char* fn = "lmm_loss_derivatives";
            const Method mth = method(fn, method_text);
            const Eigen::Vector2d theta = theta_arg(fn, "params", params);
            // order is checked to lie in 0..2; the default of 2 asks for value, gradient and
            // Hessian together.
            const int ord = static_cast<int>(count(fn, "order", order, 0, 2));
            const ne::Derivatives d =
                ne::derivatives_from_stats(theta, stats_arg(fn, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum), mth, ord);
            // The fixed-size gradient and Hessian are converted to kem::Vec and kem::ColMat for
            // return to Python.
            return std::make_tuple(d.value, kem::Vec(d.grad), kem::ColMat(d.hess));
        },
        nb::arg("params"), nb::arg("ni"), nb::arg("yi_sum"), nb::arg("Xi_sum"), nb::arg("XtX"),
        nb::arg("Xty"), nb::arg("y_sq_sum"), nb::arg("method"), nb::arg("order") = 2, Guard(),
        "(value, gradient, Hessian) of the -2 log-likelihood in (log sigma_e, log sigma_u).");

    m.def(
        "nested_error_fit",
        [](const Array& init, const Array& X, const Array& y, const Array& area, std::int64_t n_areas,
           const std::string& method_text, double tol, std::int64_t max_iter, bool compute_hessian) {
            const char* fn = "fit_lmm";
            const Method mth = method(fn, method_text);
            // Checks run in the order method, start, options, design and then y, so with several
            // bad arguments the error names the first of these.
            const Eigen::Vector2d start = theta_arg(fn, "init_params", init);
            const ne::FitOptions opt = fit_options(fn, tol, max_iter, compute_hessian);
            const DesignArgs d = design_args(fn, X, area, n_areas);
            ne::FitResult r = ne::fit_units(start, d.X, vector(fn, "y", y, {d.X.rows(), "X (rows)"}), d.area,
                                            d.n_areas, mth, opt);
            // theta and cov_theta are converted to kem types; status, runs and grad_norm report
            // how the driver ended.
            return std::make_tuple(std::move(r.beta), kem::Vec(r.theta), kem::ColMat(r.cov_theta), r.fun,
                                   r.success, r.status, r.runs, r.grad_norm);
        },
        nb::arg("init_params"), nb::arg("X"), nb::arg("y"), nb::arg("area_indices"), nb::arg("n_areas"),
        nb::arg("method"), nb::arg("tol"), nb::arg("max_iter"), nb::arg("compute_hessian"), Guard(),
        "(beta, theta, cov_theta, fun, success, status, runs, grad_norm) of a REML or ML fit.");

    m.def(
        "nested_error_evaluate",
        [](const Array& params, const Array& X, const Array& y, const Array& area, std::int64_t n_areas,
           const std::string& method_text) {
            const char* fn = "evaluate_lmm_stats";
            const Method mth = method(fn, method_text);
            const Eigen::Vector2d theta = theta_arg(fn, "params", params);
            const DesignArgs d = design_args(fn, X, area, n_areas);
            // Evaluates at the given theta without fitting; beta and its covariance are moved into
            // the result tuple.
            ne::Evaluation e = ne::evaluate_units(theta, d.X, vector(fn, "y", y, {d.X.rows(), "X (rows)"}), d.area,
                                                  d.n_areas, mth);
            return std::make_tuple(e.neg_2_ll, std::move(e.beta), std::move(e.beta_cov));
        },
        nb::arg("params"), nb::arg("X"), nb::arg("y"), nb::arg("area_indices"), nb::arg("n_areas"),
        nb::arg("method"), Guard(), "(-2 log-likelihood, beta, cov(beta)) at given variance parameters.");

    // Test hook: one fit from one start on statistics as given (no standardisation, no second
    // start), for the tests of the restart and gradient-test logic of the driver.
    nb::module_ t = m.def_submodule("_testing", "Test hooks of the numerical core (private).");
    t.def(
        "nested_error_fit_stats",
        [](const Array& init, const Array& ni, const Array& yi_sum, const Array& Xi_sum, const Array& XtX,
           const Array& Xty, double y_sq_sum, const std::string& method_text, double tol, std::int64_t max_iter,
           bool compute_hessian) {
            const char* fn = "nested_error_fit_stats";
            const Method mth = method(fn, method_text);
            const Eigen::Vector2d start = theta_arg(fn, "init_params", init);
            const ne::FitOptions opt = fit_options(fn, tol, max_iter, compute_hessian);
            const ne::Stats s = stats_arg(fn, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum);
            // ne::identified is evaluated on the statistics exactly as passed in, and ne::fit
            // receives design and outcome separately.
            ne::FitResult r = ne::fit(s.design, s.outcome, start, mth, opt, ne::identified(s.design));
            return std::make_tuple(std::move(r.beta), kem::Vec(r.theta), kem::ColMat(r.cov_theta), r.fun,
                                   r.success, r.status, r.runs, r.grad_norm);
        },
        nb::arg("init_params"), nb::arg("ni"), nb::arg("yi_sum"), nb::arg("Xi_sum"), nb::arg("XtX"), nb::arg("Xty"),
        nb::arg("y_sq_sum"), nb::arg("method"), nb::arg("tol"), nb::arg("max_iter"), nb::arg("compute_hessian"), Guard(),
        "(beta, theta, cov_theta, fun, success, status, runs, grad_norm) of one fit on statistics as given.");

    // Python class holding an ne::Design, so one design's statistics can be reused across several
    // outcomes.
    nb::class_<ne::Design>(m, "NestedErrorDesign",
                           "A design (X, areas) with its sufficient statistics, reused across outcomes.")
        .def(
            "__init__",
            [](ne::Design* self, const Array& X, const Array& area, std::int64_t n_areas) {
                const DesignArgs d = design_args("NestedErrorDesign", X, area, n_areas);
                // nanobind passes uninitialised storage to __init__, so the Design is built in
                // place with placement new only after every argument has passed design_args.
                new (self) ne::Design(d.X, d.area, d.n_areas);
            },
            nb::arg("X"), nb::arg("area_indices"), nb::arg("n_areas"), Guard())
        .def_prop_ro("n_obs", [](const ne::Design& d) { return d.stats().n_obs; })
        .def_prop_ro("n_areas", [](const ne::Design& d) { return d.stats().n_areas; });
}

}  // namespace kem::bindings
