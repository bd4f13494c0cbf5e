#pragma once
// Python dict forms of the model configurations (test hooks until the configurations holding them have classes).
#include <nanobind/nanobind.h>

namespace marivel::python::pymodels {

#ifdef MARIVEL_TEST_HOOKS
// The `_models_probe` module object of the Python test suite, built once per process.
nanobind::handle models_probe();
#endif

}  // namespace marivel::python::pymodels
