#include "binders.hpp"
#include "parallel.hpp"

#include <string>

namespace kem::bindings {

namespace {

// The pool could not start every thread asked for: one warning on the library's logger. Runs
// on a thread that released the GIL (or holds it); never throws.
void log_short_pool(int asked, int started, int kept) noexcept {
    nb::gil_scoped_acquire gil;
    try {
        const std::string text = "the compiled core was asked for " + std::to_string(asked) +
                                 " threads but could start only " + std::to_string(started) +
                                 " (a limit on processes or threads, or on address space); the batched kernels "
                                 "run on " + std::to_string(kept) + ", with the same results";
        nb::module_::import_("logging").attr("getLogger")("kem_sae").attr("warning")(text.c_str());
    } catch (...) {
        // a logger that fails (or an interpreter shutting down) loses the notice, not the run
    }
}

}  // namespace

void bind_parallel(nb::module_& m) {
    kem::set_short_pool_notice(&log_short_pool);
    m.def("set_num_threads", &kem::set_num_threads, nb::arg("n"),
          "Number of threads of the batched kernels (0: every CPU this process may use). Results never "
          "depend on it; a kernel already running keeps the count it started with. If the system cannot start "
          "that many threads, the kernels run on fewer and a warning is logged.");
    m.def("get_num_threads", &kem::num_threads, "Number of threads the batched kernels use.");
    m.def("usable_cpus", &kem::usable_cpus, "CPUs this process may run on (affinity mask and CPU quota).");
}

}  // namespace kem::bindings
