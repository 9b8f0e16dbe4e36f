// The private submodule kem_sae._core._testing: hooks for the test suite that are not part of
// the library's surface (the library's own fits call the minimiser from C++).
#include "args.hpp"
#include "bfgs_test_problems.hpp"
#include "binders.hpp"
#include "parallel.hpp"
#include "rng.hpp"

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace kem::bindings {

void bind_testing(nb::module_& m) {
    nb::module_ t = m.def_submodule("_testing", "Test hooks of the numerical core (private).");
    t.def(
        "normals_f64",
        [](const Array& key, std::int64_t j0, std::int64_t n) {
            const char* fn = "normals_f64";
            const auto k = bindings::key(fn, "key", key);
            const auto first = static_cast<std::uint64_t>(count(fn, "j0", j0, 0, std::int64_t{1} << 40));
            Eigen::VectorXd out(count(fn, "n", n, 0, std::int64_t{1} << 30));
            rng::normals_f64(k, first, out.data(), static_cast<std::size_t>(out.size()));
            return out;
        },
        nb::arg("key"), nb::arg("j0"), nb::arg("n"), nb::call_guard<nb::gil_scoped_release>(),
        "Test hook: normal<double> draws j0 .. j0 + n - 1 of key by the vectorised block generator.");
    t.def(
        "bfgs_minimize_test",
        [](const std::string& name, const Array& x0, std::int64_t maxiter, double gtol) {
            const char* fn = "bfgs_minimize_test";
            kem::bfgs::Options opt;
            opt.maxiter = static_cast<int>(count(fn, "maxiter", maxiter));
            opt.gtol = nonnegative_scalar(fn, "gtol", gtol);
            const auto r = kem::bfgs::minimize_test_problem(name, Eigen::VectorXd(vector(fn, "x0", x0)), opt);
            nb::dict d;
            d["x"] = r.x;
            d["f"] = r.f;
            d["g"] = r.g;
            d["hess_inv"] = r.hess_inv;
            d["status"] = r.status;
            d["nit"] = r.nit;
            d["nfev"] = r.nfev;
            d["success"] = r.success;
            return d;
        },
        nb::arg("name"), nb::arg("x0"), nb::arg("maxiter") = 100, nb::arg("gtol") = 1e-5,
        "The BFGS minimiser on a built-in test problem: a dict of its result fields.");

    // A parallel region as the kernels use it: scratch of region.slots() entries, unit i counts
    // its runs and records its slot, which must lie below the region's slots and be free while
    // the unit runs. With `threads_after` >= 0 the thread count changes between making the region
    // and running it (the region keeps its count); with `nested`, every unit runs an inner region
    // that must have one slot and stay on the unit's thread; unit `fail_at` throws.
    t.def(
        "parallel_probe",
        [](std::int64_t n, std::int64_t fail_at, bool nested, std::int64_t threads_after) {
            const char* fn = "parallel_probe";
            const Index units = static_cast<Index>(count(fn, "n", n));
            Eigen::VectorXi runs = Eigen::VectorXi::Zero(units), who = Eigen::VectorXi::Constant(units, -1);
            const kem::ParallelRegion region;
            std::vector<std::atomic<int>> busy(static_cast<std::size_t>(region.slots()));
            if (threads_after >= 0) kem::set_num_threads(static_cast<int>(count(fn, "threads_after", threads_after)));
            region.for_each(units, [&](std::ptrdiff_t i, int slot) {
                if (slot < 0 || slot >= region.slots()) throw std::logic_error("parallel_probe: slot outside the region");
                if (busy[static_cast<std::size_t>(slot)].exchange(1) != 0)
                    throw std::logic_error("parallel_probe: slot shared by two running units");
                runs[i] += 1;
                who[i] = slot;
                if (nested) {
                    const kem::ParallelRegion inner;
                    if (inner.slots() != 1) throw std::logic_error("parallel_probe: nested region has several slots");
                    const auto self = std::this_thread::get_id();
                    int done = 0;
                    inner.for_each(3, [&](std::ptrdiff_t, int inner_slot) {
                        if (inner_slot != 0 || std::this_thread::get_id() != self)
                            throw std::logic_error("parallel_probe: nested unit moved");
                        ++done;
                    });
                    if (done != 3) throw std::logic_error("parallel_probe: nested units lost");
                }
                busy[static_cast<std::size_t>(slot)].store(0);
                if (i == fail_at) throw std::invalid_argument("parallel_probe: unit " + std::to_string(i) + " failed");
            });
            return std::make_tuple(runs, who, region.slots());
        },
        nb::arg("n"), nb::arg("fail_at") = -1, nb::arg("nested") = false, nb::arg("threads_after") = -1,
        nb::call_guard<nb::gil_scoped_release>(),
        "(runs, slot, the region's slots) of every unit of a parallel region (a test of the pool).");
}

}  // namespace kem::bindings
