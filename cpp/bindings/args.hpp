// The argument boundary of the extension: every array that enters a kernel passes through one
// of these views. Arrays arrive untyped and unconverted (any dtype, any layout) so that each
// fault gets its own message naming the kernel and the argument:
//
//   wrong dtype, not C-contiguous            -> TypeError   "fn: X must be a C-contiguous float64 array, got ..."
//   wrong number of dimensions, wrong extent -> ValueError  "fn: y has 11 entries but X (rows) has 12"
//   NaN or infinity                          -> ValueError  "fn: D contains NaN or infinite values"
//   index outside [0, n)                     -> ValueError  "fn: area_ids[3] = 12 lies outside 0 .. n_areas - 1 = 11"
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
#include <cstdint>
#include <limits>
#include <string>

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

// int64 codes, each in [0, upper); `upper_name` names the bound in the message.
inline VecView<std::int64_t> indices(const char* fn, const char* name, const Array& a, Extent size, Index upper,
                                     const char* upper_name = "n_areas") {
    const VecView<std::int64_t> v = vector<std::int64_t>(fn, name, a, size);
    for (Index i = 0; i < v.size(); ++i)
        if (v[i] < 0 || v[i] >= upper)
            fail(fn, std::string(name) + "[" + std::to_string(i) + "] = " + std::to_string(v[i]) +
                         " lies outside 0 .. " + upper_name + " - 1 = " + std::to_string(upper - 1));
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

// A size or count without upper bound (n_areas, n_obs).
inline Index nonnegative_count(const char* fn, const char* name, std::int64_t v) {
    if (v < 0) fail(fn, std::string(name) + " must be non-negative, got " + std::to_string(v));
    return static_cast<Index>(v);
}

}  // namespace kem::bindings
