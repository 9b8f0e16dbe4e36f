#include "binders.hpp"

namespace kem::bindings {

void bind_nested_error(nb::module_& m) {}

}  // namespace kem::bindings
