// Monte Carlo engine of the Empirical Best Predictor (Molina and Rao 2010).
//
// Model on the transformed scale, unit j of area i:
//   y*_ij = x_ij' beta + u_i + e_ij,   u_i = u_eblup_i + s_i z_i,   s_i = sqrt(s_u^2 (1 - gamma_i)),
//   e_ij = s_e w_ij,                   z_i, w_ij ~ N(0, 1) independent,
// back-transformed y_ij = T^-1(y*_ij) - shift (Box-Cox, exponential or identity), with every
// value that is not finite (an undefined Box-Cox inverse, an overflow) replaced by 0.0. Each
// draw d simulates every unit of the area anew and evaluates the requested indicators; the
// result per area is the average over the n_mc draws.
//
// Key scheme. From the caller's key k (Threefry keys of rng.hpp, split by index):
//   draw d          k_d  = split(k, d),     d < n_mc
//   streams         k1_d = split(k_d, 0) (area effects),  k2_d = split(k_d, 1) (unit errors)
//   area, global g  a1 = split(k1_d, g),   a2 = split(k2_d, g)
//   z_i  = normal<float>(a1, 0),           w_ij = normal<float>(a2, j)   (slot j of the area)
// so an area's numbers depend on (k, d, g, j) only: not on the other areas of the call, the
// area's row, a padded width (prefix property), the batch of draws or the thread count. n_split
// (the number of areas the draw keys are split over) does not enter a value, since split(., g)
// is the g-th key of any split; it only bounds the admissible g.
//
// Precision. The draws z and w, x'beta (summed in double, rounded once), u_i and
// y* = (x'beta + u_i) + s_e w are single precision; the back-transformation is evaluated in
// double from the float y* (with the logarithm and exponential of simd.hpp) and rounded once to
// float, so the outcome is within about one float ulp of T^-1(y*) - shift. The poverty line
// is rounded to float (the float outcomes are compared with it as float arithmetic would).
// Every indicator sum, the per-draw indicator values and the average over draws are double.
//
// Determinism. An area's average is sum_d v_d / n_mc with the per-draw values v_d added in
// draw order, whatever thread computed them: results are the same bits for any thread count,
// any grouping of areas into calls, and any CPU (see simd.hpp).
//
// Memory. Nothing grows with n_mc: the keys of a draw are derived where the draw runs, an area
// runs its draws in blocks of a fixed size, and the per-draw values of areas cut into blocks of
// draws (held until they can be added in draw order) are held for one window of draws at a
// time (draw_window()).
//
// ---- API for other kernels (the EBP bootstrap) ---------------------------------------------
//
//   DrawKeys dk = DrawKeys::make(key, n_mc);     // the key and n_mc; k1_d, k2_d derived on use
//   Model m{...};  check_model(fn, m);            // beta, sigmas, kind, lambda, shift, line, set
//   AreaInput a{X_rows, n_units, u_eblup, gamma, g};  check_area(fn, m, a, n_split);
//   Workspace ws;                                  // one per thread, reused across calls
//   Values out;  mc_area(m, a, dk, ws, out);       // out[id] = average of indicator id
//
// mc_area() runs on the calling thread only (it never calls parallel_for), touches nothing
// but its arguments and the Workspace, and allocates only when the Workspace has to grow; so
// worker threads may call it concurrently, each with its own Workspace, for any (replicate,
// area) pairs, sharing one DrawKeys and one Model (read only). It does not validate: validate
// once per call with check_model / check_area. Its result equals, bit for bit, the row of that
// area in simulate() (the whole-population driver on the worker pool, built on the same code)
// with the same key and n_mc, whatever the other areas. The census truth of a bootstrap
// replicate in double precision is evaluate_area<double>() of indicators.hpp, the same
// indicator code on double values (the line not rounded to float there).
#pragma once

#include "boxcox.hpp"
#include "indicators.hpp"
#include "rng.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kem::ebp {

// The draws 0 .. n_mc - 1 of a key: k1_d = split(split(key, d), 0) and k2_d = split(split(key,
// d), 1), derived from the key when a draw runs (three cipher blocks), never stored, so a call
// holds the same few words for any n_mc. make() refuses (std::invalid_argument) an n_mc beyond
// the split domain of the key, 2^62.
struct DrawKeys {
    rng::Key key{};
    std::int64_t n_mc = 0;

    static DrawKeys make(const rng::Key& key, std::int64_t n_mc);
    rng::Key k1(std::int64_t d) const;
    rng::Key k2(std::int64_t d) const;
};

// Fitted model and options shared by every area of a call. beta has p entries and outlives
// the calls that use the Model.
struct Model {
    const double* beta = nullptr;
    Index p = 0;
    double sigma_u = 0.0;  // standard deviation of the area effect (transformed scale)
    double sigma_e = 0.0;  // standard deviation of the unit error
    boxcox::Kind kind = boxcox::Kind::BoxCox;
    double lmbda = 0.0;      // Box-Cox lambda (read for Kind::BoxCox only)
    double shift = 0.0;      // subtracted after the back-transformation
    double threshold = 0.0;  // poverty line z
    IndicatorSet set;        // built-ins to evaluate
};

// ValueError-type checks (std::invalid_argument "fn: ..."): sigmas finite and >= 0, lambda
// (Box-Cox), shift, threshold and beta finite, threshold > 0 when the set has the gap or the
// severity.
void check_model(const std::string& fn, const Model& m);

// One area: its population design rows and predicted effect. g selects its random streams.
struct AreaInput {
    const double* X = nullptr;  // n_units rows of p columns, row-major
    Index n_units = 0;
    double u_eblup = 0.0;  // predicted area effect (transformed scale); 0 for an area without sample
    double gamma = 0.0;    // shrinkage factor in [0, 1]; 0 for an area without sample
    std::uint64_t g = 0;   // global index of the area, below n_split
};

// u_eblup finite, gamma in [0, 1], g < n_split, n_units < 2^31, X finite.
void check_area(const std::string& fn, const Model& m, const AreaInput& a, std::uint64_t n_split);

// Per-thread scratch of mc_area and the generators; grows to the largest area seen (and to one
// block of draws) and is then reused without allocation.
struct Workspace {
    std::vector<float> mu;           // x'beta of the area's units, zero-padded to the lanes
    std::vector<float> values;       // one draw of the area, for the sort
    std::vector<std::uint32_t> a2;   // unit-error key of the area for each draw of a block
    std::vector<float> u;            // area effect of each draw of a block
    std::vector<double> draws;       // per-draw indicator values of a block
    OrderScratch<float> order;
};

// Average over the draws of dk of every indicator in m.set for area a, into out[id].
void mc_area(const Model& m, const AreaInput& a, const DrawKeys& dk, Workspace& ws, Values& out);

// The indicator values of draws d0 .. d1 - 1 of area a added to total (kNumIndicators running
// sums), one draw after the other in draw order: mc_area() is this over 0 .. n_mc - 1 from zero
// sums, divided by n_mc, and consecutive ranges added to the same sums give the same bits.
void mc_area_sum(const Model& m, const AreaInput& a, const DrawKeys& dk, std::int64_t d0, std::int64_t d1,
                 Workspace& ws, double* total);

// Draws d0 .. d1 - 1 of area a: the indicator values of each draw into per_draw
// ((d1 - d0) rows of kNumIndicators, unrequested slots 0), in draw order.
void mc_area_draws(const Model& m, const AreaInput& a, const DrawKeys& dk, std::int64_t d0, std::int64_t d1,
                   Workspace& ws, double* per_draw);

// An area cut into blocks of draws shares its x'beta: area_mu() writes it once (mu_length(n)
// floats, zero beyond the units), and mc_area_draws_mu() runs a block of draws from it, with
// the values of mc_area_draws(). add_draws() adds the per-draw values of nd draws
// (kNumIndicators each) to total in draw order; average_draws() is the ordered average of
// mc_area(): add_draws() of draws 0 .. n_mc - 1 to zero sums, / n_mc.
Index mu_length(Index n_units);
void area_mu(const Model& m, const AreaInput& a, float* mu);
void mc_area_draws_mu(const Model& m, const AreaInput& a, const float* mu, const DrawKeys& dk, std::int64_t d0,
                      std::int64_t d1, Workspace& ws, double* per_draw);
void add_draws(const double* per_draw, std::int64_t nd, double* total);
// mc_area_sum() with x'beta given (area_mu()): the same sums.
void mc_area_sum_mu(const Model& m, const AreaInput& a, const float* mu, const DrawKeys& dk, std::int64_t d0,
                    std::int64_t d1, Workspace& ws, double* total);
void average_draws(const double* per_draw, std::int64_t n_mc, double* out);

// Draws per window when n_cut areas are cut into blocks of draws: all n_mc while the per-draw
// values of the cut areas (n_cut x window x kNumIndicators doubles) fit in a fixed budget, else
// as many as fit, but at least one block of draws. A driver runs the draws window by window and
// adds each window's per-draw values to running sums before the next: the same bits as one
// window, with memory independent of n_mc.
std::int64_t draw_window(std::int64_t n_mc, std::size_t n_cut);

// The budget of draw_window() in bytes; 0 restores the default (32 MiB). Returns the previous
// budget. For tests of the windows: a small budget cuts a short run into several windows.
std::size_t set_held_bytes(std::size_t bytes);

// The windows of draws of a driver that runs draws 0 .. n_mc - 1 window by window (simulate(),
// the EBP bootstrap), at most `cap` draws each (draw_window()). Without a poll every window holds
// `cap` draws. With one, a window holds about poll_seconds() of work: the first sized from the
// work of a draw (`draw_cost`, in cost units: units + 64 per area and draw, at kCostPerSecond
// per thread) plus `first_extra` units of work that run with the first window only, the next
// from the time the last took (a factor of 4 at most either way); and between two windows,
// while the driver runs no unit, next() calls poll() on the calling thread (an exception it
// throws propagates). A remainder below half a window joins the window before it. The windows
// change no bits as long as the driver adds every area's per-draw values in draw order.
//
//   DrawWindows windows(n_mc, cap, draw_cost, threads, poll);
//   for (std::int64_t w0, w1; windows.next(w0, w1);) { ... draws w0 .. w1 - 1 ... }
class DrawWindows {
public:
    DrawWindows(std::int64_t n_mc, std::int64_t cap, double draw_cost, int threads,
                const std::function<void()>& poll, double first_extra = 0.0);
    // Whether the draws may take more than one window (a driver then computes every area's
    // x'beta once beforehand rather than once per window).
    bool several() const { return first_ < n_mc_; }
    // The next window [w0, w1), after a poll when it is not the first; false once every draw ran.
    bool next(std::int64_t& w0, std::int64_t& w1);

private:
    std::int64_t sized(double draws) const;  // within 1 .. cap
    std::int64_t take(std::int64_t from, std::int64_t want) const;

    std::int64_t n_mc_, cap_, first_, want_, w1_ = 0, nd_ = 0;
    double draw_cost_, extra_, seconds_;
    std::function<void()> poll_;
    std::chrono::steady_clock::time_point start_{};
};

// ---- whole population -----------------------------------------------------------------------

// Units sorted by area: area r owns the rows offsets[r] .. offsets[r+1] - 1 of X (p columns,
// row-major), has global index area_idx[r] (r itself when area_idx is null) below n_split, and
// predicted effect u_eblup[r] with shrinkage gamma[r].
struct Population {
    const double* X = nullptr;
    const std::int64_t* offsets = nullptr;  // n_areas + 1 entries
    Index n_areas = 0;
    const std::int64_t* area_idx = nullptr;
    std::uint64_t n_split = 0;
    const double* u_eblup = nullptr;
    const double* gamma = nullptr;

    AreaInput area(Index r, Index p) const;
};

// Checks everything (model, offsets, areas) once; std::invalid_argument naming fn.
void check_population(const std::string& fn, const Model& m, const Population& pop);

// Averages of every area (row r, n_areas x kNumIndicators, row-major; unrequested columns 0).
// Parallel over areas, largest first, big areas also over blocks of draws; the same bits for
// any thread count. Validates nothing (see check_population).
//
// With `poll`, a long run goes in windows of draws of about poll_seconds() each (the first
// sized from the work of a draw, the next from the time the last one took) and poll() is
// called on the calling thread between them, while no unit runs: an exception it throws (a
// pending Ctrl-C) ends the run there, with nothing left running, and propagates. The windows
// change no bits (every area's per-draw values are still added in draw order).
std::vector<double> simulate(const Model& m, const Population& pop, const rng::Key& key, std::int64_t n_mc,
                             const std::function<void()>& poll = {});

// The seconds of work between two polls of simulate(); 0 restores the default (0.1 s). Returns
// the previous value. For tests: a tiny value cuts a short run into many windows.
double set_poll_seconds(double seconds);

// The simulated outcomes of draws d0 .. d1 - 1 of every area, padded to width >= the largest
// area: out[((d - d0) n_areas + r) width + j]. Slots beyond an area's units are simulated as
// units with x'beta = 0 (zero design rows), as the padded layout has them.
void generate(const Model& m, const Population& pop, const DrawKeys& dk, std::int64_t d0, std::int64_t d1,
              Index width, float* out);

// One population from explicit per-area keys (k1_areas, k2_areas: n_areas rows of two words)
// on padded rows: X_padded (n_areas, width, p), area effect u_eblup[r] + s_cond[r] z_r.
// out: n_areas x width. Parallel over areas.
void generate_from_area_keys(const Model& m, const std::uint32_t* k1_areas, const std::uint32_t* k2_areas,
                             const double* X_padded, Index n_areas, Index width, const double* u_eblup,
                             const double* s_cond, float* out);

// ---- padded arrays -----------------------------------------------------------------------------

// The indicators of `set` for every row of padded per-area arrays: y and mask (n_rows x width,
// row-major; T = float or double), N[r] the number of units of row r. The units of a row are
// its slots with mask 1 (anywhere in the row); for float values the threshold is rounded to
// float first. Checks (std::invalid_argument naming fn): mask
// values 0 or 1, N equal to the row sums of mask, y finite, the threshold finite when the set
// reads it and positive for the gap and the severity. Result: n_rows x kNumIndicators, row-major.
template <class T>
std::vector<double> evaluate_padded(const std::string& fn, const T* y, const double* mask, const double* N,
                                    Index n_rows, Index width, IndicatorSet set, double threshold);

// T^-1(y*) - shift of the engine (0 where not finite) for n float values; for tests.
void back_transform(const Model& m, const float* ys, float* out, Index n);

// ---- benchmark ---------------------------------------------------------------------------------

// The arithmetic of one headcount + gap Monte Carlo written as a plain scalar loop (the
// double-precision normal of rng.hpp per unit, std::pow, an update per unit), for the
// benchmark's baseline. Same keys and model as simulate(); rows: (headcount, gap) per area.
std::vector<double> scalar_baseline(const Model& m, const Population& pop, const rng::Key& key, std::int64_t n_mc);

}  // namespace kem::ebp
