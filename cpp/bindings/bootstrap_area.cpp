#include "binders.hpp"

namespace kem::bindings {

void bind_bootstrap_area(nb::module_& m) {}

}  // namespace kem::bindings
