#include "binders.hpp"
#include "prasad_rao.hpp"

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <tuple>

namespace kem::bindings {

void bind_prasad_rao(nb::module_& m) {
    using CMat = nb::DRef<const kem::Mat>;
    using CVec = nb::DRef<const kem::Vec>;
    m.def(
        "prasad_rao",
        [](CMat X, CVec y, CVec D, CVec beta, double sigma_u2, CMat beta_cov, const std::string& method) {
            const std::string fn = "estimate_mse_prasad_rao";
            kem::pr::Result r = kem::pr::prasad_rao(fn, X, y, D, beta, sigma_u2, beta_cov,
                                                    kem::pr::parse_method(fn, method));
            return std::make_tuple(std::move(r.estimates), std::move(r.mse), std::move(r.g1), std::move(r.g2),
                                   std::move(r.g3));
        },
        nb::arg("X"), nb::arg("y"), nb::arg("D"), nb::arg("beta_hat"), nb::arg("sigma_u2"), nb::arg("beta_cov"),
        nb::arg("method"), nb::call_guard<nb::gil_scoped_release>(),
        "Fay-Herriot EBLUP and Prasad-Rao MSE: (estimates, mse, g1, g2, g3).");
}

}  // namespace kem::bindings
