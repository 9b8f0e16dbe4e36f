#include "binders.hpp"
#include "parallel.hpp"

namespace kem::bindings {

void bind_parallel(nb::module_& m) {
    m.def("set_num_threads", &kem::set_num_threads, nb::arg("n"),
          "Number of threads of the batched kernels (0: every CPU this process may use). Results never "
          "depend on it; a kernel already running keeps the count it started with.");
    m.def("get_num_threads", &kem::num_threads, "Number of threads the batched kernels use.");
    m.def("usable_cpus", &kem::usable_cpus, "CPUs this process may run on (affinity mask and CPU quota).");
}

}  // namespace kem::bindings
