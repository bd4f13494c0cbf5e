#pragma once
// A curve given by discount factors at dated pillars, interpolated in time. The differentiable form
// is a curve element: it can carry labelled pillar values and the sensitivities of its discount factors
// to them.
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ad/dual.hpp"
#include "core/elements/curveelement.hpp"
#include "math/interpolation/interpolator.hpp"
#include "rates/yieldtermstructure/interestratestermstructure.hpp"
#include "rates/yieldtermstructure/pillarinterpolation.hpp"

namespace marivel::rates::yieldtermstructure::discounttermstructure {

using ad::dual::Dual;
using core::elements::curveelement::ADCurveElement;
using core::elements::curveelement::IftMatrix;
using interestratestermstructure::Compounding;
using interestratestermstructure::Date;
using interestratestermstructure::DayCounter;
using interestratestermstructure::Frequency;
using interestratestermstructure::InterestRatesTermStructure;
using interestratestermstructure::NodeList;
using interestratestermstructure::RateDefinition;
using math::interpolation::interpolator::Interpolator;

// The plain form answers the curve interface; the differentiable one is a curve element.
template <class T>
using CurveBase = std::conditional_t<std::is_same_v<T, Dual>, ADCurveElement, InterestRatesTermStructure<double>>;

template <class T>
class DiscountTermStructure final : public CurveBase<T> {
public:
    // Pairs are sorted by date (stably); the first factor must be within 1e-12 of 1.
    static Result<DiscountTermStructure> new_(std::vector<Date> dates, std::vector<T> discount_factors,
                                              DayCounter day_counter, Interpolator interpolator,
                                              bool enable_extrapolation);

    // Setters of the differentiable form; each consumes the curve (dropped on error).
    static Result<DiscountTermStructure> with_pillar_values(DiscountTermStructure curve, std::vector<Dual> values)
        requires std::is_same_v<T, Dual>;
    static Result<DiscountTermStructure> with_pillar_labels(DiscountTermStructure curve,
                                                            std::vector<std::string> labels)
        requires std::is_same_v<T, Dual>;
    static DiscountTermStructure with_ift_sensitivities(DiscountTermStructure curve, IftMatrix matrix)
        requires std::is_same_v<T, Dual>;
    // The name its refusals give it (the curve's index), such as ESTR.
    static DiscountTermStructure with_name(DiscountTermStructure curve, std::string name);

    // Curve interface.
    Date reference_date() const override { return reference_date_; }
    Result<T> discount_factor(Date date) const override;
    Result<T> forward_rate(Date start, Date end, Compounding compounding, Frequency frequency) const override;
    Result<T> forward_rate(Date start, Date end, const RateDefinition& definition) const override;
    std::optional<NodeList<T>> nodes() const override;
    DayCounter day_counter() const override { return day_counter_; }
    Result<T> discount_factor_from_time(double t) const override;
    Result<T> forward_rate_from_time(double t1, double t2) const override;
    // The value of discount_factor(date), bit for bit, without the differentiable arithmetic.
    Result<double> discount_factor_value(Date date) const;
    // The value of forward_rate on Dual, bit for bit, on plain numbers.
    Result<double> forward_rate_value(Date start, Date end, Compounding compounding, Frequency frequency) const
        requires std::is_same_v<T, Dual>;
    Result<double> forward_rate_value(Date start, Date end, const RateDefinition& definition) const
        requires std::is_same_v<T, Dual>;

    // Labelled inputs and element operations (overrides on Dual; the plain form has no inputs).
    std::optional<core::pillars::PillarList<T>> pillars() const;
    std::optional<std::vector<std::string>> pillar_labels() const;
    void put_pillars_on_tape();
    Result<std::unique_ptr<CurveBase<T>>> clone_curve() const;
    const IftMatrix* ift_sensitivities() const { return ift_.get(); }

    const std::vector<Date>& dates() const { return dates_; }
    const std::vector<double>& times() const { return interp_.times(); }
    const std::vector<T>& discount_factors() const { return discount_factors_; }
    const std::optional<std::vector<T>>& pillar_values() const { return pillar_values_; }
    const std::shared_ptr<const IftMatrix>& shared_ift_sensitivities() const { return ift_; }
    Interpolator interpolator() const { return interp_.interpolator(); }
    bool enable_extrapolation() const { return interp_.extrapolate(); }

private:
    DiscountTermStructure() = default;
    Result<T> interpolated(double t) const;
    // A factor at or below zero (an interpolation extrapolated far past the last pillar), or one beyond a double,
    // is refused, never returned: it would read as a negative or infinite value, or an infinite rate, further on.
    Status check_positive(double factor, double t, const Date* date) const;
    // A date outside the pillars of a curve that does not extrapolate: the curve, the date and the pillar it
    // passes around the interpolation's refusal; any other error as it is.
    MVError outside(MVError error, Date date) const;
    // The rate implied by the factors at the two dates, the period on the given day counter.
    Result<T> implied_forward(Date start, Date end, DayCounter day_counter, Compounding compounding,
                              Frequency frequency) const;

    std::vector<Date> dates_;
    std::vector<T> discount_factors_;
    std::optional<std::vector<std::string>> pillar_labels_;
    std::optional<std::vector<T>> pillar_values_;
    std::shared_ptr<const IftMatrix> ift_;
    std::string name_;
    Date reference_date_;
    DayCounter day_counter_{};
    pillarinterpolation::PillarInterpolation interp_;
};

}  // namespace marivel::rates::yieldtermstructure::discounttermstructure
