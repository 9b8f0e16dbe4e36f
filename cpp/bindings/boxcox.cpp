#include "binders.hpp"

namespace kem::bindings {

void bind_boxcox(nb::module_& m) {}

}  // namespace kem::bindings
