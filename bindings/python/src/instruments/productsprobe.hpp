#pragma once
// Test hooks of the product classes: the XVA claims of a Trade, and the engine trades of the build_trade bridges.
#include <nanobind/nanobind.h>

namespace marivel::python::products {

#ifdef MARIVEL_TEST_HOOKS
// The `_products_probe` module object of the Python test suite, built once per process.
nanobind::handle products_probe();
#endif

}  // namespace marivel::python::products
