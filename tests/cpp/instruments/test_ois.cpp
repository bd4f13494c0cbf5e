// Overnight-index swaps: the maker's checks, its dates on SOFR and SONIA, end of month, forward starts, the
// swap's own checks and the dates the quote layer dates a calibration pillar by.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "date_literals.hpp"
#include "instruments/cashflows/fixedratecoupon.hpp"
#include "instruments/cashflows/floatingratecoupon.hpp"
#include "instruments/rates/makeovernightindexswap.hpp"
#include "instruments/support.hpp"

namespace {

using namespace marivel;
using marivel::testing::D;
using core::trade::Side;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using instruments::cashflows::fixedratecoupon::FixedRateCoupon;
using instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
using instruments::rates::makeovernightindexswap::MakeOvernightIndexSwap;
using instruments::rates::oisconventions::OisConventions;
using instruments::rates::oisconventions::OisPillar;
using instruments::rates::overnightindexswap::calibration_pillar;
using instruments::rates::overnightindexswap::OvernightIndexSwap;
using instruments::rates::overnightindexswap::swap_dates;
using time::date::Date;
using time::enums::Frequency;
using time::enums::TimeUnit;
using time::period::Period;

using instruments_support::error_text;
using instruments_support::invalid;

// The base case for most tests below: a rate of 4.3% and a reference date of Wednesday 2025-01-15,
// from which spot is 2025-01-17. Expected dates elsewhere, such as the refused maturity of
// 2025-01-17, depend on these values.
MakeOvernightIndexSwap sofr_1y() { return MakeOvernightIndexSwap(MarketIndex::SOFR, D("2025-01-15"), Period(1, TimeUnit::Years), 0.043); }
MakeOvernightIndexSwap sonia(const char* reference, Period tenor) {
    return MakeOvernightIndexSwap(MarketIndex::SONIA, D(reference), tenor, 0.047);
}

// (accrual start, accrual end, payment) of the coupons of a leg.
struct Period3 {
    Date start, end, pay;
};
// Reads both coupon kinds into one form so that fixed and floating legs can be compared alike.
// Cash flows of other kinds are skipped without an error, so the size of the result counts
// coupons, not cash flows.
std::vector<Period3> coupon_dates(const instruments::cashflows::leg::Leg<double>& leg) {
    std::vector<Period3> out;
    for (const auto& cf : leg.cashflows) {
        if (const auto* f = cf.get_if<FixedRateCoupon<double>>())
            out.push_back({f->accrual_start_date, f->accrual_end_date, f->payment_date});
        else if (const auto* g = cf.get_if<FloatingRateCoupon<double>>())
            out.push_back({g->accrual_start_date(), g->accrual_end_date(), g->payment_date()});
    }
    return out;
}

// Pins the defaults of a maker given nothing beyond index, reference date, tenor and rate: dates,
// currency, sides, leg ids, rate definition and a notional of 1.0.
TEST(MakeOvernightIndexSwap, SofrFromItsReferenceDate) {
    const auto built = sofr_1y().build();
    ASSERT_TRUE(built) << built.error().to_string();
    const auto& s = built.value();
    EXPECT_EQ(s.identifier(), "OIS");
    EXPECT_EQ(s.currency(), Currency::USD);
    // Both legs must have the same single period, so one loop checks them against the same dates.
    for (const auto* leg : {&s.fixed_leg(), &s.floating_leg()}) {
        const auto dates = coupon_dates(*leg);
        ASSERT_EQ(dates.size(), 1u);
        // Spot two business days on; the end (2026-01-17, a Saturday, then Martin Luther King day) moves to
        // the Tuesday; the payment follows two business days later.
        EXPECT_EQ(dates[0].start, D("2025-01-17"));
        EXPECT_EQ(dates[0].end, D("2026-01-20"));
        EXPECT_EQ(dates[0].pay, D("2026-01-22"));
        // The leg's own start and end are both the coupon's payment date, 2026-01-22, and not the
        // accrual dates 2025-01-17 and 2026-01-20.
        EXPECT_EQ(leg->start_date, D("2026-01-22"));
        EXPECT_EQ(leg->end_date, D("2026-01-22"));
        EXPECT_EQ(leg->discount_index(), MarketIndex(MarketIndex::SOFR));
        EXPECT_EQ(leg->currency(), Currency::USD);
        EXPECT_TRUE(leg->is_linear);
    }
    // The default side describes the fixed leg, which receives; the floating leg takes the
    // opposite one. ConventionsReachTheLegs checks the reverse case.
    EXPECT_EQ(s.fixed_leg().side, Side::LongReceive);
    EXPECT_EQ(s.fixed_leg().leg_id, 0u);
    EXPECT_EQ(s.floating_leg().side, Side::PayShort);
    EXPECT_EQ(s.floating_leg().leg_id, 1u);
    ASSERT_TRUE(s.fixed_leg().rate.has_value());
    EXPECT_EQ(s.fixed_leg().rate->rate, 0.043);
    EXPECT_EQ(s.fixed_leg().rate->rate_definition.compounding, marivel::rates::compounding::Compounding::Simple);
    EXPECT_EQ(s.fixed_leg().rate->rate_definition.frequency, Frequency::Annual);
    EXPECT_EQ(s.floating_leg().forward_index, MarketIndex(MarketIndex::SOFR));
    const auto* c = s.floating_leg().cashflows[0].get_if<FloatingRateCoupon<double>>();
    ASSERT_NE(c, nullptr);
    // The coupon must carry overnight conventions, because OvernightIndexSwap::new_ refuses a
    // floating leg whose coupon lacks them.
    EXPECT_TRUE(c->overnight_conventions().has_value());
    EXPECT_EQ(c->notional(), 1.0);

    // Dates are read back from the finished swap. Maturity is the adjusted accrual end,
    // 2026-01-20, while the last relevant date also takes in the payment two business days later,
    // 2026-01-22. The pillar date starts out equal to the latter.
    const auto dates = swap_dates(s);
    ASSERT_TRUE(dates);
    EXPECT_EQ(dates.value().effective_date, D("2025-01-17"));
    EXPECT_EQ(dates.value().maturity_date, D("2026-01-20"));
    EXPECT_EQ(dates.value().pillar_date, D("2026-01-22"));
    EXPECT_EQ(dates.value().last_relevant_date, D("2026-01-22"));
}

// The counterpart of the SOFR case: with no spot lag and no payment lag, accrual starts on the
// reference date itself and payment falls on the accrual end. 2026-01-15 is a Thursday, so no
// adjustment hides a lag.
TEST(MakeOvernightIndexSwap, SoniaSpotIsTheReferenceDateAndPaysOnTheAccrualEnd) {
    const auto built = sonia("2025-01-15", Period(1, TimeUnit::Years)).build();
    ASSERT_TRUE(built) << built.error().to_string();
    const auto dates = coupon_dates(built.value().floating_leg());
    ASSERT_EQ(dates.size(), 1u);
    EXPECT_EQ(dates[0].start, D("2025-01-15"));
    EXPECT_EQ(dates[0].end, D("2026-01-15"));
    EXPECT_EQ(dates[0].pay, D("2026-01-15"));
    EXPECT_EQ(built.value().currency(), Currency::GBP);
}

// Checks schedule_dates, the step that fixes effective date, maturity and the end-of-month flag
// before coupons are generated. The maturity it returns may still fall on a weekend.
TEST(MakeOvernightIndexSwap, ScheduleDates) {
    struct Case {
        const char* what;
        MakeOvernightIndexSwap maker;
        Date effective, maturity;
        bool end_of_month;
    };
    OisConventions back_ten_days = OisConventions::for_index(MarketIndex::SONIA);
    back_ten_days.forward_start = Period(-10, TimeUnit::Days);
    // Without the end-of-month rule, three months from 2025-02-28 keep the day number and give
    // 2025-05-28 in place of 2025-05-30.
    OisConventions no_eom = OisConventions::for_index(MarketIndex::SONIA);
    no_eom.end_of_month = false;
    // Thirteen weeks are 91 days, which lead from 2025-02-28 to 2025-05-30 by plain counting. An
    // effective date given by the caller is kept as it stands, even though 2025-01-18 is a
    // Saturday. A given maturity replaces the one from the tenor, which for sofr_1y would be
    // 2026-01-17.
    const Case cases[] = {
        // 2025-02-28 is the last business day of February: three months on ends on the last business day of
        // May (the 31st is a Saturday).
        {"end of month", sonia("2025-02-28", Period(3, TimeUnit::Months)), D("2025-02-28"), D("2025-05-30"), true},
        {"end of month switched off", sonia("2025-02-28", Period(3, TimeUnit::Months)).with_conventions(no_eom),
         D("2025-02-28"), D("2025-05-28"), false},
        {"end of month does not touch a tenor in weeks", sonia("2025-02-28", Period(13, TimeUnit::Weeks)),
         D("2025-02-28"), D("2025-05-30"), true},
        // Ten days back is a Sunday: adjusted to the Friday before.
        {"negative forward start", sonia("2025-01-15", Period(1, TimeUnit::Years)).with_conventions(back_ten_days),
         D("2025-01-03"), D("2026-01-03"), false},
        {"effective date given, reference unset",
         sonia("2025-01-15", Period(1, TimeUnit::Years)).with_reference_date(std::nullopt).with_effective_date(D("2025-01-18")),
         D("2025-01-18"), D("2026-01-18"), false},
        {"maturity given", sofr_1y().with_maturity_date(D("2025-07-17")), D("2025-01-17"), D("2025-07-17"), false},
    };
    for (const auto& c : cases) {
        // The anchor is the reference date or, when that is unset, the effective date. A row must
        // set at least one of them, since the fallback is dereferenced without a check.
        const Date anchor = c.maker.reference_date() ? *c.maker.reference_date() : *c.maker.effective_date();
        const auto r = c.maker.schedule_dates(anchor);
        ASSERT_TRUE(r) << c.what << ": " << r.error().to_string();
        EXPECT_EQ(r.value().effective_date, c.effective) << c.what;
        EXPECT_EQ(r.value().maturity_date, c.maturity) << c.what;
        EXPECT_EQ(r.value().end_of_month, c.end_of_month) << c.what;
        EXPECT_TRUE(c.maker.build()) << c.what;
    }
    // The schedule builder adjusts an unadjusted maturity by its termination convention.
    const auto back = sonia("2025-01-15", Period(1, TimeUnit::Years)).with_conventions(back_ten_days).build();
    ASSERT_TRUE(back);
    // schedule_dates gave 2026-01-03, a Saturday; the last coupon ends on Monday 2026-01-05. Code
    // that needs the real accrual end must therefore read it from the coupons.
    EXPECT_EQ(coupon_dates(back.value().fixed_leg()).back().end, D("2026-01-05"));
}

// Changes conventions away from those used by the base case and follows them into the coupons of
// both legs, so a setting that is dropped or sent to the wrong leg shows up.
TEST(MakeOvernightIndexSwap, ConventionsReachTheLegs) {
    OisConventions c = OisConventions::for_index(MarketIndex::SOFR);
    c.fixed_frequency = Frequency::Semiannual;
    c.floating_frequency = Frequency::Quarterly;
    c.fixed_day_counter = time::daycounter::DayCounter::Thirty360;
    c.floating_day_counter = time::daycounter::DayCounter::Actual365;
    c.coupon_conventions.lookback_days = 2;
    c.coupon_conventions.averaging = instruments::rates::oisconventions::OvernightAveraging::Simple;
    // The side applies to the fixed leg, so PayShort here must turn the floating leg to
    // LongReceive. The notional goes to both legs and the spread to the floating one.
    const auto maker = sofr_1y().with_conventions(c).with_side(Side::PayShort).with_notional(5e6).with_spread(0.001);
    const auto built = maker.build();
    ASSERT_TRUE(built) << built.error().to_string();
    const auto& s = built.value();
    // One year gives two semiannual fixed periods and four quarterly floating ones, so the legs
    // have separate schedules.
    EXPECT_EQ(coupon_dates(s.fixed_leg()).size(), 2u);
    EXPECT_EQ(coupon_dates(s.floating_leg()).size(), 4u);
    EXPECT_EQ(s.fixed_leg().side, Side::PayShort);
    EXPECT_EQ(s.floating_leg().side, Side::LongReceive);
    for (const auto& cf : s.fixed_leg().cashflows) {
        const auto* f = cf.get_if<FixedRateCoupon<double>>();
        // Besides guarding the dereference, this requires that the leg holds nothing but fixed
        // coupons: an exchange of notional among the cash flows would fail here. The floating loop
        // makes the same demand.
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->rate.rate_definition.day_counter, time::daycounter::DayCounter::Thirty360);
        EXPECT_EQ(f->rate.rate_definition.frequency, Frequency::Semiannual);
        EXPECT_EQ(f->notional, 5e6);
    }
    for (const auto& cf : s.floating_leg().cashflows) {
        const auto* g = cf.get_if<FloatingRateCoupon<double>>();
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->day_counter(), time::daycounter::DayCounter::Actual365);
        // Compares the whole set of coupon conventions, so it covers the lookback of 2 days and
        // the simple averaging set above in one step.
        EXPECT_EQ(g->overnight_conventions(), c.coupon_conventions);
        EXPECT_EQ(g->spread(), 0.001);
        EXPECT_EQ(g->notional(), 5e6);
    }
    // The maker is left as it was and builds the same swap again.
    EXPECT_EQ(maker.conventions().floating_frequency, Frequency::Quarterly);
    const auto again = maker.build();
    ASSERT_TRUE(again);
    const auto a = coupon_dates(s.floating_leg());
    const auto b = coupon_dates(again.value().floating_leg());
    // The sizes must match before the loop, which indexes both vectors by the length of the first.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].start, b[i].start);
        EXPECT_EQ(a[i].end, b[i].end);
        EXPECT_EQ(a[i].pay, b[i].pay);
    }
}

// The order of checks is part of the contract: a maker with several faults reports the first. A
// missing anchor comes before empty dates, and empty dates come before an unsuitable index, as the
// rows that combine two faults show.
TEST(MakeOvernightIndexSwap, ChecksInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Spelled out here because the wording differs from the helper text for makers with unresolved
    // date tenors.
    const std::string unresolved =
        "Unresolved product: MakeOvernightIndexSwap has unresolved date inputs. Supply a reference or effective "
        "date and absolute coupon dates, or call maker.build_using(&context)";
    const std::string empty = invalid("MakeOvernightIndexSwap dates must not be empty");
    const std::string bad_terms = invalid("Invalid OIS notional, rate, or lag");
    // Applies one edit to a fresh copy of the SOFR conventions and puts it on the base maker, so
    // edits do not carry over between rows. The parameter is generic because lambdas have distinct
    // types, including the capturing ones used for stub dates below.
    auto with = [](auto edit) {
        OisConventions c = OisConventions::for_index(MarketIndex::SOFR);
        edit(c);
        return sofr_1y().with_conventions(c);
    };
    struct Row {
        const char* what;
        MakeOvernightIndexSwap maker;
        std::string error;
    };
    // A null reference date counts as no reference date, so together with a null effective date
    // nothing is left to anchor on. With a valid reference, the null effective date is an error of
    // its own. Maturity must be strictly later than the effective date, here spot 2025-01-17. The
    // notional must be positive, while rates need just be finite: -0.01 builds.
    const Row rows[] = {
        {"no anchor", sofr_1y().with_reference_date(std::nullopt), unresolved},
        {"null reference with a null effective date", sofr_1y().with_reference_date(Date()).with_effective_date(Date()),
         unresolved},
        {"null effective date", sofr_1y().with_effective_date(Date()), empty},
        {"null maturity date before a bad index", sofr_1y().with_maturity_date(Date()).with_market_index(MarketIndex::EURIBOR3m),
         empty},
        {"equity index", sofr_1y().with_market_index(MarketIndex::equity("SPX")), invalid("Index is not rate index")},
        {"term index", sofr_1y().with_market_index(MarketIndex::EURIBOR3m),
         invalid("OIS requires a daily overnight rate index")},
        {"zero notional", sofr_1y().with_notional(0.0), bad_terms},
        {"negative notional", sofr_1y().with_notional(-1.0), bad_terms},
        {"notional not a number", sofr_1y().with_notional(nan), bad_terms},
        {"infinite rate", sofr_1y().with_fixed_rate(std::numeric_limits<double>::infinity()), bad_terms},
        {"spread not a number", sofr_1y().with_spread(nan), bad_terms},
        {"negative settlement days", with([](OisConventions& c) { c.settlement_days = -1; }), bad_terms},
        {"negative payment lag", with([](OisConventions& c) { c.payment_lag = -2; }), bad_terms},
        {"negative lookback", with([](OisConventions& c) { c.coupon_conventions.lookback_days = -1; }), bad_terms},
        {"maturity on the effective date", sofr_1y().with_maturity_date(D("2025-01-17")),
         invalid("OIS maturity must follow its effective date")},
        {"frequency without schedule tenor", with([](OisConventions& c) { c.floating_frequency = Frequency::OtherFrequency; }),
         invalid("Payment frequency OtherFrequency has no schedule tenor")},
        {"negative fixed rate", sofr_1y().with_fixed_rate(-0.01), "<built>"},
    };
    for (const auto& r : rows) EXPECT_EQ(error_text(r.maker.build()), r.error) << r.what;

    // A stub date set to the null date is refused: the schedule would read it as no stub date. The day after is
    // refused by the schedule as outside the swap, and a stub date inside it changes the coupons.
    for (auto stub : {&OisConventions::first_date, &OisConventions::next_to_last_date}) {
        const auto null_stub = with([&](OisConventions& c) { c.*stub = Date(); }).build();
        ASSERT_FALSE(null_stub);
        // The error comes wrapped in context. The innermost one carries the plain text shared with
        // the other empty dates, and the full text also shows the value that was refused.
        EXPECT_EQ(null_stub.error().innermost().to_string(), empty);
        EXPECT_NE(null_stub.error().to_string().find("-262143-01-01, the null date"), std::string::npos)
            << null_stub.error().to_string();
        // One day after the null date is no longer null, so it passes the maker's own check and
        // has to be caught by the schedule, whose error kind is compared here.
        EXPECT_EQ(with([&](OisConventions& c) { c.*stub = Date() + std::int64_t{1}; }).build().error().innermost().variant(),
                  utils::errors::ErrorKind::MakeSchedule);
        EXPECT_TRUE(with([&](OisConventions& c) { c.*stub = D("2025-06-02"); }).build());
    }

    // Plain date arithmetic out of the date range is an error, not a stop.
    const auto far = with([](OisConventions& c) { c.forward_start = Period(300000, TimeUnit::Years); }).build();
    ASSERT_FALSE(far);
    EXPECT_NE(far.error().to_string().find("outside the supported date range"), std::string::npos)
        << far.error().to_string();
    const auto long_tenor = sofr_1y().with_tenor(Period(300000, TimeUnit::Years)).build();
    ASSERT_FALSE(long_tenor);
    EXPECT_NE(long_tenor.error().to_string().find("outside the supported date range"), std::string::npos);
}

// Calls new_ directly with legs taken from a valid swap, changing one thing per row, to show that
// the constructor does not rely on the maker for consistency.
TEST(OvernightIndexSwap, NewRefusesInconsistentLegs) {
    const auto built = sofr_1y().build();
    ASSERT_TRUE(built);
    const auto& s = built.value();
    const std::string legs = invalid("OIS requires fixed and overnight coupon legs in its index currency");
    auto without_conventions = s.floating_leg();
    // c points into the copied leg, so the replacement leaves the built swap intact for the other
    // rows. The new coupon keeps the index and the dates but is constructed without overnight
    // conventions.
    auto* c = std::get_if<FloatingRateCoupon<double>>(&without_conventions.cashflows[0].variant());
    ASSERT_NE(c, nullptr);
    *c = FloatingRateCoupon<double>(MarketIndex::SOFR, c->accrual_start_date(), c->accrual_end_date(), c->payment_date(),
                                    1.0, 0.0);
    auto empty = s.fixed_leg();
    empty.cashflows.clear();
    struct Row {
        const char* what;
        instruments::cashflows::leg::Leg<double> fixed, floating;
        MarketIndex index;
        Currency currency;
        std::string error;
    };
    // FedFunds passes the index check, being an overnight index, and fails because the coupons are
    // on SOFR. EURIBOR3m does not match the coupons either, yet reports the index error, so the
    // index is checked before the legs. Swapped legs fail on coupon type although their dates and
    // currency agree.
    const Row rows[] = {
        {"consistent", s.fixed_leg(), s.floating_leg(), MarketIndex::SOFR, Currency::USD, "<built>"},
        {"legs swapped", s.floating_leg(), s.fixed_leg(), MarketIndex::SOFR, Currency::USD, legs},
        {"another currency", s.fixed_leg(), s.floating_leg(), MarketIndex::SOFR, Currency::EUR, legs},
        {"another overnight index", s.fixed_leg(), s.floating_leg(), MarketIndex::FedFunds, Currency::USD, legs},
        {"coupon without overnight conventions", s.fixed_leg(), without_conventions, MarketIndex::SOFR, Currency::USD,
         legs},
        {"empty fixed leg", empty, s.floating_leg(), MarketIndex::SOFR, Currency::USD, legs},
        {"term index", s.fixed_leg(), s.floating_leg(), MarketIndex::EURIBOR3m, Currency::USD,
         invalid("OIS requires a daily overnight rate index")},
    };
    for (const auto& r : rows)
        EXPECT_EQ(error_text(OvernightIndexSwap::new_("X", r.fixed, r.floating, r.index, r.currency)), r.error) << r.what;
}

// The pillar choice turns the swap's dates into one date: 2026-01-22 for the last relevant date,
// 2026-01-20 for maturity, or a custom date.
TEST(OvernightIndexSwap, CalibrationPillar) {
    const auto built = sofr_1y().build();
    ASSERT_TRUE(built);
    const auto dates = swap_dates(built.value()).value();
    const std::string outside = invalid("Custom OIS pillar must lie between effective and last relevant dates");
    struct Row {
        OisPillar pillar;
        std::string expected;  // the date, or the error
    };
    // Custom dates may equal either bound: 2025-01-17 and 2026-01-22 are accepted, while one day
    // outside, 2025-01-16 or 2026-01-23, is refused. A custom date after maturity is thus allowed
    // up to the last payment.
    const Row rows[] = {
        {OisPillar::last_relevant_date(), "2026-01-22"},
        {OisPillar::maturity_date(), "2026-01-20"},
        {OisPillar::custom_date(D("2025-01-17")), "2025-01-17"},
        {OisPillar::custom_date(D("2026-01-22")), "2026-01-22"},
        {OisPillar::custom_date(D("2025-01-16")), outside},
        {OisPillar::custom_date(D("2026-01-23")), outside},
    };
    for (const auto& r : rows) {
        const auto p = calibration_pillar(dates, r.pillar);
        EXPECT_EQ(p ? p.value().to_string() : p.error().to_string(), r.expected);
    }
}

}  // namespace
