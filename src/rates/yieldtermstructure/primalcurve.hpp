#pragma once
// A plain-number view of a differentiable curve, for code that solves on plain numbers. The view borrows
// the curve and must not outlive it; the curve's lookups still record while the tape records.
#include <optional>

#include "ad/dual.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "rates/yieldtermstructure/interestratestermstructure.hpp"

namespace marivel::rates::yieldtermstructure::primalcurve {

using ad::dual::Dual;
using interestratestermstructure::Compounding;
using interestratestermstructure::Date;
using interestratestermstructure::DayCounter;
using interestratestermstructure::Frequency;
using interestratestermstructure::InterestRatesTermStructure;
using interestratestermstructure::NodeList;
using interestratestermstructure::RateDefinition;

class PrimalCurve final : public InterestRatesTermStructure<double> {
public:
    explicit PrimalCurve(const InterestRatesTermStructure<Dual>& curve);

    Date reference_date() const override { return curve_.reference_date(); }
    Result<double> discount_factor(Date date) const override;
    Result<double> forward_rate(Date start, Date end, Compounding compounding, Frequency frequency) const override;
    Result<double> forward_rate(Date start, Date end, const RateDefinition& definition) const override;
    std::optional<NodeList<double>> nodes() const override;
    DayCounter day_counter() const override { return curve_.day_counter(); }
    Result<double> discount_factor_from_time(double t) const override;
    Result<double> forward_rate_from_time(double t1, double t2) const override;

private:
    const InterestRatesTermStructure<Dual>& curve_;
    // Set when the curve is a discount-factor curve, whose plain lookups skip the differentiable arithmetic.
    const discounttermstructure::DiscountTermStructure<Dual>* factors_ = nullptr;
};

}  // namespace marivel::rates::yieldtermstructure::primalcurve
