#include "binders.hpp"
#include "parallel.hpp"

namespace kem::bindings {

void bind_parallel(nb::module_& m) {
    m.def("set_num_threads", &kem::set_num_threads, nb::arg("n"),
          "Number of worker threads of the batched kernels (0: all cores). Results never depend on it.");
    m.def("get_num_threads", &kem::num_threads);
}

}  // namespace kem::bindings
