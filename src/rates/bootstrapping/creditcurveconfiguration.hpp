#pragma once
// The inputs of one credit curve: its index, the protection currency, the discounting curve, the recovery
// rate and the CDS quotes it is stripped from.
#include <string>
#include <vector>

#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "math/interpolation/interpolator.hpp"
#include "time/daycounter.hpp"
#include "time/enums.hpp"
#include "utils/serialization/codecfwd.hpp"

namespace marivel::rates::bootstrapping::creditcurveconfiguration {

using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using math::interpolation::interpolator::Interpolator;
using time::daycounter::DayCounter;
using time::enums::Frequency;

struct CreditCurveConfiguration {
    MarketIndex market_index;
    Currency currency;
    MarketIndex discount_index;
    double recovery = 0.0;
    DayCounter day_counter = DayCounter::Actual360;
    Frequency premium_frequency = Frequency::Quarterly;
    Interpolator interpolator = Interpolator::LogLinear;
    bool enable_extrapolation = true;
    std::vector<std::string> quotes;

    // Every key is always written. Keys the record does not define are ignored on reading (unlike the
    // interest-rate curve configuration): credit inputs travel inside larger documents.
    template <class V>
    static void describe(V& v) {
        using C = CreditCurveConfiguration;
        v.record("CreditCurveConfiguration");
        v.field("market_index", &C::market_index);
        v.field("currency", &C::currency);
        v.field("discount_index", &C::discount_index);
        v.field("recovery", &C::recovery);
        v.field("day_counter", &C::day_counter, {.defaulted = true});
        v.field("premium_frequency", &C::premium_frequency, {.defaulted = true});
        v.field("interpolator", &C::interpolator, {.defaulted = true});
        v.field("enable_extrapolation", &C::enable_extrapolation, {.defaulted = true});
        v.field("quotes", &C::quotes, {.defaulted = true});
    }

    friend bool operator==(const CreditCurveConfiguration&, const CreditCurveConfiguration&) = default;
};

}  // namespace marivel::rates::bootstrapping::creditcurveconfiguration

// Dict-form codec, compiled once in creditcurveconfiguration.cpp.
MV_SERIAL_EXTERN(marivel::rates::bootstrapping::creditcurveconfiguration::CreditCurveConfiguration);
