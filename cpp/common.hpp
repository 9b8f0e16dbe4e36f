// Shared vocabulary of the numerical core: Eigen types and the checks that kernels run on
// their arguments. No Python types here (the array boundary is cpp/bindings/args.hpp; threads
// are in parallel.hpp).
#pragma once

#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kem {

using Index = Eigen::Index;
using Vec = Eigen::VectorXd;
using Mat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ColMat = Eigen::MatrixXd;
using IVec = Eigen::Matrix<std::int64_t, Eigen::Dynamic, 1>;
// Random keys, one (two-word) key per row; see rng.hpp.
using KeyRows = Eigen::Matrix<std::uint32_t, Eigen::Dynamic, 2, Eigen::RowMajor>;

// Boundary checks. Every kernel entry validates its inputs once with these and throws
// std::invalid_argument ("fn: what is wrong"), which the bindings turn into ValueError.
[[noreturn]] inline void fail(const std::string& fn, const std::string& what) {
    throw std::invalid_argument(fn + ": " + what);
}

template <class Derived>
void require_finite(const std::string& fn, const char* name, const Eigen::DenseBase<Derived>& a) {
    if (!a.derived().allFinite()) fail(fn, std::string(name) + " contains NaN or infinite values");
}

inline void require_size(const std::string& fn, const char* name, Index got, Index want,
                         const char* against) {
    if (got != want)
        fail(fn, std::string(name) + " has " + std::to_string(got) + " entries but " + against +
                     " has " + std::to_string(want));
}

inline void require_finite(const std::string& fn, const char* name, double v) {
    if (!std::isfinite(v)) fail(fn, std::string(name) + " must be finite");
}

}  // namespace kem
