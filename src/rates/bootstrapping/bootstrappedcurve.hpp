#pragma once
// The plain-number snapshot of one built curve: what later bootstraps price against, with the curve's
// inputs, their labels and the sensitivities of its discount factors to them.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ad/dual.hpp"
#include "indices/marketindex.hpp"
#include "math/interpolation/interpolator.hpp"
#include "rates/interestrate.hpp"
#include "rates/yieldtermstructure/pillarinterpolation.hpp"
#include "rates/yieldtermstructure/zeroratetermstructure.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"

namespace marivel::rates::bootstrapping::bootstrappedcurve {

using ad::dual::Dual;
using indices::marketindex::MarketIndex;
using interestrate::RateDefinition;
using math::interpolation::interpolator::Interpolator;
using time::date::Date;
using time::daycounter::DayCounter;
using yieldtermstructure::zeroratetermstructure::ZeroRateTermStructure;

class BootstrappedCurve;

// The interpolation of the snapshot's own discount factors over its times.
struct DiscountFactors {};
// The product of two snapshots; owned, copied deeply.
struct Composite {
    std::unique_ptr<BootstrappedCurve> base;
    std::unique_ptr<BootstrappedCurve> spread;

    Composite(BootstrappedCurve base, BootstrappedCurve spread);
    Composite(const Composite& other);
    Composite(Composite&&) noexcept = default;
    Composite& operator=(const Composite& other);
    Composite& operator=(Composite&&) noexcept = default;
    ~Composite();
};
// A plain zero-rate curve.
struct ZeroRates {
    ZeroRateTermStructure<double> curve;
};
using CurveSource = std::variant<DiscountFactors, Composite, ZeroRates>;

class BootstrappedCurve {
public:
    // A curve of discount factors over times (the first 0 and 1), interpolated with extrapolation.
    static BootstrappedCurve from_discount_factors(MarketIndex market_index, std::vector<double> times,
                                                   std::vector<double> discount_factors, Date reference_date,
                                                   Interpolator interpolator, DayCounter day_counter);
    // Inputs: the base's then the spread's; both must have pillar values.
    static Result<BootstrappedCurve> from_components(MarketIndex market_index, BootstrappedCurve base,
                                                     BootstrappedCurve spread);
    // Nodes at 0 and at each pillar time (equal times merged); every rate becomes a pillar value.
    static Result<BootstrappedCurve> from_zero_rates(MarketIndex market_index, ZeroRateTermStructure<double> zero_curve);

    BootstrappedCurve with_pillar_values(std::vector<Dual> values) &&;
    BootstrappedCurve with_pillar_labels(std::vector<std::string> labels) &&;
    BootstrappedCurve with_output_discount_factors(std::vector<Dual> factors) &&;
    BootstrappedCurve with_ift_sensitivities(std::vector<std::vector<double>> matrix) &&;

    Result<double> discount_factor_from_time(double t) const;

    // The range of times looked up from now on is widened into `range` (lowest, highest); null stops it.
    // The Newton solve learns this way which pillars each instrument reads.
    void watch_lookups(std::pair<double, double>* range) const { watched_ = range; }
    Result<double> discount_factor(Date date) const;
    // The rate implied between the dates under the definition (its day counter measures the period).
    Result<double> forward_rate(Date start, Date end, const RateDefinition& rate_definition) const;

    // A copy of the inputs, or "Pillar values not set".
    Result<std::vector<Dual>> pillar_values() const;
    // Moves input `index` by h and updates the discount factors to first order.
    Status bump_pillar(std::size_t index, double h);

    const CurveSource& source() const { return source_; }
    const std::vector<double>& times() const { return interp_.times(); }
    const std::vector<double>& discount_factors() const { return discount_factors_; }
    const std::optional<std::vector<Dual>>& pillar_values_field() const { return pillar_values_; }
    const std::optional<std::vector<std::string>>& pillar_labels() const { return pillar_labels_; }
    const std::optional<std::vector<Dual>>& output_discount_factors() const { return output_discount_factors_; }
    const std::optional<std::vector<std::vector<double>>>& ift_sensitivities() const { return ift_sensitivities_; }
    const MarketIndex& market_index() const { return market_index_; }
    Date reference_date() const { return reference_date_; }
    Interpolator interpolator() const { return interp_.interpolator(); }
    DayCounter day_counter() const { return day_counter_; }

private:
    BootstrappedCurve() = default;
    Status recompute_discount_factors();

    CurveSource source_;
    std::vector<double> discount_factors_;
    std::optional<std::vector<Dual>> pillar_values_;
    std::optional<std::vector<std::string>> pillar_labels_;
    std::optional<std::vector<Dual>> output_discount_factors_;
    std::optional<std::vector<std::vector<double>>> ift_sensitivities_;
    MarketIndex market_index_;
    Date reference_date_;
    DayCounter day_counter_{};
    yieldtermstructure::pillarinterpolation::PillarInterpolation interp_;
    mutable std::pair<double, double>* watched_ = nullptr;
};

}  // namespace marivel::rates::bootstrapping::bootstrappedcurve
