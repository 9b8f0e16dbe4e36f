// Shared vocabulary of the numerical core: Eigen types, the fitting method, the key-row type
// and the one way kernels report a fault (and a buffer they cannot allocate). No Python types here: the array boundary (shapes,
// dtypes, finiteness, index ranges and the parsing of option texts) is
// cpp/bindings/args.hpp, and threads are in parallel.hpp.
#pragma once

#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace kem {

using Index = Eigen::Index;
using Vec = Eigen::VectorXd;
using Mat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ColMat = Eigen::MatrixXd;
using IVec = Eigen::Matrix<std::int64_t, Eigen::Dynamic, 1>;
// Random keys, one (two-word) key per row; see rng.hpp.
using KeyRows = Eigen::Matrix<std::uint32_t, Eigen::Dynamic, 2, Eigen::RowMajor>;

// Variance components by restricted or full maximum likelihood (Fay-Herriot and nested-error
// fits alike). Parsed from its text in one place, bindings/args.hpp.
enum class Method { REML, ML };

// A fault in the arguments of kernel `fn`: std::invalid_argument("fn: what is wrong"), which
// the bindings turn into ValueError. Kernels use it for what only they can check (domains of
// values such as D >= 0, and quantities derived from the inputs); shapes and finiteness of the
// inputs are checked at the boundary before a kernel runs.
[[noreturn]] inline void fail(const std::string& fn, const std::string& what) {
    throw std::invalid_argument(fn + ": " + what);
}

// A buffer that a request needs cannot be allocated: std::bad_alloc carrying "fn: what" (name
// the argument that sized it), which the bindings turn into MemoryError with that message.
class AllocationError : public std::bad_alloc {
public:
    explicit AllocationError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

[[noreturn]] inline void fail_allocation(const std::string& fn, const std::string& what) {
    throw AllocationError(fn + ": " + what);
}

// For quantities derived inside a kernel (residuals, transforms, sizes computed from several
// inputs): the boundary cannot see them, so the kernel checks them with these.
template <class Derived>
void require_finite(const std::string& fn, const char* name, const Eigen::DenseBase<Derived>& a) {
    if (!a.derived().allFinite()) fail(fn, std::string(name) + " contains NaN or infinite values");
}

inline void require_finite(const std::string& fn, const char* name, double v) {
    if (!std::isfinite(v)) fail(fn, std::string(name) + " must be finite");
}

inline void require_size(const std::string& fn, const char* name, Index got, Index want, const char* against) {
    if (got != want)
        fail(fn, std::string(name) + " has " + std::to_string(got) + " entries but " + against + " has " +
                     std::to_string(want));
}

}  // namespace kem
