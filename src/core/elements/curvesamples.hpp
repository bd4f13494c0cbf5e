#pragma once
// The dates and discount factors from which an engine rebuilds a curve log-linearly.
#include <vector>

#include "core/elements/curveelement.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"

namespace marivel::core::elements::curvesamples {

using curveelement::ADCurveElement;
using curveelement::Date;
using curveelement::DayCounter;
using curveelement::DiscountCurveElement;

// Nodes: a curve with nodes gives them, so a rebuild keeps the sensitivities tied to them. OwnFactors: a curve
// that is not log-linear in its discount factors over its nodes (a zero curve, another interpolation) is read
// at every day as well, so a log-linear rebuild gives the curve's own factors between its nodes.
enum class Sampling { Nodes, OwnFactors };

struct CurveSamples {
    std::vector<Date> dates;
    std::vector<double> factors;
    // The curve has no nodes of its own: the samples are its factor on every day, not its pillars.
    bool every_day = false;
};

// How far a curve is sampled at every day; past it the rebuild extrapolates flat-forward.
inline constexpr int kSampledYears = 100;

// The curve's nodes, led by the reference date at factor 1 when they do not start there. A curve without
// nodes (a composite), or one the sampling reads for its own factors, is read at every day out to
// kSampledYears, so a log-linear rebuild gives its own factor on every date; a day whose time on the rebuild's day counter is that of the day before is skipped.
Result<CurveSamples> sample_curve(const ADCurveElement& curve, DayCounter day_counter,
                                  Sampling sampling = Sampling::Nodes);

// For the samples after the first, each factor's derivatives by the curve's pillar values (the order of
// pillars()), through the curve's own interpolation: none when the curve has no pillars. Swept on a copy on a
// thread of its own, so the caller's tape is left as it is.
Result<std::optional<curveelement::IftMatrix>> sample_sensitivities(const ADCurveElement& curve,
                                                                    const std::vector<Date>& dates);

// The plain log-linear rebuild of the element's curve from its samples, on the given day counter.
Result<rates::yieldtermstructure::discounttermstructure::DiscountTermStructure<double>> plain_curve(
    const DiscountCurveElement& element, DayCounter day_counter, Sampling sampling);

}  // namespace marivel::core::elements::curvesamples
