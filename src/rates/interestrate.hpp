#pragma once
// The convention under which a rate is quoted, and a rate together with its convention.
#include <string>

#include "rates/compounding.hpp"
#include "time/daycounter.hpp"
#include "time/enums.hpp"

namespace marivel::rates::interestrate {

using compounding::Compounding;
using time::daycounter::DayCounter;
using time::enums::Frequency;

// Every combination is valid. The member initialisers only let readers build a value before filling it;
// the dict form requires all three keys.
struct RateDefinition {
    DayCounter day_counter{};
    Compounding compounding{};
    Frequency frequency{};

    // RateDefinition { day_counter: Actual365, compounding: Continuous, frequency: Annual }
    std::string debug_string() const;

    friend bool operator==(const RateDefinition&, const RateDefinition&) = default;

    // Dict form: "day_counter", "compounding", "frequency", all required, unknown keys ignored.
    template <class V>
    static void describe(V& v) {
        v.record("RateDefinition");
        v.field("day_counter", &RateDefinition::day_counter);
        v.field("compounding", &RateDefinition::compounding);
        v.field("frequency", &RateDefinition::frequency);
    }
};

// A rate per year as a decimal fraction (0.05 is five percent), for double and Dual.
template <class T>
struct InterestRate {
    T rate{};
    RateDefinition rate_definition;

    // Dict form (plain double only): "rate" then "rate_definition", both required.
    template <class V>
    static void describe(V& v) {
        v.record("InterestRate");
        v.field("rate", &InterestRate::rate);
        v.field("rate_definition", &InterestRate::rate_definition);
    }
};

}  // namespace marivel::rates::interestrate
