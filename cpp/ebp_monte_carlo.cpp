#include "ebp_monte_carlo.hpp"

#include "common.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <type_traits>

#if defined(__GNUC__)
// The 64-byte vectors of simd.hpp stay inside always-inlined code; no call passes one, so
// GCC's note about their calling convention under AVX-512 does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace kem::ebp {

namespace {

constexpr int L = simd::kLanes;
// Slots generated per block: the words, the draws and the outcomes of a block stay in L1.
constexpr Index kBlock = 256;
// Draws whose keys, effects and indicator values a Workspace holds at once.
constexpr std::int64_t kDrawBlock = 256;
// Per-draw values of the areas cut into blocks of draws held at once (draw_window()).
constexpr std::size_t kHeldBytes = std::size_t{32} << 20;
std::atomic<std::size_t> g_held_bytes{kHeldBytes};
// Seconds of work between two polls of a driver (DrawWindows), and the work (cost units: units
// + 64 per area and draw) a thread is assumed to do per second when the first window is sized:
// about what it does with every indicator on small areas, so a first window seldom runs long.
constexpr double kPollSeconds = 0.1;
constexpr double kCostPerSecond = 2.0e8;
std::atomic<double> g_poll_seconds{kPollSeconds};

// Slots are generated in groups of kGroup (16 Threefry blocks, two vectors of draws): the
// vectorised loops then never fall into a scalar remainder. Slots beyond an area's units are
// computed and ignored.
constexpr Index kGroup = 2 * L;
Index round_up(Index n) { return (n + kGroup - 1) / kGroup * kGroup; }

// The back-transformation actually run: identity, exponential (log, and Box-Cox inside the
// logarithmic band |lambda| < 1e-4) or the Box-Cox power.
enum TKind : int { kIdentity = 0, kExp = 1, kPower = 2 };

struct Gen {
    float se = 0.0f;  // s_e in single precision
    int kind = kIdentity;
    double lam = 1.0;      // lambda_safe
    double inv_lam = 1.0;  // 1 / lambda_safe
    double shift = 0.0;
};

Gen make_gen(const Model& m) {
    Gen g;
    g.se = static_cast<float>(m.sigma_e);
    g.shift = m.shift;
    switch (m.kind) {
        case boxcox::Kind::None:
            g.kind = kIdentity;
            break;
        case boxcox::Kind::Log:
            g.kind = kExp;
            break;
        case boxcox::Kind::BoxCox: {
            const boxcox::Transform<double> t(m.lmbda);
            g.kind = t.is_zero ? kExp : kPower;
            g.lam = t.lmbda_safe;
            g.inv_lam = 1.0 / t.lmbda_safe;
            break;
        }
    }
    return g;
}

KEM_ALWAYS_INLINE bool finite_f32(float x) {
    return (std::bit_cast<std::uint32_t>(x) & 0x7f800000u) != 0x7f800000u;
}

// T^-1(y*) - shift in double from the float y*, rounded once; 0 where not finite.
//   identity: y* - shift;  exponential: e^y* - shift;
//   power:    (l y* + 1)^(1/l) - shift = e^(log(l y* + 1) / l) - shift, undefined (0) where
//             l y* + 1 <= 0.
// The exponent is clamped to +-700 (e^700 rounds to float infinity, e^-700 to 0) so that the
// exponential never leaves its domain; NaN never reaches it (ok is false then).
template <int K>
KEM_ALWAYS_INLINE float transform_value(float ys, const Gen& g) {
    const double x = static_cast<double>(ys);
    double v;
    bool ok;
    if constexpr (K == kIdentity) {
        v = x;
        ok = true;
    } else if constexpr (K == kExp) {
        ok = x == x;
        double t = x > -700.0 ? x : -700.0;
        t = t < 700.0 ? t : 700.0;
        v = simd::exp_f64(t);
    } else {
        const double inner = g.lam * x + 1.0;
        ok = inner > 0.0;
        const double base = ok ? inner : 1.0;
        double t = simd::log_f64(base) * g.inv_lam;
        t = t > -700.0 ? t : -700.0;
        t = t < 700.0 ? t : 700.0;
        v = simd::exp_f64(t);
    }
    const float r = static_cast<float>(v - g.shift);
    return (ok && finite_f32(r)) ? r : 0.0f;
}

// Outcomes of slots j0 .. j0 + nr - 1 (nr a multiple of the lanes, at most kBlock) of one area
// and draw: unit-error words of key a2, y* = (mu + u) + s_e w, back-transformed.
template <int K>
KEM_ALWAYS_INLINE void gen_block(const rng::Key& a2, std::uint64_t j0, Index nr, const float* mu, float u,
                                 const Gen& g, float* out) {
    alignas(64) std::uint32_t w[kBlock];
    alignas(64) float z[kBlock];
    rng::draw_words(a2, j0, w, static_cast<std::size_t>(nr));
    rng::normals_from_words(w, z, static_cast<std::size_t>(nr));
    for (Index i = 0; i < nr; ++i) {
        const float ys = (mu[i] + u) + g.se * z[i];
        out[i] = transform_value<K>(ys, g);
    }
}

KEM_ALWAYS_INLINE void gen_block_any(const rng::Key& a2, std::uint64_t j0, Index nr, const float* mu, float u,
                                     const Gen& g, float* out) {
    switch (g.kind) {
        case kIdentity:
            gen_block<kIdentity>(a2, j0, nr, mu, u, g, out);
            break;
        case kExp:
            gen_block<kExp>(a2, j0, nr, mu, u, g, out);
            break;
        default:
            gen_block<kPower>(a2, j0, nr, mu, u, g, out);
            break;
    }
}

// Per-draw inputs of one area for draws d0 .. d0 + nd - 1, vectorised over the draws: the keys
// of draw d (DrawKeys: k_d = split(key, d), k1_d = split(k_d, 0), k2_d = split(k_d, 1)), then
// a2 = split(k2_d, g) and the area effect u = u0 + z sc with z = normal<float>(split(k1_d, g), 0).
KEM_SIMD_CLONES void area_draw_inputs(std::uint32_t key0, std::uint32_t key1, std::int64_t d0, std::int64_t nd,
                                      std::uint64_t g, float u0, float sc, std::uint32_t* a2, float* u) {
    const std::uint64_t cs = rng::detail::kSplit | g;
    const std::uint32_t c_hi = static_cast<std::uint32_t>(cs >> 32);
    const std::uint32_t c_lo = static_cast<std::uint32_t>(cs);
    const std::uint32_t s_hi = static_cast<std::uint32_t>(rng::detail::kSplit >> 32);  // split 0 and 1
    for (std::int64_t i = 0; i < nd; ++i) {
        const std::uint64_t cd = rng::detail::kSplit | static_cast<std::uint64_t>(d0 + i);
        std::uint32_t kd0 = static_cast<std::uint32_t>(cd >> 32), kd1 = static_cast<std::uint32_t>(cd);
        rng::threefry2x32_words(key0, key1, kd0, kd1);  // k_d
        std::uint32_t k10 = s_hi, k11 = 0;  // k1_d
        rng::threefry2x32_words(kd0, kd1, k10, k11);
        std::uint32_t k20 = s_hi, k21 = 1;  // k2_d
        rng::threefry2x32_words(kd0, kd1, k20, k21);
        std::uint32_t a0 = c_hi, a1 = c_lo;  // a1 = split(k1_d, g)
        rng::threefry2x32_words(k10, k11, a0, a1);
        std::uint32_t w0 = 0, w1 = 0;  // block 0 of the draws of a1: word 0 is normal 0
        rng::threefry2x32_words(a0, a1, w0, w1);
        const float z = rng::normal_from_word(w0);
        u[i] = u0 + z * sc;
        std::uint32_t b0 = c_hi, b1 = c_lo;  // a2 = split(k2_d, g)
        rng::threefry2x32_words(k20, k21, b0, b1);
        a2[2 * i] = b0;
        a2[2 * i + 1] = b1;
    }
}

// One area's draws: mu (round_up(n) entries, zero beyond n), per-draw keys and effects.
struct AreaRun {
    const float* mu = nullptr;
    Index n = 0;
    const std::uint32_t* a2 = nullptr;
    const float* u = nullptr;
    Gen gen;
    double z = 0.0;
    IndicatorSet set;
    float* values = nullptr;  // round_up(n) floats, when the set needs the order
    OrderScratch<float>* order = nullptr;
};

// Indicator values of each of nd draws into per_draw (nd rows of kNumIndicators).
KEM_SIMD_CLONES void run_area_draws(const AreaRun& r, std::int64_t nd, double* per_draw) {
    const bool moments = r.set.needs_moments();
    const bool order = r.set.needs_order();
    alignas(64) float yb[kBlock];
    for (std::int64_t d = 0; d < nd; ++d) {
        const rng::Key a2{r.a2[2 * d], r.a2[2 * d + 1]};
        const float u = r.u[d];
        Moments mo;
        mo.reset();
        for (Index j0 = 0; j0 < r.n; j0 += kBlock) {
            const Index nv = std::min(kBlock, r.n - j0);
            float* dst = order ? r.values + j0 : yb;
            gen_block_any(a2, static_cast<std::uint64_t>(j0), round_up(nv), r.mu + j0, u, r.gen, dst);
            if (moments) mo.add(dst, nv, r.z);
        }
        Values v{};
        if (moments) mo.finish(r.n, r.z, r.set, v);
        if (order) order_statistics(r.values, r.n, r.set, *r.order, v);
        std::copy(v.begin(), v.end(), per_draw + kNumIndicators * d);
    }
}

// `width` outcomes of each of nd draws of one area (mu: round_up(width) entries) into
// out + d * stride.
KEM_SIMD_CLONES void gen_area_values(const float* mu, Index width, const std::uint32_t* a2, const float* u,
                                     std::int64_t nd, const Gen& g, float* out, Index stride) {
    alignas(64) float yb[kBlock];
    for (std::int64_t d = 0; d < nd; ++d) {
        const rng::Key key{a2[2 * d], a2[2 * d + 1]};
        float* row = out + d * stride;
        for (Index j0 = 0; j0 < width; j0 += kBlock) {
            const Index nv = std::min(kBlock, width - j0);
            gen_block_any(key, static_cast<std::uint64_t>(j0), round_up(nv), mu + j0, u[d], g, yb);
            std::copy(yb, yb + nv, row + j0);
        }
    }
}

// mu_j = x_j' beta (double, rounded once) for n rows, zero after them up to len.
void fill_mu_into(const double* X, Index n, Index p, const double* beta, Index len, float* mu) {
    for (Index j = 0; j < n; ++j) {
        const double* x = X + j * p;
        double acc = 0.0;
        for (Index k = 0; k < p; ++k) acc += x[k] * beta[k];
        mu[j] = static_cast<float>(acc);
    }
    std::fill(mu + n, mu + len, 0.0f);
}

// The same into a growing buffer, zero up to round_up(width).
void fill_mu(const double* X, Index n, Index p, const double* beta, Index width, std::vector<float>& mu) {
    const Index len = round_up(std::max(n, width));
    if (static_cast<Index>(mu.size()) < len) mu.resize(static_cast<std::size_t>(len));
    fill_mu_into(X, n, p, beta, len, mu.data());
}

// sqrt(s_u^2 (1 - gamma)): the standard deviation of the area effect given the sample.
float conditional_scale(const Model& m, double gamma) {
    return static_cast<float>(std::sqrt(m.sigma_u * m.sigma_u * (1.0 - gamma)));
}

// Effects and keys of draws d0 .. d1 - 1 (at most kDrawBlock) of area a into the workspace.
void prepare_draws(const Model& m, const AreaInput& a, const DrawKeys& dk, std::int64_t d0, std::int64_t d1,
                   Workspace& ws) {
    const std::int64_t nd = d1 - d0;
    if (static_cast<std::int64_t>(ws.u.size()) < nd) {
        ws.u.resize(static_cast<std::size_t>(nd));
        ws.a2.resize(static_cast<std::size_t>(2 * nd));
    }
    area_draw_inputs(dk.key[0], dk.key[1], d0, nd, a.g, static_cast<float>(a.u_eblup),
                     conditional_scale(m, a.gamma), ws.a2.data(), ws.u.data());
}

std::string str(std::int64_t v) { return std::to_string(v); }

// The poverty line in the precision of float values: y < z then compares as in float.
double line_f32(double z) { return static_cast<double>(static_cast<float>(z)); }

}  // namespace

DrawKeys DrawKeys::make(const rng::Key& key, std::int64_t n_mc) {
    if (n_mc < 0 || static_cast<std::uint64_t>(n_mc) > rng::detail::kIndexLimit)
        throw std::invalid_argument("DrawKeys: n_mc must lie in [0, 2^62] (the split domain of a key), got " +
                                    str(n_mc));
    DrawKeys dk;
    dk.key = key;
    dk.n_mc = n_mc;
    return dk;
}

rng::Key DrawKeys::k1(std::int64_t d) const { return rng::split(rng::split(key, static_cast<std::uint64_t>(d)), 0); }

rng::Key DrawKeys::k2(std::int64_t d) const { return rng::split(rng::split(key, static_cast<std::uint64_t>(d)), 1); }

void check_model(const std::string& fn, const Model& m) {
    if (m.p < 0) fail(fn, "beta must have a non-negative length");
    for (Index k = 0; k < m.p; ++k)
        if (!std::isfinite(m.beta[k])) fail(fn, "beta contains NaN or infinite values");
    if (!std::isfinite(m.sigma_u) || m.sigma_u < 0.0)
        fail(fn, "sigma_u must be finite and non-negative, got " + std::to_string(m.sigma_u));
    if (!std::isfinite(m.sigma_e) || m.sigma_e < 0.0)
        fail(fn, "sigma_e must be finite and non-negative, got " + std::to_string(m.sigma_e));
    if (m.kind == boxcox::Kind::BoxCox && !std::isfinite(m.lmbda)) fail(fn, "lmbda must be finite");
    if (!std::isfinite(m.shift)) fail(fn, "shift must be finite");
    if (!std::isfinite(line_f32(m.threshold)))
        fail(fn, "threshold must be finite (in single precision), got " + std::to_string(m.threshold));
    if (m.set.needs_positive_line() && !(m.threshold > 0.0))
        fail(fn, "threshold must be positive for the poverty gap and severity, got " + std::to_string(m.threshold));
}

void check_area(const std::string& fn, const Model& m, const AreaInput& a, std::uint64_t n_split) {
    if (a.n_units < 0 || a.n_units >= (Index{1} << 31))
        fail(fn, "an area must have between 0 and 2^31 - 1 units, got " + str(a.n_units));
    if (!std::isfinite(a.u_eblup)) fail(fn, "u_eblup contains NaN or infinite values");
    if (!(a.gamma >= 0.0 && a.gamma <= 1.0))
        fail(fn, "gamma must lie in [0, 1], got " + std::to_string(a.gamma));
    if (a.g >= n_split)
        fail(fn, "area index " + std::to_string(a.g) + " lies outside [0, n_areas_total = " +
                     std::to_string(n_split) + ")");
    const Index len = a.n_units * m.p;
    for (Index i = 0; i < len; ++i)
        if (!std::isfinite(a.X[i])) fail(fn, "X contains NaN or infinite values");
}

namespace {

// Draws d0 .. d1 - 1 of area a with mu = x'beta given (round_up(n_units) entries), a block of
// kDrawBlock draws at a time.
void run_draws(const Model& m, const AreaInput& a, const float* mu, const DrawKeys& dk, std::int64_t d0,
               std::int64_t d1, Workspace& ws, double* per_draw) {
    if (d1 <= d0) return;
    AreaRun r;
    r.mu = mu;
    r.n = a.n_units;
    r.gen = make_gen(m);
    r.z = line_f32(m.threshold);
    r.set = m.set;
    if (m.set.needs_order()) {
        const Index len = round_up(a.n_units);
        if (static_cast<Index>(ws.values.size()) < len) ws.values.resize(static_cast<std::size_t>(len));
        r.values = ws.values.data();
        r.order = &ws.order;
    }
    for (std::int64_t b0 = d0; b0 < d1; b0 += kDrawBlock) {
        const std::int64_t b1 = std::min(d1, b0 + kDrawBlock);
        prepare_draws(m, a, dk, b0, b1, ws);
        r.a2 = ws.a2.data();
        r.u = ws.u.data();
        run_area_draws(r, b1 - b0, per_draw + (b0 - d0) * kNumIndicators);
    }
}

// The values of draws d0 .. d1 - 1 added to total in draw order, one block of draws at a time.
void sum_draws(const Model& m, const AreaInput& a, const float* mu, const DrawKeys& dk, std::int64_t d0,
               std::int64_t d1, Workspace& ws, double* total) {
    const auto len = static_cast<std::size_t>(kNumIndicators * kDrawBlock);
    if (ws.draws.size() < len) ws.draws.resize(len);
    for (std::int64_t b0 = d0; b0 < d1; b0 += kDrawBlock) {
        const std::int64_t b1 = std::min(d1, b0 + kDrawBlock);
        run_draws(m, a, mu, dk, b0, b1, ws, ws.draws.data());
        add_draws(ws.draws.data(), b1 - b0, total);
    }
}

}  // namespace

void add_draws(const double* per_draw, std::int64_t nd, double* total) {
    for (std::int64_t d = 0; d < nd; ++d)
        for (int k = 0; k < kNumIndicators; ++k) total[k] += per_draw[kNumIndicators * d + k];
}

// sum_d v_d / n_mc of every indicator, the v_d added in draw order.
void average_draws(const double* per_draw, std::int64_t n_mc, double* out) {
    double total[kNumIndicators] = {};
    add_draws(per_draw, n_mc, total);
    for (int k = 0; k < kNumIndicators; ++k) out[k] = total[k] / static_cast<double>(n_mc);
}

std::int64_t draw_window(std::int64_t n_mc, std::size_t n_cut) {
    if (n_cut == 0) return std::max<std::int64_t>(n_mc, 1);
    const std::size_t per_draw = n_cut * kNumIndicators * sizeof(double);
    const std::size_t fit = std::min<std::size_t>(g_held_bytes.load() / per_draw, std::size_t{1} << 62);
    return std::max<std::int64_t>(std::min(n_mc, std::max(static_cast<std::int64_t>(fit), kDrawBlock)), 1);
}

std::size_t set_held_bytes(std::size_t bytes) { return g_held_bytes.exchange(bytes > 0 ? bytes : kHeldBytes); }

double set_poll_seconds(double seconds) { return g_poll_seconds.exchange(seconds > 0.0 ? seconds : kPollSeconds); }

DrawWindows::DrawWindows(std::int64_t n_mc, std::int64_t cap, double draw_cost, int threads,
                         const std::function<void()>& poll, double first_extra)
    : n_mc_(std::max<std::int64_t>(n_mc, 0)),
      cap_(std::max<std::int64_t>(cap, 1)),
      draw_cost_(draw_cost),
      extra_(draw_cost > 0.0 ? std::max(first_extra, 0.0) : 0.0),
      seconds_(g_poll_seconds.load()),
      poll_(poll) {
    want_ = poll_ && draw_cost_ > 0.0
                ? sized((kCostPerSecond * seconds_ * threads - extra_) / draw_cost_)
                : cap_;
    first_ = take(0, want_);
}

std::int64_t DrawWindows::sized(double draws) const {
    if (!(draws >= 1.0)) return 1;  // NaN too
    return static_cast<std::int64_t>(std::min(draws, static_cast<double>(cap_)));
}

std::int64_t DrawWindows::take(std::int64_t from, std::int64_t want) const {
    std::int64_t nd = std::min(want, n_mc_ - from);
    if (n_mc_ - from - nd < nd / 2) nd = std::min(cap_, n_mc_ - from);
    return nd;
}

bool DrawWindows::next(std::int64_t& w0, std::int64_t& w1) {
    if (w1_ >= n_mc_) return false;
    if (w1_ > 0 && poll_) {
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        poll_();
        // The work of the last window in draws (the first one's extra work counted in draws).
        const double done = static_cast<double>(nd_) + (w1_ == nd_ && extra_ > 0.0 ? extra_ / draw_cost_ : 0.0);
        want_ = sized(done * std::clamp(seconds_ / std::max(took, 1e-9), 0.25, 4.0));
    }
    nd_ = w1_ == 0 ? first_ : take(w1_, want_);
    w0 = w1_;
    w1 = w1_ = w0 + nd_;
    start_ = std::chrono::steady_clock::now();
    return true;
}

Index mu_length(Index n_units) { return round_up(n_units); }

void area_mu(const Model& m, const AreaInput& a, float* mu) {
    fill_mu_into(a.X, a.n_units, m.p, m.beta, round_up(a.n_units), mu);
}

void mc_area_draws_mu(const Model& m, const AreaInput& a, const float* mu, const DrawKeys& dk, std::int64_t d0,
                      std::int64_t d1, Workspace& ws, double* per_draw) {
    run_draws(m, a, mu, dk, d0, d1, ws, per_draw);
}

void mc_area_sum_mu(const Model& m, const AreaInput& a, const float* mu, const DrawKeys& dk, std::int64_t d0,
                    std::int64_t d1, Workspace& ws, double* total) {
    sum_draws(m, a, mu, dk, d0, d1, ws, total);
}

void mc_area_draws(const Model& m, const AreaInput& a, const DrawKeys& dk, std::int64_t d0, std::int64_t d1,
                   Workspace& ws, double* per_draw) {
    if (d1 <= d0) return;
    fill_mu(a.X, a.n_units, m.p, m.beta, a.n_units, ws.mu);
    run_draws(m, a, ws.mu.data(), dk, d0, d1, ws, per_draw);
}

void mc_area_sum(const Model& m, const AreaInput& a, const DrawKeys& dk, std::int64_t d0, std::int64_t d1,
                 Workspace& ws, double* total) {
    if (d1 <= d0) return;
    fill_mu(a.X, a.n_units, m.p, m.beta, a.n_units, ws.mu);
    sum_draws(m, a, ws.mu.data(), dk, d0, d1, ws, total);
}

// sum_d v_d / n_mc, the v_d added in draw order (as average_draws() would add them).
void mc_area(const Model& m, const AreaInput& a, const DrawKeys& dk, Workspace& ws, Values& out) {
    out.fill(0.0);
    if (dk.n_mc <= 0) return;
    mc_area_sum(m, a, dk, 0, dk.n_mc, ws, out.data());
    for (double& v : out) v /= static_cast<double>(dk.n_mc);
}

AreaInput Population::area(Index r, Index p) const {
    AreaInput a;
    a.X = X + offsets[r] * p;
    a.n_units = static_cast<Index>(offsets[r + 1] - offsets[r]);
    a.u_eblup = u_eblup[r];
    a.gamma = gamma[r];
    a.g = area_idx ? static_cast<std::uint64_t>(area_idx[r]) : static_cast<std::uint64_t>(r);
    return a;
}

void check_population(const std::string& fn, const Model& m, const Population& pop) {
    check_model(fn, m);
    if (pop.offsets[0] != 0) fail(fn, "offsets must start at 0");
    for (Index r = 0; r < pop.n_areas; ++r) {
        if (pop.offsets[r + 1] < pop.offsets[r]) fail(fn, "offsets must be non-decreasing");
        if (pop.area_idx && pop.area_idx[r] < 0)
            fail(fn, "area index " + str(pop.area_idx[r]) + " lies outside [0, n_areas_total = " +
                         std::to_string(pop.n_split) + ")");
        check_area(fn, m, pop.area(r, m.p), pop.n_split);
    }
}

std::vector<double> simulate(const Model& m, const Population& pop, const rng::Key& key, std::int64_t n_mc,
                             const std::function<void()>& poll) {
    const Index n_areas = pop.n_areas;
    std::vector<double> out(static_cast<std::size_t>(n_areas * kNumIndicators), 0.0);
    if (n_areas == 0 || n_mc <= 0 || m.set.empty()) return out;
    const DrawKeys dk = DrawKeys::make(key, n_mc);

    // Work units: (area, block of draws). An area's cost is (units + a fixed overhead) per
    // draw; with several threads an area worth more than an eighth of a thread's share is cut
    // into blocks of draws (its x'beta computed once beforehand), so that a few large areas
    // still occupy every thread. The cut changes no bits: each block writes its per-draw
    // values, added afterwards in draw order.
    struct Task {
        Index area;
        std::int64_t d0, d1;
        double cost;
    };
    const ParallelRegion region;
    const int threads = region.slots();
    std::vector<double> cost(static_cast<std::size_t>(n_areas));
    double total = 0.0;
    for (Index r = 0; r < n_areas; ++r) {
        cost[r] = static_cast<double>(pop.offsets[r + 1] - pop.offsets[r] + 64) * static_cast<double>(n_mc);
        total += cost[r];
    }
    const double target = threads > 1 ? std::max(total / (8.0 * threads), 1.0e5) : total;
    std::vector<std::int64_t> pieces(static_cast<std::size_t>(n_areas));
    std::vector<Index> cut_areas, cut_of(static_cast<std::size_t>(n_areas), -1);
    for (Index r = 0; r < n_areas; ++r) {
        const auto wanted = static_cast<std::int64_t>(std::ceil(cost[r] / target));
        pieces[r] = std::clamp<std::int64_t>(wanted, 1, n_mc);
        if (pieces[r] > 1) {
            cut_of[r] = static_cast<Index>(cut_areas.size());
            cut_areas.push_back(r);
        }
    }

    // The draws run window by window (DrawWindows), every area's share of a window cut as its
    // whole run is; out holds the running sums of every area. A window holds at most `window`
    // draws (the per-draw values of the cut areas fit the memory budget) and, with a poll, about
    // poll_seconds of work.
    const std::int64_t window = draw_window(n_mc, cut_areas.size());
    DrawWindows windows(n_mc, window, total / static_cast<double>(n_mc), threads, poll);

    // x'beta computed once beforehand, shared by the blocks of draws of an area: of the areas
    // that are cut and, when the run takes several windows, of every area.
    std::vector<Index> mu_areas, mu_at(static_cast<std::size_t>(n_areas), -1);
    Index mu_len = 0;
    for (Index r = 0; r < n_areas; ++r) {
        if (cut_of[r] < 0 && !windows.several()) continue;
        mu_areas.push_back(r);
        mu_at[r] = mu_len;
        mu_len += round_up(pop.offsets[r + 1] - pop.offsets[r]);
    }
    std::vector<float> mu(static_cast<std::size_t>(mu_len));
    parallel_for(static_cast<std::ptrdiff_t>(mu_areas.size()), [&](std::ptrdiff_t i) {
        const Index r = mu_areas[static_cast<std::size_t>(i)];
        area_mu(m, pop.area(r, m.p), mu.data() + mu_at[r]);
    });

    std::vector<double> per_draw(cut_areas.size() * static_cast<std::size_t>(window * kNumIndicators));
    std::vector<Workspace> scratch(static_cast<std::size_t>(threads));
    std::vector<Task> tasks;
    for (std::int64_t w0 = 0, w1 = 0; windows.next(w0, w1);) {
        const std::int64_t nd = w1 - w0;
        tasks.clear();
        for (Index r = 0; r < n_areas; ++r) {
            const std::int64_t k = std::min(pieces[r], nd);
            for (std::int64_t b = 0; b < k; ++b) {
                const std::int64_t d0 = w0 + nd * b / k, d1 = w0 + nd * (b + 1) / k;
                tasks.push_back({r, d0, d1, cost[r] * static_cast<double>(d1 - d0) / static_cast<double>(n_mc)});
            }
        }
        std::stable_sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) { return a.cost > b.cost; });
        region.for_each(static_cast<std::ptrdiff_t>(tasks.size()), [&](std::ptrdiff_t i, int slot) {
            const Task& t = tasks[static_cast<std::size_t>(i)];
            Workspace& ws = scratch[static_cast<std::size_t>(slot)];
            const AreaInput a = pop.area(t.area, m.p);
            const Index c = cut_of[t.area];
            double* sums = out.data() + t.area * kNumIndicators;
            if (c >= 0) {
                run_draws(m, a, mu.data() + mu_at[t.area], dk, t.d0, t.d1, ws,
                          per_draw.data() + (c * window + t.d0 - w0) * kNumIndicators);
            } else if (mu_at[t.area] >= 0) {
                sum_draws(m, a, mu.data() + mu_at[t.area], dk, t.d0, t.d1, ws, sums);
            } else {
                mc_area_sum(m, a, dk, t.d0, t.d1, ws, sums);
            }
        });
        for (std::size_t c = 0; c < cut_areas.size(); ++c)
            add_draws(per_draw.data() + static_cast<std::int64_t>(c) * window * kNumIndicators, nd,
                      out.data() + cut_areas[c] * kNumIndicators);
    }
    for (double& v : out) v /= static_cast<double>(n_mc);
    return out;
}

void generate(const Model& m, const Population& pop, const DrawKeys& dk, std::int64_t d0, std::int64_t d1,
              Index width, float* out) {
    const Index n_areas = pop.n_areas;
    const std::int64_t nd = d1 - d0;
    if (n_areas == 0 || nd <= 0 || width == 0) return;
    const Gen g = make_gen(m);
    const ParallelRegion region;
    std::vector<Workspace> scratch(static_cast<std::size_t>(region.slots()));
    region.for_each(n_areas, [&](std::ptrdiff_t r, int slot) {
        Workspace& ws = scratch[static_cast<std::size_t>(slot)];
        const AreaInput a = pop.area(r, m.p);
        fill_mu(a.X, a.n_units, m.p, m.beta, width, ws.mu);
        for (std::int64_t b0 = d0; b0 < d1; b0 += kDrawBlock) {
            const std::int64_t b1 = std::min(d1, b0 + kDrawBlock);
            prepare_draws(m, a, dk, b0, b1, ws);
            gen_area_values(ws.mu.data(), width, ws.a2.data(), ws.u.data(), b1 - b0, g,
                            out + ((b0 - d0) * n_areas + r) * width, n_areas * width);
        }
    });
}

void generate_from_area_keys(const Model& m, const std::uint32_t* k1_areas, const std::uint32_t* k2_areas,
                             const double* X_padded, Index n_areas, Index width, const double* u_eblup,
                             const double* s_cond, float* out) {
    if (n_areas == 0 || width == 0) return;
    const Gen g = make_gen(m);
    const ParallelRegion region;
    std::vector<Workspace> scratch(static_cast<std::size_t>(region.slots()));
    region.for_each(n_areas, [&](std::ptrdiff_t r, int slot) {
        Workspace& ws = scratch[static_cast<std::size_t>(slot)];
        fill_mu(X_padded + r * width * m.p, width, m.p, m.beta, width, ws.mu);
        const rng::Key k1{k1_areas[2 * r], k1_areas[2 * r + 1]};
        const float u = static_cast<float>(u_eblup[r]) + rng::normal<float>(k1, 0) * static_cast<float>(s_cond[r]);
        gen_area_values(ws.mu.data(), width, k2_areas + 2 * r, &u, 1, g, out + r * width, width);
    });
}

template <class T>
std::vector<double> evaluate_padded(const std::string& fn, const T* y, const double* mask, const double* N,
                                    Index n_rows, Index width, IndicatorSet set, double threshold) {
    // Float values are compared with the line in float precision, as float arithmetic would.
    if constexpr (std::is_same_v<T, float>) threshold = line_f32(threshold);
    if (set.needs_line() && !std::isfinite(threshold))
        fail(fn, "threshold must be finite, got " + std::to_string(threshold));
    if (set.needs_positive_line() && !(threshold > 0.0))
        fail(fn, "threshold must be positive for the poverty gap and severity, got " + std::to_string(threshold));
    for (Index r = 0; r < n_rows; ++r) {
        double units = 0.0;
        for (Index j = 0; j < width; ++j) {
            const double mv = mask[r * width + j];
            if (mv != 0.0 && mv != 1.0)
                fail(fn, "mask must hold only 0.0 and 1.0, got " + std::to_string(mv) + " in row " + str(r));
            units += mv;
            if (!std::isfinite(static_cast<double>(y[r * width + j])))
                fail(fn, "y contains NaN or infinite values");
        }
        if (N[r] != units)
            fail(fn, "N_i[" + str(r) + "] = " + std::to_string(N[r]) + " differs from the row sum of mask, " +
                         std::to_string(units));
    }
    std::vector<double> out(static_cast<std::size_t>(n_rows * kNumIndicators), 0.0);
    const ParallelRegion region;
    std::vector<AreaScratch<T>> scratch(static_cast<std::size_t>(region.slots()));
    std::vector<std::vector<T>> units(scratch.size());
    region.for_each(n_rows, [&](std::ptrdiff_t r, int thread_slot) {
        const auto slot = static_cast<std::size_t>(thread_slot);
        std::vector<T>& u = units[slot];
        u.clear();
        for (Index j = 0; j < width; ++j)
            if (mask[r * width + j] != 0.0) u.push_back(y[r * width + j]);
        Values v{};
        evaluate_area(u.data(), static_cast<Index>(u.size()), set, threshold, scratch[slot], v);
        std::copy(v.begin(), v.end(), out.begin() + r * kNumIndicators);
    });
    return out;
}

template std::vector<double> evaluate_padded<float>(const std::string&, const float*, const double*, const double*,
                                                    Index, Index, IndicatorSet, double);
template std::vector<double> evaluate_padded<double>(const std::string&, const double*, const double*,
                                                     const double*, Index, Index, IndicatorSet, double);

void back_transform(const Model& m, const float* ys, float* out, Index n) {
    const Gen g = make_gen(m);
    for (Index i = 0; i < n; ++i) {
        switch (g.kind) {
            case kIdentity:
                out[i] = transform_value<kIdentity>(ys[i], g);
                break;
            case kExp:
                out[i] = transform_value<kExp>(ys[i], g);
                break;
            default:
                out[i] = transform_value<kPower>(ys[i], g);
                break;
        }
    }
}

std::vector<double> scalar_baseline(const Model& m, const Population& pop, const rng::Key& key, std::int64_t n_mc) {
    const Index n_areas = pop.n_areas;
    std::vector<double> out(static_cast<std::size_t>(2 * n_areas), 0.0);
    const boxcox::Transform<double> tr(m.lmbda);
    const double z = m.threshold;
    parallel_for(n_areas, [&](std::ptrdiff_t r) {
        const AreaInput a = pop.area(r, m.p);
        std::vector<double> mu(static_cast<std::size_t>(a.n_units));
        for (Index j = 0; j < a.n_units; ++j) {
            double acc = 0.0;
            for (Index k = 0; k < m.p; ++k) acc += a.X[j * m.p + k] * m.beta[k];
            mu[j] = acc;
        }
        const double sc = std::sqrt(m.sigma_u * m.sigma_u * (1.0 - a.gamma));
        const double nn = std::max<double>(static_cast<double>(a.n_units), 1.0);
        double hc_total = 0.0, gap_total = 0.0;
        for (std::int64_t d = 0; d < n_mc; ++d) {
            const rng::Key kd = rng::split(key, static_cast<std::uint64_t>(d));
            const rng::Key a1 = rng::split(rng::split(kd, 0), a.g);
            const rng::Key a2 = rng::split(rng::split(kd, 1), a.g);
            const double u = a.u_eblup + rng::normal<double>(a1, 0) * sc;
            double hc = 0.0, gap = 0.0;
            for (Index j = 0; j < a.n_units; ++j) {
                const double ys = mu[j] + u + m.sigma_e * rng::normal<double>(a2, static_cast<std::uint64_t>(j));
                double y = tr.inverse(ys) - m.shift;
                if (!std::isfinite(y)) y = 0.0;
                if (y < z) {
                    hc += 1.0;
                    gap += 1.0 - y / z;
                }
            }
            hc_total += hc / nn;
            gap_total += gap / nn;
        }
        out[2 * r] = hc_total / static_cast<double>(n_mc);
        out[2 * r + 1] = gap_total / static_cast<double>(n_mc);
    });
    return out;
}

}  // namespace kem::ebp
