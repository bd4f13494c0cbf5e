#pragma once
// A differentiable curve whose discount factor is the product of a base curve's and a spread curve's.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/elements/curveelement.hpp"

namespace marivel::rates::yieldtermstructure::compositetermstructure {

using core::elements::curveelement::ADCurveElement;
using core::elements::curveelement::Compounding;
using core::elements::curveelement::Date;
using core::elements::curveelement::DayCounter;
using core::elements::curveelement::Dual;
using core::elements::curveelement::Frequency;
using core::elements::curveelement::IftMatrix;
using core::elements::curveelement::NodeList;
using core::elements::curveelement::OwnedCurveElement;
using interestratestermstructure::RateDefinition;

class CompositeTermStructure final : public ADCurveElement {
public:
    // Takes both components (the spread first) and the base's reference date.
    static CompositeTermStructure from_curves(std::unique_ptr<ADCurveElement> spread,
                                              std::unique_ptr<ADCurveElement> base);

    Date reference_date() const override { return reference_date_; }
    Result<Dual> discount_factor(Date date) const override;
    Result<Dual> forward_rate(Date start, Date end, Compounding compounding, Frequency frequency) const override;
    Result<Dual> forward_rate(Date start, Date end, const RateDefinition& definition) const override;
    // A composite has no dated pillars of its own.
    std::optional<NodeList<Dual>> nodes() const override { return std::nullopt; }
    DayCounter day_counter() const override { return base_curve_.day_counter(); }
    Result<Dual> discount_factor_from_time(double t) const override;
    Result<Dual> forward_rate_from_time(double t1, double t2) const override;

    // The base's inputs, then the spread's: the order of the composite's pillar values when built.
    std::optional<core::pillars::PillarList<Dual>> pillars() const override;
    std::optional<std::vector<std::string>> pillar_labels() const override;
    void put_pillars_on_tape() override;
    Result<std::unique_ptr<ADCurveElement>> clone_curve() const override;
    // Each component keeps its own.
    const IftMatrix* ift_sensitivities() const override { return nullptr; }

    const ADCurveElement& spread_curve() const { return spread_curve_.get(); }
    const ADCurveElement& base_curve() const { return base_curve_.get(); }

private:
    CompositeTermStructure(std::unique_ptr<ADCurveElement> spread, std::unique_ptr<ADCurveElement> base);

    OwnedCurveElement spread_curve_;
    OwnedCurveElement base_curve_;
    Date reference_date_;
};

}  // namespace marivel::rates::yieldtermstructure::compositetermstructure
