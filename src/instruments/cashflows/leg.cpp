/*
 * Rebuilds a plain leg in dual numbers, cashflow by cashflow in the same order.
 */
#include "instruments/cashflows/leg.hpp"

namespace marivel::instruments::cashflows::leg {

using ad::dual::Dual;

Leg<Dual> to_dual(const Leg<double>& leg) {
    Leg<Dual> out;
    out.cashflows.reserve(leg.cashflows.size());
    for (const auto& c : leg.cashflows) out.cashflows.push_back(cashflowtype::to_dual(c));
    // A separate dual, not tied here to those made inside the cashflows; an absent spread stays
    // absent.
    if (leg.spread) out.spread = Dual::make(*leg.spread);
    if (leg.rate) out.rate = InterestRate<Dual>{Dual::make(leg.rate->rate), leg.rate->rate_definition};
    copy_terms(leg, out);
    return out;
}

}  // namespace marivel::instruments::cashflows::leg
