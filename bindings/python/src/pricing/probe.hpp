#pragma once
// Python dict forms of pricer configurations (test hooks until the class holding them exists).
#include <nanobind/nanobind.h>

namespace marivel::python::pricing {

#ifdef MARIVEL_TEST_HOOKS
// The `_pricing_probe` module object of the Python test suite, built once per process.
nanobind::handle pricing_probe();
#endif

}  // namespace marivel::python::pricing
