// Parametric bootstrap MSE of the unit-level (Battese-Harter-Fuller) EBLUP of every population
// area's mean (Gonzalez-Manteiga et al. 2008; Rao & Molina, "Small Area Estimation", 2nd ed.,
// 7.2.4), on padded per-area sample arrays.
//
// From the fitted model (beta, s_u, s_e on the outcome's scale) replicate r, with its key triple
// (k_u, k_e, unused) = keys 3r, 3r + 1, 3r + 2 of split(root, 3 B), draws
//
//   u*_a      = s_u z(k_u, a)                                    every population area a
//   e*_ij     = s_e z(k_smp, r n_max + j),  k_smp = split(k_e, 0)  real sample slots only, r the
//               rank of sampled area i among the sampled areas that are in the population
//   y*_ij     = x_ij'beta + u*_{a(i)} + e*_ij
//   ebar_rest = s_e / sqrt(max(N_a - n_a, 1e-6)) z(k_rest, a),   k_rest = split(k_e, 1)
//               (0 where N_a - n_a <= 0)
//   true mean = Xbar_a'beta + u*_a                                   (infinite population)
//             = Xbar_a'beta + u*_a + f_a ebar_smp_a + (1 - f_a) ebar_rest_a,
//               f_a = min(n_a / max(N_a, 1), 1)                      (finite population)
//
// A sampled area that is not in the population (row -1) is drawn like the others and enters
// every refit, but has no true mean, prediction or score: the k-th such area (in sample order)
// takes the area effect s_u z(k_u, P + k) and the unit errors s_e z(split(k_e, 2), k n_max + j),
// numbers no population area uses, so the population areas draw what they would draw without it.
//
// z(k, j) is draw j of key k (rng.hpp), so no padded storage is needed and a replicate's numbers
// depend on its keys alone. The replicate's outcome is standardised over the real units (mean
// removed with an intercept; scale s = sqrt(max(var, 1e-10 (s_e^2 + s_u^2)))) and refitted by the
// Newton REML refit (newton_refit.hpp) on the standardised design (StandardisedSample: columns
// centred with an intercept and scaled, once per call); the coefficients map back exactly to the
// caller's design and the outcome's scale (by the same s); its EBLUP is
//
//   pred_a = Xbar_a'beta* + gamma_i (ybar_i - xbar_i'beta*),  gamma_i = s_u*^2 / (s_u*^2 + s_e*^2 / max(n_i, 1))
//
// for a sampled area i = a, and the synthetic Xbar_a'beta* otherwise; the score is
// (pred_a - true mean_a)^2.
//
// Replicates run on the worker threads, each writing its own row of scores; rows are added to
// the running sum in replicate order afterwards, so the sum has the same bits for any thread
// count and any cut of the replicates into batches.
#pragma once

#include "common.hpp"
#include "newton_refit.hpp"
#include "rng.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace kem::unit_mse {

using newton_refit::PaddedSample;

// ---- design statistics of a padded sample ----------------------------------------------------

struct PaddedDesignStats {
    ColMat XtX;  // (p, p): sum over real units of x x'
    Mat sum_X;   // (m, p): per-area sums of the real units' rows
    Vec n_i;     // (m): real units per area
};

// Checks a padded sample: mask holds only 0 and 1 (the sizes are counts of real units). X and
// mask are finite and of matching shapes already (boundary views).
void check_mask(const std::string& fn, const PaddedSample& s);

// One pass over the real units (areas in fixed chunks whose partial X'X are added in chunk
// order: the same bits for any thread count). Padding slots are never read.
PaddedDesignStats padded_design_stats(const PaddedSample& s);

// ---- the BHF bootstrap ---------------------------------------------------------------------

struct BhfInputs {
    PaddedSample sample;                    // X (m, n_max, p), mask (m, n_max)
    const double* X_pop_means = nullptr;    // (P, p)
    Index n_pop = 0;                        // P
    const double* N_i = nullptr;            // (P) population sizes
    const std::int64_t* smp_area_idx_in_pop = nullptr;  // (m) rows of the population arrays, -1: none
    const double* beta_hat = nullptr;       // (p)
    double sigma_u = 0.0, sigma_e = 0.0;    // standard deviations, outcome scale
    const double* XtX = nullptr;            // (p, p) design statistics of the sample
    const double* sum_X = nullptr;          // (m, p)
    const double* n_i = nullptr;            // (m)
    bool infinite_pop = false;
    bool has_intercept = true;
};

struct BhfTally {
    Index continued = 0;    // refits that needed steps beyond the first 8
    Index unconverged = 0;  // refits that ended without a small gradient
};

class BhfBootstrap {
public:
    // Validates what the boundary views cannot (mask values, the sample sizes against the mask,
    // an empty sample, duplicated area rows, negative sizes or standard deviations) and derives
    // the parts that do not change between replicates. Throws invalid_argument naming fn.
    BhfBootstrap(const std::string& fn, const BhfInputs& in);

    Index n_pop() const { return P_; }

    // acc (P) += the scores of the replicates of keys (B x 3 x 2 words), in replicate order.
    void accumulate(const std::uint32_t* keys, Index B, double* acc, BhfTally& tally) const;
    // rows (B x P, row-major) = the scores of every replicate.
    void scores(const std::uint32_t* keys, Index B, double* rows, BhfTally& tally) const;

    struct Work;  // per-thread scratch

private:
    void run(const std::uint32_t* keys, Index B, double* rows, BhfTally& tally) const;
    // One replicate's scores into row (P); returns its refit.
    newton_refit::RefitResult replicate(const std::uint32_t* key_triple, Work& w, double* row) const;

    BhfInputs in_;
    Index m_ = 0, n_max_ = 0, p_ = 0, P_ = 0;
    newton_refit::StandardisedSample std_;  // the sample's design as the refit sees it
    newton_refit::RefitDesign design_;      // its statistics
    double var_floor_ = 0.0;
    Vec pred_smp_;                   // (m n_max) x_ij'beta on real slots
    Vec fixed_pop_;                  // (P) Xbar_a'beta
    std::vector<std::int64_t> smp_of_pop_;  // (P) sampled row of a population area, or -1
    std::vector<std::uint64_t> u_counter_;  // (m) counter of the area effect of sampled area i
    std::vector<std::uint64_t> e_base_;     // (m) first counter of its unit errors on its stream
    Vec f_, sigma_rest_;             // (P) sampling fraction (capped at 1), sd of ebar_rest (0: none)
};

// The refit's design from the statistics of a (standardised) padded sample.
newton_refit::RefitDesign refit_design(const PaddedSample& s);

// Checked entries for the bindings (shapes and finiteness already checked by the views).
PaddedDesignStats precompute_design_stats_entry(const PaddedSample& s);

}  // namespace kem::unit_mse
