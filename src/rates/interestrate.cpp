#include "rates/interestrate.hpp"

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "ad/dual.hpp"
#include "ad/scalar.hpp"
#include "utils/format.hpp"

namespace marivel::rates::interestrate {

namespace scalar = ad::scalar;

std::string RateDefinition::debug_string() const {
    return format("RateDefinition { day_counter: {}, compounding: {}, frequency: {} }", day_counter, compounding,
                  frequency);
}

namespace {

double periods_per_year(Frequency f) { return static_cast<double>(static_cast<std::int16_t>(f)); }

// The mixed rules are the simple or the compounded form chosen by t against one period 1/f; at t = 1/f
// exactly the first-named form applies.
Compounding form_at(Compounding c, double f, double t) {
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

Result<double> positive_compound_factor(const InterestRate<double>& rate, time::date::Date start,
                                       time::date::Date end) {
    const double c = rate.compound_factor(start, end);
    if (c > 0.0) return c;
    const RateDefinition& d = rate.rate_definition;
    const double t = time::daycounter::year_fraction(d.day_counter, start, end);
    const double f = periods_per_year(d.frequency);
    std::string fix = "give a rate whose compound factor over the period is positive";
    const Compounding form = form_at(d.compounding, f, t);
    if (form == Compounding::Simple && t > 0.0)
        fix = format("give a rate above {}, where 1 + rate * {} stays positive", utils::fmt::display(-1.0 / t),
                     utils::fmt::display(t));
    else if (form == Compounding::Compounded && f > 0.0)
        fix = format("give a rate above {}, where 1 + rate / {} stays positive", utils::fmt::display(-f),
                     utils::fmt::display(f));
    return MVError::invalid_value("Positive compound factor required")
        .context(format("the interest rate {} ({}, {}, {}) compounds from {} to {} by {}: {}",
                        utils::fmt::display(rate.rate), d.day_counter, d.compounding, d.frequency, start, end,
                        utils::fmt::display(c), fix));
}

Result<double> implied_rate_value(double c, Compounding compounding, Frequency frequency, double t) {
    if (c <= 0.0) return MVError::invalid_value("Positive compound factor required");
    if (t <= 0.0) {
        if (std::fabs(c - 1.0) < 1e-12) return 0.0;
        return MVError::invalid_value("Positive time required");
    }
    return rate_of(c, compounding, periods_per_year(frequency), t);
}

template struct InterestRate<double>;
template struct InterestRate<ad::dual::Dual>;

}  // namespace marivel::rates::interestrate
