#pragma once
// FixedRateBond: the terms of a fixed-rate bullet or amortising bond and its bridges into the engine.
#include <optional>
#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/cashflows/makeleg.hpp"
#include "instruments/fixedincome/fixedratebond.hpp"
#include "core/marketdatahandling/marketview.hpp"
#include "pricing/context.hpp"
#include "pricing/extension.hpp"
#include "rates/compounding.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "time/enums.hpp"
#include "xva/contigentclaim.hpp"

namespace marivel::python::products::fixedratebond {

struct FixedRateBondTerms {
    std::string identifier;
    time::date::Date start_date;
    time::date::Date maturity_date;
    double notional = 0.0;
    double rate = 0.0;
    currencies::currency::Currency currency;
    std::optional<indices::marketindex::MarketIndex> discount_index;
    time::daycounter::DayCounter day_counter = time::daycounter::DayCounter::Actual360;
    rates::compounding::Compounding compounding = rates::compounding::Compounding::Simple;
    time::enums::Frequency rate_frequency = time::enums::Frequency::Semiannual;
    time::enums::Frequency payment_frequency = time::enums::Frequency::Semiannual;
    ::marivel::instruments::cashflows::makeleg::PaymentStructure payment_structure =
        ::marivel::instruments::cashflows::makeleg::PaymentStructure::Bullet;
    std::optional<time::calendar::Calendar> calendar;
    std::optional<time::enums::BusinessDayConvention> business_day_convention;
    std::optional<time::enums::DateGenerationRule> date_generation_rule;
    std::optional<bool> end_of_month;
    std::optional<time::date::Date> first_coupon_date;

    template <class V>
    static void describe(V& v) {
        using T = FixedRateBondTerms;
        v.record("FixedRateBond");
        v.field("identifier", &T::identifier);
        v.field("start_date", &T::start_date);
        v.field("maturity_date", &T::maturity_date);
        v.field("notional", &T::notional);
        v.field("rate", &T::rate);
        v.field("currency", &T::currency);
        v.field("discount_index", &T::discount_index);
        v.field("day_counter", &T::day_counter);
        v.field("compounding", &T::compounding);
        v.field("rate_frequency", &T::rate_frequency);
        v.field("payment_frequency", &T::payment_frequency);
        v.field("payment_structure", &T::payment_structure);
        v.field("calendar", &T::calendar);
        v.field("business_day_convention", &T::business_day_convention);
        v.field("date_generation_rule", &T::date_generation_rule);
        v.field("end_of_month", &T::end_of_month);
        v.field("first_coupon_date", &T::first_coupon_date);
    }
};

nanobind::handle type_object();

// The engine trade for pricing; the builder's error, then a missing pricing anchor, raised.
::marivel::instruments::fixedincome::fixedratebond::FixedRateBondTrade<ad::dual::Dual> build_trade_dual(
    const FixedRateBondTerms& terms, const pricing::extension::PyTrade& trade);
// The XVA claims of the position on plain numbers, under the bond's identifier.
std::vector<::marivel::xva::contigentclaim::ContingentClaim> claims(const FixedRateBondTerms& terms,
                                                                    const pricing::extension::PyTrade& trade);
// The spread those claims are discounted with over `discount_index`: the Z-spread of the trade's pricing
// anchor as `evaluate` resolves it (over that curve's own value of the bond when valuation discounts on
// another). Raises what valuing the trade raises.
std::optional<::marivel::xva::contigentclaim::DiscountSpread> claims_spread(
    nanobind::handle instrument, const pricing::extension::PyTrade& trade, const pricing::context::PyContext& context,
    const core::marketdatahandling::marketview::MarketView& view,
    const indices::marketindex::MarketIndex& discount_index);

}  // namespace marivel::python::products::fixedratebond
