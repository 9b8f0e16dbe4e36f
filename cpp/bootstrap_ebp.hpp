// Parametric bootstrap MSE of the Empirical Best Predictor of poverty and inequality indicators
// (Molina and Rao 2010, section 4; Gonzalez-Manteiga et al. 2008), on a ragged population: the
// units of every population area sorted by area, never padded to the largest area.
//
// From the fitted nested-error model on the transformed scale (beta, s_u, s_e), replicate r with
// key triple (k_u, k_e, k_sim) = keys 3r, 3r + 1, 3r + 2 of split(root, 3 n_reps) draws, with
// z(k, j) = normal<double>(k, j) of rng.hpp (element-wise on counters, nothing padded is stored):
//
//   u*_a   = s_u z(k_u, a)                                    every population area a
//   e*_aj  = s_e z(k_e, a W + j)                               unit j of area a; W the widest area
//   y*_aj  = (x_aj'beta + u*_a) + e*_aj                        the bootstrap census
//   y_ij   = (x_ij'beta + u*_a(i)) + e_ij                      sampled slot j of sampled area i,
//   e_ij   = e*_a(i)j                                          when W >= w (w: the sample's width,
//                                                              one past its last occupied slot)
//          = s_e z(fold_in(k_e, 1), i w + j)                   otherwise (a narrower population)
//
// so a sampled unit shares its area effect and, as a rule, its unit error with the census slot of
// the same position (W the numbering a padded (areas, W) draw would have; w, i and the choice
// between the two forms count only the sampled areas that are in the population). A sampled area
// that is not in the population (row -1) has no census: the k-th such area (in sample order) takes
//
//   u_i    = s_u z(k_u, P + k),   e_ij = s_e z(fold_in(k_e, 2), k w' + j)   (w' their width)
//
// numbers no population area uses; it enters every refit and has no EBP, truth or score. Then
//
//   truth_a = I(T^-1(y*_a.) - shift)           the indicators on the census of area a, in double,
//                                              a value that is not finite (an undefined Box-Cox
//                                              inverse, an overflow) counted as 0.0
//   refit:    y_s = (y - mean) / s over the real units, s = sqrt(max(var, 1e-10 (s_e^2 + s_u^2)))
//             (the floor relative to the model's scale); Newton REML refit (newton_refit.hpp) on
//             the standardised design (StandardisedSample); back by the same s and that
//             standardisation's exact map M: beta* = M (s beta_s + mean e_0), s_e* = s s_e_s,
//             s_u* = s s_u_s
//   EBP:      gamma_i = s_u*^2 / (s_u*^2 + s_e*^2 / n_i),  u_i = gamma_i mean_j (y_ij - x_ij'beta*)
//             for a sampled area with units, 0 and 0 otherwise; EBP_a = mc_area() of the engine
//             (ebp_monte_carlo.hpp) with key k_sim and the refitted model
//   score:    (EBP_a - truth_a)^2 per indicator and area.
//
// Work. Per replicate the cheap serial part (u*, the sample, its standardisation and refit) runs
// in a first parallel pass over replicates; then every (replicate, area) Monte Carlo and truth
// runs as its own task on the worker threads, largest first, an area much larger than a thread's
// share cut into blocks of draws (its x'beta* computed once, its per-draw values averaged in draw
// order afterwards), each task writing its own slot. Sums over replicates add whole replicate
// rows in replicate order. So every core is busy even when a batch holds one replicate, and the
// bits do not depend on the batch size, the thread count or the cut. Memory: O(N_pop) beside the
// inputs (x'beta of the census, the shared x'beta* of cut areas, per-thread scratch of one area),
// nothing of size replicates x units, and nothing that grows with n_mc (the engine's draw keys
// are derived on use, the per-draw values of cut areas held one window of draws at a time).
#pragma once

#include "boxcox.hpp"
#include "common.hpp"
#include "ebp_monte_carlo.hpp"
#include "newton_refit.hpp"
#include "rng.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kem::ebp_mse {

using ebp::IndicatorSet;
using ebp::kNumIndicators;

// Units sorted by area: area a owns rows offsets[a] .. offsets[a + 1] - 1 of X (p columns, row-major).
struct RaggedPopulation {
    const double* X = nullptr;
    const std::int64_t* offsets = nullptr;  // n_areas + 1 entries, from 0 to the number of rows
    Index n_areas = 0;
    Index size(Index a) const { return static_cast<Index>(offsets[a + 1] - offsets[a]); }
    Index widest() const;
};

// Checks offsets (start at 0, non-decreasing, every area below 2^31 units); invalid_argument naming fn.
void check_offsets(const std::string& fn, const char* name, const RaggedPopulation& pop);

// The census part of the model: what the truth of a replicate needs.
struct CensusModel {
    const double* beta = nullptr;  // p entries
    Index p = 0;
    double sigma_u = 0.0, sigma_e = 0.0;
    boxcox::Kind kind = boxcox::Kind::BoxCox;
    double lmbda = 0.0, shift = 0.0;
    Index W = 0;  // numbering width of the unit errors: the whole population's widest area
};

// The census values T^-1(y*) - shift (0 where not finite) of the areas of `part` (their global
// indices area_idx[r], their rows in part.X), padded with zeros to `width` >= the largest of
// them: out (part.n_areas, width), row-major. k_u, k_e: the replicate's first two keys.
void census_values(const CensusModel& cm, const rng::Key& k_u, const rng::Key& k_e, const RaggedPopulation& part,
                   const std::int64_t* area_idx, Index width, double* out);

struct EbpInputs {
    newton_refit::PaddedSample sample;                  // X (n_smp, max_n, p), mask (n_smp, max_n)
    RaggedPopulation pop;                               // n_pop areas, p columns
    const std::int64_t* smp_area_idx_in_pop = nullptr;  // (n_smp) population area of each sampled area, -1: none
    const double* beta_hat = nullptr;                   // (p) transformed scale
    double sigma_u = 0.0, sigma_e = 0.0;
    boxcox::Kind kind = boxcox::Kind::BoxCox;
    double lmbda = 0.0, shift = 0.0, z = 0.0;  // z: the poverty line
    IndicatorSet set;                           // built-ins to score (may be empty: refits only)
    std::int64_t n_mc = 1;
    const double* XtX = nullptr;    // (p, p) design statistics of the sample
    const double* sum_X = nullptr;  // (n_smp, p)
    const double* n_i = nullptr;    // (n_smp)
};

// The refitted model of every replicate (for indicators evaluated by the caller, and tests).
struct Fits {
    Mat beta;                // (B, p)
    Vec sigma_u, sigma_e;    // (B)
    Mat u_eblup, gamma;      // (B, n_pop): 0 for population areas without sampled units
    void resize(Index B, Index p, Index n_pop);
};

struct Tally {
    Index continued = 0;    // refits that needed steps beyond the first 8
    Index unconverged = 0;  // refits that ended without a small gradient (non-finite ones included)
    Index failed = 0;       // refits with a non-finite result: their scores are NaN
};

class EbpBootstrap {
public:
    // Validates what the boundary views cannot (masks, sizes, offsets, the intercept column,
    // duplicated areas, the model) and the finiteness of the population's design rows, and derives
    // what stays fixed over the replicates. Throws invalid_argument naming fn.
    EbpBootstrap(const std::string& fn, const EbpInputs& in);

    Index n_pop() const { return in_.pop.n_areas; }
    // Rows of the score arrays: the requested built-ins in ascending id.
    const std::vector<int>& indicator_ids() const { return ids_; }
    Index W() const { return census_.W; }  // the numbering width of the unit errors
    Index w() const { return w_; }         // the sample's width (its areas in the population)

    // With `poll`, the Monte Carlo of a batch goes in windows of draws of about the engine's poll
    // interval of work (ebp::DrawWindows) and poll() is called on the calling thread between them
    // (and between chunks of replicates), while no unit runs: an exception it throws (a pending
    // Ctrl-C) ends the call there, with nothing left running, and propagates (the outputs then
    // hold partial values). The windows change no bits.
    using Poll = std::function<void()>;

    // rows (B, K, n_pop) = the scores of every replicate of keys (B x 3 x 2 words), K = ids().size().
    void scores(const std::uint32_t* keys, Index B, double* rows, Fits* fits, Tally& tally,
                const Poll& poll = {}) const;
    // acc (K, n_pop) += the scores, replicate rows added in replicate order.
    void accumulate(const std::uint32_t* keys, Index B, double* acc, Fits* fits, Tally& tally,
                    const Poll& poll = {}) const;
    // est and truth (B, K, n_pop) of every replicate: the EBP and the census value separately.
    void parts(const std::uint32_t* keys, Index B, double* est, double* truth, Fits* fits, Tally& tally,
               const Poll& poll = {}) const;

    struct Rep;   // one replicate's draws and refit
    struct Work;  // per-thread scratch

private:
    // Replicates [r0, r0 + R) of keys: est and truth (R, K, n_pop) into the given buffers.
    void run_chunk(const std::uint32_t* keys, Index r0, Index R, double* est, double* truth, Fits* fits,
                   Tally& tally, const Poll& poll) const;
    template <class Sink>
    void run(const std::uint32_t* keys, Index B, Fits* fits, Tally& tally, const Poll& poll, Sink&& sink) const;
    void refit_replicate(const std::uint32_t* key_triple, Work& w, Rep& rep) const;
    Index chunk_replicates(Index B) const;

    EbpInputs in_;
    Index n_smp_ = 0, max_n_ = 0, p_ = 0, w_ = 0, w_out_ = 0;
    std::vector<std::uint64_t> u_counter_;  // (n_smp) counter of sampled area i's effect on k_u
    std::vector<std::uint64_t> e_base_;     // (n_smp) first counter of its unit errors on its stream
    std::vector<int> ids_;
    CensusModel census_;
    newton_refit::StandardisedSample std_;  // the sample's design as the refit sees it
    newton_refit::RefitDesign design_;      // its statistics
    double var_floor_ = 0.0;
    std::vector<double> pred_smp_;  // (n_smp max_n) x_ij'beta on real slots
    std::vector<double> xb_pop_;    // (units) x_aj'beta of the census
};

}  // namespace kem::ebp_mse
