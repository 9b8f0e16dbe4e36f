/*
 * Binds the EBP bootstrap as a Python class. Its constructor validates the sample, the census and
 * the fitted model once and builds an EbpPlan that holds the kernel object. The accumulate and
 * scores methods then run batches of replicate keys through that object with the GIL released.
 * init_plan builds the plan without the GIL, then takes the reference to the caller's census array
 * with the GIL held, and only then moves the plan into place. A free function draws one
 * replicate's census for a part of the population. A test hook returns the estimates and census
 * truths separately.
 */
#include "args.hpp"
#include "binders.hpp"
#include "bootstrap_ebp.hpp"

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kem::bindings {

namespace {

namespace em = kem::ebp_mse;

// Maps the transformation text to a Box-Cox kind through choice over three named options; any
// other text goes to choice with the call's name for its message.
boxcox::Kind transformation_kind(const char* fn, const std::string& text) {
    static constexpr std::array<Option<boxcox::Kind>, 3> kKinds{
        {{"boxcox", boxcox::Kind::BoxCox}, {"log", boxcox::Kind::Log}, {"none", boxcox::Kind::None}}};
    return choice(fn, "transformation", text, kKinds);
}

// A ragged population: X (units, p) rows sorted by area, offsets (areas + 1) from 0 to units.
// With Finite::skip the caller's kernel checks the rows (in parallel).
em::RaggedPopulation ragged(const char* fn, const Array& X, const Array& offsets, Extent p,
                            Finite finite = Finite::check) {
    // X_pop is read as a matrix whose column count is given as p, with the finiteness flag passed
    // through from the caller.
    const auto Xv = matrix(fn, "X_pop", X, {}, p, finite);
    const auto off = vector<std::int64_t>(fn, "pop_offsets", offsets);
    // An empty offsets array would make n below equal to -1, and off[n] would then read out of
    // bounds, so this case is rejected first.
    if (off.size() < 1) fail(fn, "pop_offsets must have n_areas + 1 entries, got none");
    const Index n = off.size() - 1;
    // The offsets must cover exactly the rows of X_pop: for 5 rows in 3 areas, {0, 2, 2, 5}
    // passes, while {0, 2, 4} fails because 4 is not 5.
    if (off[0] != 0 || off[n] != Xv.rows())
        fail(fn, "pop_offsets must run from 0 to the number of rows of X_pop, " + std::to_string(Xv.rows()) +
                     ", got " + std::to_string(off[0]) + " .. " + std::to_string(off[n]));
    // pop holds raw pointers into the two views, not copies, so it is usable only while those
    // arrays live.
    em::RaggedPopulation pop{Xv.data(), off.data(), n};
    // The kernel's own offsets check runs after the range check above.
    em::check_offsets(fn, "pop_offsets", pop);
    return pop;
}

// One bootstrap call's validated problem, reused by all its batches. It owns copies of the
// small arrays and keeps the caller's population design alive (it is read by every batch); the
// kernel object points into both.
struct EbpPlan {
    // Kept as a string in the plan so that the c_str pointers taken in each method stay valid for
    // the plan's lifetime.
    std::string fn;
    // A reference to the caller's census array: the kernel's population pointer leads into it, so
    // the plan keeps it alive.
    Array X_pop;
    // The plan's own copies of the small inputs; the kernel's input pointers lead into these
    // buffers.
    std::vector<double> X_smp, mask_smp, beta, XtX, sum_X, n_i;
    std::vector<std::int64_t> offsets, idx;
    // Built last, from pointers into the fields above; every bound method goes through it.
    std::unique_ptr<em::EbpBootstrap> boot;
};

// Builds a vector of T from the first n elements at v; the element type of v may differ from T.
template <class T, class View>
std::vector<T> copy_of(const View& v, Index n) {
    return std::vector<T>(v, v + n);
}

// Validates every input against the sample's dimensions, copies the small arrays into made and
// constructs the kernel. init_plan runs it with the GIL released.
void build_plan(EbpPlan& made, const Array& X_smp, const Array& mask_smp, const Array& X_pop, const Array& pop_offsets,
                const Array& smp_area_idx, const Array& beta_hat, double sigma_u, double sigma_e,
                const std::string& transformation, double lmbda, double shift, double z, std::uint32_t set,
                std::int64_t n_mc, const Array& XtX, const Array& sum_X, const Array& n_i) {
    // Points into made.fn, which lives for the whole call.
    const char* fn = made.fn.c_str();
    em::EbpInputs in;
    // The padded sample (areas, slots, p) fixes the dimensions that every other array is checked
    // against.
    const auto Xs = tensor3(fn, "X_smp_padded", X_smp);
    const auto Ms = matrix(fn, "mask_smp", mask_smp, {Xs.d0, "X_smp_padded (dimension 0)"},
                           {Xs.d1, "X_smp_padded (dimension 1)"});
    // p, the number of covariates, is taken from the sample's third dimension, so beta_hat,
    // Xt_X_const and X_pop must match it.
    const Index p = Xs.d2;
    // The census's rows are checked for finiteness by the kernel, in its parallel pass over them.
    const em::RaggedPopulation pop = ragged(fn, X_pop, pop_offsets, {p, "X_smp_padded (dimension 2)"}, Finite::skip);
    // One population index per sample area, with the number of population areas as its bound.
    const auto ix = indices(fn, "smp_area_idx_in_pop", smp_area_idx, {Xs.d0, "X_smp_padded (dimension 0)"},
                            pop.n_areas, "the number of population areas", -1);
    const auto bv = vector(fn, "beta_hat", beta_hat, {p, "X_smp_padded (dimension 2)"});
    in.sigma_u = finite_scalar(fn, "sigma_u", sigma_u);
    in.sigma_e = finite_scalar(fn, "sigma_e", sigma_e);
    in.kind = transformation_kind(fn, transformation);
    in.lmbda = finite_scalar(fn, "lambda_param", lmbda);
    in.shift = finite_scalar(fn, "shift", shift);
    in.z = finite_scalar(fn, "z", z);
    in.set = ebp::IndicatorSet(set);
    // n_mc is read with 1 as its lower bound.
    in.n_mc = count(fn, "n_mc", n_mc, 1);
    const auto XtXv =
        matrix(fn, "Xt_X_const", XtX, {p, "X_smp_padded (dimension 2)"}, {p, "X_smp_padded (dimension 2)"});
    const auto SXv =
        matrix(fn, "sum_X_const", sum_X, {Xs.d0, "X_smp_padded (dimension 0)"}, {p, "X_smp_padded (dimension 2)"});
    const auto nv = vector(fn, "n_i_const", n_i, {Xs.d0, "X_smp_padded (dimension 0)"});

    // The sample copy holds d0 * d1 * p doubles: for 10 areas, 40 slots and 3 covariates, that is
    // 1200.
    made.X_smp = copy_of<double>(Xs.data, Xs.d0 * Xs.d1 * p);
    made.mask_smp = copy_of<double>(Ms.data(), Ms.size());
    made.beta = copy_of<double>(bv.data(), p);
    made.XtX = copy_of<double>(XtXv.data(), XtXv.size());
    made.sum_X = copy_of<double>(SXv.data(), SXv.size());
    made.n_i = copy_of<double>(nv.data(), nv.size());
    made.offsets = copy_of<std::int64_t>(pop.offsets, pop.n_areas + 1);
    made.idx = copy_of<std::int64_t>(ix.data(), ix.size());
    // The sample now points at the plan's copies instead of the caller's arrays.
    in.sample = {made.X_smp.data(), made.mask_smp.data(), Xs.d0, Xs.d1, p, 0.0};
    // The census rows stay on the caller's array, which X_pop keeps alive, but the offsets come
    // from the plan's copy.
    in.pop = {pop.X, made.offsets.data(), pop.n_areas};
    in.smp_area_idx_in_pop = made.idx.data();
    in.beta_hat = made.beta.data();
    in.XtX = made.XtX.data();
    in.sum_X = made.sum_X.data();
    in.n_i = made.n_i.data();
    // in's pointers lead into made's vectors; moving made later keeps them valid, because moving a
    // std::vector keeps its buffer.
    made.boot = std::make_unique<em::EbpBootstrap>(made.fn, in);
}

// nanobind calls this __init__ with self pointing at unconstructed storage, so the plan must be
// built with placement new.
void init_plan(EbpPlan* self, const Array& X_smp, const Array& mask_smp, const Array& X_pop, const Array& pop_offsets,
               const Array& smp_area_idx, const Array& beta_hat, double sigma_u, double sigma_e,
               const std::string& transformation, double lmbda, double shift, double z, std::uint32_t set,
               std::int64_t n_mc, const Array& XtX, const Array& sum_X, const Array& n_i, const std::string& fn_name) {
    // Built aside and moved into *self once valid: a failed check leaves nothing half-made.
    EbpPlan made;
    made.fn = fn_name;
    {
        // Validation and copying run without the GIL; the X_pop handle is copied only after the
        // GIL is retaken.
        nb::gil_scoped_release release;
        build_plan(made, X_smp, mask_smp, X_pop, pop_offsets, smp_area_idx, beta_hat, sigma_u, sigma_e,
                   transformation, lmbda, shift, z, set, n_mc, XtX, sum_X, n_i);
    }
    made.X_pop = X_pop;  // a reference to the caller's array, taken with the GIL held
    // A throw in build_plan happens before this line, so self is constructed only after every
    // check has passed.
    new (self) EbpPlan(std::move(made));
}

using FitsTuple = std::tuple<Mat, Vec, Vec, Mat, Mat>;

// Moves the refit arrays out of f, which leaves f's members moved-from; this is called at most
// once per Fits.
FitsTuple fits_tuple(em::Fits& f) {
    return {std::move(f.beta), std::move(f.sigma_u), std::move(f.sigma_e), std::move(f.u_eblup), std::move(f.gamma)};
}

// Gives the kernel somewhere to write the refits only when the caller asked for them.
em::Fits* maybe(em::Fits& f, bool with) { return with ? &f : nullptr; }

}  // namespace

void bind_bootstrap_ebp(nb::module_& m) {
    using Guard = nb::call_guard<nb::gil_scoped_release>;

    nb::class_<EbpPlan>(m, "EbpBootstrap",
                        "An EBP bootstrap problem on a ragged population, validated once and run batch by batch.")
        .def("__init__", &init_plan, nb::arg("X_smp_padded"), nb::arg("mask_smp"), nb::arg("X_pop"),
             nb::arg("pop_offsets"), nb::arg("smp_area_idx_in_pop"), nb::arg("beta_hat"), nb::arg("sigma_u"),
             nb::arg("sigma_e"), nb::arg("transformation"), nb::arg("lambda_param"), nb::arg("shift"), nb::arg("z"),
             nb::arg("indicators"), nb::arg("n_mc"), nb::arg("Xt_X_const"), nb::arg("sum_X_const"),
             nb::arg("n_i_const"), nb::arg("fn") = "ebp_bootstrap",
             "X_smp_padded (n_smp, max_n, p) and mask_smp: the sample; X_pop (units, p) rows sorted by area and "
             "pop_offsets (n_pop + 1): the census; the fitted model on the transformed scale; `indicators`: the bit "
             "set of built-ins to score (K of them, rows in ascending id; 0: refits only); the sample's design "
             "statistics. Messages name `fn`.")
        .def_prop_ro("n_pop", [](const EbpPlan& p) { return p.boot->n_pop(); })
        .def_prop_ro("indicator_ids", [](const EbpPlan& p) { return p.boot->indicator_ids(); })
        .def_prop_ro("numbering_width", [](const EbpPlan& p) { return p.boot->W(); },
                     "W: the widest population area, the numbering width of the census's unit errors.")
        .def_prop_ro("sample_width", [](const EbpPlan& p) { return p.boot->w(); },
                     "w: one past the sample's last occupied slot.")
        .def(
            "accumulate",
            [](const EbpPlan& p, const Array& keys, const Array& acc, bool with_fits) {
                // Messages name the fn given when the plan was built.
                const char* fn = p.fn.c_str();
                // keys must be uint32 with shape (B, 3, 2), where B, the number of replicates, is
                // free.
                const auto K = tensor3<std::uint32_t>(fn, "keys", keys, {}, {3}, {2});
                // K, the number of requested indicators, is the row count the sums must have.
                const auto rows = static_cast<Index>(p.boot->indicator_ids().size());
                // acc is read into an owned Mat of shape (K, n_pop), which the kernel adds to and
                // which is returned.
                Mat out = matrix(fn, "acc", acc, {rows, "the requested indicators"},
                                 {p.boot->n_pop(), "the number of population areas"});
                // Counts of refits that continued, that ended unconverged and that failed, filled
                // by the kernel.
                em::Tally tally;
                em::Fits fits;
                // check_signals is passed as the callback used between Monte Carlo windows; a
                // pending Ctrl-C raises out of this call.
                p.boot->accumulate(K.data, K.d0, out.data(), maybe(fits, with_fits), tally, check_signals);
                std::optional<FitsTuple> f;
                // The refits are moved out only when asked for; otherwise the tuple's last item is
                // None.
                if (with_fits) f = fits_tuple(fits);
                return std::make_tuple(std::move(out), static_cast<std::int64_t>(tally.continued),
                                       static_cast<std::int64_t>(tally.unconverged),
                                       static_cast<std::int64_t>(tally.failed), std::move(f));
            },
            nb::arg("keys"), nb::arg("acc"), nb::arg("with_fits") = false, Guard(),
            "The replicates of keys (uint32 (B, 3, 2)): (acc (K, n_pop) plus their squared errors added in "
            "replicate order, the numbers of refits that continued past 8 Newton steps, that ended without a small "
            "gradient and that failed (NaN scores), and with with_fits the refits (beta (B, p), sigma_u (B,), "
            "sigma_e (B,), u_eblup (B, n_pop), gamma (B, n_pop)), else None). A long Monte Carlo checks for signals "
            "about every 0.1 s (Ctrl-C raises KeyboardInterrupt).")
        .def(
            "scores",
            [](const EbpPlan& p, const Array& keys, bool with_fits) {
                const char* fn = p.fn.c_str();
                const auto K = tensor3<std::uint32_t>(fn, "keys", keys, {}, {3}, {2});
                const auto rows = static_cast<Index>(p.boot->indicator_ids().size());
                // One row per replicate and K * n_pop columns: for 2 indicators and 50 areas, each
                // row holds 100 squared errors.
                Mat out(K.d0, rows * p.boot->n_pop());
                em::Tally tally;
                em::Fits fits;
                p.boot->scores(K.data, K.d0, out.data(), maybe(fits, with_fits), tally, check_signals);
                std::optional<FitsTuple> f;
                if (with_fits) f = fits_tuple(fits);
                return std::make_tuple(std::move(out), static_cast<std::int64_t>(tally.continued),
                                       static_cast<std::int64_t>(tally.unconverged),
                                       static_cast<std::int64_t>(tally.failed), std::move(f));
            },
            nb::arg("keys"), nb::arg("with_fits") = false, Guard(),
            "The squared errors (B, K * n_pop) of the replicates of keys (uint32 (B, 3, 2)), then the refit counts "
            "and the refits as in accumulate; signals checked as in accumulate.");

    // Draws one replicate's census for a part of the population. Global area indices and
    // numbering_width place its unit errors, so that parts drawn separately can share one
    // numbering.
    m.def(
        "ebp_bootstrap_census",
        [](const Array& key_triple, const Array& X_pop, const Array& pop_offsets, const Array& area_idx,
           std::int64_t n_areas_total, std::int64_t numbering_width, std::int64_t width, const Array& beta_hat,
           double sigma_u, double sigma_e, const std::string& transformation, double lambda_param, double shift,
           const std::string& fn_name) {
            const char* fn = fn_name.c_str();
            // Rows 0 and 1 of the key triple are passed as two keys to census_values below.
            const auto kt = matrix<std::uint32_t>(fn, "key_triple", key_triple, {3}, {2});
            // beta_hat gets no expected length; its size sets the column count required of X_pop.
            const auto bv = vector(fn, "beta_hat", beta_hat);
            const em::RaggedPopulation part = ragged(fn, X_pop, pop_offsets, {bv.size(), "beta_hat"});
            // n_areas_total may be 0.
            const Index total = nonnegative_count(fn, "n_areas_total", n_areas_total);
            const auto idx = indices(fn, "area_idx", area_idx, {part.n_areas, "pop_offsets (areas)"}, total,
                                     "n_areas_total");
            em::CensusModel cm;
            cm.beta = bv.data();
            cm.p = bv.size();
            cm.sigma_u = nonnegative_scalar(fn, "sigma_u", sigma_u);
            cm.sigma_e = nonnegative_scalar(fn, "sigma_e", sigma_e);
            cm.kind = transformation_kind(fn, transformation);
            cm.lmbda = finite_scalar(fn, "lambda_param", lambda_param);
            cm.shift = finite_scalar(fn, "shift", shift);
            cm.W = nonnegative_count(fn, "numbering_width", numbering_width);
            const Index w = nonnegative_count(fn, "width", width);
            // The widest area must fit both the numbering width and the padded output width: 12
            // units against numbering_width 10 fails.
            const Index widest = part.widest();
            if (widest > cm.W || widest > w)
                fail(fn, "an area has " + std::to_string(widest) + " units, more than numbering_width = " +
                             std::to_string(cm.W) + " or width = " + std::to_string(w));
            // The check is written as a division so that total * W is never formed and cannot
            // overflow: with W = 2^20, total may reach about 2^42.
            if (total > 0 && cm.W > 0 &&
                static_cast<std::uint64_t>(total) > ((std::uint64_t{1} << 62) - 1) / static_cast<std::uint64_t>(cm.W))
                fail(fn, "n_areas_total x numbering_width exceeds 2^62 unit errors");
            // Rows beyond each area's units are left for census_values to fill; the docstring
            // promises zeros there.
            Mat out(part.n_areas, w);
            em::census_values(cm, {kt(0, 0), kt(0, 1)}, {kt(1, 0), kt(1, 1)}, part, idx.data(), w, out.data());
            return out;
        },
        nb::arg("key_triple"), nb::arg("X_pop"), nb::arg("pop_offsets"), nb::arg("area_idx"),
        nb::arg("n_areas_total"), nb::arg("numbering_width"), nb::arg("width"), nb::arg("beta_hat"),
        nb::arg("sigma_u"), nb::arg("sigma_e"), nb::arg("transformation"), nb::arg("lambda_param"), nb::arg("shift"),
        nb::arg("fn") = "ebp_bootstrap_census", Guard(),
        "The bootstrap census of one replicate (key triple uint32 (3, 2)) on the untransformed scale, T^-1(y*) - "
        "shift with 0 where not finite, for the areas of a ragged population part (global indices area_idx below "
        "n_areas_total, unit errors numbered by numbering_width), padded with zeros to width: float64 (areas, width).");

    // Private submodule for the test hook below.
    nb::module_ t = m.def_submodule("_testing");
    t.def(
        "ebp_bootstrap_parts",
        [](const EbpPlan& p, const Array& keys) {
            const auto K = tensor3<std::uint32_t>("ebp_bootstrap_parts", "keys", keys, {}, {3}, {2});
            const auto rows = static_cast<Index>(p.boot->indicator_ids().size());
            em::Tally tally;
            em::Fits fits;
            // est and truth share the shape (B, K * n_pop) used by scores.
            Mat est(K.d0, rows * p.boot->n_pop()), truth(K.d0, rows * p.boot->n_pop());
            // This hook always collects the refits, unlike accumulate and scores.
            p.boot->parts(K.data, K.d0, est.data(), truth.data(), &fits, tally, check_signals);
            return std::make_tuple(std::move(est), std::move(truth), fits_tuple(fits));
        },
        nb::arg("plan"), nb::arg("keys"), Guard(),
        "Test hook: the EBP bootstrap's estimates and census truths (B, K * n_pop) separately, and the refits.");
}

}  // namespace kem::bindings
