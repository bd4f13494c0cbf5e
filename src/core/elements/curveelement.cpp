#include "core/elements/curveelement.hpp"

#include "rates/yieldtermstructure/discounttermstructure.hpp"

namespace marivel::core::elements::curveelement {

Result<rates::yieldtermstructure::discounttermstructure::DiscountTermStructure<double>>
DiscountCurveElement::to_f64_term_structure(DayCounter day_counter) const {
    using rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
    std::optional<NodeList<Dual>> nodes;
    Date reference;
    {
        CurveRef c = curve();
        nodes = c->nodes();
        reference = c->reference_date();
    }
    if (!nodes) return MVError::invalid_value("Curve has no nodes");
    std::vector<Date> dates;
    std::vector<double> factors;
    dates.reserve(nodes->size() + 1);
    factors.reserve(nodes->size() + 1);
    // Curves quoted by zero rates have their first node at the first pillar, not at the reference date.
    if (nodes->empty() || nodes->front().first != reference) {
        dates.push_back(reference);
        factors.push_back(1.0);
    }
    for (const auto& [date, df] : *nodes) {
        dates.push_back(date);
        factors.push_back(df.value());
    }
    return DiscountTermStructure<double>::new_(std::move(dates), std::move(factors), day_counter,
                                               math::interpolation::interpolator::Interpolator::LogLinear, true);
}

}  // namespace marivel::core::elements::curveelement
