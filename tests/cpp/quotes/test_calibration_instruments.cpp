/*
 * Turns quotes into calibration instruments and checks their dates, notionals, strikes, pillar
 * dates and error texts. A test usually parses an identifier into quote details with a mid, builds
 * the instrument at the Mid level for a reference date, then picks the expected kind with get_if
 * and reads its legs or caplets. Where an identifier cannot express a case, the details are edited
 * or filled by hand before building. Fixed and floating legs are read through the same small
 * helpers, and the tests share no state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "date_literals.hpp"
#include "quotes/calibrationinstrumenttype.hpp"

namespace calibration_instruments_test {

using namespace marivel;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using marivel::testing::D;
using quotes::quote::CalibrationInstrumentType;
using quotes::quote::Level;
using quotes::quote::Quote;
using quotes::quote::QuoteDetails;
using quotes::quote::QuoteInstrument;
using Kind = CalibrationInstrumentType::Kind;
using time::date::Date;
namespace cf = marivel::instruments::cashflows;

namespace {

// A failed parse is recorded, and the function carries on with default details instead of reading
// an empty result, so the test goes on to report its later failures too. Only the first of the
// three levels, the mid, is filled.
Quote quote(const std::string& id, std::optional<double> mid = 0.03) {
    auto d = QuoteDetails::parse(id);
    EXPECT_TRUE(d.ok()) << id << ": " << (d ? "" : d.error().to_string());
    return Quote{d ? *d : QuoteDetails{}, {mid, std::nullopt, std::nullopt}};
}

// Fixes the level to Mid, so a quote without a mid fails here whatever its other levels hold.
// Leaving out spot is a case of its own: cross-currency swaps then use a domestic notional of 1.
Result<CalibrationInstrumentType> build(const Quote& q, Date ref, std::optional<double> spot = std::nullopt) {
    return q.build_instrument(ref, Level::Mid, spot);
}

// Success is turned into "ok", so a build that unexpectedly works shows up as a plain text
// mismatch instead of a read of an error that is not there.
std::string error_of(const Result<CalibrationInstrumentType>& r) { return r ? "ok" : r.error().to_string(); }

// The accrual start of the leg's first coupon (the leg's own start date is its first coupon's end).
Date first_accrual_start(const cf::leg::Leg<double>& leg) {
    // Cashflows that are neither fixed nor floating coupons match no branch and are passed over,
    // so one of those ahead of the first coupon does not disturb the result.
    for (const auto& c : leg.cashflows) {
        if (const auto* f = c.get_if<cf::fixedratecoupon::FixedRateCoupon<double>>()) return f->accrual_start_date;
        if (const auto* f = c.get_if<cf::floatingratecoupon::FloatingRateCoupon<double>>()) return f->accrual_start_date();
    }
    // ADD_FAILURE records the failure without returning, which suits a function that must give
    // back a value; the default date is there merely to satisfy the return type.
    ADD_FAILURE() << "leg without coupons";
    return Date();
}

// Notionals of the coupons of a leg, in order.
std::vector<double> notionals(const cf::leg::Leg<double>& leg) {
    // Cashflows of other kinds add nothing to the list, so its length is the number of coupons and
    // not of cashflows.
    std::vector<double> out;
    for (const auto& c : leg.cashflows) {
        if (const auto* f = c.get_if<cf::fixedratecoupon::FixedRateCoupon<double>>()) out.push_back(f->notional);
        if (const auto* f = c.get_if<cf::floatingratecoupon::FloatingRateCoupon<double>>()) out.push_back(f->notional());
    }
    return out;
}

}  // namespace

TEST(CalibrationInstruments, KindsWithoutInstrumentAndTheLevelFirst) {
    const Date ref = D("2024-06-03");
    struct Row { const char* id; const char* error; };
    // These quotes parse without trouble but have no instrument to build. The errors fall into two
    // classes: direct curve quotes are an invalid value, while the convexity adjustment and the
    // CDS are reported as not implemented.
    const Row rows[] = {
        {"DiscountFactor_USD_SOFR_1Y",
         "Invalid value error: Direct curve quotes are consumed by CurveConfiguration, not instrument builders"},
        {"ZeroRate_USD_SOFR_1Y",
         "Invalid value error: Direct curve quotes are consumed by CurveConfiguration, not instrument builders"},
        {"convexityadjustment_USD_SOFR_H27",
         "Not implemented: Cannot build instrument for ConvexityAdjustment \u2014 it is a vol / auxiliary quote type"},
        {"cds_IssuerA_USD_5Y",
         "Not implemented: CDS quotes are consumed by the credit curve bootstrapper, not the calibration-instrument builder"},
    };
    for (const auto& r : rows) EXPECT_EQ(error_of(build(quote(r.id), ref)), r.error) << r.id;
    // The level is read before anything else, even when a required field is missing too.
    Quote q{QuoteDetails{}, {std::nullopt, 0.01, std::nullopt}};
    // A swap with empty details would otherwise fail on its currency. The missing mid is reported
    // first, and the 0.01 in another level is not taken in its place.
    q.details.instrument = QuoteInstrument::Swap;
    EXPECT_EQ(error_of(build(q, ref)), "Not found error: No mid quote available");
}

// Fields are checked in a fixed order, and the first one missing is named. Each row fills what is
// checked before the field it expects. For a swap, empty details give the currency, adding a
// currency gives the tenor, and adding a tenor gives the market index.
TEST(CalibrationInstruments, MissingFieldsInStepOrder) {
    const Date ref = D("2024-06-03");
    using QI = QuoteInstrument;
    // fill is a plain function pointer, which works because the lambdas in the table capture
    // nothing.
    struct Row { QI kind; void (*fill)(QuoteDetails&); const char* message; };
    const Row rows[] = {
        {QI::FixedRateDeposit, [](QuoteDetails&) {}, "Currency on deposit quote"},
        {QI::FixedRateDeposit, [](QuoteDetails& d) { d.currency = Currency::USD; d.tenor = time::period::Period::from_str("5Y").value(); },
         "Market index on deposit quote"},
        {QI::Swap, [](QuoteDetails&) {}, "Currency on swap quote"},
        {QI::Swap, [](QuoteDetails& d) { d.currency = Currency::USD; }, "Tenor on swap quote"},
        {QI::Swap, [](QuoteDetails& d) { d.currency = Currency::USD; d.tenor = time::period::Period::from_str("5Y").value(); },
         "Market index on swap quote"},
        {QI::OIS, [](QuoteDetails& d) { d.currency = Currency::USD; }, "Tenor on OIS quote"},
        {QI::Future, [](QuoteDetails&) {}, "Contract code on futures quote"},
        {QI::Future, [](QuoteDetails& d) { d.contract_code = "Z4"; }, "Market index on futures quote"},
        {QI::BasisSwap, [](QuoteDetails& d) { d.currency = Currency::USD; d.tenor = time::period::Period::from_str("5Y").value(); },
         "Secondary market index on basis swap quote"},
        {QI::FixFloatCrossCurrencySwap, [](QuoteDetails& d) { d.pay_currency = Currency::JPY; },
         "Foreign currency on xccy swap quote"},
        {QI::FloatFloatCrossCurrencySwap, [](QuoteDetails&) {}, "Domestic currency on ff-xccy swap quote"},
        {QI::FixedRateBond, [](QuoteDetails& d) {
             d.currency = Currency::EUR; d.tenor = time::period::Period::from_str("5Y").value();
             d.market_index = MarketIndex(MarketIndex::ESTR); },
         "Coupon rate on fixed-rate bond quote"},
        {QI::FxForward, [](QuoteDetails& d) {
             d.pay_currency = Currency::EUR; d.receive_currency = Currency::USD;
             d.tenor = time::period::Period::from_str("3M").value(); },
         "Calibration strategy on FX forward quote"},
        {QI::EuropeanSwaption, [](QuoteDetails& d) { d.option_expiry = time::period::Period::from_str("1Y").value(); },
         "Swap tenor on Swaption quote"},
        {QI::CapFloor, [](QuoteDetails&) {}, "Tenor on CapFloor quote"},
        {QI::CapletFloorlet, [](QuoteDetails& d) { d.option_expiry = time::period::Period::from_str("1Y").value(); },
         "Index tenor on CapletFloorlet"},
        {QI::FxCall, [](QuoteDetails&) {}, "Strike on FX option quote"},
        {QI::EquityPut, [](QuoteDetails& d) { d.strike = volatility::volatilityindexing::Strike::atm(); },
         "Tenor on equity option quote"},
    };
    for (const auto& r : rows) {
        // The mid is present so that the level check passes and the field checks are reached at
        // all.
        Quote q{QuoteDetails{}, {0.01, std::nullopt, std::nullopt}};
        q.details.instrument = r.kind;
        r.fill(q.details);
        EXPECT_EQ(error_of(build(q, ref)), std::string("Value not set error: ") + r.message) << r.message;
    }
}

TEST(CalibrationInstruments, DepositStartsOnTheReferenceDateWithoutAdjustment) {
    // 2024-01-31 + 1M is the last day of February; 2024-06-01 is a Saturday.
    struct Row { const char* id; Date ref; Date maturity; };
    // Both ends can fall on a weekend and stay there: 2024-06-01 is a Saturday and 2024-09-01 a
    // Sunday. In the last row the 3M tenor of the quote sets the maturity, not the 6m of the
    // index.
    const Row rows[] = {{"fixedratedeposit_USD_SOFR_1M", D("2024-01-31"), D("2024-02-29")},
                        {"fixedratedeposit_USD_SOFR_3M_Actual365", D("2024-06-01"), D("2024-09-01")},
                        {"fixedratedeposit_USD_EURIBOR6m_3M", D("2024-06-01"), D("2024-09-01")}};
    for (const auto& r : rows) {
        auto inst = build(quote(r.id, 0.052), r.ref);
        ASSERT_TRUE(inst.ok()) << r.id << ": " << inst.error().to_string();
        const auto* dep = inst->get_if<Kind::FixedRateDeposit>();
        ASSERT_NE(dep, nullptr);
        EXPECT_EQ(dep->start_date, r.ref) << r.id;
        EXPECT_EQ(dep->maturity_date, r.maturity) << r.id;
        EXPECT_EQ(dep->identifier, r.id);
        EXPECT_EQ(first_accrual_start(dep->leg), r.ref) << r.id;
        // The comparison with a one-element list also shows that the deposit has a single coupon,
        // on a notional of 1.
        EXPECT_EQ(notionals(dep->leg), std::vector<double>{1.0}) << r.id;
        EXPECT_EQ(inst->pillar_date().value(), dep->leg.end_date);
        ASSERT_TRUE(dep->leg.rate);
        // The mid is used as the rate as it stands, with no scaling.
        EXPECT_EQ(dep->leg.rate->rate, 0.052);
    }
    // The trailing Actual365 of the identifier must reach the rate definition of the leg, not just
    // be accepted by the parser.
    auto dc = build(quote("fixedratedeposit_USD_SOFR_3M_Actual365", 0.05), D("2024-06-03"));
    ASSERT_TRUE(dc.ok());
    EXPECT_EQ(dc->get_if<Kind::FixedRateDeposit>()->leg.rate->rate_definition.day_counter,
              time::daycounter::DayCounter::Actual365);
}

// A contract runs from the third Wednesday of its month to that of the month three months later:
// Z4 starts on 2024-12-18 and ends on 2025-03-19.
TEST(CalibrationInstruments, FuturesRunBetweenImmDates) {
    const Date ref = D("2024-06-01");
    struct Row { const char* id; Date start; Date end; };
    // The year digit means the next fitting year on or after the reference date. In June 2024 the
    // December of Z4 is still ahead, but the March of H4 has passed, so H4 moves on ten years to
    // 2034.
    const Row rows[] = {{"future_USD_SOFR_Z4", D("2024-12-18"), D("2025-03-19")},
                        {"future_USD_SOFR_H4", D("2034-03-15"), D("2034-06-21")}};
    for (const auto& r : rows) {
        auto inst = build(quote(r.id, 96.5), ref);
        ASSERT_TRUE(inst.ok()) << inst.error().to_string();
        const auto* f = inst->get_if<Kind::RateFutures>();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->start_date, r.start) << r.id;
        EXPECT_EQ(f->end_date, r.end) << r.id;
        // The instrument keeps the quoted price; it is not turned into a rate at this point.
        EXPECT_EQ(f->futures_price, 96.5);
        EXPECT_EQ(inst->pillar_date().value(), r.end);
        EXPECT_EQ(inst->debug_string(), "CalibrationInstrumentType::RateFutures");
    }
    // An unusable code is told the form a code takes.
    EXPECT_EQ(error_of(build(quote("future_USD_SOFR_Z44"), ref)),
              "futures contract code 'Z44': a code is a month letter (F, G, H, J, K, M, N, Q, U, V, X, Z) and one year "
              "digit, such as H7: Invalid value error: Invalid futures contract code: 'Z44'");
}

TEST(CalibrationInstruments, SwapSettlesOnBusinessDaysOfTheIndexCalendar) {
    struct Row { const char* id; Date ref; Date start; };
    // The last field is the number of settlement days. With 0 the start still rolls off a holiday,
    // from the 25th to Friday the 27th. With 2, counted from the 24th, the 25th and 26th are
    // skipped, the 27th is the first day, the weekend is skipped, and Monday the 30th is the
    // second.
    const Row rows[] = {
        {"swap_EUR_EURIBOR6m_5Y___0", D("2024-12-25"), D("2024-12-27")},  // TARGET closes 25 and 26 December
        {"swap_EUR_EURIBOR6m_5Y___2", D("2024-12-24"), D("2024-12-30")},
    };
    for (const auto& r : rows) {
        auto inst = build(quote(r.id, 0.025), r.ref);
        ASSERT_TRUE(inst.ok()) << inst.error().to_string();
        const auto* s = inst->get_if<Kind::Swap>();
        ASSERT_NE(s, nullptr);
        // Both legs must start on the settlement date; checking one would not reveal a leg that
        // still starts on the reference date.
        EXPECT_EQ(first_accrual_start(s->legs[0]), r.start) << r.id;
        EXPECT_EQ(first_accrual_start(s->legs[1]), r.start) << r.id;
        EXPECT_EQ(s->identifier(), r.id);
        for (double n : notionals(s->legs[0])) EXPECT_EQ(n, 1.0);
        ASSERT_TRUE(s->legs[0].rate);
        EXPECT_EQ(s->legs[0].rate->rate, 0.025);
        // The legs may end on different dates, so the pillar is the later of the two.
        EXPECT_EQ(inst->pillar_date().value(), std::max(s->legs[0].end_date, s->legs[1].end_date));
    }
    EXPECT_EQ(error_of(build(quote("swap_USD_EURIBOR6m_5Y"), D("2024-06-03"))),
              "Invalid value error: Swap currency does not match its index");
    // An explicit maturity takes precedence over the 5Y tenor, which is still set. Without
    // settlement days in the identifier, Monday 2024-06-03 settles two business days later on the
    // 5th, and a maturity equal to that date is refused: it must be strictly later.
    Quote early = quote("swap_EUR_EURIBOR6m_5Y");
    early.details.maturity = D("2024-06-05");  // the spot date itself
    EXPECT_EQ(error_of(build(early, D("2024-06-03"))), "Invalid value error: Swap maturity must follow its settlement date");
}

TEST(CalibrationInstruments, OisPillarIsTheLastRelevantDateOrAnAllowedCustomDate) {
    const Date ref = D("2024-06-03");
    const Quote plain = quote("ois_USD_SOFR_1Y", 0.05);
    auto inst = build(plain, ref);
    ASSERT_TRUE(inst.ok()) << inst.error().to_string();
    const auto* s = inst->get_if<Kind::OIS>();
    ASSERT_NE(s, nullptr);
    // The quote is asked, not just the instrument, because the choice of pillar is part of the
    // quote. The instrument supplies the dates.
    auto pillar = plain.calibration_pillar_date(*inst);
    ASSERT_TRUE(pillar.ok()) << pillar.error().to_string();
    // Payments can fall after the last accrual end, so the pillar may lie beyond the instrument's
    // own pillar date but not before it. The loop below checks it against the payment date of each
    // floating coupon.
    EXPECT_GE(*pillar, inst->pillar_date().value());
    for (const auto& leg : s->legs())
        for (const auto& c : leg.cashflows)
            if (const auto* f = c.get_if<cf::floatingratecoupon::FloatingRateCoupon<double>>())
                EXPECT_GE(*pillar, f->payment_date());
    // Builds the same swap with a custom pillar. The 23 underscores stand for identifier fields
    // left empty between the tenor and the pillar. A build error is passed on as the result, so a
    // parsing or building problem is not mistaken for a pillar check.
    auto custom = [&](Date d) {
        Quote q = quote("ois_USD_SOFR_1Y" + std::string(23, '_') + "CustomDate(" + d.to_string() + ")", 0.05);
        auto built = build(q, ref);
        if (!built) return Result<Date>(std::move(built).error());
        return q.calibration_pillar_date(*built);
    };
    // The upper bound is inclusive: the last relevant date itself is allowed, and one day later is
    // refused at the end of this test.
    EXPECT_EQ(custom(*pillar).value(), *pillar);
    // The day before the reference date lies before the swap takes effect, so it breaks the lower
    // bound.
    auto before = custom(ref - 1);
    ASSERT_FALSE(before.ok());
    EXPECT_EQ(before.error().to_string(),
              "Invalid value error: Custom OIS pillar must lie between effective and last relevant dates");
    EXPECT_FALSE(custom(*pillar + 1).ok());
}

TEST(CalibrationInstruments, CrossCurrencyDomesticNotionalIsTheSpot) {
    const Date ref = D("2024-06-03");
    const Quote q = quote("fixfloatcrosscurrencyswap_JPY_SOFR_USD_5Y", 0.01);
    // Without a spot the domestic notional falls back to 1.0; with 1.1 it becomes 1.1. The foreign
    // leg keeps a notional of 1 in both cases, so the ratio of the two notionals is the spot.
    for (auto [spot, domestic] : {std::pair{std::optional<double>{}, 1.0}, std::pair{std::optional<double>{1.1}, 1.1}}) {
        auto inst = build(q, ref, spot);
        ASSERT_TRUE(inst.ok()) << inst.error().to_string();
        const auto* s = inst->get_if<Kind::FixFloatCrossCurrencySwap>();
        ASSERT_NE(s, nullptr);
        for (double n : notionals(s->legs[0])) EXPECT_DOUBLE_EQ(n, domestic);
        for (double n : notionals(s->legs[1])) EXPECT_DOUBLE_EQ(n, 1.0);
        // No settlement lag is applied to this kind: the first accrual starts on the reference
        // date itself, unlike the single-currency swap.
        EXPECT_EQ(first_accrual_start(s->legs[0]), ref);
    }
    auto ff = build(quote("floatfloatcrosscurrencyswap_EUR_ESTR_SOFR_USD_10Y", 0.002), ref, 1.08);
    ASSERT_TRUE(ff.ok()) << ff.error().to_string();
    const auto* s = ff->get_if<Kind::FloatFloatCrossCurrencySwap>();
    ASSERT_NE(s, nullptr);
    for (double n : notionals(s->legs[0])) EXPECT_DOUBLE_EQ(n, 1.08);
    for (double n : notionals(s->legs[1])) EXPECT_DOUBLE_EQ(n, 1.0);
    // Leg order follows the identifier: EUR with ESTR comes first and is the domestic leg scaled
    // by the spot, and USD with SOFR comes second.
    EXPECT_EQ(s->legs[0].currency(), Currency::EUR);
    EXPECT_EQ(s->legs[1].currency(), Currency::USD);
}

// Quotes describe their instruments as they fall: where a traded product without a calendar rolls on its
// index's, a quoted one keeps the null calendar (2024-06-01 is a Saturday, 2025-06-01 a Sunday) and a quoted
// cap runs its periods back from its maturity (2024-02-29 plus ten years is 2034-02-28).
TEST(CalibrationInstruments, QuotedInstrumentsKeepTheirDatesAsTheyFall) {
    const Date saturday = D("2024-06-01");
    for (const char* id : {"basisswap_EUR_ESTR_EURIBOR6M_2Y", "fixfloatcrosscurrencyswap_JPY_SOFR_USD_5Y",
                           "floatfloatcrosscurrencyswap_EUR_ESTR_SOFR_USD_10Y"}) {
        // The spot of 1.1 is passed for the basis swap too, so that one loop serves all three
        // kinds; this test looks at dates and not at notionals.
        auto inst = build(quote(id, 0.002), saturday, 1.1);
        ASSERT_TRUE(inst.ok()) << id << ": " << inst.error().to_string();
        // The three kinds are separate types that each have a vector of legs. At most one get_if
        // matches, and the pointer stays null if none does, which the assertion after it catches.
        const std::vector<cf::leg::Leg<double>>* legs = nullptr;
        if (const auto* s = inst->get_if<Kind::BasisSwap>()) legs = &s->legs;
        if (const auto* s = inst->get_if<Kind::FixFloatCrossCurrencySwap>()) legs = &s->legs;
        if (const auto* s = inst->get_if<Kind::FloatFloatCrossCurrencySwap>()) legs = &s->legs;
        ASSERT_NE(legs, nullptr) << id;
        for (const auto& leg : *legs) {
            EXPECT_EQ(first_accrual_start(leg), saturday) << id;
            std::vector<Date> paid;
            for (const auto& c : leg.cashflows) paid.push_back(c.payment_date().value());
            // One year after the Saturday start is Sunday 2025-06-01, and a payment on exactly
            // that date must exist. With a business-day calendar it would have moved off the
            // Sunday.
            EXPECT_NE(std::find(paid.begin(), paid.end(), D("2025-06-01")), paid.end()) << id;
        }
    }
    auto cap = build(quote("capfloor_EUR_EURIBOR6m_10Y_ATM_Black", 0.2), D("2024-02-29"));
    ASSERT_TRUE(cap.ok()) << cap.error().to_string();
    const auto& caplets = cap->get_if<Kind::CapFloor>()->caplets;
    // Ten years of quarterly periods give 40 caplets, although the index is a 6m one.
    ASSERT_EQ(caplets.size(), 40u);
    // Stepping back by quarters from 2034-02-28 keeps the 28th as the day of the month, so the
    // first period ends on 2024-05-28.
    EXPECT_EQ(caplets[0].end_accrual_date, D("2024-05-28"));  // forward from the start it would be the 29th
}

TEST(CalibrationInstruments, BondAndFxForwardDefaults) {
    const Date ref = D("2024-06-03");
    // The identifier gives just currency, index, tenor and coupon. Strategy, day counter,
    // frequency and compounding are therefore defaults, and changing one of them changes how such
    // a bond quote is calibrated.
    auto bond = build(quote("fixedratebond_EUR_ESTR_7Y_0.03"), ref);
    ASSERT_TRUE(bond.ok()) << bond.error().to_string();
    const auto* b = bond->get_if<Kind::FixedRateBond>();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->strategy, quotes::quote::BondCalibrationStrategy::AnchorYield);
    ASSERT_TRUE(b->bond.leg.rate);
    EXPECT_EQ(b->bond.leg.rate->rate_definition.day_counter, time::daycounter::DayCounter::ActualActual);
    EXPECT_EQ(b->bond.leg.rate->rate_definition.frequency, time::enums::Frequency::Semiannual);
    EXPECT_EQ(b->bond.leg.rate->rate_definition.compounding, rates::compounding::Compounding::Compounded);
    EXPECT_EQ(first_accrual_start(b->bond.leg), ref);
    // The index in the identifier becomes the bond's discount index.
    EXPECT_EQ(b->bond.discount_index, MarketIndex(MarketIndex::ESTR));
    EXPECT_EQ(bond->pillar_date().value(), b->bond.leg.end_date);

    auto fwd = build(quote("fxforward_EURUSD_3M_AnchorForwardPoints", 12.5), ref);
    ASSERT_TRUE(fwd.ok()) << fwd.error().to_string();
    const auto* f = fwd->get_if<Kind::FxForward>();
    ASSERT_NE(f, nullptr);
    // With the AnchorForwardPoints strategy the mid is stored as forward points, unconverted, and
    // the forward price stays unset, so a reader must not expect both.
    EXPECT_EQ(f->forward.forward_points, 12.5);
    EXPECT_FALSE(f->forward.forward_price);
    // Three months are counted from the reference date itself, 2024-06-03, without a spot lag.
    EXPECT_EQ(fwd->pillar_date().value(), D("2024-09-03"));
}

TEST(CalibrationInstruments, OptionKinds) {
    auto atm = build(quote("swaption_EUR_EURIBOR6m_1Y_5Y_ATM_Normal", 0.2), D("2024-03-15"));
    ASSERT_TRUE(atm.ok()) << atm.error().to_string();
    const auto* sw = atm->get_if<Kind::EuropeanSwaption>();
    ASSERT_NE(sw, nullptr);
    // The strike number is stored as quoted, without adding a forward rate: ATM becomes 0.0, and
    // the relative strike of 0.01 further down stays 0.01.
    EXPECT_EQ(sw->strike, 0.0);
    // 2025-03-15 is a Saturday, so the expiry is not adjusted to a business day. It also serves as
    // the pillar date, rather than the end of the underlying swap.
    EXPECT_EQ(sw->expiry_date, D("2025-03-15"));
    EXPECT_EQ(atm->pillar_date().value(), D("2025-03-15"));
    EXPECT_EQ(sw->underlying.identifier(), "swaption_EUR_EURIBOR6m_1Y_5Y_ATM_Normal_underlying");
    auto rel = build(quote("swaption_EUR_EURIBOR6m_1Y_5Y_Relative_0.01_Normal", 0.2), D("2024-03-15"));
    ASSERT_TRUE(rel.ok()) << rel.error().to_string();
    ASSERT_NE(rel->get_if<Kind::EuropeanSwaption>(), nullptr);
    EXPECT_EQ(rel->get_if<Kind::EuropeanSwaption>()->strike, 0.01);
    ASSERT_TRUE(rel->get_if<Kind::EuropeanSwaption>()->underlying.fixed_leg().rate);
    // The fixed leg of the underlying swap carries the same number as the strike, so the two have
    // to be changed together.
    EXPECT_EQ(rel->get_if<Kind::EuropeanSwaption>()->underlying.fixed_leg().rate->rate, 0.01);

    auto cap = build(quote("capfloor_USD_SOFR_1Y_Quarterly_ATM_Normal", 0.2), D("2024-01-10"));
    ASSERT_TRUE(cap.ok()) << cap.error().to_string();
    const auto* c = cap->get_if<Kind::CapFloor>();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->caplets.size(), 4u);
    // The pillar is the fixing date of the last caplet, which lies before the end of the cap,
    // since the last rate is fixed before its period ends.
    EXPECT_EQ(cap->pillar_date().value(), c->caplets.back().fixing_date);
    EXPECT_LT(cap->pillar_date().value(), c->end_date);
    // The identifier does not say cap or floor, and a cap is what results.
    EXPECT_EQ(c->cap_floor_type, instruments::rates::capfloor::CapFloorType::Cap);
    // Without a frequency in the identifier the caplets are quarterly.
    auto plain = build(quote("capfloor_USD_SOFR_2Y_ATM_Normal", 0.2), D("2024-01-10"));
    ASSERT_TRUE(plain.ok()) << plain.error().to_string();
    EXPECT_EQ(plain->get_if<Kind::CapFloor>()->caplets.size(), 8u);

    auto caplet = build(quote("capletfloorlet_USD_SOFR_3M_1Y_Absolute_0.02_Straddle_Normal"), D("2024-01-10"));
    ASSERT_TRUE(caplet.ok()) << caplet.error().to_string();
    // In the identifier the index tenor comes before the expiry: 1Y leads from 2024-01-10 to the
    // fixing on 2025-01-10, and 3M from there to the accrual end on 2025-04-10. Swapping the two
    // would move both dates.
    EXPECT_EQ(caplet->get_if<Kind::CapletFloorlet>()->fixing_date, D("2025-01-10"));
    EXPECT_EQ(caplet->get_if<Kind::CapletFloorlet>()->end_accrual_date, D("2025-04-10"));
    EXPECT_EQ(caplet->get_if<Kind::CapletFloorlet>()->strike, volatility::volatilityindexing::Strike::absolute(0.02));
    EXPECT_EQ(caplet->pillar_date().value(), D("2025-01-10"));
    Quote no_strike = quote("capletfloorlet_USD_SOFR_3M_1Y_Absolute_0.02_Straddle_Normal");
    // A caplet without a strike is built as at the money, whereas an FX option without one is
    // refused further down.
    no_strike.details.strike.reset();
    EXPECT_EQ(build(no_strike, D("2024-01-10")).value().get_if<Kind::CapletFloorlet>()->strike,
              volatility::volatilityindexing::Strike::atm());
    Quote no_ccy = quote("capletfloorlet_USD_SOFR_3M_1Y_Absolute_0.02_Straddle_Normal");
    no_ccy.details.currency.reset();
    EXPECT_EQ(error_of(build(no_ccy, D("2024-01-10"))), "Value not set error: Currency on CapletFloorlet");

    Quote same = quote("fxput_EURUSD_1Y_Absolute_1");
    // Makes both sides of the pair EUR, a case the check on the pair must catch even though each
    // currency is set.
    same.details.receive_currency = Currency::EUR;
    EXPECT_EQ(error_of(build(same, D("2024-01-10"))), "Invalid value error: FxPair: base and quote must differ, got EUR/EUR");
    // The quote now has two faults. The missing strike is reported, so the strike is read before
    // the currency pair is formed.
    same.details.strike.reset();
    EXPECT_EQ(error_of(build(same, D("2024-01-10"))), "Value not set error: Strike on FX option quote");
    auto call = build(quote("fxcall_EURUSD_1Y_Absolute_1.10"), D("2024-01-10"));
    ASSERT_TRUE(call.ok()) << call.error().to_string();
    // kind() is compared as well as get_if, since calls and puts are separate kinds and the choice
    // comes from the start of the identifier.
    EXPECT_EQ(call->kind(), Kind::FxCall);
    EXPECT_EQ(call->get_if<Kind::FxCall>()->market_index,
              MarketIndex::fx_pair(indices::fxpair::FxPair::new_(Currency::EUR, Currency::USD).value()));
    auto put = build(quote("equityput_EUR_StockB_1Y_Relative_0.9"), D("2024-01-10"));
    ASSERT_TRUE(put.ok()) << put.error().to_string();
    EXPECT_EQ(put->kind(), Kind::EquityPut);
    // The option type stored in the instrument must agree with its kind; this checks that the put
    // is not merely labelled as one.
    EXPECT_EQ(put->get_if<Kind::EquityPut>()->option_type, instruments::optiontype::OptionType::Put);
    EXPECT_EQ(put->pillar_date().value(), D("2025-01-10"));
}

}  // namespace calibration_instruments_test
