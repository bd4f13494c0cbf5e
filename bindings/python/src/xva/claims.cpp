/*
 * Turns a Python trade into the contingent claims the XVA code works on, by walking a list of rows
 * that each pair a product class with the function building its claims. Registrar objects append
 * the rows from static initialisers, and the first lookup sorts them by their order number, once.
 * Building claims and asking for their discount spread walk the same sorted list, so both pick the
 * same row for a trade.
 */
#include "xva/claims.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "utils/format.hpp"
#include "instruments/fixedratebond.hpp"
#include "instruments/products.hpp"
#include "instruments/swap.hpp"

namespace marivel::python::pyxva {

namespace errors = common::errors;

namespace {

// Filled by the registrars while the extension loads; sorted on first use.
std::vector<ClaimsRow>& row_list() {
    // Made on the first call, so registrars in other source files can append in whatever order
    // static initialisers run, and never freed.
    static auto* list = new std::vector<ClaimsRow>();
    return *list;
}

const std::vector<ClaimsRow>& rows() {
    static const bool sorted = [] {
        // Runs once, so rows must all be registered before the first lookup; a later one would
        // stay at the end whatever its number. Rows with equal numbers keep their registration
        // order.
        std::stable_sort(row_list().begin(), row_list().end(),
                         [](const ClaimsRow& a, const ClaimsRow& b) { return a.order < b.order; });
        return true;
    }();
    (void)sorted;
    return row_list();
}

Claims swap_claims(nb::handle instrument, const pricing::extension::PyTrade& trade) {
    return products::swap::claims(*products::extract<products::swap::SwapTerms>(instrument), trade);
}

Claims fixed_rate_bond_claims(nb::handle instrument, const pricing::extension::PyTrade& trade) {
    return products::fixedratebond::claims(*products::extract<products::fixedratebond::FixedRateBondTerms>(instrument),
                                           trade);
}

}  // namespace

ClaimsRowRegistrar::ClaimsRowRegistrar(ClaimsRow row) { row_list().push_back(row); }

Claims trade_claims(nb::handle trade) {
    const pricing::extension::PyTrade* t = pricing::extension::held_trade(trade);
    if (!t) {
        PyErr_SetString(PyExc_TypeError, "NettingSet requires Trade objects, not bare instruments");
        throw nb::python_error();
    }
    // The first match wins, so a class needs a lower number than its own base class if both have
    // rows.
    for (const ClaimsRow& row : rows())
        if (nb::isinstance(t->instrument, row.type())) {
            try {
                return row.claims(t->instrument, *t);
            } catch (nb::python_error& e) {
                errors::placed_on_trade(e, t->instrument);
            }
        }
    // The refusal names what was given and every product a netting set takes, read from the rows themselves.
    std::string accepted;
    for (const ClaimsRow& row : rows()) {
        if (!accepted.empty()) accepted += ", ";
        accepted += reinterpret_cast<PyTypeObject*>(row.type().ptr())->tp_name;
    }
    errors::raise(errors::invalid_value(format("unsupported instrument type in netting set: {}; a netting set accepts "
                                               "trades of {}",
                                               Py_TYPE(t->instrument.ptr())->tp_name, accepted)));
}

std::optional<::marivel::xva::contigentclaim::DiscountSpread> trade_claims_spread(
    nb::handle trade, const pricing::context::PyContext& context,
    const core::marketdatahandling::marketview::MarketView& view,
    const indices::marketindex::MarketIndex& discount_index) {
    const pricing::extension::PyTrade* t = pricing::extension::held_trade(trade);
    if (!t) return std::nullopt;
    // A matching row ends the search even when it has no spread function: row 1 gives none, row 5
    // asks the bond's.
    for (const ClaimsRow& row : rows())
        if (nb::isinstance(t->instrument, row.type()))
            return row.spread ? row.spread(t->instrument, *t, context, view, discount_index) : std::nullopt;
    return std::nullopt;
}

// Swap, CrossCurrencySwap, BasisSwap, FixFloatCrossCurrencySwap, FixedRateBond, FloatingRateNote,
// FixedRateDeposit: rows 1 to 7.
MARIVEL_CLAIMS_ROW(1, &products::swap::type_object, &swap_claims);
MARIVEL_CLAIMS_ROW_WITH_SPREAD(5, &products::fixedratebond::type_object, &fixed_rate_bond_claims,
                               &products::fixedratebond::claims_spread);

}  // namespace marivel::python::pyxva
