#include "binders.hpp"

namespace kem::bindings {

void bind_bfgs(nb::module_& m) {}

}  // namespace kem::bindings
