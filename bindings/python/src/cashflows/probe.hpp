#pragma once
// Private hooks of the Python test suite for payoff expressions (builds with MARIVEL_TEST_HOOKS only).
#include <nanobind/nanobind.h>

namespace marivel::python::cashflows {

#ifdef MARIVEL_TEST_HOOKS
// The `_cashflow_probe` module object, built once per process.
nanobind::handle cashflow_probe();
#endif

}  // namespace marivel::python::cashflows
