#include "instruments/rates/makeeuropeanswaption.hpp"

#include <algorithm>

#include "instruments/rates/makeswap.hpp"

namespace marivel::instruments::rates::makeeuropeanswaption {

using makerchecks::required;
using makeswap::MakeSwap;

template <class T>
Result<EuropeanSwaption<T>> MakeSwaption<T>::build() const {
    MV_CHECK(makerchecks::MakerChecks{"MakeSwaption"}.run(
        makerchecks::any_set(start_tenor_, maturity_tenor_, expiry_tenor_),
        {start_date_, maturity_date_, expiry_date_},
        {required(strike_, "Strike"), required(expiry_date_, "Expiry"), required(identifier_, "Identifier"),
         required(market_index_, "Market index"), required(currency_, "Currency"),
         required(maturity_date_, "Swap tenor date"), required(notional_, "Notional")}));

    // Spread, side, termination convention and tenors stay unset: the underlying has no spread, receives
    // the fixed rate and adjusts its termination date like its other dates.
    MakeSwap<T> m = MakeSwap<T>()
                        .with_identifier(*identifier_ + "_underlying")
                        .with_fixed_rate(*strike_)
                        .with_notional(*notional_)
                        .with_start_date(start_date_.value_or(*expiry_date_))
                        .with_maturity_date(*maturity_date_)
                        .with_currency(*currency_)
                        .with_market_index(*market_index_);
    if (rate_definition_) m = std::move(m).with_rate_definition(*rate_definition_);
    if (fixed_leg_frequency_) m = std::move(m).with_fixed_leg_frequency(*fixed_leg_frequency_);
    if (floating_leg_frequency_) m = std::move(m).with_floating_leg_frequency(*floating_leg_frequency_);
    if (calendar_) m = std::move(m).with_calendar(*calendar_);
    if (business_day_convention_) m = std::move(m).with_business_day_convention(*business_day_convention_);
    if (date_generation_rule_) m = std::move(m).with_date_generation_rule(*date_generation_rule_);
    if (end_of_month_) m = std::move(m).with_end_of_month(*end_of_month_);
    if (floating_day_counter_) m = std::move(m).with_floating_day_counter(*floating_day_counter_);
    MV_TRY(auto underlying, m.build());

    // An expiry on a day that is no business day leaves the swap starting where its convention rolls it. Where
    // that is before the expiry (Modified Following at a month end), the holder exercises on the day the swap
    // starts: nothing can be decided after the swap has begun to accrue.
    Date expiry = *expiry_date_;
    if (!start_date_)
        for (const auto& cf : underlying.legs.front().cashflows)
            if (const auto* c = cf.template get_if<cashflows::fixedratecoupon::FixedRateCoupon<T>>()) {
                expiry = std::min(expiry, c->accrual_start_date);
                break;
            }

    EuropeanSwaption<T> s;
    s.identifier_ = *identifier_;
    s.underlying = std::move(underlying);
    s.market_index = *market_index_;
    s.strike = *strike_;
    s.expiry_date = expiry;
    s.swaption_type = swaption_type_.value_or(SwaptionType::Payer);
    s.currency_ = *currency_;
    return s;
}

template class MakeSwaption<double>;
template class MakeSwaption<ad::dual::Dual>;

}  // namespace marivel::instruments::rates::makeeuropeanswaption
