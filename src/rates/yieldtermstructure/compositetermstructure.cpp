/*
 * Combines two curves by multiplying their discount factors, so continuously compounded zero rates
 * add. Date and time lookups ask the spread and then the base, passing on the first refusal, and
 * forward rates are implied from the resulting products. Pillars, labels and taping visit the base
 * first, although construction takes the spread first.
 */
#include "rates/yieldtermstructure/compositetermstructure.hpp"

#include <cmath>

#include "rates/interestrate.hpp"

namespace marivel::rates::yieldtermstructure::compositetermstructure {

// The reference date is read from base_curve_, not from the moved-from argument; this relies on
// reference_date_ being declared after both curves in the class.
CompositeTermStructure::CompositeTermStructure(std::unique_ptr<ADCurveElement> spread,
                                               std::unique_ptr<ADCurveElement> base)
    : spread_curve_(std::move(spread)), base_curve_(std::move(base)), reference_date_(base_curve_.reference_date()) {}

CompositeTermStructure CompositeTermStructure::from_curves(std::unique_ptr<ADCurveElement> spread,
                                                           std::unique_ptr<ADCurveElement> base) {
    return CompositeTermStructure(std::move(spread), std::move(base));
}

Result<Dual> CompositeTermStructure::discount_factor(Date date) const {
    MV_TRY(Dual s, spread_curve_.discount_factor(date));
    MV_TRY(Dual b, base_curve_.discount_factor(date));
    // Factors of 0.99 and 0.95 give 0.9405, with derivatives by the product rule.
    Dual df = s * b;
    return df;
}

Result<Dual> CompositeTermStructure::discount_factor_from_time(double t) const {
    MV_TRY(Dual s, spread_curve_.discount_factor_from_time(t));
    MV_TRY(Dual b, base_curve_.discount_factor_from_time(t));
    Dual df = s * b;
    return df;
}

Result<Dual> CompositeTermStructure::forward_rate(Date start, Date end, Compounding compounding,
                                                  Frequency frequency) const {
    return forward_rate(start, end, RateDefinition{day_counter(), compounding, frequency});
}

Result<Dual> CompositeTermStructure::forward_rate(Date start, Date end, const RateDefinition& definition) const {
    MV_TRY(Dual df1, discount_factor(start));
    MV_TRY(Dual df2, discount_factor(end));
    // The definition's day counter, which may differ from the base's, measures the period the rate
    // accrues over.
    const double tau = time::daycounter::year_fraction(definition.day_counter, start, end);
    Dual ratio = df1 / df2;
    MV_TRY(auto rate, interestrate::InterestRate<Dual>::implied_rate(ratio, definition.day_counter,
                                                                     definition.compounding, definition.frequency, tau));
    return rate.rate;
}

Result<Dual> CompositeTermStructure::forward_rate_from_time(double t1, double t2) const {
    MV_TRY(Dual df1, discount_factor_from_time(t1));
    double delta = t2 - t1;
    // Times closer than 1e-10 would divide by almost nothing, so the rate is taken over a step of
    // 1e-6 after t1; t2 moves together with delta so that the ratio and the divisor cover the same
    // step.
    if (std::fabs(t2 - t1) < 1e-10) {
        t2 = t1 + 1e-6;
        delta = 1e-6;
    }
    MV_TRY(Dual df2, discount_factor_from_time(t2));
    Dual rate = (df1 / df2 - 1.0) / delta;
    return rate;
}

std::optional<core::pillars::PillarList<Dual>> CompositeTermStructure::pillars() const {
    core::pillars::PillarList<Dual> out;
    // A component without pillars is skipped; if neither has any, the result is an empty list, not
    // nullopt.
    for (const ADCurveElement* part : {&base_curve_.get(), &spread_curve_.get()}) {
        auto list = part->pillars();
        if (list) out.insert(out.end(), std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
    }
    return out;
}

std::optional<std::vector<std::string>> CompositeTermStructure::pillar_labels() const {
    std::vector<std::string> out;
    for (const ADCurveElement* part : {&base_curve_.get(), &spread_curve_.get()}) {
        auto labels = part->pillar_labels();
        if (labels) out.insert(out.end(), std::make_move_iterator(labels->begin()), std::make_move_iterator(labels->end()));
    }
    return out;
}

void CompositeTermStructure::put_pillars_on_tape() {
    base_curve_.put_pillars_on_tape();
    spread_curve_.put_pillars_on_tape();
}

Result<std::unique_ptr<ADCurveElement>> CompositeTermStructure::clone_curve() const {
    // A failure to clone either component returns before a composite is built.
    MV_TRY(auto spread, spread_curve_.clone_curve());
    MV_TRY(auto base, base_curve_.clone_curve());
    return std::unique_ptr<ADCurveElement>(new CompositeTermStructure(std::move(spread), std::move(base)));
}

}  // namespace marivel::rates::yieldtermstructure::compositetermstructure
