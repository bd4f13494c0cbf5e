// FX forwards and European FX options under a USD collateral agreement.
#include <gtest/gtest.h>

#include "fx_equity_market.hpp"
#include "pricers/fx/fxeuropeanoptionpricer.hpp"
#include "pricers/fx/fxforwardpricer.hpp"

namespace fx_test {

namespace {

using namespace marivel;
using namespace marivel::testing::pricers;
using core::request::Request;
using core::trade::Side;
using instruments::fx::fxeuropeanoption::FxEuropeanOption;
using instruments::fx::fxeuropeanoption::FxEuropeanOptionTrade;
using instruments::fx::fxforward::FxForward;
using instruments::fx::fxforward::FxForwardTrade;
using pricers::fx::fxeuropeanoptionpricer::FxEuropeanOptionPricer;
using pricers::fx::fxforwardpricer::FxForwardPricer;
using volatility::volatilityindexing::Strike;

// The trades' own orientation, USD per EUR, under which the standard market stores its surface.
const MarketIndex kPair = MarketIndex::fx_pair({Currency::EUR, Currency::USD});
// The same pair quoted as EUR per USD. A strike K on the pair corresponds to 1/K here.
const MarketIndex kReversed = MarketIndex::fx_pair({Currency::USD, Currency::EUR});

// One perturbation of the FX market: h acts on the named curve at the given pillar, and the
// remaining shifts are added to the two rates and the surface. An empty curve name bumps neither
// curve.
struct Bump {
    std::string curve;  // "SOFR", "EUR" or ""
    int pillar = -1;
    double h = 0.0;
    double eurusd = 0.0;
    double gbpusd = 0.0;
    double vol = 0.0;
};

// Builds a new market per call, with USD at 4% and the EUR collateral curve at 2%, so the forward
// lies above the spot. The flag puts both at 4%, which removes the carry.
Provider fx_market(const Bump& b = {}, bool eur_equal_to_usd = false) {
    Provider p;
    p.data.base_currency = Currency::USD;
    p.data.elements.discount_curves.insert_or_assign(
        MarketIndex::SOFR, flat_curve(MarketIndex::SOFR, 0.04, "SOFR", kRef, b.curve == "SOFR" ? b.pillar : -1, b.h));
    p.data.elements.discount_curves.insert_or_assign(
        kEurUsdColl, flat_curve(kEurUsdColl, eur_equal_to_usd ? 0.04 : 0.02, "EUR", kRef,
                                b.curve == "EUR" ? b.pillar : -1, b.h));
    p.data.fx = fx_store(1.1 + b.eurusd, 1.25 + b.gbpusd);
    // The volatility falls from 0.12 at 0.9 to 0.08 at 1.3, so 1.1 reads 0.10, halfway. Outside
    // the nodes the end value holds, as the error text for a strike of -1 shows further down.
    p.data.elements.volatility_surfaces.insert_or_assign(
        kPair, smile_surface(kPair, {0.9, 1.3}, {0.12, 0.08}, "VOL", b.vol));
    return p;
}

// The policy is what selects the two discount curves. Without it the pricer cannot even build its
// market-data request, as a later test checks.
FxForwardPricer fwd_pricer() {
    FxForwardPricer p;
    p.set_discount_policy(usd_csa());
    return p;
}

// The contracted price is optional because its absence has a meaning of its own in these tests:
// the trade is then valued as the bare base-currency amount. Delivery is 546 days after the
// evaluation date, between the 1Y and 2Y pillars.
FxForwardTrade forward(std::optional<double> price, Side side = Side::LongReceive, double notional = 1e6) {
    FxForward f;
    f.identifier_ = "FWD";
    f.forward_price = price;
    f.delivery_date = D("2026-07-02");
    f.base_currency = Currency::EUR;
    f.quote_currency = Currency::USD;
    return FxForwardTrade{f, notional, kRef, side};
}

TEST(FxForward, FairRateIsCoveredParityAndReprices) {
    const auto pricer = fwd_pricer();
    const auto market = fx_market();
    const Date t = D("2026-07-02");
    // Covered parity: the spot times the EUR factor over the USD factor. With rates of 2% and 4%
    // over 546 days this is 1.1 x e^(0.02 x 546/365), about 1.1334.
    const double expected = 1.1 * df(market, kEurUsdColl, t) / df(market, MarketIndex::SOFR, t);
    auto r = pricer.evaluate(forward(1.0), {Request::fair_rate(0)}, market);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_NEAR(*r->fair_rate, expected, 1e-14);
    // The result carries what was requested: a fair-rate request alone leaves the price empty.
    EXPECT_FALSE(r->price);
    // At the fair rate the forward is worth nothing, either side, any notional.
    for (Side s : {Side::LongReceive, Side::PayShort}) {
        // The trade is struck at the rate just computed and its notional raised to 3e7, which
        // would magnify any mismatch between the fair-rate and value paths.
        auto v = pricer.evaluate(forward(*r->fair_rate, s, 3e7), {Request::value(), Request::fair_rate(0)}, market);
        ASSERT_TRUE(v.ok());
        EXPECT_NEAR(*v->price, 0.0, 1e-7);
        // The fair rate depends on the market and the delivery date alone, so a new strike, side
        // and notional must return the identical number.
        EXPECT_EQ(*v->fair_rate, *r->fair_rate);
    }
    // Equal curves: the forward rate is the spot.
    auto equal = pricer.evaluate(forward(1.0), {Request::fair_rate(0)}, fx_market({}, true));
    ASSERT_TRUE(equal.ok());
    EXPECT_NEAR(*equal->fair_rate, 1.1, 1e-14);
}

TEST(FxForward, SidesAndTheForwardWithoutPrice) {
    const auto pricer = fwd_pricer();
    const auto market = fx_market();
    const Date t = D("2026-07-02");
    const double dq = df(market, MarketIndex::SOFR, t), db = df(market, kEurUsdColl, t);
    const double fwd = 1.1 * db / dq;
    auto value = [&](const FxForwardTrade& tr) { return *pricer.evaluate(tr, {Request::value()}, market)->price; };
    // Worked: (1.1334 - 1.05) x 0.9419 x 1e6, about 78,560 USD. The payoff is discounted on the
    // USD curve, after the EUR curve has entered through the forward.
    EXPECT_NEAR(value(forward(1.05)), 1e6 * (fwd - 1.05) * dq, 1e-6);
    EXPECT_EQ(value(forward(1.05, Side::PayShort)), -value(forward(1.05)));
    // Without a contracted rate: N S DF_b, whatever the side.
    EXPECT_NEAR(value(forward(std::nullopt)), 1e6 * 1.1 * db, 1e-6);
    // About 1.0676 million on both sides. Unlike the contracted forward above, the sign does not
    // flip here, so a common sign factor for both cases would break this.
    EXPECT_EQ(value(forward(std::nullopt, Side::PayShort)), value(forward(std::nullopt)));
    // Non-deliverable terms and points change nothing.
    auto ndf = forward(1.05);
    // With a contracted price present the points are left out of the value. Alone, as in the next
    // case, they lead to an error instead.
    ndf.instrument.forward_points = 12.0;
    ndf.instrument.non_deliverable = instruments::fx::fxforward::NonDeliverable{Currency::GBP, D("2026-06-30")};
    EXPECT_EQ(value(ndf), value(forward(1.05)));
    // Points alone fix no contracted rate: refused, naming the trade and the term it needs; the fair rate stays.
    auto points = forward(std::nullopt);
    points.instrument.forward_points = 0.02;
    auto refused = pricer.evaluate(points, {Request::value()}, market);
    ASSERT_FALSE(refused.ok());
    // The error is checked by its code and two substrings, the trade identifier and the missing
    // field, so the rest of the wording may change freely.
    EXPECT_EQ(refused.error().kind().code, "missing_value");
    EXPECT_NE(refused.error().to_string().find("trade FWD"), std::string::npos) << error_text(refused);
    EXPECT_NE(refused.error().to_string().find("forward_price"), std::string::npos) << error_text(refused);
    // The same trade that cannot be valued still has a fair rate, because parity needs no
    // contracted price.
    auto fair = pricer.evaluate(points, {Request::fair_rate(0)}, market);
    ASSERT_TRUE(fair.ok()) << error_text(fair);
    EXPECT_NEAR(*fair->fair_rate, fwd, 1e-14);
}

TEST(FxForward, ConvertedIntoTheContextCurrencyButNotTheFairRate) {
    const auto pricer = fwd_pricer();
    auto usd = fx_market();
    auto gbp = usd;
    // The sole difference between the two markets is the reporting currency, so any change in the
    // results comes from the conversion.
    gbp.data.base_currency = Currency::GBP;
    auto in_usd = pricer.evaluate(forward(1.05), {Request::value(), Request::fair_rate(0)}, usd);
    auto in_gbp = pricer.evaluate(forward(1.05), {Request::value(), Request::fair_rate(0), Request::sensitivities()}, gbp);
    ASSERT_TRUE(in_usd.ok() && in_gbp.ok()) << error_text(in_gbp);
    // The value arises in USD and is divided by the 1.25 USD per GBP.
    EXPECT_NEAR(*in_gbp->price, *in_usd->price / 1.25, 1e-8);
    // The fair rate is a quote in USD per EUR, not an amount of money, so the reporting currency
    // must not touch it.
    EXPECT_EQ(*in_gbp->fair_rate, *in_usd->fair_rate);
    // The conversion rate now carries exposure: d(V_usd / g)/dg = -V_gbp / g.
    EXPECT_NEAR(exposure(*in_gbp->sensitivities, "GBP/USD"), -*in_gbp->price / 1.25, 1e-6);
}

TEST(FxForward, SensitivityReportOrderAndCentralDifferences) {
    const auto pricer = fwd_pricer();
    auto r = pricer.evaluate(forward(1.05), {Request::sensitivities(), Request::value()}, fx_market());
    ASSERT_TRUE(r.ok()) << error_text(r);
    const auto& keys = r->sensitivities->instrument_keys;
    // 32 pillars for each of the two curves, then the two stored rates. The positions asserted
    // below follow from this: curves at 0 and 32, rates at 64 and 65.
    ASSERT_EQ(keys.size(), 32u + 32u + 2u);
    EXPECT_EQ(keys.front(), "EUR 0Y");  // the base currency's curve first
    EXPECT_EQ(keys[32], "SOFR 0Y");
    EXPECT_EQ(keys[64], "EUR/USD");
    EXPECT_EQ(keys[65], "GBP/USD");
    EXPECT_EQ(r->sensitivities->exposure[65], 0.0);  // stored but unused
    // The order of the requests must not matter. Prices and exposures are compared exactly, so
    // computing one cannot disturb the other.
    auto swapped = pricer.evaluate(forward(1.05), {Request::value(), Request::sensitivities()}, fx_market());
    EXPECT_EQ(swapped->sensitivities->exposure, r->sensitivities->exposure);
    EXPECT_EQ(swapped->price, r->price);

    // The base bump decides what h moves: the named curve's pillar if there is a name, otherwise
    // the EUR/USD rate. Each call works on a copy, so one step leaves nothing behind for the next.
    auto bumped = [&](Bump b) {
        return [&pricer, b](double h) mutable {
            Bump c = b;
            if (!c.curve.empty()) c.h = h;
            else c.eurusd = h;
            return *pricer.evaluate(forward(1.05), {Request::value()}, fx_market(c))->price;
        };
    };
    const auto& s = *r->sensitivities;
    // Delivery is about 1.5 years out, so the 2Y pillar takes part in the interpolated rate on
    // both curves.
    EXPECT_NEAR(exposure(s, "EUR 2Y"), central(bumped({"EUR", 2}), 1e-6), 1e-3);
    EXPECT_NEAR(exposure(s, "SOFR 2Y"), central(bumped({"SOFR", 2}), 1e-6), 1e-3);
    EXPECT_NEAR(exposure(s, "EUR/USD"), central(bumped({}), 1e-6), 1e-3);
    // Keeps the spot check from passing with an exposure and a difference that are both zero.
    EXPECT_NE(exposure(s, "EUR/USD"), 0.0);
}

// Covers refusals at different stages: the requests themselves, the policy, then missing curves
// and rates. The expected error depends on which check runs first.
TEST(FxForward, TargetsPolicyAndMissingData) {
    const auto pricer = fwd_pricer();
    Provider market = fx_market();
    EXPECT_EQ(error_text(pricer.evaluate(forward(1.0), {Request::fair_rate(1)}, market)),
              invalid("Fair-rate target must be zero for this product"));
    // Drops whatever the previous evaluation recorded, so the emptiness check below speaks for the
    // duplicate request alone. Duplicates are thus refused before any data is asked for.
    market.seen.clear();
    EXPECT_EQ(error_text(pricer.evaluate(forward(1.0), {Request::fair_rate(0), Request::fair_rate(0)}, market)),
              invalid("Request one fair-rate target per evaluation"));
    EXPECT_TRUE(market.seen.empty());
    // Without a policy the pricer has no way to name its curves, so evaluate() stops at the
    // market-data request.
    EXPECT_EQ(error_text(FxForwardPricer().evaluate(forward(1.0), {Request::value()}, market)),
              invalid("Missing market-data request for FX forward"));
    // An empty state passed straight to handle_value goes round evaluate() and its request step.
    // The pricing step has its own policy check, and it reports before the lack of curves can
    // matter.
    pricers::fx::fxforwardpricer::FxForwardState bare;
    EXPECT_EQ(error_text(FxForwardPricer().handle_value(forward(1.0), bare)),
              invalid("Discount policy required for FX forward pricing"));
    // Passed-over kinds leave only date and identifier.
    auto others = pricer.evaluate(forward(1.0),
                                  {Request::yield_to_maturity(), Request::cashflows(), Request::oas()}, market);
    // Kinds that the FX forward does not price are passed over with success, whereas the equity
    // forward returns an error for Cashflows.
    ASSERT_TRUE(others.ok());
    EXPECT_FALSE(others->price || others->fair_rate || others->sensitivities || others->cashflows);
    EXPECT_EQ(others->identifier, "FWD");
    // The request: both curves, then the pair's rate and the quote currency.
    auto req = pricer.market_data_request(forward(1.0));
    ASSERT_TRUE(req);
    ASSERT_EQ(req->constructed_elements->size(), 2u);
    // The base currency's curve comes before the quote currency's, the same order in which the
    // sensitivity report lists them.
    EXPECT_EQ((*req->constructed_elements)[0].market_index, kEurUsdColl);
    EXPECT_EQ((*req->constructed_elements)[1].market_index, MarketIndex::SOFR);
    ASSERT_EQ(req->fx->size(), 2u);
    EXPECT_EQ((*req->fx)[0].quote, Currency::USD);
    // A well-formed trade with no curves at all: the failure must come back as an error that
    // mentions the index, not as a price.
    Provider no_curve = market;
    no_curve.data.elements.discount_curves = {};
    EXPECT_NE(error_text(pricer.evaluate(forward(1.0), {Request::value()}, no_curve)).find("Curve for index"),
              std::string::npos);
    Provider no_fx = market;
    // Removes the whole store rather than one rate, so the error is about the store and not about
    // a pair.
    no_fx.data.fx.reset();
    EXPECT_EQ(error_text(pricer.evaluate(forward(1.0), {Request::value()}, no_fx)), not_found("FxStore not available."));
}

FxEuropeanOptionPricer opt_pricer() {
    FxEuropeanOptionPricer p;
    p.set_discount_policy(usd_csa());
    return p;
}

FxEuropeanOptionTrade option(Strike k, bool call = true, Side side = Side::LongReceive, Date expiry = D("2026-01-02")) {
    FxEuropeanOption o;
    o.identifier_ = "OPT";
    o.strike = k;
    o.market_index = kPair;
    o.expiry_date = expiry;
    o.option_type = call ? instruments::optiontype::OptionType::Call : instruments::optiontype::OptionType::Put;
    o.day_counter = time::daycounter::DayCounter::Actual365;
    o.base_currency = Currency::EUR;
    o.quote_currency = Currency::USD;
    return FxEuropeanOptionTrade{o, 1e6, kRef, side};
}

// A failure is recorded and returned as NaN, so comparisons on the result fail instead of an empty
// result being dereferenced.
double price(const FxEuropeanOptionPricer& p, const FxEuropeanOptionTrade& t, const Provider& m) {
    auto r = p.evaluate(t, {Request::value()}, m);
    EXPECT_TRUE(r.ok()) << error_text(r);
    return r.ok() ? *r->price : std::nan("");
}

TEST(FxOption, BlackOnTheForwardWithParityAndSides) {
    const auto pricer = opt_pricer();
    const auto market = fx_market();
    const Date t = D("2026-01-02");
    const double dq = df(market, MarketIndex::SOFR, t), fwd = 1.1 * df(market, kEurUsdColl, t) / dq;
    const double call = price(pricer, option(Strike::absolute(1.1)), market);
    const double put = price(pricer, option(Strike::absolute(1.1), false), market);
    // The volatility cancels in call minus put: 1e6 x 0.9608 x (1.12222 - 1.1), about 21,350. This
    // checks forward and discounting apart from the smile.
    EXPECT_NEAR(call - put, 1e6 * dq * (fwd - 1.1), 1e-6);
    // sigma interpolated on the smile at K = 1.1, T from the trade date.
    auto sigma = market.data.elements.volatility_surfaces.find(kPair)->second.surface()->volatility_from_date(t, 1.1);
    EXPECT_NEAR(call, 1e6 * dq * black(true, fwd, 1.1, sigma->value(), 1.0), 1e-6);
    EXPECT_EQ(price(pricer, option(Strike::absolute(1.1), true, Side::PayShort), market), -call);
    // ATM is the forward; a relative strike is additive.
    EXPECT_EQ(price(pricer, option(Strike::atm()), market), price(pricer, option(Strike::relative(0.0)), market));
    const double rel = price(pricer, option(Strike::relative(0.01)), market);
    // The smile must be read at the resolved strike, forward plus 0.01, about 1.1322. Reading it
    // at the forward would give a slightly higher volatility.
    auto sig_rel = market.data.elements.volatility_surfaces.find(kPair)->second.surface()->volatility_from_date(t, fwd + 0.01);
    EXPECT_NEAR(rel, 1e6 * dq * black(true, fwd, fwd + 0.01, sig_rel->value(), 1.0), 1e-6);
}

TEST(FxOption, ReversedSurfaceIsReadAtTheInverseStrike) {
    const auto pricer = opt_pricer();
    Provider reversed = fx_market();
    // Clears the surface under the pair's own orientation, so that the lookup has to use the
    // reversed one.
    reversed.data.elements.volatility_surfaces = {};
    reversed.data.elements.volatility_surfaces.insert_or_assign(
        kReversed, smile_surface(kReversed, {0.7, 1.0}, {0.09, 0.15}, "REV"));
    const Date t = D("2026-01-02");
    const double dq = df(reversed, MarketIndex::SOFR, t), fwd = 1.1 * df(reversed, kEurUsdColl, t) / dq;
    double at_inverse = 0.0, at_strike = 0.0;
    {
        auto surf = reversed.data.elements.volatility_surfaces.find(kReversed)->second.surface();
        // 1/1.2 = 0.8333 lies 0.444 of the way from 0.7 to 1.0, giving 0.09 + 0.444 x 0.06, about
        // 0.1167. Read directly at 1.2, beyond the last node, the surface would give 0.15.
        at_inverse = surf->volatility_from_date(t, 1.0 / 1.2)->value();
        at_strike = surf->volatility_from_date(t, 1.2)->value();
    }
    // If the two readings agreed, the price below could not tell whether the strike had been
    // inverted.
    ASSERT_NE(at_inverse, at_strike);
    // Inversion concerns the lookup alone: the forward and the strike stay in USD per EUR and the
    // volatility is used as read.
    EXPECT_NEAR(price(pricer, option(Strike::absolute(1.2)), reversed),
                1e6 * dq * black(true, fwd, 1.2, at_inverse, 1.0), 1e-6);
    // Both orientations present: the pair's own surface wins.
    Provider both = fx_market();
    both.data.elements.volatility_surfaces.insert_or_assign(kReversed, reversed.data.elements.volatility_surfaces.find(kReversed)->second);
    EXPECT_EQ(price(pricer, option(Strike::absolute(1.2)), both), price(pricer, option(Strike::absolute(1.2)), fx_market()));
    // With neither orientation stored the lookup fails, and the error names the pair as the trade
    // quotes it.
    Provider none = fx_market();
    none.data.elements.volatility_surfaces = {};
    EXPECT_EQ(error_text(pricer.evaluate(option(Strike::atm()), {Request::value()}, none)),
              not_found("Volatility surface for FX pair EURUSD"));
}

TEST(FxOption, ErrorsAndPassedOverKinds) {
    const auto pricer = opt_pricer();
    const auto market = fx_market();
    // One day before the trade date is the nearest expiry that must be refused. The next check
    // shows that expiry on the trade date itself is accepted.
    EXPECT_EQ(error_text(pricer.evaluate(option(Strike::atm(), true, Side::LongReceive, kRef - 1), {Request::value()}, market)),
              "trade OPT: the FX option EUR/USD expires on 2025-01-01, before its trade date 2025-01-02; book it on or "
              "before its expiry: " + invalid("time to expiry must be positive"));
    // Booked and valued on its expiry date: the payoff on the spot, 1e6 x (1.1 - 1.0), whatever the volatility.
    EXPECT_NEAR(price(pricer, option(Strike::absolute(1.0), true, Side::LongReceive, kRef), market), 1e5, 1e-8);
    // The put at the same strike is out of the money by 0.1 and must be exactly zero, not a tiny
    // remainder from dividing by a zero time.
    EXPECT_EQ(price(pricer, option(Strike::absolute(1.0), false, Side::LongReceive, kRef), market), 0.0);
    // The message quotes the forward 1.1 x e^0.02 and the volatility at the lowest node, so the
    // strike is refused after both have been found. New market rates would change this text.
    EXPECT_EQ(error_text(pricer.evaluate(option(Strike::absolute(-1.0)), {Request::value()}, market)),
              "trade OPT, FX option EUR/USD expiring on 2026-01-02: strike -1.0, forward 1.1222214740294316, "
              "volatility 0.12: " + invalid("strike must be positive"));
    // The currencies are still valid here; the index is not a currency pair, and that alone must
    // be refused.
    auto bad = option(Strike::atm());
    bad.instrument.market_index = MarketIndex::SOFR;
    EXPECT_EQ(error_text(pricer.evaluate(bad, {Request::value()}, market)),
              invalid("Invalid Market Index for FXEuropeanOption"));
    EXPECT_EQ(error_text(FxEuropeanOptionPricer().evaluate(option(Strike::atm()), {Request::value()}, market)),
              invalid("Missing market-data request for FX option"));
    // No validation: two fair rates pass, like every kind but Value and Sensitivities.
    auto others = pricer.evaluate(option(Strike::atm()), {Request::fair_rate(0), Request::fair_rate(1), Request::cashflows()}, market);
    ASSERT_TRUE(others.ok()) << error_text(others);
    EXPECT_FALSE(others->price || others->fair_rate || others->cashflows);
    // The normal surface overwrites the lognormal one under the pair. The check looks for the word
    // Normal, leaving the rest of the wording open.
    Provider normal = fx_market();
    normal.data.elements.volatility_surfaces.insert_or_assign(
        kPair, flat_surface(kPair, 0.01, volatility::volatilityindexing::VolatilityType::Normal));
    EXPECT_NE(error_text(pricer.evaluate(option(Strike::atm()), {Request::value()}, normal)).find("Normal"),
              std::string::npos);
}

TEST(FxOption, SensitivitiesAgainstCentralDifferences) {
    const auto pricer = opt_pricer();
    auto r = pricer.evaluate(option(Strike::absolute(1.12)), {Request::value(), Request::sensitivities()}, fx_market());
    ASSERT_TRUE(r.ok()) << error_text(r);
    const auto& s = *r->sensitivities;
    // Curves first, base currency before quote, then the volatility nodes from position 64, and
    // the FX rates last.
    EXPECT_EQ(s.instrument_keys.front(), "EUR 0Y");
    EXPECT_EQ(s.instrument_keys[32], "SOFR 0Y");
    EXPECT_EQ(s.instrument_keys[64].substr(0, 3), "VOL");
    EXPECT_EQ(s.instrument_keys.back(), "GBP/USD");
    // Here b says which input h replaces: the named curve's pillar, else the surface if vol is
    // non-zero, else the EUR/USD rate.
    auto f = [&](Bump b) {
        return [&pricer, b](double h) {
            Bump c = b;
            if (!c.curve.empty()) c.h = h;
            else if (b.vol != 0.0) c.vol = h;
            else c.eurusd = h;
            return price(pricer, option(Strike::absolute(1.12)), fx_market(c));
        };
    };
    EXPECT_NEAR(exposure(s, "EUR 1Y"), central(f({"EUR", 1}), 1e-6), 1e-2);
    EXPECT_NEAR(exposure(s, "SOFR 1Y"), central(f({"SOFR", 1}), 1e-6), 1e-2);
    EXPECT_NEAR(exposure(s, "EUR/USD"), central(f({}), 1e-6), 1e-2);
    // A parallel shift of the surface moves all its nodes at once, so the matching analytic figure
    // is the sum of the VOL exposures.
    double vega = 0.0;
    for (std::size_t i = 0; i < s.instrument_keys.size(); ++i)
        if (s.instrument_keys[i].rfind("VOL", 0) == 0) vega += s.exposure[i];
    Bump v;
    // The 1.0 is a marker that makes f vary the volatility. It is overwritten by the step before
    // the market is built, so its size has no effect.
    v.vol = 1.0;
    EXPECT_NEAR(vega, central(f(v), 1e-6), 1e-2);
    // Guards against a sum over no keys, which would be zero and could match a difference of zero.
    EXPECT_GT(vega, 0.0);
}

}  // namespace

}  // namespace fx_test
