/*
 * Answers a pricer's lookups out of the single market-data answer held in market_data_. The
 * element, fixing and exchange-rate getters first check that an answer is present, report its
 * absence in one wording, and then return either the entry or a not-found error.
 * put_pillars_on_tape() and get_fx_sensitivities() sit at the two ends of a differentiated
 * valuation: the first registers the inputs before anything is priced, the second reads the
 * adjoints once the backward sweep has run.
 */
#include "core/pricerstate.hpp"

#include "utils/format.hpp"

namespace marivel::core::pricerstate {

namespace {

MVError no_answer() { return MVError::not_found("MarketDataResponse not available."); }

// Returns a pointer into the map itself, not a copy, so it lasts only as long as the entry does.
// The what text opens the error: "Dividend curve" gives "Dividend curve for index ...".
template <class E>
Result<const E*> find_in(const utils::insertionmap::InsertionMap<MarketIndex, E>& m, const MarketIndex& index,
                         const char* what) {
    auto it = m.find(index);
    if (it == m.end()) return MVError::not_found(format("{} for index {}", what, index.to_string()));
    return &it->second;
}

}  // namespace

Result<const DiscountCurveElement*> PricerState::get_discount_curve_element(const MarketIndex& index) const {
    if (!market_data_) return no_answer();
    return find_in(market_data_->elements.discount_curves, index, "Curve");
}

Result<const DividendCurveElement*> PricerState::get_dividend_curve_element(const MarketIndex& index) const {
    if (!market_data_) return no_answer();
    return find_in(market_data_->elements.dividend_curves, index, "Dividend curve");
}

Result<const CreditCurveElement*> PricerState::get_credit_curve_element(const MarketIndex& index) const {
    if (!market_data_) return no_answer();
    return find_in(market_data_->elements.credit_curves, index, "Credit curve");
}

Result<const VolatilitySurfaceElement*> PricerState::get_volatility_surface_element(const MarketIndex& index) const {
    if (!market_data_) return no_answer();
    return find_in(market_data_->elements.volatility_surfaces, index, "Volatility surface");
}

// Returns the pair by value, unlike the element getters above, so the caller owns what it gets.
Result<std::pair<VolatilitySurfaceElement, bool>> PricerState::get_fx_volatility_surface(
    const indices::fxpair::FxPair& pair) const {
    if (!market_data_) return no_answer();
    auto found = market_data_->elements.fx_volatility_surface(pair);
    if (!found)
        return MVError::not_found(
            format("Volatility surface for FX pair {}{}", pair.base.as_str(), pair.quote.as_str()));
    return std::move(*found);
}

// Searches by index, then by exact date. An unknown index and a known index without that date end
// in the same error; no neighbouring date is tried.
Result<double> PricerState::get_fixing(const MarketIndex& index, time::date::Date date) const {
    if (!market_data_) return no_answer();
    auto series = market_data_->fixings.find(index);
    if (series != market_data_->fixings.end()) {
        auto it = series->second.find(date);
        if (it != series->second.end()) return it->second;
    }
    return MVError::not_found(format("Fixing for index {} on date {} not found.", index.to_string(), date));
}

Result<ad::dual::Dual> PricerState::get_exchange_rate(currencies::currency::Currency base,
                                                      currencies::currency::Currency quote) const {
    if (!market_data_) return no_answer();
    if (!market_data_->fx) return MVError::not_found("FxStore not available.");
    return market_data_->fx->get_fx_rate(base, quote);
}

// With no answer, no FX store or no pillars the list is empty and the call still succeeds, whereas
// one rate whose adjoint cannot be read fails the whole call.
Result<std::vector<std::pair<std::string, double>>> PricerState::get_fx_sensitivities() const {
    std::vector<std::pair<std::string, double>> out;
    if (!market_data_ || !market_data_->fx) return out;
    auto pillars = market_data_->fx->pillars();
    if (!pillars) return out;
    out.reserve(pillars->size());
    for (auto& [label, rate] : *pillars) {
        MV_TRY(auto adjoint, rate->adjoint());
        // The adjoint is itself a nested number, so two steps are needed to reach the plain
        // double.
        out.emplace_back(std::move(label), adjoint.value.value);
    }
    return out;
}

// Has to run before pricing: results computed earlier do not depend on the new inputs. A state
// without an answer has nothing to register and reports success.
Status PricerState::put_pillars_on_tape() {
    if (!market_data_) return {};
    auto& store = market_data_->elements;
    // One exclusive borrow at a time: two elements may share a curve.
    for (auto& [index, e] : store.discount_curves) e.curve_mut()->put_pillars_on_tape();
    for (auto& [index, e] : store.dividend_curves) e.curve_mut()->put_pillars_on_tape();
    for (auto& [index, e] : store.credit_curves) e.curve_mut()->put_pillars_on_tape();
    for (auto& [index, e] : store.volatility_surfaces) e.surface_mut()->put_pillars_on_tape();
    if (market_data_->fx) market_data_->fx->put_pillars_on_tape();
    return {};
}

}  // namespace marivel::core::pricerstate
