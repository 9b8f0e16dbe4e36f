// One binder per kernel family; module.cpp calls them all. Binding files hold only m.def
// lines and array conversion: no numerics.
#pragma once

#include <nanobind/nanobind.h>

namespace kem::bindings {

namespace nb = nanobind;

void bind_parallel(nb::module_& m);
void bind_rng(nb::module_& m);
void bind_testing(nb::module_& m);
void bind_fay_herriot(nb::module_& m);
void bind_prasad_rao(nb::module_& m);
void bind_bootstrap_area(nb::module_& m);
void bind_nested_error(nb::module_& m);
void bind_prediction(nb::module_& m);
void bind_boxcox(nb::module_& m);
void bind_ebp(nb::module_& m);
void bind_unit_mse(nb::module_& m);
void bind_bootstrap_ebp(nb::module_& m);

}  // namespace kem::bindings
