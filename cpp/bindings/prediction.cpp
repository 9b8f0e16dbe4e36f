#include "binders.hpp"
#include "prediction.hpp"

#include <nanobind/eigen/dense.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>

#include <cstdint>
#include <string>
#include <utility>

namespace kem::bindings {

namespace {

template <class T>
using CArray = nb::ndarray<const T, nb::c_contig, nb::device::cpu>;

void require_ndim(const char* name, std::size_t got, std::size_t want) {
    if (got != want)
        kem::fail("predict_unit_eblup", std::string(name) + " must be " + std::to_string(want) +
                                            "-dimensional, got " + std::to_string(got) + " dimensions");
}

}  // namespace

void bind_prediction(nb::module_& m) {
    m.def(
        "predict_unit_eblup",
        [](CArray<double> X, CArray<double> y, CArray<double> beta, double sigma_u, double sigma_e,
           CArray<std::int64_t> area_ids, std::int64_t n_areas) {
            require_ndim("X", X.ndim(), 2);
            require_ndim("y", y.ndim(), 1);
            require_ndim("beta", beta.ndim(), 1);
            require_ndim("area_ids", area_ids.ndim(), 1);
            const Eigen::Map<const kem::Mat> Xm(X.data(), static_cast<Index>(X.shape(0)),
                                                static_cast<Index>(X.shape(1)));
            const Eigen::Map<const kem::Vec> ym(y.data(), static_cast<Index>(y.shape(0)));
            const Eigen::Map<const kem::Vec> bm(beta.data(), static_cast<Index>(beta.shape(0)));
            const Eigen::Map<const kem::IVec> am(area_ids.data(), static_cast<Index>(area_ids.shape(0)));
            auto r = kem::prediction::predict_unit_eblup(Xm, ym, bm, sigma_u, sigma_e, am, n_areas);
            return std::make_pair(std::move(r.u_hat), std::move(r.gamma));
        },
        nb::arg("X"), nb::arg("y"), nb::arg("beta"), nb::arg("sigma_u"), nb::arg("sigma_e"),
        nb::arg("area_ids"), nb::arg("n_areas"), nb::call_guard<nb::gil_scoped_release>(),
        "Unit-level EBLUP of the area effects: (u_hat, gamma), each of length n_areas.");
}

}  // namespace kem::bindings
