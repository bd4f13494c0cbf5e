/*
 * Builds the inputs that the callable-bond tests hand to a pricer: a trade, a market and the
 * configuration that selects the engine. The market wraps an ordinary provider and splits each
 * request, passing on everything except pricer configurations, which it answers from its own
 * field. Tests start from the default tree setup and assign that field to change engine, grid or
 * model. Trade, call dates and the Actual360 curve are all laid out from kRef, so they stay
 * aligned when it moves.
 */
#pragma once
// A market answering a stepped-coupon bond pricer configuration, the configurations of the two callable-bond
// engines, a callable 5-year bond and a flat Actual360 curve.
#include <optional>
#include <string>
#include <vector>

#include "bondpricing/bond_fixture.hpp"
#include "instruments/fixedincome/makesteppedcouponbond.hpp"

namespace marivel::testing::callable {

using namespace marivel::testing::bonds;
using core::pricerconfiguration::FourierGridConfiguration;
using core::pricerconfiguration::InstrumentType;
using core::pricerconfiguration::PricerConfiguration;
using core::pricerconfiguration::PricerImplementation;
using core::pricerconfiguration::PricingModelConfiguration;
using instruments::fixedincome::bondpricinganchor::BondPricingAnchor;
using instruments::fixedincome::callschedule::CallScheduleEntry;
using instruments::fixedincome::steppedcouponbond::SteppedCouponBondTrade;
using models::modelconfiguration::ModelConfiguration;

// The fixture market with a pricer configuration for stepped-coupon bonds, counting the asks for one.
class ConfiguredMarket final : public MarketDataProvider {
public:
    Provider market;
    // When empty, a request for configurations is still answered and counted, just without an
    // entry, so the pricer has to deal with the absence.
    std::optional<PricerConfiguration> configuration;
    // Mutable because handle_request is const. It rises once per request that asks, however many
    // instruments the request names.
    mutable int configuration_asks = 0;

    bool anchor_fixings() const override { return true; }
    Date evaluation_date() const override { return market.evaluation_date(); }
    Result<MarketData> handle_request(const MarketDataRequest& request) const override {
        // Work on a copy: the wrapped provider must not see the configuration part, while the
        // original is still needed below to tell whether it was asked for.
        MarketDataRequest rest = request;
        rest.pricer_configurations.reset();
        MV_TRY(MarketData out, market.handle_request(rest));
        if (request.pricer_configurations) {
            ++configuration_asks;
            // The key is fixed, so neither the instruments requested nor the configuration's own
            // instrument_type affects where the entry lands.
            if (configuration) out.pricer_configurations.emplace(InstrumentType::SteppedCouponBond, *configuration);
        }
        return out;
    }
};

inline PricerConfiguration tree_configuration(double sigma, double alpha = 0.03, std::uint64_t per_year = 12,
                                       MarketIndex index = MarketIndex::SOFR, DayCounter clock = DayCounter::Actual365) {
    ModelConfiguration model;
    model.value = models::modelconfiguration::HullWhiteModel{
        alpha, models::modelconfiguration::GaussianSource{models::modelconfiguration::GaussianRateModelParameters{sigma}}};
    PricerConfiguration c;
    c.instrument_type = InstrumentType::SteppedCouponBond;
    // A five-year span of 1,826 days is 1826 / 365 * 12 = 60.03 steps at the default rate, which
    // rounds up to 61. The cap of 2048 allows this bond about 409 steps a year; a finer grid is
    // refused, not cut down.
    c.pricer.value = PricerImplementation::TreeBased{{per_year, 2048, clock}};
    // The model is filed under the index, which by default is the SOFR that actual360_curve also
    // carries.
    c.models = {PricingModelConfiguration{index, model}};
    return c;
}

inline ConfiguredMarket market(std::vector<double> bumps = {}) {
    ConfiguredMarket m;
    m.market.curves.push_back(sofr_curve(std::move(bumps)));
    // A configuration is present from the start, so a test of a missing one must reset the field.
    m.configuration = tree_configuration(0.01);
    return m;
}

// A 5-year bond of 1,000,000 paying 6% a year, callable at the strike on each coupon date from year 2.
inline SteppedCouponBondTrade bond(BondPricingAnchor anchor, bool callable = true, double strike = 100.0) {
    using instruments::cashflows::fixedratecoupon::FixedRateCoupon;
    using rates::compounding::Compounding;
    // A default date fills the coupon's date arguments; the builder is given the schedule through
    // the start, maturity and frequency instead.
    const Date p;
    std::vector<CallScheduleEntry> calls;
    // Entries without an end date are single-date calls, here at months 24, 36 and 48. Maturity is
    // left out because no principal remains to be called after the redemption. Strikes are per 100
    // of principal, so 101 means paying 1,010,000.
    if (callable)
        for (int y = 2; y <= 4; ++y) calls.push_back({kRef.add_months(12 * y), std::nullopt, strike});
    auto b = instruments::fixedincome::makesteppedcouponbond::MakeSteppedCouponBond()
                 .with_start_date(kRef)
                 .with_maturity_date(kRef.add_months(60))
                 .with_payment_frequency(time::enums::Frequency::Annual)
                 .with_notional(1e6)
                 .with_identifier("CALLABLE")
                 .with_currency(Currency::USD)
                 .with_coupons({FixedRateCoupon<Dual>(
                     rates::interestrate::InterestRate<Dual>{
                         Dual::constant(0.06), {DayCounter::Actual365, Compounding::Simple, time::enums::Frequency::Annual}},
                     1.0, p, p, p)})
                 .with_notional_percentages({1.0})
                 .with_call_schedule(std::move(calls))
                 .build();
    // ASSERT needs a function returning void, so this one can only record the failure.
    EXPECT_TRUE(b.ok()) << b.error().to_string();
    // The trade holds one whole bond, so its price is in units of the 1,000,000 face: dividing by
    // 1e4 gives the price per 100.
    return SteppedCouponBondTrade{.bond = std::move(b).value(), .pricing_anchor = anchor, .notional = 1.0,
                                  .trade_date = kRef, .settlement_date = std::nullopt,
                                  .side = core::trade::Side::LongReceive, .spread_day_counter = std::nullopt};
}

inline PricerConfiguration fourier_configuration(double sigma, double alpha, std::uint64_t per_year,
                                                 FourierGridConfiguration grid, DayCounter clock = DayCounter::Actual365) {
    // Only the model and instrument type survive from the tree configuration; its pricer is
    // replaced next, which is why the clock is passed there and not here.
    PricerConfiguration c = tree_configuration(sigma, alpha, per_year);
    c.pricer.value = PricerImplementation::BackwardFourierEvolution{{per_year, 2048, clock}, grid};
    return c;
}

// Flat at the continuously compounded rate in Actual360 time, with pillars every 30 days.
inline DiscountCurveElement actual360_curve(double rate) {
    using DF = rates::yieldtermstructure::discounttermstructure::DiscountTermStructure<Dual>;
    std::vector<Date> dates;
    std::vector<Dual> dfs;
    // Pillars run from day 0, with factor 1, to day 4320, nearly twelve years and well past the
    // bond's maturity.
    for (int d = 0; d <= 360 * 12; d += 30) {
        dates.push_back(kRef + d);
        // The divisor must match the curve's day counter: at 5%, day 30 gives exp(-0.05 * 30 /
        // 360) = 0.99584, while an Actual365 clock would read the same factors as about 5.07%.
        dfs.push_back(Dual::constant(std::exp(-rate * d / 360.0)));
    }
    // Log-linear interpolation keeps the exponent linear in time, so the rate is flat between
    // pillars as well as on them.
    auto c = DF::new_(dates, dfs, DayCounter::Actual360, math::interpolation::interpolator::Interpolator::LogLinear, true);
    return DiscountCurveElement(MarketIndex::SOFR, std::make_unique<DF>(std::move(c).value()));
}

}  // namespace marivel::testing::callable
