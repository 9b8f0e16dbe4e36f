// The argument boundary of the extension: every array that enters a kernel passes through one
// of these views. Arrays arrive untyped and unconverted (any dtype, any layout) so that each
// fault gets its own message naming the kernel and the argument:
//
//   wrong dtype, not C-contiguous            -> TypeError   "fn: X must be a C-contiguous float64 array, got ..."
//   wrong number of dimensions, wrong extent -> ValueError  "fn: y has 11 entries but X (rows) has 12"
//   NaN or infinity                          -> ValueError  "fn: D contains NaN or infinite values"
//   index outside [0, n)                     -> ValueError  "fn: area_ids[3] = 12 lies outside 0 .. n_areas - 1 = 11"
//   unknown option text                      -> ValueError  "fn: method must be "REML" or "ML", got "reml""
//   count or tolerance out of its range      -> ValueError  "fn: max_iter must be an integer in [0, 2147483647], got -1"
//
// The Python wrappers convert their arguments once (kem_sae/kernels/_arrays.py), so through
// the public functions only the value checks can fire; the type checks guard direct calls of
// the compiled module. The views are Eigen maps onto the caller's buffer: valid for the call
// only, never stored.
#pragma once

#include "common.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <Eigen/Dense>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace kem::bindings {

namespace nb = nanobind;

// Any array on the CPU, taken as it is (no conversion, read-only).
using Array = nb::ndarray<nb::ro, nb::device::cpu>;

template <class T>
using MatView = Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;
template <class T>
using VecView = Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, 1>>;
using KeyView = Eigen::Map<const KeyRows>;

// A required extent: its value and, for the message, what it comes from ("X (rows)").
// The default constrains nothing.
struct Extent {
    Index n = -1;
    const char* of = nullptr;
    Extent() = default;
    Extent(Index n_) : n(n_) {}
    Extent(Index n_, const char* of_) : n(n_), of(of_) {}
};
// A row-major 3-d block (d0, d1, d2): element (i, j, k) at data[(i * d1 + j) * d2 + k].
template <class T>
struct Tensor3View {
    const T* data = nullptr;
    Index d0 = 0, d1 = 0, d2 = 0;
    const T* row(Index i, Index j) const { return data + (i * d1 + j) * d2; }
};

enum class Finite { check, skip };

namespace detail {

template <class T>
constexpr const char* dtype_name() {
    if constexpr (std::is_same_v<T, double>) return "float64";
    else if constexpr (std::is_same_v<T, float>) return "float32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
    else static_assert(sizeof(T) == 0, "no boundary dtype for this type");
}

inline std::string describe(nb::dlpack::dtype t) {
    using C = nb::dlpack::dtype_code;
    std::string kind;
    switch (static_cast<C>(t.code)) {
        case C::Int: kind = "int"; break;
        case C::UInt: kind = "uint"; break;
        case C::Float: kind = "float"; break;
        case C::Complex: kind = "complex"; break;
        case C::Bool: return "bool";
        default: kind = "dtype code " + std::to_string(t.code) + " of "; break;
    }
    return kind + std::to_string(t.bits);
}

inline std::string extents(const Array& a) {
    std::string s = "(";
    for (std::size_t i = 0; i < a.ndim(); ++i) {
        if (i) s += ", ";
        s += std::to_string(a.shape(i));
    }
    return s + (a.ndim() == 1 ? ",)" : ")");
}

[[noreturn]] inline void type_error(const char* fn, const char* name, const std::string& what) {
    throw nb::type_error((std::string(fn) + ": " + name + " " + what).c_str());
}

inline const char* dims_word(std::size_t n) {
    return n == 1 ? "one-dimensional" : n == 2 ? "two-dimensional" : "three-dimensional";
}

inline bool c_contiguous(const Array& a) {
    if (a.size() == 0) return true;  // an empty array has no layout to speak of
    std::int64_t expect = 1;
    for (std::size_t d = a.ndim(); d-- > 0;) {
        if (a.shape(d) > 1 && a.stride(d) != expect) return false;
        expect *= static_cast<std::int64_t>(a.shape(d));
    }
    return true;
}

// dtype T, C order, `ndim` dimensions, and each extent equal to want[d] unless that is unconstrained.
inline const char* axis_word(std::size_t ndim, std::size_t d) {
    if (ndim == 1) return "entries";
    if (ndim == 2) return d == 0 ? "rows" : "columns";
    return d == 0 ? "entries in dimension 0" : d == 1 ? "entries in dimension 1" : "entries in dimension 2";
}

template <class T, std::size_t N>
const T* checked(const char* fn, const char* name, const Array& a, const std::array<Extent, N>& want) {
    const auto expected = nb::dtype<T>();
    if (a.dtype() != expected)
        type_error(fn, name, std::string("must be a C-contiguous ") + dtype_name<T>() + " array, got " +
                                 describe(a.dtype()));
    if (a.ndim() != N)
        fail(fn, std::string(name) + " must be " + dims_word(N) + ", got shape " + extents(a));
    if (!c_contiguous(a))
        type_error(fn, name, std::string("must be a C-contiguous ") + dtype_name<T>() +
                                 " array, got a strided view");
    for (std::size_t d = 0; d < N; ++d) {
        const Index got = static_cast<Index>(a.shape(d));
        if (want[d].n < 0 || got == want[d].n) continue;
        const std::string what = std::string(name) + " has " + std::to_string(got) + " " + axis_word(N, d);
        if (want[d].of) fail(fn, what + " but " + want[d].of + " has " + std::to_string(want[d].n));
        fail(fn, what + ", expected " + std::to_string(want[d].n));
    }
    return static_cast<const T*>(static_cast<const void*>(static_cast<const char*>(a.data_handle()) +
                                                          a.byte_offset()));
}

template <class T>
void require_finite_values(const char* fn, const char* name, const T* p, std::size_t n) {
    if constexpr (std::is_floating_point_v<T>) {
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isfinite(p[i])) fail(fn, std::string(name) + " contains NaN or infinite values");
    }
}

}  // namespace detail

// (rows, cols) row-major matrix of T.
template <class T = double>
MatView<T> matrix(const char* fn, const char* name, const Array& a, Extent rows = {}, Extent cols = {},
                  Finite finite = Finite::check) {
    const T* p = detail::checked<T, 2>(fn, name, a, {rows, cols});
    if (finite == Finite::check) detail::require_finite_values(fn, name, p, a.size());
    return MatView<T>(p, static_cast<Index>(a.shape(0)), static_cast<Index>(a.shape(1)));
}

// Vector of T with `size` entries (any length by default).
template <class T = double>
VecView<T> vector(const char* fn, const char* name, const Array& a, Extent size = {},
                  Finite finite = Finite::check) {
    const T* p = detail::checked<T, 1>(fn, name, a, {size});
    if (finite == Finite::check) detail::require_finite_values(fn, name, p, a.size());
    return VecView<T>(p, static_cast<Index>(a.shape(0)));
}

// (d0, d1, d2) row-major block of T.
template <class T = double>
Tensor3View<T> tensor3(const char* fn, const char* name, const Array& a, Extent d0 = {}, Extent d1 = {},
                       Extent d2 = {}, Finite finite = Finite::check) {
    const T* p = detail::checked<T, 3>(fn, name, a, {d0, d1, d2});
    if (finite == Finite::check) detail::require_finite_values(fn, name, p, a.size());
    return {p, static_cast<Index>(a.shape(0)), static_cast<Index>(a.shape(1)), static_cast<Index>(a.shape(2))};
}

// int64 codes, each in [lower, upper); `upper_name` names the bound in the message. A lower
// bound of -1 admits -1 as "none" (a sampled area that is not in the population).
inline VecView<std::int64_t> indices(const char* fn, const char* name, const Array& a, Extent size, Index upper,
                                     const char* upper_name = "n_areas", Index lower = 0) {
    const VecView<std::int64_t> v = vector<std::int64_t>(fn, name, a, size);
    for (Index i = 0; i < v.size(); ++i)
        if (v[i] < lower || v[i] >= upper)
            fail(fn, std::string(name) + "[" + std::to_string(i) + "] = " + std::to_string(v[i]) + " lies outside " +
                         std::to_string(lower) + " .. " + upper_name + " - 1 = " + std::to_string(upper - 1));
    return v;
}

// (rows, 2) uint32 random keys, one per row.
inline KeyView keys(const char* fn, const char* name, const Array& a, Extent rows = {}) {
    const std::uint32_t* p = detail::checked<std::uint32_t, 2>(fn, name, a, {rows, Extent(2)});
    return KeyView(p, static_cast<Index>(a.shape(0)), 2);
}

// One key: a uint32 array of shape (2,).
inline std::array<std::uint32_t, 2> key(const char* fn, const char* name, const Array& a) {
    const std::uint32_t* p = detail::checked<std::uint32_t, 1>(fn, name, a, {Extent(2)});
    return {p[0], p[1]};
}

// Scalars. Doubles arrive through nanobind's float conversion; these add the value checks.
inline double finite_scalar(const char* fn, const char* name, double v) {
    if (!std::isfinite(v)) fail(fn, std::string(name) + " must be finite, got " + std::to_string(v));
    return v;
}

inline double nonnegative_scalar(const char* fn, const char* name, double v) {
    if (!(v >= 0.0) || !std::isfinite(v))
        fail(fn, std::string(name) + " must be finite and at least 0, got " + std::to_string(v));
    return v;
}

// An integer count in [lo, hi]; arrives as int64 so that any Python int converts, then narrows.
inline std::int64_t count(const char* fn, const char* name, std::int64_t v, std::int64_t lo = 0,
                          std::int64_t hi = std::numeric_limits<std::int32_t>::max()) {
    if (v < lo || v > hi)
        fail(fn, std::string(name) + " must be an integer in [" + std::to_string(lo) + ", " + std::to_string(hi) +
                     "], got " + std::to_string(v));
    return v;
}

// At least one row (a design without units or areas has nothing to fit).
inline void require_rows(const char* fn, const char* name, Index rows) {
    if (rows < 1) fail(fn, std::string(name) + " has no rows");
}

// A size or count without upper bound (n_areas, n_obs).
inline Index nonnegative_count(const char* fn, const char* name, std::int64_t v) {
    if (v < 0) fail(fn, std::string(name) + " must be non-negative, got " + std::to_string(v));
    return static_cast<Index>(v);
}

// ---- option texts ----------------------------------------------------------------------------
//
// The one parser of option texts: an exact, case-sensitive match against the listed spellings
// (the Python wrappers decide beforehand whether they fold case), one message for every kernel:
//   fn: method must be "REML" or "ML", got "reml"

template <class E>
using Option = std::pair<const char*, E>;

template <class E, std::size_t N>
E choice(const char* fn, const char* name, const std::string& text, const std::array<Option<E>, N>& options) {
    for (const auto& [spelling, value] : options)
        if (text == spelling) return value;
    std::string listed;
    for (std::size_t i = 0; i < N; ++i) {
        if (i) listed += i + 1 == N ? " or " : ", ";
        listed += std::string("\"") + options[i].first + "\"";
    }
    fail(fn, std::string(name) + " must be " + listed + ", got \"" + text + "\"");
}

// The fitting method of the Fay-Herriot and nested-error kernels.
inline Method method(const char* fn, const std::string& text) {
    static constexpr std::array<Option<Method>, 2> kMethods{{{"REML", Method::REML}, {"ML", Method::ML}}};
    return choice(fn, "method", text, kMethods);
}

// ---- iteration limits of the likelihood fits --------------------------------------------------

// tol finite and >= 0 (0 asks the minimiser for an exact zero gradient: it then runs until its
// iteration limit or line search stops it, and success rests on the fit's own gradient test);
// max_iter an integer >= 0 (0: no iteration, the start is judged as it is). The same rules for
// every fit that takes them.
struct FitLimits {
    double tol;
    int max_iter;
};

inline FitLimits fit_limits(const char* fn, double tol, std::int64_t max_iter) {
    return {nonnegative_scalar(fn, "tol", tol), static_cast<int>(count(fn, "max_iter", max_iter))};
}

// ---- Python integers and keys given as any object (the random-key functions) ------------------

// An integer from any object with __index__ (int, NumPy integer; not float, not text) in
// [lo, hi], lo either 0 or -2**63; negative values come back in two's complement. `range` is the
// interval as the message prints it. Needs the GIL.
inline std::uint64_t integer(const char* fn, const char* name, nb::handle h, bool allow_negative, std::uint64_t hi,
                             const char* range) {
    PyObject* idx = PyNumber_Index(h.ptr());
    if (!idx) {
        PyErr_Clear();
        detail::type_error(fn, name, "must be an integer, got " + nb::cast<std::string>(h.type().attr("__name__")));
    }
    nb::object o = nb::steal(idx);
    auto out_of_range = [&]() { fail(fn, std::string(name) + " must be an integer in " + range + ", got " +
                                             nb::cast<std::string>(nb::str(o))); };
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    if (overflow == 0) {
        if (v < 0 && !allow_negative) out_of_range();
        if (v >= 0 && static_cast<std::uint64_t>(v) > hi) out_of_range();
        return static_cast<std::uint64_t>(v);  // two's complement for negative values
    }
    if (overflow < 0) out_of_range();
    const unsigned long long u = PyLong_AsUnsignedLongLong(idx);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        out_of_range();
    }
    if (u > hi) out_of_range();
    return u;
}

// A key given as any integer array-like of shape (2,) with words in [0, 2**32): uint32 arrays,
// lists, arrays of other integer widths. Needs the GIL.
inline std::array<std::uint32_t, 2> key_like(const char* fn, const char* name, nb::handle obj) {
    nb::object arr = nb::module_::import_("numpy").attr("asarray")(obj);
    const std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    if (kind != "u" && kind != "i")
        detail::type_error(fn, name, "must be an array of unsigned 32-bit integers of shape (2,), got dtype " +
                                         nb::cast<std::string>(arr.attr("dtype").attr("name")));
    nb::tuple shape = nb::cast<nb::tuple>(arr.attr("shape"));
    if (shape.size() != 1 || nb::cast<std::int64_t>(shape[0]) != 2)
        fail(fn, std::string(name) + " must have shape (2,), got shape " + nb::cast<std::string>(nb::str(shape)));
    std::array<std::uint32_t, 2> k{};
    for (int i = 0; i < 2; ++i) {
        nb::object w = arr[nb::int_(i)];
        PyObject* idx = PyNumber_Index(w.ptr());
        if (!idx) nb::raise_python_error();
        nb::object word = nb::steal(idx);
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
        if (overflow != 0 || v < 0 || v > 0xFFFFFFFFLL) fail(fn, std::string(name) + " must lie in [0, 2**32)");
        k[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(v);
    }
    return k;
}

}  // namespace kem::bindings
