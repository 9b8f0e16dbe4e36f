#include "binders.hpp"

namespace kem::bindings {

void bind_prediction(nb::module_& m) {}

}  // namespace kem::bindings
