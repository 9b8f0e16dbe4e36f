/*
 * Exposes the unit-level MSE kernels to Python. Each binding checks its arrays at the boundary
 * with the shape helpers (matrix, vector, tensor3, count), matching dimensions against one another
 * by name, and then calls the core with the GIL released. The analytical MSE, design statistics
 * and Newton refit bindings are single calls that keep no state. The BhfBootstrap class instead
 * validates and copies its inputs once into a BhfPlan, whose kernel object points into those
 * copies, so that later run calls reuse the prepared problem batch after batch. run either returns
 * every replicate's squared errors or adds them onto an accumulator the caller passes in.
 */
#include "analytical_unit.hpp"
#include "args.hpp"
#include "binders.hpp"
#include "bootstrap_unit.hpp"
#include "newton_refit.hpp"

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <tuple>

namespace kem::bindings {

namespace {

namespace um = kem::unit_mse;
namespace nr = kem::newton_refit;

// A padded sample (m, n_max, p) with its mask (m, n_max).
nr::PaddedSample padded_sample(const char* fn, const Array& X, const Array& mask, Extent p = {}) {
    // X must be three-dimensional, and when p is given its last dimension must equal p.
    const auto Xv = tensor3(fn, "X_smp_padded", X, {}, {}, p);
    // The mask must match X's first two dimensions, so there is exactly one mask entry per padded
    // slot.
    const auto Mv = matrix(fn, "mask_smp", mask, {Xv.d0, "X_smp_padded (dimension 0)"},
                           {Xv.d1, "X_smp_padded (dimension 1)"});
    // The result holds only pointers into the views, and n_total is left at 0.0; build_bhf_plan
    // copies the data out at once, before any kernel is made.
    return {Xv.data, Mv.data(), Xv.d0, Xv.d1, Xv.d2, 0.0};
}

// One BHF bootstrap's validated problem, reused by all its batches: copies of the inputs and the
// kernel object that points into them (its standardised design is made once, not per batch).
struct BhfPlan {
    // fn names the messages. The kernel in boot receives pointers into the vectors below, so none
    // of them may be resized or reassigned once boot exists.
    std::string fn;
    std::vector<double> X_smp, mask_smp, X_pop_means, N_i, beta, XtX, sum_X, n_i;
    std::vector<std::int64_t> idx;
    // boot is made last, from pointers into the vectors above. Moving a BhfPlan moves the vectors'
    // heap buffers along with it, so those pointers stay valid after the move.
    std::unique_ptr<um::BhfBootstrap> boot;
};

template <class T>
std::vector<T> copy_of(const T* p, Index n) {
    // n counts elements, not bytes.
    return std::vector<T>(p, p + n);
}

void build_bhf_plan(BhfPlan& made, const Array& X_smp_padded, const Array& mask_smp, const Array& X_pop_means,
                    const Array& N_i, const Array& smp_area_idx_in_pop, const Array& beta_hat, double sigma_u,
                    double sigma_e, const Array& Xt_X, const Array& sum_X, const Array& n_i, std::int64_t p,
                    bool infinite_pop, bool has_intercept) {
    // fn points into made.fn, so made.fn must not change while the build runs.
    const char* fn = made.fn.c_str();
    // p fixes the last dimension of X_smp_padded, the columns of X_pop_means and sum_X_const, the
    // length of beta_hat and both sides of Xt_X_const.
    const Index pp = static_cast<Index>(count(fn, "p", p));
    const nr::PaddedSample s = padded_sample(fn, X_smp_padded, mask_smp, {pp, "p"});
    const Index m_ = s.m;
    // P, the number of population areas, is taken from the rows of X_pop_means; it then sets the
    // length of N_i and bounds every population index.
    const auto Xp = matrix(fn, "X_pop_means", X_pop_means, {}, {pp, "p"});
    const Index P = Xp.rows();
    made.X_smp = copy_of(s.X, s.m * s.n_max * s.p);
    made.mask_smp = copy_of(s.mask, s.m * s.n_max);
    made.X_pop_means = copy_of(Xp.data(), Xp.size());
    made.N_i = copy_of(vector(fn, "N_i", N_i, {P, "X_pop_means (rows)"}).data(), P);
    // Each sampled area's population row must lie below P, and the trailing -1 admits the value
    // used for an area that has no population row.
    made.idx = copy_of(indices(fn, "smp_area_idx_in_pop", smp_area_idx_in_pop, {m_, "X_smp_padded (dimension 0)"}, P,
                               "the number of population areas", -1)
                           .data(),
                       m_);
    made.beta = copy_of(vector(fn, "beta_hat", beta_hat, {pp, "p"}).data(), pp);
    made.XtX = copy_of(matrix(fn, "Xt_X_const", Xt_X, {pp, "p"}, {pp, "p"}).data(), pp * pp);
    // sum_X_const must have one row per sampled area (m) and p columns; n_i_const must have one
    // entry per sampled area.
    made.sum_X = copy_of(matrix(fn, "sum_X_const", sum_X, {m_, "X_smp_padded (dimension 0)"}, {pp, "p"}).data(), m_ * pp);
    made.n_i = copy_of(vector(fn, "n_i_const", n_i, {m_, "X_smp_padded (dimension 0)"}).data(), m_);
    um::BhfInputs in;
    // The sample view is rebuilt over the plan's own copies rather than the caller's arrays, so
    // the kernel does not read the caller's arrays after construction.
    in.sample = {made.X_smp.data(), made.mask_smp.data(), s.m, s.n_max, s.p, 0.0};
    in.X_pop_means = made.X_pop_means.data();
    in.n_pop = P;
    in.N_i = made.N_i.data();
    in.smp_area_idx_in_pop = made.idx.data();
    in.beta_hat = made.beta.data();
    // Here only finiteness is checked.
    in.sigma_u = finite_scalar(fn, "sigma_u", sigma_u);
    in.sigma_e = finite_scalar(fn, "sigma_e", sigma_e);
    in.XtX = made.XtX.data();
    in.sum_X = made.sum_X.data();
    in.n_i = made.n_i.data();
    in.infinite_pop = infinite_pop;
    in.has_intercept = has_intercept;
    // This is made last, after every input has passed its check; any failed check throws before
    // boot exists.
    made.boot = std::make_unique<um::BhfBootstrap>(made.fn, in);
}

// (acc plus the replicates' squared errors, or the squared errors (B, P)), continued, unconverged.
std::tuple<kem::Mat, std::int64_t, std::int64_t> run_bhf(const BhfPlan& plan, const Array& keys,
                                                         const std::optional<Array>& acc) {
    const char* fn = plan.fn.c_str();
    // keys must be uint32 of shape (B, 3, 2), that is three key pairs per replicate; B is K.d0.
    const auto K = tensor3<std::uint32_t>(fn, "keys", keys, {}, {3}, {2});
    const Index P = plan.boot->n_pop();
    um::BhfTally tally;
    kem::Mat out;
    // With acc, out is a 1 x P row that starts from the caller's values, and accumulate adds every
    // replicate's squared errors into it. Without acc, out is B x P, holding one row of scores per
    // replicate.
    if (acc) {
        // The transpose turns the (P,) vector into the (1, P) row that the method's docstring
        // promises.
        out = vector(fn, "acc", *acc, {P, "X_pop_means (rows)"}).transpose();
        plan.boot->accumulate(K.data, K.d0, out.data(), tally);
    } else {
        out.resize(K.d0, P);
        plan.boot->scores(K.data, K.d0, out.data(), tally);
    }
    // The two tally counts are returned to Python as int64.
    return {std::move(out), static_cast<std::int64_t>(tally.continued), static_cast<std::int64_t>(tally.unconverged)};
}

}  // namespace

void bind_unit_mse(nb::module_& m) {
    using Guard = nb::call_guard<nb::gil_scoped_release>;

    m.def(
        "analytical_mse_bhf",
        [](double sigma_u2, double sigma_e2, const Array& beta_cov, const Array& X_pop_means, const Array& n_i,
           const std::optional<Array>& var_cov_params, const std::optional<Array>& X_smp_means) {
            const char* fn = "analytical_mse_bhf";
            const auto Xp = matrix(fn, "X_pop_means", X_pop_means);
            std::optional<um::VarCovParams> vc;
            if (var_cov_params) {
                // [1, 0] is never read, so only the three entries in use must be finite (the core checks).
                const auto V = matrix(fn, "var_cov_params", *var_cov_params, {2}, {2}, Finite::skip);
                // The entries are passed in the order (0,0), (1,1), (0,1), and (1,0) is ignored,
                // so a matrix that is not symmetric is read by its upper triangle.
                vc = um::VarCovParams{V(0, 0), V(1, 1), V(0, 1)};
            }
            // The Ref is held in an optional so that the core receives a null pointer when
            // X_smp_means is absent.
            std::optional<Eigen::Ref<const kem::Mat>> Xs;
            if (X_smp_means) Xs.emplace(matrix(fn, "X_smp_means", *X_smp_means));
            // None of beta_cov, X_pop_means and n_i_sample is checked against the others' shapes
            // here.
            return um::analytical_mse_bhf(sigma_u2, sigma_e2, matrix(fn, "beta_cov", beta_cov), Xp,
                                          vector(fn, "n_i_sample", n_i), vc, Xs ? &*Xs : nullptr);
        },
        nb::arg("sigma_u2"), nb::arg("sigma_e2"), nb::arg("beta_cov"), nb::arg("X_pop_means"), nb::arg("n_i_sample"),
        nb::arg("var_cov_params").none(), nb::arg("X_smp_means").none(), Guard(),
        "Analytical MSE of the unit-level EBLUP of every population area's mean: g1 + g2 (+ 2 g3 with "
        "var_cov_params).");

    m.def(
        "precompute_design_stats",
        [](const Array& X, const Array& mask) {
            const um::PaddedDesignStats s =
                um::precompute_design_stats_entry(padded_sample("precompute_design_stats", X, mask));
            // kem::Mat(s.XtX) builds an owned matrix of X'X for the returned tuple.
            return std::make_tuple(kem::Mat(s.XtX), s.sum_X, s.n_i);
        },
        nb::arg("X_smp_padded"), nb::arg("mask_smp"), Guard(),
        "(X'X (p, p), per-area design sums (m, p), per-area sizes (m,)) over the real units of a padded sample.");

    m.def(
        "newton_refit_batch",
        [](const Array& init, const Array& Xt_y, const Array& Xt_X, const Array& sum_X, const Array& sum_y,
           const Array& y_sq_sum, const Array& n_i, std::int64_t p, std::int64_t max_iter, std::int64_t max_steps) {
            // The messages name fit_lmm_reml_newton_batched, not the binding's own name.
            const char* fn = "fit_lmm_reml_newton_batched";
            const Index pp = static_cast<Index>(count(fn, "p", p));
            // init_params must have two columns, one row per replicate. Its row count B sets the
            // rows of Xt_y and sum_y and the length of y_sq_sum.
            const auto I = matrix(fn, "init_params", init, {}, {2});
            const Index B = I.rows();
            const auto XtX = matrix(fn, "Xt_X", Xt_X, {pp, "p"}, {pp, "p"});
            const auto SX = matrix(fn, "sum_X", sum_X, {}, {pp, "p"});
            // m, the number of areas, is taken from the rows of sum_X and sets the columns of
            // sum_y and the length of n_i.
            const Index m_ = SX.rows();
            nr::BatchResult r = nr::refit_batch(
                fn, I, matrix(fn, "Xt_y", Xt_y, {B, "init_params (rows)"}, {pp, "p"}), XtX, SX,
                matrix(fn, "sum_y", sum_y, {B, "init_params (rows)"}, {m_, "sum_X (rows)"}),
                vector(fn, "y_sq_sum", y_sq_sum, {B, "init_params (rows)"}),
                vector(fn, "n_i", n_i, {m_, "sum_X (rows)"}), static_cast<int>(count(fn, "max_iter", max_iter)),
                static_cast<int>(count(fn, "max_steps", max_steps)));
            return std::make_tuple(std::move(r.beta), std::move(r.sigma_e), std::move(r.sigma_u),
                                   std::move(r.steps), std::move(r.converged));
        },
        nb::arg("init_params"), nb::arg("Xt_y"), nb::arg("Xt_X"), nb::arg("sum_X"), nb::arg("sum_y"),
        nb::arg("y_sq_sum"), nb::arg("n_i"), nb::arg("p"), nb::arg("max_iter"), nb::arg("max_steps") = 50, Guard(),
        "Damped Newton REML refit of B replicates from sufficient statistics, max_iter damped steps, then (when "
        "max_iter >= 1) safeguarded steps up to max_steps in all: (betas (B, p), sigma_e (B,), sigma_u (B,), "
        "steps (B,), converged (B,)).");

    m.def(
        "newton_refit_objective",
        [](const Array& theta, const Array& Xt_y, const Array& Xt_X, const Array& sum_X, const Array& sum_y,
           double y_sq_sum, const Array& n_i) {
            const char* fn = "newton_refit_objective";
            const auto SX = matrix(fn, "sum_X", sum_X);
            // p and m are taken from the shape of sum_X rather than passed in, and every other
            // array is checked against its columns and rows.
            const Index pp = SX.cols(), m_ = SX.rows();
            // theta must have exactly two entries, which are copied into a fixed-size Vector2d.
            const auto t = vector(fn, "theta", theta, {2});
            const nr::Evaluation e = nr::evaluate_entry(
                fn, Eigen::Vector2d(t[0], t[1]), vector(fn, "Xt_y", Xt_y, {pp, "sum_X (columns)"}),
                matrix(fn, "Xt_X", Xt_X, {pp, "sum_X (columns)"}, {pp, "sum_X (columns)"}), SX,
                vector(fn, "sum_y", sum_y, {m_, "sum_X (rows)"}), finite_scalar(fn, "y_sq_sum", y_sq_sum),
                vector(fn, "n_i", n_i, {m_, "sum_X (rows)"}));
            // The gradient and Hessian are copied into an owned kem::Vec and kem::Mat.
            return std::make_tuple(e.value, kem::Vec(e.grad), kem::Mat(e.hess));
        },
        nb::arg("theta"), nb::arg("Xt_y"), nb::arg("Xt_X"), nb::arg("sum_X"), nb::arg("sum_y"), nb::arg("y_sq_sum"),
        nb::arg("n_i"), Guard(),
        "(value, gradient, Hessian) of the Newton refit's REML objective at theta = (log sigma_e, log sigma_u).");

    nb::class_<BhfPlan>(m, "BhfBootstrap", "A BHF bootstrap problem, validated and prepared once, run batch by batch.")
        .def(
            "__init__",
            [](BhfPlan* self, const Array& X_smp_padded, const Array& mask_smp, const Array& X_pop_means,
               const Array& N_i, const Array& smp_area_idx_in_pop, const Array& beta_hat, double sigma_u,
               double sigma_e, const Array& Xt_X, const Array& sum_X, const Array& n_i, std::int64_t p,
               bool infinite_pop, bool has_intercept, const std::string& fn_name) {
                // Built aside and moved into *self once valid: a failed check leaves nothing half-made.
                BhfPlan made;
                // fn is set before the build because build_bhf_plan takes its message name from
                // made.fn.
                made.fn = fn_name;
                {
                    // The GIL is released only for validating and copying; the placement new below
                    // runs after the GIL has been taken back.
                    nb::gil_scoped_release release;
                    build_bhf_plan(made, X_smp_padded, mask_smp, X_pop_means, N_i, smp_area_idx_in_pop, beta_hat,
                                   sigma_u, sigma_e, Xt_X, sum_X, n_i, p, infinite_pop, has_intercept);
                }
                // This constructs the plan in nanobind's uninitialised storage. Moving the vectors
                // keeps their buffers, so the pointers held by boot still hold.
                new (self) BhfPlan(std::move(made));
            },
            nb::arg("X_smp_padded"), nb::arg("mask_smp"), nb::arg("X_pop_means"), nb::arg("N_i"),
            nb::arg("smp_area_idx_in_pop"), nb::arg("beta_hat"), nb::arg("sigma_u"), nb::arg("sigma_e"),
            nb::arg("Xt_X_const"), nb::arg("sum_X_const"), nb::arg("n_i_const"), nb::arg("p"),
            nb::arg("infinite_pop"), nb::arg("has_intercept"), nb::arg("fn") = "bhf_bootstrap",
            "X_smp_padded (m, n_max, p) and mask_smp: the sample; X_pop_means (P, p), N_i (P) and each sampled "
            "area's population row (-1: none); the fitted model (raw scale, standard deviations); the sample's design "
            "statistics. Messages name `fn`.")
        .def("run", &run_bhf, nb::arg("keys"), nb::arg("acc").none() = nb::none(), Guard(),
             "The replicates of keys (uint32 (B, 3, 2)): with acc, (acc plus their squared errors added in replicate "
             "order (1, P), ...); without, (the squared errors (B, P), ...); then the numbers of refits that "
             "continued past 8 Newton steps and that ended without a small gradient.");
}

}  // namespace kem::bindings
