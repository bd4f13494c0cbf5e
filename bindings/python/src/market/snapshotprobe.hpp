#pragma once
// Python roads of the market-snapshot dict forms and the archive writer (test hooks until the snapshot
// classes exist).
#include <nanobind/nanobind.h>

namespace marivel::python::market {

#ifdef MARIVEL_TEST_HOOKS
// The `_snapshot_probe` module object of the Python test suite, built once per process.
nanobind::handle snapshot_probe();
#endif

}  // namespace marivel::python::market
