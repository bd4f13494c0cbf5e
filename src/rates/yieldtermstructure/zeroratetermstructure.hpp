#pragma once
// A curve given by zero rates at dated pillars under one rate definition; discount factors compound the
// interpolated zero rate over the time from the reference date.
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ad/dual.hpp"
#include "core/elements/curveelement.hpp"
#include "math/interpolation/interpolator.hpp"
#include "rates/interestrate.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "rates/yieldtermstructure/interestratestermstructure.hpp"
#include "rates/yieldtermstructure/pillarinterpolation.hpp"
#include "utils/serialization/codecfwd.hpp"

namespace marivel::rates::yieldtermstructure::zeroratetermstructure {

using ad::dual::Dual;
using core::elements::curveelement::IftMatrix;
using discounttermstructure::CurveBase;
using interestrate::RateDefinition;
using interestratestermstructure::Compounding;
using interestratestermstructure::Date;
using interestratestermstructure::DayCounter;
using interestratestermstructure::Frequency;
using interestratestermstructure::NodeList;
using math::interpolation::interpolator::Interpolator;

// The refusal of rates the interpolator cannot take (LogLinear: a zero rate, or neighbouring rates of
// opposite signs), naming the first such pillar, by its label when labels are given; none when all can be.
std::optional<MVError> refuse_rates_of(Interpolator interpolator, const std::vector<Date>& dates,
                                       const std::vector<double>& rates, const std::vector<std::string>* labels);

template <class T>
class ZeroRateTermStructure final : public CurveBase<T> {
public:
    // Only for readers that fill a value in place; holds no pillar.
    ZeroRateTermStructure() = default;

    static Result<ZeroRateTermStructure> new_(Date reference_date, std::vector<Date> dates, std::vector<double> rates,
                                              RateDefinition rate_definition, Interpolator interpolator,
                                              bool enable_extrapolation)
        requires std::is_same_v<T, double>;
    // Replaces earlier labels; one label per rate.
    static Result<ZeroRateTermStructure> with_pillar_labels(ZeroRateTermStructure curve,
                                                            std::vector<std::string> labels);
    // The name its refusals give it (the curve's index), such as ESTR; not part of its value or its dict form.
    static ZeroRateTermStructure with_name(ZeroRateTermStructure curve, std::string name);
    // The same curve on Dual; every rate becomes a new tape input while the tape records.
    ZeroRateTermStructure<Dual> to_dual() const
        requires std::is_same_v<T, double>;

    Result<T> zero_rate_from_time(double t) const;
    // The zero rate at a date; a refusal names the date and the pillars at fault.
    Result<T> zero_rate(Date date) const;

    // Curve interface.
    Date reference_date() const override { return reference_date_; }
    Result<T> discount_factor(Date date) const override;
    Result<T> forward_rate(Date start, Date end, Compounding compounding, Frequency frequency) const override;
    Result<T> forward_rate(Date start, Date end, const RateDefinition& definition) const override;
    std::optional<NodeList<T>> nodes() const override;
    DayCounter day_counter() const override { return rate_definition_.day_counter; }
    Result<T> discount_factor_from_time(double t) const override;
    Result<T> forward_rate_from_time(double t1, double t2) const override;

    // Labelled inputs (the rates) and element operations; overrides on Dual.
    std::optional<core::pillars::PillarList<T>> pillars() const;
    std::optional<std::vector<std::string>> pillar_labels() const { return pillar_labels_; }
    void put_pillars_on_tape();
    Result<std::unique_ptr<CurveBase<T>>> clone_curve() const;
    const IftMatrix* ift_sensitivities() const { return nullptr; }

    const std::vector<Date>& dates() const { return dates_; }
    const std::vector<T>& rates() const { return rates_; }
    const std::vector<double>& times() const { return interp_.times(); }
    const RateDefinition& rate_definition() const { return rate_definition_; }
    Interpolator interpolator() const { return interp_.interpolator(); }
    bool enable_extrapolation() const { return interp_.extrapolate(); }
    const std::optional<std::vector<std::string>>& labels() const { return pillar_labels_; }

    bool operator==(const ZeroRateTermStructure& o) const
        requires std::is_same_v<T, double>;

private:
    template <class U>
    friend class ZeroRateTermStructure;

    // What a refusal of a date says around the curve's own words: the curve, the date and the pillars at fault,
    // and what to change (a date outside the pillars without extrapolation, a rate with no discount factor).
    MVError at_date(MVError error, Date date) const;
    std::string pillar_text(std::size_t i) const;

    Date reference_date_;
    std::vector<Date> dates_;
    std::vector<T> rates_;
    RateDefinition rate_definition_;
    std::optional<std::vector<std::string>> pillar_labels_;
    pillarinterpolation::PillarInterpolation interp_;
    std::string name_;
};

// The dict form's record: the curve's fields without the times.
struct ZeroRateCurveData {
    Date reference_date;
    std::vector<Date> dates;
    std::vector<double> rates;
    RateDefinition rate_definition;
    Interpolator interpolator = Interpolator::Linear;
    bool enable_extrapolation = false;
    std::optional<std::vector<std::string>> pillar_labels;

    template <class V>
    static void describe(V& v) {
        v.record("ZeroRateCurveData");
        v.field("reference_date", &ZeroRateCurveData::reference_date);
        v.field("dates", &ZeroRateCurveData::dates);
        v.field("rates", &ZeroRateCurveData::rates);
        v.field("rate_definition", &ZeroRateCurveData::rate_definition);
        v.field("interpolator", &ZeroRateCurveData::interpolator);
        v.field("enable_extrapolation", &ZeroRateCurveData::enable_extrapolation);
        // Always written, null for a curve without labels; absent, null or an empty list reads as none.
        v.field("pillar_labels", &ZeroRateCurveData::pillar_labels);
    }

    static ZeroRateCurveData of(const ZeroRateTermStructure<double>& curve);
    // Builds the curve, then attaches the labels.
    Result<ZeroRateTermStructure<double>> build() &&;
};

}  // namespace marivel::rates::yieldtermstructure::zeroratetermstructure

// Dict form of the plain curve: read through ZeroRateCurveData, the curve's own checks applied.
namespace marivel::utils::serialization {
template <>
struct Codec<rates::yieldtermstructure::zeroratetermstructure::ZeroRateTermStructure<double>> {
    static ReadStatus read(In& in, rates::yieldtermstructure::zeroratetermstructure::ZeroRateTermStructure<double>& out,
                           ReadCtx& ctx);
    static WriteStatus write(const rates::yieldtermstructure::zeroratetermstructure::ZeroRateTermStructure<double>& v,
                             Tree& out);
};
}  // namespace marivel::utils::serialization
