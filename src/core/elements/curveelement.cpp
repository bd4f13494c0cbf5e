#include "core/elements/curveelement.hpp"

#include "core/elements/curvesamples.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "time/daycounter.hpp"

namespace marivel::core::elements {

Result<curvesamples::CurveSamples> curvesamples::sample_curve(const curveelement::ADCurveElement& curve,
                                                                curveelement::DayCounter day_counter,
                                                                Sampling sampling) {
    using curveelement::Dual;
    using curveelement::NodeList;
    curvesamples::CurveSamples s;
    const curveelement::Date reference = curve.reference_date();
    const std::optional<NodeList<Dual>> nodes = curve.nodes();
    bool every_day = !nodes;
    if (!every_day && sampling == Sampling::OwnFactors) {
        using rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
        const auto* factors = dynamic_cast<const DiscountTermStructure<Dual>*>(&curve);
        every_day = !factors || factors->interpolator() != math::interpolation::interpolator::Interpolator::LogLinear;
    }
    if (every_day) {
        MV_TRY(const curveelement::Date end, reference.checked_add_years(curvesamples::kSampledYears));
        const auto n = static_cast<std::size_t>(end.serial() - reference.serial()) + 1;
        s.dates.reserve(n);
        s.factors.reserve(n);
        double last = -1.0;
        for (curveelement::Date d = reference; d <= end;) {
            // A day at the time of the day before on this clock (a 31st on 30/360) would stall the rebuild.
            const double t = time::daycounter::year_fraction(day_counter, reference, d);
            if (t > last) {
                auto df = curve.discount_factor(d);
                // A far extrapolation may underflow: the samples end there and the rebuild runs flat-forward on.
                if (!df && s.dates.size() >= 2) break;
                if (!df) return std::move(df).error();
                s.dates.push_back(d);
                s.factors.push_back(df.value().value());
                last = t;
            }
            MV_TRY(d, d.checked_add_days(1));
        }
        s.every_day = true;
        return s;
    }
    s.dates.reserve(nodes->size() + 1);
    s.factors.reserve(nodes->size() + 1);
    // Curves quoted by zero rates have their first node at the first pillar, not at the reference date.
    if (nodes->empty() || nodes->front().first != reference) {
        s.dates.push_back(reference);
        s.factors.push_back(1.0);
    }
    for (const auto& [date, df] : *nodes) {
        s.dates.push_back(date);
        s.factors.push_back(df.value());
    }
    return s;
}

Result<rates::yieldtermstructure::discounttermstructure::DiscountTermStructure<double>> curvesamples::plain_curve(
    const DiscountCurveElement& element, DayCounter day_counter, Sampling sampling) {
    using rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
    CurveSamples s;
    {
        curveelement::CurveRef c = element.curve();
        MV_TRY(s, sample_curve(*c, day_counter, sampling));
    }
    return DiscountTermStructure<double>::new_(std::move(s.dates), std::move(s.factors), day_counter,
                                               math::interpolation::interpolator::Interpolator::LogLinear, true);
}

namespace curveelement {

Result<rates::yieldtermstructure::discounttermstructure::DiscountTermStructure<double>>
DiscountCurveElement::to_f64_term_structure(DayCounter day_counter) const {
    return curvesamples::plain_curve(*this, day_counter, curvesamples::Sampling::Nodes);
}

}  // namespace curveelement
}  // namespace marivel::core::elements
