#include "binders.hpp"
#include "bootstrap_area.hpp"

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/string.h>

namespace kem::bindings {

void bind_bootstrap_area(nb::module_& m) {
    m.def(
        "bootstrap_area_sse",
        [](const std::string& method, nb::DRef<const kem::KeyRows> keys, nb::DRef<const kem::Mat> X,
           nb::DRef<const kem::Vec> D, nb::DRef<const kem::Vec> beta_hat, double sigma_u,
           nb::DRef<const kem::Vec> acc) {
            return kem::fh::bootstrap_sse_entry(method, keys, X, D, beta_hat, sigma_u, acc);
        },
        nb::arg("method"), nb::arg("keys"), nb::arg("X"), nb::arg("D"), nb::arg("beta_hat"), nb::arg("sigma_u"),
        nb::arg("acc"), nb::call_guard<nb::gil_scoped_release>(),
        "Fay-Herriot parametric bootstrap: acc plus the per-area squared errors of the replicates of keys "
        "(uint32 (b, 2)), added in replicate order.");
}

}  // namespace kem::bindings
