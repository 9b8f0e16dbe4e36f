#include "binders.hpp"
#include "boxcox.hpp"
#include "common.hpp"

#include <nanobind/eigen/dense.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <string>

namespace kem::bindings {

namespace {

namespace bc = kem::boxcox;

template <class T>
using Arr = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
template <class T>
using Out = Eigen::Matrix<T, Eigen::Dynamic, 1>;

// Element-wise maps take the flattened array (the Python wrapper restores the shape) and one
// lambda in the precision of the array.
template <class T>
void def_precision(nb::module_& m) {
    using Guard = nb::call_guard<nb::gil_scoped_release>;
    m.def(
        "boxcox_forward",
        [](const Arr<T>& y, double lmbda) {
            kem::require_finite("boxcox_transform", "lmbda", lmbda);
            Out<T> out(static_cast<kem::Index>(y.shape(0)));
            bc::forward(y.data(), out.data(), out.size(), static_cast<T>(lmbda));
            return out;
        },
        nb::arg("y"), nb::arg("lmbda"), Guard());
    m.def(
        "boxcox_inverse",
        [](const Arr<T>& z, double lmbda, const std::string& kind) {
            const bc::Kind k = bc::parse_kind("inverse_transform", kind);
            if (k == bc::Kind::BoxCox) kem::require_finite("inverse_transform", "lmbda", lmbda);
            Out<T> out(static_cast<kem::Index>(z.shape(0)));
            bc::inverse_transform(z.data(), out.data(), out.size(), static_cast<T>(lmbda), k);
            return out;
        },
        nb::arg("y_trans"), nb::arg("lmbda"), nb::arg("kind") = "boxcox", Guard());
    m.def(
        "boxcox_log_jacobian",
        [](const Arr<T>& y, double lmbda) {
            kem::require_finite("boxcox_log_jacobian", "lmbda", lmbda);
            return bc::log_jacobian(y.data(), static_cast<std::ptrdiff_t>(y.shape(0)), static_cast<T>(lmbda));
        },
        nb::arg("y"), nb::arg("lmbda"), Guard());
}

}  // namespace

void bind_boxcox(nb::module_& m) {
    // float64 first: overload resolution tries exact dtype matches before converting.
    def_precision<double>(m);
    def_precision<float>(m);
}

}  // namespace kem::bindings
