#pragma once
// Date terms of the bond makers: setting a date drops the tenor given for the same date, so the last
// word on a date wins whichever form it came in. Also the coupon leg the scheduled bond makers share.
#include <optional>
#include <utility>

#include "core/instrument.hpp"
#include "core/trade.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/cashflows/makeleg.hpp"
#include "instruments/makerchecks.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/enums.hpp"

// A date term whose setter drops the tenor of the same date.
#define MV_MAKER_DATE_TERM(Maker, name, tenor)        \
public:                                              \
    Maker with_##name(::marivel::time::date::Date value)&& {                \
        name##_ = value;                             \
        tenor##_.reset();                            \
        return std::move(*this);                     \
    }                                                \
    Maker with_##name(::marivel::time::date::Date value) const& {           \
        Maker copy(*this);                           \
        return std::move(copy).with_##name(value);   \
    }                                                \
    const std::optional<::marivel::time::date::Date>& name() const { return name##_; } \
                                                     \
private:                                             \
    std::optional<::marivel::time::date::Date> name##_;

// The terms the fixed-rate bond and floating-rate note makers share: units, notional, the schedule (dates
// set after their tenors win, and the reverse), discount index, payment frequency and structure, currency.
#define MV_BOND_MAKER_TERMS(Maker)                                                                    \
    MV_MAKER_TERM(Maker, double, units)                                                               \
    MV_MAKER_TERM(Maker, double, notional)                                                            \
    MV_MAKER_TERM(Maker, std::string, identifier)                                                     \
    MV_MAKER_TERM(Maker, ::marivel::time::calendar::Calendar, calendar)                               \
    MV_MAKER_TERM(Maker, ::marivel::time::period::Period, start_tenor)                                \
    MV_MAKER_TERM(Maker, ::marivel::time::period::Period, maturity_tenor)                             \
    MV_MAKER_TERM(Maker, ::marivel::time::period::Period, first_coupon_tenor)                         \
    MV_MAKER_TERM(Maker, ::marivel::indices::marketindex::MarketIndex, discount_index)                \
    MV_MAKER_DATE_TERM(Maker, start_date, start_tenor)                                                \
    MV_MAKER_DATE_TERM(Maker, maturity_date, maturity_tenor)                                          \
    MV_MAKER_DATE_TERM(Maker, first_coupon_date, first_coupon_tenor)                                  \
    MV_MAKER_TERM(Maker, ::marivel::time::enums::Frequency, payment_frequency)                        \
    MV_MAKER_TERM(Maker, bool, end_of_month)                                                          \
    MV_MAKER_TERM(Maker, ::marivel::instruments::cashflows::makeleg::PaymentStructure, payment_structure) \
    MV_MAKER_TERM(Maker, ::marivel::time::enums::BusinessDayConvention, business_day_convention)      \
    MV_MAKER_TERM(Maker, ::marivel::time::enums::DateGenerationRule, date_generation_rule)            \
    MV_MAKER_TERM(Maker, ::marivel::currencies::currency::Currency, currency)

namespace marivel::instruments::fixedincome::bondmakerterms {

// The one coupon leg of a fixed-rate bond or floating-rate note without its rate terms: schedule terms,
// discount index and first coupon date only when the maker has them.
template <class T>
cashflows::makeleg::MakeLeg<T> scheduled_bond_leg(
    double notional, time::date::Date start, time::date::Date maturity, time::enums::Frequency frequency,
    core::trade::Side side, cashflows::makeleg::PaymentStructure structure, currencies::currency::Currency currency,
    const std::optional<indices::marketindex::MarketIndex>& discount_index,
    const std::optional<time::date::Date>& first_coupon_date, const std::optional<time::calendar::Calendar>& calendar,
    const std::optional<time::enums::BusinessDayConvention>& convention,
    const std::optional<time::enums::DateGenerationRule>& rule, const std::optional<bool>& end_of_month) {
    cashflows::makeleg::MakeLeg<T> m(core::instrument::AssetClass::FixedIncome);
    m.with_leg_id(0)
        .with_notional(notional)
        .with_start_date(start)
        .with_end_date(maturity)
        .with_payment_frequency(frequency)
        .with_side(side)
        .with_structure(structure)
        .with_currency(currency);
    if (discount_index) m.with_discount_index(*discount_index);
    if (first_coupon_date) m.with_first_coupon_date(*first_coupon_date);
    if (calendar) m.with_calendar(*calendar);
    if (convention) m.with_convention(*convention);
    if (rule) m.with_rule(*rule);
    if (end_of_month) m.with_end_of_month(*end_of_month);
    return m;
}

}  // namespace marivel::instruments::fixedincome::bondmakerterms
