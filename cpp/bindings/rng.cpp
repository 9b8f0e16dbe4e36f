#include "binders.hpp"

namespace kem::bindings {

void bind_rng(nb::module_& m) {}

}  // namespace kem::bindings
