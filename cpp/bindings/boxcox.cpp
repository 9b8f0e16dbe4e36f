/*
 * Binds the element-wise Box-Cox maps, its log Jacobian and one profile-likelihood trial. Each map
 * takes a flattened array and dispatches on its dtype: float32 input is computed and returned in
 * float32, and anything else goes through the float64 path. The Values variant lets one binding
 * return either precision. The scalar lmbda is checked for finiteness before the dispatch, and the
 * profile trial turns tol and max_iter into fit options before it runs.
 */
#include "args.hpp"
#include "binders.hpp"
#include "boxcox.hpp"
#include "boxcox_estimation.hpp"

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/variant.h>

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <variant>

namespace kem::bindings {

namespace {

namespace bc = kem::boxcox;

// A column vector of T; Values holds either precision, and nanobind converts whichever alternative
// is returned.
template <class T>
using Out = Eigen::Matrix<T, Eigen::Dynamic, 1>;
using Values = std::variant<Out<double>, Out<float>>;

// Element-wise maps take the flattened array (the Python wrapper restores the shape) in its own
// precision: float32 stays float32, anything else must be float64.
bool is_float32(const Array& a) { return a.dtype() == nb::dtype<float>(); }

// floored chooses between bc::forward and bc::forward_positive; the Python docstring describes the
// first as applying the 1e-6 floor to y.
template <class T>
Out<T> forward_of(const char* fn, const Array& y, double lmbda, bool floored) {
    const auto v = vector<T>(fn, "y", y, {}, Finite::skip);  // NaN passes through the map
    Out<T> out(v.size());
    if (floored)
        bc::forward(v.data(), out.data(), out.size(), static_cast<T>(lmbda));
    else
        bc::forward_positive(v.data(), out.data(), out.size(), static_cast<T>(lmbda));
    return out;
}

// Inverts with the chosen kind in the input's precision; lmbda is narrowed to T.
template <class T>
Out<T> inverse_of(const char* fn, const Array& z, double lmbda, bc::Kind kind) {
    const auto v = vector<T>(fn, "y_trans", z, {}, Finite::skip);
    Out<T> out(v.size());
    bc::inverse_transform(v.data(), out.data(), out.size(), static_cast<T>(lmbda), kind);
    return out;
}

// The sum is formed in T, so a float32 input accumulates in float32.
template <class T>
T log_jacobian_of(const char* fn, const Array& y, double lmbda) {
    const auto v = vector<T>(fn, "y", y, {}, Finite::skip);
    // The kernel takes its length as ptrdiff_t.
    return bc::log_jacobian(v.data(), static_cast<std::ptrdiff_t>(v.size()), static_cast<T>(lmbda));
}

}  // namespace

void bind_boxcox(nb::module_& m) {
    using Guard = nb::call_guard<nb::gil_scoped_release>;

    // Exposes the floor constant so Python code uses the same value as the kernel.
    m.attr("boxcox_outcome_floor") = bc::kOutcomeFloor;

    m.def(
        "boxcox_forward",
        [](const Array& y, double lmbda, bool floored) -> Values {
            const char* fn = "boxcox_transform";
            // Called only for its check on lmbda; the returned value is not used.
            finite_scalar(fn, "lmbda", lmbda);
            // Every dtype other than float32 goes to the double path, whose vector read handles
            // arrays that are not float64.
            if (is_float32(y)) return forward_of<float>(fn, y, lmbda, floored);
            return forward_of<double>(fn, y, lmbda, floored);
        },
        nb::arg("y"), nb::arg("lmbda"), nb::arg("floored") = true, Guard(),
        "Box-Cox transform of a float64 or float32 vector; floored=False skips the 1e-6 floor of y.");

    m.def(
        "boxcox_inverse",
        [](const Array& z, double lmbda, const std::string& kind_text) -> Values {
            const char* fn = "inverse_transform";
            static constexpr std::array<Option<bc::Kind>, 3> kKinds{
                {{"boxcox", bc::Kind::BoxCox}, {"log", bc::Kind::Log}, {"none", bc::Kind::None}}};
            const bc::Kind kind = choice(fn, "kind", kind_text, kKinds);
            // Only the Box-Cox kind has its lmbda checked, so with log or none a non-finite lmbda
            // is accepted.
            if (kind == bc::Kind::BoxCox) finite_scalar(fn, "lmbda", lmbda);
            if (is_float32(z)) return inverse_of<float>(fn, z, lmbda, kind);
            return inverse_of<double>(fn, z, lmbda, kind);
        },
        nb::arg("y_trans"), nb::arg("lmbda"), nb::arg("kind") = "boxcox", Guard(),
        "Back to the outcome scale from the transformation kind (\"boxcox\", \"log\" or \"none\").");

    m.def(
        "boxcox_log_jacobian",
        [](const Array& y, double lmbda) -> double {
            // A float32 sum is formed in float32, then widened for the return.
            const char* fn = "boxcox_log_jacobian";
            finite_scalar(fn, "lmbda", lmbda);
            // Widened to double after the float32 sum has been formed.
            if (is_float32(y)) return static_cast<double>(log_jacobian_of<float>(fn, y, lmbda));
            return log_jacobian_of<double>(fn, y, lmbda);
        },
        nb::arg("y"), nb::arg("lmbda"), Guard(), "(lmbda - 1) * sum log max(y, 1e-6) of a float64 or float32 vector.");

    m.def(
        "boxcox_profile_trial",
        [](const kem::nested_error::Design& design, const Array& y_raw, double lmbda, double tol,
           std::int64_t max_iter) {
            const char* fn = "boxcox_profile_trial";
            // tol and max_iter are checked together by fit_limits, then copied into the
            // nested-error fit options.
            const FitLimits lim = fit_limits(fn, tol, max_iter);
            kem::nested_error::FitOptions opt;
            opt.tol = lim.tol;
            opt.max_iter = lim.max_iter;
            // y_raw must have one value per row of the design's X.
            const bc::ProfileTrial t =
                bc::profile_trial(design, vector(fn, "y_raw", y_raw, {design.X().rows(), "X (rows)"}),
                                  finite_scalar(fn, "lmbda", lmbda), opt);
            // The tuple's order matches the docstring: objective, success, fun, scale,
            // log_jacobian.
            return std::make_tuple(t.objective, t.success, t.fun, t.scale, t.log_jacobian);
        },
        nb::arg("design"), nb::arg("y_raw"), nb::arg("lmbda"), nb::arg("tol"), nb::arg("max_iter"), Guard(),
        "(objective, success, fun, scale, log_jacobian) of one Box-Cox profile-likelihood trial.");
}

}  // namespace kem::bindings
