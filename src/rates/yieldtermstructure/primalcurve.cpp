/*
 * Answers plain-number curve queries by asking the wrapped Dual curve and keeping the value of its
 * result. Refusals pass through as they are. Only date-based discount factors have a shorter path,
 * taken when the curve's type offers one and the tape is idle.
 */
#include "rates/yieldtermstructure/primalcurve.hpp"

#include "ad/tape.hpp"

namespace marivel::rates::yieldtermstructure::primalcurve {

namespace {
Result<double> value_of(Result<Dual> r) {
    if (!r) return std::move(r).error();
    return r->value();
}
}  // namespace

// The cast is done once here; it yields null for other kinds of curve, which sends discount_factor
// down the general path.
PrimalCurve::PrimalCurve(const InterestRatesTermStructure<Dual>& curve)
    : curve_(curve), factors_(dynamic_cast<const discounttermstructure::DiscountTermStructure<Dual>*>(&curve)) {}

Result<double> PrimalCurve::discount_factor(Date date) const {
    // While the tape records, the curve's own lookup keeps recording its reads.
    if (factors_ && !ad::tape::thread_tape().recording()) return factors_->discount_factor_value(date);
    // Reached while recording too, so the read still lands on the tape although its derivative is
    // dropped here.
    return value_of(curve_.discount_factor(date));
}

Result<double> PrimalCurve::forward_rate(Date start, Date end, Compounding compounding, Frequency frequency) const {
    return value_of(curve_.forward_rate(start, end, compounding, frequency));
}

Result<double> PrimalCurve::forward_rate(Date start, Date end, const RateDefinition& definition) const {
    return value_of(curve_.forward_rate(start, end, definition));
}

// A curve that gives no node list stays without one, rather than becoming an empty list.
std::optional<NodeList<double>> PrimalCurve::nodes() const {
    auto nodes = curve_.nodes();
    if (!nodes) return std::nullopt;
    NodeList<double> out;
    out.reserve(nodes->size());
    for (const auto& [date, df] : *nodes) out.emplace_back(date, df.value());
    return out;
}

Result<double> PrimalCurve::discount_factor_from_time(double t) const {
    return value_of(curve_.discount_factor_from_time(t));
}

Result<double> PrimalCurve::forward_rate_from_time(double t1, double t2) const {
    return value_of(curve_.forward_rate_from_time(t1, t2));
}

}  // namespace marivel::rates::yieldtermstructure::primalcurve
