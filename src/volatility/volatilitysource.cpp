/*
 * Derives a volatility that is constant between expiries from Black volatilities read off a built
 * surface or cube, and answers queries on it. The bootstrap gathers one (time, volatility) point
 * per instrument kept, sorts the points, and turns the growth in total variance between neighbours
 * into a forward volatility. The resulting schedule goes through new_, whose checks vol and
 * step_vol depend on. An entry holds from its own time until the next one starts, and the last has
 * no end.
 */
#include "volatility/volatilitysource.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include "quotes/quote.hpp"
#include "utils/format.hpp"

namespace marivel::volatility::volatilitysource {

using quotes::quote::QuoteDetails;
using time::period::Period;
using volatilityindexing::Strike;
using volatilityindexing::VolatilityType;

// Establishes what the readers assume: at least one entry, because vol takes front() unchecked,
// and rising times, because it searches by bisection.
Result<PiecewiseConstantVolatility> PiecewiseConstantVolatility::new_(Schedule schedule) {
    if (schedule.empty()) return MVError::invalid_value("PiecewiseConstantVolatility: schedule cannot be empty");
    // The negated less-than also refuses a NaN on either side of the comparison.
    for (std::size_t i = 1; i < schedule.size(); ++i)
        if (!(schedule[i - 1].first < schedule[i].first))
            return MVError::invalid_value("PiecewiseConstantVolatility: schedule times must be strictly increasing");
    return PiecewiseConstantVolatility(std::move(schedule));
}

// Before the first time the first volatility applies. Otherwise the search starts at the second
// entry, so there is always an entry before the result. With {(0, 0.20), (1, 0.25)}, t = 0.5 gives
// 0.20 and t = 1 already gives 0.25.
Result<double> PiecewiseConstantVolatility::vol(double t) const {
    if (t < schedule_.front().first) return schedule_.front().second;
    // The first entry strictly after t; the one before it holds at t.
    auto after = std::upper_bound(schedule_.begin() + 1, schedule_.end(), t,
                                  [](double x, const std::pair<double, double>& e) { return x < e.first; });
    return (after - 1)->second;
}

// The constant volatility with the same variance over t0 to t1 as the schedule. With {(0, 0.20),
// (1, 0.25)} from 0.5 to 1.5, the variance is 0.04 * 0.5 + 0.0625 * 0.5 = 0.05125, giving about
// 0.2264.
Result<double> PiecewiseConstantVolatility::step_vol(double t0, double t1) const {
    double variance = 0.0;
    double from = t0;
    bool one_entry = true;
    for (std::size_t i = 1; i < schedule_.size(); ++i) {
        const double start = schedule_[i].first;
        // Only boundaries strictly inside the step split it; `from` moves up to each one in turn.
        if (start <= from || start >= t1) continue;
        const double v = schedule_[i - 1].second;
        variance += v * v * (start - from);
        from = start;
        one_entry = false;
    }
    MV_TRY(double last, vol(from));
    // Returns the entry's own number, free of rounding from squaring and rooting, and also keeps
    // t0 == t1 away from the division by zero below.
    if (one_entry) return last;
    variance += last * last * (t1 - from);
    return std::sqrt(variance / (t1 - t0));
}

namespace {
// Keys that are offsets from the money cannot be read at an absolute strike without a forward.
MVError quoted_relative(std::string_view element, const indices::marketindex::MarketIndex& index) {
    return MVError::invalid_value(format("Black term-vol bootstrap requires absolute strikes (no forward curve "
                                         "available to resolve moneyness), but the {} for {} is quoted relative to "
                                         "the money",
                                         element, index));
}
}  // namespace

Result<PiecewiseConstantVolatility> bootstrap_black_term_volatility(
    const modelcalibration::ModelCalibrationConfiguration& configuration,
    const core::marketdatahandling::constructedelementstore::ConstructedElementStore& store,
    time::date::Date reference_date, time::daycounter::DayCounter day_counter) {
    MV_TRY(auto ids, configuration.resolve_instrument_ids(store));
    const auto& source = configuration.source;
    const auto& index = source.market_index();
    const auto& rule = configuration.calibration_basket.strike;

    std::vector<std::pair<double, double>> points;  // (expiry time, Black volatility)
    // Filled only under a strike rule. Without one, two instruments at the same expiry both become
    // points and end in the duplicate-expiry error below, as do two tenors of one expiry even with
    // a rule.
    std::set<std::pair<std::optional<Period>, std::optional<Period>>> pillars_used;
    for (const auto& id : ids) {
        MV_TRY(QuoteDetails d, QuoteDetails::parse(id, '_'));
        if (d.vol_type == VolatilityType::Normal)
            return MVError::invalid_value(
                format("Black term-vol bootstrap requires Black (lognormal) vols, got a Normal quote: {}", id));
        if (!d.option_expiry) return MVError::invalid_value(format("Calibration instrument {} has no option expiry", id));
        // With a strike rule, one instrument stands for each (expiry, tenor) pillar: the first.
        if (rule && !pillars_used.emplace(d.option_expiry, d.tenor).second) continue;
        // The basket's rule overrides the strike in the instrument's identifier; either way only
        // an absolute level gets through.
        const std::optional<Strike> strike = rule ? rule : d.strike;
        if (!strike || strike->kind() != Strike::Kind::Absolute)
            return MVError::invalid_value(
                format("Black term-vol bootstrap requires absolute strikes (no forward curve available to resolve "
                       "moneyness), got {} for {}",
                       volatilityindexing::optional_strike_text(strike), id));
        const double k = strike->value();

        // The identifier supplies only the coordinates; the volatility itself is looked up in the
        // store's element, whose own convention and key kind must therefore be checked as well.
        double sigma = 0.0;
        if (source.is_cube()) {
            if (!d.tenor)
                return MVError::invalid_value(
                    format("Calibration instrument {} has no tenor (required for cube lookup)", id));
            auto element = store.volatility_cube(index);
            if (!element) return MVError::not_found(format("Volatility cube not found for index {}", index));
            auto cube = element->cube();
            if (cube->volatility_type() == VolatilityType::Normal)
                return MVError::invalid_value(format(
                    "Black term-vol bootstrap requires a Black (lognormal) cube, but the cube for {} is Normal", index));
            if (cube->key_kind() == volatilityindexing::KeyKind::Offset) return quoted_relative("cube", index);
            MV_TRY(auto v, cube->volatility_from_period(*d.option_expiry, *d.tenor, k));
            sigma = v.value();
        } else {
            auto element = store.volatility_surface(index);
            if (!element) return MVError::not_found(format("Volatility surface not found for index {}", index));
            auto surface = element->surface();
            if (surface->volatility_type() == VolatilityType::Normal)
                return MVError::invalid_value(
                    format("Black term-vol bootstrap requires a Black (lognormal) surface, but the surface for {} is "
                           "Normal",
                           index));
            if (surface->key_kind() == volatilityindexing::KeyKind::Offset) return quoted_relative("surface", index);
            MV_TRY(auto v, surface->volatility_from_period(*d.option_expiry, k));
            sigma = v.value();
        }

        MV_TRY(auto expiry_date, reference_date.checked_add_period(*d.option_expiry));
        const double t = time::daycounter::year_fraction(day_counter, reference_date, expiry_date);
        // Also refuses a NaN. A zero time would leave no interval to spread the variance over.
        if (!(t > 0.0))
            return MVError::invalid_value(format("Calibration quote {} has non-positive expiry {}", id, t));
        points.emplace_back(t, sigma);
    }

    // Each forward variance is a difference from the previous expiry, so the points must be in
    // time order, whatever order the identifiers came in.
    std::stable_sort(points.begin(), points.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    PiecewiseConstantVolatility::Schedule schedule;
    schedule.reserve(points.size());
    double previous_time = 0.0;
    double previous_variance = 0.0;
    for (const auto& [t, sigma] : points) {
        const double dt = t - previous_time;
        // After the sort dt cannot be negative; zero means two points share an expiry time, and
        // would divide by zero below.
        if (!(dt > 0.0)) return MVError::invalid_value(format("Duplicate calibration expiry at t = {}", t));
        // Total variance to t. Volatilities of 0.20 at 1 and 0.25 at 2 give 0.04 and 0.125, so the
        // second interval holds 0.085 and its volatility is about 0.2915.
        const double variance = t * (sigma * sigma);
        const double forward = variance - previous_variance;
        // Total variance must not fall with time: 0.30 at 1 and 0.20 at 2 give 0.08 - 0.09 =
        // -0.01, which has no real root. Exactly zero passes, as a volatility of 0.
        if (forward < 0.0)
            return MVError::invalid_value(
                format("Negative forward variance {} on ({}, {}]", forward, previous_time, t));
        // Stored under the interval's start, not its expiry, which is how vol reads entries; the
        // first one therefore starts at 0.
        schedule.emplace_back(previous_time, std::sqrt(forward / dt));
        previous_time = t;
        previous_variance = variance;
    }
    // With no instruments the schedule is empty, and new_ turns that into an error.
    return PiecewiseConstantVolatility::new_(std::move(schedule));
}

}  // namespace marivel::volatility::volatilitysource
