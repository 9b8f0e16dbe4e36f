// Poverty and inequality indicators of one area: the seven built-ins of the EBP.
//
// For the N values y_1..y_N of an area (every one a real unit), poverty line z, and the
// ascending order y_(1) <= ... <= y_(N):
//
//   Mean        sum y / max(N, 1)
//   Median      (y_((n-1)/2 + 1) + y_(n/2 + 1)) / 2 with n = max(N, 1) (integer division):
//               the middle value, or the mean of the two middle ones; 0 for N = 0
//   Headcount   #{y < z} / max(N, 1)                    (strict: a unit on the line is not poor)
//   Gap         sum max(1 - y/z, 0) / max(N, 1)         (not capped at 1: y < 0 gives more)
//   Severity    sum max(1 - y/z, 0)^2 / max(N, 1)
//   Gini        2 sum_r r y_(r) / (N S) - (N + 1) / N   where S > N eps sum |y|, else 0; S = sum y
//   QSR         sum_{r > c80} y_(r) / B  where B > c20 eps sum_{r <= c20} |y_(r)|, else 0;
//               B = sum_{r <= c20} y_(r), c20 = floor(0.2 N), c80 = floor(0.8 N), computed as
//               N / 5 and 4N / 5 in integers (the exact truncation of 0.2 N and 0.8 N for every N)
//
// The two guards give 0 for an area whose total (Gini) or bottom-quintile total (QSR) is zero
// or negative, or zero within the rounding of its sum: eps is the double epsilon, and m eps
// sum |y| bounds the rounding error of a sum of m values. They are relative to the area's own
// values, so the same values in any unit get the same answer; for values that are all
// non-negative they read S > 0 and B > 0.
//
// For z > 0 the gap terms are (z - y)/z on the poor units, so the gap and the severity are
// accumulated as sum_{y<z} (z - y) and sum_{y<z} (z - y)^2 and divided by z (twice) once at
// the end: no division per unit and no cancellation. Callers refuse z <= 0 when the gap or
// the severity is asked for.
//
// Values are float or double (the template T); every sum is accumulated in double, over
// kLanes lanes (unit j goes to lane j mod kLanes, the lanes are added in order at the end), so
// a result depends only on the values and their order, never on the instruction set. The
// order statistics (median, Gini, QSR) share one sort of the area's values. An area without
// units gives 0.0 for every indicator. Inputs are finite (callers check or clean them).
//
// Use: evaluate_area() for one area's values in one call; the Monte Carlo engine feeds
// Moments::add() block by block as it generates and calls order_statistics() on its buffer.
#pragma once

#include "simd.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace kem::ebp {

using Index = std::ptrdiff_t;

// The built-ins, in the order of the module that exposes them.
enum class Indicator : int { Mean = 0, Median = 1, Headcount = 2, Gap = 3, Severity = 4, Gini = 5, Qsr = 6 };
inline constexpr int kNumIndicators = 7;

// One slot per built-in, indexed by its id; only the requested slots are meaningful.
using Values = std::array<double, kNumIndicators>;

// A set of built-ins, computed together in one pass (and one sort).
class IndicatorSet {
public:
    constexpr IndicatorSet() = default;
    constexpr explicit IndicatorSet(std::uint32_t bits) : bits_(bits & kAll) {}
    static constexpr IndicatorSet all() { return IndicatorSet(kAll); }

    constexpr IndicatorSet& add(Indicator i) {
        bits_ |= bit(i);
        return *this;
    }
    constexpr bool has(Indicator i) const { return (bits_ & bit(i)) != 0; }
    constexpr bool empty() const { return bits_ == 0; }
    constexpr std::uint32_t bits() const { return bits_; }

    // Mean, headcount, gap, severity: one streaming pass.
    constexpr bool needs_moments() const { return (bits_ & kMoments) != 0; }
    // Median, Gini, QSR: one sort.
    constexpr bool needs_order() const { return (bits_ & kOrder) != 0; }
    // Headcount, gap, severity read the poverty line; gap and severity divide by it.
    constexpr bool needs_line() const { return (bits_ & kLine) != 0; }
    constexpr bool needs_positive_line() const { return (bits_ & kPositiveLine) != 0; }

    static constexpr std::uint32_t bit(Indicator i) { return std::uint32_t{1} << static_cast<int>(i); }

private:
    static constexpr std::uint32_t kAll = (1u << kNumIndicators) - 1u;
    static constexpr std::uint32_t kMoments =
        (1u << 0) | (1u << 2) | (1u << 3) | (1u << 4);  // mean, headcount, gap, severity
    static constexpr std::uint32_t kOrder = (1u << 1) | (1u << 5) | (1u << 6);  // median, gini, qsr
    static constexpr std::uint32_t kLine = (1u << 2) | (1u << 3) | (1u << 4);
    static constexpr std::uint32_t kPositiveLine = (1u << 3) | (1u << 4);
    std::uint32_t bits_ = 0;
};

// Streaming sums of mean, headcount, gap and severity over one area, lane by lane.
// add() takes the values in unit order; every call but the last must pass a multiple of kLanes
// values, so that unit j always lands in lane j mod kLanes.
#if KEM_VECTOR_EXT
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // vectors only inside always-inlined code
#endif
struct Moments {
    static constexpr int L = simd::kLanes;
#if KEM_VECTOR_EXT
    // Lanes 0-7 in element 0, lanes 8-15 in element 1.
    simd::f64x8 sum[2], poor[2], gap[2], gap2[2];

    void reset() {
        for (int h = 0; h < 2; ++h) sum[h] = poor[h] = gap[h] = gap2[h] = simd::f64x8{};
    }

    template <class T>
    KEM_ALWAYS_INLINE void add(const T* y, Index n, double z) {
        const Index full = n - n % L;
        const simd::f64x8 zv = z - simd::f64x8{};
        const simd::f64x8 one = 1.0 - simd::f64x8{};
        simd::f64x8 s0 = sum[0], s1 = sum[1], p0 = poor[0], p1 = poor[1];
        simd::f64x8 g0 = gap[0], g1 = gap[1], q0 = gap2[0], q1 = gap2[1];
        for (Index c = 0; c < full; c += L) {
            const simd::f64x8 v0 = simd::load8(y + c), v1 = simd::load8(y + c + 8);
            const simd::i64x8 m0 = v0 < zv, m1 = v1 < zv;
            const simd::f64x8 d0 = simd::keep(zv - v0, m0), d1 = simd::keep(zv - v1, m1);
            s0 += v0;
            s1 += v1;
            p0 += simd::keep(one, m0);
            p1 += simd::keep(one, m1);
            g0 += d0;
            g1 += d1;
            q0 += d0 * d0;
            q1 += d1 * d1;
        }
        sum[0] = s0, sum[1] = s1, poor[0] = p0, poor[1] = p1;
        gap[0] = g0, gap[1] = g1, gap2[0] = q0, gap2[1] = q1;
        for (Index l = 0; l < n - full; ++l) add_one(static_cast<int>(l), static_cast<double>(y[full + l]), z);
    }

    KEM_ALWAYS_INLINE void add_one(int l, double v, double z) {
        const bool is_poor = v < z;
        const double d = is_poor ? z - v : 0.0;
        sum[l / 8][l % 8] += v;
        poor[l / 8][l % 8] += is_poor ? 1.0 : 0.0;
        gap[l / 8][l % 8] += d;
        gap2[l / 8][l % 8] += d * d;
    }

    double lane_total(const simd::f64x8* a) const {
        double t = 0.0;
        for (int l = 0; l < L; ++l) t += a[l / 8][l % 8];
        return t;
    }
#else
    double sum[L], poor[L], gap[L], gap2[L];

    void reset() {
        for (int l = 0; l < L; ++l) sum[l] = poor[l] = gap[l] = gap2[l] = 0.0;
    }

    template <class T>
    void add(const T* y, Index n, double z) {
        for (Index j = 0; j < n; ++j) {
            const int l = static_cast<int>(j % L);
            const double v = static_cast<double>(y[j]);
            const bool is_poor = v < z;
            const double d = is_poor ? z - v : 0.0;
            sum[l] += v;
            poor[l] += is_poor ? 1.0 : 0.0;
            gap[l] += d;
            gap2[l] += d * d;
        }
    }

    double lane_total(const double* a) const {
        double t = 0.0;
        for (int l = 0; l < L; ++l) t += a[l];
        return t;
    }
#endif

    // The requested moment indicators of an area of N units into out.
    void finish(Index N, double z, IndicatorSet set, Values& out) const {
        const double s = lane_total(sum), p = lane_total(poor), g = lane_total(gap), g2 = lane_total(gap2);
        const double n = N > 0 ? static_cast<double>(N) : 1.0;
        if (set.has(Indicator::Mean)) out[0] = s / n;
        if (set.has(Indicator::Headcount)) out[2] = p / n;
        if (set.has(Indicator::Gap)) out[3] = g / z / n;
        if (set.has(Indicator::Severity)) out[4] = g2 / z / z / n;
    }
};
#if KEM_VECTOR_EXT
#pragma GCC diagnostic pop
#endif

namespace detail {

// Order-preserving map of a float or double to an unsigned integer of its width: flip every
// bit of a negative number, only the sign bit of a non-negative one.
template <class T>
using KeyOf = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

template <class T>
KEM_ALWAYS_INLINE KeyOf<T> to_key(T x) {
    using K = KeyOf<T>;
    const K b = std::bit_cast<K>(x);
    const K sign = K{1} << (8 * sizeof(T) - 1);
    return (b & sign) ? ~b : (b | sign);
}

template <class T>
KEM_ALWAYS_INLINE T from_key(KeyOf<T> k) {
    using K = KeyOf<T>;
    const K sign = K{1} << (8 * sizeof(T) - 1);
    return std::bit_cast<T>((k & sign) ? (k ^ sign) : ~k);
}

}  // namespace detail

// Buffers of the sort, reused from area to area and draw to draw (no allocation once grown).
template <class T>
struct OrderScratch {
    std::vector<detail::KeyOf<T>> keys, tmp;
    std::vector<std::uint32_t> hist;
};

namespace detail {

// Keys of y into a, with their minimum and maximum.
template <class T>
KEM_ALWAYS_INLINE void keys_of(const T* y, Index n, KeyOf<T>* a, KeyOf<T>& lo, KeyOf<T>& hi) {
    using K = KeyOf<T>;
    K mn = ~K{0}, mx = 0;
    for (Index i = 0; i < n; ++i) {
        const K k = to_key(y[i]);
        a[i] = k;
        mn = k < mn ? k : mn;
        mx = k > mx ? k : mx;
    }
    lo = mn;
    hi = mx;
}

// Small areas: distribute the keys over n buckets by linear interpolation between their
// minimum and maximum (one counting pass, one scatter), then finish with insertion sort, which
// moves each key only past the few others of its bucket. Should the keys crowd into a few
// buckets (insertion work beyond 8 moves per key), std::sort finishes instead. The result is
// the sorted sequence either way.
template <class T>
void bucket_sort(T* y, Index n, OrderScratch<T>& s) {
    using K = KeyOf<T>;
    s.keys.resize(static_cast<std::size_t>(n));
    s.tmp.resize(static_cast<std::size_t>(n));
    K* a = s.keys.data();
    K* b = s.tmp.data();
    K lo, hi;
    keys_of(y, n, a, lo, hi);
    if (lo == hi) return;  // all equal
    // bucket(k) = floor((k - lo) (n - 1/2) / (hi - lo)), in [0, n - 1].
    const double scale = (static_cast<double>(n) - 0.5) / static_cast<double>(hi - lo);
    s.hist.assign(static_cast<std::size_t>(2 * n + 1), 0u);
    std::uint32_t* bucket = s.hist.data();
    std::uint32_t* start = bucket + n;
    for (Index i = 0; i < n; ++i)
        bucket[i] = static_cast<std::uint32_t>(static_cast<double>(a[i] - lo) * scale);
    for (Index i = 0; i < n; ++i) ++start[bucket[i] + 1];
    for (Index i = 0; i < n; ++i) start[i + 1] += start[i];
    for (Index i = 0; i < n; ++i) b[start[bucket[i]]++] = a[i];
    Index budget = 8 * n;
    for (Index i = 1; i < n; ++i) {
        const K k = b[i];
        Index j = i;
        while (j > 0 && b[j - 1] > k) {
            b[j] = b[j - 1];
            --j;
        }
        b[j] = k;
        budget -= i - j;
        if (budget < 0) {
            std::sort(b + i + 1, b + n);
            std::inplace_merge(b, b + i + 1, b + n);
            break;
        }
    }
    for (Index i = 0; i < n; ++i) y[i] = from_key<T>(b[i]);
}

// Larger areas: least-significant-digit radix sort of the keys less their minimum; the range
// max - min decides the number of digits (at most 11 bits each, equal widths), so a typical
// area (values over a few binary orders of magnitude) needs three passes over narrow digits.
template <class T>
void radix_sort(T* y, Index n, OrderScratch<T>& s) {
    using K = KeyOf<T>;
    s.keys.resize(static_cast<std::size_t>(n));
    s.tmp.resize(static_cast<std::size_t>(n));
    K* a = s.keys.data();
    K* b = s.tmp.data();
    K lo, hi;
    keys_of(y, n, a, lo, hi);
    const K range = hi - lo;
    if (range == 0) return;  // all equal
    const int bits = static_cast<int>(std::bit_width(range));
    const int passes = (bits + 10) / 11;
    const int width = (bits + passes - 1) / passes;
    const std::uint32_t radix = std::uint32_t{1} << width;
    const K mask = static_cast<K>(radix - 1);
    s.hist.assign(static_cast<std::size_t>(passes) * radix, 0u);
    std::uint32_t* h = s.hist.data();
    for (Index i = 0; i < n; ++i) {
        const K k = a[i] - lo;
        a[i] = k;
        for (int d = 0; d < passes; ++d) ++h[d * radix + static_cast<std::uint32_t>((k >> (d * width)) & mask)];
    }
    for (int d = 0; d < passes; ++d) {
        std::uint32_t* hd = h + d * radix;
        const int shift = d * width;
        // All keys share this digit: the pass would not move anything.
        if (hd[(a[0] >> shift) & mask] == static_cast<std::uint32_t>(n)) continue;
        std::uint32_t pos = 0;
        for (std::uint32_t r = 0; r < radix; ++r) {
            const std::uint32_t c = hd[r];
            hd[r] = pos;
            pos += c;
        }
        for (Index i = 0; i < n; ++i) {
            const K k = a[i];
            b[hd[(k >> shift) & mask]++] = k;
        }
        std::swap(a, b);
    }
    for (Index i = 0; i < n; ++i) y[i] = from_key<T>(a[i] + lo);
}

}  // namespace detail

// Ascending sort of y[0..n) in place, on the order-preserving integer keys: insertion sort up
// to 16 values, bucket sort up to 400, radix sort beyond (std::sort's comparisons mispredict
// on fresh random values). The sorted sequence is unique, so the method cannot change a result.
template <class T>
void sort_values(T* y, Index n, OrderScratch<T>& s) {
    if (n <= 16)
        std::sort(y, y + n);
    else if (n <= 400)
        detail::bucket_sort(y, n, s);
    else
        detail::radix_sort(y, n, s);
}

// Median, Gini and QSR of the n values y (sorted ascending by the caller) into out.
template <class T>
KEM_ALWAYS_INLINE void order_statistics_sorted(const T* y, Index n, IndicatorSet set, Values& out) {
    if (set.has(Indicator::Median)) {
        if (n > 0) {
            const Index m = n;  // max(N, 1) = N here
            out[1] = 0.5 * (static_cast<double>(y[(m - 1) / 2]) + static_cast<double>(y[m / 2]));
        } else {
            out[1] = 0.0;
        }
    }
    if (!set.has(Indicator::Gini) && !set.has(Indicator::Qsr)) return;
    constexpr int L = simd::kLanes;
    constexpr double kEps = std::numeric_limits<double>::epsilon();
    const double N = static_cast<double>(n);
    // sum |y| of the m smallest values, whose sum is `sum`: the values are sorted, so the
    // negative ones among them come first, and sum |y| is the sum less twice theirs.
    auto abs_sum = [&](Index m, double sum) {
        double negative = 0.0;
        for (Index i = 0; i < m && y[i] < T(0); ++i) negative += static_cast<double>(y[i]);
        return sum - 2.0 * negative;
    };
    if (set.has(Indicator::Gini)) {
        // W = sum_r r y_(r), S = sum y, over lanes; r = i + 1.
        alignas(64) double w[L] = {}, s[L] = {};
        const Index full = n - n % L;
        for (Index c = 0; c < full; c += L) {
            KEM_LANE_LOOP
            for (int l = 0; l < L; ++l) {
                const double v = static_cast<double>(y[c + l]);
                w[l] += static_cast<double>(c + l + 1) * v;
                s[l] += v;
            }
        }
        for (Index l = 0; l < n - full; ++l) {
            const double v = static_cast<double>(y[full + l]);
            w[l] += static_cast<double>(full + l + 1) * v;
            s[l] += v;
        }
        double W = 0.0, S = 0.0;
        for (int l = 0; l < L; ++l) {
            W += w[l];
            S += s[l];
        }
        const double den = N * S;
        out[5] = (S > 0.0 && S > N * kEps * abs_sum(n, S)) ? (2.0 * W) / den - (N + 1.0) / N : 0.0;
    }
    if (set.has(Indicator::Qsr)) {
        const Index c20 = n / 5;
        const Index c80 = (4 * n) / 5;
        auto lane_sum = [&](Index lo, Index hi) {  // sum of y[lo..hi) over lanes
            alignas(64) double s[L] = {};
            const Index len = hi - lo;
            const Index full = len - len % L;
            for (Index c = 0; c < full; c += L) {
                KEM_LANE_LOOP
                for (int l = 0; l < L; ++l) s[l] += static_cast<double>(y[lo + c + l]);
            }
            for (Index l = 0; l < len - full; ++l) s[l] += static_cast<double>(y[lo + full + l]);
            double t = 0.0;
            for (int l = 0; l < L; ++l) t += s[l];
            return t;
        };
        const double bottom = lane_sum(0, c20);
        const double top = lane_sum(c80, n);
        const bool positive = bottom > 0.0 && bottom > static_cast<double>(c20) * kEps * abs_sum(c20, bottom);
        out[6] = positive ? top / bottom : 0.0;
    }
}

// Sorts buf[0..n) (a scratch copy of the area's values) and evaluates the order statistics.
template <class T>
void order_statistics(T* buf, Index n, IndicatorSet set, OrderScratch<T>& scratch, Values& out) {
    sort_values(buf, n, scratch);
    order_statistics_sorted(buf, n, set, out);
}

// Scratch of evaluate_area: the copy that is sorted and the sort's own buffers.
template <class T>
struct AreaScratch {
    std::vector<T> values;
    OrderScratch<T> order;
};

// Every indicator of `set` for the n values y of one area into out[id] (the other slots are
// left alone). z is the poverty line (read only when the set needs it). One streaming pass
// and, for median, Gini or QSR, one sort of a copy in scratch.
template <class T>
void evaluate_area(const T* y, Index n, IndicatorSet set, double z, AreaScratch<T>& scratch, Values& out) {
    if (set.needs_moments()) {
        Moments m;
        m.reset();
        m.add(y, n, z);
        m.finish(n, z, set, out);
    }
    if (set.needs_order()) {
        scratch.values.assign(y, y + n);
        order_statistics(scratch.values.data(), n, set, scratch.order, out);
    }
}

}  // namespace kem::ebp
