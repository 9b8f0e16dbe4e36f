/*
 * Exposes the counter-based random generator to Python: the Threefry block function, key creation
 * from a seed, key splitting and folding, uniform and normal draws, and the inverse normal CDF.
 * Keys, counts and seeds are Python objects, so they are parsed while the GIL is held. Each
 * binding then releases the GIL explicitly for the allocation and the draws, instead of using a
 * call_guard. Keys come back as uint32 arrays of length 2 (or n x 2 for splits). The same key and
 * count always give the same draws.
 */
#include "args.hpp"
#include "binders.hpp"
#include "rng.hpp"

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include <Eigen/Dense>

#include <array>
#include <cstdint>
#include <new>
#include <string>
#include <variant>

namespace kem::bindings {

namespace {

// Keys, seeds and counts arrive as any Python object (lists, NumPy integers of any width) and
// are parsed with the GIL held (args.hpp: key_like, integer); the draws then run without it.

using KeyArray = Eigen::Matrix<std::uint32_t, 2, 1>;
// 2**62, the largest count and start accepted. It also bounds start + n, and it fits in a signed
// Eigen::Index.
constexpr std::uint64_t kMaxCount = std::uint64_t{1} << 62;

// Copies the two words of a key into an Eigen column so that Python receives a uint32 array of
// shape (2,).
KeyArray key_array(const rng::Key& k) { return KeyArray(k[0], k[1]); }

// Accepts n in [0, 2**62]; the false flag rules out negatives, unlike the seed parse in prng_key.
std::size_t count_arg(const char* fn, nb::handle n) {
    return static_cast<std::size_t>(integer(fn, "n", n, false, kMaxCount, "[0, 2**62]"));
}

enum class Precision { F64, F32 };

Precision precision_arg(const char* fn, nb::handle dtype) {
    std::string name;
    try {
        // numpy.dtype normalises spellings such as "float32", "f4" or np.float32 to one name. If
        // numpy rejects the object, its repr is used instead, so choice reports what was passed.
        name = nb::cast<std::string>(nb::module_::import_("numpy").attr("dtype")(dtype).attr("name"));
    } catch (const nb::python_error&) {
        name = nb::cast<std::string>(nb::repr(dtype));
    }
    static constexpr std::array<Option<Precision>, 2> kPrecisions{
        {{"float64", Precision::F64}, {"float32", Precision::F32}}};
    return choice(fn, "dtype", name, kPrecisions);
}

template <class T>
Eigen::Matrix<T, Eigen::Dynamic, 1> draw_normals(const rng::Key& k, std::size_t n) {
    // Releasing the GIL here rather than by a call_guard lets precision_arg call numpy first while
    // the GIL is still held.
    nb::gil_scoped_release release;
    Eigen::Matrix<T, Eigen::Dynamic, 1> out(static_cast<Eigen::Index>(n));
    rng::normals<T>(k, out.data(), n);
    return out;
}

}  // namespace

void bind_rng(nb::module_& m) {
    m.def(
        "threefry2x32",
        [](nb::handle key, nb::handle ctr) {
            const char* fn = "threefry2x32";
            return key_array(rng::threefry2x32(key_like(fn, "key", key), key_like(fn, "ctr", ctr)));
        },
        nb::arg("key").none(), nb::arg("ctr").none(),
        "Threefry-2x32 (20 rounds) of the counter block ctr under key; both uint32 arrays (2,).");

    m.def(
        "prng_key",
        [](nb::handle seed) {
            return key_array(
                rng::key_from_seed(integer("prng_key", "seed", seed, true, ~std::uint64_t{0}, "[-2**63, 2**64)")));
        },
        nb::arg("seed").none(),
        "Key (high word, low word) of a seed in [-2**63, 2**64); negative seeds by two's complement.");

    m.def(
        "prng_split",
        [](nb::handle key, nb::handle n, nb::handle start) {
            const char* fn = "prng_split";
            const rng::Key k = key_like(fn, "key", key);
            const std::size_t count = count_arg(fn, n);
            const std::uint64_t first = integer(fn, "start", start, false, kMaxCount, "[0, 2**62]");
            // Written as a subtraction so that start + n is never computed. With start = 2**62 -
            // 10, n = 11 fails because 11 > 10, while n = 10 passes.
            if (count > kMaxCount - first)
                fail(fn, "start + n must be at most 2**62 (the split domain of a key), got start = " +
                             std::to_string(first) + " and n = " + std::to_string(count));
            nb::gil_scoped_release release;
            KeyRows out;
            try {
                // Only the resize sits in the try, so a failed allocation of n x 2 words becomes
                // an error that suggests splitting in blocks.
                out.resize(static_cast<Eigen::Index>(count), 2);
            } catch (const std::bad_alloc&) {
                fail_allocation(fn, "n = " + std::to_string(count) +
                                        " keys (8 bytes each) cannot be allocated; split them in blocks with start");
            }
            rng::split_keys(k, first, out.data(), count);
            return out;
        },
        nb::arg("key").none(), nb::arg("n").none(), nb::arg("start").none() = 0,
        "The n keys split(key, start .. start + n - 1) as a uint32 array (n, 2): rows start .. start + n - 1 "
        "of any longer split of key.");

    m.def(
        "prng_fold_in",
        [](nb::handle key, nb::handle d) {
            const char* fn = "prng_fold_in";
            const rng::Key k = key_like(fn, "key", key);
            // The bound 0xFFFFFFFF makes the cast to uint32 exact.
            const auto data = static_cast<std::uint32_t>(integer(fn, "d", d, false, 0xFFFFFFFFu, "[0, 2**32)"));
            return key_array(rng::fold_in(k, data));
        },
        nb::arg("key").none(), nb::arg("d").none(), "The key fold_in(key, d), d in [0, 2**32).");

    m.def(
        "prng_uniform",
        [](nb::handle key, nb::handle n) {
            const char* fn = "prng_uniform";
            const rng::Key k = key_like(fn, "key", key);
            const std::size_t count = count_arg(fn, n);
            // Parsing is done, so the GIL is released for the allocation and the draws.
            nb::gil_scoped_release release;
            Eigen::VectorXd out(static_cast<Eigen::Index>(count));
            rng::uniforms(k, out.data(), count);
            return out;
        },
        nb::arg("key").none(), nb::arg("n").none(), "The first n uniforms of key on (0, 1), float64.");

    m.def(
        "prng_normal",
        [](nb::handle key, nb::handle n, nb::handle dtype)
            -> std::variant<Eigen::VectorXd, Eigen::Matrix<float, Eigen::Dynamic, 1>> {
            const char* fn = "prng_normal";
            const rng::Key k = key_like(fn, "key", key);
            const std::size_t count = count_arg(fn, n);
            // The variant lets one binding return either a float32 or a float64 array, depending
            // on the parsed dtype.
            if (precision_arg(fn, dtype) == Precision::F32) return draw_normals<float>(k, count);
            return draw_normals<double>(k, count);
        },
        nb::arg("key").none(), nb::arg("n").none(), nb::arg("dtype").none() = "float64",
        "The first n standard normals of key: float64 by AS 241 of the 53-bit uniforms, float32 by the "
        "single-precision inverse normal of one 32-bit word per draw (two streams, see rng.hpp).");

    m.def(
        "norm_ppf",
        [](const Array& p) {
            const char* fn = "norm_ppf";
            const auto pv = vector(fn, "p", p, {}, Finite::skip);  // NaN: refused by the range check
            Eigen::VectorXd out(pv.size());
            rng::norm_ppf(pv.data(), out.data(), static_cast<std::size_t>(pv.size()));
            return out;
        },
        nb::arg("p"), nb::call_guard<nb::gil_scoped_release>(),
        "Inverse standard normal distribution function (AS 241) of a float64 vector with entries in [0, 1].");
}

}  // namespace kem::bindings
