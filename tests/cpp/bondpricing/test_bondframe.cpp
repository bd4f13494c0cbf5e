// The bond frame with the discounting engine: yield, duration, spread and price anchors, sides, FX
// conversion, the refusals before any market data is asked for, and the sensitivities of one sweep.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bondpricing/bond_fixture.hpp"
#include "instruments/fixedincome/makesteppedcouponbond.hpp"

namespace {
using namespace marivel;
using namespace marivel::testing::bonds;
using marivel::testing::D;
using core::request::Request;
using core::trade::Side;
using instruments::fixedincome::bondpricinganchor::BondPricingAnchor;
using pricers::fixedincome::bondpricer::BondPricer;
using pricers::fixedincome::bondpricer::evaluate_bond;
namespace ba = pricers::fixedincome::bondanalytics;

const std::vector<Request> kAll = {Request::value(), Request::yield_to_maturity(), Request::modified_duration(),
                                   Request::zspread(), Request::sensitivities(), Request::cashflows()};

Provider usd_market() {
    Provider p;
    p.curves.push_back(sofr_curve());
    return p;
}

// Σ a e^(−y t) with t from the reference date, and Σ t a e^(−y t).
std::pair<double, double> closed_form(const ba::Leg<Dual>& leg, double y) {
    // The sums take their amounts from the leg's own remaining cashflows, so they check the
    // discounting and not the coupon amounts. Times are days over 365.0, matching the curve's
    // Actual365.
    double price = 0.0, weighted = 0.0;
    auto flows = ba::remaining_cashflows(leg, kRef);
    for (const auto& c : *flows) {
        const double t = (c.payment_date - kRef) / 365.0;
        price += c.amount.value() * std::exp(-y * t);
        weighted += t * c.amount.value() * std::exp(-y * t);
    }
    return {price, weighted};
}

// A flat 4% curve plus a 1% spread, both continuous on Actual365, discounts like a flat 5%, so
// yield, price and duration all have a closed form at y = 0.05.
TEST(BondFrame, FlatCurveBondAtOnePercentSpread) {
    auto provider = usd_market();
    BondPricer pricer(policy());
    auto trade = five_year_bond(BondPricingAnchor::z_spread(0.01));
    auto r = evaluate_bond(pricer, trade, kAll, provider);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    auto [expected, weighted] = closed_form(trade.bond.leg, 0.05);
    EXPECT_NEAR(*r->yield_to_maturity, 0.05, 1e-10);
    EXPECT_NEAR(*r->price / expected, 1.0, 1e-12);
    EXPECT_NEAR(*r->modified_duration, weighted / expected, 1e-9);  // Macaulay under continuous compounding
    EXPECT_EQ(*r->z_spread, 0.01);
    EXPECT_EQ(r->evaluation_date, kRef);
    EXPECT_EQ(r->identifier, "BOND");
    ASSERT_TRUE(r->sensitivities);
    const auto& s = *r->sensitivities;
    ASSERT_EQ(s.instrument_keys.size(), 31u + 1u);  // the curve's pillars and the spread; no FX pair stored
    EXPECT_EQ(s.instrument_keys[31], "BOND.ZSpread");
    // Under continuous compounding a spread shift acts on the price just like a yield shift, so
    // dP/ds = -duration × price. Checking the ratio keeps the tolerance relative, since the price
    // is of the order of 1e6.
    EXPECT_NEAR(s.exposure[31] / (-*r->modified_duration * *r->price), 1.0, 1e-9);
    ASSERT_TRUE(r->cashflows);
    EXPECT_EQ(r->cashflows->size(), trade.bond.leg.cashflows.size());
}

// d price / d pillar against a central difference of the pillar's discount factor.
TEST(BondFrame, PillarExposuresMatchCentralDifferences) {
    // Evaluates the sensitivities once, then reprices on two fresh markets per pillar with one
    // discount factor moved by plus or minus h. The trade stays anchored at the same spread
    // throughout, so only the curve moves.
    auto trade = five_year_bond(BondPricingAnchor::z_spread(0.01));
    auto provider = usd_market();
    auto r = evaluate_bond(BondPricer(policy()), trade, {Request::sensitivities()}, provider);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const double h = 1e-6;
    // Pillar 5 is the maturity date 2030-01-02; pillars 6 and 10 lie past it, where both the
    // exposure and the difference should be 0.
    for (int pillar : {1, 3, 5, 6, 10}) {
        std::vector<double> up(31, 0.0), down(31, 0.0);
        up[pillar] = h;
        down[pillar] = -h;
        Provider pu, pd;
        pu.curves.push_back(sofr_curve(up));
        pd.curves.push_back(sofr_curve(down));
        auto vu = evaluate_bond(BondPricer(policy()), trade, {Request::value()}, pu);
        auto vd = evaluate_bond(BondPricer(policy()), trade, {Request::value()}, pd);
        ASSERT_TRUE(vu.ok() && vd.ok());
        const double fd = (*vu->price - *vd->price) / (2 * h);
        // The tolerance is relative for large exposures and absolute for small ones: near 1e6 it
        // allows about 100, and where the difference is 0 it allows 1e-4.
        EXPECT_NEAR(r->sensitivities->exposure[pillar], fd, 1e-4 * std::max(1.0, std::abs(fd))) << pillar;
    }
    EXPECT_EQ(r->sensitivities->exposure[20], 0.0);  // beyond maturity
}

TEST(BondFrame, DirtyPriceAtTheZeroSpreadValueSolvesToZero) {
    auto provider = usd_market();
    // Values the bond at zero spread, feeds that value back as a quoted price and expects the
    // solver to return the spread of 0.
    auto at_zero = evaluate_bond(BondPricer(policy()), five_year_bond(BondPricingAnchor::z_spread(0.0)),
                                 {Request::value()}, provider);
    ASSERT_TRUE(at_zero.ok());
    // The anchor is quoted per 100 of face while the result is for the face of 1e6, so a value of
    // 1,040,000 becomes 104.
    auto trade = five_year_bond(BondPricingAnchor::dirty_price(100.0 * *at_zero->price / 1e6));
    auto r = evaluate_bond(BondPricer(policy()), trade, {Request::zspread(), Request::value()}, provider);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_LT(std::abs(*r->z_spread), 1e-12);
    EXPECT_NEAR(*r->price, *at_zero->price, 1e-6);

    // A clean price on the issue date carries no accrued interest: the same spread.
    auto clean = five_year_bond(BondPricingAnchor::clean_price(100.0 * *at_zero->price / 1e6));
    auto rc = evaluate_bond(BondPricer(policy()), clean, {Request::zspread()}, provider);
    ASSERT_TRUE(rc.ok());
    // Exact equality is possible because, with no accrued interest, both anchors give the solver
    // the same target.
    EXPECT_EQ(*rc->z_spread, *r->z_spread);
}

TEST(BondFrame, ShortPositionNegatesPriceExposuresAndTable) {
    auto provider = usd_market();
    auto long_trade = five_year_bond(BondPricingAnchor::z_spread(0.01));
    // The two trades differ in `side` alone. The exact comparisons below mean that the side acts
    // as a pure sign change and leaves yield, duration and spread untouched.
    auto short_trade = long_trade;
    short_trade.side = Side::PayShort;
    auto l = evaluate_bond(BondPricer(policy()), long_trade, kAll, provider);
    auto s = evaluate_bond(BondPricer(policy()), short_trade, kAll, provider);
    ASSERT_TRUE(l.ok() && s.ok());
    EXPECT_EQ(*s->price, -*l->price);
    EXPECT_EQ(*s->yield_to_maturity, *l->yield_to_maturity);
    EXPECT_EQ(*s->modified_duration, *l->modified_duration);
    EXPECT_EQ(*s->z_spread, *l->z_spread);
    ASSERT_EQ(s->sensitivities->exposure.size(), l->sensitivities->exposure.size());
    for (std::size_t i = 0; i < l->sensitivities->exposure.size(); ++i)
        EXPECT_EQ(s->sensitivities->exposure[i], -l->sensitivities->exposure[i]) << i;
    ASSERT_EQ(s->cashflows->size(), l->cashflows->size());
    for (std::size_t i = 0; i < l->cashflows->size(); ++i) {
        EXPECT_EQ(s->cashflows->amount()[i], -l->cashflows->amount()[i]);
        const auto* ls = l->cashflows->coupon_details(i);
        const auto* ss = s->cashflows->coupon_details(i);
        ASSERT_EQ(ls == nullptr, ss == nullptr);
        if (ls) {
            EXPECT_EQ(ss->notional, -ls->notional);
        }
    }
    // The row-by-row checks would also hold with both signs swapped or all amounts zero; a
    // positive last row for the long side pins the sign down.
    EXPECT_GT(l->cashflows->amount().back(), 0.0);
}

TEST(BondFrame, RefusalsComeBeforePolicyAndProvider) {
    using instruments::fixedincome::callschedule::CallScheduleEntry;
    // Builds a three-year stepped bond of 1000 with a single coupon step at 3%. An empty `calls`
    // gives a bond without an issuer call, which the last part of the test uses.
    auto stepped = [](std::vector<CallScheduleEntry> calls, BondPricingAnchor anchor) {
        using instruments::cashflows::fixedratecoupon::FixedRateCoupon;
        using rates::compounding::Compounding;
        // One default date fills the coupon's three date slots; start, maturity and frequency are
        // given to the builder instead.
        const Date p;
        auto b = instruments::fixedincome::makesteppedcouponbond::MakeSteppedCouponBond()
                     .with_start_date(kRef)
                     .with_maturity_date(D("2028-01-02"))
                     .with_payment_frequency(time::enums::Frequency::Annual)
                     .with_notional(1000.0)
                     .with_identifier("SCB")
                     .with_currency(Currency::USD)
                     .with_coupons({FixedRateCoupon<Dual>(
                         rates::interestrate::InterestRate<Dual>{
                             Dual::constant(0.03),
                             {DayCounter::Actual365, Compounding::Simple, time::enums::Frequency::Annual}},
                         1.0, p, p, p)})
                     .with_notional_percentages({1.0})
                     .with_call_schedule(std::move(calls))
                     .build();
        EXPECT_TRUE(b.ok()) << b.error().to_string();
        return instruments::fixedincome::steppedcouponbond::SteppedCouponBondTrade{.bond = std::move(b).value(),
                                                                                   .pricing_anchor = anchor,
                                                                                   .notional = 1.0,
                                                                                   .trade_date = kRef,
                                                                                   .settlement_date = std::nullopt,
                                                                                   .side = Side::LongReceive,
                                                                                   .spread_day_counter = std::nullopt};
    };
    const std::vector<CallScheduleEntry> calls = {{D("2026-01-02"), std::nullopt, 100.0}};
    Provider provider = usd_market();
    // A pricer without a discount policy is refused for that in the last row. A row that reports
    // another error therefore shows that its check runs before the policy is needed.
    BondPricer no_policy;
    // The evaluations run while the `rows` array is being filled, before the loop checks them. A
    // null `expected` asks only for a failure, whatever its text.
    struct Row {
        std::string what;
        Result<core::evaluationresults::EvaluationResults> result;
        const char* expected;
    };
    // One day before the reference date is too early for the fixed bond; one day after it is
    // already too late for the callable, which must settle on the evaluation date itself.
    auto late = five_year_bond(BondPricingAnchor::z_spread(0.0));
    late.settlement_date = D("2025-01-01");
    auto callable_late = stepped(calls, BondPricingAnchor::oas(0.0));
    callable_late.settlement_date = D("2025-01-03");
    // The rows cover, in turn, anchors and requests that do not fit the kind of bond, a negative
    // clean price, settlement dates, and last a valid trade that fails only for want of a policy.
    // In the second row two good requests come before the bad one: the whole list is checked
    // before anything is computed.
    Row rows[] = {
        {"fixed, OAS anchor", evaluate_bond(no_policy, five_year_bond(BondPricingAnchor::oas(0.01)), {Request::value()}, provider),
         "Invalid value error: OAS requires a bond with an issuer call schedule"},
        {"fixed, OAS request after good ones",
         evaluate_bond(no_policy, five_year_bond(BondPricingAnchor::z_spread(0.01)), {Request::value(), Request::zspread(), Request::oas()}, provider),
         "Invalid value error: OAS is not defined for a bond without an issuer call schedule"},
        {"callable, spread anchor", evaluate_bond(no_policy, stepped(calls, BondPricingAnchor::z_spread(0.0)), {Request::oas()}, provider),
         "Invalid value error: An issuer-call bond must be anchored by clean price, dirty price, or OAS"},
        {"callable, spread request", evaluate_bond(no_policy, stepped(calls, BondPricingAnchor::oas(0.0)), {Request::zspread()}, provider),
         "Invalid value error: Use OAS rather than ZSpread for an issuer-call bond"},
        {"anchor not finite", evaluate_bond(no_policy, five_year_bond(BondPricingAnchor::clean_price(-1.0)), {}, provider), nullptr},
        {"settles early", evaluate_bond(no_policy, late, {}, provider),
         "settlement_date 2025-01-01 is before the reference date 2025-01-02: give a settlement_date on or after "
         "2025-01-02, or leave it out to settle on the reference date: "
         "Invalid value error: Bond settlement date cannot precede the evaluation date"},
        {"callable settles late", evaluate_bond(no_policy, callable_late, {}, provider),
         "Invalid value error: Callable-bond lattice settlement must equal the context evaluation date"},
        {"no policy", evaluate_bond(no_policy, five_year_bond(BondPricingAnchor::z_spread(0.0)), {}, provider),
         "Value not set error: Bond discount policy"},
    };
    for (const auto& r : rows) {
        ASSERT_FALSE(r.result.ok()) << r.what;
        if (r.expected) {
            EXPECT_EQ(r.result.error().to_string(), r.expected) << r.what;
        }
    }
    // The rows share one provider, so this holds for all of them at once. The successful
    // evaluation below does ask for data, which is why the count has to be checked here.
    EXPECT_EQ(provider.asks, 0);

    // Without calls a stepped bond takes a spread anchor and spread requests, labelled ".ZSpread"; a yield is
    // refused only when asked for.
    auto plain = stepped({}, BondPricingAnchor::z_spread(0.01));
    auto ok = evaluate_bond(BondPricer(policy()), plain, {Request::value(), Request::zspread(), Request::sensitivities()}, provider);
    ASSERT_TRUE(ok.ok()) << ok.error().to_string();
    EXPECT_EQ(ok->sensitivities->instrument_keys.back(), "SCB.ZSpread");
    EXPECT_EQ(error_text(evaluate_bond(BondPricer(policy()), plain, {Request::yield_to_maturity()}, provider)),
              "Invalid value error: Yield-to-maturity and modified duration are not defined for SteppedCouponBond; use "
              "price, OAS, and sensitivities");
}

TEST(BondFrame, MissingCurveAndFairRate) {
    Provider provider = usd_market();
    // The policy picks ESTR, which the market lacks: the provider's refusal passes unchanged.
    auto r = evaluate_bond(BondPricer(policy(MarketIndex::ESTR)), five_year_bond(BondPricingAnchor::z_spread(0.0)),
                           {Request::value()}, provider);
    EXPECT_EQ(error_text(r), "Not found error: test market has no curve ESTR");
    // The fair-rate request is accepted but leaves its result empty, and asking for the value
    // twice is no error.
    auto f = evaluate_bond(BondPricer(policy()), five_year_bond(BondPricingAnchor::z_spread(0.0)),
                           {Request::fair_rate(0), Request::value(), Request::value()}, provider);
    ASSERT_TRUE(f.ok());
    EXPECT_FALSE(f->fair_rate);
    EXPECT_TRUE(f->price);
}

TEST(BondFrame, ForeignBondConvertsAndReportsItsFxExposure) {
    // Prices one EUR bond twice, with base currency USD and then EUR, on the same curve and FX
    // store. The first value must be 1.1 times the second, and the FX rate is a risk factor with
    // its own exposure.
    Provider provider;
    provider.curves.push_back(flat_curve(MarketIndex::ESTR, 0.03, "DiscountFactor_EUR_ESTR_"));
    quotes::fxstore::FxStore fx;
    ASSERT_TRUE(fx.add_fx_rate(Currency::EUR, Currency::USD, Dual::constant(1.1)).ok());
    provider.fx = fx;
    auto trade = five_year_bond(BondPricingAnchor::z_spread(0.0), Currency::EUR);
    auto in_usd = evaluate_bond(BondPricer(policy(MarketIndex::ESTR, Currency::EUR)), trade,
                                {Request::value(), Request::sensitivities(), Request::cashflows()}, provider);
    ASSERT_TRUE(in_usd.ok()) << in_usd.error().to_string();
    provider.base = Currency::EUR;
    auto in_eur = evaluate_bond(BondPricer(policy(MarketIndex::ESTR, Currency::EUR)), trade,
                                {Request::value(), Request::sensitivities()}, provider);
    ASSERT_TRUE(in_eur.ok());
    EXPECT_NEAR(*in_usd->price, 1.1 * *in_eur->price, 1e-6);
    const auto& s = in_usd->sensitivities->instrument_keys;
    ASSERT_EQ(s.back(), "EUR/USD");
    // The USD value is the rate times the EUR value, so its derivative with respect to the rate is
    // the EUR value, not the USD one.
    EXPECT_NEAR(in_usd->sensitivities->exposure.back(), *in_eur->price, 1e-6);
    EXPECT_EQ(in_eur->sensitivities->instrument_keys.back(), "EUR/USD");
    EXPECT_EQ(in_eur->sensitivities->exposure.back(), 0.0);  // stored but unused
    EXPECT_NEAR(in_usd->sensitivities->exposure[3], 1.1 * in_eur->sensitivities->exposure[3], 1e-6);
    EXPECT_EQ(in_usd->cashflows->currency()[0], Currency(Currency::EUR));  // the table stays in the bond's currency
}

// Repeated sensitivity requests serve the map of the one sweep.
TEST(BondFrame, SensitivitiesTwiceReportTheFirstMap) {
    auto provider = usd_market();
    auto trade = five_year_bond(BondPricingAnchor::clean_price(99.0));
    auto once = evaluate_bond(BondPricer(policy()), trade, {Request::sensitivities()}, provider);
    auto twice = evaluate_bond(BondPricer(policy()), trade, {Request::sensitivities(), Request::value(), Request::sensitivities()}, provider);
    ASSERT_TRUE(once.ok() && twice.ok());
    // If a second sweep added its adjoints to the first, the exposures would double; exact
    // equality rules this out, also with a value request in between.
    EXPECT_EQ(twice->sensitivities->exposure, once->sensitivities->exposure);
    EXPECT_EQ(twice->sensitivities->instrument_keys, once->sensitivities->instrument_keys);
}

TEST(BondFrame, NonFiniteInputsFail) {
    // A settlement factor that is NaN is refused like a non-positive one.
    std::vector<double> nan_second = {0.0, std::nan("")};
    // The NaN bump turns the one-year pillar's discount factor into NaN and leaves the other
    // pillars as they are.
    Provider nan_curve;
    nan_curve.curves.push_back(sofr_curve(nan_second));
    auto mid_year = five_year_bond(BondPricingAnchor::z_spread(0.0));
    // 2025-06-02 lies between the pillars of 2025-01-02 and 2026-01-02, so the interpolated
    // settlement factor is NaN. A test for `<= 0` alone would miss it, as comparisons with NaN are
    // false.
    mid_year.settlement_date = D("2025-06-02");
    EXPECT_EQ(error_text(evaluate_bond(BondPricer(policy()), mid_year, {Request::value()}, nan_curve)),
              "Invalid value error: Discount factor at valuation date must be positive");

    // A floating coupon whose stored fixing is NaN (which the fixing store itself refuses): refused where it is
    // read, naming the index, the day and the fixing, under every anchor, not reported as a NaN value or a failed
    // search.
    using instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
    // The coupon added here started before the reference date and is paid after it, so it counts
    // in the price and needs the stored fixing of 2024-07-02.
    auto trade = five_year_bond(BondPricingAnchor::z_spread(0.0));
    trade.bond.leg.cashflows.push_back(
        FloatingRateCoupon<Dual>(MarketIndex::SOFR, D("2024-07-02"), D("2025-07-02"), D("2025-07-02"), 1e6, Dual::constant(0.0)));
    Provider provider = usd_market();
    provider.fixings[MarketIndex::SOFR][D("2024-07-02")] = std::nan("");
    const std::string refused =
        "trade BOND, floating coupon accruing from 2024-07-02 to 2025-07-02: Invalid value error: the stored SOFR "
        "fixing for 2024-07-02 is NaN, which no rate can be: over its day it grows a unit to NaN; correct it in the "
        "fixing store (FixingStore.add)";
    EXPECT_EQ(error_text(evaluate_bond(BondPricer(policy()), trade, {Request::value()}, provider)), refused);
    // With a usable fixing the same trade prices, so the refusal above came from the NaN alone.
    provider.fixings[MarketIndex::SOFR][D("2024-07-02")] = 0.04;
    auto ok = evaluate_bond(BondPricer(policy()), trade, {Request::value(), Request::cashflows()}, provider);
    ASSERT_TRUE(ok.ok()) << ok.error().to_string();
    EXPECT_EQ(ok->cashflows->fixing().back(), std::optional<double>(0.04));
    provider.fixings[MarketIndex::SOFR][D("2024-07-02")] = std::nan("");
    // A dirty price has to be turned into a spread by a search. Getting the same text shows that
    // the fixing is refused before the search can fail on NaN values.
    trade.pricing_anchor = BondPricingAnchor::dirty_price(100.0);
    auto r = evaluate_bond(BondPricer(policy()), trade, {Request::value()}, provider);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), refused);
}

TEST(BondFrame, UnanchoredFixingsAreProjectedNeverReadAndAnAccruingCouponIsRefused) {
    using instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
    auto coupon = [](const char* start, const char* end) {
        return FloatingRateCoupon<Dual>(MarketIndex::SOFR, D(start), D(end), D(end), 1e6, Dual::constant(0.0));
    };
    auto fixed_only = five_year_bond(BondPricingAnchor::z_spread(0.0));
    // A coupon paid half a year ago and one starting in half a year.
    auto trade = fixed_only;
    trade.bond.leg.cashflows.push_back(coupon("2024-01-02", "2024-07-02"));
    trade.bond.leg.cashflows.push_back(coupon("2025-07-02", "2026-07-02"));
    Provider anchored = usd_market();
    anchored.fixings[MarketIndex::SOFR][D("2024-01-02")] = 0.05;
    // Copied after the fixing is stored, so both markets are the same except for the flag, and the
    // unanchored one holds a fixing that it must not use.
    Provider unanchored = anchored;
    unanchored.anchored = false;
    const std::vector<Request> requests = {Request::value(), Request::cashflows()};
    auto with = evaluate_bond(BondPricer(policy()), trade, requests, anchored);
    auto without = evaluate_bond(BondPricer(policy()), trade, requests, unanchored);
    // The bond without floating coupons is the baseline; subtracting it below leaves the value of
    // the later coupon.
    auto plain = evaluate_bond(BondPricer(policy()), fixed_only, {Request::value()}, unanchored);
    ASSERT_TRUE(with.ok() && without.ok() && plain.ok()) << error_text(without);
    // Nothing asked for, the paid coupon listed without its fixing, the value kept to the bit.
    EXPECT_FALSE(unanchored.last->fixings && !unanchored.last->fixings->empty());
    const auto& read = with->cashflows->fixing();
    const auto& unread = without->cashflows->fixing();
    ASSERT_EQ(read.size(), unread.size());
    // Counts the rows that show the stored 0.05. There the unanchored table has NaN, present but
    // unknown; in the other rows the two tables must agree, including the projected fixing of the
    // later coupon.
    int paid = 0;
    for (std::size_t i = 0; i < read.size(); ++i) {
        if (read[i] == std::optional<double>(0.05)) {
            ++paid;
            EXPECT_TRUE(unread[i] && std::isnan(*unread[i]));
        } else {
            EXPECT_EQ(read[i], unread[i]) << i;
        }
    }
    // Without this count the loop would pass even if no row showed the stored fixing.
    EXPECT_EQ(paid, 1);
    EXPECT_EQ(*without->price, *with->price);
    // The later coupon is the flat 4% curve's simple forward over its 365 days (Actual/360), discounted.
    const double forward = (std::exp(0.04) - 1.0) * 360.0 / 365.0;
    // The accrual 365/360 cancels the 360/365 in the forward, so the coupon pays 1e6 × (exp(0.04)
    // − 1) ≈ 40,811. It is paid 546 days after kRef, and exp(-0.04 × 546/365) ≈ 0.9419 brings it
    // to about 38,440.
    const double later = 1e6 * forward * 365.0 / 360.0 * std::exp(-0.04 * (D("2026-07-02") - kRef) / 365.0);
    EXPECT_NEAR((*without->price - *plain->price) / later, 1.0, 1e-12);

    // A coupon accruing over the reference date cannot be projected: refused naming the trade, in the swap's words.
    trade.bond.leg.cashflows.push_back(coupon("2024-07-02", "2025-07-02"));
    EXPECT_EQ(error_text(evaluate_bond(BondPricer(policy()), trade, {Request::value()}, unanchored)),
              "Invalid value error: trade BOND: the floating coupon accruing from 2024-07-02 to 2025-07-02 started "
              "before the curve's reference date 2025-01-02, so its rate cannot be projected; store its fixings and "
              "value with anchor_fixings=True");
    // The anchored market needs the fixing for the coupon's start date; with 0.045 stored, the
    // same trade prices.
    anchored.fixings[MarketIndex::SOFR][D("2024-07-02")] = 0.045;
    EXPECT_TRUE(evaluate_bond(BondPricer(policy()), trade, {Request::value()}, anchored).ok());
}

}  // namespace

namespace {

TEST(BondFrame, ZeroPriceDurationAndRecordingOffAfterFailure) {
    using instruments::cashflows::cashflowtype::Redemption;
    using instruments::cashflows::fixedratecoupon::FixedRateCoupon;
    using rates::compounding::Compounding;
    // A coupon of −128 paid with the principal of 128: the bond is worth exactly nothing (a power of two, so
    // the fused sums cancel without a rounding residue).
    const rates::interestrate::InterestRate<Dual> minus_one{
        Dual::constant(-1.0), {DayCounter::Actual365, Compounding::Compounded, time::enums::Frequency::Annual}};
    // Both flows fall on the same date, so one discount factor applies to both. The rate of −1
    // compounded over 365/365 of a year gives (1 − 1)^1 − 1 = −1, which makes the coupon −128 and
    // cancels the principal.
    auto trade = five_year_bond(BondPricingAnchor::z_spread(0.0));
    trade.bond.leg.rate = minus_one;
    trade.bond.leg.cashflows = {FixedRateCoupon<Dual>(minus_one, 128.0, kRef, D("2026-01-02"), D("2026-01-02")),
                                Redemption<Dual>{Dual::constant(128.0), D("2026-01-02")}};
    auto provider = usd_market();
    auto r = evaluate_bond(BondPricer(policy()), trade, {Request::value(), Request::modified_duration()}, provider);
    // The duration divides by the price, so a price of 0 must end in an error and not in infinity
    // or NaN.
    EXPECT_EQ(error_text(r), "Invalid value error: Cannot compute duration for a zero bond price");

    // The conversion into the base currency fails inside the recorded valuation: recording is off after it.
    Provider foreign;
    // This provider has a EUR curve but no FX store, and its base currency is USD: the bond can be
    // discounted but not converted.
    foreign.curves.push_back(flat_curve(MarketIndex::ESTR, 0.03, "DiscountFactor_EUR_ESTR_"));
    auto eur = five_year_bond(BondPricingAnchor::z_spread(0.0), Currency::EUR);
    auto failed = evaluate_bond(BondPricer(policy(MarketIndex::ESTR, Currency::EUR)), eur, {Request::value()}, foreign);
    ASSERT_FALSE(failed.ok());
    // Recording left on would carry over into whatever uses the tape next, so a valuation that
    // ends in an error has to switch it off too.
    EXPECT_FALSE(ad::tape::is_recording());
}

}  // namespace
