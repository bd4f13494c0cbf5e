#pragma once
// Private hooks of the Python test suite for the conversion helpers (builds with MARIVEL_TEST_HOOKS only).
#include <nanobind/nanobind.h>

namespace marivel::python::common::conversion {

#ifdef MARIVEL_TEST_HOOKS
// The `_conversion_probe` module object, built once per process.
nanobind::handle conversion_probe();
#endif

}  // namespace marivel::python::common::conversion
