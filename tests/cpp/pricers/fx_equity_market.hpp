#pragma once
// Markets and trades shared by the FX, equity, credit and portfolio pricer tests: a USD collateral CSA, a EUR
// curve collateralised in USD, an FX store, surfaces with a strike smile, and central differences.
#include <functional>

#include "core/collateral.hpp"
#include "market.hpp"
#include "quotes/fxstore.hpp"

namespace marivel::testing::pricers {

inline const MarketIndex kEurUsdColl = MarketIndex::collateral(Currency::EUR, Currency::USD);

inline std::unique_ptr<core::collateral::DiscountPolicy> usd_csa() {
    return std::make_unique<core::collateral::SingleCurveCSADiscountPolicy>(MarketIndex::SOFR, Currency::USD);
}

inline quotes::fxstore::FxStore fx_store(double eurusd = 1.1, double gbpusd = 1.25) {
    quotes::fxstore::FxStore store;
    EXPECT_TRUE(store.add_fx_rate(Currency::EUR, Currency::USD, Dual::constant(eurusd)).ok());
    EXPECT_TRUE(store.add_fx_rate(Currency::GBP, Currency::USD, Dual::constant(gbpusd)).ok());
    return store;
}

// The curve of `flat_curve` as a bare curve (for dividend and credit elements).
inline std::unique_ptr<core::elements::curveelement::ADCurveElement> bare_curve(double rate, const std::string& prefix,
                                                                                int bumped = -1, double bump = 0.0) {
    auto e = flat_curve(MarketIndex::SOFR, rate, prefix, kRef, bumped, bump);
    auto c = e.curve()->clone_curve();
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
}

// One expiry row per year in {1, 10}, a node per (strike, vol), labelled "<prefix> <y>Y <k>".
inline VolatilitySurfaceElement smile_surface(const MarketIndex& index, const std::vector<double>& strikes,
                                              const std::vector<double>& vols, const std::string& prefix,
                                              double shift = 0.0) {
    using namespace volatility;
    interpolatedvolatilitysurface::SurfaceNodes m;
    std::vector<std::string> labels;
    for (int y : {1, 10})
        for (std::size_t i = 0; i < strikes.size(); ++i) {
            m[time::period::Period(y, time::enums::TimeUnit::Years)][volatilityindexing::F64Key(strikes[i])] =
                Dual::make(vols[i] + shift);
        }
    for (int y : {1, 10})
        for (double k : strikes) labels.push_back(prefix + " " + std::to_string(y) + "Y " + std::to_string(k));
    auto surface = interpolatedvolatilitysurface::InterpolatedVolatilitySurface(
                       index, std::move(m), kRef, volatilityindexing::VolatilityType::Black,
                       volatilityindexing::SmileType::Strike,
                       math::interpolation::extrapolation::ExtrapolationPolicy::Flat)
                       .with_labels(labels);
    return VolatilitySurfaceElement(
        index, SurfaceHandle(std::make_unique<interpolatedvolatilitysurface::InterpolatedVolatilitySurface>(
                   std::move(surface))));
}

// The discount factor of a curve of the market on a date.
inline double df(const Provider& p, const MarketIndex& i, Date d) {
    return p.data.elements.discount_curves.find(i)->second.curve()->discount_factor(d)->value();
}

// (f(+h) - f(-h)) / 2h.
inline double central(const std::function<double(double)>& f, double h) { return (f(h) - f(-h)) / (2.0 * h); }

inline double ncdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
inline double black(bool call, double f, double k, double sigma, double t) {
    const double s = sigma * std::sqrt(t);
    const double d1 = (std::log(f / k) + 0.5 * s * s) / s, d2 = d1 - s;
    return call ? f * ncdf(d1) - k * ncdf(d2) : k * ncdf(-d2) - f * ncdf(-d1);
}

}  // namespace marivel::testing::pricers
