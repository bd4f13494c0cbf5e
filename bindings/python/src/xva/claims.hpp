#pragma once
// Trades to XVA contingent claims: the trade's instrument is offered to the claims rows in their order; the
// first whose class (or a Python subclass) it is builds the claims through the product's bridge. A product
// adds its row from its own source file with MARIVEL_CLAIMS_ROW (see docs/architecture.md, "XVA from Python").
#include <nanobind/nanobind.h>

#include <optional>
#include <vector>

#include "core/marketdatahandling/marketview.hpp"
#include "pricing/context.hpp"
#include "pricing/extension.hpp"
#include "xva/contigentclaim.hpp"

namespace marivel::python::pyxva {

namespace nb = nanobind;

using Claims = std::vector<::marivel::xva::contigentclaim::ContingentClaim>;

// The spread a product's claims are discounted with beyond the curve `discount_index` (a bond's, from its pricing
// anchor), resolved against the context's market when a run starts; none for claims discounted on the curve alone.
using ClaimsSpread = std::optional<::marivel::xva::contigentclaim::DiscountSpread> (*)(
    nb::handle instrument, const pricing::extension::PyTrade& trade, const pricing::context::PyContext& context,
    const core::marketdatahandling::marketview::MarketView& view,
    const indices::marketindex::MarketIndex& discount_index);

struct ClaimsRow {
    int order;                    // the row's place in the order of tries
    nb::handle (*type)();         // the product class; its instances and subclasses match
    Claims (*claims)(nb::handle instrument, const pricing::extension::PyTrade& trade);  // raises on failure
    ClaimsSpread spread = nullptr;  // raises on failure
};

struct ClaimsRowRegistrar {
    explicit ClaimsRowRegistrar(ClaimsRow row);
};

// The claims of one Trade object, on the caller's thread: anything but a Trade raises the TypeError
// "NettingSet requires Trade objects, not bare instruments", a trade of another thread the binding error, an
// instrument without a row "unsupported instrument type in netting set"; bridge failures pass unchanged.
Claims trade_claims(nb::handle trade);

// The spread of one Trade's claims, from its row (none for a row without one); the Trade has made its claims.
std::optional<::marivel::xva::contigentclaim::DiscountSpread> trade_claims_spread(
    nb::handle trade, const pricing::context::PyContext& context,
    const core::marketdatahandling::marketview::MarketView& view,
    const indices::marketindex::MarketIndex& discount_index);

}  // namespace marivel::python::pyxva

#define MARIVEL_CLAIMS_ROW_CAT2(a, b) a##b
#define MARIVEL_CLAIMS_ROW_CAT(a, b) MARIVEL_CLAIMS_ROW_CAT2(a, b)
// One claims row, from the product's own source file:
//     MARIVEL_CLAIMS_ROW(1, &swap_type, &swap_claims);
#define MARIVEL_CLAIMS_ROW(order, type, claims)                                                   \
    static const ::marivel::python::pyxva::ClaimsRowRegistrar MARIVEL_CLAIMS_ROW_CAT(             \
        marivel_claims_row_, __LINE__)(::marivel::python::pyxva::ClaimsRow{order, type, claims})
// A row whose claims carry a spread beyond their curve:
//     MARIVEL_CLAIMS_ROW_WITH_SPREAD(5, &bond_type, &bond_claims, &bond_claims_spread);
#define MARIVEL_CLAIMS_ROW_WITH_SPREAD(order, type, claims, spread)                               \
    static const ::marivel::python::pyxva::ClaimsRowRegistrar MARIVEL_CLAIMS_ROW_CAT(             \
        marivel_claims_row_, __LINE__)(::marivel::python::pyxva::ClaimsRow{order, type, claims, spread})
