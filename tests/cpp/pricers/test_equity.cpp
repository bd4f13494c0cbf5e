// Equity forwards and Black European equity options.
#include <gtest/gtest.h>

#include "fx_equity_market.hpp"
#include "pricers/equity/blackeuropeanoptionpricer.hpp"
#include "pricers/equity/equityforwardpricer.hpp"

namespace equity_test {

namespace {

using namespace marivel;
using namespace marivel::testing::pricers;
using core::request::Request;
using core::trade::Side;
using instruments::equity::equityeuropeanoption::EquityEuropeanOption;
using instruments::equity::equityeuropeanoption::EquityEuropeanOptionTrade;
using instruments::equity::equityforward::EquityForward;
using instruments::equity::equityforward::EquityForwardTrade;
using pricers::equity::blackeuropeanoptionpricer::BlackEuropeanOptionPricer;
using pricers::equity::equityforwardpricer::EquityForwardPricer;
using volatility::volatilityindexing::Strike;

// One index keys the equity's discount curve, dividend curve, volatility surface and fixings, so a
// lookup under any other index finds none of them.
const MarketIndex kAcme = MarketIndex::equity("ACME");
// A month before the evaluation date 2025-01-02. Its fixing (95) differs from that day's (100), so
// a pricer that read the spot on the trade date would give a visibly different price.
const Date kTrade = D("2024-12-02");

// One perturbation of the test market. Curve, pillar and h work together: h takes effect on the
// curve whose label matches, at that pillar. The other three fields are absolute shifts added to
// the spot, the surface and the EUR/USD rate, and the default object leaves the market as it is.
struct Bump {
    // The label "EURC" is matched as well, for the EUR collateral curve. A label that matches none
    // leaves all the curves unbumped.
    std::string curve;  // "ACME", "SOFR", "DIV"
    int pillar = -1;
    double h = 0.0;
    double spot = 0.0;
    double vol = 0.0;
    double eurusd = 0.0;
};

// Builds a new market per call, so a bumped copy shares nothing with the base case. The rates are
// flat but different (equity 5%, SOFR 4%, dividends 2%, EUR collateral 2%), so carrying on one
// curve and discounting on another shows up in the numbers.
Provider equity_market(const Bump& b = {}, bool dividends = true) {
    Provider p;
    p.data.base_currency = Currency::USD;
    // The size b.h is handed to all four curves, and the pillar alone selects the bumped one: -1
    // stands for no pillar, so a curve that is not named has to get it.
    auto pillar = [&](const char* c) { return b.curve == c ? b.pillar : -1; };
    p.data.elements.discount_curves.insert_or_assign(kAcme, flat_curve(kAcme, 0.05, "ACME", kRef, pillar("ACME"), b.h));
    p.data.elements.discount_curves.insert_or_assign(
        MarketIndex::SOFR, flat_curve(MarketIndex::SOFR, 0.04, "SOFR", kRef, pillar("SOFR"), b.h));
    // With dividends off the store has no entry for the equity at all, rather than a flat zero
    // curve. That is the case in which the pricers must take Q = 1.
    if (dividends)
        p.data.elements.dividend_curves.insert_or_assign(
            kAcme, core::elements::curveelement::DividendCurveElement(kAcme, bare_curve(0.02, "DIV", pillar("DIV"), b.h)));
    // Volatility falls with the strike level: 0.30 at 0, 0.25 at 5 and 0.20 at 100. The expected
    // values and the error text below depend on these nodes; b.vol moves the surface as a whole.
    p.data.elements.volatility_surfaces.insert_or_assign(
        kAcme, smile_surface(kAcme, {0.0, 5.0, 100.0}, {0.30, 0.25, 0.20}, "EQV", b.vol));
    p.data.elements.discount_curves.insert_or_assign(
        kEurUsdColl, flat_curve(kEurUsdColl, 0.02, "EURC", kRef, pillar("EURC"), b.h));
    // The spot bump goes to this fixing and to the trade date's alike, so a spot derivative does
    // not depend on which of the two is read. The June fixing stays at 101.
    p.data.fixings[kAcme][kRef] = 100.0 + b.spot;
    // Read when a test moves the evaluation date to 2025-06-02. It differs from 100 so that a spot
    // left over from January is noticed.
    p.data.fixings[kAcme][D("2025-06-02")] = 101.0;
    p.data.fixings[kAcme][kTrade] = 95.0 + b.spot;
    p.data.fx = fx_store(1.1 + b.eurusd);
    return p;
}

// The dividend discount factor Q(d) used in the expected forwards S Q / P. It dereferences the
// lookup unchecked, so the market must have been built with dividends.
double qf(const Provider& p, Date d) {
    return p.data.elements.dividend_curves.find(kAcme)->second.curve()->discount_factor(d)->value();
}

// The trade date is fixed at kTrade, before the evaluation date, so the forwards built here also
// test that the spot is not taken from the booking day. An EUR currency moves the discounting to
// the EUR collateral curve and adds a conversion into USD.
EquityForwardTrade eq_forward(double strike, Side side = Side::LongReceive, double notional = 1000.0,
                              Date delivery = D("2026-01-02"), Currency ccy = Currency::USD) {
    EquityForward f;
    f.identifier_ = "EQF";
    f.market_index = kAcme;
    f.strike = strike;
    f.delivery_date = delivery;
    f.currency_ = ccy;
    return EquityForwardTrade{f, notional, kTrade, side};
}

// With this policy the collateral curve discounts the payoff while the equity's own curve still
// carries the spot. A default-constructed pricer uses the equity curve for both.
EquityForwardPricer csa_forward_pricer() {
    EquityForwardPricer p;
    p.set_discount_policy(usd_csa());
    return p;
}

// Bad terms and bad requests must be refused before the provider is asked for anything, which the
// empty m.seen proves. The messages are compared in full, so a change of wording breaks these
// rows.
TEST(EquityForward, ChecksComeBeforeMarketData) {
    const auto pricer = csa_forward_pricer();
    const std::string bad_terms = invalid("Equity forward requires a finite strike and finite non-negative notional");
    struct Row {
        EquityForwardTrade trade;
        std::vector<Request> requests;
        std::string error;
    };
    // The order of the checks matters in the last row: the strike is infinite and the fair rate is
    // requested twice, and the error reported is the one about the requests. In the fourth row
    // delivery is one day before the reference date, the nearest date that must fail.
    const Row rows[] = {
        {eq_forward(100.0, Side::LongReceive, -1.0), {Request::value()}, bad_terms},
        {eq_forward(100.0, Side::LongReceive, std::nan("")), {Request::value()}, bad_terms},
        {eq_forward(INFINITY), {Request::value()}, bad_terms},
        {eq_forward(100.0, Side::LongReceive, 1.0, D("2025-01-01")), {Request::value()},
         "trade EQF: the equity forward on EQ:ACME delivered on 2025-01-01, before the reference date 2025-01-02; "
         "value it on a reference date up to its delivery, or leave it out: " +
             invalid("Equity forward delivery precedes the evaluation date")},
        {eq_forward(INFINITY), {Request::fair_rate(0), Request::fair_rate(0)},
         invalid("Request one fair-rate target per evaluation")},
    };
    for (const auto& r : rows) {
        // A new provider per row, so that m.seen can hold nothing from an earlier evaluation.
        Provider m = equity_market();
        EXPECT_EQ(error_text(pricer.evaluate(r.trade, r.requests, m)), r.error);
        EXPECT_TRUE(m.seen.empty()) << r.error;
    }
    // Minus zero and zero notionals are valued; the spot is asked on the evaluation date.
    Provider m = equity_market();
    // Minus zero is not less than zero, so it passes the non-negative check. The price may come
    // out as -0.0, which still compares equal to 0.0 below.
    auto zero = pricer.evaluate(eq_forward(100.0, Side::LongReceive, -0.0), {Request::value()}, m);
    ASSERT_TRUE(zero.ok()) << error_text(zero);
    EXPECT_EQ(*zero->price, 0.0);
    ASSERT_EQ(m.seen.size(), 1u);
    ASSERT_EQ(m.seen[0].fixings->size(), 1u);
    EXPECT_EQ((*m.seen[0].fixings)[0].date, kRef);
    // The dividend curve is asked for as optional, which lets a market without one be priced
    // instead of failing the whole request.
    EXPECT_EQ((*m.seen[0].constructed_elements)[1].kind,
              core::marketdatahandling::marketdatarequests::ConstructedElementRequest::Kind::OptionalDividendCurve);
}

// The forward is fair = S Q / P, about 100 x e^(0.05 - 0.02) = 103.05 for one year. A long
// position struck at 90 on 1000 shares is then worth 1000 x e^-0.04 x 13.05, about 12,534.
TEST(EquityForward, FairRateValueSidesAndDeliveryToday) {
    const auto pricer = csa_forward_pricer();
    const auto m = equity_market();
    const Date t = D("2026-01-02");
    const double fair = 100.0 * qf(m, t) / df(m, kAcme, t);
    auto r = pricer.evaluate(eq_forward(90.0), {Request::fair_rate(0), Request::value()}, m);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_NEAR(*r->fair_rate, fair, 1e-12);
    // Discounted on the collateral curve, carried on the equity's own.
    EXPECT_NEAR(*r->price, 1000.0 * df(m, MarketIndex::SOFR, t) * (fair - 90.0), 1e-8);
    // At the fair strike the bracket (fair - K) vanishes, so neither the side nor the odd notional
    // of 7 can move the price from zero.
    auto at_fair = pricer.evaluate(eq_forward(fair, Side::PayShort, 7.0), {Request::value()}, m);
    EXPECT_NEAR(*at_fair->price, 0.0, 1e-10);
    auto shorted = pricer.evaluate(eq_forward(90.0, Side::PayShort), {Request::value()}, m);
    // Compared exactly, not within a tolerance: the side must act as a pure sign on the same
    // computed number.
    EXPECT_EQ(*shorted->price, -*r->price);
    // Delivery on the evaluation date is still allowed. All the discount factors are 1 there,
    // which leaves the payoff 1000 x (100 - 90) = 10,000.
    auto today = pricer.evaluate(eq_forward(90.0, Side::LongReceive, 1000.0, kRef), {Request::value()}, m);
    EXPECT_NEAR(*today->price, 1000.0 * (100.0 - 90.0), 1e-9);
    // Without a dividend curve Q = 1; without a policy the equity curve discounts too.
    const auto plain = equity_market({}, false);
    auto no_div = EquityForwardPricer().evaluate(eq_forward(90.0), {Request::value(), Request::fair_rate(0)}, plain);
    ASSERT_TRUE(no_div.ok()) << error_text(no_div);
    EXPECT_NEAR(*no_div->fair_rate, 100.0 / df(plain, kAcme, t), 1e-12);
    // With P both carrying and discounting, N P (S / P - K) reduces to N (S - K P), so the spot
    // itself is not discounted.
    EXPECT_NEAR(*no_div->price, 1000.0 * (100.0 - 90.0 * df(plain, kAcme, t)), 1e-8);
}

// An unsupported kind fails the evaluation even when it comes with a supported one: Value next to
// Cashflows returns an error, not a partial result. A fair-rate target other than 0 is refused
// too, as the forward has a single rate.
TEST(EquityForward, RequestKindsAndMissingSpot) {
    const auto pricer = csa_forward_pricer();
    const auto m = equity_market();
    EXPECT_EQ(error_text(pricer.evaluate(eq_forward(90.0), {Request::value(), Request::cashflows()}, m)),
              invalid("Equity forward supports only Value, FairRate and Sensitivities"));
    EXPECT_EQ(error_text(pricer.evaluate(eq_forward(90.0), {Request::fair_rate(1)}, m)),
              invalid("Equity-forward fair-rate target must be zero"));
    // The fixing of the trade date stays in the store, so the error shows that the pricer does not
    // fall back on it when the evaluation date's is missing.
    Provider trade_date_only = m;
    trade_date_only.data.fixings[kAcme].erase(kRef);
    EXPECT_EQ(error_text(pricer.evaluate(eq_forward(90.0), {Request::value()}, trade_date_only)),
              not_found("Fixing for index EQ:ACME on date 2025-01-02 not found."));
    // The fair rate needs the spot as much as the value does, so it fails with the same error.
    EXPECT_EQ(error_text(pricer.evaluate(eq_forward(90.0), {Request::fair_rate(0)}, trade_date_only)),
              not_found("Fixing for index EQ:ACME on date 2025-01-02 not found."));
}

// The trade is in EUR while the market reports in USD, which brings in the EUR collateral curve
// and the EUR/USD rate. The report runs spot, equity curve, collateral curve, dividend curve, FX
// rate; with 32 pillars per curve the blocks start at 1, 33, 65 and 97.
TEST(EquityForward, SensitivitiesSpotFirstAndCentralDifferences) {
    const auto pricer = csa_forward_pricer();
    auto r = pricer.evaluate(eq_forward(90.0, Side::LongReceive, 1000.0, D("2026-01-02"), Currency::EUR),
                             {Request::sensitivities(), Request::value()}, equity_market());
    ASSERT_TRUE(r.ok()) << error_text(r);
    const auto& s = *r->sensitivities;
    EXPECT_EQ(s.instrument_keys[0], "EQ:ACME");
    EXPECT_EQ(s.instrument_keys[1], "ACME 0Y");
    EXPECT_EQ(s.instrument_keys[33], "EURC 0Y");
    EXPECT_EQ(s.instrument_keys[65], "DIV 0Y");
    EXPECT_EQ(s.instrument_keys[97], "EUR/USD");
    // Returns a function of the bump size that rebuilds the market and reprices the trade. The
    // pointer to member picks the field that varies, and b supplies the curve and pillar. Both are
    // captured by value because the parameters of f are gone once it returns.
    auto f = [&](Bump b, double Bump::*field) {
        return [&pricer, b, field](double h) {
            Bump c = b;
            c.*field = h;
            return *pricer.evaluate(eq_forward(90.0, Side::LongReceive, 1000.0, D("2026-01-02"), Currency::EUR),
                                    {Request::value()}, equity_market(c))->price;
        };
    };
    // The spot is near 100, hence a step of 1e-4; the rates and the FX rate use 1e-6. The
    // tolerances depend on these steps, so change them together.
    EXPECT_NEAR(s.exposure[0], central(f({}, &Bump::spot), 1e-4), 1e-5);
    EXPECT_NEAR(exposure(s, "ACME 1Y"), central(f({"ACME", 1}, &Bump::h), 1e-6), 1e-2);
    EXPECT_NEAR(exposure(s, "EURC 1Y"), central(f({"EURC", 1}, &Bump::h), 1e-6), 1e-2);
    EXPECT_NEAR(exposure(s, "DIV 1Y"), central(f({"DIV", 1}, &Bump::h), 1e-6), 1e-2);
    EXPECT_NEAR(exposure(s, "EUR/USD"), central(f({}, &Bump::eurusd), 1e-6), 1e-4);
}

// Expiry is 365 days after the trade date but 334 after the evaluation date, so measuring time
// from the booking would give T = 1 instead of 334/365 and miss the expected prices.
EquityEuropeanOptionTrade eq_option(Strike k, bool call = true, Side side = Side::LongReceive) {
    EquityEuropeanOption o;
    o.identifier_ = "EQO";
    o.strike = k;
    o.market_index = kAcme;
    o.expiry_date = D("2025-12-02");
    o.option_type = call ? instruments::optiontype::OptionType::Call : instruments::optiontype::OptionType::Put;
    o.day_counter = time::daycounter::DayCounter::Actual365;
    o.currency_ = Currency::USD;
    return EquityEuropeanOptionTrade{o, 10.0, kTrade, side};
}

// A failed evaluation is recorded as a test failure and turned into NaN instead of dereferencing
// an empty result. NaN compares unequal to everything, so the comparison that uses it fails too.
double opt_value(const BlackEuropeanOptionPricer& p, const EquityEuropeanOptionTrade& t, const Provider& m) {
    auto r = p.evaluate(t, {Request::value()}, m);
    EXPECT_TRUE(r.ok()) << error_text(r);
    return r.ok() ? *r->price : std::nan("");
}

// The policy must match that of csa_forward_pricer, or call minus put would no longer equal the
// forward.
BlackEuropeanOptionPricer csa_option_pricer() {
    BlackEuropeanOptionPricer p;
    p.set_discount_policy(usd_csa());
    return p;
}

// The option was booked a month before the evaluation date: it is valued on today's spot with the time left.
TEST(EquityOption, SmileKeysParityAndTodaysSpot) {
    const auto pricer = csa_option_pricer();
    const auto m = equity_market();
    const Date t = D("2025-12-02");
    const double T = 334.0 / 365.0;  // from the evaluation date 2025-01-02, not the trade date 2024-12-02
    // Discounted on the collateral curve, the spot carried on the equity's own.
    const double d = df(m, MarketIndex::SOFR, t), fwd = 100.0 * qf(m, t) / df(m, kAcme, t);
    // Here k is the absolute level that the quoted strike resolves to, and sigma the volatility
    // the surface gives at that level. Both are worked out by hand from the forward and the nodes.
    struct Row {
        Strike strike;
        double k, sigma;
    };
    // Worked for the third row: F - 10 = 92.78 lies (92.78 - 5) / 95 = 0.924 of the way from node
    // 5 to node 100, so sigma = 0.25 - 0.924 x 0.05, about 0.2038.
    const Row rows[] = {
        {Strike::absolute(100.0), 100.0, 0.20},  // key = the strike
        // The surface holds strike levels: ATM reads at the forward (102.78, beyond the last node: flat) ...
        {Strike::atm(), fwd, 0.20},
        // ... F - 10 between the nodes 5 and 100, F + 5 flat again; relative strikes are additive
        {Strike::relative(-10.0), fwd - 10.0, 0.25 + (fwd - 15.0) / 95.0 * (0.20 - 0.25)},
        {Strike::relative(5.0), fwd + 5.0, 0.20},
    };
    for (const auto& r : rows) {
        for (bool call : {true, false})
            EXPECT_NEAR(opt_value(pricer, eq_option(r.strike, call), m), 10.0 * d * black(call, fwd, r.k, r.sigma, T),
                        1e-9)
                << r.strike.to_string();
    }
    // Call minus put cancels the volatility, so this checks discounting and carry alone: 10 x
    // 0.9641 x 2.783, about 26.83.
    const double parity = opt_value(pricer, eq_option(Strike::absolute(100.0)), m) -
                          opt_value(pricer, eq_option(Strike::absolute(100.0), false), m);
    EXPECT_NEAR(parity, 10.0 * d * (fwd - 100.0), 1e-9);
    EXPECT_EQ(opt_value(pricer, eq_option(Strike::absolute(100.0), true, Side::PayShort), m),
              -opt_value(pricer, eq_option(Strike::absolute(100.0)), m));
    // No dividend curve: Q = 1, and no dividend entries.
    const auto no_div = equity_market({}, false);
    // Without dividends the forward rises to 100 / P, about 104.68. The strike stays at 100, so
    // the volatility is still 0.20.
    EXPECT_NEAR(opt_value(pricer, eq_option(Strike::absolute(100.0)), no_div),
                10.0 * d * black(true, 100.0 / df(no_div, kAcme, t), 100.0, 0.20, T), 1e-9);
    auto s = pricer.evaluate(eq_option(Strike::absolute(100.0)), {Request::sensitivities()}, no_div);
    ASSERT_TRUE(s.ok()) << error_text(s);
    // The exposure helper yields NaN for a key that is absent from the report, so this tells a
    // missing dividend curve from one with zero exposure.
    EXPECT_TRUE(std::isnan(exposure(*s->sensitivities, "DIV 1Y")));
}

TEST(EquityOption, ErrorsAndTheRequest) {
    const auto pricer = csa_option_pricer();
    auto m = equity_market();
    // Expiry is one day before the trade date yet months after the evaluation date, so it is the
    // order of trade date and expiry that is refused here, not an option already expired.
    auto booked_late = eq_option(Strike::atm());
    booked_late.trade_date = D("2025-06-03");
    booked_late.instrument.expiry_date = D("2025-06-02");
    EXPECT_EQ(error_text(pricer.evaluate(booked_late, {Request::value()}, m)),
              "trade EQO: the equity option on EQ:ACME expires on 2025-06-02, before its trade date 2025-06-03; book "
              "it on or before its expiry: " + invalid("time to expiry must be positive"));
    // The strike is checked after the forward and the volatility are known, since the message
    // quotes both: 0.3 is the surface at level 0, and the forward is 100 x e^(0.03 x 334/365).
    // Changing the market's rates, spot or first node changes this text.
    EXPECT_EQ(error_text(pricer.evaluate(eq_option(Strike::absolute(0.0)), {Request::value()}, m)),
              "trade EQO, equity option on EQ:ACME expiring on 2025-12-02: strike 0.0, forward 102.78323342934064, "
              "volatility 0.3: " + invalid("strike must be positive"));
    // The spot is today's fixing, as the equity forward reads it: the trade date's is not asked for.
    Provider no_fixing = m;
    no_fixing.data.fixings[kAcme].erase(kRef);
    EXPECT_EQ(error_text(pricer.evaluate(eq_option(Strike::atm()), {Request::value()}, no_fixing)),
              not_found("Fixing for index EQ:ACME on date 2025-01-02 not found."));
    // The provider records the request even though it fails, so the date that was asked for can
    // still be inspected.
    ASSERT_FALSE(no_fixing.seen.empty());
    ASSERT_EQ(no_fixing.seen.back().fixings->size(), 1u);
    EXPECT_EQ((*no_fixing.seen.back().fixings)[0].date, kRef);
    // The mirror case: without the trade date's fixing the price is the same bit for bit.
    Provider only_today = m;
    only_today.data.fixings[kAcme].erase(kTrade);
    EXPECT_EQ(opt_value(pricer, eq_option(Strike::atm()), only_today), opt_value(pricer, eq_option(Strike::atm()), m));
    // The option passes over kinds it does not price, even two fair-rate targets at once, and
    // leaves their fields empty. The equity forward returns an error for such requests.
    auto others = pricer.evaluate(eq_option(Strike::atm()), {Request::fair_rate(0), Request::fair_rate(1), Request::cashflows()}, m);
    ASSERT_TRUE(others.ok());
    EXPECT_FALSE(others->price || others->fair_rate || others->cashflows);
    auto req = pricer.market_data_request(eq_option(Strike::atm()));
    ASSERT_TRUE(req);
    using Kind = core::marketdatahandling::marketdatarequests::ConstructedElementRequest::Kind;
    ASSERT_EQ(req->constructed_elements->size(), 4u);
    EXPECT_EQ((*req->constructed_elements)[1].kind, Kind::OptionalDividendCurve);
    EXPECT_EQ((*req->constructed_elements)[3].market_index, MarketIndex::SOFR);
    // Called directly, without a provider to supply an evaluation date, the request names the
    // trade date for the spot. The one sent by evaluate() asked for the evaluation date, as
    // checked above.
    EXPECT_EQ((*req->fixings)[0].date, kTrade);
}

// The report starts with the spot, followed by the volatility nodes. One-year pillars are compared
// because the expiry, 334 days out, falls just short of them and so depends on them.
TEST(EquityOption, SensitivitiesAgainstCentralDifferences) {
    const auto pricer = csa_option_pricer();
    auto r = pricer.evaluate(eq_option(Strike::absolute(100.0)), {Request::value(), Request::sensitivities()},
                             equity_market());
    ASSERT_TRUE(r.ok()) << error_text(r);
    const auto& s = *r->sensitivities;
    EXPECT_EQ(s.instrument_keys[0], "EQ:ACME");
    EXPECT_EQ(s.instrument_keys[1].substr(0, 3), "EQV");
    auto f = [&](Bump b, double Bump::*field) {
        return [&pricer, b, field](double h) {
            Bump c = b;
            c.*field = h;
            return opt_value(pricer, eq_option(Strike::absolute(100.0)), equity_market(c));
        };
    };
    EXPECT_NEAR(s.exposure[0], central(f({}, &Bump::spot), 1e-4), 1e-5);
    EXPECT_NEAR(exposure(s, "SOFR 1Y"), central(f({"SOFR", 1}, &Bump::h), 1e-6), 1e-2);
    EXPECT_NEAR(exposure(s, "DIV 1Y"), central(f({"DIV", 1}, &Bump::h), 1e-6), 1e-2);
    // The equity's own curve carries the spot under the CSA.
    EXPECT_NEAR(exposure(s, "ACME 1Y"), central(f({"ACME", 1}, &Bump::h), 1e-6), 1e-2);
    // Bump::vol shifts the whole surface, so its derivative corresponds to the sum over all the
    // surface's nodes. The test rfind(..., 0) == 0 is a prefix match.
    double vega = 0.0;
    for (std::size_t i = 0; i < s.instrument_keys.size(); ++i)
        if (s.instrument_keys[i].rfind("EQV", 0) == 0) vega += s.exposure[i];
    EXPECT_NEAR(vega, central(f({}, &Bump::vol), 1e-6), 1e-4);
    // Keeps the comparison above from passing with both sides at zero, as it would if no key began
    // with EQV.
    EXPECT_GT(vega, 0.0);
}

// Under a CSA whose curve is not the equity's, a call minus a put on the same terms is the equity forward:
// N D (S Q / P - K), the spot carried on the equity's curve P and discounted on the collateral curve D. Its
// sensitivities are those of the forward, equity curve included, and each meets a central difference.
TEST(EquityOption, CallMinusPutIsTheEquityForwardUnderACsa) {
    const auto option_pricer = csa_option_pricer();
    const auto forward_pricer = csa_forward_pricer();
    const double notional = 1e3;
    auto option = [&](double k, bool call, Date expiry) {
        auto o = eq_option(Strike::absolute(k), call);
        o.instrument.expiry_date = expiry;
        o.notional = notional;
        o.trade_date = kRef;  // the spot the forward reads: its fixing on the evaluation date
        return o;
    };
    const std::vector<Request> both = {Request::value(), Request::sensitivities()};
    // One expiry at one year, one between yearly pillars and one at ten years, so the identity is
    // checked for interpolated discount factors as well.
    for (Date expiry : {D("2026-01-02"), D("2027-07-15"), D("2035-01-02")})
        for (double k : {100.0, 90.0}) {
            const std::string what = expiry.to_string() + " K " + std::to_string(k);
            const auto m = equity_market();
            auto call = option_pricer.evaluate(option(k, true, expiry), both, m);
            auto put = option_pricer.evaluate(option(k, false, expiry), both, m);
            auto forward = forward_pricer.evaluate(eq_forward(k, Side::LongReceive, notional, expiry), both, m);
            ASSERT_TRUE(call.ok() && put.ok() && forward.ok()) << what;
            // Written out from the curves, so an error shared by the two pricers would still be
            // caught.
            const double hand = notional * df(m, MarketIndex::SOFR, expiry) *
                                (100.0 * qf(m, expiry) / df(m, kAcme, expiry) - k);
            EXPECT_NEAR(*call->price - *put->price, *forward->price, 1e-10) << what;
            EXPECT_NEAR(*forward->price, hand, 1e-9) << what;
            const auto& c = *call->sensitivities;
            const auto& p = *put->sensitivities;
            // No volatility key is listed: call and put read the same volatility at the same
            // strike, so their vegas cancel and the forward has none. A key missing from a report
            // gives NaN, which fails EXPECT_NEAR.
            for (const char* key : {"EQ:ACME", "ACME 1Y", "ACME 2Y", "ACME 10Y", "SOFR 1Y", "SOFR 10Y", "DIV 1Y", "DIV 10Y"})
                EXPECT_NEAR(exposure(c, key) - exposure(p, key), exposure(*forward->sensitivities, key), 1e-8)
                    << what << " " << key;
            // The call's own rows against central differences, the equity curve's among them.
            auto bumped = [&](Bump b, double Bump::*field) {
                // b and field are copied because they die when bumped returns; k, expiry and the
                // pricer are held by reference, as they live until the end of the loop body.
                return [&, b, field](double h) {
                    Bump moved = b;
                    moved.*field = h;
                    return opt_value(option_pricer, option(k, true, expiry), equity_market(moved));
                };
            };
            // The year difference serves as both pillar index and key label: 1, 2 and 10 for the
            // three expiries. The 2027-07-15 expiry lies past the 2Y pillar, which still shares in
            // its interpolated rate.
            const int year = expiry.year() - kRef.year();
            const std::string own = "ACME " + std::to_string(year) + "Y", sofr = "SOFR " + std::to_string(year) + "Y";
            EXPECT_FALSE(std::isnan(exposure(c, own))) << what;
            EXPECT_NEAR(exposure(c, "EQ:ACME"), central(bumped({}, &Bump::spot), 1e-4), 1e-5) << what;
            EXPECT_NEAR(exposure(c, own), central(bumped({"ACME", year}, &Bump::h), 1e-6), 1e-2) << what;
            EXPECT_NEAR(exposure(c, sofr), central(bumped({"SOFR", year}, &Bump::h), 1e-6), 1e-2) << what;
            EXPECT_NEAR(exposure(c, "DIV " + std::to_string(year) + "Y"),
                        central(bumped({"DIV", year}, &Bump::h), 1e-6), 1e-2)
                << what;
        }
}

}  // namespace

namespace {

// What counts for the price is the evaluation date, not the booking date. It decides which fixing
// is the spot and how much time is left.
TEST(EquityOption, TimeAndSpotAreTheEvaluationDatesAndNormalSurfacesAreRefused) {
    auto pricer = csa_option_pricer();
    Provider today = equity_market();
    const auto trade = eq_option(Strike::absolute(100.0));
    // Booked today or a month ago, the contract is worth the same, bit for bit.
    auto booked_today = trade;
    booked_today.trade_date = kRef;
    EXPECT_EQ(opt_value(pricer, trade, today), opt_value(pricer, booked_today, today));
    // Only the evaluation date moves (same curves and surface): the spot is its fixing, the time what is left.
    Provider later = today;
    // The curves keep their start at 2025-01-02, so the expected value uses the factors of today's
    // market unchanged. The spot becomes 101 and the time 183/365, from 2 June to 2 December.
    later.evaluation = D("2025-06-02");
    const Date t = D("2025-12-02");
    const double fwd = 101.0 * qf(today, t) / df(today, kAcme, t);
    EXPECT_NEAR(opt_value(pricer, trade, later),
                10.0 * df(today, MarketIndex::SOFR, t) * black(true, fwd, 100.0, 0.20, 183.0 / 365.0), 1e-9);
    // The normal surface replaces the lognormal one under the same index. It must be refused,
    // because 0.01 read as a lognormal volatility would give a plausible but wrong price.
    Provider normal = today;
    normal.data.elements.volatility_surfaces.insert_or_assign(
        kAcme, flat_surface(kAcme, 0.01, volatility::volatilityindexing::VolatilityType::Normal));
    EXPECT_EQ(error_text(pricer.evaluate(trade, {Request::value()}, normal)),
              invalid("Black pricing requires a Black (lognormal) surface, but the surface for EQ:ACME is Normal"));
}

}  // namespace

}  // namespace equity_test
