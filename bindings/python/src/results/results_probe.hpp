#pragma once
// Private hooks of the Python test suite for the result records (builds with MARIVEL_TEST_HOOKS only).
#include <nanobind/nanobind.h>

namespace marivel::python::results {

#ifdef MARIVEL_TEST_HOOKS
// The `_results_probe` module object, built once per process.
nanobind::handle results_probe();
#endif

}  // namespace marivel::python::results
