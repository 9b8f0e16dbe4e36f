#include "binders.hpp"

namespace kem::bindings {

void bind_prasad_rao(nb::module_& m) {}

}  // namespace kem::bindings
