// Credit default swaps: legs against a direct computation, schedule placement, par spread, currency and
// sensitivities.
#include <gtest/gtest.h>

#include "fx_equity_market.hpp"
#include "pricers/credit/cdspricer.hpp"

namespace cds_test {

namespace {

using namespace marivel;
using namespace marivel::testing::pricers;
using core::request::Request;
using core::trade::Side;
using instruments::credit::creditdefaultswap::CdsTrade;
using instruments::credit::creditdefaultswap::CreditDefaultSwap;
using pricers::credit::cdspricer::CdsPricer;
using time::enums::Frequency;

const MarketIndex kName = MarketIndex::credit("ACME");

struct Bump {
    std::string curve;
    int pillar = -1;
    double h = 0.0;
    double eurusd = 0.0;
};

Provider credit_market(double hazard = 0.02, const Bump& b = {}) {
    Provider p;
    p.data.base_currency = Currency::USD;
    p.data.elements.discount_curves.insert_or_assign(
        MarketIndex::SOFR, flat_curve(MarketIndex::SOFR, 0.04, "SOFR", kRef, b.curve == "SOFR" ? b.pillar : -1, b.h));
    p.data.elements.discount_curves.insert_or_assign(MarketIndex::ESTR, flat_curve(MarketIndex::ESTR, 0.03, "ESTR"));
    p.data.elements.discount_curves.insert_or_assign(
        kEurUsdColl, flat_curve(kEurUsdColl, 0.02, "EURC", kRef, b.curve == "EURC" ? b.pillar : -1, b.h));
    p.data.elements.credit_curves.insert_or_assign(
        kName, core::elements::curveelement::CreditCurveElement(
                   kName, bare_curve(hazard, "CR", b.curve == "CR" ? b.pillar : -1, b.h), 0.4));
    p.data.fx = fx_store(1.1 + b.eurusd);
    return p;
}

CdsTrade cds(Date start, Date maturity, double spread = 0.01, Side side = Side::LongReceive,
             Frequency freq = Frequency::Quarterly, Currency ccy = Currency::USD, double notional = 1e7) {
    auto swap = CreditDefaultSwap::new_("CDS", kName, MarketIndex::SOFR, ccy, start, maturity, freq,
                                        time::daycounter::DayCounter::Actual360, spread, 0.4);
    EXPECT_TRUE(swap.ok()) << error_text(swap);
    return CdsTrade{std::move(swap).value(), notional, kRef, side};
}

CdsPricer csa_pricer() {
    CdsPricer p;
    p.set_discount_policy(usd_csa());
    return p;
}

// The legs straight from the formula on exact flat curves: P = exp(-0.04 t), Q = exp(-h t), t in Act365 years.
// `dates` are the premium dates as rolled (Following on the SOFR calendar), the last the maturity itself, paid on
// `last_paid`; each period is paid at its end.
std::pair<double, double> direct_legs(const std::vector<Date>& dates, double hazard, std::optional<Date> last_paid = {}) {
    auto t = [](Date d) { return (d - kRef) / 365.0; };
    auto P = [&](Date d) { return std::exp(-0.04 * t(d)); };
    auto Q = [&](Date d) { return std::exp(-hazard * t(d)); };
    double A = 0.0, D = 0.0, q_prev = dates.front() > kRef ? Q(dates.front()) : 1.0;
    for (std::size_t i = 1; i < dates.size(); ++i) {
        const Date paid = i + 1 == dates.size() ? last_paid.value_or(dates[i]) : dates[i];
        if (paid <= kRef) continue;
        const double tau = (dates[i] - dates[i - 1]) / 360.0;
        A += tau * P(paid) * (Q(dates[i]) + 0.5 * (q_prev - Q(dates[i])));
        D += P(paid) * (q_prev - Q(dates[i]));
        q_prev = Q(dates[i]);
    }
    return {A, 0.6 * D};
}

std::vector<Date> dates_of(std::initializer_list<const char*> texts) {
    std::vector<Date> out;
    for (const char* t : texts) out.push_back(D(t));
    return out;
}

TEST(Cds, ValuesAgainstADirectComputation) {
    const auto pricer = csa_pricer();
    struct Row {
        const char* what;
        std::vector<Date> dates;  // rolled by hand: weekends and US holidays go to the next business day
        std::optional<Date> last_paid;
    };
    const Row rows[] = {
        // Quarterly on the 2nd: the Saturday maturity 2027-01-02 accrues to itself and is paid on the Monday.
        {"spot start",
         dates_of({"2025-01-02", "2025-04-02", "2025-07-02", "2025-10-02", "2026-01-02", "2026-04-02", "2026-07-02",
                   "2026-10-02", "2027-01-02"}),
         D("2027-01-04")},
        {"forward start counts survival from the start",
         dates_of({"2025-07-02", "2025-10-02", "2026-01-02", "2026-04-02", "2026-07-02", "2026-10-02", "2027-01-04",
                   "2027-04-02", "2027-07-02"}),
         std::nullopt},
        // 15 February 2025 is a Saturday before Presidents' Day (Tuesday 18), 15 November a Saturday; the
        // Sunday maturity 2026-11-15 is paid on Monday 16.
        {"running: full current period, survival from 1",
         dates_of({"2024-11-15", "2025-02-18", "2025-05-15", "2025-08-15", "2025-11-17", "2026-02-17", "2026-05-15",
                   "2026-08-17", "2026-11-15"}),
         D("2026-11-16")},
    };
    for (const auto& r : rows) {
        auto [A, Pr] = direct_legs(r.dates, 0.02, r.last_paid);
        auto got = pricer.evaluate(cds(r.dates.front(), r.dates.back()), {Request::value(), Request::fair_rate(0)},
                                   credit_market());
        ASSERT_TRUE(got.ok()) << error_text(got);
        EXPECT_NEAR(*got->price, (Pr - 0.01 * A) * 1e7, 1e-5) << r.what;
        EXPECT_NEAR(*got->fair_rate, Pr / A, 1e-14) << r.what;
        auto shorted = pricer.evaluate(cds(r.dates.front(), r.dates.back(), 0.01, Side::PayShort),
                                       {Request::value(), Request::fair_rate(0)}, credit_market());
        EXPECT_EQ(*shorted->price, -*got->price) << r.what;
        EXPECT_EQ(*shorted->fair_rate, *got->fair_rate) << r.what;
    }
    // Survival 1 everywhere: no protection, a protection buyer pays s A N.
    const auto& dates = rows[0].dates;
    auto [A, Pr] = direct_legs(dates, 0.0, rows[0].last_paid);
    EXPECT_EQ(Pr, 0.0);
    auto safe = pricer.evaluate(cds(dates.front(), dates.back()), {Request::value()}, credit_market(0.0));
    EXPECT_NEAR(*safe->price, -0.01 * A * 1e7, 1e-5);
    // At the par spread the swap is worth nothing.
    auto par = pricer.evaluate(cds(dates.front(), dates.back()), {Request::fair_rate(0)}, credit_market());
    auto at_par = pricer.evaluate(cds(dates.front(), dates.back(), *par->fair_rate), {Request::value()}, credit_market());
    EXPECT_NEAR(*at_par->price, 0.0, 1e-7);
}

TEST(Cds, SchedulesThatPayNothingAndOddFrequencies) {
    const auto pricer = csa_pricer();
    auto past = pricer.evaluate(cds(D("2023-01-02"), D("2025-01-02")), {Request::value()}, credit_market());
    ASSERT_TRUE(past.ok()) << error_text(past);
    EXPECT_EQ(*past->price, 0.0);
    EXPECT_EQ(error_text(pricer.evaluate(cds(D("2023-01-02"), D("2025-01-02")), {Request::fair_rate(0)}, credit_market())),
              invalid("CDS risky annuity is zero; cannot compute par spread"));
    EXPECT_EQ(error_text(pricer.evaluate(cds(D("2025-01-02"), D("2026-01-02")), {Request::fair_rate(1)}, credit_market())),
              invalid("Fair-rate target must be zero for this product"));
    EXPECT_EQ(error_text(pricer.evaluate(cds(D("2025-01-02"), D("2026-01-02"), 0.01, Side::LongReceive,
                                             Frequency::OtherFrequency),
                                         {Request::value()}, credit_market())),
              invalid("Premium frequency OtherFrequency has no schedule tenor"));
    // Once: the single period from start to the Saturday maturity, paid on the Monday.
    auto [A, Pr] = direct_legs({D("2025-01-02"), D("2027-01-02")}, 0.02, D("2027-01-04"));
    auto once = pricer.evaluate(cds(D("2025-01-02"), D("2027-01-02"), 0.01, Side::LongReceive, Frequency::Once),
                                {Request::value()}, credit_market());
    ASSERT_TRUE(once.ok()) << error_text(once);
    EXPECT_NEAR(*once->price, (Pr - 0.01 * A) * 1e7, 1e-5);
    // Without a policy the swap's own discount index discounts; the policy's extra curves are requested.
    auto req = csa_pricer().market_data_request(cds(D("2025-01-02"), D("2026-01-02")));
    ASSERT_EQ(req->constructed_elements->size(), 2u);  // SOFR is both the swap's and the policy's
    Provider no_credit = credit_market();
    no_credit.data.elements.credit_curves = {};
    EXPECT_EQ(error_text(pricer.evaluate(cds(D("2025-01-02"), D("2026-01-02")), {Request::value()}, no_credit)),
              not_found("Credit curve for index CREDIT:ACME"));
}

// The premium dates roll on the discount index's calendar: Memorial Day, Monday 2025-05-26, moves to the Tuesday
// on SOFR's; an index without rate conventions (a collateral curve) rolls past weekends alone and keeps it. The
// USD CSA discounts both on SOFR.
TEST(Cds, PremiumDatesRollOnTheDiscountIndexCalendar) {
    const auto pricer = csa_pricer();
    struct Row {
        MarketIndex discount;
        std::vector<Date> dates;
    };
    const Row rows[] = {
        {MarketIndex::SOFR, dates_of({"2025-02-26", "2025-05-27", "2025-08-26", "2025-11-26", "2026-02-26"})},
        {kEurUsdColl, dates_of({"2025-02-26", "2025-05-26", "2025-08-26", "2025-11-26", "2026-02-26"})},
    };
    for (const auto& r : rows) {
        auto swap = CreditDefaultSwap::new_("CDS", kName, r.discount, Currency::USD, D("2025-02-26"), D("2026-02-26"),
                                            Frequency::Quarterly, time::daycounter::DayCounter::Actual360, 0.01, 0.4);
        ASSERT_TRUE(swap.ok()) << error_text(swap);
        auto got = pricer.evaluate(CdsTrade{std::move(swap).value(), 1e7, kRef, Side::LongReceive},
                                   {Request::value()}, credit_market());
        ASSERT_TRUE(got.ok()) << error_text(got);
        auto [A, Pr] = direct_legs(r.dates, 0.02);
        EXPECT_NEAR(*got->price, (Pr - 0.01 * A) * 1e7, 1e-5) << r.discount.to_string();
    }
}

TEST(Cds, RequestsTheCurveItIsDiscountedOn) {
    using Kind = core::marketdatahandling::marketdatarequests::ConstructedElementRequest::Kind;
    // A EUR swap under a USD CSA is discounted on EUR collateralised in USD, a curve the policy's own indices do
    // not name: asked for after the swap's own index and its credit curve, before the policy's.
    const auto eur = cds(D("2025-01-02"), D("2026-01-02"), 0.01, Side::LongReceive, Frequency::Quarterly, Currency::EUR);
    auto req = csa_pricer().market_data_request(eur);
    ASSERT_TRUE(req && req->constructed_elements);
    const auto& elements = *req->constructed_elements;
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_TRUE(elements[0].kind == Kind::DiscountCurve && elements[0].market_index == MarketIndex::SOFR);
    EXPECT_TRUE(elements[1].kind == Kind::CreditCurve && elements[1].market_index == kName);
    EXPECT_TRUE(elements[2].kind == Kind::DiscountCurve && elements[2].market_index == kEurUsdColl);
    // Without a policy the swap's own index is the one it reads.
    EXPECT_EQ(CdsPricer().market_data_request(eur)->constructed_elements->size(), 2u);
}

TEST(Cds, ParSpreadBetweenValueAndSensitivitiesChangesNothing) {
    const auto pricer = csa_pricer();
    const auto trade = cds(D("2025-01-02"), D("2030-01-02"), 0.015, Side::LongReceive, Frequency::Quarterly,
                           Currency::EUR);
    auto plain = pricer.evaluate(trade, {Request::value(), Request::sensitivities()}, credit_market());
    auto with_par = pricer.evaluate(trade, {Request::value(), Request::fair_rate(0), Request::sensitivities()},
                                    credit_market());
    ASSERT_TRUE(plain.ok() && with_par.ok()) << error_text(with_par);
    EXPECT_EQ(plain->sensitivities->instrument_keys, with_par->sensitivities->instrument_keys);
    EXPECT_EQ(plain->sensitivities->exposure, with_par->sensitivities->exposure);
    EXPECT_EQ(*plain->price, *with_par->price);
    // A EUR swap valued in USD: the EUR/USD rate is an input; the EUR collateral curve first, then the credit
    // curve; the swap's own SOFR curve is not the one discounting and is left out.
    const auto& s = *plain->sensitivities;
    EXPECT_EQ(s.instrument_keys.front(), "EURC 0Y");
    EXPECT_TRUE(std::isnan(exposure(s, "SOFR 1Y")));
    EXPECT_EQ(s.instrument_keys[32], "CR 0Y");
    EXPECT_TRUE(std::isnan(exposure(s, "ESTR 1Y")));
    auto f = [&](Bump b, double Bump::*field) {
        return [&pricer, &trade, b, field](double h) {
            Bump c = b;
            c.*field = h;
            return *pricer.evaluate(trade, {Request::value()}, credit_market(0.02, c))->price;
        };
    };
    EXPECT_NEAR(exposure(s, "EURC 3Y"), central(f({"EURC", 3}, &Bump::h), 1e-6), 1e-1);
    EXPECT_NEAR(exposure(s, "CR 3Y"), central(f({"CR", 3}, &Bump::h), 1e-6), 1e-1);
    EXPECT_NEAR(exposure(s, "EUR/USD"), central(f({}, &Bump::eurusd), 1e-6), 1e-3);
    EXPECT_NE(exposure(s, "CR 3Y"), 0.0);
    Provider no_fx = credit_market();
    no_fx.data.fx.reset();
    EXPECT_EQ(error_text(pricer.evaluate(trade, {Request::value()}, no_fx)), not_found("FxStore not available."));
}

}  // namespace

}  // namespace cds_test
