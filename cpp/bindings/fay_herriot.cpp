#include "binders.hpp"

namespace kem::bindings {

void bind_fay_herriot(nb::module_& m) {}

}  // namespace kem::bindings
