// The shared Black price, the frame's common behaviour on the simplest pricer (rate futures), and the futures quote.
#include <gtest/gtest.h>

#include <cmath>

#include "instruments/rates/makeratefutures.hpp"
#include "market.hpp"
#include "models/modelutils.hpp"
#include "pricers/black.hpp"
#include "pricers/rates/ratefuturespricer.hpp"

namespace black_and_futures_test {

namespace {

using namespace marivel;
using namespace marivel::testing::pricers;
using core::request::Request;
using pricers::rates::ratefuturespricer::RateFuturesPricer;
using pricers::rates::ratefuturespricer::RateFuturesState;

// Follows black_price through its stages: strike and time checks, then the intrinsic value when
// there is no variance, then the model formulas with their own checks on volatility and forward.
// The first row has every input bad and must report the strike.
TEST(BlackPrice, ChecksThenZeroVarianceThenTheModelForms) {
    struct Row {
        const char* what;
        bool call;
        double forward, vol, strike, expiry;
        std::string expected;  // "<model>" compares with the models' form
        double value;
    };
    // Intrinsic rows are worked by hand: the call is max(0.05 - 0.03, 0) = 0.02, and the put on a
    // forward of -0.01 is 0.03 + 0.01 = 0.04. That same negative forward is an error once the
    // volatility is 0.2, because the lognormal formula needs a logarithm.
    const Row rows[] = {
        {"strike checked first", true, -0.01, -1.0, 0.0, 0.0, invalid("strike must be positive"), 0},
        {"then time", true, 0.03, 0.2, 0.03, 0.0, invalid("time to expiry must be positive"), 0},
        {"zero vol call in the money", true, 0.05, 0.0, 0.03, 1.0, "<ok>", 0.02},
        {"zero vol put out of the money", false, 0.05, 0.0, 0.03, 1.0, "<ok>", 0.0},
        {"zero vol put in the money", false, 0.01, 0.0, 0.03, 2.0, "<ok>", 0.02},
        {"tiny variance is intrinsic", true, 0.05, 1e-13, 0.03, 1.0, "<ok>", 0.02},
        {"zero vol with a negative forward is intrinsic", false, -0.01, 0.0, 0.03, 1.0, "<ok>", 0.04},
        {"a negative vol reaches the forms", true, 0.05, -0.1, 0.03, 1.0, invalid("volatility must be positive"), 0},
        {"a negative forward reaches the forms", true, -0.01, 0.2, 0.03, 1.0, invalid("forward must be positive"), 0},
        {"the forms otherwise", true, 0.04, 0.25, 0.03, 1.5, "<model>", 0},
        {"put from the forms", false, 0.04, 0.25, 0.03, 1.5, "<model>", 0},
    };
    for (const auto& r : rows) {
        auto got = pricers::black::black_price(r.call, Dual::constant(r.forward), Dual::constant(r.vol), r.strike,
                                               r.expiry);
        // The expected price comes from the model function itself, and the comparison is exact:
        // black_price must pass the arguments on without adding arithmetic of its own.
        if (r.expected == "<model>") {
            auto want = r.call ? models::modelutils::black_call_ad(Dual::constant(r.forward), Dual::constant(r.vol),
                                                                   r.strike, r.expiry)
                               : models::modelutils::black_put_ad(Dual::constant(r.forward), Dual::constant(r.vol),
                                                                  r.strike, r.expiry);
            ASSERT_TRUE(got.ok() && want.ok()) << r.what;
            EXPECT_EQ(got->value(), want->value()) << r.what;
            // Rules out the case where both sides agree only because both are zero.
            EXPECT_GT(got->value(), 0.0) << r.what;
            continue;
        }
        EXPECT_EQ(error_text(got), r.expected) << r.what;
        // Error rows carry 0 as a filler that is not compared.
        if (got.ok()) EXPECT_NEAR(got->value(), r.value, 1e-15) << r.what;
    }
}

TEST(BlackPrice, IntrinsicValueCarriesTheForwardsDerivative) {
    // Recording and the mark come before Dual::make, so the forward lies on the tape after the
    // mark and the backward sweep reaches it.
    ad::tape::start_recording_fwd();
    ad::tape::set_mark_fwd();
    Dual f = Dual::make(0.05);
    auto v = pricers::black::black_price(true, f, Dual::constant(0.0), 0.03, 1.0);
    ad::tape::stop_recording_fwd();
    ASSERT_TRUE(v.ok());
    // The sweep runs over nodes already recorded, so it works after recording has stopped.
    ASSERT_TRUE(v->backward_to_mark().ok());
    // In the money the intrinsic value is f - k, whose slope in f is exactly 1. A price returned
    // as a bare number would lose this derivative.
    EXPECT_EQ(f.adjoint()->value.value, 1.0);
}

// A normal volatility is an absolute move and a lognormal one a relative move, so feeding one to
// the other's formula would give a plausible but wrong price. The refusal must name both the index
// and the surface type.
TEST(BlackPrice, NormalSurfaceIsRefused) {
    auto normal = flat_surface(MarketIndex::SOFR, 0.01, volatility::volatilityindexing::VolatilityType::Normal);
    auto black = flat_surface(MarketIndex::SOFR, 0.2);
    auto refused = pricers::black::require_lognormal(*normal.surface(), MarketIndex::SOFR);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(),
              invalid("Black pricing requires a Black (lognormal) surface, but the surface for SOFR is Normal"));
    EXPECT_TRUE(pricers::black::require_lognormal(*black.surface(), MarketIndex::SOFR).ok());
}

// Wraps a fixed contract, 91 days from 2025-03-19 to 2025-06-18, in a trade. Only notional, side
// and price vary, which lets tests show whether the quote depends on them.
instruments::rates::ratefutures::RateFuturesTrade futures(double notional, core::trade::Side side, double price) {
    auto built = instruments::rates::makeratefutures::MakeRateFutures()
                     .with_identifier("SR3H5")
                     .with_market_index(MarketIndex::SOFR)
                     .with_start_date(D("2025-03-19"))
                     .with_end_date(D("2025-06-18"))
                     .with_futures_price(price)
                     .build();
    EXPECT_TRUE(built.ok()) << error_text(built);
    return {*built, notional, kRef, side};
}

// The ESTR curve is there to be ignored: tests on this market check that only one curve is
// requested and that only SOFR pillars are reported.
Provider futures_market() {
    Provider p;
    p.data.base_currency = Currency::USD;
    p.data.elements.discount_curves.insert_or_assign(MarketIndex::SOFR, flat_curve(MarketIndex::SOFR, 0.04, "SOFR"));
    p.data.elements.discount_curves.insert_or_assign(MarketIndex::ESTR, flat_curve(MarketIndex::ESTR, 0.03, "ESTR"));
    return p;
}

TEST(RateFuturesPricer, QuoteIsHundredMinusTheForward) {
    auto p = futures_market();
    auto trade = futures(1.0, core::trade::Side::LongReceive, 96.0);
    const auto def = trade.instrument.rate_definition;
    // The forward is read from the same curve with the contract's own rate definition, so the
    // check covers the step from rate to quote and not the curve itself.
    const double f = p.data.elements.discount_curves.find(MarketIndex::SOFR)
                         ->second.curve()
                         ->forward_rate(trade.instrument.start_date, trade.instrument.end_date, def)
                         ->value();
    // Of these four requests the pricer answers only the value. The others are neither an error
    // nor filled in, as the empty fields below show.
    auto r = RateFuturesPricer().evaluate(trade, {Request::value(), Request::fair_rate(0), Request::cashflows(),
                                                  Request::yield_to_maturity()},
                                          p);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_NEAR(*r->price, 100.0 - 100.0 * f, 1e-12);
    EXPECT_FALSE(r->fair_rate || r->cashflows || r->sensitivities || r->yield_to_maturity);
    // One curve only was requested.
    ASSERT_EQ(p.seen.size(), 1u);
    // The provider's log shows what was asked for: one curve, no FX and no fixings.
    EXPECT_EQ(p.seen[0].constructed_elements->size(), 1u);
    EXPECT_FALSE(p.seen[0].fx || p.seen[0].fixings);
}

TEST(RateFuturesPricer, FivePercentForwardQuotesNinetyFive) {
    // A simple forward of exactly 5% over the period: DF(start) / DF(end) = 1 + 0.05 tau.
    using rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
    const Date s = D("2025-03-19"), e = D("2025-06-18");
    // 91 / 360 = 0.252778, so growth over the period is 1.012639 and the end factor is 0.99 /
    // 1.012639 = 0.977644. Going back, 0.012639 / 0.252778 = 0.05 and the quote is 100 - 5 = 95.
    const double tau = (e - s) / 360.0;
    // The period's start and end are pillars themselves, so no interpolation enters the expected
    // 95.
    auto c = DiscountTermStructure<Dual>::new_({kRef, s, e}, {Dual::constant(1.0), Dual::constant(0.99),
                                                              Dual::constant(0.99 / (1.0 + 0.05 * tau))},
                                               time::daycounter::DayCounter::Actual360,
                                               math::interpolation::interpolator::Interpolator::LogLinear, true);
    ASSERT_TRUE(c.ok());
    Provider p;
    p.data.elements.discount_curves.insert_or_assign(
        MarketIndex::SOFR,
        DiscountCurveElement(MarketIndex::SOFR, std::make_unique<DiscountTermStructure<Dual>>(std::move(c).value())));
    // The trade price of 99 differs from the expected quote, so returning the input would fail.
    auto trade = futures(1.0, core::trade::Side::LongReceive, 99.0);
    // Must match the way tau was computed. Another day count or compounding would turn the same
    // two factors into a rate other than 5%.
    trade.instrument.rate_definition = {time::daycounter::DayCounter::Actual360, rates::compounding::Compounding::Simple,
                                        time::enums::Frequency::Annual};
    auto r = RateFuturesPricer().evaluate(trade, {Request::value()}, p);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_NEAR(*r->price, 95.0, 1e-10);
}

// A futures quote belongs to the contract, not the position. Size, side and traded price differ
// between the two trades, yet price and exposures must be equal to the last bit.
TEST(RateFuturesPricer, PositionsAgreeAndOnlyTheContractCurveIsReported) {
    auto p = futures_market();
    const auto reqs = std::vector<Request>{Request::value(), Request::sensitivities()};
    auto a = RateFuturesPricer().evaluate(futures(1.0, core::trade::Side::LongReceive, 96.0), reqs, p);
    auto b = RateFuturesPricer().evaluate(futures(25.0, core::trade::Side::PayShort, 90.0), reqs, p);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a->price, *b->price);
    EXPECT_EQ(a->sensitivities->exposure, b->sensitivities->exposure);
    // rfind with position 0 tests for a prefix, so a key from the ESTR curve would fail here.
    for (const auto& k : a->sensitivities->instrument_keys) EXPECT_EQ(k.rfind("SOFR ", 0), 0u) << k;
    // Against a bumped pillar: the quote falls as the discount factor at the period end falls.
    const double h = 1e-6;
    // Both period dates fall before pillar 1, at 76 and 167 days, so growth over the period is DF1
    // to the power -91/365. Pillar 1 moves the quote and pillar 2 does not, which covers a zero
    // exposure as well.
    for (int y : {1, 2}) {
        // Fresh markets for each pillar, so a bump does not carry over into the next comparison.
        auto up = futures_market(), down = futures_market();
        up.data.elements.discount_curves.insert_or_assign(MarketIndex::SOFR,
                                                          flat_curve(MarketIndex::SOFR, 0.04, "SOFR", kRef, y, h));
        down.data.elements.discount_curves.insert_or_assign(MarketIndex::SOFR,
                                                            flat_curve(MarketIndex::SOFR, 0.04, "SOFR", kRef, y, -h));
        auto pu = RateFuturesPricer().evaluate(futures(1.0, core::trade::Side::LongReceive, 96.0), {Request::value()}, up);
        auto pd = RateFuturesPricer().evaluate(futures(1.0, core::trade::Side::LongReceive, 96.0), {Request::value()}, down);
        // The bump is made on the discount factor, so the slope is quote points per unit of
        // discount factor, the same unit as the reported exposure.
        const double fd = (*pu->price - *pd->price) / (2 * h);
        // The absolute part of the tolerance is needed for pillar 2, where the relative part is
        // close to zero.
        EXPECT_NEAR(exposure(*a->sensitivities, "SOFR " + std::to_string(y) + "Y"), fd, 1e-5 * std::abs(fd) + 1e-6);
    }
}

TEST(RateFuturesPricer, FrameEdgeCases) {
    auto p = futures_market();
    const auto trade = futures(1.0, core::trade::Side::LongReceive, 96.0);
    // Empty list: the market data is still asked for, and its failure reported.
    auto empty = RateFuturesPricer().evaluate(trade, {}, p);
    ASSERT_TRUE(empty.ok());
    // Identifier and evaluation date are filled in even when nothing was requested.
    EXPECT_EQ(empty->identifier, "SR3H5");
    EXPECT_EQ(empty->evaluation_date, kRef);
    EXPECT_FALSE(empty->price || empty->sensitivities);
    EXPECT_EQ(p.seen.size(), 1u);
    auto failing = futures_market();
    failing.failure = MVError::not_found("Discount curve not found for index SOFR");
    // What the market lacks is named on the trade.
    EXPECT_EQ(error_text(RateFuturesPricer().evaluate(trade, {}, failing)),
              "trade SR3H5: " + not_found("Discount curve not found for index SOFR"));
    // Two FairRate requests are not refused here.
    auto two = RateFuturesPricer().evaluate(trade, {Request::fair_rate(0), Request::fair_rate(1)}, p);
    ASSERT_TRUE(two.ok());
    // Neither request is answered, so the fields stay empty although the evaluation succeeds.
    EXPECT_FALSE(two->price || two->fair_rate);
    // Order of Value and Sensitivities does not matter, and a repeated Sensitivities sweeps once.
    auto vs = RateFuturesPricer().evaluate(trade, {Request::value(), Request::sensitivities()}, p);
    auto sv = RateFuturesPricer().evaluate(trade, {Request::sensitivities(), Request::value()}, p);
    // Sweeping twice without clearing would double the adjoints, so the exposures are compared
    // with those of a single request.
    auto ss = RateFuturesPricer().evaluate(trade, {Request::sensitivities(), Request::sensitivities()}, p);
    ASSERT_TRUE(vs.ok() && sv.ok() && ss.ok());
    EXPECT_EQ(*vs->price, *sv->price);
    EXPECT_EQ(vs->sensitivities->exposure, sv->sensitivities->exposure);
    EXPECT_EQ(vs->sensitivities->exposure, ss->sensitivities->exposure);
    EXPECT_EQ(vs->sensitivities->instrument_keys, ss->sensitivities->instrument_keys);
    // A missing curve fails, and recording is off afterwards.
    Provider none;
    // This provider answers successfully with an empty market, so the error comes from the
    // pricer's own lookup. It carries no "trade SR3H5:" prefix, unlike the provider failure above.
    EXPECT_EQ(error_text(RateFuturesPricer().evaluate(trade, {Request::value()}, none)),
              not_found("Curve for index SOFR"));
    // The tape belongs to the thread and outlives the call. Recording left on after an error would
    // go on collecting nodes in whatever runs next.
    EXPECT_FALSE(ad::tape::thread_tape().recording());
}

TEST(RateFuturesPricer, StateWithoutMarketData) {
    // A default state has no market data response attached, as evaluate would have supplied. Each
    // lookup must return an error rather than read an absent response.
    RateFuturesState state;
    EXPECT_EQ(error_text(state.get_discount_curve_element(MarketIndex::SOFR)),
              not_found("MarketDataResponse not available."));
    EXPECT_EQ(error_text(state.get_fixing(MarketIndex::SOFR, kRef)), not_found("MarketDataResponse not available."));
    EXPECT_EQ(error_text(state.get_exchange_rate(Currency::EUR, Currency::USD)),
              not_found("MarketDataResponse not available."));
    // Unlike the lookups, this one succeeds with an empty result: without a response there are no
    // FX rates to report on.
    auto fx = state.get_fx_sensitivities();
    ASSERT_TRUE(fx.ok());
    EXPECT_TRUE(fx->empty());
    // Calls the handler directly, without evaluate around it, so the handler itself must leave
    // recording off when it fails.
    EXPECT_EQ(error_text(RateFuturesPricer().handle_value(futures(1.0, core::trade::Side::LongReceive, 96.0), state)),
              not_found("MarketDataResponse not available."));
    EXPECT_FALSE(ad::tape::thread_tape().recording());
}

}  // namespace

}  // namespace black_and_futures_test
