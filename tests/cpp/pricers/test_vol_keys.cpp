// Option pricers read a surface built from quotes at the key its quotes carry: a surface quoted at absolute
// strikes at the option's strike, one quoted relative to the money (ATM at offset 0, a Relative quote r at
// F + r) at the option's offset K - F; a relative caplet trade, struck at F (1 + r), stands at the offset F r.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fx_equity_market.hpp"
#include "indices/rateindex.hpp"
#include "pricers/equity/blackeuropeanoptionpricer.hpp"
#include "pricers/fx/fxeuropeanoptionpricer.hpp"
#include "pricers/rates/closedformblackcappricer.hpp"
#include "pricers/rates/closedformblackcapletpricer.hpp"
#include "quotes/quotestore.hpp"
#include "volatility/volatilitysurfacebuilder.hpp"

namespace vol_keys_test {

namespace {

using namespace marivel;
using namespace marivel::testing::pricers;
using core::request::Request;
using instruments::rates::capletfloorlet::CapletFloorlet;
using instruments::rates::capletfloorlet::CapletFloorletTrade;
using instruments::rates::capletfloorlet::CapletFloorletType;
using math::interpolation::extrapolation::ExtrapolationPolicy;
using volatility::volatilityindexing::Strike;
using Kind = Strike::Kind;

const MarketIndex kAcme = MarketIndex::equity("ACME");
const MarketIndex kPair = MarketIndex::fx_pair({Currency::EUR, Currency::USD});
const MarketIndex kReversed = MarketIndex::fx_pair({Currency::USD, Currency::EUR});
const Date kExpiry = D("2026-01-02");  // one year of 365 days: the surfaces' first expiry
// The smile every surface carries at each of its expiries, by offset from the money in steps of `step`.
const int kSteps[] = {-2, -1, 0, 1, 2};
const double kVols[] = {0.31, 0.27, 0.25, 0.235, 0.26};

// A surface of `index` built from quotes at 1Y and 10Y under Reject: at absolute strikes `level(i d)`, at
// Relative offsets i d (Relative(0) at the money), or a single ATM quote per expiry (at kVols of offset 0).
VolatilitySurfaceElement quoted_surface(const MarketIndex& index, Kind kind, double step,
                                        const std::function<double(double)>& level) {
    quotes::quotestore::QuoteStore store(kRef);
    std::vector<std::string> ids;
    for (int years : {1, 10})
        for (std::size_t i = 0; i < std::size(kSteps); ++i) {
            if (kind == Kind::Atm && kSteps[i] != 0) continue;
            const double offset = kSteps[i] * step;
            quotes::quote::Quote q;
            q.details.identifier = "VOL_" + std::to_string(years) + "Y_" + std::to_string(kSteps[i]);
            q.details.market_index = index;
            q.details.option_expiry = time::period::Period(years, time::enums::TimeUnit::Years);
            q.details.strike = kind == Kind::Absolute ? Strike::absolute(level(offset))
                               : kind == Kind::Atm    ? Strike::atm()
                                                      : Strike::relative(offset);
            q.levels.mid = kVols[i];
            ids.push_back(q.details.identifier);
            store.add_quote(std::move(q));
        }
    volatility::volatilitysurfaceconfiguration::VolatilitySurfaceConfiguration c;
    c.market_index = index;
    c.quotes = ids;
    auto built =
        volatility::volatilitysurfacebuilder::VolatilitySurfaceBuilder{{c}}.build(store, quotes::quote::Level::Mid);
    EXPECT_TRUE(built.ok()) << error_text(built);
    return built->at(index);
}

// One cell of the key table: the surface's quoting, the option's strike rule at `steps` offsets from the money
// (an absolute strike at the level of that offset), and the quote point it stands on.
struct Cell {
    Kind surface;
    Kind option;
    int steps;
};
const Cell kTable[] = {
    {Kind::Absolute, Kind::Absolute, 1}, {Kind::Absolute, Kind::Relative, -1}, {Kind::Absolute, Kind::Atm, 0},
    {Kind::Relative, Kind::Absolute, 1}, {Kind::Relative, Kind::Relative, -1}, {Kind::Relative, Kind::Atm, 0},
    {Kind::Atm, Kind::Absolute, 0},      {Kind::Atm, Kind::Relative, 0},       {Kind::Atm, Kind::Atm, 0},
};

std::string cell_text(const Cell& c) {
    return std::string("surface ") + std::string(volatility::volatilityindexing::name(c.surface)) + ", option " +
           std::string(volatility::volatilityindexing::name(c.option)) + " at " + std::to_string(c.steps);
}

// The option's strike rule for a cell, and the volatility of the quote point it stands on.
Strike strike_of(const Cell& c, double step, double level) {
    switch (c.option) {
        case Kind::Absolute: return Strike::absolute(level);
        case Kind::Relative: return Strike::relative(c.steps * step);
        case Kind::Atm: break;
    }
    return Strike::atm();
}
double vol_of(const Cell& c) { return kVols[static_cast<std::size_t>(c.steps + 2)]; }

TEST(VolatilityKeys, CapletsReadTheQuotePointTheirStrikeStandsOn) {
    // An overnight index on Actual/360 at 4%, and a term index on its own conventions at a low 0.5%.
    struct Index {
        MarketIndex index;
        Currency currency;
        double rate;
    };
    const Index indices[] = {{MarketIndex::SOFR, Currency::USD, 0.04}, {MarketIndex::EURIBOR6m, Currency::EUR, 0.005}};
    for (const auto& [index, currency, rate] : indices) {
        Provider p;
        p.data.base_currency = currency;
        p.data.elements.discount_curves.insert_or_assign(index, flat_curve(index, rate, "CURVE"));
        CapletFloorlet c;
        c.identifier_ = "CPL";
        c.market_index = index;
        c.fixing_date = kExpiry;
        c.start_accrual_date = kExpiry;
        c.end_accrual_date = D("2026-07-02");
        c.payment_date = D("2026-07-02");
        c.payoff_type = CapletFloorletType::Caplet;
        c.currency_ = currency;
        // Forward, discount factor, accrual and expiry of this caplet, read off the market.
        const auto def = (*index.rate_index_details())->rate_definition();
        double f = 0, d = 0;
        {
            auto curve = p.data.elements.discount_curves.find(index)->second.curve();
            f = curve->forward_rate(c.start_accrual_date, c.end_accrual_date, def)->value();
            d = curve->discount_factor(c.payment_date)->value();
        }
        const double tau = time::daycounter::year_fraction(def.day_counter, c.start_accrual_date, c.end_accrual_date);
        const double t = time::daycounter::year_fraction(def.day_counter, kRef, c.start_accrual_date);
        const double step = 0.001;  // quotes 10 basis points apart, at F + r
        auto level = [&](double r) { return f + r; };
        const pricers::rates::closedformblackcapletpricer::ClosedFormBlackCapletPricer pricer;
        const pricers::rates::closedformblackcappricer::ClosedFormBlackCapPricer cap_pricer;
        for (const auto& cell : kTable) {
            SCOPED_TRACE(index.to_string() + ", " + cell_text(cell));
            auto market = p;
            market.data.elements.volatility_surfaces.insert_or_assign(index,
                                                                      quoted_surface(index, cell.surface, step, level));
            const double k = level(cell.steps * step);
            c.strike = strike_of(cell, step, k);
            // A relative caplet trade is struck at F (1 + r): the offset r F stands on the quote point.
            if (cell.option == Kind::Relative) c.strike = Strike::relative(cell.steps * step / f);
            auto r = pricer.evaluate(CapletFloorletTrade{c, 1e6, kRef}, {Request::value()}, market);
            ASSERT_TRUE(r.ok()) << error_text(r);
            const double want = 1e6 * tau * d * black(true, f, k, vol_of(cell), t);
            EXPECT_NEAR(*r->price, want, 1e-10 * want);
            // A cap of this one caplet reads the same point.
            instruments::rates::capfloor::CapFloorTrade cap;
            cap.instrument.identifier_ = "CAP";
            cap.instrument.caplets = {c};
            cap.instrument.market_index = index;
            cap.instrument.currency_ = currency;
            cap.notional = 1e6;
            cap.trade_date = kRef;
            auto capped = cap_pricer.evaluate(cap, {Request::value()}, market);
            ASSERT_TRUE(capped.ok()) << error_text(capped);
            EXPECT_EQ(*capped->price, *r->price);
        }
    }
}

TEST(VolatilityKeys, FxOptionsReadTheQuotePointTheirStrikeStandsOnFromEitherSideOfThePair) {
    Provider p;
    p.data.base_currency = Currency::USD;
    p.data.elements.discount_curves.insert_or_assign(MarketIndex::SOFR, flat_curve(MarketIndex::SOFR, 0.04, "SOFR"));
    p.data.elements.discount_curves.insert_or_assign(kEurUsdColl, flat_curve(kEurUsdColl, 0.02, "EUR"));
    p.data.fx = fx_store(1.1);
    const double dq = df(p, MarketIndex::SOFR, kExpiry), f = 1.1 * df(p, kEurUsdColl, kExpiry) / dq;
    instruments::fx::fxeuropeanoption::FxEuropeanOption o;
    o.identifier_ = "OPT";
    o.market_index = kPair;
    o.expiry_date = kExpiry;
    o.option_type = instruments::optiontype::OptionType::Call;
    o.day_counter = time::daycounter::DayCounter::Actual365;
    o.base_currency = Currency::EUR;
    o.quote_currency = Currency::USD;
    pricers::fx::fxeuropeanoptionpricer::FxEuropeanOptionPricer pricer;
    pricer.set_discount_policy(usd_csa());
    auto value = [&](const Provider& m) {
        auto r = pricer.evaluate({o, 1e6, kRef}, {Request::value()}, m);
        EXPECT_TRUE(r.ok()) << error_text(r);
        return r.ok() ? *r->price : std::nan("");
    };
    const double step = 0.05;  // an additive offset in dollars per euro
    auto level = [&](double r) { return f + r; };
    for (const auto& cell : kTable) {
        SCOPED_TRACE(cell_text(cell));
        auto market = p;
        market.data.elements.volatility_surfaces.insert_or_assign(kPair,
                                                                  quoted_surface(kPair, cell.surface, step, level));
        const double k = level(cell.steps * step);
        o.strike = strike_of(cell, step, k);
        const double want = 1e6 * dq * black(true, f, k, vol_of(cell), 1.0);
        EXPECT_NEAR(value(market), want, 1e-10 * want);
    }
    // Quoted on USD/EUR relative to its forward 1/F: an option struck at K reads the offset 1/K - 1/F there.
    auto reversed = p;
    const double back = 0.04;
    reversed.data.elements.volatility_surfaces.insert_or_assign(
        kReversed, quoted_surface(kReversed, Kind::Relative, back, [](double r) { return r; }));
    struct Row {
        Strike strike;
        double k;
        double vol;
    };
    const Row rows[] = {{Strike::absolute(1.0 / (1.0 / f + back)), 1.0 / (1.0 / f + back), kVols[3]},
                        {Strike::atm(), f, kVols[2]},
                        {Strike::relative(1.0 / (1.0 / f - back) - f), 1.0 / (1.0 / f - back), kVols[1]}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.strike.to_string());
        o.strike = row.strike;
        const double want = 1e6 * dq * black(true, f, row.k, row.vol, 1.0);
        EXPECT_NEAR(value(reversed), want, 1e-10 * want);
    }
    // Between the reversed surface's nodes the offset 1/K - 1/F moves with the spot: the spot's exposure is the
    // central bump's.
    o.strike = Strike::absolute(1.0 / (1.0 / f + 0.5 * back));
    auto sensitivities = pricer.evaluate({o, 1e6, kRef}, {Request::sensitivities()}, reversed);
    ASSERT_TRUE(sensitivities.ok()) << error_text(sensitivities);
    const double h = 1e-6;
    auto at_spot = [&](double spot) {
        auto m = reversed;
        m.data.fx = fx_store(spot);
        return value(m);
    };
    const double bump = (at_spot(1.1 + h) - at_spot(1.1 - h)) / (2 * h);
    EXPECT_NEAR(exposure(*sensitivities->sensitivities, "EUR/USD"), bump, 1e-4 * std::fabs(bump));
}

TEST(VolatilityKeys, EquityOptionsReadTheQuotePointTheirStrikeStandsOn) {
    Provider p;
    p.data.base_currency = Currency::USD;
    p.data.elements.discount_curves.insert_or_assign(MarketIndex::SOFR, flat_curve(MarketIndex::SOFR, 0.04, "SOFR"));
    p.data.elements.discount_curves.insert_or_assign(kAcme, flat_curve(kAcme, 0.05, "ACME"));
    p.data.elements.dividend_curves.insert_or_assign(
        kAcme, core::elements::curveelement::DividendCurveElement(kAcme, bare_curve(0.02, "DIV")));
    p.data.fixings[kAcme][kRef] = 100.0;
    const double d = df(p, MarketIndex::SOFR, kExpiry);
    const double q = p.data.elements.dividend_curves.find(kAcme)->second.curve()->discount_factor(kExpiry)->value();
    const double f = 100.0 * q / df(p, kAcme, kExpiry);  // carried on the equity's curve, discounted on SOFR
    instruments::equity::equityeuropeanoption::EquityEuropeanOption o;
    o.identifier_ = "EQO";
    o.market_index = kAcme;
    o.expiry_date = kExpiry;
    o.option_type = instruments::optiontype::OptionType::Put;
    o.day_counter = time::daycounter::DayCounter::Actual365;
    o.currency_ = Currency::USD;
    pricers::equity::blackeuropeanoptionpricer::BlackEuropeanOptionPricer pricer;
    pricer.set_discount_policy(usd_csa());
    const double step = 10.0;
    auto level = [&](double r) { return f + r; };
    for (const auto& cell : kTable) {
        SCOPED_TRACE(cell_text(cell));
        auto market = p;
        market.data.elements.volatility_surfaces.insert_or_assign(kAcme,
                                                                  quoted_surface(kAcme, cell.surface, step, level));
        const double k = level(cell.steps * step);
        o.strike = strike_of(cell, step, k);
        auto r = pricer.evaluate({o, 10.0, kRef}, {Request::value()}, market);
        ASSERT_TRUE(r.ok()) << error_text(r);
        const double want = 10.0 * d * black(false, f, k, vol_of(cell), 1.0);
        EXPECT_NEAR(*r->price, want, 1e-10 * want);
    }
}

}  // namespace

}  // namespace vol_keys_test
