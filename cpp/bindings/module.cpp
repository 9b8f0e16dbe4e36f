// The extension module kem_sae._core.
#include "binders.hpp"

// Entry point of the extension: each binder call below attaches its group of functions, classes or
// constants to the single module object m.
NB_MODULE(_core, m) {
    m.doc() = "Numerical core of kem_sae (C++20, Eigen).";
    namespace b = kem::bindings;
    b::bind_parallel(m);
    b::bind_rng(m);
    b::bind_fay_herriot(m);
    b::bind_prasad_rao(m);
    b::bind_bootstrap_area(m);
    b::bind_nested_error(m);
    b::bind_prediction(m);
    b::bind_boxcox(m);
    b::bind_ebp(m);
    b::bind_unit_mse(m);
    b::bind_bootstrap_ebp(m);
    b::bind_testing(m);
}
