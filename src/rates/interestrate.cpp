#include "rates/interestrate.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "ad/dual.hpp"
#include "ad/scalar.hpp"
#include "utils/format.hpp"

namespace marivel::rates::interestrate {

namespace scalar = ad::scalar;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

std::string RateDefinition::debug_string() const {
    return format("RateDefinition { day_counter: {}, compounding: {}, frequency: {} }", day_counter, compounding,
                  frequency);
}

namespace {

double periods_per_year(Frequency f) { return static_cast<double>(static_cast<std::int16_t>(f)); }

// The mixed rules are the simple or the compounded form chosen by t against one period 1/f; at t = 1/f
// exactly the first-named form applies. A compounded form at no periods a year has no period to compound over.
Compounding form_at(Compounding c, double f, double t) {
    if (c != Compounding::Continuous && !(f > 0.0)) return Compounding::Simple;
    switch (c) {
        case Compounding::SimpleThenCompounded: return t <= 1.0 / f ? Compounding::Simple : Compounding::Compounded;
        case Compounding::CompoundedThenSimple: return t <= 1.0 / f ? Compounding::Compounded : Compounding::Simple;
        default: return c;
    }
}

template <class T>
T factor(const T& r, Compounding c, double f, double t) {
    switch (form_at(c, f, t)) {
        case Compounding::Compounded: {
            T base = 1.0 + r / f;
            T out = scalar::powf(base, f * t);
            return out;
        }
        case Compounding::Continuous: {
            T rt = r * t;
            T out = scalar::exp(rt);
            return out;
        }
        default: {
            T out = 1.0 + r * t;
            return out;
        }
    }
}

template <class T>
T rate_of(const T& c, Compounding comp, double f, double t) {
    switch (form_at(comp, f, t)) {
        case Compounding::Compounded: {
            T root = scalar::powf(c, 1.0 / (f * t));
            T out = f * (root - 1.0);
            return out;
        }
        case Compounding::Continuous: {
            T log_c = scalar::ln(c);
            T out = log_c / t;
            return out;
        }
        default: {
            T out = (c - 1.0) / t;
            return out;
        }
    }
}

// Whether the rate compounds over the period from a base 1 + rate / f at or below zero, whose power is no growth
// factor even where it comes out positive (an even whole number of periods). The period's length is looked at only
// for such a base, and a period of no time keeps its factor 1.
bool compounds_from_base_at_or_below_zero(double rate, const RateDefinition& d, time::date::Date start,
                                          time::date::Date end) {
    const double f = periods_per_year(d.frequency);
    if (!(f > 0.0) || d.compounding == Compounding::Simple || d.compounding == Compounding::Continuous) return false;
    if (!(1.0 + rate / f <= 0.0)) return false;
    const double t = time::daycounter::year_fraction(d.day_counter, start, end);
    return t != 0.0 && form_at(d.compounding, f, t) == Compounding::Compounded;
}

// Whether notional x (c - 1), what a coupon compounding on that notional pays, is a finite number; a notional of 0
// asks nothing past the factor.
bool amount_holds(double c, double notional) { return notional == 0.0 || std::fabs((c - 1.0) * notional) < kInfinity; }

// Whether the factor of the rate over t years is one check_compound_factor takes (and, on a notional,
// check_compound_amount).
bool holds_at(double rate, const RateDefinition& d, double t, bool discounting, double notional) {
    const double f = periods_per_year(d.frequency);
    // A coupon paying simple interest pays rate x (t x notional), whatever the sign of 1 + rate t: only that amount
    // must be a number.
    if (notional != 0.0 && !discounting && form_at(d.compounding, f, t) == Compounding::Simple)
        return std::fabs(rate * (t * notional)) < kInfinity;
    const double c = factor(rate, d.compounding, f, t);
    if (!(c > 0.0 && c < kInfinity) || (discounting && !(1.0 / c < kInfinity))) return false;
    if (!amount_holds(c, notional)) return false;
    return !(t != 0.0 && form_at(d.compounding, f, t) == Compounding::Compounded && !(1.0 + rate / f > 0.0));
}

struct LastEnd {
    time::date::Date date;
    double t = 0.0;
};

// The last end date, going from start towards the refused end, over which the factor still holds: a bisection
// between the start (a factor of 1) and the end, the factor growing or shrinking with the period. Business252
// counts a calendar's days one by one; its count is additive, so only the days past the last date that held are
// counted, and count / 252 is the quotient year_fraction takes.
LastEnd last_end_that_holds(double rate, const RateDefinition& d, time::date::Date start, time::date::Date end,
                            bool discounting, double notional) {
    const bool by_count = d.day_counter == DayCounter::Business252;
    LastEnd lo{start, 0.0};
    std::int64_t lo_count = 0;
    time::date::Date hi = end;
    while (std::llabs(hi - lo.date) > 1) {
        const time::date::Date mid = lo.date + (hi - lo.date) / 2;
        std::int64_t mid_count = 0;
        double t = 0.0;
        if (by_count) {
            mid_count = lo_count + time::daycounter::day_count(d.day_counter, lo.date, mid);
            t = static_cast<double>(mid_count) / 252.0;
        } else {
            t = time::daycounter::year_fraction(d.day_counter, start, mid);
        }
        if (holds_at(rate, d, t, discounting, notional)) {
            lo = {mid, t};
            lo_count = mid_count;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// The rate of the largest magnitude, of the rate's sign, whose factor over t holds: a bisection on the bits of the
// magnitude (ordered as the numbers are) between zero, which holds, and the rate, which does not.
double largest_rate_that_holds(double rate, const RateDefinition& d, double t, bool discounting, double notional) {
    const double sign = rate < 0.0 ? -1.0 : 1.0;
    std::uint64_t lo = 0, hi = std::bit_cast<std::uint64_t>(std::fabs(rate));
    while (hi - lo > 1) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (holds_at(sign * std::bit_cast<double>(mid), d, t, discounting, notional))
            lo = mid;
        else
            hi = mid;
    }
    return sign * std::bit_cast<double>(lo);
}

// What a factor past the range of a double asks for: the last end date that holds, with its year fraction, or,
// where not a day holds, the rate that holds over the period.
std::string nearer_fix(double rate, const RateDefinition& d, time::date::Date start, time::date::Date end, double t,
                       bool discounting, double notional, const EndRoll& roll) {
    const bool forward = start < end;
    const LastEnd last = last_end_that_holds(rate, d, start, end, discounting, notional);
    // Named where the amount paid on a notional, not the factor, bounds the period.
    const std::string on = notional != 0.0 && last_end_that_holds(rate, d, start, end, discounting, 0.0).date != last.date
                               ? format(" on a notional of {}", utils::fmt::compact(notional))
                               : "";
    if (last.t != 0.0) {
        if (forward && roll) {
            // The end date given is rolled before it ends the period: name the latest one whose rolled date holds,
            // looking past the last date that holds (a convention rolling back) and before it (one rolling on).
            for (time::date::Date named = last.date + 14; named > start && last.date - named < 60; named = named - 1) {
                const time::date::Date rolled = roll(named);
                if (!(rolled <= last.date && start < rolled)) continue;
                const double years = time::daycounter::year_fraction(d.day_counter, start, rolled);
                const std::string to = rolled == named ? std::string() : format(", rolled to {}", rolled);
                return format("give an end date no later than {} ({} years by {}{}) at this rate{}, or a rate nearer "
                              "zero",
                              named, utils::fmt::display(years), d.day_counter, to, on);
            }
        }
        return format("give an end date no {} than {} ({} years by {}) at this rate{}, or a rate nearer zero",
                      forward ? "later" : "earlier", last.date, utils::fmt::display(last.t), d.day_counter, on);
    }
    const double largest = largest_rate_that_holds(rate, d, t, discounting, notional);
    const bool amount_binds = notional != 0.0 && largest_rate_that_holds(rate, d, t, discounting, 0.0) != largest;
    return format("not a day {} {} holds at this rate: give a rate of at {} {} over this period{}",
                  forward ? "after" : "before", start, rate < 0.0 ? "least" : "most", utils::fmt::compact(largest),
                  amount_binds ? format(" on a notional of {}", utils::fmt::compact(notional)) : std::string());
}

// Why the factor c of the rate over the period is refused, and what to give instead.
[[gnu::cold, gnu::noinline]] MVError refusal(double rate, const RateDefinition& d, time::date::Date start,
                                             time::date::Date end, double c, bool discounting, double notional = 0.0,
                                             const EndRoll& roll = {}) {
    const double t = time::daycounter::year_fraction(d.day_counter, start, end);
    const double f = periods_per_year(d.frequency);
    const Compounding form = form_at(d.compounding, f, t);
    const bool base_at_or_below_zero = form == Compounding::Compounded && !(1.0 + rate / f > 0.0);
    // A factor that grows exponentially reaches zero only below the smallest double.
    const bool exponential = form == Compounding::Continuous || (form == Compounding::Compounded && !base_at_or_below_zero);
    std::string fix = "give a rate whose compound factor over the period is positive";
    if (form == Compounding::Simple && t > 0.0)
        fix = format("give a rate above {}, where 1 + rate * {} stays positive", utils::fmt::display(-1.0 / t),
                     utils::fmt::display(t));
    else if (form == Compounding::Compounded)
        fix = format("give a rate above {}, where 1 + rate / {} stays positive", utils::fmt::display(-f),
                     utils::fmt::display(f));
    std::string range;
    const char* required = "Positive compound factor required";
    if (notional != 0.0 && !discounting && form == Compounding::Simple) {
        // Simple interest on a notional: the amount, not the factor, passes a double.
        required = "Finite coupon amount required";
        range = format(", and on a notional of {} pays rate x years x notional = {}, beyond the largest double",
                       utils::fmt::compact(notional), utils::fmt::compact(rate * (t * notional)));
        fix = nearer_fix(rate, d, start, end, t, discounting, notional, roll);
    } else if (!(c > 0.0)) {
        if (exponential && c == 0.0) {
            range = ", below the smallest double";
            fix = nearer_fix(rate, d, start, end, t, discounting, notional, roll);
        }
    } else if (c == kInfinity) {
        required = "Finite compound factor required";
        range = ", beyond the largest double";
        // A compounded base at or below zero (minus the periods per year, over a period backwards) keeps its fix.
        if (!base_at_or_below_zero) fix = nearer_fix(rate, d, start, end, t, discounting, notional, roll);
    } else if (base_at_or_below_zero) {
        // A whole number of periods turns a negative base positive: still no growth factor.
        range = format(", a power of 1 + rate / {} = {}, which is not positive", utils::fmt::display(f),
                       utils::fmt::compact(1.0 + rate / f));
    } else if (!amount_holds(c, notional)) {
        required = "Finite coupon amount required";
        range = format(", and on a notional of {} pays notional x (factor - 1) = {}, beyond the largest double",
                       utils::fmt::compact(notional), utils::fmt::compact((c - 1.0) * notional));
        fix = nearer_fix(rate, d, start, end, t, discounting, notional, roll);
    } else {
        required = "Finite discount factor required";
        range = ", whose inverse is beyond the largest double";
        fix = nearer_fix(rate, d, start, end, t, discounting, notional, roll);
    }
    return MVError::invalid_value(required).context(
        format("the interest rate {} ({}, {}, {}) compounds from {} to {} by {}{}: {}", utils::fmt::compact(rate),
               d.day_counter, d.compounding, d.frequency, start, end, utils::fmt::compact(c), range, fix));
}

}  // namespace

template <class T>
double InterestRate<T>::compound_factor(time::date::Date start, time::date::Date end) const
    requires std::same_as<T, double>
{
    const double t = time::daycounter::year_fraction(rate_definition.day_counter, start, end);
    return factor(rate, rate_definition.compounding, periods_per_year(rate_definition.frequency), t);
}

template <class T>
double InterestRate<T>::discount_factor(time::date::Date start, time::date::Date end) const
    requires std::same_as<T, double>
{
    return 1.0 / compound_factor(start, end);
}

template <class T>
T InterestRate<T>::compound_factor_from_yf(double t) const {
    return factor(rate, rate_definition.compounding, periods_per_year(rate_definition.frequency), t);
}

template <class T>
Result<InterestRate<T>> InterestRate<T>::implied_rate(const T& c, DayCounter day_counter, Compounding compounding,
                                                      Frequency frequency, double t) {
    const RateDefinition definition{day_counter, compounding, frequency};
    const double cv = scalar::value(c);
    if (cv <= 0.0) return MVError::invalid_value("Positive compound factor required");
    const bool unit_factor = std::fabs(cv - 1.0) < 1e-12;
    if constexpr (std::is_same_v<T, double>) {
        // A unit factor means a zero rate over any non-negative time, zero included.
        if (unit_factor) {
            if (t < 0.0) return MVError::invalid_value("Non-negative time required");
            return InterestRate{0.0, definition};
        }
        if (t <= 0.0) return MVError::invalid_value("Positive time required");
    } else {
        // Over a positive time the formula runs even for a unit factor, so the rate keeps its derivatives.
        if (t <= 0.0) {
            if (unit_factor) return InterestRate{scalar::zero<T>(), definition};
            return MVError::invalid_value("Positive time required");
        }
    }
    return InterestRate{rate_of(c, compounding, periods_per_year(frequency), t), definition};
}

Status check_compound_factor(double rate, const RateDefinition& definition, time::date::Date start,
                             time::date::Date end, double c, bool discounting) {
    if (c > 0.0 && c < kInfinity && (!discounting || 1.0 / c < kInfinity) &&
        !compounds_from_base_at_or_below_zero(rate, definition, start, end))
        return {};
    return refusal(rate, definition, start, end, c, discounting);
}

Status check_compound_amount(double rate, const RateDefinition& definition, time::date::Date start,
                             time::date::Date end, double c, double notional, const EndRoll& roll) {
    if (c > 0.0 && c < kInfinity && amount_holds(c, notional) &&
        !compounds_from_base_at_or_below_zero(rate, definition, start, end))
        return {};
    return refusal(rate, definition, start, end, c, false, notional, roll);
}

Status check_simple_amount(double rate, const RateDefinition& definition, time::date::Date start, time::date::Date end,
                           double notional, const EndRoll& roll) {
    const double t = time::daycounter::year_fraction(definition.day_counter, start, end);
    if (std::fabs(rate * (t * notional)) < kInfinity) return {};
    return refusal(rate, definition, start, end, factor(rate, definition.compounding,
                                                        periods_per_year(definition.frequency), t),
                   false, notional, roll);
}

Result<double> positive_compound_factor(const InterestRate<double>& rate, time::date::Date start,
                                       time::date::Date end) {
    const double c = rate.compound_factor(start, end);
    MV_CHECK(check_compound_factor(rate.rate, rate.rate_definition, start, end, c, false));
    return c;
}

Result<double> finite_discount_factor(const InterestRate<double>& rate, time::date::Date start,
                                      time::date::Date end) {
    const double c = rate.compound_factor(start, end);
    MV_CHECK(check_compound_factor(rate.rate, rate.rate_definition, start, end, c, true));
    return 1.0 / c;
}

Result<double> implied_rate_value(double c, Compounding compounding, Frequency frequency, double t) {
    if (c <= 0.0) return MVError::invalid_value("Positive compound factor required");
    if (t <= 0.0) {
        if (std::fabs(c - 1.0) < 1e-12) return 0.0;
        return MVError::invalid_value("Positive time required");
    }
    return rate_of(c, compounding, periods_per_year(frequency), t);
}

Compounding compounding_in_effect(Compounding compounding, Frequency frequency) {
    return compounding != Compounding::Continuous && !(periods_per_year(frequency) > 0.0) ? Compounding::Simple
                                                                                           : compounding;
}

template struct InterestRate<double>;
template struct InterestRate<ad::dual::Dual>;

}  // namespace marivel::rates::interestrate
