/*
 * Supplies pricer tests with markets simple enough to predict by hand. A test puts curves from
 * flat_curve or surfaces from flat_surface into Provider::data, passes the provider to a pricer,
 * and reads the result through error_text or exposure. Pillar labels link the two ends: a
 * sensitivity is looked up by the label its pillar was given. Building the same curve again with
 * one pillar bumped gives the finite difference to hold against that sensitivity.
 */
#pragma once
// Small markets for the pricer tests: flat continuously compounded curves with labelled discount-factor pillars,
// flat Black surfaces, and a provider that answers every request with one prepared market.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "core/evaluationresults.hpp"
#include "core/marketdatahandling/marketdata.hpp"
#include "date_literals.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "volatility/interpolatedvolatilitysurface.hpp"

namespace marivel::testing::pricers {

using ad::dual::Dual;
using core::elements::curveelement::DiscountCurveElement;
using core::elements::volatilitysurfaceelement::SurfaceHandle;
using core::elements::volatilitysurfaceelement::VolatilitySurfaceElement;
using core::marketdatahandling::marketdata::MarketData;
using core::marketdatahandling::marketdata::MarketDataProvider;
using core::marketdatahandling::marketdata::MarketDataRequest;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using marivel::testing::D;
using time::date::Date;

// Shared by the default curves, the surfaces and the provider's evaluation date, so all of them
// measure time from the same day.
inline const Date kRef = D("2025-01-02");

// Yearly pillars to 31 years on exp(-r t) (Actual365 unless given), optionally with one pillar's factor bumped, labelled
// "<prefix> <n>Y" (pillar 0 is the reference date).
inline DiscountCurveElement flat_curve(const MarketIndex& index, double rate, const std::string& prefix,
                                       Date reference = kRef, int bumped = -1, double bump = 0.0,
                                       time::daycounter::DayCounter day_counter = time::daycounter::DayCounter::Actual365) {
    using rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
    std::vector<Date> dates;
    std::vector<Dual> dfs;
    std::vector<std::string> labels;
    // Each pillar lies 365 * y days out, leap years ignored, so under Actual365 its time is
    // exactly y. Pillar 4 therefore falls on 2029-01-01, not 2029-01-02.
    for (int y = 0; y <= 31; ++y) {
        const Date d = reference.add_days(static_cast<std::int32_t>(std::lround(365.0 * y)));
        dates.push_back(d);
        const double t = time::daycounter::year_fraction(day_counter, reference, d);
        // The bump is added to the discount factor, not to the rate: at 4% pillar 1 is exp(-0.04)
        // = 0.960789, plus the bump. The default -1 matches no pillar.
        dfs.push_back(Dual::constant(std::exp(-rate * t) + (y == bumped ? bump : 0.0)));
        labels.push_back(prefix + " " + std::to_string(y) + "Y");
    }
    // Log-linear interpolation of exp(-r t) is exact between pillars, so an unbumped curve is flat
    // everywhere and not just at its nodes.
    auto c = DiscountTermStructure<Dual>::new_(dates, dfs, day_counter,
                                               math::interpolation::interpolator::Interpolator::LogLinear, true);
    EXPECT_TRUE(c.ok());
    // Labels are matched by position, so there must be one per pillar in date order.
    auto labelled = DiscountTermStructure<Dual>::with_pillar_labels(std::move(c).value(), labels);
    EXPECT_TRUE(labelled.ok());
    return DiscountCurveElement(index, std::make_unique<DiscountTermStructure<Dual>>(std::move(labelled).value()));
}

// Two expiries and two strikes, every node at `vol`.
inline VolatilitySurfaceElement flat_surface(const MarketIndex& index, double vol,
                                             volatility::volatilityindexing::VolatilityType type =
                                                 volatility::volatilityindexing::VolatilityType::Black) {
    using namespace volatility;
    interpolatedvolatilitysurface::SurfaceNodes m;
    for (int y : {1, 10})
        for (double k : {0.01, 0.08})
            m[time::period::Period(y, time::enums::TimeUnit::Years)][volatilityindexing::F64Key(k)] = Dual::make(vol);
    // The labels run by expiry and then by strike, as the nodes do. Changing the strikes or
    // expiries above means changing this list as well.
    auto surface = interpolatedvolatilitysurface::InterpolatedVolatilitySurface(
                       index, std::move(m), kRef, type, volatilityindexing::SmileType::Strike,
                       math::interpolation::extrapolation::ExtrapolationPolicy::Flat)
                       .with_labels({"VOL 1Y 1%", "VOL 1Y 8%", "VOL 10Y 1%", "VOL 10Y 8%"});
    return VolatilitySurfaceElement(
        index, SurfaceHandle(std::make_unique<interpolatedvolatilitysurface::InterpolatedVolatilitySurface>(
                   std::move(surface))));
}

// Answers every request with the prepared market (or a fixed failure) and keeps the requests it saw.
struct Provider final : MarketDataProvider {
    MarketData data;
    Date evaluation = kRef;
    bool anchor = true;
    std::optional<MVError> failure;
    // Mutable because handle_request is const but still has to log what it was asked.
    mutable std::vector<MarketDataRequest> seen;

    bool anchor_fixings() const override { return anchor; }
    Result<MarketData> handle_request(const MarketDataRequest& request) const override {
        // Logged before the failure is returned, so a refused request is counted too.
        seen.push_back(request);
        if (failure) return *failure;
        // The request's contents are not looked at. A curve absent from data is therefore noticed
        // only when the pricer looks it up, not here.
        return data;
    }
    Date evaluation_date() const override { return evaluation; }
};

template <class T>
std::string error_text(const Result<T>& r) {
    return r.ok() ? std::string("<ok>") : r.error().to_string();
}

// Adds the prefix that an error's to_string puts before its message, so tests can state the
// message alone.
inline std::string invalid(const std::string& s) { return "Invalid value error: " + s; }
inline std::string not_found(const std::string& s) { return "Not found error: " + s; }

// The exposure of a key, or NaN when absent.
inline double exposure(const core::evaluationresults::SensitivityMap& m, const std::string& key) {
    // Keys and exposures are parallel arrays, and the first matching key wins.
    for (std::size_t i = 0; i < m.instrument_keys.size(); ++i)
        if (m.instrument_keys[i] == key) return m.exposure[i];
    // NaN fails every EXPECT_NEAR, so a missing key cannot pass for a zero exposure.
    return std::nan("");
}

}  // namespace marivel::testing::pricers
