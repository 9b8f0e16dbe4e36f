/*
 * Binds the EBP Monte Carlo engine: indicators of padded arrays, Monte Carlo averages over a
 * ragged population, the raw outcomes of a range of draws, and a synthetic population from
 * per-area keys, plus private test and benchmark hooks. The model helper builds an ebp::Model from
 * scalars, with beta kept as a view of the caller's array. The ragged helper validates a ragged
 * population and fills an ebp::Population whose pointers come from the views it returns alongside.
 * Each binding builds the model first, because ragged needs its p, then calls the engine with the
 * GIL released. Flat results come back through to_rows.
 */
#include "args.hpp"
#include "binders.hpp"
#include "ebp_monte_carlo.hpp"

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/string.h>

#include <Eigen/Dense>

#include <array>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace kem::bindings {

namespace {

namespace ebp = kem::ebp;
using FloatRows = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using FloatVec = Eigen::Matrix<float, Eigen::Dynamic, 1>;

// Copies a flat result of rows * cols values into a Mat, read in Mat's storage order.
Mat to_rows(const std::vector<double>& v, Index rows, Index cols) {
    return Eigen::Map<const Mat>(v.data(), rows, cols);
}

// Maps the transformation text to a Box-Cox kind through choice over three named options.
boxcox::Kind transformation_kind(const char* fn, const std::string& text) {
    static constexpr std::array<Option<boxcox::Kind>, 3> kKinds{
        {{"boxcox", boxcox::Kind::BoxCox}, {"log", boxcox::Kind::Log}, {"none", boxcox::Kind::None}}};
    return choice(fn, "transformation", text, kKinds);
}

// The model of a call; beta stays a view of the caller's array for the call.
ebp::Model model(const char* fn, const VecView<double>& beta, double sigma_u, double sigma_e,
                 const std::string& transformation, double lmbda, double shift, double threshold,
                 std::uint32_t set) {
    // sigma_u and sigma_e are checked here; lmbda, shift and threshold are stored as given.
    ebp::Model m;
    m.beta = beta.data();
    m.p = beta.size();
    m.sigma_u = nonnegative_scalar(fn, "sigma_u", sigma_u);
    m.sigma_e = nonnegative_scalar(fn, "sigma_e", sigma_e);
    m.kind = transformation_kind(fn, transformation);
    m.lmbda = lmbda;
    m.shift = shift;
    m.threshold = threshold;
    m.set = ebp::IndicatorSet(set);
    return m;
}

// Ragged population: X rows sorted by area, offsets (n_areas + 1), global indices, effects.
struct RaggedArgs {
    // The views whose data pointers fill pop; they are returned together with pop.
    MatView<double> X;
    VecView<std::int64_t> offsets;
    VecView<std::int64_t> area_idx;
    VecView<double> u_eblup, gamma;
    ebp::Population pop;
};

RaggedArgs ragged(const char* fn, const ebp::Model& m, const Array& X, const Array& offsets, const Array& area_idx,
                  std::int64_t n_split, const Array& u_eblup, const Array& gamma) {
    // X must have one column per element of beta.
    const auto Xv = matrix(fn, "X", X, {}, {m.p, "beta"});
    const auto off = vector<std::int64_t>(fn, "offsets", offsets);
    // An empty offsets array would make n_areas equal to -1 and off[n_areas] an out-of-bounds
    // read, so it is rejected first.
    if (off.size() < 1) fail(fn, "offsets must have n_areas + 1 entries, got none");
    const Index n_areas = off.size() - 1;
    // For example, 5 rows in 3 areas need offsets like {0, 2, 2, 5}.
    if (off[0] != 0 || off[n_areas] != Xv.rows())
        fail(fn, "offsets must run from 0 to the number of rows of X, " + std::to_string(Xv.rows()) + ", got " +
                     std::to_string(off[0]) + " .. " + std::to_string(off[n_areas]));
    // The total number of areas across all parts, which bounds the global indices in area_idx.
    const Index total = nonnegative_count(fn, "n_areas_total", n_split);
    // One global index, one u_eblup and one gamma per area; gamma alone may hold non-finite
    // values.
    RaggedArgs r{Xv,
                 off,
                 indices(fn, "area_idx", area_idx, {n_areas, "offsets (areas)"}, total, "n_areas_total"),
                 vector(fn, "u_eblup", u_eblup, {n_areas, "offsets (areas)"}),
                 vector(fn, "gamma", gamma, {n_areas, "offsets (areas)"}, Finite::skip),
                 {}};
    r.pop.X = r.X.data();
    r.pop.offsets = r.offsets.data();
    r.pop.n_areas = n_areas;
    r.pop.area_idx = r.area_idx.data();
    // Stored as unsigned 64-bit, as the population expects.
    r.pop.n_split = static_cast<std::uint64_t>(total);
    r.pop.u_eblup = r.u_eblup.data();
    r.pop.gamma = r.gamma.data();
    // Runs only after every pointer of pop is set, so the engine's check sees the whole
    // population.
    ebp::check_population(fn, m, r.pop);
    return r;
}

// y may be float32 or float64, while mask and N_i are float64. The result has one row per area and
// kNumIndicators columns, with the columns of unrequested indicators left 0.
template <class T>
Mat indicators_padded(const char* fn, const Array& y, const Array& mask, const Array& N_i, double threshold,
                      std::uint32_t set) {
    // y is read with Finite::skip, so non-finite outcomes are not rejected here.
    const auto yv = matrix<T>(fn, "y", y, {}, {}, Finite::skip);
    const auto mv = matrix(fn, "mask", mask, {yv.rows(), "y (rows)"}, {yv.cols(), "y (columns)"});
    const auto nv = vector(fn, "N_i", N_i, {yv.rows(), "y (rows)"});
    return to_rows(ebp::evaluate_padded<T>(fn, yv.data(), mv.data(), nv.data(), yv.rows(), yv.cols(),
                                           ebp::IndicatorSet(set), threshold),
                   yv.rows(), ebp::kNumIndicators);
}

}  // namespace

void bind_ebp(nb::module_& m) {
    using Guard = nb::call_guard<nb::gil_scoped_release>;

    m.def(
        "ebp_indicators",
        [](const Array& y, const Array& mask, const Array& N_i, double threshold, std::uint32_t set,
           const std::string& fn) {
            // float32 input takes the float32 instantiation; every other dtype goes to the double
            // one.
            if (y.dtype() == nb::dtype<float>())
                return indicators_padded<float>(fn.c_str(), y, mask, N_i, threshold, set);
            return indicators_padded<double>(fn.c_str(), y, mask, N_i, threshold, set);
        },
        nb::arg("y"), nb::arg("mask"), nb::arg("N_i"), nb::arg("threshold"), nb::arg("indicators"),
        nb::arg("fn") = "ebp_indicators", Guard(),
        "Built-in indicators (bit i of `indicators` = indicator i) of every row of padded arrays: y float32 or "
        "float64, mask and N_i float64. Result (rows, 7) float64, unrequested columns 0.");

    m.def(
        "ebp_simulate",
        [](const Array& key, std::int64_t n_mc, const Array& X, const Array& offsets, const Array& area_idx,
           std::int64_t n_split, const Array& beta, const Array& u_eblup, const Array& gamma, double sigma_u,
           double sigma_e, const std::string& transformation, double lmbda, double shift, double threshold,
           std::uint32_t set, const std::string& fn_name) {
            const char* fn = fn_name.c_str();
            const auto k = bindings::key(fn, "rng_key", key);
            // n_mc is read with 1 as its lower bound.
            const auto draws = count(fn, "n_mc", n_mc, 1);
            const auto bv = vector(fn, "beta", beta);
            // The model comes first because ragged checks X's column count against md.p.
            const ebp::Model md = model(fn, bv, sigma_u, sigma_e, transformation, lmbda, shift, threshold, set);
            const RaggedArgs r = ragged(fn, md, X, offsets, area_idx, n_split, u_eblup, gamma);
            // check_signals lets a long run stop on Ctrl-C; the result has one row per area.
            return to_rows(ebp::simulate(md, r.pop, k, draws, check_signals), r.pop.n_areas, ebp::kNumIndicators);
        },
        nb::arg("rng_key"), nb::arg("n_mc"), nb::arg("X"), nb::arg("offsets"), nb::arg("area_idx"),
        nb::arg("n_areas_total"), nb::arg("beta"), nb::arg("u_eblup"), nb::arg("gamma"), nb::arg("sigma_u"),
        nb::arg("sigma_e"), nb::arg("transformation"), nb::arg("lmbda"), nb::arg("shift"), nb::arg("threshold"),
        nb::arg("indicators"), nb::arg("fn") = "simulate_ebp", Guard(),
        "EBP Monte Carlo averages of the built-in indicators (bits of `indicators`) on a ragged population "
        "(X rows sorted by area, offsets, global area indices): (areas, 7) float64. A long run checks for "
        "signals about every 0.1 s (Ctrl-C raises KeyboardInterrupt).");

    m.def(
        "ebp_generate",
        [](const Array& key, std::int64_t d0, std::int64_t d1, const Array& X, const Array& offsets,
           const Array& area_idx, std::int64_t n_split, const Array& beta, const Array& u_eblup, const Array& gamma,
           double sigma_u, double sigma_e, const std::string& transformation, double lmbda, double shift,
           std::int64_t width, const std::string& fn_name) {
            const char* fn = fn_name.c_str();
            const auto k = bindings::key(fn, "rng_key", key);
            // d0 must be at least 0 and d1 at least d0: with d0 = 4, d1 = 6 and 3 areas, the
            // output has 6 rows, and d0 = d1 gives none.
            const auto first = count(fn, "first draw", d0, 0);
            const auto end = count(fn, "end draw", d1, first);
            const auto bv = vector(fn, "beta", beta);
            // The threshold and indicator set are 0 here because this call returns outcomes, not
            // indicators.
            const ebp::Model md = model(fn, bv, sigma_u, sigma_e, transformation, lmbda, shift, 0.0, 0u);
            const RaggedArgs r = ragged(fn, md, X, offsets, area_idx, n_split, u_eblup, gamma);
            const Index w = nonnegative_count(fn, "width", width);
            // Each area's unit count must fit in the padded width, or its row would not hold the
            // area's outcomes.
            for (Index a = 0; a < r.pop.n_areas; ++a)
                if (r.offsets[a + 1] - r.offsets[a] > w)
                    fail(fn, "width " + std::to_string(w) + " is below the size of area " + std::to_string(a));
            // Keys are made for draws 0 .. end - 1, and only first .. end - 1 are generated.
            const ebp::DrawKeys dk = ebp::DrawKeys::make(k, end);
            FloatRows out;
            // A failed allocation is turned into an error message that suggests asking for fewer
            // draws at once.
            try {
                out.resize((end - first) * r.pop.n_areas, w);
            } catch (const std::bad_alloc&) {
                fail_allocation(fn, "the outcomes of d1 - d0 = " + std::to_string(end - first) + " draws of " +
                                        std::to_string(r.pop.n_areas) + " areas padded to width " +
                                        std::to_string(w) + " cannot be allocated; ask for fewer draws at once");
            }
            // The output is draw-major: all areas of draw first, then all areas of the next draw.
            ebp::generate(md, r.pop, dk, first, end, w, out.data());
            return out;
        },
        nb::arg("rng_key"), nb::arg("d0"), nb::arg("d1"), nb::arg("X"), nb::arg("offsets"), nb::arg("area_idx"),
        nb::arg("n_areas_total"), nb::arg("beta"), nb::arg("u_eblup"), nb::arg("gamma"), nb::arg("sigma_u"),
        nb::arg("sigma_e"), nb::arg("transformation"), nb::arg("lmbda"), nb::arg("shift"), nb::arg("width"),
        nb::arg("fn") = "ebp_generate", Guard(),
        "Simulated outcomes of draws d0 .. d1 - 1 of a ragged population, padded to `width`: float32 "
        "((d1 - d0) * areas, width), draw-major.");

    m.def(
        "ebp_population_from_keys",
        [](const Array& k1_areas, const Array& k2_areas, const Array& X_padded, const Array& beta,
           const Array& u_eblup, const Array& sigma_u_cond, double sigma_e, const std::string& transformation,
           double lmbda, double shift) {
            const char* fn = "_generate_synthetic_population";
            const auto Xv = tensor3(fn, "X_pop_padded", X_padded);
            // n, the number of areas, is the first dimension of the padded design; every per-area
            // array must have n entries.
            const Index n = Xv.d0;
            const auto k1 = keys(fn, "k1_areas", k1_areas, {n, "X_pop_padded (areas)"});
            const auto k2 = keys(fn, "k2_areas", k2_areas, {n, "X_pop_padded (areas)"});
            const auto bv = vector(fn, "beta", beta, {Xv.d2, "X_pop_padded (covariates)"});
            const auto uv = vector(fn, "u_eblup", u_eblup, {n, "X_pop_padded (areas)"});
            const auto sv = vector(fn, "sigma_u_cond", sigma_u_cond, {n, "X_pop_padded (areas)"});
            // Written as !(x >= 0) so that NaN is rejected as well as negative values.
            for (Index a = 0; a < n; ++a)
                if (!(sv[a] >= 0.0)) fail(fn, "sigma_u_cond must be non-negative");
            // The model's sigma_u is 0 because each area's spread comes from sigma_u_cond instead.
            const ebp::Model md = model(fn, bv, 0.0, sigma_e, transformation, lmbda, shift, 0.0, 0u);
            // check_model is called directly here, since no ragged call runs it for this path.
            ebp::check_model(fn, md);
            // One float32 row per area, as wide as the padded design's second dimension.
            FloatRows out(n, Xv.d1);
            ebp::generate_from_area_keys(md, k1.data(), k2.data(), Xv.data, n, Xv.d1, uv.data(), sv.data(),
                                         out.data());
            return out;
        },
        nb::arg("k1_areas"), nb::arg("k2_areas"), nb::arg("X_pop_padded"), nb::arg("beta"), nb::arg("u_eblup"),
        nb::arg("sigma_u_cond"), nb::arg("sigma_e"), nb::arg("transformation"), nb::arg("lmbda"), nb::arg("shift"),
        Guard(), "One synthetic population (areas, width) float32 from per-area keys on padded design rows.");

    // Test and benchmark hooks, in the private submodule _core._testing.
    nb::module_ t = m.def_submodule("_testing");

    t.def(
        "ebp_mc_area",
        [](const Array& key, std::int64_t n_mc, const Array& X, std::int64_t g, std::int64_t n_split,
           const Array& beta, double u_eblup, double gamma, double sigma_u, double sigma_e,
           const std::string& transformation, double lmbda, double shift, double threshold, std::uint32_t set) {
            const char* fn = "ebp_mc_area";
            const auto k = bindings::key(fn, "rng_key", key);
            const auto draws = count(fn, "n_mc", n_mc, 1);
            const auto bv = vector(fn, "beta", beta);
            const ebp::Model md = model(fn, bv, sigma_u, sigma_e, transformation, lmbda, shift, threshold, set);
            // The model is checked before the area, which check_area then checks against n_split.
            ebp::check_model(fn, md);
            const auto Xv = matrix(fn, "X", X, {}, {md.p, "beta"});
            ebp::AreaInput a{Xv.data(), Xv.rows(), u_eblup, gamma,
                             static_cast<std::uint64_t>(nonnegative_count(fn, "g", g))};
            ebp::check_area(fn, md, a, static_cast<std::uint64_t>(nonnegative_count(fn, "n_split", n_split)));
            ebp::Workspace ws;
            ebp::Values out;
            ebp::mc_area(md, a, ebp::DrawKeys::make(k, draws), ws, out);
            using Out = Eigen::Matrix<double, ebp::kNumIndicators, 1>;
            // Copies the engine's kNumIndicators values into a fixed-size vector for return.
            return Out(Eigen::Map<const Out>(out.data()));
        },
        nb::arg("rng_key"), nb::arg("n_mc"), nb::arg("X"), nb::arg("g"), nb::arg("n_split"), nb::arg("beta"),
        nb::arg("u_eblup"), nb::arg("gamma"), nb::arg("sigma_u"), nb::arg("sigma_e"), nb::arg("transformation"),
        nb::arg("lmbda"), nb::arg("shift"), nb::arg("threshold"), nb::arg("indicators"), Guard(),
        "Test hook: the per-area C++ entry mc_area (the EBP bootstrap's) for one area: (7,) averages.");

    t.def(
        "ebp_held_bytes", [](std::int64_t bytes) {
            // Returns the previous budget, so a test can restore it afterwards.
            return static_cast<std::int64_t>(ebp::set_held_bytes(
                static_cast<std::size_t>(nonnegative_count("ebp_held_bytes", "bytes", bytes))));
        },
        nb::arg("bytes"),
        "Test hook: the bytes of per-draw values of cut areas the engine holds at once (0: the default); "
        "returns the previous budget. A small budget runs the draws in several windows.");

    t.def(
        "ebp_poll_seconds",
        [](double seconds) {
            // Returns the previous interval, so a test can restore it afterwards.
            return ebp::set_poll_seconds(nonnegative_scalar("ebp_poll_seconds", "seconds", seconds));
        },
        nb::arg("seconds"),
        "Test hook: the seconds of work between two signal checks of ebp_simulate and of the EBP bootstrap's "
        "Monte Carlo (0: the default); returns the previous value. A tiny value runs the draws in many windows.");

    t.def(
        "ebp_back_transform",
        [](const Array& ys, const std::string& transformation, double lmbda, double shift) {
            const char* fn = "ebp_back_transform";
            const auto v = vector<float>(fn, "ys", ys, {}, Finite::skip);
            const double beta0 = 0.0;
            // Only kind, lmbda and shift are set from the arguments; beta points at a local, and
            // the other fields keep the Model's defaults.
            ebp::Model md;
            md.beta = &beta0;
            md.kind = transformation_kind(fn, transformation);
            md.lmbda = finite_scalar(fn, "lmbda", lmbda);
            md.shift = finite_scalar(fn, "shift", shift);
            FloatVec out(v.size());
            ebp::back_transform(md, v.data(), out.data(), v.size());
            return out;
        },
        nb::arg("ys"), nb::arg("transformation"), nb::arg("lmbda"), nb::arg("shift"), Guard(),
        "Test hook: the engine's back-transformation T^-1(y*) - shift of float32 values (0 where not finite).");

    t.def(
        "normal_f32_from_words",
        [](const Array& words) {
            const auto w = vector<std::uint32_t>("normal_f32_from_words", "words", words);
            FloatVec out(w.size());
            // Each word is mapped on its own, so the output has the same length and order as the
            // input.
            for (Index i = 0; i < w.size(); ++i) out[i] = rng::normal_from_word(w[i]);
            return out;
        },
        nb::arg("words"), Guard(), "Test hook: the single-precision inverse normal of 32-bit words.");

    t.def(
        "ebp_scalar_baseline",
        [](const Array& key, std::int64_t n_mc, const Array& X, const Array& offsets, const Array& area_idx,
           std::int64_t n_split, const Array& beta, const Array& u_eblup, const Array& gamma, double sigma_u,
           double sigma_e, double lmbda, double shift, double threshold) {
            const char* fn = "ebp_scalar_baseline";
            const auto k = bindings::key(fn, "rng_key", key);
            const auto draws = count(fn, "n_mc", n_mc, 1);
            const auto bv = vector(fn, "beta", beta);
            // The transformation is fixed to Box-Cox and the indicator set to 0; the baseline has
            // its own two outputs.
            const ebp::Model md = model(fn, bv, sigma_u, sigma_e, "boxcox", lmbda, shift, threshold, 0u);
            const RaggedArgs r = ragged(fn, md, X, offsets, area_idx, n_split, u_eblup, gamma);
            // Two columns per area: headcount and gap.
            return to_rows(ebp::scalar_baseline(md, r.pop, k, draws), r.pop.n_areas, 2);
        },
        nb::arg("rng_key"), nb::arg("n_mc"), nb::arg("X"), nb::arg("offsets"), nb::arg("area_idx"),
        nb::arg("n_areas_total"), nb::arg("beta"), nb::arg("u_eblup"), nb::arg("gamma"), nb::arg("sigma_u"),
        nb::arg("sigma_e"), nb::arg("lmbda"), nb::arg("shift"), nb::arg("threshold"), Guard(),
        "Benchmark hook: (headcount, gap) per area by a plain scalar loop (double normals, std::pow) on the "
        "engine's keys; the baseline of bench/bench_ebp_engine.py.");
}

}  // namespace kem::bindings
