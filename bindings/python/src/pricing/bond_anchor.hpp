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

// The anchors a product takes: a bond without an issuer call schedule no OAS, one with it no Z-spread; any
// where the product is not known here.
enum class Takes { Any, Straight, Callable };
Takes takes(nb::handle instrument);

// An anchor object gives a copy of its anchor; anything else is read as the dict form. Either way the
// anchor is validated (finite; prices positive), so a named constructor's unchecked value fails here, naming
// the figure given, what a price is, and the trade when one is given (`trade`, its identifier). A value that
// does not read as an anchor is refused with the anchors `product` takes.
Anchor extract(nb::handle obj, std::string_view trade = {}, Takes product = Takes::Any);

}  // namespace marivel::python::pricing::bond_anchor
