// Box-Cox transformation family of the unit-level Empirical Best Predictor.
//
//   forward:   z = (y^l - 1) / l           (z = log y when |l| < 1e-4)
//   inverse:   y = (l z + 1)^(1/l)         (y = exp z when |l| < 1e-4; NaN where l z + 1 <= 0)
//   log-Jacobian of the forward map over a sample: (l - 1) * sum log y
//
// The outcome is floored at 1e-6 in the forward map and the Jacobian, so that a zero or
// negative income gives a finite (very negative) transformed value instead of NaN. A caller that
// has refused non-positive outcomes maps without the floor (forward_positive): there the floor
// would only replace genuine values below 1e-6, an outcome in small units, by 1e-6. Lambda of
// absolute value below 1e-6 is replaced by +1e-6 where it divides, which only keeps the branch
// not taken free of a division by zero: wherever the power formula is used, |l| >= 1e-4.
//
// Templated on the scalar: double for the fits, float inside the Monte Carlo simulation. The
// constants take the precision of the scalar. Element-wise maps pass NaN through unchanged
// (the floor is written so that max(NaN, 1e-6) stays NaN); callers decide what to do with
// non-finite values.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

namespace kem::boxcox {

inline constexpr double kOutcomeFloor = 1e-6;  // floor of y in the forward map
inline constexpr double kLambdaFloor = 1e-6;   // |l| below this divides by +1e-6 instead
inline constexpr double kZeroBand = 1e-4;      // |l| below this is the logarithmic limit

// The transformation kinds an outcome may have gone through ("boxcox", "log", "none"; the text
// is parsed at the boundary).
enum class Kind { BoxCox, Log, None };

// One lambda with its derived quantities, so a loop over elements does no per-element
// branching on lambda.
template <class T>
struct Transform {
    T lmbda;
    T lmbda_safe;  // divisor: +1e-6 where |l| < 1e-6
    bool is_zero;  // |l| < 1e-4: logarithm / exponential

    explicit Transform(T l)
        : lmbda(l),
          lmbda_safe(std::abs(l) < T(kLambdaFloor) ? T(kLambdaFloor) : l),
          is_zero(std::abs(l) < T(kZeroBand)) {}

    // max(y, 1e-6) that keeps NaN: the comparison is false for NaN, which is returned.
    static T floor(T y) { return y < T(kOutcomeFloor) ? T(kOutcomeFloor) : y; }

    T forward(T y) const { return forward_positive(floor(y)); }

    // The map itself, for y > 0 (0 gives -inf or -1/l, a negative y NaN or a real power).
    T forward_positive(T y) const {
        // The power takes the raw lambda; only the divisor is guarded.
        return is_zero ? std::log(y) : (std::pow(y, lmbda) - T(1)) / lmbda_safe;
    }

    T inverse(T z) const {
        if (is_zero) return std::exp(z);
        const T inner = lmbda_safe * z + T(1);
        // A base of 0 or below has no real power of 1/l in general: NaN, also at exactly 0.
        return inner > T(0) ? std::pow(inner, T(1) / lmbda_safe)
                            : std::numeric_limits<T>::quiet_NaN();
    }
};

template <class T>
void forward(const T* y, T* out, std::ptrdiff_t n, T lmbda) {
    const Transform<T> t(lmbda);
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = t.forward(y[i]);
}

// The forward map without the floor, for an outcome the caller has checked to be positive.
template <class T>
void forward_positive(const T* y, T* out, std::ptrdiff_t n, T lmbda) {
    const Transform<T> t(lmbda);
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = t.forward_positive(y[i]);
}

template <class T>
void inverse(const T* z, T* out, std::ptrdiff_t n, T lmbda) {
    const Transform<T> t(lmbda);
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = t.inverse(z[i]);
}

// Back to the outcome scale from whichever transformation was applied. lambda is read only
// for Kind::BoxCox.
template <class T>
void inverse_transform(const T* z, T* out, std::ptrdiff_t n, T lmbda, Kind kind) {
    switch (kind) {
        case Kind::BoxCox:
            inverse(z, out, n, lmbda);
            break;
        case Kind::Log:
            for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = std::exp(z[i]);
            break;
        case Kind::None:
            for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = z[i];
            break;
    }
}

// (l - 1) * sum_i log max(y_i, 1e-6): the log-Jacobian of the forward map, with the raw lambda
// (the derivative of the transform is y^(l-1) for every l, the logarithm included). The
// logarithms are taken and summed in double in both precisions: a single-precision running sum
// of a million terms loses whole units (1e7 terms of log 3 would sum to 1.022e7, not 1.0986e7),
// and the profile likelihood compares such sums between lambdas.
template <class T>
T log_jacobian(const T* y, std::ptrdiff_t n, T lmbda) {
    double s = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) s += std::log(static_cast<double>(Transform<T>::floor(y[i])));
    return static_cast<T>((static_cast<double>(lmbda) - 1.0) * s);
}

}  // namespace kem::boxcox
