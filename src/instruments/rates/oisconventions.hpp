#pragma once
// The conventions an overnight-index swap is built with, and how an OIS quote identifier overrides them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "indices/marketindex.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"

namespace marivel::instruments::rates::oisconventions {

using indices::marketindex::MarketIndex;
using time::calendar::Calendar;
using time::date::Date;
using time::daycounter::DayCounter;
using time::enums::BusinessDayConvention;
using time::enums::DateGenerationRule;
using time::enums::Frequency;
using time::period::Period;

// How the daily overnight rates of a coupon period are combined.
enum class OvernightAveraging : std::uint8_t { Compound, Simple };

std::string_view name(OvernightAveraging a);
inline constexpr std::array<OvernightAveraging, 2> kOvernightAveragings = {OvernightAveraging::Compound,
                                                                          OvernightAveraging::Simple};
inline constexpr const auto& serial_members(OvernightAveraging) { return kOvernightAveragings; }

struct OvernightCouponConventions {
    OvernightAveraging averaging = OvernightAveraging::Compound;
    std::int32_t lookback_days = 0;
    std::uint64_t lockout_days = 0;
    bool observation_shift = false;
    bool compound_spread_daily = false;

    // "OvernightCouponConventions { averaging: Compound, lookback_days: 0, ... }"
    std::string to_string() const;

    // Compound averaging, no lookback, no lockout, no shift, spread added after compounding.
    bool is_standard() const { return *this == OvernightCouponConventions{}; }
    // Field by field, in declaration order.
    std::size_t hash() const;

    // Every key may be left out and keeps its default.
    template <class V>
    static void describe(V& v) {
        using C = OvernightCouponConventions;
        v.record("OvernightCouponConventions");
        v.field("averaging", &C::averaging, {.defaulted = true});
        v.field("lookback_days", &C::lookback_days, {.defaulted = true});
        v.field("lockout_days", &C::lockout_days, {.defaulted = true});
        v.field("observation_shift", &C::observation_shift, {.defaulted = true});
        v.field("compound_spread_daily", &C::compound_spread_daily, {.defaulted = true});
    }
    friend bool operator==(const OvernightCouponConventions&, const OvernightCouponConventions&) = default;
};

// Which date stands for an OIS quote as its calibration pillar.
struct OisPillar {
    enum class Kind : std::uint8_t { LastRelevantDate, MaturityDate, CustomDate };
    Kind kind = Kind::LastRelevantDate;
    Date date;  // CustomDate only

    static OisPillar last_relevant_date() { return {Kind::LastRelevantDate, Date()}; }
    static OisPillar maturity_date() { return {Kind::MaturityDate, Date()}; }
    static OisPillar custom_date(Date d) { return {Kind::CustomDate, d}; }
    friend bool operator==(const OisPillar&, const OisPillar&) = default;
};

struct OisConventions {
    Frequency fixed_frequency = Frequency::Annual;
    Frequency floating_frequency = Frequency::Annual;
    std::int32_t settlement_days = 2;
    std::int32_t payment_lag = 0;
    std::optional<DayCounter> fixed_day_counter;
    std::optional<Calendar> settlement_calendar;
    std::optional<Calendar> fixed_calendar;
    std::optional<Calendar> floating_calendar;
    std::optional<Calendar> payment_calendar;
    BusinessDayConvention business_day_convention = BusinessDayConvention::ModifiedFollowing;
    std::optional<BusinessDayConvention> termination_date_convention;
    BusinessDayConvention payment_convention = BusinessDayConvention::Following;
    DateGenerationRule date_generation_rule = DateGenerationRule::Backward;
    std::optional<bool> end_of_month;
    std::optional<Period> forward_start;
    std::optional<Date> first_date;
    std::optional<Date> next_to_last_date;
    OvernightCouponConventions coupon_conventions;
    OisPillar pillar;
    std::optional<DayCounter> floating_day_counter;

    // The defaults for an overnight index; the index is not checked.
    static OisConventions for_index(const MarketIndex& index);

    // Applies the optional tokens of an OIS quote identifier (the parts after the tenor), position by
    // position; empty tokens change nothing. The first token that does not read fails the whole call.
    static Result<OisConventions> with_quote_fields(OisConventions conventions,
                                                    const std::vector<std::string>& fields);
};

}  // namespace marivel::instruments::rates::oisconventions

template <>
struct std::hash<marivel::instruments::rates::oisconventions::OvernightCouponConventions> {
    std::size_t operator()(const marivel::instruments::rates::oisconventions::OvernightCouponConventions& c) const noexcept {
        return c.hash();
    }
};
