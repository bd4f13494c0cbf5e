// Coupons on an index, callable: the model fixes each coupon's rate on its states at the fixing date and
// applies its payoff there. Checked on a single curve against what each contract is worth by other means:
// a par floater callable at par is par, a floater above par is called at once, and a cap or collar inside
// the coupons is the Hull-White closed-form strip of zero-bond options, with calls or without.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "callablebonds/callable_fixture.hpp"
#include "callablebonds/support.hpp"
#include "pricers/fixedincome/bondpricer.hpp"
#include "instruments/cashflows/floatingratecoupon.hpp"
#include "instruments/cashflows/optionembeddedcoupon.hpp"
#include "pricers/fixedincome/backwardfourierevolutionbondpricer.hpp"
#include "pricers/fixedincome/treebasedbondpricer.hpp"
#include "ad/tape.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "rates/yieldtermstructure/primalcurve.hpp"

namespace indexcoupons_test {

namespace {
using namespace marivel;
using namespace marivel::testing::bonds;
using namespace marivel::testing::callable;
using instruments::cashflows::cashflowtype::CashflowType;
using instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
using instruments::cashflows::optionembeddedcoupon::OptionEmbeddedCoupon;
using instruments::cashflows::payoffops::PayoffOps;
using pricers::fixedincome::bondanalytics::BondValuationContext;
using pricers::fixedincome::bondanalytics::ResolvedCashflow;
using pricers::fixedincome::callablebond::CallableBondModel;
namespace ba = pricers::fixedincome::bondanalytics;
namespace bf = pricers::fixedincome::backwardfourierevolutionbondpricer;
namespace tb = pricers::fixedincome::treebasedbondpricer;
using callablebonds_support::error_of;

constexpr double kAlpha = 0.03, kSigma = 0.01, kNotional = 1e6;

double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// A semiannual note of 1,000,000 on SOFR from kRef, 3 years unless said, with the given coupon template and calls.
instruments::fixedincome::steppedcouponbond::SteppedCouponBond note(CashflowType<Dual> coupon,
                                                                    std::vector<CallScheduleEntry> calls,
                                                                    int years = 3) {
    auto b = instruments::fixedincome::makesteppedcouponbond::MakeSteppedCouponBond()
                 .with_start_date(kRef)
                 .with_maturity_date(kRef.add_months(12 * years))
                 .with_payment_frequency(time::enums::Frequency::Semiannual)
                 .with_notional(kNotional)
                 .with_identifier("FRN")
                 .with_currency(Currency::USD)
                 .with_coupons({std::move(coupon)})
                 .with_notional_percentages({1.0})
                 .with_call_schedule(std::move(calls))
                 .build();
    EXPECT_TRUE(b.ok()) << b.error().to_string();
    return std::move(b).value();
}

CashflowType<Dual> floating(double spread) {
    const Date p;
    return FloatingRateCoupon<Dual>(MarketIndex::SOFR, p, p, p, 1.0, Dual::constant(spread));
}
CashflowType<Dual> bounded(PayoffOps payoff) {
    const Date p;
    return OptionEmbeddedCoupon<Dual>(std::move(payoff), MarketIndex::SOFR, 1.0, Dual::constant(0.0), p, p, p);
}
PayoffOps capped(double cap) { return PayoffOps::min(PayoffOps::index(), PayoffOps::constant(cap)); }
PayoffOps floored(double floor) { return PayoffOps::max(PayoffOps::index(), PayoffOps::constant(floor)); }

// The flat 4% curve, the note's coupon periods and the Hull-White strips of its caplets and floorlets.
struct Market {
    DiscountCurveElement element = sofr_curve();
    rates::yieldtermstructure::primalcurve::PrimalCurve primal{*element.curve()};
    int years = 3;
    // The model's clock, on which its variance accumulates.
    DayCounter clock = DayCounter::Actual365;
    double df(Date d) const { return primal.discount_factor(d).value(); }
    double time(Date d) const { return marivel::time::daycounter::year_fraction(clock, kRef, d); }
    // (accrual start, accrual end) of each coupon, and its Actual360 accrual.
    std::vector<std::pair<Date, Date>> periods() const {
        std::vector<std::pair<Date, Date>> out;
        for (int k = 0; k < 2 * years; ++k) out.emplace_back(kRef.add_months(6 * k), kRef.add_months(6 * (k + 1)));
        return out;
    }
    static double tau(const std::pair<Date, Date>& p) { return (p.second - p.first) / 360.0; }
    double forward(const std::pair<Date, Date>& p) const { return (df(p.first) / df(p.second) - 1.0) / tau(p); }
    // Caplets (or floorlets) at strike k on every coupon: the first fixes today (its intrinsic value), the
    // others are 1 + k·tau zero-bond puts (calls) struck at 1 / (1 + k·tau).
    double strip(double k, bool cap) const {
        double sum = 0.0;
        for (const auto& p : periods()) {
            const double t = tau(p), s = time(p.first), e = time(p.second);
            const double ps = df(p.first), pe = df(p.second);
            if (s == 0.0) {
                sum += kNotional * t * std::max(cap ? forward(p) - k : k - forward(p), 0.0) * pe;
                continue;
            }
            const double x = 1.0 / (1.0 + k * t);
            const double b = (1.0 - std::exp(-kAlpha * (e - s))) / kAlpha;
            const double sp = kSigma * std::sqrt((1.0 - std::exp(-2.0 * kAlpha * s)) / (2.0 * kAlpha)) * b;
            const double h = std::log(pe / (ps * x)) / sp + 0.5 * sp;
            const double option = cap ? x * ps * normal_cdf(-h + sp) - pe * normal_cdf(-h)
                                      : pe * normal_cdf(h) - x * ps * normal_cdf(h - sp);
            sum += kNotional * (1.0 + k * t) * option;
        }
        return sum;
    }
};

struct Values {
    double lattice, fourier;
};

// The note's leg resolved on a curve as the bond frame does, and its cashflows remaining at kRef.
struct ResolvedNote {
    instruments::cashflows::leg::Leg<Dual> leg;
    std::vector<ResolvedCashflow<Dual>> remaining;
};
ResolvedNote resolve_note(const DiscountCurveElement& element,
                          const instruments::fixedincome::steppedcouponbond::SteppedCouponBond& bond) {
    Provider provider;
    provider.curves.push_back(element);
    auto data = provider.handle_request(ba::contractual_market_request(bond.leg(), Currency::USD, MarketIndex::SOFR, kRef));
    EXPECT_TRUE(data) << error_of(data);
    auto leg = ba::resolve_leg(bond.leg(), *data, kRef, "FRN");
    EXPECT_TRUE(leg) << error_of(leg);
    auto remaining = ba::remaining_cashflows(*leg, kRef);
    EXPECT_TRUE(remaining) << error_of(remaining);
    return {std::move(leg).value(), std::move(remaining).value()};
}

// Both engines' plain values of the note at spread 0.
Values value_note(const Market& m, const instruments::fixedincome::steppedcouponbond::SteppedCouponBond& bond,
                  double sigma) {
    const auto [leg, remaining] = resolve_note(m.element, bond);
    std::vector<ResolvedCashflow<double>> cashflows;
    for (const auto& c : remaining) cashflows.push_back({c.amount.value(), c.payment_date});
    const BondValuationContext<double> context{m.primal, cashflows, leg, bond.call_schedule(), 100.0, kRef,
                                               DayCounter::Actual365};
    // Daily steps on the curve's own clock: every coupon date is a step.
    CallableBondModel<double> model;
    model.parameters.pieces = {{0.0, sigma}};
    model.parameters.alpha = kAlpha;
    model.time_grid = {365, 2048, DayCounter::Actual365};
    auto lattice = tb::TreeBasedBondPricer().value(std::optional(model), context, 0.0);
    auto fourier = bf::BackwardFourierEvolutionBondPricer().value({std::optional(model), FourierGridConfiguration{512, 8.0}}, context, 0.0);
    EXPECT_TRUE(lattice) << error_of(lattice);
    EXPECT_TRUE(fourier) << error_of(fourier);
    return {lattice ? *lattice : NAN, fourier ? *fourier : NAN};
}

TEST(IndexCoupons, EachContractAgainstItsOwnOracleOnBothEngines) {
    const Market m;
    std::vector<CallScheduleEntry> at_par, never;
    for (int k = 1; k < 6; ++k) at_par.push_back({kRef.add_months(6 * k), std::nullopt, 100.0});
    never.push_back({kRef.add_months(6), std::nullopt, 1e4});
    const auto periods = m.periods();
    // Called on the first coupon date: the first coupon at its forward plus 50 bp, then par.
    const double spread_called = (kNotional * Market::tau(periods[0]) * (m.forward(periods[0]) + 0.005) + kNotional) *
                                 m.df(periods[0].second);
    // Called 91 days into the second period, a coupon the model fixes: the first coupon, then par plus the
    // second coupon's accrued part, 91 of its days at its forward plus 500 bp.
    const Date mid = periods[1].first + 91;
    const double mid_called = kNotional * Market::tau(periods[0]) * (m.forward(periods[0]) + 0.05) * m.df(periods[0].second) +
                              (kNotional + kNotional * (m.forward(periods[1]) + 0.05) * 91.0 / 360.0) * m.df(mid);
    struct Row {
        const char* what;
        CashflowType<Dual> coupon;
        std::vector<CallScheduleEntry> calls;
        double sigma;
        double oracle;
        double lattice_tolerance, fourier_tolerance;  // relative
    };
    const std::vector<Row> rows = {
        // A floater at par is worth par on every state of every coupon date: the calls are worth nothing.
        {"par floater callable at par", floating(0.0), at_par, kSigma, kNotional, 1e-8, 1e-8},
        // Above par on every state: called at the first chance.
        {"floater at 50 bp callable at par", floating(0.005), at_par, 1e-4, spread_called, 1e-9, 1e-9},
        {"floater at 500 bp called between coupon dates", floating(0.05), {{mid, std::nullopt, 100.0}}, 1e-4,
         mid_called, 1e-9, 1e-9},
        {"floater at 500 bp, call window opening between coupon dates", floating(0.05), {{mid, periods[3].second, 100.0}},
         1e-4, mid_called, 1e-9, 1e-9},
        // Never called: the floater (par) less the caplets, within a thousandth of the strip (about 8,400).
        {"floater capped at 4.2%", bounded(capped(0.042)), never, kSigma, kNotional - m.strip(0.042, true), 1e-5, 1e-5},
        {"floater collared 3.8% to 4.2%",
         bounded(PayoffOps::max(capped(0.042), PayoffOps::constant(0.038))), never, kSigma,
         kNotional - m.strip(0.042, true) + m.strip(0.038, false), 1e-5, 1e-5},
    };
    for (const auto& r : rows) {
        const Values v = value_note(m, note(r.coupon, r.calls), r.sigma);
        EXPECT_NEAR(v.lattice, r.oracle, r.lattice_tolerance * r.oracle) << r.what;
        EXPECT_NEAR(v.fourier, r.oracle, r.fourier_tolerance * r.oracle) << r.what;
    }
    // The strips are far from their intrinsic values, which the forwards alone would give.
    EXPECT_GT(m.strip(0.042, true), 2000.0);
    EXPECT_GT(m.strip(0.038, false), 2000.0);
}

// Without calls a cap, floor or collar in the coupons is an option on the configured model all the same: through
// the frame, a 10-year floater's option part is the Hull-White closed-form strip of its caplets or floorlets, to
// the grid's error. On a 30/360 clock every semiannual date of the note is a step of the grid, so only the
// lattice's and the state grid's discretisation stand between the engines and the strip (at twice the steps a
// year those errors fall to about a tenth).
TEST(IndexCoupons, WithoutCallsTheOptionsAreTheirClosedFormStripsOnBothEngines) {
    using core::request::Request;
    using instruments::fixedincome::bondpricinganchor::BondPricingAnchor;
    using pricers::fixedincome::bondpricer::evaluate_bond;
    Market m;
    m.years = 10;
    m.clock = DayCounter::Thirty360;
    auto trade = [&](CashflowType<Dual> coupon) {
        return SteppedCouponBondTrade{.bond = note(std::move(coupon), {}, 10),
                                      .pricing_anchor = BondPricingAnchor::z_spread(0.0), .notional = 1.0,
                                      .trade_date = kRef, .settlement_date = std::nullopt,
                                      .side = core::trade::Side::LongReceive, .spread_day_counter = std::nullopt};
    };
    // The forwards are about 3.98%: the cap and the floor are in the money, the collar's parts about offset.
    const double cap = m.strip(0.039, true), floor = m.strip(0.041, false);
    const double wide_cap = m.strip(0.042, true), wide_floor = m.strip(0.038, false);
    struct Row {
        const char* what;
        PayoffOps payoff;
        double option;  // par less the note's value
        double gross;   // the options held either way, which the grid's error scales with
    };
    const std::vector<Row> rows = {
        {"capped at 3.9%", capped(0.039), cap, cap},
        {"floored at 4.1%", floored(0.041), -floor, floor},
        {"collared 3.8% to 4.2%", PayoffOps::max(capped(0.042), PayoffOps::constant(0.038)), wide_cap - wide_floor,
         wide_cap + wide_floor},
    };
    // The cap under the model lies strictly between its intrinsic strip on the forwards and a Bachelier strip
    // at the model's sigma, which knows no mean reversion.
    double intrinsic = 0.0, bachelier = 0.0;
    for (const auto& p : m.periods()) {
        const double f = m.forward(p), s = m.time(p.first), weight = kNotional * Market::tau(p) * m.df(p.second);
        intrinsic += weight * std::max(f - 0.039, 0.0);
        const double sd = kSigma * std::sqrt(s);
        if (sd == 0.0) {
            bachelier += weight * std::max(f - 0.039, 0.0);
            continue;
        }
        const double d = (f - 0.039) / sd;
        bachelier += weight * ((f - 0.039) * normal_cdf(d) + sd * std::exp(-0.5 * d * d) / std::sqrt(2.0 * M_PI));
    }
    EXPECT_GT(intrinsic, 1000.0);
    auto check = [&](const auto& engine, const PricerConfiguration& configuration, double tolerance, const char* what) {
        ConfiguredMarket market_with_model = market();
        market_with_model.configuration = configuration;
        auto price = [&](CashflowType<Dual> coupon) {
            auto r = evaluate_bond(engine, trade(std::move(coupon)), {Request::value()}, market_with_model);
            EXPECT_TRUE(r) << what << ": " << r.error().to_string();
            return r ? *r->price : NAN;
        };
        // A floater without options is discounted on its forwards: par.
        EXPECT_NEAR(price(floating(0.0)), kNotional, 1e-8 * kNotional) << what;
        for (const auto& r : rows) {
            const double option = kNotional - price(bounded(r.payoff));
            EXPECT_NEAR(option, r.option, tolerance * r.gross) << what << ", " << r.what;
            if (r.option == cap) {
                EXPECT_GT(option, intrinsic) << what;
                EXPECT_LT(option, bachelier) << what;
            }
        }
    };
    check(tb::TreeBasedBondPricer(policy()), tree_configuration(kSigma, kAlpha, 24, MarketIndex::SOFR, DayCounter::Thirty360),
          2e-3, "lattice");
    check(bf::BackwardFourierEvolutionBondPricer(policy()),
          fourier_configuration(kSigma, kAlpha, 24, FourierGridConfiguration{256, 8.0}, DayCounter::Thirty360), 5e-3,
          "Fourier");
}

// Through the bond frame, where the price and its sensitivities come from the recorded valuation: a capped
// floater callable at par under strong mean reversion on a monthly grid. The OAS comes back from the price,
// and each curve pillar's sensitivity matches a central difference of the price.
TEST(IndexCoupons, RecordedPriceAndSensitivitiesOnBothEngines) {
    using core::request::Request;
    using instruments::fixedincome::bondpricinganchor::BondPricingAnchor;
    using pricers::fixedincome::bondpricer::evaluate_bond;
    std::vector<CallScheduleEntry> at_par;
    for (int k = 1; k < 6; ++k) at_par.push_back({kRef.add_months(6 * k), std::nullopt, 100.0});
    auto trade = [&](BondPricingAnchor anchor) {
        return SteppedCouponBondTrade{.bond = note(bounded(capped(0.045)), at_par), .pricing_anchor = anchor,
                                      .notional = 1.0, .trade_date = kRef, .settlement_date = std::nullopt,
                                      .side = core::trade::Side::LongReceive, .spread_day_counter = std::nullopt};
    };
    auto check = [&](const auto& engine, const PricerConfiguration& configuration, const char* what) {
        auto configured = [&](std::vector<double> bumps) {
            ConfiguredMarket m = market(std::move(bumps));
            m.configuration = configuration;
            return m;
        };
        const std::vector<Request> requests = {Request::value(), Request::oas(), Request::sensitivities()};
        auto priced = evaluate_bond(engine, trade(BondPricingAnchor::oas(0.002)), requests, configured({}));
        ASSERT_TRUE(priced) << what << ": " << priced.error().to_string();
        EXPECT_NEAR(*priced->price, kNotional, 2e-2 * kNotional) << what;
        auto solved = evaluate_bond(engine, trade(BondPricingAnchor::clean_price(*priced->price / 1e4)), requests,
                                    configured({}));
        ASSERT_TRUE(solved) << what << ": " << solved.error().to_string();
        EXPECT_NEAR(*solved->oas, 0.002, 1e-9) << what;
        const auto recorded = priced->sensitivities->aggregate();
        std::map<std::string, double> by_key;
        for (std::size_t i = 0; i < recorded.instrument_keys.size(); ++i) by_key[recorded.instrument_keys[i]] = recorded.exposure[i];
        const double h = 1e-6;
        auto bumped = [&](std::size_t pillar, double size) {
            std::vector<double> bumps(31, 0.0);
            bumps[pillar] = size;
            return *evaluate_bond(engine, trade(BondPricingAnchor::oas(0.002)), {Request::value()}, configured(bumps))->price;
        };
        int checked = 0;
        for (std::size_t y = 1; y <= 4; ++y) {
            const std::string key = "DiscountFactor_USD_SOFR_" + kRef.add_months(12 * static_cast<int>(y)).to_string();
            const double fd = (bumped(y, h) - bumped(y, -h)) / (2.0 * h);
            const double ad = by_key.count(key) ? by_key[key] : 0.0;
            EXPECT_NEAR(ad, fd, 1e-5 * std::max(1.0, std::abs(fd))) << what << " " << key;
            checked += std::abs(fd) > 1.0;
        }
        EXPECT_GE(checked, 3) << what;
    };
    check(tb::TreeBasedBondPricer(policy()), tree_configuration(kSigma, 0.3, 12), "lattice");
    check(bf::BackwardFourierEvolutionBondPricer(policy()),
          fourier_configuration(kSigma, 0.3, 12, FourierGridConfiguration{128, 8.0}), "Fourier");
}

// Through the bond frame without calls: a capped floater is valued on the configured model's lattice or state
// grid and anchored by a Z-spread as any bond without calls; without a configuration it stays on its forwards,
// and a floater without options never asks for one. A price solves back to its Z-spread, and each curve
// pillar's sensitivity matches a central difference of the price.
TEST(IndexCoupons, WithoutCallsTheFrameTakesTheConfiguredModel) {
    using core::request::Request;
    using instruments::fixedincome::bondpricinganchor::BondPricingAnchor;
    using pricers::fixedincome::bondpricer::evaluate_bond;
    auto trade = [&](CashflowType<Dual> coupon, BondPricingAnchor anchor) {
        return SteppedCouponBondTrade{.bond = note(std::move(coupon), {}), .pricing_anchor = anchor,
                                      .notional = 1.0, .trade_date = kRef, .settlement_date = std::nullopt,
                                      .side = core::trade::Side::LongReceive, .spread_day_counter = std::nullopt};
    };
    const auto spread = BondPricingAnchor::z_spread(0.002);
    auto check = [&](const auto& engine, const PricerConfiguration& configuration, const char* what) {
        auto configured = [&](std::vector<double> bumps) {
            ConfiguredMarket m = market(std::move(bumps));
            m.configuration = configuration;
            return m;
        };
        const pricers::fixedincome::bondpricer::BondPricer discounting(policy());
        // A floater without options: no configuration asked for, the discounting engine's bits.
        ConfiguredMarket asked = configured({});
        auto plain = evaluate_bond(engine, trade(floating(0.0), spread), {Request::value()}, asked);
        auto reference = evaluate_bond(discounting, trade(floating(0.0), spread), {Request::value()}, asked);
        ASSERT_TRUE(plain && reference) << what;
        EXPECT_EQ(*plain->price, *reference->price) << what;
        EXPECT_EQ(asked.configuration_asks, 0) << what;
        // Capped: worth less than on its forwards by the caps' time value; without a configuration, on its forwards.
        ConfiguredMarket bare = configured({});
        bare.configuration.reset();
        auto forwards = evaluate_bond(engine, trade(bounded(capped(0.039)), spread), {Request::value()}, bare);
        auto intrinsic = evaluate_bond(discounting, trade(bounded(capped(0.039)), spread), {Request::value()}, bare);
        ASSERT_TRUE(forwards && intrinsic) << what;
        EXPECT_EQ(*forwards->price, *intrinsic->price) << what;
        EXPECT_EQ(bare.configuration_asks, 1) << what;
        const std::vector<Request> requests = {Request::value(), Request::zspread(), Request::sensitivities()};
        auto priced = evaluate_bond(engine, trade(bounded(capped(0.039)), spread), requests, configured({}));
        ASSERT_TRUE(priced) << what << ": " << priced.error().to_string();
        EXPECT_LT(*priced->price, *intrinsic->price - 5'000.0) << what;
        auto solved = evaluate_bond(engine, trade(bounded(capped(0.039)), BondPricingAnchor::dirty_price(*priced->price / 1e4)),
                                    {Request::value(), Request::zspread()}, configured({}));
        ASSERT_TRUE(solved) << what << ": " << solved.error().to_string();
        EXPECT_NEAR(*solved->z_spread, 0.002, 1e-9) << what;
        EXPECT_NEAR(*solved->price, *priced->price, 1e-6) << what;
        const auto recorded = priced->sensitivities->aggregate();
        std::map<std::string, double> by_key;
        for (std::size_t i = 0; i < recorded.instrument_keys.size(); ++i) by_key[recorded.instrument_keys[i]] = recorded.exposure[i];
        const double h = 1e-6;
        auto bumped = [&](std::size_t pillar, double size) {
            std::vector<double> bumps(31, 0.0);
            bumps[pillar] = size;
            return *evaluate_bond(engine, trade(bounded(capped(0.039)), spread), {Request::value()}, configured(bumps))->price;
        };
        for (std::size_t y = 1; y <= 3; ++y) {
            const std::string key = "DiscountFactor_USD_SOFR_" + kRef.add_months(12 * static_cast<int>(y)).to_string();
            const double fd = (bumped(y, h) - bumped(y, -h)) / (2.0 * h);
            ASSERT_TRUE(by_key.count(key)) << what << " " << key;
            EXPECT_GT(std::abs(fd), 1e3) << what << " " << key;
            EXPECT_NEAR(by_key[key], fd, 1e-5 * std::abs(fd)) << what << " " << key;
        }
    };
    check(tb::TreeBasedBondPricer(policy()), tree_configuration(kSigma, kAlpha, 12), "lattice");
    check(bf::BackwardFourierEvolutionBondPricer(policy()),
          fourier_configuration(kSigma, kAlpha, 12, FourierGridConfiguration{128, 8.0}), "Fourier");
}

// The recorded Fourier value of a note whose coupons the model fixes, swept a step at a time, against the same
// evolution recorded node by node: the same bits of value, and the same partials to every curve factor, sigma
// piece and the spread, for floating, capped and inverse coupons held over a call between coupon dates and
// over a window's days.
TEST(IndexCoupons, StepwiseSweepMatchesTheNodeByNodeEvolution) {
    using DF = rates::yieldtermstructure::discounttermstructure::DiscountTermStructure<Dual>;
    const PayoffOps inverse = PayoffOps::max(PayoffOps::minus(PayoffOps::constant(0.07), PayoffOps::index()),
                                             PayoffOps::constant(0.0));
    const std::vector<CallScheduleEntry> calls{{kRef.add_months(9), std::nullopt, 100.0},
                                               {kRef.add_months(14), kRef.add_months(26), 100.5}};
    struct Case {
        const char* name;
        CashflowType<Dual> coupon;
    };
    const std::vector<Case> cases{{"floating", floating(0.002)}, {"capped", bounded(capped(0.042))},
                                  {"inverse", bounded(inverse)}};
    for (const auto& c : cases) {
        ad::tape::start_recording_fwd();
        std::vector<Date> dates;
        std::vector<Dual> factors;
        std::vector<std::string> labels;
        for (int y = 0; y <= 10; ++y) {
            dates.push_back(kRef.add_months(12 * y));
            const double t = (dates.back() - kRef) / 365.0;
            factors.push_back(Dual::make(std::exp(-0.035 * t - 0.001 * t * t)));
            labels.push_back("DF_" + dates.back().to_string());
        }
        auto curve = DF::with_pillar_labels(
            DF::new_(dates, factors, DayCounter::Actual365, math::interpolation::interpolator::Interpolator::LogLinear,
                     true).value(),
            labels);
        ASSERT_TRUE(curve) << error_of(curve);
        const DiscountCurveElement element(MarketIndex::SOFR, std::make_unique<DF>(std::move(curve).value()));
        const auto bond = note(c.coupon, calls);
        const auto [leg, cashflows] = resolve_note(element, bond);
        const BondValuationContext<Dual> context{*element.curve(), cashflows, leg, bond.call_schedule(), 100.0, kRef,
                                                 DayCounter::Actual365};
        CallableBondModel<Dual> model;
        model.parameters.pieces = {{0.0, Dual::make(0.012)}, {1.5, Dual::make(0.008)}};
        model.parameters.alpha = kAlpha;
        model.time_grid = {12, 2048, DayCounter::Actual365};
        const Dual spread = Dual::make(0.003);
        const FourierGridConfiguration grid{256, 8.0};
        auto stepwise = bf::recorded_fourier_value(model, grid, context, spread);
        auto reference = bf::backward_fourier_value(model, grid, context, spread);
        ASSERT_TRUE(stepwise && reference) << c.name << ": " << error_of(stepwise) << error_of(reference);
        EXPECT_EQ(stepwise->value(), reference->value()) << c.name;
        // Each sweep on its own: the reference's partials, then the difference's.
        auto adjoints = [&](const Dual& root) {
            std::vector<double> out;
            EXPECT_TRUE(root.backward_to_mark().ok());
            for (const Dual& f : factors) out.push_back(ad::forward::primal(*f.adjoint()));
            for (const auto& [t, sigma] : model.parameters.pieces) out.push_back(ad::forward::primal(*sigma.adjoint()));
            out.push_back(ad::forward::primal(*spread.adjoint()));
            return out;
        };
        const auto expected = adjoints(*reference);
        // Adjoints read zero again before the second sweep.
        ad::tape::set_mark_fwd();
        ad::tape::clear_adjoints_below_mark();
        ad::tape::reset_mark_fwd();
        const auto got = adjoints(*stepwise);
        ASSERT_EQ(got.size(), expected.size());
        double largest = 0.0;
        for (double e : expected) largest = std::max(largest, std::abs(e));
        int material = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Some partials are sums that nearly cancel (a floater's sigma): held to the largest's rounding, over
            // the steps' tilts carried node to node as well.
            EXPECT_NEAR(got[i], expected[i], 1e-9 * std::abs(expected[i]) + 1e-12 * largest) << c.name << " input " << i;
            material += std::abs(expected[i]) > 1.0;
        }
        // The factors to the note's 3 years, both sigma pieces and the spread; the plain floater's later sigma
        // piece nearly cancels (its calls' kinks shared, under 1 where the grid's nodes alone gave some 70).
        EXPECT_EQ(material, std::string(c.name) == "floating" ? 6 : 7) << c.name;
        ad::tape::stop_recording_fwd();
    }
}

}  // namespace

}  // namespace indexcoupons_test
