/*
 * Binds the unit-level EBLUP of the area effects. Unit rows X and y, fixed effects beta, two
 * standard deviations and a per-unit area index are validated. They are then passed to
 * kem::prediction::predict_unit_eblup, whose u_hat and gamma are returned as a pair without
 * holding the GIL.
 */
#include "args.hpp"
#include "binders.hpp"
#include "prediction.hpp"

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/pair.h>

#include <cstdint>
#include <utility>

namespace kem::bindings {

void bind_prediction(nb::module_& m) {
    m.def(
        "predict_unit_eblup",
        [](const Array& X, const Array& y, const Array& beta, double sigma_u, double sigma_e,
           const Array& area_ids, std::int64_t n_areas) {
            const char* fn = "predict_unit_eblup";
            const auto Xv = matrix(fn, "X", X);
            // n_areas only needs to be non-negative here, unlike the nested-error designs that
            // require at least one area. It is also the exclusive bound for area_ids.
            const auto n_ok = nonnegative_count(fn, "n_areas", n_areas);
            // Both sigmas must be non-negative, and beta must have one entry per column of X.
            auto r = kem::prediction::predict_unit_eblup(Xv, vector(fn, "y", y, {Xv.rows(), "X (rows)"}),
                                                         vector(fn, "beta", beta, {Xv.cols(), "X (columns)"}),
                                                         nonnegative_scalar(fn, "sigma_u", sigma_u), nonnegative_scalar(fn, "sigma_e", sigma_e),
                                                         indices(fn, "area_ids", area_ids, {Xv.rows(), "X (rows)"}, n_ok), n_ok);
            return std::make_pair(std::move(r.u_hat), std::move(r.gamma));
        },
        nb::arg("X"), nb::arg("y"), nb::arg("beta"), nb::arg("sigma_u"), nb::arg("sigma_e"), nb::arg("area_ids"),
        nb::arg("n_areas"), nb::call_guard<nb::gil_scoped_release>(),
        "Unit-level EBLUP of the area effects: (u_hat, gamma), each of length n_areas.");
}

}  // namespace kem::bindings
