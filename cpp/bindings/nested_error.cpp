#include "binders.hpp"
#include "nested_error.hpp"

#include <nanobind/eigen/dense.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <cstdint>
#include <string>
#include <tuple>

namespace kem::bindings {

namespace {

namespace ne = kem::nested_error;
using Arr = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;
using IArr = nb::ndarray<const std::int64_t, nb::c_contig, nb::device::cpu>;
using MapMat = Eigen::Map<const kem::Mat>;
using MapVec = Eigen::Map<const kem::Vec>;
using MapIVec = Eigen::Map<const kem::IVec>;

MapMat as_matrix(const char* fn, const char* name, const Arr& a) {
    if (a.ndim() != 2)
        kem::fail(fn, std::string(name) + " must be a two-dimensional array, got " +
                          std::to_string(a.ndim()) + " dimensions");
    return MapMat(a.data(), static_cast<kem::Index>(a.shape(0)), static_cast<kem::Index>(a.shape(1)));
}

MapVec as_vector(const char* fn, const char* name, const Arr& a) {
    if (a.ndim() != 1)
        kem::fail(fn, std::string(name) + " must be a one-dimensional array, got " +
                          std::to_string(a.ndim()) + " dimensions");
    return MapVec(a.data(), static_cast<kem::Index>(a.shape(0)));
}

MapIVec as_index(const char* fn, const char* name, const IArr& a) {
    if (a.ndim() != 1)
        kem::fail(fn, std::string(name) + " must be a one-dimensional array, got " +
                          std::to_string(a.ndim()) + " dimensions");
    return MapIVec(a.data(), static_cast<kem::Index>(a.shape(0)));
}

ne::Stats stats_arg(const char* fn, const Arr& ni, const Arr& yi_sum, const Arr& Xi_sum, const Arr& XtX,
                    const Arr& Xty, double y_sq_sum) {
    return ne::stats_from_arrays(fn, as_vector(fn, "ni", ni), as_vector(fn, "yi_sum", yi_sum),
                                 as_matrix(fn, "Xi_sum", Xi_sum), kem::ColMat(as_matrix(fn, "XtX", XtX)),
                                 as_vector(fn, "Xty", Xty), y_sq_sum);
}

}  // namespace

void bind_nested_error(nb::module_& m) {
    using Guard = nb::call_guard<nb::gil_scoped_release>;

    m.def(
        "nested_error_stats",
        [](const Arr& X, const Arr& y, const IArr& area, kem::Index n_areas) {
            const char* fn = "sufficient_stats";
            ne::Stats s = ne::sufficient_stats(as_matrix(fn, "X", X), as_vector(fn, "y", y),
                                               as_index(fn, "area_indices", area), n_areas);
            return std::make_tuple(std::move(s.design.ni), s.outcome.y_sq_sum, std::move(s.outcome.yi_sum),
                                   std::move(s.design.Xi_sum), std::move(s.design.XtX),
                                   std::move(s.outcome.Xty));
        },
        nb::arg("X"), nb::arg("y"), nb::arg("area_indices"), nb::arg("n_areas"), Guard(),
        "(ni, y_sq_sum, yi_sum, Xi_sum, XtX, Xty) of the nested-error model.");

    m.def(
        "nested_error_criterion",
        [](const Arr& params, const Arr& ni, const Arr& yi_sum, const Arr& Xi_sum, const Arr& XtX,
           const Arr& Xty, double y_sq_sum, const std::string& method) {
            const char* fn = "lmm_core_calc";
            const ne::Stats s = stats_arg(fn, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum);
            return ne::criterion_from_stats(as_vector(fn, "params", params), s, method);
        },
        nb::arg("params"), nb::arg("ni"), nb::arg("yi_sum"), nb::arg("Xi_sum"), nb::arg("XtX"),
        nb::arg("Xty"), nb::arg("y_sq_sum"), nb::arg("method"), Guard(),
        "(-2 log-likelihood without 2 pi, GLS beta) from sufficient statistics.");

    m.def(
        "nested_error_derivatives",
        [](const Arr& params, const Arr& ni, const Arr& yi_sum, const Arr& Xi_sum, const Arr& XtX,
           const Arr& Xty, double y_sq_sum, const std::string& method, int order) {
            const char* fn = "lmm_loss_derivatives";
            const ne::Stats s = stats_arg(fn, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum);
            const ne::Derivatives d =
                ne::derivatives_from_stats(as_vector(fn, "params", params), s, method, order);
            return std::make_tuple(d.value, kem::Vec(d.grad), kem::ColMat(d.hess));
        },
        nb::arg("params"), nb::arg("ni"), nb::arg("yi_sum"), nb::arg("Xi_sum"), nb::arg("XtX"),
        nb::arg("Xty"), nb::arg("y_sq_sum"), nb::arg("method"), nb::arg("order") = 2, Guard(),
        "(value, gradient, Hessian) of the -2 log-likelihood in (log sigma_e, log sigma_u).");

    m.def(
        "nested_error_fit",
        [](const Arr& init, const Arr& X, const Arr& y, const IArr& area, kem::Index n_areas,
           const std::string& method, double tol, int max_iter, bool compute_hessian) {
            const char* fn = "fit_lmm";
            ne::FitOptions opt;
            opt.tol = tol;
            opt.max_iter = max_iter;
            opt.compute_hessian = compute_hessian;
            ne::FitResult r = ne::fit_units(as_vector(fn, "init_params", init), as_matrix(fn, "X", X),
                                            as_vector(fn, "y", y), as_index(fn, "area_indices", area),
                                            n_areas, method, opt);
            return std::make_tuple(std::move(r.beta), kem::Vec(r.theta), kem::ColMat(r.cov_theta), r.fun,
                                   r.success, r.status, r.runs, r.grad_norm);
        },
        nb::arg("init_params"), nb::arg("X"), nb::arg("y"), nb::arg("area_indices"), nb::arg("n_areas"),
        nb::arg("method"), nb::arg("tol"), nb::arg("max_iter"), nb::arg("compute_hessian"), Guard(),
        "(beta, theta, cov_theta, fun, success, status, runs, grad_norm) of a REML or ML fit.");

    m.def(
        "nested_error_evaluate",
        [](const Arr& params, const Arr& X, const Arr& y, const IArr& area, kem::Index n_areas,
           const std::string& method) {
            const char* fn = "evaluate_lmm_stats";
            ne::Evaluation e = ne::evaluate_units(as_vector(fn, "params", params), as_matrix(fn, "X", X),
                                                  as_vector(fn, "y", y), as_index(fn, "area_indices", area),
                                                  n_areas, method);
            return std::make_tuple(e.neg_2_ll, std::move(e.beta), std::move(e.beta_cov));
        },
        nb::arg("params"), nb::arg("X"), nb::arg("y"), nb::arg("area_indices"), nb::arg("n_areas"),
        nb::arg("method"), Guard(), "(-2 log-likelihood, beta, cov(beta)) at given variance parameters.");

    nb::class_<ne::Design>(m, "NestedErrorDesign",
                           "A design (X, areas) with its sufficient statistics, reused across outcomes.")
        .def(
            "__init__",
            [](ne::Design* self, const Arr& X, const IArr& area, kem::Index n_areas) {
                const char* fn = "NestedErrorDesign";
                new (self) ne::Design(as_matrix(fn, "X", X), as_index(fn, "area_indices", area), n_areas);
            },
            nb::arg("X"), nb::arg("area_indices"), nb::arg("n_areas"), Guard())
        .def_prop_ro("n_obs", [](const ne::Design& d) { return d.stats().n_obs; })
        .def_prop_ro("n_areas", [](const ne::Design& d) { return d.stats().n_areas; });

    m.def(
        "boxcox_profile_trial",
        [](const ne::Design& design, const Arr& y_raw, double lmbda, double tol, int max_iter) {
            const ne::ProfileTrial t = ne::boxcox_profile_trial(
                design, as_vector("boxcox_profile_trial", "y_raw", y_raw), lmbda, tol, max_iter);
            return std::make_tuple(t.objective, t.success, t.fun, t.scale, t.log_jacobian);
        },
        nb::arg("design"), nb::arg("y_raw"), nb::arg("lmbda"), nb::arg("tol"), nb::arg("max_iter"), Guard(),
        "(objective, success, fun, scale, log_jacobian) of one Box-Cox profile-likelihood trial.");
}

}  // namespace kem::bindings
