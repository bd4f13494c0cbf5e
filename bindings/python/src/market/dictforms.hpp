#pragma once
// Python dict forms of market indices and the other market keys that need more than the generic writer.
#include <nanobind/nanobind.h>

#include "indices/marketindex.hpp"

namespace marivel::python::market {

// The dict form as Python data: a plain index as its name, a data kind as a one-key dict; the pair of a
// Collateral index is a tuple (the generic writer would give a list).
nanobind::object market_index_to_py(const indices::marketindex::MarketIndex& index);

#ifdef MARIVEL_TEST_HOOKS
// The `_market_probe` module object of the Python test suite, built once per process.
nanobind::handle market_probe();
#endif

}  // namespace marivel::python::market
