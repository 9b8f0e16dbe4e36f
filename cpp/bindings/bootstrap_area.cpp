/*
 * Binds the Fay-Herriot parametric bootstrap. The lambda turns the method text and the arrays into
 * checked views and hands them to bootstrap_sse_entry with the GIL released. X's shape sets the
 * expected lengths: D and acc get X's row count, and beta_hat gets its column count.
 */
#include "args.hpp"
#include "binders.hpp"
#include "bootstrap_area.hpp"

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/string.h>

#include <string>

namespace kem::bindings {

void bind_bootstrap_area(nb::module_& m) {
    m.def(
        "bootstrap_area_sse",
        [](const std::string& method_text, const Array& keys_, const Array& X, const Array& D, const Array& beta_hat,
           double sigma_u, const Array& acc) {
            const char* fn = "bootstrap_area_sse";
            const Method mth = method(fn, method_text);
            // X is read first because its rows and columns become the expected lengths passed with
            // D, acc and beta_hat below.
            const auto Xv = matrix(fn, "X", X);
            // The labels passed with each expected length, such as "X (rows)", name the dimension
            // that length was taken from.
            return kem::fh::bootstrap_sse_entry(mth, keys(fn, "keys", keys_), Xv,
                                                vector(fn, "D", D, {Xv.rows(), "X (rows)"}),
                                                vector(fn, "beta_hat", beta_hat, {Xv.cols(), "X (columns)"}),
                                                nonnegative_scalar(fn, "sigma_u", sigma_u),
                                                vector(fn, "acc", acc, {Xv.rows(), "X (rows)"}));
        },
        nb::arg("method"), nb::arg("keys"), nb::arg("X"), nb::arg("D"), nb::arg("beta_hat"), nb::arg("sigma_u"),
        nb::arg("acc"), nb::call_guard<nb::gil_scoped_release>(),
        "Fay-Herriot parametric bootstrap: acc plus the per-area squared errors of the replicates of keys "
        "(uint32 (b, 2)), added in replicate order.");
}

}  // namespace kem::bindings
