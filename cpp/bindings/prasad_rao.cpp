/*
 * Binds a single function that computes Fay-Herriot EBLUP estimates and their Prasad-Rao MSE. It
 * returns the MSE together with its g1, g2 and g3 terms. The method text is matched to pr::Method,
 * every array is checked against the length of y and the column count of X, and the computation
 * runs without the GIL.
 */
#include "args.hpp"
#include "binders.hpp"
#include "prasad_rao.hpp"

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <string>
#include <tuple>

namespace kem::bindings {

void bind_prasad_rao(nb::module_& m) {
    namespace pr = kem::pr;
    m.def(
        "prasad_rao",
        [](const Array& X, const Array& y, const Array& D, const Array& beta, double sigma_u2, const Array& beta_cov,
           const std::string& method_text) {
            const char* fn = "estimate_mse_prasad_rao";
            // Only these three texts are accepted; choice rejects any other method string under
            // the name fn.
            static constexpr std::array<Option<pr::Method>, 3> kMethods{
                {{"REML", pr::Method::REML}, {"ML", pr::Method::ML}, {"FH", pr::Method::FH}}};
            const pr::Method mth = choice(fn, "method", method_text, kMethods);
            const auto yv = vector(fn, "y", y);
            // The length of y is the reference size: X must have that many rows and D that many
            // entries. beta_hat needs one entry per column of X, and beta_cov must be square with
            // that same size.
            const auto Xv = matrix(fn, "X", X, {yv.size(), "y"});
            pr::Result r = pr::prasad_rao(fn, Xv, yv, vector(fn, "D", D, {yv.size(), "y"}),
                                          vector(fn, "beta_hat", beta, {Xv.cols(), "X (columns)"}),
                                          finite_scalar(fn, "sigma_u2", sigma_u2),
                                          matrix(fn, "beta_cov", beta_cov, {Xv.cols(), "X (columns)"},
                                                 {Xv.cols(), "X (columns)"}),
                                          mth);
            return std::make_tuple(std::move(r.estimates), std::move(r.mse), std::move(r.g1), std::move(r.g2),
                                   std::move(r.g3));
        },
        nb::arg("X"), nb::arg("y"), nb::arg("D"), nb::arg("beta_hat"), nb::arg("sigma_u2"), nb::arg("beta_cov"),
        nb::arg("method"), nb::call_guard<nb::gil_scoped_release>(),
        "Fay-Herriot EBLUP and Prasad-Rao MSE: (estimates, mse, g1, g2, g3).");
}

}  // namespace kem::bindings
