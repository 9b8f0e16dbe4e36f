/*
 * Runs the parametric bootstrap of the unit-level EBLUP's MSE on padded per-area samples, and
 * computes the design statistics its refits need. padded_design_stats sums X'X, per-area row sums
 * and unit counts over real units in fixed area chunks. The BhfBootstrap constructor validates the
 * inputs, builds the standardised design and refit statistics once, and precomputes per-area
 * random counters and finite-population terms. run spreads replicates over worker threads, each
 * with its own lazily built Work scratch, and replicate draws, refits and scores one replicate
 * into its own row. accumulate runs fixed batches and adds the rows in replicate order.
 */
#include "bootstrap_unit.hpp"

#include "parallel.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

namespace kem::unit_mse {

namespace {

// The chunk size is fixed rather than tied to the thread count, so the grouping of the partial
// sums, and hence XtX's bits, never depends on how many threads run.
constexpr Index kStatsAreaChunk = 256;  // areas per partial X'X in the design statistics
// Bounds accumulate's buffer at 256 * P doubles; with P = 1000 that is 256000 doubles, whatever B
// is.
constexpr Index kReplicateChunk = 256;  // replicates whose score rows are held at once
// Used only where N - n > 0, so a fractional rest such as 1e-9 gives an sd of s_e / sqrt(1e-6) =
// 1000 s_e instead of a huge or infinite one.
constexpr double kRestFloor = 1e-6;     // floor of N - n under the square root
constexpr double kVarFloor = 1e-10;     // relative to s_e^2 + s_u^2 of the fitted model

using RowMap = Eigen::Map<const Mat>;
using VecMap = Eigen::Map<const Vec>;

// Position of lower-triangle entry (j, k), k <= j, stored row by row: packed(2, 1) = 3 + 1 = 4,
// and p columns need p(p + 1)/2 slots.
inline Index packed(Index j, Index k) { return j * (j + 1) / 2 + k; }

}  // namespace

// ---- design statistics -----------------------------------------------------------------------

void check_mask(const std::string& fn, const PaddedSample& s) {
    // Walks every slot, padding included; a slot t maps to area t / n_max and slot t % n_max
    // (n_max = 5, t = 12 gives area 2, slot 2). NaN fails both comparisons and is reported.
    for (Index t = 0; t < s.m * s.n_max; ++t)
        if (s.mask[t] != 0.0 && s.mask[t] != 1.0)
            fail(fn, "mask_smp must hold only 0.0 (padding) and 1.0 (a sampled unit), found " +
                         std::to_string(s.mask[t]) + " at area " + std::to_string(t / s.n_max) + ", slot " +
                         std::to_string(t % s.n_max));
}

PaddedDesignStats padded_design_stats(const PaddedSample& s) {
    const Index m = s.m, n_max = s.n_max, p = s.p;
    PaddedDesignStats out{ColMat::Zero(p, p), Mat::Zero(m, p), Vec::Zero(m)};
    const Index n_chunks = (m + kStatsAreaChunk - 1) / kStatsAreaChunk;
    std::vector<std::vector<double>> partial(static_cast<std::size_t>(n_chunks));
    // Each chunk writes only its own partial vector and the sum_X rows and n_i entries of its own
    // areas, so tasks share no written memory.
    parallel_for(n_chunks, [&](std::ptrdiff_t c) {
        std::vector<double>& xtx = partial[static_cast<std::size_t>(c)];
        xtx.assign(static_cast<std::size_t>(p * (p + 1) / 2), 0.0);
        const Index i1 = std::min(m, (c + 1) * kStatsAreaChunk);
        for (Index i = c * kStatsAreaChunk; i < i1; ++i) {
            double* sx = out.sum_X.row(i).data();
            double n = 0.0;
            for (Index j = 0; j < n_max; ++j) {
                const Index t = i * n_max + j;
                if (s.mask[t] == 0.0) continue;
                n += 1.0;
                const double* x = s.X + t * p;
                for (Index a = 0; a < p; ++a) {
                    sx[a] += x[a];
                    // Only the lower triangle is accumulated, in packed form; the upper half is
                    // mirrored once at the end.
                    for (Index b = 0; b <= a; ++b) xtx[static_cast<std::size_t>(packed(a, b))] += x[a] * x[b];
                }
            }
            out.n_i[i] = n;
        }
    });
    // Partials are added in chunk-index order after the parallel loop, so the sum does not depend
    // on which thread ran which chunk.
    for (const auto& xtx : partial)
        for (Index a = 0; a < p; ++a)
            for (Index b = 0; b <= a; ++b) out.XtX(a, b) += xtx[static_cast<std::size_t>(packed(a, b))];
    for (Index a = 0; a < p; ++a)
        for (Index b = 0; b < a; ++b) out.XtX(b, a) = out.XtX(a, b);
    return out;
}

newton_refit::RefitDesign refit_design(const PaddedSample& s) {
    const PaddedDesignStats st = padded_design_stats(s);
    return newton_refit::RefitDesign(st.XtX, st.sum_X, st.n_i);
}

// The mask is checked first because the statistics count any nonzero mask value as one unit.
PaddedDesignStats precompute_design_stats_entry(const PaddedSample& s) {
    check_mask("precompute_design_stats", s);
    return padded_design_stats(s);
}

// ---- BHF bootstrap -------------------------------------------------------------------------

namespace {

// Returns its argument so the constructor can validate in its first member initialiser, before the
// standardised design is built from the sample.
const BhfInputs& validated(const std::string& fn, const BhfInputs& in) {
    const PaddedSample& s = in.sample;
    if (s.p < 1) fail(fn, "X_smp_padded needs at least one design column");
    check_mask(fn, s);
    if (in.sigma_u < 0.0) fail(fn, "sigma_u (a standard deviation) must not be negative");
    if (in.sigma_e < 0.0) fail(fn, "sigma_e (a standard deviation) must not be negative");
    double n_total = 0.0;
    for (Index i = 0; i < s.m; ++i) {
        double n = 0.0;
        // With the mask already checked to hold only 0 and 1, this sum is the area's unit count.
        for (Index j = 0; j < s.n_max; ++j) n += s.mask[i * s.n_max + j];
        if (in.n_i[i] != n)
            fail(fn, "n_i_const[" + std::to_string(i) + "] = " + std::to_string(in.n_i[i]) +
                         " differs from the " + std::to_string(n) + " units of mask_smp in that area");
        n_total += n;
    }
    // The negated form also rejects a NaN total.
    if (!(n_total > 0.0)) fail(fn, "the sample has no units (mask_smp holds no 1.0)");
    for (Index a = 0; a < in.n_pop; ++a)
        if (in.N_i[a] < 0.0)
            fail(fn, "N_i[" + std::to_string(a) + "] = " + std::to_string(in.N_i[a]) +
                         " is negative (population sizes are counts)");
    // seen[a] holds the sampled area already mapped to population row a, so a second mapping can
    // name both areas.
    std::vector<std::int64_t> seen(static_cast<std::size_t>(in.n_pop), -1);
    for (Index i = 0; i < s.m; ++i) {
        const std::int64_t a = in.smp_area_idx_in_pop[i];  // in [-1, P) by the boundary view
        if (a < 0) continue;                                // not in the population
        if (seen[static_cast<std::size_t>(a)] >= 0)
            fail(fn, "smp_area_idx_in_pop holds population row " + std::to_string(a) + " twice (sampled areas " +
                         std::to_string(seen[static_cast<std::size_t>(a)]) + " and " + std::to_string(i) +
                         "): every sampled area needs its own population area");
        seen[static_cast<std::size_t>(a)] = i;
    }
    return in;
}

}  // namespace

struct BhfBootstrap::Work {
    explicit Work(const BhfBootstrap& b)
        : u_star(b.P_), y(b.m_ * b.n_max_), y_area(b.m_), e_bar(b.m_), u_hat(b.m_), Xty(b.p_), sum_y(b.m_),
          beta(b.p_), refit(b.design_) {}
    Vec u_star, y, y_area, e_bar, u_hat, Xty, sum_y, beta;
    newton_refit::RefitWork refit;
};

// Members initialise in declaration order: in_ (validated) first, then the sizes, std_ from
// in_.sample, and design_ from std_'s sample.
BhfBootstrap::BhfBootstrap(const std::string& fn, const BhfInputs& in)
    : in_(validated(fn, in)),
      m_(in.sample.m),
      n_max_(in.sample.n_max),
      p_(in.sample.p),
      P_(in.n_pop),
      std_(in_.sample),
      design_(refit_design(std_.sample())) {
    in_.sample.n_total = design_.n_total();
    // The floor scales with the fitted total variance, passed to the outcome standardisation of
    // every replicate.
    var_floor_ = kVarFloor * (in.sigma_e * in.sigma_e + in.sigma_u * in.sigma_u);
    const VecMap beta(in.beta_hat, p_);

    pred_smp_ = Vec::Zero(m_ * n_max_);
    // Padding slots keep 0 and are never read by replicate.
    for (Index t = 0; t < m_ * n_max_; ++t)
        if (in.sample.mask[t] != 0.0) {
            const double* x = in.sample.X + t * p_;
            double v = 0.0;
            for (Index k = 0; k < p_; ++k) v += x[k] * beta[k];
            pred_smp_[t] = v;
        }
    fixed_pop_ = RowMap(in.X_pop_means, P_, p_) * beta;

    smp_of_pop_.assign(static_cast<std::size_t>(P_), -1);
    u_counter_.resize(static_cast<std::size_t>(m_));
    e_base_.resize(static_cast<std::size_t>(m_));
    Vec n_pop = Vec::Zero(P_);
    std::uint64_t in_pop = 0, outside = 0;  // sampled areas in and not in the population so far
    const auto width = static_cast<std::uint64_t>(n_max_);
    // Counters keep in-population and outside areas on separate numbers. Example, rows [-1, 4, -1,
    // 0] and n_max = 3: area 0 takes u counter P, e_base 0 on the outside stream; area 1 counter
    // 4, e_base 0; area 2 counter P + 1, e_base 3; area 3 counter 0, e_base 3.
    for (Index i = 0; i < m_; ++i) {
        const std::int64_t a = in.smp_area_idx_in_pop[i];
        if (a >= 0) {
            smp_of_pop_[static_cast<std::size_t>(a)] = i;
            // Unsampled population areas keep n = 0, so their f is 0 and their rest is all of N.
            n_pop[a] = in.n_i[i];
            u_counter_[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(a);
            e_base_[static_cast<std::size_t>(i)] = in_pop++ * width;
        } else {
            u_counter_[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(P_) + outside;
            e_base_[static_cast<std::size_t>(i)] = outside++ * width;
        }
    }
    // f = n / max(N, 1), capped at 1: an area whose recorded size is below its sample size is
    // taken as fully sampled, not as an average with a negative weight on the rest.
    f_.resize(P_);
    sigma_rest_.resize(P_);
    for (Index a = 0; a < P_; ++a) {
        const double N = in.N_i[a];
        // N = 100, n = 10 gives f = 0.1; N = 5, n = 8 gives 1.6, capped to 1; N = 0, n = 0 gives 0
        // / 1 = 0.
        f_[a] = std::min(n_pop[a] / std::max(N, 1.0), 1.0);
        const double rest = std::max(N - n_pop[a], 0.0);
        // rest = 90 gives s_e / sqrt(90), the sd of the mean of 90 unit errors; rest 0 gives 0 and
        // no draw later.
        sigma_rest_[a] = rest > 0.0 ? in.sigma_e / std::sqrt(std::max(rest, kRestFloor)) : 0.0;
    }
}

// kt holds six words per replicate; only words 0 to 3 are read here, as the two keys k_u and k_e.
newton_refit::RefitResult BhfBootstrap::replicate(const std::uint32_t* kt, Work& w, double* row) const {
    const rng::Key k_u{kt[0], kt[1]};
    const rng::Key k_e{kt[2], kt[3]};
    const rng::Key k_smp = rng::split(k_e, 0);
    const rng::Key k_outside = rng::split(k_e, 2);  // unit errors of sampled areas not in the population
    const double su = in_.sigma_u, se = in_.sigma_e;
    const double* mask = in_.sample.mask;

    // Every population area gets an effect at counter a, sampled or not, so its draw is unchanged
    // by which areas are sampled.
    for (Index a = 0; a < P_; ++a) w.u_star[a] = su * rng::normal<double>(k_u, static_cast<std::uint64_t>(a));

    // Sample outcomes on the real slots, with each area's raw outcome sum and mean unit error.
    for (Index i = 0; i < m_; ++i) {
        const std::int64_t a = in_.smp_area_idx_in_pop[i];
        const auto iz = static_cast<std::size_t>(i);
        // A sampled area in the population reuses u_star of its population row, so the refit's
        // data and that area's true mean share one effect.
        const double u = a >= 0 ? w.u_star[a] : su * rng::normal<double>(k_u, u_counter_[iz]);
        const rng::Key& k = a >= 0 ? k_smp : k_outside;
        double e_sum = 0.0, y_sum = 0.0;
        for (Index j = 0; j < n_max_; ++j) {
            const Index t = i * n_max_ + j;
            if (mask[t] == 0.0) continue;
            // The counter is e_base + slot position, so skipped padding slots leave gaps and a
            // unit's draw depends on its slot, not on how many real units precede it.
            const double e = se * rng::normal<double>(k, e_base_[iz] + static_cast<std::uint64_t>(j));
            const double y = (pred_smp_[t] + u) + e;
            w.y[t] = y;
            e_sum += e;
            y_sum += y;
        }
        // n_i equals the mask count here; the floor of 1 keeps an area with no units at means of 0
        // instead of NaN.
        const double n_safe = std::max(in_.n_i[i], 1.0);
        w.e_bar[i] = e_sum / n_safe;
        w.y_area[i] = y_sum / n_safe;
    }

    // Refit on the standardised outcome, then back to the outcome's scale by the same factor.
    double y_sq_sum = 0.0;
    const newton_refit::OutcomeScale sc = newton_refit::standardised_outcome_stats(
        std_.sample(), w.y.data(), in_.has_intercept, var_floor_, w.Xty.data(), w.sum_y.data(), y_sq_sum);
    const newton_refit::OutcomeView o{w.Xty.data(), w.sum_y.data(), y_sq_sum};
    newton_refit::RefitOptions opt;
    const newton_refit::RefitResult r = newton_refit::refit(
        design_, o, Eigen::Vector2d(newton_refit::kStart, newton_refit::kStart), opt, w.refit, w.beta.data());
    // The refit works on the standardised design; this maps beta back to the caller's columns and
    // the outcome's scale.
    std_.to_raw(w.beta.data(), sc);  // sc.mean is 0 without an intercept
    // Multiplying by the same scale puts the refitted standard deviations back on the outcome's
    // scale. Example for gamma below: vu_b = 1, ve_b = 4, n = 4 gives 1 / (1 + 1) = 0.5.
    const double su_b = r.sigma_u * sc.scale, se_b = r.sigma_e * sc.scale;
    const double vu_b = su_b * su_b, ve_b = se_b * se_b;

    // Predicted effects of the sampled areas: gamma_i (ybar_i - xbar_i'beta*).
    for (Index i = 0; i < m_; ++i) {
        const double n_safe = std::max(in_.n_i[i], 1.0);
        double xb = 0.0;
        // The caller's raw sum_X, matching the raw-scale beta.
        const double* sx = in_.sum_X + i * p_;
        for (Index k = 0; k < p_; ++k) xb += (sx[k] / n_safe) * w.beta[k];
        const double gamma = vu_b / (vu_b + ve_b / n_safe);
        w.u_hat[i] = gamma * (w.y_area[i] - xb);
    }

    // Scores against the true means; ebar_rest only in the finite form.
    const rng::Key k_rest = rng::split(k_e, 1);
    const double* Xp = in_.X_pop_means;
    for (Index a = 0; a < P_; ++a) {
        const double* x = Xp + a * p_;
        double pred = 0.0;
        for (Index k = 0; k < p_; ++k) pred += x[k] * w.beta[k];
        const std::int64_t i = smp_of_pop_[static_cast<std::size_t>(a)];
        // Only sampled population areas add a predicted effect; the rest keep the synthetic
        // prediction.
        if (i >= 0) pred += w.u_hat[i];
        double truth = fixed_pop_[a] + w.u_star[a];
        if (!in_.infinite_pop) {
            const double e_rest =
                sigma_rest_[a] > 0.0 ? rng::normal<double>(k_rest, static_cast<std::uint64_t>(a)) * sigma_rest_[a] : 0.0;
            const double e_smp = i >= 0 ? w.e_bar[i] : 0.0;
            // With f = 0.1 the true mean adds 0.1 times the sampled units' mean error and 0.9
            // times the rest's.
            truth += f_[a] * e_smp + (1.0 - f_[a]) * e_rest;
        }
        const double err = pred - truth;
        row[a] = err * err;
    }
    return r;
}

void BhfBootstrap::run(const std::uint32_t* keys, Index B, double* rows, BhfTally& tally) const {
    // Scratch per worker thread, built on first use within this call (none per replicate).
    const ParallelRegion region;
    std::vector<std::unique_ptr<Work>> works(static_cast<std::size_t>(region.slots()));
    // Per-replicate flags are tallied after the parallel loop, so the counts do not depend on
    // scheduling.
    std::vector<std::uint8_t> status(static_cast<std::size_t>(B));
    region.for_each(B, [&](std::ptrdiff_t b, int slot) {
        std::unique_ptr<Work>& w = works[static_cast<std::size_t>(slot)];
        if (!w) w = std::make_unique<Work>(*this);
        // Replicate b reads keys from word 6b and writes row b at offset b * P.
        const newton_refit::RefitResult r = replicate(keys + 6 * b, *w, rows + b * P_);
        status[static_cast<std::size_t>(b)] =
            static_cast<std::uint8_t>((r.continued ? 1 : 0) | (r.converged ? 0 : 2));
    });
    for (const std::uint8_t st : status) {
        tally.continued += st & 1;
        tally.unconverged += (st >> 1) & 1;
    }
}

void BhfBootstrap::scores(const std::uint32_t* keys, Index B, double* rows, BhfTally& tally) const {
    run(keys, B, rows, tally);
}

void BhfBootstrap::accumulate(const std::uint32_t* keys, Index B, double* acc, BhfTally& tally) const {
    // B = 0 gives an empty buffer and no batch; acc is added to, not reset, and the tally keeps
    // growing over batches.
    std::vector<double> rows(static_cast<std::size_t>(std::min(kReplicateChunk, B) * P_));
    for (Index start = 0; start < B; start += kReplicateChunk) {
        const Index count = std::min(kReplicateChunk, B - start);
        run(keys + 6 * start, count, rows.data(), tally);
        for (Index b = 0; b < count; ++b) {
            const double* row = rows.data() + b * P_;
            for (Index a = 0; a < P_; ++a) acc[a] += row[a];
        }
    }
}

}  // namespace kem::unit_mse
