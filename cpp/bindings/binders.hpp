// One binder per kernel family; module.cpp calls them all. Binding files hold only m.def
// lines and array conversion: no numerics.
#pragma once

#include <nanobind/nanobind.h>

namespace kem::bindings {

namespace nb = nanobind;

// Between windows of a long Monte Carlo run (the GIL released, no unit running): a pending
// signal runs its Python handler, and the exception it raises (Ctrl-C: KeyboardInterrupt)
// ends the run.
inline void check_signals() {
    nb::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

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
