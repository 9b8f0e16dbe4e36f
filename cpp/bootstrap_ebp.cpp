#include "bootstrap_ebp.hpp"

#include "bootstrap_unit.hpp"
#include "indicators.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

#if defined(__GNUC__)
// The 64-byte vectors of the indicator sums stay inside always-inlined code; no call passes one.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace kem::ebp_mse {

namespace {

constexpr double kVarFloor = 1e-10;  // of the standardised outcome, relative to s_e^2 + s_u^2
constexpr Index kBlock = 256;         // census units generated per block (stay in L1)
// Cost of one census unit (a double normal, the back-transformation, the indicator update) in
// units of one unit-draw of the engine; only the order and the cut of the tasks depend on it.
constexpr double kTruthCost = 8.0;
constexpr double kAreaOverhead = 64.0;  // fixed cost of an area per draw, in unit-draws
constexpr std::size_t kChunkBytes = std::size_t{64} << 20;  // replicates held at once
constexpr std::uint64_t kCounterLimit = std::uint64_t{1} << 62;

std::string str(Index v) { return std::to_string(v); }

// T^-1(y*) - shift in double; 0 where that is not finite.
struct Back {
    boxcox::Kind kind;
    boxcox::Transform<double> t;
    double shift;

    Back(boxcox::Kind k, double lmbda, double s) : kind(k), t(lmbda), shift(s) {}

    double operator()(double ys) const {
        double v;
        switch (kind) {
            case boxcox::Kind::None:
                v = ys;
                break;
            case boxcox::Kind::Log:
                v = std::exp(ys);
                break;
            default:
                v = t.inverse(ys);  // NaN where lambda y* + 1 <= 0
                break;
        }
        v -= shift;
        return std::isfinite(v) ? v : 0.0;
    }
};

// x_j'beta for n rows (the same loop wherever a census value is formed, so the same bits).
inline void linear_predictor(const double* X, Index n, Index p, const double* beta, double* out) {
    for (Index j = 0; j < n; ++j) {
        const double* x = X + j * p;
        double acc = 0.0;
        for (Index k = 0; k < p; ++k) acc += x[k] * beta[k];
        out[j] = acc;
    }
}

// Census values of units j0 .. j0 + n - 1 (n <= kBlock) of the area whose unit errors start at
// counter base: T^-1((x'beta + u*) + s_e z(k_e, base + j)) - shift.
inline void census_block(const double* xb, double u, double se, const rng::Key& k_e, std::uint64_t base, Index j0,
                         Index n, const Back& back, double* out) {
    alignas(64) double z[kBlock];
    rng::normals_f64(k_e, base + static_cast<std::uint64_t>(j0), z, static_cast<std::size_t>(n));
    for (Index i = 0; i < n; ++i) out[i] = back((xb[i] + u) + se * z[i]);
}

// Scratch of a truth task: the area's values (for the sort) and the sort's buffers.
struct TruthScratch {
    std::vector<double> values;
    ebp::OrderScratch<double> order;
};

// The indicators of `set` on the census of one area: n units, x'beta in xb, effect u, unit
// errors from counter base of k_e. The same sums as evaluate_area<double> on the values.
void truth_area(const Back& back, const double* xb, Index n, double u, double se, const rng::Key& k_e,
                std::uint64_t base, IndicatorSet set, double z, TruthScratch& ts, ebp::Values& out) {
    out.fill(0.0);
    const bool order = set.needs_order();
    const bool moments = set.needs_moments();
    if (order && static_cast<Index>(ts.values.size()) < n) ts.values.resize(static_cast<std::size_t>(n));
    alignas(64) double block[kBlock];
    ebp::Moments mo;
    mo.reset();
    for (Index j0 = 0; j0 < n; j0 += kBlock) {
        const Index nv = std::min(kBlock, n - j0);
        double* dst = order ? ts.values.data() + j0 : block;
        census_block(xb + j0, u, se, k_e, base, j0, nv, back, dst);
        if (moments) mo.add(dst, nv, z);
    }
    if (moments) mo.finish(n, z, set, out);
    if (order) ebp::order_statistics(ts.values.data(), n, set, ts.order, out);
}

// The engine's model for fixed effects beta (p entries) and standard deviations (s_u, s_e): the
// transformation, poverty line and indicators of the call.
ebp::Model engine_model(const EbpInputs& in, const double* beta, Index p, double su, double se) {
    ebp::Model m;
    m.beta = beta;
    m.p = p;
    m.sigma_u = su;
    m.sigma_e = se;
    m.kind = in.kind;
    m.lmbda = in.lmbda;
    m.shift = in.shift;
    m.threshold = in.z;
    m.set = in.set;
    return m;
}

}  // namespace

// ---- the census ---------------------------------------------------------------------------------

Index RaggedPopulation::widest() const {
    Index w = 0;
    for (Index a = 0; a < n_areas; ++a) w = std::max(w, size(a));
    return w;
}

void check_offsets(const std::string& fn, const char* name, const RaggedPopulation& pop) {
    if (pop.offsets[0] != 0) fail(fn, std::string(name) + " must start at 0, got " + std::to_string(pop.offsets[0]));
    for (Index a = 0; a < pop.n_areas; ++a) {
        if (pop.offsets[a + 1] < pop.offsets[a])
            fail(fn, std::string(name) + " must be non-decreasing, got " + std::to_string(pop.offsets[a]) +
                         " then " + std::to_string(pop.offsets[a + 1]) + " at area " + str(a));
        if (pop.size(a) >= (Index{1} << 31))
            fail(fn, "area " + str(a) + " has " + str(pop.size(a)) + " units; at most 2^31 - 1 are supported");
    }
}

void census_values(const CensusModel& cm, const rng::Key& k_u, const rng::Key& k_e, const RaggedPopulation& part,
                   const std::int64_t* area_idx, Index width, double* out) {
    const Back back(cm.kind, cm.lmbda, cm.shift);
    parallel_for(part.n_areas, [&](std::ptrdiff_t r) {
        const Index n = part.size(r);
        const auto g = static_cast<std::uint64_t>(area_idx[r]);
        const double u = cm.sigma_u * rng::normal<double>(k_u, g);
        const double* X = part.X + part.offsets[r] * cm.p;
        double* row = out + r * width;
        alignas(64) double xb[kBlock];
        for (Index j0 = 0; j0 < n; j0 += kBlock) {
            const Index nv = std::min(kBlock, n - j0);
            linear_predictor(X + j0 * cm.p, nv, cm.p, cm.beta, xb);
            census_block(xb, u, cm.sigma_e, k_e, g * static_cast<std::uint64_t>(cm.W), j0, nv, back, row + j0);
        }
        std::fill(row + n, row + width, 0.0);
    });
}

void Fits::resize(Index B, Index p, Index n_pop) {
    beta = Mat::Zero(B, p);
    sigma_u = Vec::Zero(B);
    sigma_e = Vec::Zero(B);
    u_eblup = Mat::Zero(B, n_pop);
    gamma = Mat::Zero(B, n_pop);
}

// ---- validation and set-up -----------------------------------------------------------------------

namespace {

const EbpInputs& validated(const std::string& fn, const EbpInputs& in) {
    const newton_refit::PaddedSample& s = in.sample;
    if (s.p < 1) fail(fn, "X_smp_padded needs at least one design column (the intercept)");
    unit_mse::check_mask(fn, s);
    if (in.n_mc < 1) fail(fn, "n_mc must be at least 1, got " + std::to_string(in.n_mc));
    if (in.sigma_u < 0.0) fail(fn, "sigma_u (a standard deviation) must not be negative");
    if (in.sigma_e < 0.0) fail(fn, "sigma_e (a standard deviation) must not be negative");
    if (!std::isfinite(in.z)) fail(fn, "z (the poverty line) must be finite");
    if (in.set.needs_positive_line() && !(in.z > 0.0))
        fail(fn, "z (the poverty line) must be positive for the poverty gap and severity, got " +
                     std::to_string(in.z));
    // The model as the engine checks it (finite lambda and shift).
    ebp::check_model(fn, engine_model(in, in.beta_hat, s.p, in.sigma_u, in.sigma_e));

    double n_total = 0.0;
    for (Index i = 0; i < s.m; ++i) {
        double n = 0.0;
        for (Index j = 0; j < s.n_max; ++j) {
            const Index t = i * s.n_max + j;
            if (s.mask[t] == 0.0) continue;
            n += 1.0;
            if (s.X[t * s.p] != 1.0)
                fail(fn, "column 0 of X_smp_padded must be the intercept, 1.0 on every sampled unit; got " +
                             std::to_string(s.X[t * s.p]) + " at area " + str(i) + ", slot " + str(j));
        }
        if (in.n_i[i] != n)
            fail(fn, "n_i_const[" + str(i) + "] = " + std::to_string(in.n_i[i]) + " differs from the " +
                         std::to_string(n) + " units of mask_smp in that area");
        n_total += n;
    }
    if (!(n_total > 0.0)) fail(fn, "the sample has no units (mask_smp holds no 1.0)");

    check_offsets(fn, "pop_offsets", in.pop);
    std::vector<Index> seen(static_cast<std::size_t>(in.pop.n_areas), -1);
    for (Index i = 0; i < s.m; ++i) {
        const std::int64_t a = in.smp_area_idx_in_pop[i];  // in [-1, n_pop) by the boundary view
        if (a < 0) continue;                                // not in the population
        if (seen[static_cast<std::size_t>(a)] >= 0)
            fail(fn, "smp_area_idx_in_pop holds population area " + std::to_string(a) + " twice (sampled areas " +
                         str(seen[static_cast<std::size_t>(a)]) + " and " + str(i) +
                         "): every sampled area needs its own population area");
        seen[static_cast<std::size_t>(a)] = i;
    }
    return in;
}

// One past the last slot that holds a sampled unit, over the sampled areas that are (in_pop
// true) or are not in the population.
Index occupied_width(const newton_refit::PaddedSample& s, const std::int64_t* idx, bool in_pop) {
    Index w = 0;
    for (Index i = 0; i < s.m; ++i) {
        if ((idx[i] >= 0) != in_pop) continue;
        for (Index j = s.n_max; j > w; --j)
            if (s.mask[i * s.n_max + j - 1] != 0.0) {
                w = j;
                break;
            }
    }
    return w;
}

// n_rows x width counters must stay below 2^62 (the draw domain of a key).
void check_counters(const std::string& fn, Index rows, Index width, const char* what) {
    if (rows > 0 && width > 0 &&
        static_cast<std::uint64_t>(rows) > (kCounterLimit - 1) / static_cast<std::uint64_t>(width))
        fail(fn, std::string(what) + " needs more than 2^62 unit errors per key");
}

}  // namespace

EbpBootstrap::EbpBootstrap(const std::string& fn, const EbpInputs& in)
    : in_(validated(fn, in)),
      n_smp_(in.sample.m),
      max_n_(in.sample.n_max),
      p_(in.sample.p),
      std_(in_.sample),
      design_(unit_mse::refit_design(std_.sample())) {
    in_.sample.n_total = design_.n_total();
    const std::int64_t* idx = in_.smp_area_idx_in_pop;
    w_ = occupied_width(in_.sample, idx, true);
    w_out_ = occupied_width(in_.sample, idx, false);
    for (int id = 0; id < kNumIndicators; ++id)
        if (in_.set.has(static_cast<ebp::Indicator>(id))) ids_.push_back(id);

    census_.beta = in_.beta_hat;
    census_.p = p_;
    census_.sigma_u = in_.sigma_u;
    census_.sigma_e = in_.sigma_e;
    census_.kind = in_.kind;
    census_.lmbda = in_.lmbda;
    census_.shift = in_.shift;
    census_.W = in_.pop.widest();
    check_counters(fn, in_.pop.n_areas, census_.W, "the population");
    check_counters(fn, n_smp_, std::max(w_, w_out_), "the sample");

    // Counters of every sampled area's effect and first unit error (see the header): a census slot
    // when tied to the census, else a row of the sample's own stream, counted separately for the
    // areas in and not in the population.
    const bool tied = census_.W >= w_;
    u_counter_.resize(static_cast<std::size_t>(n_smp_));
    e_base_.resize(static_cast<std::size_t>(n_smp_));
    std::uint64_t in_pop = 0, outside = 0;
    for (Index i = 0; i < n_smp_; ++i) {
        const auto iz = static_cast<std::size_t>(i);
        if (idx[i] >= 0) {
            const auto a = static_cast<std::uint64_t>(idx[i]);
            u_counter_[iz] = a;
            e_base_[iz] = tied ? a * static_cast<std::uint64_t>(census_.W) : in_pop * static_cast<std::uint64_t>(w_);
            ++in_pop;
        } else {
            u_counter_[iz] = static_cast<std::uint64_t>(in_.pop.n_areas) + outside;
            e_base_[iz] = outside++ * static_cast<std::uint64_t>(w_out_);
        }
    }
    var_floor_ = kVarFloor * (in_.sigma_e * in_.sigma_e + in_.sigma_u * in_.sigma_u);

    pred_smp_.assign(static_cast<std::size_t>(n_smp_ * max_n_), 0.0);
    for (Index t = 0; t < n_smp_ * max_n_; ++t)
        if (in_.sample.mask[t] != 0.0) linear_predictor(in_.sample.X + t * p_, 1, p_, in_.beta_hat, &pred_smp_[t]);
    // x'beta of the census, in one parallel pass that also checks the design rows are finite (the
    // boundary leaves this scan of the largest input to the kernel, where it runs in parallel).
    const Index units = in_.pop.offsets[in_.pop.n_areas];
    xb_pop_.resize(static_cast<std::size_t>(units));
    constexpr Index kRows = 16384;
    const Index chunks = (units + kRows - 1) / kRows;
    std::vector<std::uint8_t> finite(static_cast<std::size_t>(chunks), 1);
    parallel_for(chunks, [&](std::ptrdiff_t c) {
        const Index j0 = c * kRows, n = std::min<Index>(kRows, units - j0);
        const double* X = in_.pop.X + j0 * p_;
        bool ok = true;
        for (Index t = 0; t < n * p_; ++t) ok &= std::isfinite(X[t]);
        finite[static_cast<std::size_t>(c)] = ok ? 1 : 0;
        linear_predictor(X, n, p_, in_.beta_hat, xb_pop_.data() + j0);
    });
    for (const std::uint8_t ok : finite)
        if (!ok) fail(fn, "X_pop contains NaN or infinite values");
}

// ---- one replicate: draws, sample, refit --------------------------------------------------------

struct EbpBootstrap::Rep {
    rng::Key k_u{}, k_e{}, k_sim{};
    std::vector<double> u_star, u_pop, g_pop, beta;
    double su = 0.0, se = 0.0;
    bool ok = false;
    bool continued = false, converged = false;
    ebp::DrawKeys dk;
};

struct EbpBootstrap::Work {
    explicit Work(const EbpBootstrap& b)
        : y(static_cast<std::size_t>(b.n_smp_ * b.max_n_), 0.0),
          Xty(b.p_),
          sum_y(b.n_smp_),
          beta(b.p_),
          refit(b.design_) {}
    std::vector<double> y;
    Vec Xty, sum_y, beta;
    newton_refit::RefitWork refit;
};

void EbpBootstrap::refit_replicate(const std::uint32_t* kt, Work& w, Rep& rep) const {
    rep.k_u = {kt[0], kt[1]};
    rep.k_e = {kt[2], kt[3]};
    rep.k_sim = {kt[4], kt[5]};
    const Index P = in_.pop.n_areas;
    const double se = in_.sigma_e;
    const double* mask = in_.sample.mask;
    const std::int64_t* idx = in_.smp_area_idx_in_pop;

    rep.u_star.resize(static_cast<std::size_t>(P));
    for (Index a = 0; a < P; ++a)
        rep.u_star[a] = in_.sigma_u * rng::normal<double>(rep.k_u, static_cast<std::uint64_t>(a));

    // The sample's outcomes: the census's area effects and, when the census is at least as wide
    // as the sample, the unit errors of the same slots; otherwise errors of their own. A sampled
    // area outside the population draws both from numbers of its own.
    const bool tied = census_.W >= w_;
    const rng::Key k_own = rng::fold_in(rep.k_e, 1);
    const rng::Key k_outside = rng::fold_in(rep.k_e, 2);
    for (Index i = 0; i < n_smp_; ++i) {
        const auto iz = static_cast<std::size_t>(i);
        const double u = idx[i] >= 0 ? rep.u_star[idx[i]] : in_.sigma_u * rng::normal<double>(rep.k_u, u_counter_[iz]);
        const rng::Key& k = idx[i] < 0 ? k_outside : tied ? rep.k_e : k_own;
        for (Index j = 0; j < max_n_; ++j) {
            const Index t = i * max_n_ + j;
            if (mask[t] == 0.0) continue;
            const double e = se * rng::normal<double>(k, e_base_[iz] + static_cast<std::uint64_t>(j));
            w.y[t] = (pred_smp_[t] + u) + e;
        }
    }

    // Refit on the standardised outcome (mean always removed), back by the same factor.
    double y_sq_sum = 0.0;
    const newton_refit::OutcomeScale sc = newton_refit::standardised_outcome_stats(
        std_.sample(), w.y.data(), true, var_floor_, w.Xty.data(), w.sum_y.data(), y_sq_sum);
    const newton_refit::OutcomeView o{w.Xty.data(), w.sum_y.data(), y_sq_sum};
    const newton_refit::RefitResult r = newton_refit::refit(
        design_, o, Eigen::Vector2d(newton_refit::kStart, newton_refit::kStart), newton_refit::RefitOptions{},
        w.refit, w.beta.data());
    rep.continued = r.continued;
    rep.converged = r.converged;
    std_.to_raw(w.beta.data(), sc);
    rep.beta.assign(w.beta.data(), w.beta.data() + p_);
    rep.su = r.sigma_u * sc.scale;
    rep.se = r.sigma_e * sc.scale;
    rep.ok = std::isfinite(rep.su) && std::isfinite(rep.se);
    for (double b : rep.beta) rep.ok = rep.ok && std::isfinite(b);

    // Shrinkage and predicted effect of every sampled area with units; 0 elsewhere.
    rep.u_pop.assign(static_cast<std::size_t>(P), 0.0);
    rep.g_pop.assign(static_cast<std::size_t>(P), 0.0);
    const double vu = rep.su * rep.su, ve = rep.se * rep.se;
    for (Index i = 0; i < n_smp_ && rep.ok; ++i) {
        const double n = in_.n_i[i];
        if (n <= 0.0 || idx[i] < 0) continue;  // no units, or no population area to predict
        double resid = 0.0;
        for (Index j = 0; j < max_n_; ++j) {
            const Index t = i * max_n_ + j;
            if (mask[t] == 0.0) continue;
            double xb = 0.0;
            linear_predictor(in_.sample.X + t * p_, 1, p_, rep.beta.data(), &xb);
            resid += w.y[t] - xb;
        }
        const double gamma = vu / (vu + ve / n);
        if (!(gamma >= 0.0 && gamma <= 1.0)) {
            rep.ok = false;
            break;
        }
        rep.g_pop[idx[i]] = gamma;
        rep.u_pop[idx[i]] = gamma * resid / n;
    }
    if (rep.ok && !ids_.empty()) rep.dk = ebp::DrawKeys::make(rep.k_sim, in_.n_mc);
}

// ---- the (replicate, area) tasks ----------------------------------------------------------------

Index EbpBootstrap::chunk_replicates(Index B) const {
    const auto K = static_cast<std::size_t>(ids_.size());
    const auto P = static_cast<std::size_t>(in_.pop.n_areas);
    const std::size_t per_rep = (2 * K + 3 + kNumIndicators) * P * sizeof(double) +
                                static_cast<std::size_t>(p_) * sizeof(double) + 1;
    return std::clamp<Index>(static_cast<Index>(kChunkBytes / per_rep), 1, std::max<Index>(B, 1));
}

void EbpBootstrap::run_chunk(const std::uint32_t* keys, Index r0, Index R, double* est, double* truth, Fits* fits,
                             Tally& tally, const Poll& poll) const {
    const Index P = in_.pop.n_areas;
    const auto K = static_cast<Index>(ids_.size());
    std::vector<Rep> reps(static_cast<std::size_t>(R));
    {
        const ParallelRegion region;
        std::vector<std::unique_ptr<Work>> works(static_cast<std::size_t>(region.slots()));
        region.for_each(R, [&](std::ptrdiff_t b, int slot) {
            std::unique_ptr<Work>& w = works[static_cast<std::size_t>(slot)];
            if (!w) w = std::make_unique<Work>(*this);
            refit_replicate(keys + 6 * (r0 + b), *w, reps[static_cast<std::size_t>(b)]);
        });
    }
    for (Index b = 0; b < R; ++b) {
        const Rep& rep = reps[static_cast<std::size_t>(b)];
        tally.continued += rep.continued ? 1 : 0;
        tally.unconverged += (rep.converged && rep.ok) ? 0 : 1;
        tally.failed += rep.ok ? 0 : 1;
        if (fits) {
            const Index row = r0 + b;
            for (Index k = 0; k < p_; ++k) fits->beta(row, k) = rep.beta[static_cast<std::size_t>(k)];
            fits->sigma_u[row] = rep.su;
            fits->sigma_e[row] = rep.se;
            for (Index a = 0; a < P; ++a) {
                fits->u_eblup(row, a) = rep.u_pop[static_cast<std::size_t>(a)];
                fits->gamma(row, a) = rep.g_pop[static_cast<std::size_t>(a)];
            }
        }
    }
    if (K == 0) return;

    // A failed refit has no EBP: its scores are NaN.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (Index b = 0; b < R; ++b)
        if (!reps[static_cast<std::size_t>(b)].ok) {
            std::fill(est + b * K * P, est + (b + 1) * K * P, nan);
            std::fill(truth + b * K * P, truth + (b + 1) * K * P, nan);
        }

    // Work units. A (replicate, area) pair costs (units + overhead) per draw for its Monte Carlo
    // and about kTruthCost draws for its census truth. With several threads a Monte Carlo worth
    // more than an eighth of a thread's share is cut into blocks of draws, largest pairs first,
    // while their shared x'beta* stays within twice the census (O(N_pop) memory).
    struct Pair {
        Index rep, area;
        double mc_cost;
        std::int64_t pieces = 1;
        Index mu_at = -1, draw_at = -1;
    };
    struct Task {
        Index pair;
        std::int64_t d0, d1;  // draws; d0 = d1 = -1 for the truth
        double cost;
    };
    const std::int64_t n_mc = in_.n_mc;
    const ParallelRegion region;
    const int threads = region.slots();
    std::vector<Pair> pairs;
    double total = 0.0, draw_cost = 0.0;
    for (Index b = 0; b < R; ++b) {
        if (!reps[static_cast<std::size_t>(b)].ok) continue;
        for (Index a = 0; a < P; ++a) {
            const double units = static_cast<double>(in_.pop.size(a)) + kAreaOverhead;
            pairs.push_back({b, a, units * static_cast<double>(n_mc)});
            total += units * (static_cast<double>(n_mc) + kTruthCost);
            draw_cost += units;
        }
    }
    const double target = threads > 1 ? std::max(total / (8.0 * threads), 1.0e5) : total;
    std::vector<std::size_t> by_cost(pairs.size());
    std::iota(by_cost.begin(), by_cost.end(), std::size_t{0});
    std::stable_sort(by_cost.begin(), by_cost.end(),
                     [&](std::size_t x, std::size_t y) { return pairs[x].mc_cost > pairs[y].mc_cost; });
    const Index mu_cap = 2 * in_.pop.offsets[P] + 64;
    Index mu_used = 0;
    std::vector<std::size_t> cut;
    for (const std::size_t i : by_cost) {
        Pair& pr = pairs[i];
        const auto wanted = static_cast<std::int64_t>(std::ceil(pr.mc_cost / target));
        const std::int64_t pieces = std::clamp<std::int64_t>(wanted, 1, n_mc);
        if (pieces < 2) break;  // sorted: no later pair is cut either
        const Index len = ebp::mu_length(in_.pop.size(pr.area));
        if (mu_used + len > mu_cap) continue;
        pr.pieces = pieces;
        pr.mu_at = mu_used;
        mu_used += len;
        cut.push_back(i);
    }

    // The draws run window by window (ebp::DrawWindows), every pair's share of a window cut as
    // its whole run is: at most `window` draws (the per-draw values of the cut pairs fit the
    // engine's memory budget) and, with a poll, about the engine's poll interval of work, the
    // truths (about kTruthCost draws of every pair) running with the first window. When the draws
    // take several windows the pairs that are not cut get their x'beta* computed beforehand too,
    // largest first, while the shared x'beta* stays within its cap; the others compute it anew
    // in every window.
    const std::int64_t window = ebp::draw_window(n_mc, cut.size());
    ebp::DrawWindows windows(n_mc, window, draw_cost, threads, poll, kTruthCost * draw_cost);
    std::vector<std::size_t> held = cut;
    if (windows.several())
        for (const std::size_t i : by_cost) {
            Pair& pr = pairs[i];
            const Index len = ebp::mu_length(in_.pop.size(pr.area));
            if (pr.mu_at >= 0 || mu_used + len > mu_cap) continue;
            pr.mu_at = mu_used;
            mu_used += len;
            held.push_back(i);
        }

    auto model_of = [&](const Rep& rep) { return engine_model(in_, rep.beta.data(), p_, rep.su, rep.se); };
    auto area_of = [&](const Rep& rep, Index a) {
        ebp::AreaInput ai;
        ai.X = in_.pop.X + in_.pop.offsets[a] * p_;
        ai.n_units = in_.pop.size(a);
        ai.u_eblup = rep.u_pop[static_cast<std::size_t>(a)];
        ai.gamma = rep.g_pop[static_cast<std::size_t>(a)];
        ai.g = static_cast<std::uint64_t>(a);
        return ai;
    };
    auto scatter = [&](double* dst, Index b, Index a, const ebp::Values& v) {
        for (Index k = 0; k < K; ++k) dst[(b * K + k) * P + a] = v[static_cast<std::size_t>(ids_[k])];
    };

    std::vector<float> mu(static_cast<std::size_t>(mu_used));
    parallel_for(static_cast<std::ptrdiff_t>(held.size()), [&](std::ptrdiff_t c) {
        const Pair& pr = pairs[held[static_cast<std::size_t>(c)]];
        const Rep& rep = reps[static_cast<std::size_t>(pr.rep)];
        ebp::area_mu(model_of(rep), area_of(rep, pr.area), mu.data() + pr.mu_at);
    });

    // sums holds the running sums of every pair's Monte Carlo.
    for (std::size_t c = 0; c < cut.size(); ++c) pairs[cut[c]].draw_at = static_cast<Index>(c) * window;
    std::vector<double> per_draw(cut.size() * static_cast<std::size_t>(window * kNumIndicators));
    std::vector<double> sums(pairs.size() * kNumIndicators, 0.0);

    struct Scratch {
        ebp::Workspace ws;
        TruthScratch ts;
    };
    std::vector<Scratch> scratch(static_cast<std::size_t>(threads));
    const Back back(in_.kind, in_.lmbda, in_.shift);
    std::vector<Task> tasks;
    for (std::int64_t w0 = 0, w1 = 0; windows.next(w0, w1);) {
        const std::int64_t nd = w1 - w0;
        tasks.clear();
        for (Index i = 0; i < static_cast<Index>(pairs.size()); ++i) {
            const Pair& pr = pairs[static_cast<std::size_t>(i)];
            const double units = static_cast<double>(in_.pop.size(pr.area)) + kAreaOverhead;
            if (w0 == 0) tasks.push_back({i, -1, -1, units * kTruthCost});
            const std::int64_t k = std::min(pr.pieces, nd);
            for (std::int64_t c = 0; c < k; ++c) {
                const std::int64_t d0 = w0 + nd * c / k, d1 = w0 + nd * (c + 1) / k;
                tasks.push_back({i, d0, d1, units * static_cast<double>(d1 - d0)});
            }
        }
        std::stable_sort(tasks.begin(), tasks.end(), [](const Task& x, const Task& y) { return x.cost > y.cost; });
        region.for_each(static_cast<std::ptrdiff_t>(tasks.size()), [&](std::ptrdiff_t i, int slot) {
            const Task& t = tasks[static_cast<std::size_t>(i)];
            const Pair& pr = pairs[static_cast<std::size_t>(t.pair)];
            const Rep& rep = reps[static_cast<std::size_t>(pr.rep)];
            Scratch& s = scratch[static_cast<std::size_t>(slot)];
            const Index a = pr.area;
            if (t.d0 < 0) {
                ebp::Values v;
                const Index n = in_.pop.size(a);
                truth_area(back, xb_pop_.data() + in_.pop.offsets[a], n, rep.u_star[static_cast<std::size_t>(a)],
                           in_.sigma_e, rep.k_e, static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(census_.W),
                           in_.set, in_.z, s.ts, v);
                scatter(truth, pr.rep, a, v);
                return;
            }
            const ebp::Model m = model_of(rep);
            const ebp::AreaInput ai = area_of(rep, a);
            if (pr.pieces > 1) {
                ebp::mc_area_draws_mu(m, ai, mu.data() + pr.mu_at, rep.dk, t.d0, t.d1, s.ws,
                                      per_draw.data() + (pr.draw_at + t.d0 - w0) * kNumIndicators);
            } else if (pr.mu_at >= 0) {
                ebp::mc_area_sum_mu(m, ai, mu.data() + pr.mu_at, rep.dk, t.d0, t.d1, s.ws,
                                    sums.data() + t.pair * kNumIndicators);
            } else {
                ebp::mc_area_sum(m, ai, rep.dk, t.d0, t.d1, s.ws, sums.data() + t.pair * kNumIndicators);
            }
        });
        for (const std::size_t i : cut)
            ebp::add_draws(per_draw.data() + pairs[i].draw_at * kNumIndicators, nd,
                           sums.data() + i * kNumIndicators);
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        ebp::Values v;
        for (int k = 0; k < kNumIndicators; ++k)
            v[static_cast<std::size_t>(k)] = sums[i * kNumIndicators + k] / static_cast<double>(n_mc);
        scatter(est, pairs[i].rep, pairs[i].area, v);
    }
}

template <class Sink>
void EbpBootstrap::run(const std::uint32_t* keys, Index B, Fits* fits, Tally& tally, const Poll& poll,
                       Sink&& sink) const {
    const Index P = in_.pop.n_areas;
    const auto K = static_cast<Index>(ids_.size());
    if (fits) fits->resize(B, p_, P);
    const Index R = chunk_replicates(B);
    std::vector<double> est(static_cast<std::size_t>(std::min(R, B) * K * P));
    std::vector<double> truth(est.size());
    for (Index r0 = 0; r0 < B; r0 += R) {
        const Index n = std::min(R, B - r0);
        run_chunk(keys, r0, n, est.data(), truth.data(), fits, tally, poll);
        sink(r0, n, est.data(), truth.data());
        if (poll && r0 + n < B) poll();  // and between chunks of replicates
    }
}

void EbpBootstrap::scores(const std::uint32_t* keys, Index B, double* rows, Fits* fits, Tally& tally,
                          const Poll& poll) const {
    const Index len = static_cast<Index>(ids_.size()) * in_.pop.n_areas;
    run(keys, B, fits, tally, poll, [&](Index r0, Index n, const double* est, const double* truth) {
        for (Index t = 0; t < n * len; ++t) {
            const double d = est[t] - truth[t];
            rows[r0 * len + t] = d * d;
        }
    });
}

void EbpBootstrap::accumulate(const std::uint32_t* keys, Index B, double* acc, Fits* fits, Tally& tally,
                              const Poll& poll) const {
    const Index len = static_cast<Index>(ids_.size()) * in_.pop.n_areas;
    run(keys, B, fits, tally, poll, [&](Index, Index n, const double* est, const double* truth) {
        for (Index b = 0; b < n; ++b)  // replicate rows in replicate order
            for (Index t = 0; t < len; ++t) {
                const double d = est[b * len + t] - truth[b * len + t];
                acc[t] += d * d;
            }
    });
}

void EbpBootstrap::parts(const std::uint32_t* keys, Index B, double* est_out, double* truth_out, Fits* fits,
                         Tally& tally, const Poll& poll) const {
    const Index len = static_cast<Index>(ids_.size()) * in_.pop.n_areas;
    run(keys, B, fits, tally, poll, [&](Index r0, Index n, const double* est, const double* truth) {
        std::copy(est, est + n * len, est_out + r0 * len);
        std::copy(truth, truth + n * len, truth_out + r0 * len);
    });
}

}  // namespace kem::ebp_mse
