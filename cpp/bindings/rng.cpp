#include "binders.hpp"
#include "common.hpp"
#include "rng.hpp"

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/string.h>

#include <Eigen/Dense>

#include <cstdint>
#include <string>

namespace kem::bindings {

namespace {

using KeyArray = Eigen::Matrix<std::uint32_t, 2, 1>;

[[noreturn]] void value_error(const std::string& fn, const std::string& what) {
    throw nb::value_error((fn + ": " + what).c_str());
}

// A Python integer (anything with __index__) in [0, hi], or, with allow_negative, in
// [-2**63, hi]; negative values come back in two's complement.
std::uint64_t to_integer(const std::string& fn, const char* name, nb::handle h, bool allow_negative,
                         std::uint64_t hi, const char* range) {
    PyObject* idx = PyNumber_Index(h.ptr());
    if (!idx) {
        PyErr_Clear();
        throw nb::type_error((fn + ": " + name + " must be an integer, got " +
                              nb::cast<std::string>(h.type().attr("__name__")))
                                 .c_str());
    }
    nb::object o = nb::steal(idx);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    if (overflow == 0) {
        if (v < 0 && !allow_negative) value_error(fn, std::string(name) + " must lie in " + range);
        if (v >= 0 && static_cast<std::uint64_t>(v) > hi)
            value_error(fn, std::string(name) + " must lie in " + range);
        return static_cast<std::uint64_t>(v);  // two's complement for negative values
    }
    if (overflow > 0) {
        const unsigned long long u = PyLong_AsUnsignedLongLong(idx);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            value_error(fn, std::string(name) + " must lie in " + range);
        }
        if (u > hi) value_error(fn, std::string(name) + " must lie in " + range);
        return u;
    }
    value_error(fn, std::string(name) + " must lie in " + range);
}

// A key (or counter block): an integer array of shape (2,) with values in [0, 2^32).
rng::Key to_key(const std::string& fn, const char* name, nb::handle obj) {
    nb::object arr = nb::module_::import_("numpy").attr("asarray")(obj);
    const std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    if (kind != "u" && kind != "i")
        throw nb::type_error((fn + ": " + name +
                              " must be an array of unsigned 32-bit integers of shape (2,), got dtype " +
                              nb::cast<std::string>(arr.attr("dtype").attr("name")))
                                 .c_str());
    nb::tuple shape = nb::cast<nb::tuple>(arr.attr("shape"));
    if (shape.size() != 1 || nb::cast<std::int64_t>(shape[0]) != 2)
        value_error(fn, std::string(name) + " must have shape (2,), got shape " +
                            nb::cast<std::string>(nb::str(shape)));
    rng::Key k{};
    for (int i = 0; i < 2; ++i)
        k[i] = static_cast<std::uint32_t>(
            to_integer(fn, name, arr[nb::int_(i)], false, 0xFFFFFFFFu, "[0, 2**32)"));
    return k;
}

constexpr std::uint64_t kMaxCount = std::uint64_t{1} << 62;

std::uint64_t to_count(const std::string& fn, nb::handle n) {
    return to_integer(fn, "n", n, false, kMaxCount, "[0, 2**62]");
}

KeyArray key_array(const rng::Key& k) { return KeyArray(k[0], k[1]); }

template <class T>
Eigen::Matrix<T, Eigen::Dynamic, 1> draw_normals(const rng::Key& k, std::uint64_t n) {
    nb::gil_scoped_release release;
    Eigen::Matrix<T, Eigen::Dynamic, 1> out(static_cast<Eigen::Index>(n));
    rng::normals<T>(k, out.data(), static_cast<std::size_t>(n));
    return out;
}

}  // namespace

void bind_rng(nb::module_& m) {
    m.def(
        "threefry2x32",
        [](nb::handle key, nb::handle ctr) {
            return key_array(rng::threefry2x32(to_key("threefry2x32", "key", key),
                                               to_key("threefry2x32", "ctr", ctr)));
        },
        nb::arg("key").none(), nb::arg("ctr").none(),
        "Threefry-2x32 (20 rounds) of the counter block ctr under key; both uint32 arrays (2,).");

    m.def(
        "prng_key",
        [](nb::handle seed) {
            return key_array(rng::key_from_seed(
                to_integer("prng_key", "seed", seed, true, ~std::uint64_t{0}, "[-2**63, 2**64)")));
        },
        nb::arg("seed").none(),
        "Key (high word, low word) of a seed in [-2**63, 2**64); negative seeds by two's complement.");

    m.def(
        "prng_split",
        [](nb::handle key, nb::handle n) {
            const rng::Key k = to_key("prng_split", "key", key);
            const std::uint64_t count = to_count("prng_split", n);
            nb::gil_scoped_release release;
            KeyRows out(static_cast<Eigen::Index>(count), 2);
            rng::split_keys(k, out.data(), static_cast<std::size_t>(count));
            return out;
        },
        nb::arg("key").none(), nb::arg("n").none(), "The n keys split(key, 0..n-1) as a uint32 array (n, 2).");

    m.def(
        "prng_fold_in",
        [](nb::handle key, nb::handle d) {
            const rng::Key k = to_key("prng_fold_in", "key", key);
            const auto data = static_cast<std::uint32_t>(
                to_integer("prng_fold_in", "d", d, false, 0xFFFFFFFFu, "[0, 2**32)"));
            return key_array(rng::fold_in(k, data));
        },
        nb::arg("key").none(), nb::arg("d").none(), "The key fold_in(key, d), d in [0, 2**32).");

    m.def(
        "prng_uniform",
        [](nb::handle key, nb::handle n) {
            const rng::Key k = to_key("prng_uniform", "key", key);
            const std::uint64_t count = to_count("prng_uniform", n);
            nb::gil_scoped_release release;
            Eigen::VectorXd out(static_cast<Eigen::Index>(count));
            rng::uniforms(k, out.data(), static_cast<std::size_t>(count));
            return out;
        },
        nb::arg("key").none(), nb::arg("n").none(), "The first n uniforms of key on (0, 1), float64.");

    m.def(
        "prng_normal",
        [](nb::handle key, nb::handle n, nb::handle dtype) -> nb::object {
            const rng::Key k = to_key("prng_normal", "key", key);
            const std::uint64_t count = to_count("prng_normal", n);
            std::string name;
            try {
                name = nb::cast<std::string>(
                    nb::module_::import_("numpy").attr("dtype")(dtype).attr("name"));
            } catch (const nb::python_error&) {
                name = "?";
            }
            if (name == "float64") return nb::cast(draw_normals<double>(k, count));
            if (name == "float32") return nb::cast(draw_normals<float>(k, count));
            value_error("prng_normal", "dtype must be \"float64\" or \"float32\", got " +
                                           nb::cast<std::string>(nb::repr(dtype)));
        },
        nb::arg("key").none(), nb::arg("n").none(), nb::arg("dtype").none() = "float64",
        "The first n standard normals of key (inverse normal distribution function of the uniforms).");

    m.def(
        "norm_ppf",
        [](nb::DRef<const Eigen::VectorXd> p) {
            if (!((p.array() >= 0.0) && (p.array() <= 1.0)).all())
                value_error("norm_ppf", "p must lie in [0, 1]");
            nb::gil_scoped_release release;
            Eigen::VectorXd out(p.size());
            for (Eigen::Index i = 0; i < p.size(); ++i) out[i] = rng::norm_ppf(p[i]);
            return out;
        },
        nb::arg("p"), "Inverse standard normal distribution function (AS 241) of a float64 vector.");
}

}  // namespace kem::bindings
