/*
 * Lets a missing dividend curve mean no dividends: both helpers look the index up in the market
 * data's answer before they fetch the element, so absence is not an error.
 */
#include "pricers/equity/equitycommon.hpp"

namespace marivel::pricers::equity::equitycommon {

Result<ad::dual::Dual> dividend_factor(const pricerframe::FrameState& state,
                                       const indices::marketindex::MarketIndex& index, time::date::Date date) {
    const auto* answer = state.answer();
    // The factor is a constant rather than an input, so it adds no sensitivity, which agrees with
    // append_dividend adding no pillars in the same case.
    if (!answer || answer->elements.dividend_curves.find(index) == answer->elements.dividend_curves.end())
        return ad::dual::Dual::constant(1.0);
    MV_TRY(auto element, state.get_dividend_curve_element(index));
    return element->curve()->discount_factor(date);
}

Status append_dividend(pricerframe::Exposures& out, const pricerframe::FrameState& state,
                       const indices::marketindex::MarketIndex& index) {
    const auto* answer = state.answer();
    if (!answer || answer->elements.dividend_curves.find(index) == answer->elements.dividend_curves.end()) return {};
    MV_TRY(auto element, state.get_dividend_curve_element(index));
    return out.append(*element->curve());
}

}  // namespace marivel::pricers::equity::equitycommon
