#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "date_literals.hpp"
#include "xva/makecontigentclaim.hpp"
#include "xva/nettingset.hpp"
#include "xva/visitors/claimcompressionpreprocessor.hpp"
#include "xva/visitors/fixingpreprocessor.hpp"
#include "xva/visitors/preprocessorexecutor.hpp"

namespace marivel::xva {
namespace {

using ad::dual::Dual;
using claimevaluationstrategy::FixedAmount;
using claimevaluationstrategy::FloatingCoupon;
using contigentclaim::ContingentClaim;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using makecontigentclaim::MakeContingentClaim;
using marivel::testing::D;
using quotes::fixingstore::FixingStore;
using time::date::Date;
using time::daycounter::DayCounter;
using visitors::fixingpreprocessor::FixingPreprocessor;
using Side = core::trade::Side;

// A coupon accruing on its index's day count (Actual360 for ESTR and EURIBOR) unless told otherwise.
ContingentClaim coupon(MarketIndex index, const char* fixing, const char* start, const char* end, const char* pay,
                       DayCounter day_counter = DayCounter::Actual360) {
    MakeContingentClaim m;
    m.with_trade_id("C").with_leg_id(0).with_currency(Currency::EUR).with_notional(1e6).with_side(Side::LongReceive)
        .with_market_index(std::move(index)).with_fixing_date(D(fixing)).with_accrual_start(D(start))
        .with_accrual_end(D(end)).with_payment_date(D(pay))
        .with_evaluation_strategy(FloatingCoupon{0.0, day_counter});
    return std::move(m).build().value();
}

ContingentClaim amount(const char* id, double notional, Side side, const char* pay, Currency ccy = Currency::USD) {
    MakeContingentClaim m;
    m.with_trade_id(id).with_leg_id(1).with_currency(ccy).with_notional(notional).with_side(side)
        .with_payment_date(D(pay)).with_evaluation_strategy(FixedAmount{1.0});
    return std::move(m).build().value();
}

// Overnight fixings on business days only: Thu 6, Fri 7, Mon 10, Tue 11 March 2025.
FixingStore store() {
    FixingStore s;
    EXPECT_TRUE(s.add_fixing(MarketIndex::ESTR, D("2025-03-06"), 0.030).ok());
    EXPECT_TRUE(s.add_fixing(MarketIndex::ESTR, D("2025-03-07"), 0.031).ok());
    EXPECT_TRUE(s.add_fixing(MarketIndex::ESTR, D("2025-03-10"), 0.032).ok());
    EXPECT_TRUE(s.add_fixing(MarketIndex::ESTR, D("2025-03-11"), 0.033).ok());
    EXPECT_TRUE(s.add_fixing(MarketIndex::EURIBOR3m, D("2025-03-03"), 0.025).ok());
    return s;
}

TEST(FixingPreprocessor, TermIndexTakesTheStoredFixing) {
    FixingPreprocessor pre(store(), D("2025-03-04"), DayCounter::Actual365);
    auto fixed = coupon(MarketIndex::EURIBOR3m, "2025-03-03", "2025-03-05", "2025-06-05", "2025-06-05");
    pre.process(fixed);
    EXPECT_EQ(fixed.fixing, 0.025);
    EXPECT_FALSE(fixed.simulation_request().forward_rate);

    // No fixing stored for the date: untouched, still asks for a forward.
    auto unfixed = coupon(MarketIndex::EURIBOR3m, "2025-03-02", "2025-03-05", "2025-06-05", "2025-06-05");
    pre.process(unfixed);
    EXPECT_FALSE(unfixed.fixing);
    EXPECT_TRUE(unfixed.simulation_request().forward_rate);

    // Fixing on the evaluation date itself is not known yet.
    FixingPreprocessor same_day(store(), D("2025-03-03"), DayCounter::Actual365);
    auto today = coupon(MarketIndex::EURIBOR3m, "2025-03-03", "2025-03-05", "2025-06-05", "2025-06-05");
    same_day.process(today);
    EXPECT_FALSE(today.fixing);
}

TEST(FixingPreprocessor, TermCouponStartingOnADayTheIndexDoesNotFixReadsTheBusinessDayBefore) {
    // Saturday 2025-03-01 and Friday 2025-04-18 (Good Friday): EURIBOR fixed on Friday 2025-02-28 and on
    // Thursday 2025-04-17.
    auto claim = [](const char* start, const char* end) {
        MakeContingentClaim m;
        m.with_trade_id("C").with_leg_id(0).with_currency(Currency::EUR).with_notional(1e6)
            .with_side(Side::LongReceive).with_market_index(MarketIndex::EURIBOR3m).with_accrual_start(D(start))
            .with_accrual_end(D(end)).with_payment_date(D(end))
            .with_evaluation_strategy(FloatingCoupon{0.0, DayCounter::Actual360});
        return std::move(m).build().value();
    };
    FixingStore s;
    ASSERT_TRUE(s.add_fixing(MarketIndex::EURIBOR3m, D("2025-02-28"), 0.027).ok());
    ASSERT_TRUE(s.add_fixing(MarketIndex::EURIBOR3m, D("2025-04-17"), 0.026).ok());
    ASSERT_TRUE(s.add_fixing(MarketIndex::EURIBOR3m, D("2025-04-22"), 0.025).ok());
    FixingPreprocessor pre(s, D("2025-04-30"), DayCounter::Actual365);
    const std::pair<const char*, double> rows[] = {{"2025-03-01", 0.027}, {"2025-04-18", 0.026},
                                                   {"2025-04-22", 0.025}};
    for (const auto& [start, rate] : rows) {
        auto c = claim(start, "2025-07-22");
        pre.process(c);
        EXPECT_EQ(c.fixing, rate) << start;
        EXPECT_TRUE(visitors::fixingpreprocessor::check_fixings(c, s, D("2025-04-30"), true).ok()) << start;
    }
    // Stored under the Saturday only: the claim is refused, naming the Friday it is looked up under.
    FixingStore saturday;
    ASSERT_TRUE(saturday.add_fixing(MarketIndex::EURIBOR3m, D("2025-03-01"), 0.027).ok());
    auto c = claim("2025-03-01", "2025-06-01");
    FixingPreprocessor(saturday, D("2025-04-30"), DayCounter::Actual365).process(c);
    EXPECT_FALSE(c.fixing);
    auto refused = visitors::fixingpreprocessor::check_fixings(c, saturday, D("2025-04-30"), true);
    ASSERT_FALSE(refused.ok());
    const std::string text = refused.error().to_string();
    EXPECT_NE(text.find("missing EURIBOR3m fixing for 2025-02-28, looked up under the index's business day before "
                        "the coupon's accrual start"), std::string::npos) << text;
}

TEST(FixingPreprocessor, TermCouponValuedBetweenItsFixingAndItsStartReadsThePublishedFixing) {
    // Coupons from Saturday 2025-03-01 and from Good Friday 2025-04-18, fixed on the Friday and the Thursday
    // before: valued on the start day (or the day between), the rate is published, as the pricers read it.
    auto claim = [](const char* start) {
        MakeContingentClaim m;
        m.with_trade_id("C").with_leg_id(0).with_currency(Currency::EUR).with_notional(1e6)
            .with_side(Side::LongReceive).with_market_index(MarketIndex::EURIBOR3m).with_accrual_start(D(start))
            .with_accrual_end(D("2025-07-22")).with_payment_date(D("2025-07-22"))
            .with_evaluation_strategy(FloatingCoupon{0.0, DayCounter::Actual360});
        return std::move(m).build().value();
    };
    FixingStore s;
    ASSERT_TRUE(s.add_fixing(MarketIndex::EURIBOR3m, D("2025-02-28"), 0.027).ok());
    ASSERT_TRUE(s.add_fixing(MarketIndex::EURIBOR3m, D("2025-04-17"), 0.026).ok());
    struct Row {
        const char* start;
        const char* valued;
        std::optional<double> read;
    };
    const Row rows[] = {{"2025-03-01", "2025-03-01", 0.027}, {"2025-04-18", "2025-04-18", 0.026},
                        {"2025-03-03", "2025-03-01", std::nullopt},   // a Monday start fixes on that Monday
                        {"2025-03-01", "2025-02-28", std::nullopt}};  // valued on the fixing day: projected
    for (const auto& [start, valued, read] : rows) {
        auto c = claim(start);
        FixingPreprocessor(s, D(valued), DayCounter::Actual365).process(c);
        EXPECT_EQ(c.fixing, read) << start << " on " << valued;
        EXPECT_EQ(c.simulation_request().forward_rate.has_value(), !read) << start << " on " << valued;
        EXPECT_TRUE(visitors::fixingpreprocessor::check_fixings(c, s, D(valued), true).ok()) << start;
        // Without anchored fixings a coupon not started is projected, as valuing its trade does.
        auto unanchored = claim(start);
        FixingPreprocessor(s, D(valued), DayCounter::Actual365, false).process(unanchored);
        EXPECT_FALSE(unanchored.fixing) << start << " on " << valued;
        EXPECT_TRUE(visitors::fixingpreprocessor::check_fixings(unanchored, s, D(valued), false).ok()) << start;
    }
    // Published and missing: refused, naming the Friday it is looked up under.
    auto refused =
        visitors::fixingpreprocessor::check_fixings(claim("2025-03-01"), FixingStore(), D("2025-03-01"), true);
    ASSERT_FALSE(refused.ok());
    const std::string text = refused.error().to_string();
    EXPECT_NE(text.find("missing EURIBOR3m fixing for 2025-02-28, looked up under the index's business day before "
                        "the coupon's accrual start"), std::string::npos) << text;
}

TEST(FixingPreprocessor, OvernightCompounding) {
    // The run's clock is Actual365; ESTR fixings still accrue on ESTR's Actual360, as the coupon pricers read them.
    FixingPreprocessor pre(store(), D("2025-03-20"), DayCounter::Actual365);
    // Friday's fixing accrues over the weekend to Monday; the last one to the end of the range.
    const double factor = (1 + 0.030 / 360) * (1 + 0.031 * 3 / 360) * (1 + 0.032 / 360) * (1 + 0.033 * 2 / 360);
    EXPECT_NEAR(*pre.compound_daily_fixings(MarketIndex::ESTR, D("2025-03-06"), D("2025-03-13")), factor, 1e-15);
    // The span before the first stored date accrues nothing.
    EXPECT_NEAR(*pre.compound_daily_fixings(MarketIndex::ESTR, D("2025-03-01"), D("2025-03-13")), factor, 1e-15);
    // Nothing stored in the range, or no fixings at all: unavailable.
    EXPECT_FALSE(pre.compound_daily_fixings(MarketIndex::ESTR, D("2025-03-12"), D("2025-03-20")));
    EXPECT_FALSE(pre.compound_daily_fixings(MarketIndex::SOFR, D("2025-03-06"), D("2025-03-13")));

    // Whole period in the past: the compounded rate becomes the fixing.
    auto past = coupon(MarketIndex::ESTR, "2025-03-06", "2025-03-06", "2025-03-13", "2025-03-14");
    pre.process(past);
    ASSERT_TRUE(past.fixing);
    EXPECT_NEAR(*past.fixing, (factor - 1) / (7.0 / 360), 1e-15);
    EXPECT_FALSE(past.simulation_request().forward_rate);
    // A coupon accruing on another day count than its index's: the same growth, quoted on the coupon's count.
    auto own = coupon(MarketIndex::ESTR, "2025-03-06", "2025-03-06", "2025-03-13", "2025-03-14", DayCounter::Actual365);
    pre.process(own);
    ASSERT_TRUE(own.fixing);
    EXPECT_NEAR(*own.fixing, (factor - 1) / (7.0 / 365), 1e-15);

    // An index without rate conventions quotes no day count: its fixings accrue on the run's clock.
    FixingStore other = store();
    const MarketIndex custom = MarketIndex::other("CUSTOM-ON");
    EXPECT_TRUE(other.add_fixing(custom, D("2025-03-06"), 0.030).ok());
    EXPECT_TRUE(other.add_fixing(custom, D("2025-03-07"), 0.031).ok());
    FixingPreprocessor on_clock(other, D("2025-03-20"), DayCounter::Actual365);
    EXPECT_NEAR(*on_clock.compound_daily_fixings(custom, D("2025-03-06"), D("2025-03-10")),
                (1 + 0.030 / 365) * (1 + 0.031 * 3 / 365), 1e-15);

    // A past period without any stored fixing stays unfixed instead of being fixed at zero.
    auto gap = coupon(MarketIndex::ESTR, "2025-03-12", "2025-03-12", "2025-03-19", "2025-03-19");
    pre.process(gap);
    EXPECT_FALSE(gap.fixing);
    EXPECT_TRUE(gap.simulation_request().forward_rate);
}

TEST(FixingPreprocessor, ValuesStoredOnDaysTheIndexDoesNotFixArePassedOver) {
    // A feed that fills every day: Saturday 8 March and Good Friday 18 April 2025 are not TARGET days, so the
    // pricers never read them; Friday's fixing runs on to Monday as without them.
    FixingStore filled = store();
    EXPECT_TRUE(filled.add_fixing(MarketIndex::ESTR, D("2025-03-08"), 0.5).ok());
    EXPECT_TRUE(filled.add_fixing(MarketIndex::ESTR, D("2025-04-17"), 0.030).ok());
    EXPECT_TRUE(filled.add_fixing(MarketIndex::ESTR, D("2025-04-18"), 0.5).ok());
    FixingPreprocessor pre(filled, D("2025-04-30"), DayCounter::Actual365);
    const double factor = (1 + 0.030 / 360) * (1 + 0.031 * 3 / 360) * (1 + 0.032 / 360) * (1 + 0.033 * 2 / 360);
    EXPECT_NEAR(*pre.compound_daily_fixings(MarketIndex::ESTR, D("2025-03-06"), D("2025-03-13")), factor, 1e-15);
    EXPECT_NEAR(*pre.compound_daily_fixings(MarketIndex::ESTR, D("2025-04-17"), D("2025-04-22")),
                1 + 0.030 * 5 / 360, 1e-15);
    // A range starting on such a day observes the fixing of the business day before it (Thursday's) from its start,
    // not the value stored for the day itself.
    EXPECT_NEAR(*pre.compound_daily_fixings(MarketIndex::ESTR, D("2025-04-18"), D("2025-04-21")),
                1 + 0.030 * 3 / 360, 1e-15);
}

TEST(FixingPreprocessor, OvernightMidPeriod) {
    FixingPreprocessor pre(store(), D("2025-03-11"), DayCounter::Actual365);
    auto mid = coupon(MarketIndex::ESTR, "2025-03-06", "2025-03-06", "2025-04-06", "2025-04-07");
    pre.process(mid);
    // Fixings from the old start up to but excluding the evaluation date, the last accruing to it.
    const double factor = (1 + 0.030 / 360) * (1 + 0.031 * 3 / 360) * (1 + 0.032 / 360);
    EXPECT_FALSE(mid.fixing);
    EXPECT_NEAR(mid.compounded_factor, factor, 1e-15);
    EXPECT_EQ(mid.compounding_start, D("2025-03-06"));
    EXPECT_EQ(mid.accrual_start, D("2025-03-11"));
    const auto req = mid.simulation_request();
    ASSERT_TRUE(req.forward_rate);
    EXPECT_EQ(req.forward_rate->start_date, D("2025-03-11"));
    EXPECT_EQ(req.forward_rate->end_date, D("2025-04-06"));
    // Valued as the compounded rate over the whole period.
    visitors::marketmodel::SimulationResponse<Dual> r;
    r.forward_rate = Dual::constant(0.04);
    const double whole = factor * (1 + 0.04 * 26.0 / 360) - 1;
    EXPECT_NEAR(mid.evaluate(r).value().value(), whole * 1e6, 1e-8);
}

TEST(FixingPreprocessor, OvernightOnADayWithoutFixing) {
    // Valued on Saturday: Friday's fixing is known and runs to Monday, where the projection resumes. Monday's stored
    // fixing is not known yet on Saturday.
    FixingPreprocessor pre(store(), D("2025-03-08"), DayCounter::Actual365);
    const double factor = (1 + 0.030 / 360) * (1 + 0.031 * 3 / 360);
    auto mid = coupon(MarketIndex::ESTR, "2025-03-06", "2025-03-06", "2025-04-06", "2025-04-07");
    pre.process(mid);
    EXPECT_FALSE(mid.fixing);
    EXPECT_NEAR(mid.compounded_factor, factor, 1e-15);
    EXPECT_EQ(mid.compounding_start, D("2025-03-06"));
    EXPECT_EQ(mid.accrual_start, D("2025-03-10"));
    EXPECT_EQ(mid.simulation_request().forward_rate->start_date, D("2025-03-10"));
    // A coupon ending on Monday is wholly known on Saturday.
    auto ending = coupon(MarketIndex::ESTR, "2025-03-06", "2025-03-06", "2025-03-10", "2025-03-11");
    pre.process(ending);
    ASSERT_TRUE(ending.fixing);
    EXPECT_NEAR(*ending.fixing, (factor - 1) / (4.0 / 360), 1e-15);
    EXPECT_FALSE(ending.simulation_request().forward_rate);
}

TEST(FixingPreprocessor, OvernightCouponStartingOnADayTheIndexDoesNotFixObservesTheBusinessDayBefore) {
    // ESTR fixes on TARGET days: a coupon from Sunday 2025-05-04 first observes Friday's rate, one from the 1 May
    // holiday Wednesday's, each for the days up to the next fixing. Once that day has passed the coupon has started
    // to fix, as the pricers read it: valued on the Saturday, or on the holiday itself.
    FixingStore s;
    for (const auto& [d, f] : {std::pair{"2025-04-29", 0.021}, {"2025-04-30", 0.022}, {"2025-05-02", 0.023},
                               {"2025-05-05", 0.024}, {"2025-05-06", 0.025}})
        EXPECT_TRUE(s.add_fixing(MarketIndex::ESTR, D(d), f).ok());
    auto claim = [](const char* start) {
        MakeContingentClaim m;
        m.with_trade_id("C").with_leg_id(1).with_currency(Currency::EUR).with_notional(1e6)
            .with_side(Side::LongReceive).with_market_index(MarketIndex::ESTR).with_accrual_start(D(start))
            .with_accrual_end(D("2025-08-04")).with_payment_date(D("2025-08-04"))
            .with_evaluation_strategy(FloatingCoupon{0.0, DayCounter::Actual360});
        return std::move(m).build().value();
    };
    struct Row {
        const char* start;
        const char* valued;
        double factor;        // the known growth, 0 when nothing is known yet
        const char* resumes;  // where the projection takes over
    };
    const Row rows[] = {
        {"2025-05-04", "2025-05-03", 1 + 0.023 / 360, "2025-05-05"},  // Friday's rate for the Sunday
        {"2025-05-04", "2025-05-05", 1 + 0.023 / 360, "2025-05-05"},  // the same on Monday: no jump
        {"2025-05-04", "2025-05-02", 0.0, "2025-05-04"},              // the fixing day: nothing published yet
        {"2025-05-01", "2025-05-01", 1 + 0.022 / 360, "2025-05-02"},  // Wednesday's rate for the holiday
        {"2025-05-01", "2025-05-06", (1 + 0.022 / 360) * (1 + 0.023 * 3 / 360) * (1 + 0.024 / 360), "2025-05-06"},
    };
    for (const auto& r : rows) {
        auto c = claim(r.start);
        FixingPreprocessor(s, D(r.valued), DayCounter::Actual365).process(c);
        EXPECT_FALSE(c.fixing) << r.start << " on " << r.valued;
        EXPECT_NEAR(c.compounded_factor, r.factor == 0.0 ? 1.0 : r.factor, 1e-15) << r.start << " on " << r.valued;
        EXPECT_EQ(c.compounding_start, r.factor == 0.0 ? Date{} : D(r.start)) << r.start << " on " << r.valued;
        EXPECT_EQ(c.simulation_request().forward_rate->start_date, D(r.resumes)) << r.start << " on " << r.valued;
        EXPECT_TRUE(visitors::fixingpreprocessor::check_fixings(c, s, D(r.valued), true).ok()) << r.start;
        // Without anchored fixings a coupon not started is projected, as valuing its trade does.
        auto unanchored = claim(r.start);
        FixingPreprocessor(s, D(r.valued), DayCounter::Actual365, false).process(unanchored);
        if (D(r.valued) <= D(r.start)) EXPECT_EQ(unanchored.compounding_start, Date{}) << r.start << " on " << r.valued;
    }
    // Valued at a forward of 4% from Monday: the coupon pays Friday's rate for the Sunday and 4% from there on.
    auto sunday = claim("2025-05-04");
    FixingPreprocessor(s, D("2025-05-03"), DayCounter::Actual365).process(sunday);
    visitors::marketmodel::SimulationResponse<Dual> response;
    response.forward_rate = Dual::constant(0.04);
    const double whole = (1 + 0.023 / 360) * (1 + 0.04 * 91 / 360) - 1;
    EXPECT_NEAR(sunday.evaluate(response).value().value(), whole * 1e6, 1e-8);
    // Published and missing: refused with the pricers' words, naming the Friday.
    auto refused = visitors::fixingpreprocessor::check_fixings(claim("2025-05-04"), FixingStore(), D("2025-05-03"), true);
    ASSERT_FALSE(refused.ok());
    const std::string text = refused.error().to_string();
    EXPECT_NE(text.find("missing ESTR fixing for 2025-05-02, looked up under each daily observation date of the "
                        "coupon"), std::string::npos) << text;
}

// What evaluate refuses, a run refuses before preparing the claims: a term coupon without the fixing stored under
// its fixing date (or its accrual start when it has none), an overnight coupon missing any business day from its
// accrual start to the evaluation date (the preprocessor would accrue over the gap), and, with fixings not
// anchored, any coupon observed before the evaluation date.
TEST(FixingPreprocessor, CheckRefusesWhatAValuationRefuses) {
    using visitors::fixingpreprocessor::check_fixings;
    const auto from_start = [](ContingentClaim c) {
        c.fixing_date = {};
        return c;
    };
    struct Row {
        ContingentClaim claim;
        const char* evaluation;
        bool anchored;
        const char* code;  // empty: accepted
        std::vector<std::string> names;
    };
    const std::vector<Row> rows = {
        {coupon(MarketIndex::EURIBOR3m, "2025-03-03", "2025-03-05", "2025-06-05", "2025-06-05"), "2025-03-04", true,
         "", {}},
        {coupon(MarketIndex::EURIBOR3m, "2025-03-02", "2025-03-05", "2025-06-05", "2025-06-05"), "2025-03-04", true,
         "not_found",
         {"trade C, leg 0, floating coupon accruing from 2025-03-05 to 2025-06-05: missing EURIBOR3m fixing for "
          "2025-03-02, looked up under the coupon's fixing date; FixingStore.add(\"EURIBOR3m\", \"2025-03-02\", "
          "<fixing>) stores it: Not found error: Fixing for index EURIBOR3m on date 2025-03-02 not found."}},
        {from_start(coupon(MarketIndex::EURIBOR3m, "2025-03-03", "2025-03-03", "2025-06-03", "2025-06-03")),
         "2025-03-04", true, "", {}},
        {from_start(coupon(MarketIndex::EURIBOR3m, "2025-03-03", "2025-02-27", "2025-05-27", "2025-05-27")),
         "2025-03-04", true, "not_found",
         {"missing EURIBOR3m fixing for 2025-02-27, looked up under the coupon's accrual start"}},
        // Fixed on the evaluation date: projected, nothing needed.
        {coupon(MarketIndex::EURIBOR3m, "2025-03-04", "2025-03-06", "2025-06-06", "2025-06-06"), "2025-03-04", true,
         "", {}},
        {coupon(MarketIndex::ESTR, "2025-03-06", "2025-03-06", "2025-04-07", "2025-04-07"), "2025-03-12", true, "", {}},
        {coupon(MarketIndex::ESTR, "2025-03-06", "2025-03-06", "2025-04-07", "2025-04-07"), "2025-03-14", true,
         "not_found",
         {"trade C, leg 0, floating coupon accruing from 2025-03-06 to 2025-04-07: missing ESTR fixing for 2025-03-12, "
          "looked up under each daily observation date of the coupon; FixingStore.add(\"ESTR\", \"2025-03-12\", "
          "<fixing>) stores it: Not found error: Missing ESTR overnight fixing for 2025-03-12"}},
        // The days before the first stored one count too.
        {coupon(MarketIndex::ESTR, "2025-03-05", "2025-03-05", "2025-04-07", "2025-04-07"), "2025-03-12", true,
         "not_found", {"missing ESTR fixing for 2025-03-05"}},
        {coupon(MarketIndex::other("X"), "2025-03-03", "2025-03-03", "2025-04-03", "2025-04-03"), "2025-03-04", true,
         "not_found", {"fixing for 2025-03-03", "No ", "fixing stored from 2025-03-03 to 2025-03-04"}},
        {coupon(MarketIndex::EURIBOR3m, "2025-03-03", "2025-03-05", "2025-06-05", "2025-06-05"), "2025-03-04", false,
         "invalid_value",
         {"trade C, leg 0: the floating coupon accruing from 2025-03-05 to 2025-06-05 fixed on 2025-03-03 before the "
          "curve's reference date 2025-03-04, so its rate cannot be projected; store its fixings and value with "
          "anchor_fixings=True"}},
        {from_start(coupon(MarketIndex::ESTR, "2025-03-06", "2025-03-06", "2025-04-07", "2025-04-07")), "2025-03-12",
         false, "invalid_value", {"trade C, leg 0: the floating coupon accruing from 2025-03-06 to 2025-04-07 started "
                                  "before the curve's reference date 2025-03-12"}},
        {coupon(MarketIndex::EURIBOR3m, "2025-03-04", "2025-03-06", "2025-06-06", "2025-06-06"), "2025-03-04", false,
         "", {}},
        {amount("fixed", 1, Side::LongReceive, "2025-06-06"), "2025-03-04", false, "", {}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        const auto checked = check_fixings(r.claim, store(), D(r.evaluation), r.anchored);
        if (std::string(r.code).empty()) {
            EXPECT_TRUE(checked.ok()) << i << ": " << checked.error().to_string();
            continue;
        }
        ASSERT_FALSE(checked.ok()) << i;
        EXPECT_EQ(checked.error().kind().code, std::string(r.code)) << i;
        const std::string text = checked.error().to_string();
        for (const auto& name : r.names) EXPECT_NE(text.find(name), std::string::npos) << i << ": " << text;
    }
}

TEST(ClaimCompression, MergesKnownAmountsPerDateAndCurrency) {
    std::vector<ContingentClaim> claims{
        amount("r100", 100, Side::LongReceive, "2026-01-02"),
        coupon(MarketIndex::ESTR, "2025-06-01", "2025-06-01", "2025-12-01", "2025-12-02"),
        amount("p40", 40, Side::PayShort, "2026-01-02"),
        amount("lone", 5, Side::PayShort, "2026-02-02"),
        amount("eur", 8, Side::LongReceive, "2026-01-02", Currency::EUR),
        amount("r10", 10, Side::LongReceive, "2026-01-02"),
    };
    visitors::claimcompressionpreprocessor::ClaimCompressionPreprocessor::compress(claims);
    ASSERT_EQ(claims.size(), 4u);
    const ContingentClaim& merged = claims[0];
    EXPECT_EQ(merged.trade_id, "compressed");
    EXPECT_EQ(std::get<FixedAmount>(merged.evaluation_strategy).amount, 70.0);
    EXPECT_EQ(merged.notional, 1.0);
    EXPECT_EQ(merged.side, Side::LongReceive);
    EXPECT_EQ(merged.leg_id, 0u);
    EXPECT_EQ(merged.payment_date, D("2026-01-02"));
    EXPECT_EQ(merged.currency(), Currency::USD);
    EXPECT_FALSE(merged.market_index);
    EXPECT_EQ(claims[1].trade_id, "lone");
    EXPECT_EQ(claims[1].side, Side::PayShort);
    EXPECT_EQ(claims[2].trade_id, "eur");  // another currency is another group
    EXPECT_TRUE(std::holds_alternative<FloatingCoupon>(claims[3].evaluation_strategy));  // the others come last
}

class FourRequests final : public scripting::product::ScriptEngine {
public:
    FourRequests() : requests_(4) {
        for (auto& r : requests_) r.spot = core::marketdatahandling::marketdatarequests::SpotRequest{MarketIndex::equity("X"), D("2025-05-01")};
    }
    const std::vector<visitors::marketmodel::SimulationRequest>& simulation_requests() const override { return requests_; }
    Result<Dual> payment(std::size_t, time::date::Date, const visitors::marketmodel::SimulationResponse<Dual>*,
                         std::size_t) const override {
        return Dual::constant(1.0);
    }

private:
    std::vector<visitors::marketmodel::SimulationRequest> requests_;
};

TEST(PreprocessorExecutor, LaysOutRequestsAcrossSets) {
    csa::CsaTerms terms;
    terms.collateral_index = MarketIndex::ESTR;
    terms.collateral_currency = Currency::EUR;
    MakeContingentClaim s;
    s.with_trade_id("S").with_leg_id(0).with_currency(Currency::EUR).with_notional(1).with_side(Side::LongReceive)
        .with_payment_date(D("2025-09-01"))
        .with_evaluation_strategy(claimevaluationstrategy::Scripted(std::make_shared<const FourRequests>(), 0));
    std::map<std::string, nettingset::NettingSet> sets;
    sets.emplace("b", nettingset::NettingSet::with_csa_terms(
                          {amount("b1", 1, Side::LongReceive, "2026-01-02", Currency::EUR), std::move(s).build().value(),
                           amount("b3", 1, Side::LongReceive, "2026-03-02", Currency::EUR)},
                          terms));
    sets.emplace("a", nettingset::NettingSet::with_csa_terms(
                          {amount("a1", 1, Side::LongReceive, "2026-01-02"),
                           coupon(MarketIndex::ESTR, "2025-03-06", "2025-03-06", "2025-03-13", "2025-03-14"),
                           amount("a3", 1, Side::LongReceive, "2026-04-02", Currency::EUR)},
                          terms));
    std::vector<std::unique_ptr<visitors::claimpreprocessor::ClaimPreprocessor>> pres;
    pres.push_back(std::make_unique<FixingPreprocessor>(store(), D("2025-03-20"), DayCounter::Actual365));
    visitors::preprocessorexecutor::PreprocessorExecutor exec(std::move(pres), false);
    exec.visit(sets);

    // Sets in name order: a's claims 0..2, then b's, the scripted claim taking 1 + 4 positions.
    const auto& a = sets.at("a").claims;
    const auto& b = sets.at("b").claims;
    EXPECT_EQ(*a[0].request_index, 0u);
    EXPECT_EQ(*a[1].request_index, 1u);
    EXPECT_EQ(*a[2].request_index, 2u);
    EXPECT_EQ(*b[0].request_index, 3u);
    EXPECT_EQ(*b[1].request_index, 4u);
    EXPECT_EQ(*b[2].request_index, 9u);
    const auto& req = exec.requests();
    ASSERT_EQ(req.size(), 10u);
    EXPECT_TRUE(a[1].fixing);  // the fixing preprocessor ran
    EXPECT_FALSE(req[1].forward_rate);
    for (std::size_t i = 5; i < 9; ++i) {
        EXPECT_TRUE(req[i].spot);
        EXPECT_FALSE(req[i].discount);  // only the claim's own request is discounted
        EXPECT_EQ(req[i].payment_date, D("2025-09-01"));
    }
    // A USD claim under an EUR CSA discounts on the collateral-adjusted curve; EUR claims on the CSA index.
    ASSERT_TRUE(req[0].discount);
    EXPECT_EQ(req[0].discount->market_index, MarketIndex::collateral(Currency::USD, Currency::EUR));
    EXPECT_EQ(req[0].discount->date, D("2026-01-02"));
    EXPECT_EQ(req[2].discount->market_index, MarketIndex(MarketIndex::ESTR));
    EXPECT_EQ(req[9].payment_date, D("2026-03-02"));

    // With compression the known amounts of a set merge, and a second visit rebuilds the list.
    visitors::preprocessorexecutor::PreprocessorExecutor compressing({}, true);
    std::map<std::string, nettingset::NettingSet> again;
    again.emplace("x", nettingset::NettingSet::with_csa_terms(
                           {amount("p", 2, Side::PayShort, "2026-01-02"), amount("q", 3, Side::LongReceive, "2026-01-02")},
                           terms));
    compressing.visit(again);
    compressing.visit(again);
    ASSERT_EQ(again.at("x").claims.size(), 1u);
    EXPECT_EQ(std::get<FixedAmount>(again.at("x").claims[0].evaluation_strategy).amount, 1.0);
    EXPECT_EQ(compressing.requests().size(), 1u);
}

}  // namespace
}  // namespace marivel::xva
