#pragma once
// Trades to XVA contingent claims: the trade's instrument is offered to the claims rows in their order; the
// first whose class (or a Python subclass) it is builds the claims through the product's bridge. A product
// adds its row from its own source file with MARIVEL_CLAIMS_ROW (see docs/architecture.md, "XVA from Python").
#include <nanobind/nanobind.h>

#include <vector>

#include "pricing/extension.hpp"
#include "xva/contigentclaim.hpp"

namespace marivel::python::pyxva {

namespace nb = nanobind;

using Claims = std::vector<::marivel::xva::contigentclaim::ContingentClaim>;

struct ClaimsRow {
    int order;                    // the row's place in the order of tries
    nb::handle (*type)();         // the product class; its instances and subclasses match
    Claims (*claims)(nb::handle instrument, const pricing::extension::PyTrade& trade);  // raises on failure
};

struct ClaimsRowRegistrar {
    explicit ClaimsRowRegistrar(ClaimsRow row);
};

// The claims of one Trade object, on the caller's thread: anything but a Trade raises the TypeError
// "NettingSet requires Trade objects, not bare instruments", a trade of another thread the binding error, an
// instrument without a row "unsupported instrument type in netting set"; bridge failures pass unchanged.
Claims trade_claims(nb::handle trade);

}  // namespace marivel::python::pyxva

#define MARIVEL_CLAIMS_ROW_CAT2(a, b) a##b
#define MARIVEL_CLAIMS_ROW_CAT(a, b) MARIVEL_CLAIMS_ROW_CAT2(a, b)
// One claims row, from the product's own source file:
//     MARIVEL_CLAIMS_ROW(1, &swap_type, &swap_claims);
#define MARIVEL_CLAIMS_ROW(order, type, claims)                                                   \
    static const ::marivel::python::pyxva::ClaimsRowRegistrar MARIVEL_CLAIMS_ROW_CAT(             \
        marivel_claims_row_, __LINE__)(::marivel::python::pyxva::ClaimsRow{order, type, claims})
