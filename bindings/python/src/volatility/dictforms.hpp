#pragma once
// Python dict forms of the volatility vocabulary and configurations (test hooks until their classes exist).
#include <nanobind/nanobind.h>

namespace marivel::python::pyvolatility {

#ifdef MARIVEL_TEST_HOOKS
// The `_volatility_probe` module object of the Python test suite, built once per process.
nanobind::handle volatility_probe();
#endif

}  // namespace marivel::python::pyvolatility
