#include "instruments/cashflows/leg.hpp"

namespace marivel::instruments::cashflows::leg {

using ad::dual::Dual;

Leg<Dual> to_dual(const Leg<double>& leg) {
    Leg<Dual> out;
    out.cashflows.reserve(leg.cashflows.size());
    for (const auto& c : leg.cashflows) out.cashflows.push_back(cashflowtype::to_dual(c));
    if (leg.spread) out.spread = Dual::make(*leg.spread);
    if (leg.rate) out.rate = InterestRate<Dual>{Dual::make(leg.rate->rate), leg.rate->rate_definition};
    out.discount_index_ = leg.discount_index_;
    out.forward_index = leg.forward_index;
    out.leg_id = leg.leg_id;
    out.start_date = leg.start_date;
    out.end_date = leg.end_date;
    out.side = leg.side;
    out.is_linear = leg.is_linear;
    out.asset_class_ = leg.asset_class_;
    out.currency_ = leg.currency_;
    return out;
}

}  // namespace marivel::instruments::cashflows::leg
