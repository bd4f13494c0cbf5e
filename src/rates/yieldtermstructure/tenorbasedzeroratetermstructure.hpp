#pragma once
// A zero-rate curve given by tenors from its reference date.
#include <vector>

#include "rates/yieldtermstructure/zeroratetermstructure.hpp"
#include "time/period.hpp"

namespace marivel::rates::yieldtermstructure::tenorbasedzeroratetermstructure {

using zeroratetermstructure::ZeroRateTermStructure;

class TenorBasedZeroRateTermStructure {
public:
    // Each pillar date is the reference date plus its tenor, unadjusted; then the zero curve's checks.
    static Result<TenorBasedZeroRateTermStructure> new_(time::date::Date reference_date,
                                                        std::vector<time::period::Period> tenors,
                                                        std::vector<double> rates,
                                                        interestrate::RateDefinition rate_definition,
                                                        zeroratetermstructure::Interpolator interpolator,
                                                        bool enable_extrapolation);

    const std::vector<time::period::Period>& tenors() const { return tenors_; }
    const ZeroRateTermStructure<double>& curve() const { return curve_; }

private:
    TenorBasedZeroRateTermStructure(std::vector<time::period::Period> tenors, ZeroRateTermStructure<double> curve)
        : tenors_(std::move(tenors)), curve_(std::move(curve)) {}

    std::vector<time::period::Period> tenors_;
    ZeroRateTermStructure<double> curve_;
};

}  // namespace marivel::rates::yieldtermstructure::tenorbasedzeroratetermstructure
