#pragma once
// The Python BondPricingAnchor: the market figure a bond trade is priced to.
#include <nanobind/nanobind.h>

#include <string_view>

#include "instruments/fixedincome/bondpricinganchor.hpp"

namespace marivel::python::pricing::bond_anchor {

namespace nb = nanobind;
using Anchor = instruments::fixedincome::bondpricinganchor::BondPricingAnchor;

struct PyBondPricingAnchor {
    Anchor anchor;
};

nb::handle type_object();

// An anchor object gives a copy of its anchor; anything else is read as the dict form. Either way the
// anchor is validated (finite; prices positive), so a named constructor's unchecked value fails here, naming
// the figure given, what a price is, and the trade when one is given (`trade`, its identifier).
Anchor extract(nb::handle obj, std::string_view trade = {});

}  // namespace marivel::python::pricing::bond_anchor
