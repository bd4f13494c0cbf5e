#pragma once
// The convention under which a rate is quoted, and a rate together with its convention.
#include <concepts>
#include <functional>
#include <string>

#include "rates/compounding.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "time/enums.hpp"
#include "utils/errors.hpp"
#include "utils/serialization/codecfwd.hpp"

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

    // Growth factor from start to end over the year fraction of the rate's own day counter. The frequency's value
    // is the number of periods per year; a compounded form at Once or NoFrequency is simple interest over the
    // whole period (see compounding_in_effect).
    double compound_factor(time::date::Date start, time::date::Date end) const
        requires std::same_as<T, double>;
    // One over the compound factor.
    double discount_factor(time::date::Date start, time::date::Date end) const
        requires std::same_as<T, double>;
    // The compound factor over a given year fraction; on Dual it carries the derivatives of the rate.
    T compound_factor_from_yf(double t) const;

    // The rate under (day_counter, compounding, frequency) that reproduces the compound factor c over
    // the year fraction t; the definition passed in is kept even when another one produced c. A factor at or
    // below zero has none; an infinite one (a model state whose bond underflowed) gives an infinite rate, which a
    // cap or a floor on it still reads.
    static Result<InterestRate> implied_rate(const T& c, DayCounter day_counter, Compounding compounding,
                                             Frequency frequency, double t);

    // Dict form (plain double only): "rate" then "rate_definition", both required.
    template <class V>
    static void describe(V& v) {
        v.record("InterestRate");
        v.field("rate", &InterestRate::rate);
        v.field("rate_definition", &InterestRate::rate_definition);
    }
};

// The form a definition compounds by: a compounded form (Compounded, SimpleThenCompounded, CompoundedThenSimple) at
// Once or NoFrequency names no period to compound over and is simple interest over the whole period, 1 + r t, on
// every road that compounds a rate; other definitions keep their compounding.
Compounding compounding_in_effect(Compounding compounding, Frequency frequency);

// The compound factor of the rate between two dates where it is a finite positive number; where it is not (a rate
// at or below the floor of its form: -1 / t simple, minus the periods per year compounded; a factor past the range
// of a double either way over a long period) neither it nor a discount factor is taken of it. A factor past the range
// of a double is refused naming the last end date over which it holds, with its year fraction, or, where not a day
// holds, the largest rate that holds over the period.
Result<double> positive_compound_factor(const InterestRate<double>& rate, time::date::Date start, time::date::Date end);
// How a product's end date rolls onto the end of the period its rate compounds over (a calendar's business-day
// adjustment); empty where it does not roll.
using EndRoll = std::function<time::date::Date(time::date::Date)>;
// check_compound_factor (not discounting) for a coupon paying notional x (c - 1): that amount too must be a finite
// number, and an end date a refusal names is one whose rolled date, by `roll`, keeps both within range.
Status check_compound_amount(double rate, const RateDefinition& definition, time::date::Date start,
                             time::date::Date end, double c, double notional, const EndRoll& roll);
// For a coupon compounding its rate that pays simple interest over its period (a simple rule, one at no periods a
// year, a mixed rule's simple side): rate x (t x notional) is a finite number, else the refusal naming the end date,
// rate or notional that holds, as check_compound_amount names them.
Status check_simple_amount(double rate, const RateDefinition& definition, time::date::Date start, time::date::Date end,
                           double notional, const EndRoll& roll);
// One over that factor, where it too is a finite positive number (a factor below 1 / DBL_MAX has none).
Result<double> finite_discount_factor(const InterestRate<double>& rate, time::date::Date start, time::date::Date end);
// Success where c, the factor of `rate` under `definition` from start to end, is a finite positive number (and so
// is 1 / c, with `discounting`) grown from a positive base: a compounded 1 + rate / f at or below zero is refused
// even where a whole number of periods turns its power positive. Otherwise the refusal of positive_compound_factor
// or finite_discount_factor.
Status check_compound_factor(double rate, const RateDefinition& definition, time::date::Date start,
                             time::date::Date end, double c, bool discounting);

// The value of InterestRate<Dual>::implied_rate(c, ...).rate, with its bits and errors, on plain numbers.
Result<double> implied_rate_value(double c, Compounding compounding, Frequency frequency, double t);

}  // namespace marivel::rates::interestrate

// Dict-form codecs, compiled once in yieldtermstructure/zeroratetermstructure.cpp, whose curve data holds one.
MV_SERIAL_EXTERN(marivel::rates::interestrate::RateDefinition);
MV_SERIAL_EXTERN(marivel::rates::interestrate::InterestRate<double>);
