/*
 * Turns tenors into pillar dates, lets the zero curve's factory check and build the curve, and
 * stores the tenors beside it.
 */
#include "rates/yieldtermstructure/tenorbasedzeroratetermstructure.hpp"

namespace marivel::rates::yieldtermstructure::tenorbasedzeroratetermstructure {

Result<TenorBasedZeroRateTermStructure> TenorBasedZeroRateTermStructure::new_(
    time::date::Date reference_date, std::vector<time::period::Period> tenors, std::vector<double> rates,
    interestrate::RateDefinition rate_definition, zeroratetermstructure::Interpolator interpolator,
    bool enable_extrapolation) {
    std::vector<time::date::Date> dates;
    dates.reserve(tenors.size());
    for (const auto& tenor : tenors) {
        MV_TRY(auto date, reference_date.checked_add_period(tenor));
        dates.push_back(date);
    }
    // The factory wants strictly increasing dates, so tenors must run from short to long: 1Y
    // followed by 6M is refused, not sorted.
    MV_TRY(auto curve, ZeroRateTermStructure<double>::new_(reference_date, std::move(dates), std::move(rates),
                                                           rate_definition, interpolator, enable_extrapolation));
    // The loop above only read the tenors, so they can be moved now.
    return TenorBasedZeroRateTermStructure(std::move(tenors), std::move(curve));
}

}  // namespace marivel::rates::yieldtermstructure::tenorbasedzeroratetermstructure
