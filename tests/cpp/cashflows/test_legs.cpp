/*
 * Checks how cashflow legs are built, from the helpers that split a notional over periods up to
 * the complete builder. The first tests call the profile and coupon functions directly with
 * hand-worked numbers. The later ones fill a MakeLeg, call build and inspect the resulting leg:
 * the order of its cashflows, its dates, notionals, rates and payment days. Many start from one
 * complete semiannual leg and change a single input, so the difference in the result can be traced
 * to that input. Several tests read cashflows by position, so they depend on the order in which
 * each payment structure places its flows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "date_literals.hpp"
#include "instruments/cashflows/makeleg.hpp"
#include "cashflows/support.hpp"

namespace legs_test {

using marivel::ad::dual::Dual;
using marivel::core::instrument::AssetClass;
using marivel::core::trade::Side;
using marivel::currencies::currency::Currency;
using marivel::indices::marketindex::MarketIndex;
using marivel::instruments::cashflows::cashflowtype::CashflowKind;
using marivel::instruments::cashflows::cashflowtype::CashflowType;
using marivel::instruments::cashflows::cashflowtype::Disbursement;
using marivel::instruments::cashflows::cashflowtype::FixedRateCoupon;
using marivel::instruments::cashflows::cashflowtype::FloatingRateCoupon;
using marivel::instruments::cashflows::cashflowtype::OptionEmbeddedCoupon;
using marivel::instruments::cashflows::cashflowtype::Redemption;
using marivel::instruments::cashflows::leg::Leg;
using marivel::rates::compounding::Compounding;
using marivel::rates::interestrate::InterestRate;
using marivel::rates::interestrate::RateDefinition;
using marivel::testing::D;
using marivel::time::date::Date;
using marivel::time::daycounter::DayCounter;
using marivel::time::enums::DateGenerationRule;
using marivel::time::enums::Frequency;
using marivel::time::period::Period;
using marivel::time::enums::TimeUnit;
using marivel::utils::errors::ErrorKind;
namespace ml = marivel::instruments::cashflows::makeleg;
using ml::MakeLeg;
using ml::PaymentStructure;
using ml::RateType;

namespace {

using cashflows_support::kAct360Simple;

// Joins the error's code and detail, for example "missing_value: Side", so a test pins the
// category along with the wording. A success gives just "ok", since legs are inspected field by
// field.
template <class R>
std::string outcome(const R& r) {
    if (r.ok()) return "ok";
    return std::string(r.error().kind().code) + ": " + r.error().detail();
}

// A complete leg that builds as it stands: 100 at 4 % over one year in two periods, 15 January to
// 15 July 2025 and on to 15 January 2026. It gives four flows. The builder is returned by value,
// so a test can alter its copy without touching other tests. Changing a date or the frequency here
// shifts the expected values of many tests below.
MakeLeg<double> bullet_fixed() {
    MakeLeg<double> m(AssetClass::FixedIncome);
    m.with_structure(PaymentStructure::Bullet)
        .with_payment_frequency(Frequency::Semiannual)
        .with_side(Side::LongReceive)
        .with_currency(Currency::EUR)
        .with_rate_type(RateType::Fixed)
        .with_start_date(D("2025-01-15"))
        .with_end_date(D("2026-01-15"))
        .with_notional(100.0)
        .with_rate(InterestRate<double>{0.04, kAct360Simple});
    return m;
}

// Keeps the order of the leg, because the tests compare the whole sequence and not just which
// kinds occur.
std::vector<CashflowKind> kinds(const Leg<double>& leg) {
    std::vector<CashflowKind> out;
    for (const auto& c : leg.cashflows) out.push_back(c.kind());
    return out;
}

// (kind, payment date, amount for the plain flows) of every cashflow.
struct FlowRow {
    CashflowKind kind;
    Date date;
    double amount;  // redemptions and disbursements; NaN for coupons
};
// Flattens a leg so that flows of different kinds can be checked the same way. It expects every
// flow to have a payment date.
std::vector<FlowRow> rows(const Leg<double>& leg) {
    std::vector<FlowRow> out;
    for (const auto& c : leg.cashflows) {
        // NaN marks a flow without a fixed amount. It compares unequal even to itself, so a
        // coupon's amount in these rows cannot be matched with EXPECT_EQ.
        double amount = std::nan("");
        // get_if yields null for any other kind, so at most one of these two lines replaces the
        // NaN.
        if (auto* r = c.get_if<Redemption<double>>()) amount = r->amount;
        if (auto* d = c.get_if<Disbursement<double>>()) amount = d->amount;
        out.push_back({c.kind(), *c.payment_date(), amount});
    }
    return out;
}

}  // namespace

TEST(NotionalProfiles, NotionalsVector) {
    // Each entry is the amount outstanding during a period, before that period's repayment: 100 /
    // 4 = 25 is taken off after each one.
    EXPECT_EQ(ml::notionals_vector(4, PaymentStructure::EqualRedemptions, 100.0), (std::vector<double>{100, 75, 50, 25}));
    EXPECT_EQ(ml::notionals_vector(3, PaymentStructure::Bullet, 100.0), (std::vector<double>{100, 100, 100}));
    // Zero gives a single notional however many periods are asked for, as nothing is repaid before
    // the end.
    EXPECT_EQ(ml::notionals_vector(5, PaymentStructure::Zero, 100.0), (std::vector<double>{100}));
    EXPECT_TRUE(ml::notionals_vector(5, PaymentStructure::Other, 100.0).empty());
    // Equal payments cannot be worked out here: the split depends on the rate and the dates, which
    // this function does not receive. The annuity function in the next test does that.
    EXPECT_TRUE(ml::notionals_vector(5, PaymentStructure::EqualPayments, 100.0).empty());
    EXPECT_TRUE(ml::notionals_vector(0, PaymentStructure::EqualRedemptions, 100.0).empty());
    // Each value is N minus the parts added so far, not N times a fraction.
    const auto thirds = ml::notionals_vector(3, PaymentStructure::EqualRedemptions, 1.0);
    // Compared exactly and not with a tolerance, because another way of adding up the parts could
    // differ in the last bits.
    EXPECT_EQ(thirds[2], 1.0 - (1.0 / 3.0 + 1.0 / 3.0));
}

// The payment is the notional divided by the sum of the discount factors, and each redemption is
// that payment less the interest on what is still owed.
TEST(NotionalProfiles, AnnuityRedemptions) {
    // Two periods of exactly one year under Actual365 at 10 % simple.
    const std::vector<Date> dates{D("2021-01-01"), D("2022-01-01"), D("2023-01-01")};
    const InterestRate<double> rate{0.10, {DayCounter::Actual365, Compounding::Simple, Frequency::Annual}};
    const auto r = ml::calculate_equal_payment_redemptions(dates, rate, 100.0);
    ASSERT_EQ(r.size(), 2u);
    // The growth factors are 1.1 and 1.21, so the payment is 100 / (1/1.1 + 1/1.21) = 57.619. The
    // first redemption is 57.619 - 10 = 47.619. Interest then falls on 52.381 and comes to 5.238,
    // which leaves 52.381 for the second.
    const double payment = 100.0 * 1.21 / 2.1;
    EXPECT_NEAR(r[0], payment - 10.0, 1e-12);
    EXPECT_NEAR(r[1], payment - 0.1 * (100.0 - r[0]), 1e-12);
    EXPECT_NEAR(r[0] + r[1], 100.0, 1e-12);
    // The same redemptions on Dual, from the rate's value.
    const auto dual = ml::calculate_equal_payment_redemptions(dates, InterestRate<Dual>{Dual::constant(0.10), rate.rate_definition}, 100.0);
    // Comparing the two vectors directly means that redemptions are plain doubles for a Dual rate
    // too, so they carry no sensitivity to the rate.
    EXPECT_EQ(dual, r);

    // Rate zero: equal parts.
    const auto flat = ml::calculate_equal_payment_redemptions(dates, InterestRate<double>{0.0, rate.rate_definition}, 90.0);
    // Both discount factors are 1 and there is no interest, so the payment is 90 / 2 = 45 and all
    // of it repays notional.
    EXPECT_EQ(flat, (std::vector<double>{45.0, 45.0}));
    // Compounded semiannually over a year: the factor is (1 + r/2)^2.
    const InterestRate<double> comp{0.10, {DayCounter::Actual365, Compounding::Compounded, Frequency::Semiannual}};
    const auto rc = ml::calculate_equal_payment_redemptions(dates, comp, 100.0);
    const double cf = 1.05 * 1.05;
    // Here cf is 1.1025, so the payment is about 57.812. Taking off the first year's interest of
    // 10.25 leaves about 47.562. Using the simple factor 1.1 would give 47.619 and fail.
    EXPECT_NEAR(rc[0], 100.0 / (1 / cf + 1 / (cf * cf)) - 100.0 * (cf - 1.0), 1e-10);
    // One date bounds no period, so the result is empty and not an error.
    EXPECT_TRUE(ml::calculate_equal_payment_redemptions({D("2021-01-01")}, rate, 100.0).empty());
}

TEST(NotionalProfiles, CouponMakersCheckTheirInputs) {
    // Shared by the failing calls below, so the check that it is still empty shows that a refused
    // call appends nothing.
    std::vector<CashflowType<double>> flows;
    const InterestRate<double> rate{0.04, kAct360Simple};
    EXPECT_EQ(outcome(ml::build_fixed_rate_coupons_from_notionals<double>(flows, {D("2025-01-15")}, {}, rate)),
              "invalid_value: Dates must have at least two elements");
    // Three dates bound two periods, so two notionals would fit and three are refused.
    EXPECT_EQ(outcome(ml::build_floating_rate_coupons_from_notionals<double>(
                  flows, {D("2025-01-15"), D("2025-07-15"), D("2026-01-15")}, {1, 2, 3}, MarketIndex::SOFR, 0.0)),
              "invalid_value: Dates and notionals must have the same length");
    // The dates and the notional are valid here, so the missing strikes are the only reason for
    // refusal.
    EXPECT_EQ(outcome(ml::build_embedded_option_coupons_from_notionals<double>(
                  flows, {D("2025-01-15"), D("2025-07-15")}, {1}, MarketIndex::SOFR, 0.0, std::nullopt, std::nullopt)),
              "invalid_value: At least one of floorlet or caplet strike must be set for option-embedded coupons");
    EXPECT_TRUE(flows.empty());

    // Strikes bound the fixing itself, the spread is paid on top.
    ASSERT_TRUE(ml::build_embedded_option_coupons_from_notionals<double>(
                    flows, {D("2025-01-15"), D("2025-07-14"), D("2026-01-10")}, {100.0, 50.0}, MarketIndex::EURIBOR6m,
                    0.01, 0.02, 0.05)
                    .ok());
    ASSERT_EQ(flows.size(), 2u);
    // A reference and not a copy: the loop below writes fixings into the coupon stored in the
    // vector and asks that same coupon for its amount.
    auto& c = std::get<OptionEmbeddedCoupon<double>>(flows[0].variant());
    // From 15 January to 14 July 2025 is 180 days, so tau is exactly one half.
    const double tau = 180.0 / 360.0;
    // The floor is 0.02, the cap 0.05 and the spread 0.01. A fixing of 0.07 is cut to 0.05 and
    // pays 0.06, 0.00 is lifted to 0.02 and pays 0.03, and 0.035 passes through and pays 0.045.
    // Bounding the sum of fixing and spread instead would pay 0.05 in the first case.
    for (auto [fixing, paid] : {std::pair{0.07, 0.06}, std::pair{0.00, 0.03}, std::pair{0.035, 0.045}}) {
        c.fixing = fixing;
        EXPECT_NEAR(*c.amount(), paid * tau * 100.0, 1e-12) << fixing;
    }
    EXPECT_EQ(std::get<OptionEmbeddedCoupon<double>>(flows[1].variant()).notional, 50.0);

    std::vector<CashflowType<double>> pairs;
    // The final false asks for redemptions. Three dates with two amounts give two flows, so the
    // amounts set the count.
    ml::add_cashflows_to_vec<double>(pairs, {D("2025-01-15"), D("2025-07-15"), D("2026-01-15")}, {1.0, 2.0}, false);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[1].kind(), CashflowKind::Redemption);
    EXPECT_EQ(std::get<Redemption<double>>(pairs[1].variant()).amount, 2.0);
}

TEST(MakeLeg, ChecksComeInTheirOrder) {
    using Setup = std::function<void(MakeLeg<double>&)>;
    // One faulty setup and the error it must give. A null outcome means that only the kind of
    // error is checked, not its text.
    struct Row {
        const char* what;
        Setup setup;
        const char* outcome;
    };
    // Assignment replaces the whole builder, so a setup must call this first and make its own
    // change afterwards; the other way round the change would be lost.
    const auto full = [](MakeLeg<double>& m) { m = bullet_fixed(); };
    // Rows using full take a complete leg and spoil it. The others stop filling in early, so
    // several inputs are missing at once and the message shows which is looked at first: empty
    // dates, then structure, payment frequency, side, currency and rate type. Reordering the
    // checks in build changes these messages.
    const Row rows[] = {
        {"a tenor beside its date", [&](auto& m) { full(m); m.with_start_tenor(Period(1, TimeUnit::Years)); },
         "unresolved_product: MakeLeg has unresolved date tenors. Supply the corresponding absolute dates or call "
         "maker.build_using(&context)"},
        {"redemption tenors", [&](auto& m) { full(m); m.with_redemption_tenors({{Period(1, TimeUnit::Years), 1.0}}); },
         "unresolved_product: MakeLeg has unresolved date tenors. Supply the corresponding absolute dates or call "
         "maker.build_using(&context)"},
        {"empty first coupon date before missing inputs", [](auto& m) { m.with_first_coupon_date(Date()); },
         "invalid_value: MakeLeg dates must not be empty"},
        {"empty date on Other", [](auto& m) { m.with_structure(PaymentStructure::Other).with_end_date(Date()); },
         "invalid_value: MakeLeg dates must not be empty"},
        {"nothing at all", [](auto&) {}, "missing_value: Structure"},
        {"structure only", [](auto& m) { m.with_structure(PaymentStructure::Bullet); }, "missing_value: Payment frequency"},
        {"structure and frequency",
         [](auto& m) { m.with_structure(PaymentStructure::Bullet).with_payment_frequency(Frequency::Annual); },
         "missing_value: Side"},
        {"no currency",
         [](auto& m) {
             // The rate type and the dates are missing as well, but the currency must be reported
             // first.
             m.with_structure(PaymentStructure::Bullet).with_payment_frequency(Frequency::Annual).with_side(Side::PayShort);
         },
         "missing_value: Currency"},
        {"no rate type", [](auto& m) {
             // A bullet leg pays coupons, so it needs a rate type, and that is asked for before
             // the start date.
             m.with_structure(PaymentStructure::Bullet).with_payment_frequency(Frequency::Annual).with_side(Side::PayShort)
                 .with_currency(Currency::EUR); },
         "missing_value: Rate type"},
        {"strikes on a fixed leg", [&](auto& m) { full(m); m.with_caplet_strike(0.05); },
         "invalid_value: Caplet and floorlet strikes should not be set for fixed rate leg"},
        {"floating annuity before any date",
         [](auto& m) {
             // No dates are set, yet the message is about the structure: the clash with a floating
             // rate is found before any schedule input is needed. An annuity needs a known rate to
             // split its payments.
             m.with_structure(PaymentStructure::EqualPayments).with_payment_frequency(Frequency::Annual)
                 .with_side(Side::PayShort).with_currency(Currency::EUR).with_rate_type(RateType::Floating);
         },
         "invalid_value: Equal payments structure is not compatible with floating rate leg"},
        {"no start date",
         [](auto& m) {
             // Zero is used because it gets past the rate type check without one, which lets the
             // row reach the dates.
             m.with_structure(PaymentStructure::Zero).with_payment_frequency(Frequency::Annual).with_side(Side::PayShort)
                 .with_currency(Currency::EUR);
         },
         "missing_value: Start date"},
        {"no end date",
         [](auto& m) {
             m.with_structure(PaymentStructure::Zero).with_payment_frequency(Frequency::Annual).with_side(Side::PayShort)
                 .with_currency(Currency::EUR).with_start_date(D("2025-01-15"));
         },
         "missing_value: End date"},
        {"a frequency without tenor", [&](auto& m) { full(m); m.with_payment_frequency(Frequency::OtherFrequency); },
         "invalid_value: Payment frequency OtherFrequency has no schedule tenor"},
        {"first coupon date on the start date", [&](auto& m) { full(m); m.with_first_coupon_date(D("2025-01-15")); },
         "invalid_value: First coupon date must be after start date"},
        {"schedule error passes through", [&](auto& m) { full(m); m.with_first_coupon_date(D("2027-01-15")); }, nullptr},
        {"end before start leaves one date", [&](auto& m) { full(m); m.with_end_date(D("2024-01-15")); },
         "invalid_value: Dates must have at least two elements"},
        {"no notional", [](auto& m) {
             // Both dates are present now, so the check moves on to the notional. The two rows
             // above lack a notional too and report the date, which fixes that order.
             m.with_structure(PaymentStructure::Zero).with_payment_frequency(Frequency::Annual).with_side(Side::PayShort)
                 .with_currency(Currency::EUR).with_start_date(D("2025-01-15")).with_end_date(D("2026-01-15")); },
         "missing_value: Notional"},
        {"fixed leg without rate", [](auto& m) {
             // Everything but the rate is given. A floating leg would ask for a spread and a
             // forward index at this point, as the next rows show.
             m.with_structure(PaymentStructure::Bullet).with_payment_frequency(Frequency::Annual).with_side(Side::PayShort)
                 .with_currency(Currency::EUR).with_rate_type(RateType::Fixed).with_start_date(D("2025-01-15"))
                 .with_end_date(D("2026-01-15")).with_notional(1.0); },
         "missing_value: Rate"},
        {"floating leg without spread", [&](auto& m) { full(m); m.with_rate_type(RateType::Floating); },
         "missing_value: Spread"},
        {"floating leg without index", [&](auto& m) { full(m); m.with_rate_type(RateType::Floating).with_spread(0.0); },
         "missing_value: Forward Market Index"},
        {"Other without disbursements",
         [](auto& m) {
             // No dates or notional are set, and neither is asked for: with Other the flows
             // themselves are the input.
             m.with_structure(PaymentStructure::Other).with_payment_frequency(Frequency::Once).with_side(Side::PayShort)
                 .with_currency(Currency::EUR);
         },
         "missing_value: Disbursements"},
        {"Other without redemptions",
         [](auto& m) {
             // An empty map counts as supplied. Only disbursements that were never set are
             // missing, so the complaint moves on to the redemptions.
             m.with_structure(PaymentStructure::Other).with_payment_frequency(Frequency::Once).with_side(Side::PayShort)
                 .with_currency(Currency::EUR).with_disbursements({});
         },
         "missing_value: Redemptions"},
    };
    for (const auto& r : rows) {
        // A new builder for each row, so no setup can inherit inputs from the row before.
        MakeLeg<double> m(AssetClass::FixedIncome);
        r.setup(m);
        auto leg = m.build();
        if (r.outcome) {
            EXPECT_EQ(outcome(leg), r.outcome) << r.what;
        } else {
            // ASSERT stops the test here, because the next line reads the error, which exists only
            // when the build failed.
            ASSERT_FALSE(leg.ok()) << r.what;
            EXPECT_EQ(leg.error().variant(), ErrorKind::MakeSchedule) << r.what << ": " << leg.error().to_string();
        }
    }
}

TEST(MakeLeg, BulletFixedLeg) {
    MakeLeg<double> m = bullet_fixed();
    m.with_discount_index(MarketIndex::ESTR).with_leg_id(3);
    auto leg = m.build();
    ASSERT_TRUE(leg.ok()) << outcome(leg);
    const auto got = rows(*leg);
    // The two notional flows come first and the two coupons after them, so indices 2 and 3 below
    // are the coupons.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].kind, CashflowKind::Disbursement);
    EXPECT_EQ(got[0].date, D("2025-01-15"));
    EXPECT_EQ(got[0].amount, 100.0);
    EXPECT_EQ(got[1].kind, CashflowKind::Redemption);
    EXPECT_EQ(got[1].date, D("2026-01-15"));
    const auto& c1 = std::get<FixedRateCoupon<double>>(leg->cashflows[2].variant());
    const auto& c2 = std::get<FixedRateCoupon<double>>(leg->cashflows[3].variant());
    EXPECT_EQ(c1.accrual_start_date, D("2025-01-15"));
    EXPECT_EQ(c1.accrual_end_date, D("2025-07-15"));
    EXPECT_EQ(c2.accrual_start_date, D("2025-07-15"));
    EXPECT_EQ(c2.payment_date, D("2026-01-15"));
    // 15 January to 15 July 2025 is 181 days, so the coupon pays 0.04 * 181 / 360 * 100, about
    // 2.011.
    EXPECT_NEAR(*c1.amount(), 0.04 * 181.0 / 360.0 * 100.0, 1e-12);
    // The leg's start date is the end of the first coupon period, not 15 January, when the
    // notional is paid out.
    EXPECT_EQ(leg->start_date, D("2025-07-15"));
    EXPECT_EQ(leg->end_date, D("2026-01-15"));
    ASSERT_TRUE(leg->rate.has_value());
    EXPECT_EQ(leg->rate->rate, 0.04);
    EXPECT_FALSE(leg->spread.has_value());
    EXPECT_FALSE(leg->forward_index.has_value());
    EXPECT_TRUE(leg->is_linear);
    EXPECT_EQ(leg->leg_id, 3u);
    // Discountable answers.
    const marivel::core::collateral::Discountable& d = *leg;
    EXPECT_EQ(d.asset_class(), AssetClass::FixedIncome);
    EXPECT_EQ(d.discount_index(), std::optional<MarketIndex>(MarketIndex::ESTR));
    EXPECT_EQ(d.currency(), Currency::EUR);
    // The builder is left as it was: a second build gives the same leg.
    EXPECT_EQ(rows(*m.build()).size(), 4u);
}

TEST(MakeLeg, FloatingAndOptionEmbeddedLegs) {
    MakeLeg<double> m = bullet_fixed();
    m.with_rate_type(RateType::Floating).with_spread(0.001).with_forward_index(MarketIndex::EURIBOR6m);
    auto floating = m.build();
    ASSERT_TRUE(floating.ok()) << outcome(floating);
    EXPECT_EQ(kinds(*floating), (std::vector<CashflowKind>{CashflowKind::Disbursement, CashflowKind::Redemption,
                                                            CashflowKind::FloatingRateCoupon,
                                                            CashflowKind::FloatingRateCoupon}));
    EXPECT_EQ(floating->spread, std::optional<double>(0.001));
    EXPECT_EQ(floating->forward_index, std::optional<MarketIndex>(MarketIndex::EURIBOR6m));
    // The builder still holds the 4 % from bullet_fixed, but a floating leg must not carry it
    // over: rate is filled for fixed legs, spread and forward index for floating ones.
    EXPECT_FALSE(floating->rate.has_value());
    EXPECT_EQ(std::get<FloatingRateCoupon<double>>(floating->cashflows[2].variant()).day_counter(), DayCounter::Actual360);

    // The rate type stays Floating. Setting one strike is enough to turn the coupons into
    // option-embedded ones.
    m.with_caplet_strike(0.03);
    auto capped = m.build();
    ASSERT_TRUE(capped.ok());
    EXPECT_EQ(capped->cashflows[2].kind(), CashflowKind::OptionEmbeddedCoupon);
    // With only a cap the payoff has a single bound; no floor is added for the strike that is
    // absent.
    EXPECT_EQ(std::get<OptionEmbeddedCoupon<double>>(capped->cashflows[2].variant()).payoff.to_string(),
              "Min(Index, Const(0.03))");
    // The cap of 0.03 from above is still set in this builder, so a floor of 0.04 lies over it.
    m.with_floorlet_strike(0.04);
    EXPECT_EQ(outcome(m.build()), "invalid_value: Coupon floor cannot exceed cap");
}

TEST(MakeLeg, StructuresOrderTheirCashflowsAndDates) {
    // Quarterly over 14 months: Bullet rolls forward (short stub at the end), the others backward.
    auto base = [](PaymentStructure s) {
        // From 15 January to 15 July 2025 there are exactly two quarters, so rolling forward or
        // backward meets the same middle date, 15 April. The table can therefore compare
        // structures without any effect of the roll direction.
        MakeLeg<double> m(AssetClass::InterestRate);
        m.with_structure(s).with_payment_frequency(Frequency::Quarterly).with_side(Side::PayShort)
            .with_currency(Currency::USD).with_rate_type(RateType::Fixed).with_start_date(D("2025-01-15"))
            .with_end_date(D("2025-07-15")).with_notional(90.0).with_rate(InterestRate<double>{0.05, kAct360Simple});
        return m;
    };
    using K = CashflowKind;
    // Where a structure has coupons, start is the end of the first period, 15 April. Zero has none
    // and starts with its disbursement on 15 January.
    struct Row {
        PaymentStructure structure;
        std::vector<K> kinds;
        Date start, end;
    };
    // Bullet places its redemption before the coupons, while the two amortising structures place
    // one redemption per period after them. Code that reads flows by index has to allow for this.
    const Row table[] = {
        {PaymentStructure::Bullet, {K::Disbursement, K::Redemption, K::FixedRateCoupon, K::FixedRateCoupon},
         D("2025-04-15"), D("2025-07-15")},
        {PaymentStructure::EqualPayments,
         {K::Disbursement, K::FixedRateCoupon, K::FixedRateCoupon, K::Redemption, K::Redemption}, D("2025-04-15"),
         D("2025-07-15")},
        {PaymentStructure::EqualRedemptions,
         {K::Disbursement, K::FixedRateCoupon, K::FixedRateCoupon, K::Redemption, K::Redemption}, D("2025-04-15"),
         D("2025-07-15")},
        {PaymentStructure::Zero, {K::Disbursement, K::Redemption}, D("2025-01-15"), D("2025-07-15")},
    };
    for (const auto& r : table) {
        auto leg = base(r.structure).build();
        ASSERT_TRUE(leg.ok()) << ml::name(r.structure) << ": " << outcome(leg);
        EXPECT_EQ(kinds(*leg), r.kinds) << ml::name(r.structure);
        EXPECT_EQ(leg->start_date, r.start) << ml::name(r.structure);
        EXPECT_EQ(leg->end_date, r.end) << ml::name(r.structure);
        EXPECT_EQ(leg->asset_class(), AssetClass::InterestRate);
        EXPECT_EQ(leg->side, Side::PayShort);
    }

    // Stubs: Bullet forward leaves a short last period, EqualRedemptions backward a short first one.
    auto stubbed = [&](PaymentStructure s) {
        MakeLeg<double> m = base(s);
        // With this end date the term is five months, which is no whole number of quarters.
        // Forward from 15 January gives 15 April and then a stub of two months; backward from 15
        // June gives 15 March, and the stub falls at the front.
        m.with_end_date(D("2025-06-15"));
        auto leg = m.build();
        EXPECT_TRUE(leg.ok()) << outcome(leg);
        std::vector<Date> starts;
        for (const auto& c : leg->cashflows)
            if (auto* f = c.get_if<FixedRateCoupon<double>>()) starts.push_back(f->accrual_start_date);
        return starts;
    };
    EXPECT_EQ(stubbed(PaymentStructure::Bullet), (std::vector<Date>{D("2025-01-15"), D("2025-04-15")}));
    EXPECT_EQ(stubbed(PaymentStructure::EqualRedemptions), (std::vector<Date>{D("2025-01-15"), D("2025-03-15")}));
    // An explicit rule wins over the structure's default.
    MakeLeg<double> forward = base(PaymentStructure::EqualRedemptions);
    forward.with_end_date(D("2025-06-15")).with_rule(DateGenerationRule::Forward);
    auto fwd = forward.build();
    ASSERT_TRUE(fwd.ok());
    // Index 2 is the second coupon, since this structure puts only the disbursement ahead of its
    // coupons. Under the default backward rule it would start on 15 March.
    EXPECT_EQ(std::get<FixedRateCoupon<double>>(fwd->cashflows[2].variant()).accrual_start_date, D("2025-04-15"));

    // Zero needs no rate type and ignores a first coupon date before the start.
    MakeLeg<double> zero(AssetClass::FixedIncome);
    zero.with_structure(PaymentStructure::Zero).with_payment_frequency(Frequency::Annual).with_side(Side::LongReceive)
        .with_currency(Currency::EUR).with_start_date(D("2025-01-15")).with_end_date(D("2027-01-15"))
        .with_first_coupon_date(D("2024-01-01")).with_notional(100.0);
    auto z = zero.build();
    ASSERT_TRUE(z.ok()) << outcome(z);
    // Two years at an annual frequency still give only two flows, as no coupon or redemption falls
    // on the date between.
    EXPECT_EQ(kinds(*z), (std::vector<K>{K::Disbursement, K::Redemption}));
    EXPECT_FALSE(z->rate.has_value());
}

TEST(MakeLeg, PaymentsFallOnBusinessDaysWhileAccrualsKeepTheScheduleDates) {
    // Saturday 2024-06-15 to Sunday 2025-06-15, semiannual: Sunday 2024-12-15 between. On TARGET every flow is
    // paid on the next business day; the coupons accrue as on the null calendar and pay the same amounts.
    const auto target = marivel::time::calendar::Calendar::try_from("TARGET").value();
    // Rate, spread and forward index are all set, so one helper serves fixed and floating legs;
    // each takes the inputs of its own type.
    auto base = [](PaymentStructure s, RateType type) {
        MakeLeg<double> m(AssetClass::FixedIncome);
        m.with_structure(s).with_payment_frequency(Frequency::Semiannual).with_side(Side::LongReceive)
            .with_currency(Currency::EUR).with_rate_type(type).with_start_date(D("2024-06-15"))
            .with_end_date(D("2025-06-15")).with_notional(100.0).with_rate(InterestRate<double>{0.04, kAct360Simple})
            .with_spread(0.001).with_forward_index(MarketIndex::EURIBOR6m);
        return m;
    };
    // Maps each schedule date to its payment day. The lookup with at throws for a date that is not
    // listed, so a flow on an unexpected date fails the test.
    const std::map<Date, Date> paid = {{D("2024-06-15"), D("2024-06-17")}, {D("2024-12-15"), D("2024-12-16")},
                                       {D("2025-06-15"), D("2025-06-16")}};
    struct Row {
        PaymentStructure structure;
        RateType type;
    };
    const Row table[] = {{PaymentStructure::Bullet, RateType::Fixed},
                         {PaymentStructure::Bullet, RateType::Floating},
                         {PaymentStructure::EqualPayments, RateType::Fixed},
                         {PaymentStructure::EqualRedemptions, RateType::Fixed},
                         {PaymentStructure::Zero, RateType::Fixed}};
    for (const auto& r : table) {
        const std::string name(ml::name(r.structure));
        // The reference leg has no calendar set, so its payment dates are the schedule dates
        // themselves, weekends included. They serve as keys into paid.
        auto plain = base(r.structure, r.type).build();
        MakeLeg<double> rolled_maker = base(r.structure, r.type);
        rolled_maker.with_calendar(target);
        auto rolled = rolled_maker.build();
        ASSERT_TRUE(plain.ok() && rolled.ok()) << name << ": " << outcome(rolled);
        // The flows are compared pairwise by index, so both legs must have the same number of
        // them.
        ASSERT_EQ(rolled->cashflows.size(), plain->cashflows.size()) << name;
        for (std::size_t i = 0; i < plain->cashflows.size(); ++i) {
            const auto& a = plain->cashflows[i];
            const auto& b = rolled->cashflows[i];
            EXPECT_EQ(b.kind(), a.kind()) << name;
            EXPECT_EQ(*b.payment_date(), paid.at(*a.payment_date())) << name << " flow " << i;
            if (const auto* f = a.get_if<FixedRateCoupon<double>>()) {
                const auto& g = std::get<FixedRateCoupon<double>>(b.variant());
                EXPECT_EQ(std::make_pair(g.accrual_start_date, g.accrual_end_date),
                          std::make_pair(f->accrual_start_date, f->accrual_end_date)) << name;
                // Exact equality is meant: with the accrual dates unchanged, the later payment day
                // must not add a day of interest.
                EXPECT_EQ(g.amount().value(), f->amount().value()) << name;
            }
            if (const auto* f = a.get_if<FloatingRateCoupon<double>>()) {
                const auto& g = std::get<FloatingRateCoupon<double>>(b.variant());
                EXPECT_EQ(g.accrual_end_date(), f->accrual_end_date()) << name;
            }
            if (const auto* x = a.get_if<Redemption<double>>()) {
                EXPECT_EQ(std::get<Redemption<double>>(b.variant()).amount, x->amount) << name;
            }
        }
        // The leg ends on the schedule date, a Sunday, and not on the Monday when the last flows
        // are paid.
        EXPECT_EQ(rolled->end_date, D("2025-06-15")) << name;
    }
    // A convention that rolls the schedule leaves its unadjusted termination date to the payment rule alone.
    MakeLeg<double> following = base(PaymentStructure::Bullet, RateType::Fixed);
    // The loop changed only the calendar. Here the schedule itself may roll too, yet the last
    // coupon must still accrue only up to Sunday 15 June 2025 and be paid on the Monday.
    following.with_calendar(target).with_convention(marivel::time::enums::BusinessDayConvention::Following);
    auto f = following.build();
    ASSERT_TRUE(f.ok()) << outcome(f);
    // Bullet puts its coupons last, so the final flow is the last coupon and index 1 is the
    // redemption.
    const auto& last = std::get<FixedRateCoupon<double>>(f->cashflows.back().variant());
    EXPECT_EQ(std::make_pair(last.accrual_end_date, last.payment_date),
              std::make_pair(D("2025-06-15"), D("2025-06-16")));
    EXPECT_EQ(std::get<Redemption<double>>(f->cashflows[1].variant()).payment_date, D("2025-06-16"));
}

TEST(MakeLeg, EqualPaymentsPaysTheAnnuityUnderSimpleCompounding) {
    // Simple Actual360 over two periods of the same length: coupon plus redemption is the same each period.
    MakeLeg<double> m(AssetClass::FixedIncome);
    // The first coupon date makes both periods 180 days long. A six-month step would land on 1
    // July from the start or on 27 June from the end, and the periods would differ in length.
    m.with_structure(PaymentStructure::EqualPayments).with_payment_frequency(Frequency::Semiannual)
        .with_side(Side::LongReceive).with_currency(Currency::EUR).with_rate_type(RateType::Fixed)
        .with_start_date(D("2025-01-01")).with_end_date(D("2025-12-27")).with_first_coupon_date(D("2025-06-30"))
        .with_notional(1000.0).with_rate(InterestRate<double>{0.06, kAct360Simple});
    auto leg = m.build();
    ASSERT_TRUE(leg.ok()) << outcome(leg);
    ASSERT_EQ(leg->cashflows.size(), 5u);
    const auto& c1 = std::get<FixedRateCoupon<double>>(leg->cashflows[1].variant());
    const auto& c2 = std::get<FixedRateCoupon<double>>(leg->cashflows[2].variant());
    // Each period costs 0.06 * 180 / 360 = 3 %, so the payment is 1000 / (1/1.03 + 1/1.0609),
    // about 522.61. The first coupon is 30 and leaves r1 at about 492.61. The second coupon is
    // about 15.22 on the remaining 507.39, which is also r2.
    const double r1 = std::get<Redemption<double>>(leg->cashflows[3].variant()).amount;
    const double r2 = std::get<Redemption<double>>(leg->cashflows[4].variant()).amount;
    EXPECT_EQ(c1.notional, 1000.0);
    // The second coupon accrues on what is left after the first redemption; left at 1000 it would
    // break the equal payments checked below.
    EXPECT_NEAR(c2.notional, 1000.0 - r1, 1e-9);
    EXPECT_NEAR(r1 + r2, 1000.0, 1e-9);
    EXPECT_NEAR(*c1.amount() + r1, *c2.amount() + r2, 1e-9);
    EXPECT_EQ(std::get<Redemption<double>>(leg->cashflows[3].variant()).payment_date, D("2025-06-30"));
}

TEST(MakeLeg, EqualRedemptionsRepaysInEqualParts) {
    MakeLeg<double> m(AssetClass::FixedIncome);
    m.with_structure(PaymentStructure::EqualRedemptions).with_payment_frequency(Frequency::Annual)
        .with_side(Side::LongReceive).with_currency(Currency::EUR).with_rate_type(RateType::Fixed)
        .with_start_date(D("2025-01-15")).with_end_date(D("2029-01-15")).with_notional(100.0)
        .with_rate(InterestRate<double>{0.05, kAct360Simple});
    auto leg = m.build();
    ASSERT_TRUE(leg.ok()) << outcome(leg);
    std::vector<double> notionals, redemptions;
    for (const auto& c : leg->cashflows) {
        if (auto* f = c.get_if<FixedRateCoupon<double>>()) notionals.push_back(f->notional);
        if (auto* r = c.get_if<Redemption<double>>()) redemptions.push_back(r->amount);
    }
    // Four annual periods repay 100 / 4 = 25 each. Every coupon accrues on the balance before the
    // redemption at its own period's end, so the last one still has 25.
    EXPECT_EQ(notionals, (std::vector<double>{100, 75, 50, 25}));
    EXPECT_EQ(redemptions, (std::vector<double>{25, 25, 25, 25}));
}

TEST(MakeLeg, OtherStructureTakesTheGivenFlows) {
    auto other = [](std::map<Date, double> out, std::map<Date, double> back) {
        // OtherFrequency, refused for a bullet leg because it has no schedule tenor, is accepted
        // here since no schedule is made.
        MakeLeg<double> m(AssetClass::FixedIncome);
        // Dates, notional and rate play no part here.
        m.with_structure(PaymentStructure::Other).with_payment_frequency(Frequency::OtherFrequency)
            .with_side(Side::LongReceive).with_currency(Currency::EUR).with_disbursements(std::move(out))
            .with_redemptions(std::move(back)).with_start_date(D("2030-01-01"));
        return m.build();
    };
    // The redemptions add up to 100.0000005 against 100 paid out, which is within the tolerance.
    // The 100.01 further down is not.
    auto within = other({{D("2025-01-15"), 100.0}}, {{D("2025-07-15"), 60.0}, {D("2026-01-15"), 40.0 + 5e-7}});
    ASSERT_TRUE(within.ok()) << outcome(within);
    EXPECT_EQ(kinds(*within), (std::vector<CashflowKind>{CashflowKind::Disbursement, CashflowKind::Redemption,
                                                          CashflowKind::Redemption}));
    // Taken from the earliest flow; the start date of 2030 set in the builder has no effect.
    EXPECT_EQ(within->start_date, D("2025-01-15"));
    EXPECT_EQ(within->end_date, D("2026-01-15"));
    EXPECT_FALSE(within->rate.has_value());
    EXPECT_EQ(outcome(other({{D("2025-01-15"), 100.0}}, {{D("2025-07-15"), 60.0}, {D("2026-01-15"), 40.01}})),
              "invalid_value: Notional and redemption must be equal");
    // The absolute sums are compared.
    EXPECT_TRUE(other({{D("2025-01-15"), 100.0}}, {{D("2026-01-15"), -100.0}}).ok());
    // A redemption before the disbursement still bounds the leg.
    auto early = other({{D("2025-06-01"), 10.0}}, {{D("2025-03-01"), 10.0}});
    ASSERT_TRUE(early.ok());
    EXPECT_EQ(early->start_date, D("2025-03-01"));
    EXPECT_EQ(early->end_date, D("2025-06-01"));
    // Both sums are zero and so they match, which makes a leg without flows valid. With no flow to
    // take dates from, start and end are both 1970-01-01.
    auto empty = other({}, {});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->cashflows.empty());
    EXPECT_EQ(empty->start_date, D("1970-01-01"));
    EXPECT_EQ(empty->end_date, D("1970-01-01"));
}

TEST(MakeLeg, DualLegsMirrorThePlainOnes) {
    MakeLeg<Dual> m(AssetClass::FixedIncome);
    m.with_structure(PaymentStructure::Bullet).with_payment_frequency(Frequency::Semiannual).with_side(Side::LongReceive)
        .with_currency(Currency::EUR).with_rate_type(RateType::Fixed).with_start_date(D("2025-01-15"))
        .with_end_date(D("2026-01-15")).with_notional(100.0)
        .with_rate(InterestRate<Dual>{Dual::constant(0.04), kAct360Simple});
    auto dual = m.build();
    auto plain = bullet_fixed().build();
    ASSERT_TRUE(dual.ok() && plain.ok());
    ASSERT_EQ(dual->cashflows.size(), plain->cashflows.size());
    // Flows 0 and 1 are the disbursement and the redemption; the coupons follow, and they are
    // where the rate enters.
    for (std::size_t i = 2; i < 4; ++i) {
        const auto& a = std::get<FixedRateCoupon<Dual>>(dual->cashflows[i].variant());
        const auto& b = std::get<FixedRateCoupon<double>>(plain->cashflows[i].variant());
        // Compared without a tolerance: the Dual calculation must give the same value as the plain
        // one to the last bit.
        EXPECT_EQ(a.amount()->value(), *b.amount());
    }
    // And the differentiable copy of the plain leg.
    const Leg<Dual> copy = marivel::instruments::cashflows::leg::to_dual(*plain);
    EXPECT_EQ(copy.start_date, plain->start_date);
    EXPECT_EQ(copy.rate->rate.value(), 0.04);
    EXPECT_EQ(copy.cashflows.size(), plain->cashflows.size());
}

}  // namespace legs_test
