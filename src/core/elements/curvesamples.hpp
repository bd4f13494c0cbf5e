#pragma once
// The dates and discount factors from which an engine rebuilds a curve log-linearly.
#include <vector>

#include "core/elements/curveelement.hpp"

namespace marivel::core::elements::curvesamples {

using curveelement::ADCurveElement;
using curveelement::Date;
using curveelement::DayCounter;

struct CurveSamples {
    std::vector<Date> dates;
    std::vector<double> factors;
    // The curve has no nodes of its own: the samples are its factor on every day, not its pillars.
    bool every_day = false;
};

// How far a curve without nodes is sampled; past it the rebuild extrapolates flat-forward.
inline constexpr int kSampledYears = 100;

// The curve's nodes, led by the reference date at factor 1 when they do not start there. A curve without
// nodes (a composite) is read at every day out to kSampledYears, so a log-linear rebuild gives its own
// factor on every date; a day whose time on the rebuild's day counter is that of the day before is skipped.
Result<CurveSamples> sample_curve(const ADCurveElement& curve, DayCounter day_counter);

}  // namespace marivel::core::elements::curvesamples
