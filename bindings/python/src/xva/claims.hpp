#pragma once
// Trades to XVA contingent claims: the trade's instrument is offered to the products that have a claims
// bridge, in a fixed order; the first whose class (or a Python subclass) it is builds the claims.
#include <nanobind/nanobind.h>

#include <vector>

#include "xva/contigentclaim.hpp"

namespace marivel::python::pyxva {

namespace nb = nanobind;

// The claims of one Trade object, on the caller's thread: anything but a Trade raises the TypeError
// "NettingSet requires Trade objects, not bare instruments", a trade of another thread the binding error, an
// instrument without a bridge "unsupported instrument type in netting set"; bridge failures pass unchanged.
std::vector<marivel::xva::contigentclaim::ContingentClaim> trade_claims(nb::handle trade);

}  // namespace marivel::python::pyxva
