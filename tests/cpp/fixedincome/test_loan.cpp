// The loan's contractual checks and the loan builder.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "ad/scalar.hpp"
#include "date_literals.hpp"
#include "instruments/fixedincome/loan.hpp"
#include "instruments/fixedincome/makeloan.hpp"
#include "fixedincome/support.hpp"

namespace loan_test {

namespace {
using namespace marivel;
using marivel::testing::D;
using ad::dual::Dual;
using instruments::cashflows::cashflowtype::CashflowKind;
using instruments::cashflows::cashflowtype::CashflowType;
using instruments::cashflows::cashflowtype::Disbursement;
using instruments::cashflows::cashflowtype::Redemption;
using instruments::cashflows::fixedratecoupon::FixedRateCoupon;
using instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
using instruments::cashflows::leg::Leg;
using instruments::fixedincome::loan::ForwardRateRequest;
using instruments::fixedincome::loan::Loan;
using instruments::fixedincome::loanrepaymentstructure::LoanRepaymentStructure;
using instruments::fixedincome::makeloan::loan_coupon_observation;
using instruments::fixedincome::makeloan::MakeLoan;
using indices::marketindex::MarketIndex;
using models::prepaymentmodelconfiguration::PrepaymentModelConfiguration;
using rates::interestrate::InterestRate;
using rates::interestrate::RateDefinition;
using time::calendar::Calendar;
using time::daycounter::DayCounter;
using time::date::Date;
using time::enums::BusinessDayConvention;
using time::enums::Frequency;
using time::period::Period;
using time::enums::TimeUnit;

using fixedincome_support::error_text;
using fixedincome_support::v;

// The dates are default-constructed and the notional is 1.0 because the maker replaces both: in a
// built loan each coupon carries its own period's dates and the balance outstanding in it. What
// survives from here is the rate with its day count, which the amortization also uses.
CashflowType<Dual> fixed_template(double rate, DayCounter dc = DayCounter::Actual360) {
    const Date p;
    return FixedRateCoupon<Dual>(InterestRate<Dual>{Dual::constant(rate), RateDefinition{dc, {}, Frequency::Annual}},
                                 1.0, p, p, p);
}
// As with the fixed template, the dates and the notional are filled in by the build. No fixing is
// set, so a French loan that starts with this coupon stays unresolved until a test supplies a rate
// or a fixing.
CashflowType<Dual> floating_template(MarketIndex index, double spread = 0.0) {
    const Date p;
    return FloatingRateCoupon<Dual>(index, p, p, p, 1.0, Dual::constant(spread));
}

// The one-year monthly French loan at 6% Actual360 from 15 January 2025.
MakeLoan one_year_loan() {
    // The maker is returned unbuilt so that a test can change one term before calling build.
    // Repayment, recovery, prepayment, calendar and fixing terms are left unset on purpose; the
    // first test below pins down several of the defaults that result.
    return MakeLoan()
        .with_identifier("L1")
        .with_start_date(D("2025-01-15"))
        .with_maturity_date(D("2026-01-15"))
        .with_notional(1e6)
        .with_currency(currencies::currency::Currency::EUR)
        .with_coupons({fixed_template(0.06)});
}

// The coupons point into the loan's own leg, so the loan must outlive this struct. The redemptions
// are copied out as plain amount and payment date. Both lists keep the order of the leg, so in an
// amortizing loan entry i of one belongs to the same period as entry i of the other.
struct Flows {
    std::vector<const CashflowType<Dual>*> coupons;
    std::vector<std::pair<double, Date>> redemptions;
};
// Pass a named loan, not a temporary: the addresses stored in coupons refer to elements of its
// cashflow vector. Flows that are neither a coupon nor a redemption, such as the opening advance,
// are left out.
Flows flows_of(const Loan& loan) {
    Flows f;
    for (const auto& c : loan.leg().cashflows) {
        if (c.is_coupon()) f.coupons.push_back(&c);
        if (const auto* r = c.get_if<Redemption<Dual>>()) f.redemptions.emplace_back(v(r->amount), r->payment_date);
    }
    return f;
}
// Reads the balance a coupon accrues on. The coupon must be a fixed or a floating one, since
// whatever is not fixed is taken to be floating.
double coupon_notional(const CashflowType<Dual>& c) {
    if (const auto* f = c.get_if<FixedRateCoupon<Dual>>()) return f->notional;
    return c.get_if<FloatingRateCoupon<Dual>>()->notional();
}

TEST(MakeLoan, OneYearFrenchLoan) {
    auto built = one_year_loan().build();
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    const Loan& loan = *built;
    const Flows f = flows_of(loan);
    ASSERT_EQ(f.coupons.size(), 12u);
    ASSERT_EQ(f.redemptions.size(), 12u);
    // The advance has to come first in the leg; the coupons and redemptions follow it.
    EXPECT_EQ(loan.leg().cashflows.front().kind(), CashflowKind::Disbursement);
    EXPECT_EQ(coupon_notional(*f.coupons[0]), 1e6);
    // The first period has 31 days, so interest is 1e6 x 0.06 x 31 / 360 = 5166.67. The instalment
    // of 86093.37 therefore repays 80926.70, which leaves 919073.30 for the second coupon.
    EXPECT_NEAR(coupon_notional(*f.coupons[1]), 919073.3002, 1e-4);
    // The last period also has 31 days: 85650.84 earns 442.53 of interest, and the two add up to
    // the same instalment of 86093.37.
    EXPECT_NEAR(coupon_notional(*f.coupons[11]), 85650.8371, 1e-4);
    // Level instalment: interest plus principal is the same every month; the last redemption is the whole
    // last balance.
    for (std::size_t i = 0; i < 12; ++i) {
        const auto& c = *f.coupons[i]->get_if<FixedRateCoupon<Dual>>();
        // Subtracting two dates gives the days between them, so this is Actual360 interest worked
        // out apart from the coupon's own amount.
        const double interest = 0.06 * (c.accrual_end_date - c.accrual_start_date) / 360.0 * c.notional;
        EXPECT_NEAR(interest + f.redemptions[i].first, 86093.3664, 1e-4) << i;
        EXPECT_EQ(f.redemptions[i].second, c.payment_date);
    }
    // The comparison is exact, without a tolerance: the final redemption must be the remaining
    // balance itself, so that no rounding residue stays outstanding after maturity.
    EXPECT_EQ(f.redemptions.back().first, coupon_notional(*f.coupons[11]));
    // The accessor returns an optional, so this holds only if a rate is present and equals that of
    // the first coupon.
    EXPECT_EQ(loan.initial_amortization_rate(), 0.06);
    // A leg made up of fixed coupons has no index to project, so its forward index stays empty.
    EXPECT_FALSE(loan.leg().forward_index.has_value());
    EXPECT_EQ(loan.leg().end_date, D("2026-01-15"));
    // The observations run parallel to the coupons, one entry a period. Fixed coupons keep their
    // entry and leave it empty, which lets code index both lists with the same position.
    EXPECT_EQ(loan.coupon_observations().size(), 12u);
    for (const auto& o : loan.coupon_observations()) EXPECT_FALSE(o.has_value());
    // From here on the values are defaults, since one_year_loan sets none of these terms.
    EXPECT_EQ(loan.recovery(), 0.4);
    EXPECT_TRUE(loan.repayment() == LoanRepaymentStructure::french());
    EXPECT_FALSE(loan.prepayment_model()->requires_refinancing_benchmark());
    EXPECT_FALSE(loan.discount_index().has_value());
}

// A bullet keeps the full balance to the end, so each coupon stands on 1e6 and the leg holds a
// single redemption. The coupon count is the same as in the French loan.
TEST(MakeLoan, BulletRepaysOnceWithTheLastCoupon) {
    auto built = one_year_loan().with_repayment(LoanRepaymentStructure::bullet()).build();
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    const Flows f = flows_of(*built);
    ASSERT_EQ(f.coupons.size(), 12u);
    for (const auto* c : f.coupons) EXPECT_EQ(coupon_notional(*c), 1e6);
    ASSERT_EQ(f.redemptions.size(), 1u);
    EXPECT_EQ(f.redemptions[0].first, 1e6);
    EXPECT_EQ(f.redemptions[0].second, D("2026-01-15"));
    // The rate of the fixed first coupon is still reported, although a bullet schedule does not
    // need it to size its principal.
    EXPECT_EQ(built->initial_amortization_rate(), 0.06);
}

// A level instalment cannot be computed without a rate, and a floating coupon has none until its
// index is observed. The cases go through the ways to supply that rate, and the one structure that
// does without it.
TEST(MakeLoan, FloatingFirstCouponNeedsAnObservation) {
    MakeLoan m = one_year_loan();
    // The setters are called on the moved maker and the result is assigned back, so m is complete
    // again before its next use. The same pattern recurs in the tests below.
    m = std::move(m).with_coupons({floating_template(MarketIndex::EURIBOR1m, 0.01)});
    EXPECT_FALSE(m.is_resolved());
    // The failed build leaves the maker as it was: m is copied below as the starting point of the
    // other cases.
    EXPECT_EQ(error_text(m.build()),
              "Unresolved product: MakeLoan needs an initial floating coupon observation for amortization. Set "
              "with_initial_amortization_rate(...), set the first coupon fixing, or call "
              "maker.build_using(&context)");

    // Repaying everything at maturity takes no rate, so the same floating coupon resolves without
    // an observation.
    MakeLoan bullet = m;
    bullet = std::move(bullet).with_repayment(LoanRepaymentStructure::bullet());
    EXPECT_TRUE(bullet.is_resolved());
    auto b = bullet.build();
    ASSERT_TRUE(b.ok()) << b.error().to_string();
    // The rate is present and zero here; an empty optional would not compare equal to 0.0.
    EXPECT_EQ(b->initial_amortization_rate(), 0.0);
    EXPECT_EQ(b->leg().forward_index, MarketIndex(MarketIndex::EURIBOR1m));

    // An explicit rate stands in for the missing observation. It serves to size the principal and
    // does not turn the floating coupons into fixed ones.
    MakeLoan with_rate = m;
    with_rate = std::move(with_rate).with_initial_amortization_rate(0.05);
    EXPECT_TRUE(with_rate.is_resolved());
    ASSERT_TRUE(with_rate.build().ok());

    // A fixed first template resolves it too, even before the floating ones.
    MakeLoan mixed = m;
    mixed = std::move(mixed).with_coupons({fixed_template(0.05), floating_template(MarketIndex::EURIBOR1m)});
    EXPECT_TRUE(mixed.is_resolved());

    // A fixing on the first template: R is the fixing plus the spread.
    auto fixed_first = floating_template(MarketIndex::EURIBOR1m, 0.01);
    // The fixing is set on the template before it goes to the maker, because with_coupons receives
    // the list as it is at that moment.
    fixed_first.get_if<FloatingRateCoupon<Dual>>()->set_fixing(Dual::constant(0.03));
    MakeLoan fixed = m;
    fixed = std::move(fixed).with_coupons({fixed_first});
    EXPECT_TRUE(fixed.is_resolved());
    auto l = fixed.build();
    ASSERT_TRUE(l.ok()) << l.error().to_string();
    // 3% fixing plus 1% spread gives 4%. The tolerance is there because the sum is done in
    // floating point.
    EXPECT_NEAR(*l->initial_amortization_rate(), 0.04, 1e-15);
    // The built coupons carry no fixing.
    for (const auto& c : l->leg().cashflows)
        if (const auto* fc = c.get_if<FloatingRateCoupon<Dual>>()) {
            EXPECT_FALSE(fc->fixing().has_value());
        }

    // Tenors make a maker unresolved whatever else it holds.
    MakeLoan tenor = with_rate;
    // with_rate already has a start date and an amortization rate, and still becomes unresolved: a
    // tenor turns into a date only with a context, so build refuses it even when an absolute date
    // is also set.
    tenor = std::move(tenor).with_start_tenor(Period(1, TimeUnit::Months));
    EXPECT_FALSE(tenor.is_resolved());
}

TEST(MakeLoan, BoundedFloatingCoupons) {
    // A floored template: the all-in floor of 2% lifts a 1% fixing; the spread is paid on top of the payoff.
    auto floored = instruments::cashflows::cashflowtype::to_dual(
        CashflowType<double>::floating(MarketIndex::EURIBOR1m, 0.001, 0.02, std::nullopt));
    // Adding a floor changes the kind of the coupon, so code that looks for a FloatingRateCoupon
    // does not find this one. The maker has to handle it as a case of its own.
    ASSERT_EQ(floored.kind(), CashflowKind::OptionEmbeddedCoupon);
    MakeLoan m = one_year_loan().with_coupons({floored});
    EXPECT_FALSE(m.is_resolved());
    EXPECT_EQ(error_text(m.build()),
              "Unresolved product: MakeLoan needs an initial floating coupon observation for amortization. Set "
              "with_initial_amortization_rate(...), set the first coupon fixing, or call "
              "maker.build_using(&context)");
    // The fixing is written through the variant, and the changed template must then be handed to
    // the maker again. The copy passed in earlier does not see the change.
    std::get<instruments::cashflows::optionembeddedcoupon::OptionEmbeddedCoupon<Dual>>(floored.variant()).fixing =
        Dual::constant(0.01);
    m = std::move(m).with_coupons({floored});
    EXPECT_TRUE(m.is_resolved());
    auto built = m.build();
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    // The floor applies to the whole rate: 1% plus 0.1% is below 2%, so the result is 2%. A floor
    // on the fixing alone would give 2% plus 0.1%, or 2.1%.
    EXPECT_NEAR(*built->initial_amortization_rate(), 0.02, 1e-15);
    // The bounded coupons count as floating for the leg: they set its forward index, and each
    // period gets an observation.
    EXPECT_EQ(built->leg().forward_index, MarketIndex(MarketIndex::EURIBOR1m));
    for (const auto& o : built->coupon_observations()) EXPECT_TRUE(o.has_value());

    // The loan refuses a bounded coupon without its observation.
    auto observations = built->coupon_observations();
    // Dropping a single entry from otherwise accepted data ties the refusal below to the fourth
    // period's observation. The vector keeps its length, so this is not the missing-entry case.
    observations[3].reset();
    auto refused = Loan::new_("L", built->leg(), observations, built->prepayment_model(), built->repayment(),
                              std::nullopt, built->notional(), 0.4);
    EXPECT_EQ(error_text(refused), "Invalid value error: Bounded floating loan coupon requires an observation request");
}

TEST(MakeLoan, ResetsCoarserThanPayments) {
    MakeLoan m = one_year_loan();
    // The explicit rate resolves the maker, so the build gets as far as laying out the resets.
    // Payments stay monthly while the index is observed once a quarter.
    m = std::move(m).with_coupons({floating_template(MarketIndex::EURIBOR1m)})
        .with_initial_amortization_rate(0.03)
        .with_fixing_frequency(Frequency::Quarterly);
    auto built = m.build();
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    const auto& obs = built->coupon_observations();
    ASSERT_EQ(obs.size(), 12u);
    const char* resets[] = {"2025-01-15", "2025-04-15", "2025-07-15", "2025-10-15"};
    // The index's own tenor: one month from the reset, ending on a business day of the loan's calendar, without
    // one of its own the index's (TARGET): 2025-02-15 and 2025-11-15 are Saturdays.
    const char* ends[] = {"2025-02-17", "2025-05-15", "2025-08-15", "2025-11-17"};
    for (std::size_t i = 0; i < 12; ++i) {
        ASSERT_TRUE(obs[i].has_value());
        // Integer division groups the payments by reset: periods 0 to 2 share the one of 15
        // January, 3 to 5 that of 15 April, and so on.
        EXPECT_EQ(obs[i]->fixing_date, D(resets[i / 3])) << i;
        EXPECT_EQ(obs[i]->market_index, MarketIndex(MarketIndex::EURIBOR1m));
        EXPECT_EQ(obs[i]->start_date, D(resets[i / 3]));
        // The end follows the index tenor and not the reset interval. For the first group that is
        // 15 January plus one month, a Saturday, moved to Monday 17 February, and not the next
        // reset on 15 April.
        EXPECT_EQ(*obs[i]->end_date, D(ends[i / 3])) << i;
    }
    // Weekly resets from 15 January fall next on 22 January, inside a monthly accrual period. One
    // coupon would then need two fixings, so the build refuses.
    m = std::move(m).with_fixing_frequency(Frequency::Weekly);
    // The refusal names the fixing off the payment dates and the two terms that align them.
    EXPECT_EQ(error_text(m.build()),
              "Loan L1: its EURIBOR1m coupons fix Weekly (its fixing_frequency) from 2025-01-15, and the fixing on "
              "2025-01-22 is no payment date of its Monthly payments: give fixing_frequency=\"Monthly\", one fixing a "
              "payment period, or payment_frequency=\"Weekly\", a payment at each fixing: Invalid value error: Loan "
              "resets must align with payment accrual boundaries");

    // Without a fixing frequency a quarterly index resets quarterly; a daily index every payment period.
    MakeLoan quarterly = one_year_loan();
    quarterly = std::move(quarterly).with_coupons({floating_template(MarketIndex::EURIBOR3m)}).with_initial_amortization_rate(0.03);
    auto q = quarterly.build();
    ASSERT_TRUE(q.ok()) << q.error().to_string();
    // Period 5 accrues from 15 June to 15 July, but it belongs to the quarter that was reset on 15
    // April. The three-month observation runs from that reset to 15 July.
    EXPECT_EQ(q->coupon_observations()[5]->fixing_date, D("2025-04-15"));
    EXPECT_EQ(*q->coupon_observations()[5]->end_date, D("2025-07-15"));

    MakeLoan daily = one_year_loan();
    daily = std::move(daily).with_coupons({floating_template(MarketIndex::ESTR)}).with_initial_amortization_rate(0.03);
    auto d = daily.build();
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    // A reset on a weekend fixes on the Friday before: ESTR fixes on TARGET business days only. Its one-day
    // observation runs from the next business day to the one after (Saturday 2025-02-15: Monday to Tuesday).
    const Calendar target = Calendar::try_from("TARGET").value();
    // The fixing dates are written out by hand instead of being taken from the calendar, so they
    // check the backward move independently. For example, 15 June 2025 is a Sunday and fixes on
    // Friday the 13th.
    const char* fixed[] = {"2025-01-15", "2025-02-14", "2025-03-14", "2025-04-15", "2025-05-15", "2025-06-13",
                           "2025-07-15", "2025-08-15", "2025-09-15", "2025-10-15", "2025-11-14", "2025-12-15"};
    for (std::size_t i = 0; i < 12; ++i) {
        // Months are added to the loan's start, so each reset stays on the 15th whatever
        // adjustment the previous period had.
        const Date reset = D("2025-01-15").checked_add_months(static_cast<std::int64_t>(i)).value();
        const Date start = target.adjust(reset, BusinessDayConvention::Following);
        EXPECT_EQ(d->coupon_observations()[i]->fixing_date, D(fixed[i])) << i;
        EXPECT_EQ(d->coupon_observations()[i]->start_date, start) << i;
        // The end is one day after the adjusted start, adjusted once more. For 15 August 2025, a
        // Friday, the next day is a Saturday, so the observation ends on Monday the 18th.
        EXPECT_EQ(*d->coupon_observations()[i]->end_date, target.adjust(start.checked_add_days(1).value(),
                                                                         BusinessDayConvention::Following))
            << i;
    }

    // Runs restart after a fixed period: the floating periods after it start their own reset schedule.
    MakeLoan mixed = one_year_loan();
    // There are four templates for twelve periods, and the last one also serves the periods after
    // it. Period 2 is therefore the only fixed one, and the second floating run starts with period
    // 3 on 15 April.
    mixed = std::move(mixed).with_coupons({floating_template(MarketIndex::EURIBOR3m), floating_template(MarketIndex::EURIBOR3m),
                        fixed_template(0.05), floating_template(MarketIndex::EURIBOR3m)})
        .with_initial_amortization_rate(0.03);
    auto x = mixed.build();
    ASSERT_TRUE(x.ok()) << x.error().to_string();
    // The fixed period keeps an empty entry in the middle of the list, so positions after it still
    // match their coupons.
    EXPECT_FALSE(x->coupon_observations()[2].has_value());
    EXPECT_EQ(x->coupon_observations()[1]->fixing_date, D("2025-01-15"));
    EXPECT_EQ(x->coupon_observations()[3]->fixing_date, D("2025-04-15"));
    EXPECT_EQ(x->coupon_observations()[6]->fixing_date, D("2025-07-15"));
    // Periods 3 to 5 share the reset of 15 April, which opens the second run; period 6 begins the
    // run's next quarter on 15 July.
    EXPECT_EQ(x->coupon_observations()[5]->fixing_date, D("2025-04-15"));
    // The fixed coupon does not disturb the forward index: the floating ones agree on a single
    // index, and that one is reported.
    EXPECT_EQ(x->leg().forward_index, MarketIndex(MarketIndex::EURIBOR3m));
}

// Template i belongs to payment period i, and the last template is repeated to the end of the
// loan. A shorter list is extended; one longer than the schedule is refused.
TEST(MakeLoan, TemplatesArePositional) {
    MakeLoan m = one_year_loan();
    m = std::move(m).with_coupons({fixed_template(0.06), fixed_template(0.04)});
    auto built = m.build();
    ASSERT_TRUE(built.ok());
    const Flows f = flows_of(*built);
    EXPECT_EQ(v(f.coupons[0]->get_if<FixedRateCoupon<Dual>>()->rate.rate), 0.06);
    // The second template covers periods 1 to 11, so the 4% rate applies from the second month to
    // maturity.
    for (std::size_t i = 1; i < 12; ++i) EXPECT_EQ(v(f.coupons[i]->get_if<FixedRateCoupon<Dual>>()->rate.rate), 0.04);

    MakeLoan two = one_year_loan();
    // Maturity on 15 March leaves two monthly periods. The third template has no period to go to,
    // and the build reports that instead of dropping it.
    two = std::move(two).with_maturity_date(D("2025-03-15")).with_coupons({fixed_template(0.06), fixed_template(0.05), fixed_template(0.04)});
    EXPECT_EQ(error_text(two.build()), "Invalid value error: Loan coupon list has 3 entries for 2 payment periods");

    // Floating templates on two indices leave the leg without a forward index.
    MakeLoan indices = one_year_loan();
    // The first period uses EURIBOR1m and the other eleven ESTR. With two candidates the leg's
    // forward index is left empty, but the loan still builds.
    indices = std::move(indices).with_coupons({floating_template(MarketIndex::EURIBOR1m), floating_template(MarketIndex::ESTR)})
        .with_initial_amortization_rate(0.02);
    auto two_indices = indices.build();
    ASSERT_TRUE(two_indices.ok()) << two_indices.error().to_string();
    EXPECT_FALSE(two_indices->leg().forward_index.has_value());
}

// Where several terms are wrong or absent at once, the message shows which check runs first. The
// rows follow that sequence: unresolved tenors, unresolved observation, empty dates, missing
// fields, then the values themselves. Moving a check in the builder changes the text some row
// expects.
TEST(MakeLoan, CheckOrder) {
    // Each row starts from a fresh, valid one-year loan, so no change carries over to the next. A
    // row may alter that maker or replace it with an almost empty one. The result is the error
    // text, or "ok" if the build succeeds.
    const auto missing = [](auto f) {
        MakeLoan m = one_year_loan();
        f(m);
        return error_text(m.build());
    };
    // std::function gives the lambdas of the table a common type, and taking the maker by
    // reference lets a row assign a whole new maker to it.
    struct Row {
        std::function<void(MakeLoan&)> change;
        const char* expected;
    };
    // Start tenors and prepayment tenors give the same message, and they do so before the missing
    // identifier is noticed.
    const char* tenors =
        "Unresolved product: MakeLoan has unresolved date tenors. Supply absolute start, maturity, and prepayment "
        "dates or call maker.build_using(&context)";
    const Row rows[] = {
        {[](MakeLoan& m) { m = MakeLoan().with_start_tenor(Period(1, TimeUnit::Months)); }, tenors},
        {[](MakeLoan& m) { m = MakeLoan().with_prepayment_tenors({{Period(1, TimeUnit::Years), 0.05}}); }, tenors},
        {[](MakeLoan& m) {
             // The empty start date is wrong as well, but the missing observation is reported
             // first. In the next row, which has no floating coupon, the empty date is reached and
             // comes before the missing identifier.
             m = MakeLoan().with_coupons({floating_template(MarketIndex::EURIBOR1m)}).with_start_date(Date());
         },
         "Unresolved product: MakeLoan needs an initial floating coupon observation for amortization. Set "
         "with_initial_amortization_rate(...), set the first coupon fixing, or call maker.build_using(&context)"},
        {[](MakeLoan& m) { m = MakeLoan().with_maturity_date(Date()); }, "Invalid value error: MakeLoan dates must not be empty"},
        {[](MakeLoan& m) { m = MakeLoan().with_start_date(D("2025-01-01")); }, "Value not set error: Loan identifier"},
        {[](MakeLoan& m) { m = MakeLoan().with_identifier("x"); }, "Value not set error: Loan start date"},
        {[](MakeLoan& m) { m = MakeLoan().with_identifier("x").with_start_date(D("2025-01-01")); },
         "Value not set error: Loan maturity date"},
        {[](MakeLoan& m) {
             // Identifier and both dates are present, so the notional is the next missing term.
             // The following row adds it and arrives at the currency.
             m = MakeLoan().with_identifier("x").with_start_date(D("2025-01-01")).with_maturity_date(D("2026-01-01"));
         },
         "Value not set error: Loan notional"},
        {[](MakeLoan& m) {
             m = MakeLoan().with_identifier("x").with_start_date(D("2025-01-01")).with_maturity_date(D("2026-01-01")).with_notional(1.0);
         },
         "Value not set error: Loan currency"},
        {[](MakeLoan& m) { m = std::move(m).with_identifier(" \t"); }, "Invalid value error: Invalid loan dates or principal"},
        {[](MakeLoan& m) { m = std::move(m).with_maturity_date(D("2025-01-15")); }, "Invalid value error: Invalid loan dates or principal"},
        {[](MakeLoan& m) { m = std::move(m).with_notional(-1.0); }, "Invalid value error: Invalid loan dates or principal"},
        {[](MakeLoan& m) { m = std::move(m).with_notional(std::nan("")); }, "Invalid value error: Invalid loan dates or principal"},
        {[](MakeLoan& m) { m = std::move(m).with_payment_frequency(Frequency::Once); }, "Invalid value error: Unsupported loan frequency"},
        {[](MakeLoan& m) { m = std::move(m).with_fixing_frequency(Frequency::OtherFrequency); }, "Invalid value error: Unsupported loan frequency"},
        {[](MakeLoan& m) { m = std::move(m).with_index_tenor(Period(0, TimeUnit::Months)); }, "Invalid value error: Loan index tenor must be positive"},
        {[](MakeLoan& m) { m = std::move(m).with_fixing_lag(-1); }, "Invalid value error: Loan fixing lag must be nonnegative"},
        {[](MakeLoan& m) { m = std::move(m).with_coupons({}); }, "Invalid value error: Loan requires at least one coupon definition"},
        {[](MakeLoan& m) { m = std::move(m).with_prepayment(PrepaymentModelConfiguration::cpr(1.5)); },
         "Invalid value error: Invalid CPR parameters or curve dates"},
        {[](MakeLoan& m) { m = std::move(m).with_recovery(1.01); }, "Invalid value error: Loan L1 recovery must be in [0, 1], got 1.01"},
        {[](MakeLoan& m) { m = std::move(m).with_credit_index(MarketIndex::equity("ACME")); },
         "Invalid value error: Invalid loan principal or credit terms"},
        {[](MakeLoan& m) { m = std::move(m).with_coupons({floating_template(MarketIndex::VIX)}).with_initial_amortization_rate(0.02); },
         "Invalid value error: Index is not rate index"},
        // A payment moved before its accrual end is still paid within its period: 15 March 2025 is a
        // Saturday, paid on Friday 14 March.
        {[](MakeLoan& m) {
             // This keeps the default French repayment, so the redemptions move to the earlier
             // date together with the coupons.
             m = std::move(m).with_calendar(Calendar::try_from("TARGET").value()).with_business_day_convention(BusinessDayConvention::Preceding);
         },
         "ok"},
        // A daily loan whose Saturday-to-Sunday period is paid on the Friday before it starts.
        {[](MakeLoan& m) {
             // The payment on Friday lies before its accrual period has begun, and the loan still
             // accepts it: contiguity is a matter of the accrual dates, not of the payment dates.
             m = std::move(m).with_payment_frequency(Frequency::Daily).with_repayment(LoanRepaymentStructure::bullet())
                     .with_calendar(Calendar::try_from("TARGET").value()).with_business_day_convention(BusinessDayConvention::Preceding);
         },
         "ok"},
        {[](MakeLoan& m) { m = std::move(m).with_recovery(0.0).with_credit_index(MarketIndex::credit("ACME")); }, "ok"},
    };
    // The table is run by index so that a failure can name its row; most rows share a message with
    // others and could not be told apart by the text.
    for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(missing(rows[i].change), rows[i].expected) << "row " << i;
}

TEST(MakeLoan, PaymentsFollowTheCalendarAndPrepaymentModelReplacesTheConfiguration) {
    MakeLoan m = one_year_loan();
    // Following and Preceding need a calendar to act on, so it is set along with the convention.
    m = std::move(m).with_calendar(Calendar::try_from("TARGET").value())
        .with_business_day_convention(BusinessDayConvention::Following)
        .with_prepayment(PrepaymentModelConfiguration::cpr(0.05));
    auto built = m.build();
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    const Flows f = flows_of(*built);
    // 15 March 2025 is a Saturday: paid on Monday 17 March, accrual unmoved.
    const auto& march = *f.coupons[1]->get_if<FixedRateCoupon<Dual>>();
    // The interest covers the period up to Saturday the 15th. Moving the payment to Monday adds no
    // days to it, and the redemption of the same period moves to the same date.
    EXPECT_EQ(march.accrual_end_date, D("2025-03-15"));
    EXPECT_EQ(march.payment_date, D("2025-03-17"));
    EXPECT_EQ(f.redemptions[1].second, D("2025-03-17"));
    EXPECT_EQ(built->leg().end_date, D("2026-01-15"));
    // The loan holds its model through a base pointer, hence the cast to compare the
    // configuration. The null check that follows must abort the test, because the next line
    // dereferences the result.
    const auto* config = dynamic_cast<const PrepaymentModelConfiguration*>(built->prepayment_model().get());
    ASSERT_NE(config, nullptr);
    EXPECT_TRUE(*config == PrepaymentModelConfiguration::cpr(0.05));

    auto shared = std::make_shared<const PrepaymentModelConfiguration>(PrepaymentModelConfiguration::refinancing(0.01, 1, 0.2));
    // The maker already holds a configuration from with_prepayment; the model passed here takes
    // its place.
    m = std::move(m).with_prepayment_model(shared);
    auto with_model = m.build();
    ASSERT_TRUE(with_model.ok());
    // Comparing addresses shows that the loan keeps the very object it was given and makes no copy
    // of it.
    EXPECT_EQ(with_model->prepayment_model().get(), shared.get());
    // Copying a loan shares the model too. The object is const, so the copies cannot change it
    // under each other.
    Loan copy = *with_model;
    EXPECT_EQ(copy.prepayment_model().get(), shared.get());
}

// The standard monthly loan on TARGET under Modified Following: accruals stay on the 29th (the 28th in
// February), payments move to the next business day unless that leaves the month, then to the one before.
TEST(MakeLoan, MonthlyModifiedFollowingLoanPaysOnTheHandSchedule) {
    auto built = MakeLoan()
                     .with_identifier("L")
                     .with_start_date(D("2025-03-29"))
                     .with_maturity_date(D("2027-03-29"))
                     .with_notional(1e6)
                     .with_currency(currencies::currency::Currency::EUR)
                     .with_coupons({fixed_template(0.06)})
                     .with_calendar(Calendar::try_from("TARGET").value())
                     .with_business_day_convention(BusinessDayConvention::ModifiedFollowing)
                     .build();
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    // Accrual end and payment date of each of the 24 periods, by hand from the calendar: weekends and
    // Easter Monday 2027 (29 March) are no business days.
    const char* const hand[24][2] = {
        {"2025-04-29", "2025-04-29"}, {"2025-05-29", "2025-05-29"}, {"2025-06-29", "2025-06-30"},
        {"2025-07-29", "2025-07-29"}, {"2025-08-29", "2025-08-29"}, {"2025-09-29", "2025-09-29"},
        {"2025-10-29", "2025-10-29"}, {"2025-11-29", "2025-11-28"}, {"2025-12-29", "2025-12-29"},
        {"2026-01-29", "2026-01-29"}, {"2026-02-28", "2026-02-27"}, {"2026-03-29", "2026-03-30"},
        {"2026-04-29", "2026-04-29"}, {"2026-05-29", "2026-05-29"}, {"2026-06-29", "2026-06-29"},
        {"2026-07-29", "2026-07-29"}, {"2026-08-29", "2026-08-31"}, {"2026-09-29", "2026-09-29"},
        {"2026-10-29", "2026-10-29"}, {"2026-11-29", "2026-11-30"}, {"2026-12-29", "2026-12-29"},
        {"2027-01-29", "2027-01-29"}, {"2027-02-28", "2027-02-26"}, {"2027-03-29", "2027-03-30"},
    };
    const Flows f = flows_of(*built);
    ASSERT_EQ(f.coupons.size(), 24u);
    ASSERT_EQ(f.redemptions.size(), 24u);
    // The level French instalment from the period rates 6% x days / 360: 1e6 over the sum of the
    // compounded period discounts.
    double discount = 1.0, annuity = 0.0;
    Date start = D("2025-03-29");
    for (const auto& row : hand) {
        // Each factor uses the unadjusted accrual days, not the payment dates. The first period
        // runs 31 days, so the discount is 1 / (1 + 0.06 x 31 / 360), about 0.99486, and later
        // periods multiply on from there.
        discount /= 1.0 + 0.06 * (D(row[0]) - start) / 360.0;
        annuity += discount;
        start = D(row[0]);
    }
    // A level payment whose present value is the notional equals the notional divided by the sum
    // of the discounts.
    const double instalment = 1e6 / annuity;
    // The running balance starts from the notional, and start is rewound because the loop above
    // has moved it to maturity.
    double balance = 1e6;
    start = D("2025-03-29");
    for (std::size_t i = 0; i < 24; ++i) {
        const auto& c = *f.coupons[i]->get_if<FixedRateCoupon<Dual>>();
        EXPECT_EQ(c.accrual_start_date, start) << i;
        // The accrual ends count months from the loan's start. Stepping from the previous end
        // instead would carry 28 February 2026 on to 28 March, where the table has the 29th.
        EXPECT_EQ(c.accrual_end_date, D(hand[i][0])) << i;
        // Saturday 29 November 2025 shows both halves of the convention: the next business day is
        // 1 December, which leaves the month, so payment falls back to Friday the 28th.
        EXPECT_EQ(c.payment_date, D(hand[i][1])) << i;
        EXPECT_EQ(f.redemptions[i].second, D(hand[i][1])) << i;
        EXPECT_NEAR(c.notional, balance, 1e-6) << i;
        const double interest = 0.06 * (c.accrual_end_date - c.accrual_start_date) / 360.0 * c.notional;
        // This compares the coupon's own amount with interest worked out by hand, and ties the
        // rate and day count of the template to the cash actually paid.
        EXPECT_NEAR(v(c.amount().value()), interest, 1e-9) << i;
        EXPECT_NEAR(interest + f.redemptions[i].first, instalment, 1e-6) << i;
        // The balance falls by the loan's own redemptions, so the next notional check tests that
        // the leg agrees with itself, while the instalment check above ties it to the independent
        // calculation.
        balance -= f.redemptions[i].first;
        start = c.accrual_end_date;
    }
    EXPECT_NEAR(balance, 0.0, 1e-6);
    // The leg ends with the last payment: maturity on 29 March 2027 is Easter Monday, so the end
    // is the 30th.
    EXPECT_EQ(built->leg().end_date, D("2027-03-30"));
}

// An observation is derived in three steps: the fixing counts back from the reset, the start is
// the reset adjusted to a business day, and the end is the start plus the tenor, adjusted again.
TEST(LoanCouponObservation, FixingLagOnTarget) {
    const Calendar target = Calendar::try_from("TARGET").value();
    struct Row {
        const char* reset;
        int lag;
        const char* fixing;
        const char* start;
        const char* end;
    };
    const Row rows[] = {
        {"2025-03-17", 2, "2025-03-13", "2025-03-17", "2025-06-17"},  // Monday: back over the weekend
        {"2025-04-22", 2, "2025-04-16", "2025-04-22", "2025-07-22"},  // after Easter Monday and Good Friday
        {"2025-03-15", 0, "2025-03-14", "2025-03-17", "2025-06-17"},  // lag 0: a Saturday reset fixes on Friday
        {"2025-03-17", 0, "2025-03-17", "2025-03-17", "2025-06-17"},  // lag 0 keeps a business-day reset
        {"2025-05-31", 1, "2025-05-30", "2025-05-30", "2025-08-29"},  // Modified Following stays in May
    };
    for (const auto& r : rows) {
        // The empty tenor argument leaves the choice to the index, which uses its own three
        // months.
        auto o = loan_coupon_observation(MarketIndex::EURIBOR3m, D(r.reset), r.lag, std::nullopt, target);
        ASSERT_TRUE(o.ok()) << r.reset;
        // The lag counts from the reset as given, not from the adjusted start. Saturday 31 May
        // with a lag of 1 fixes on Friday 30 May, the day it also starts; counting from that start
        // would give the 29th.
        EXPECT_EQ(o->fixing_date, D(r.fixing)) << r.reset;
        EXPECT_EQ(o->start_date, D(r.start)) << r.reset;
        // The last row adjusts twice: 30 May plus three months is Saturday 30 August, and the
        // following Monday is already in September, so the end moves back to Friday the 29th.
        EXPECT_EQ(o->end_date, D(r.end)) << r.reset;
    }
    // The lag counts the loan's calendar; the day it lands on then moves back to one the index fixes on.
    const Calendar us = Calendar::try_from("UnitedStates(Sofr)").value();
    const Row others[] = {
        {"2025-05-05", 2, "2025-04-30", "2025-05-05", "2025-08-05"},  // two US days back is 1 May, a TARGET holiday
        {"2025-05-06", 2, "2025-05-02", "2025-05-06", "2025-08-06"},  // a day both calendars open stays
    };
    for (const auto& r : others) {
        auto o = loan_coupon_observation(MarketIndex::EURIBOR3m, D(r.reset), r.lag, std::nullopt, us);
        ASSERT_TRUE(o.ok()) << r.reset;
        // For the reset on Monday 5 May the US calendar counts Friday the 2nd and Thursday the
        // 1st. TARGET is closed on 1 May, so the fixing moves back once more to 30 April.
        EXPECT_EQ(o->fixing_date, D(r.fixing)) << r.reset;
        EXPECT_EQ(o->start_date, D(r.start)) << r.reset;
        EXPECT_EQ(o->end_date, D(r.end)) << r.reset;
    }
    // Without a calendar the lag counts days: Saturday 2025-11-01 fixes on Friday.
    auto plain = loan_coupon_observation(MarketIndex::EURIBOR3m, D("2025-11-03"), 2, std::nullopt, Calendar());
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->fixing_date, D("2025-10-31"));
    EXPECT_EQ(plain->start_date, D("2025-11-03"));
    // A given tenor overrides that of the index: 17 March plus six months is 17 September, where
    // EURIBOR3m alone would end in June.
    auto tenor = loan_coupon_observation(MarketIndex::EURIBOR3m, D("2025-03-17"), 0, Period(6, TimeUnit::Months), target);
    ASSERT_TRUE(tenor.ok());
    EXPECT_EQ(tenor->end_date, D("2025-09-17"));
    // A negative lag and a zero tenor give the same texts here as through the maker in CheckOrder,
    // so changing either message affects both tests.
    EXPECT_EQ(error_text(loan_coupon_observation(MarketIndex::EURIBOR3m, D("2025-03-17"), -1, std::nullopt, target)),
              "Invalid value error: Loan fixing lag must be nonnegative");
    EXPECT_EQ(error_text(loan_coupon_observation(MarketIndex::EURIBOR3m, D("2025-03-17"), 0, Period(0, TimeUnit::Days), target)),
              "Invalid value error: Loan index tenor must be positive");
    EXPECT_EQ(error_text(loan_coupon_observation(MarketIndex::VIX, D("2025-03-17"), 0, std::nullopt, target)),
              "Invalid value error: Index is not rate index");

    // Through the maker: the lag moves every fixing date.
    MakeLoan m = one_year_loan();
    // The third coupon accrues from Saturday 15 March. Two business days back are Friday the 14th
    // and Thursday the 13th, while the observation starts on Monday the 17th.
    m = std::move(m).with_coupons({floating_template(MarketIndex::EURIBOR1m)})
        .with_initial_amortization_rate(0.03)
        .with_fixing_lag(2)
        .with_calendar(target);
    auto built = m.build();
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    EXPECT_EQ(built->coupon_observations()[2]->fixing_date, D("2025-03-13"));
    EXPECT_EQ(built->coupon_observations()[2]->start_date, D("2025-03-17"));
}

// A bullet leg: the advance, n fixed coupons on the notional, the notional repaid with the last coupon.
Leg<Dual> bullet_leg(double notional, int n) {
    // The checks below reach into this leg by position: the advance at index 0, the coupons from 1
    // to n, and the redemption at the back. Keep that order if the builder changes.
    Leg<Dual> leg;
    leg.start_date = D("2025-01-01");
    leg.end_date = D("2025-01-01").checked_add_months(n).value();
    leg.cashflows.push_back(Disbursement<Dual>{Dual::constant(notional), leg.start_date});
    for (int i = 0; i < n; ++i) {
        // Both ends of a period are counted from the leg's start, so the end of one coupon is
        // exactly the start of the next, as the loan requires. Payment falls on the accrual end
        // because no calendar is involved.
        const Date s = leg.start_date.checked_add_months(i).value();
        const Date e = leg.start_date.checked_add_months(i + 1).value();
        leg.cashflows.push_back(FixedRateCoupon<Dual>(
            InterestRate<Dual>{Dual::constant(0.05), RateDefinition{DayCounter::Actual360, {}, Frequency::Annual}},
            notional, s, e, e));
    }
    leg.cashflows.push_back(Redemption<Dual>{Dual::constant(notional), leg.end_date});
    return leg;
}

// The count says how many empty observations to pass; for a fixed leg it should equal the number
// of coupons. The notional is given apart from the leg so that a test can make the two disagree.
Result<Loan> loan_of(Leg<Dual> leg, std::size_t observations, double notional = 1e6, double recovery = 0.4,
                     std::optional<MarketIndex> credit = std::nullopt, std::string id = "L") {
    // The sized vector consists of empty optionals. With three coupons, a fourth entry is refused
    // with the repayment message, while a list of two is reported as a missing entry.
    return Loan::new_(std::move(id), std::move(leg), std::vector<std::optional<ForwardRateRequest>>(observations),
                      std::make_shared<const PrepaymentModelConfiguration>(), LoanRepaymentStructure::bullet(),
                      std::move(credit), notional, recovery);
}

TEST(Loan, ContractualChecks) {
    // The tolerance scales with the principal: for 1e6 it is 1e-4. A redemption 0.5 eps too high
    // is accepted, and one 2 eps off in either direction is refused.
    const double n = 1e6, eps = n * 1e-10;
    const char* repay = "Invalid value error: Loan cashflows must repay the full original principal";
    const char* advance = "Invalid value error: Loan leg requires one initial principal advance";
    const char* redemption = "Invalid value error: Invalid contractual loan redemption";
    const char* contiguous =
        "Invalid value error: Loan coupons must use the contractual outstanding principal and contiguous accrual periods";
    const char* terms = "Invalid value error: Invalid loan principal or credit terms";
    // The last flow is replaced at its own date, so the amount is the one thing that differs from
    // an accepted leg.
    auto set_redemption = [](Leg<Dual>& l, double amount) {
        l.cashflows.back() = Redemption<Dual>{Dual::constant(amount), l.end_date};
    };
    // Changes the first coupon's notional without touching the advance. A relative excess of 1e-11
    // is 1e-5 on 1e6, within the tolerance; 1e-9 is 1e-3 and breaks the match with the outstanding
    // principal.
    auto set_first_notional = [](Leg<Dual>& l, double notional) {
        auto& c = *std::get_if<FixedRateCoupon<Dual>>(&l.cashflows[1].variant());
        c.notional = notional;
    };
    struct Row {
        std::function<Result<Loan>()> make;
        const char* expected;
    };
    // Repaying too much and too little fail in different places. An excess is caught at the
    // redemption, which is larger than the balance left; a shortfall shows up at the end, when
    // principal remains, and gives the repayment message. A negative amount is refused at the flow
    // itself.
    const Row rows[] = {
        {[&] { return loan_of(bullet_leg(n, 3), 3); }, "ok"},
        {[&] { auto l = bullet_leg(n, 3); set_redemption(l, n + 0.5 * eps); return loan_of(l, 3); }, "ok"},
        {[&] { auto l = bullet_leg(n, 3); set_redemption(l, n + 2 * eps); return loan_of(l, 3); }, redemption},
        {[&] { auto l = bullet_leg(n, 3); set_redemption(l, n - 2 * eps); return loan_of(l, 3); }, repay},
        {[&] { auto l = bullet_leg(n, 3); set_redemption(l, -1.0); return loan_of(l, 3); }, redemption},
        {[&] { auto l = bullet_leg(n, 3); set_first_notional(l, n * (1 + 1e-11)); return loan_of(l, 3); }, "ok"},
        {[&] { auto l = bullet_leg(n, 3); set_first_notional(l, n * (1 + 1e-9)); return loan_of(l, 3); }, contiguous},
        {[&] {
             // The advance is duplicated at the front, so the second one is found before any
             // coupon.
             auto l = bullet_leg(n, 3);
             l.cashflows.insert(l.cashflows.begin(), Disbursement<Dual>{Dual::constant(n), l.start_date});
             return loan_of(l, 3);
         },
         advance},
        {[&] {
             // Position 2 lies just after the first coupon. A further advance is refused there as
             // well, so principal cannot be drawn again later in the loan.
             auto l = bullet_leg(n, 3);
             l.cashflows.insert(l.cashflows.begin() + 2, Disbursement<Dual>{Dual::constant(n), l.start_date});
             return loan_of(l, 3);
         },
         advance},
        {[&] { auto l = bullet_leg(n, 3); l.cashflows[0] = Disbursement<Dual>{Dual::constant(n), D("2025-01-02")}; return loan_of(l, 3); }, advance},
        {[&] { auto l = bullet_leg(n, 3); l.cashflows[0] = Disbursement<Dual>{Dual::constant(n / 2), l.start_date}; return loan_of(l, 3); }, advance},
        {[&] { auto l = bullet_leg(n, 3); l.start_date = D("2024-12-31"); l.cashflows[0] = Disbursement<Dual>{Dual::constant(n), l.start_date}; return loan_of(l, 3); }, contiguous},
        {[&] { auto l = bullet_leg(n, 3); l.cashflows.erase(l.cashflows.begin()); return loan_of(l, 3); }, repay},
        {[&] { auto l = bullet_leg(n, 3); l.cashflows.clear(); return loan_of(l, 0); }, repay},
        {[&] { return loan_of(bullet_leg(n, 3), 4); }, repay},
        {[&] { return loan_of(bullet_leg(n, 3), 2); }, "Invalid value error: Missing loan coupon observation entry"},
        {[&] {
             // A redemption of zero on the start date would leave the balance unchanged, and it is
             // refused all the same.
             auto l = bullet_leg(n, 3);
             l.cashflows.insert(l.cashflows.begin() + 1, Redemption<Dual>{Dual::constant(0.0), l.start_date});
             return loan_of(l, 3);
         },
         redemption},
        {[&] { auto l = bullet_leg(n, 3); l.cashflows.push_back(instruments::cashflows::cashflowtype::ConstantAmount<Dual>{Dual::constant(1.0), l.end_date}); return loan_of(l, 3); },
         "Invalid value error: Loan legs require coupons, redemptions and an initial advance"},
        {[&] { auto l = bullet_leg(n, 3); l.discount_index_ = MarketIndex::ESTR; return loan_of(l, 3); },
         "Invalid value error: Loan discount curves belong to the pricing policy"},
        {[&] { return loan_of(bullet_leg(n, 3), 3, n, 0.0); }, "ok"},
        {[&] { return loan_of(bullet_leg(n, 3), 3, n, 1.0); }, "ok"},
        {[&] { return loan_of(bullet_leg(n, 3), 3, n, 1.01); }, "Invalid value error: Loan L recovery must be in [0, 1], got 1.01"},
        {[&] { return loan_of(bullet_leg(n, 3), 3, n, -0.1); }, "Invalid value error: Loan L recovery must be in [0, 1], got -0.1"},
        {[&] { return loan_of(bullet_leg(n, 3), 3, n, std::nan("")); }, "Invalid value error: Loan L recovery must be in [0, 1], got NaN"},
        {[&] { return loan_of(bullet_leg(n, 3), 3, n, 0.4, MarketIndex::credit("ACME")); }, "ok"},
        {[&] { return loan_of(bullet_leg(n, 3), 3, n, 0.4, MarketIndex::equity("ACME")); }, terms},
        {[&] { return loan_of(bullet_leg(n, 3), 3, n, 0.4, std::nullopt, "  "); }, terms},
        {[&] { return loan_of(bullet_leg(n, 3), 3, std::nan("")); }, terms},
    };
    // The lambdas capture the test's locals by reference, so they are run here while those are
    // still alive, and each call builds its own leg.
    for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(error_text(rows[i].make()), rows[i].expected) << "row " << i;
}

TEST(Loan, FloatingCouponsNeedMatchingObservations) {
    const double n = 100.0;
    Leg<Dual> leg = bullet_leg(n, 1);
    // The floating coupon takes the place of the fixed one with the same period and notional. The
    // principal checks still pass, which leaves the observation as the deciding input.
    leg.cashflows[1] = FloatingRateCoupon<Dual>(MarketIndex::EURIBOR1m, D("2025-01-01"), D("2025-02-01"),
                                                D("2025-02-01"), n, Dual::constant(0.0));
    // The accepted request names the coupon's own index. The refused ones below differ from it in
    // one point each: another index, a date left out, or a period whose last two dates coincide.
    const ForwardRateRequest good{MarketIndex::EURIBOR1m, D("2025-01-01"), D("2025-01-01"), D("2025-02-01")};
    struct Row {
        std::optional<ForwardRateRequest> observation;
        const char* expected;
    };
    const Row rows[] = {
        {good, "ok"},
        {std::nullopt, "Invalid value error: Floating loan coupon requires an observation request"},
        {ForwardRateRequest{MarketIndex::EURIBOR3m, D("2025-01-01"), D("2025-01-01"), D("2025-02-01")},
         "Invalid value error: Invalid loan index observation"},
        {ForwardRateRequest{MarketIndex::EURIBOR1m, D("2025-01-01"), std::nullopt, D("2025-02-01")},
         "Invalid value error: Invalid loan index observation"},
        {ForwardRateRequest{MarketIndex::EURIBOR1m, D("2025-01-01"), D("2025-02-01"), D("2025-02-01")},
         "Invalid value error: Invalid loan index observation"},
    };
    for (const auto& r : rows) {
        // The leg is passed by name and so copied for each row; moving it would leave nothing for
        // the next one. The braces make a list with one entry, to match the single coupon.
        auto loan = Loan::new_("L", leg, {r.observation}, std::make_shared<const PrepaymentModelConfiguration>(),
                               LoanRepaymentStructure::bullet(), std::nullopt, n, 0.4);
        EXPECT_EQ(error_text(loan), r.expected);
    }
    // A fixed coupon with an observation is refused.
    auto fixed = Loan::new_("L", bullet_leg(n, 1), {good}, std::make_shared<const PrepaymentModelConfiguration>(),
                            LoanRepaymentStructure::bullet(), std::nullopt, n, 0.4);
    EXPECT_EQ(error_text(fixed), "Invalid value error: Fixed coupons cannot require index observations");
}

}  // namespace

}  // namespace loan_test
