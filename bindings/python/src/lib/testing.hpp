#pragma once
// Private hooks for the Python test suite, present only in builds configured with the C++ tests
// (MARIVEL_TEST_HOOKS): the module attribute `_testing` reaches native error conversion directly and
// holds two small native classes on which constructor wrapping and error boundaries are exercised.
#include <nanobind/nanobind.h>

namespace marivel::python::lib::testing {

#ifdef MARIVEL_TEST_HOOKS
// The hooks module, built once per process.
nanobind::handle hooks();
#endif

}  // namespace marivel::python::lib::testing
