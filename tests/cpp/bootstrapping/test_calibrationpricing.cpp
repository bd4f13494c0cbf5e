// Pricing of calibration legs and instruments against one bootstrap trial.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "date_literals.hpp"
#include "instruments/cashflows/floatingratecoupon.hpp"
#include "rates/bootstrapping/bootstrapcalibrationinstrument.hpp"

namespace calibrationpricing_test {

namespace {

using namespace marivel;
using marivel::testing::D;
using core::instrument::AssetClass;
using core::trade::Side;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using instruments::cashflows::cashflowtype::Disbursement;
using instruments::cashflows::cashflowtype::Redemption;
using instruments::cashflows::fixedratecoupon::FixedRateCoupon;
using instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
using instruments::cashflows::leg::Leg;
using rates::bootstrapping::bootstrapcalibrationinstrument::BootstrapStepEvaluation;
using rates::bootstrapping::bootstrapdiscountpolicy::BootstrapDiscountPolicy;
using rates::bootstrapping::bootstrappedcurve::BootstrappedCurve;
using rates::bootstrapping::bootstrapstep::BootstrapStep;
using rates::bootstrapping::newtonbootstrap::SnapshotMap;
using rates::interestrate::InterestRate;
using rates::interestrate::RateDefinition;
using time::date::Date;
using time::daycounter::DayCounter;
using Comp = rates::compounding::Compounding;
using Freq = time::enums::Frequency;
using Interp = math::interpolation::interpolator::Interpolator;

// Both the curves' time zero and the first accrual date of the legs, so a flow on this date has a
// discount factor of 1.
const Date kRef = D("2025-01-02");
const MarketIndex kEstr = MarketIndex(MarketIndex::ESTR);
const MarketIndex kEur6m = MarketIndex(MarketIndex::EURIBOR6m);

// Continuously compounded flat curve at r (Actual365).
BootstrappedCurve flat(const MarketIndex& index, double r) {
    // The logarithm of exp(-r t) is linear in t, so log-linear interpolation keeps the curve flat
    // between these nodes too. At r = 0.03 and two years the factor is exp(-0.06), about 0.9418.
    std::vector<double> times = {0.0, 1.0, 2.0, 5.0, 10.0};
    std::vector<double> dfs;
    for (double t : times) dfs.push_back(std::exp(-r * t));
    return BootstrappedCurve::from_discount_factors(index, times, dfs, kRef, Interp::LogLinear, DayCounter::Actual365);
}

// Unwraps the result without a check, so it is meant for dates the curve can discount.
double df(const BootstrappedCurve& c, Date d) { return *c.discount_factor(d); }

// Fixes the convention of the coupons built from it: simple interest on 30/360 years.
InterestRate<double> fixed_rate(double r) {
    return InterestRate<double>{r, RateDefinition{DayCounter::Thirty360, Comp::Simple, Freq::Annual}};
}

// Three coupons on a notional of 1, each paid at its accrual end. The second and third
// anniversaries of kRef fall on a weekend, so those dates are the following Mondays and the 30/360
// accruals are 1, 362/360 and 359/360. Expected values must therefore compute each accrual and not
// assume 1.
Leg<double> fixed_leg(double rate, Side side, AssetClass ac = AssetClass::InterestRate, Currency ccy = Currency::EUR) {
    Leg<double> leg;
    leg.side = side;
    leg.asset_class_ = ac;
    leg.currency_ = ccy;
    leg.rate = fixed_rate(rate);
    const std::vector<Date> dates = {kRef, D("2026-01-02"), D("2027-01-04"), D("2028-01-03")};
    // Starts at 1 because every coupon spans the pair dates[i - 1], dates[i]; four dates give
    // three coupons.
    for (std::size_t i = 1; i < dates.size(); ++i)
        leg.cashflows.emplace_back(FixedRateCoupon<double>(fixed_rate(rate), 1.0, dates[i - 1], dates[i], dates[i]));
    return leg;
}

// Three half-year EURIBOR 6M coupons with a spread of 10 bp. The notional is 2, so a valuation
// that dropped the notional would be off by a factor of two.
Leg<double> floating_leg(Side side) {
    Leg<double> leg;
    leg.side = side;
    leg.asset_class_ = AssetClass::InterestRate;
    leg.currency_ = Currency::EUR;
    leg.forward_index = kEur6m;
    const std::vector<Date> dates = {kRef, D("2025-07-02"), D("2026-01-02"), D("2026-07-02")};
    for (std::size_t i = 1; i < dates.size(); ++i)
        leg.cashflows.emplace_back(FloatingRateCoupon<double>(kEur6m, dates[i - 1], dates[i], dates[i], 2.0, 0.001));
    return leg;
}

// Owns everything a BootstrapStep works on: the policy, the FX store, the finished curves and the
// trial. The curve map points at the trial and at the snapshots held here, so a Market must stay
// in place and outlive its steps, and a copy's map would still point into the original.
struct Market {
    BootstrapDiscountPolicy policy = BootstrapDiscountPolicy::new_(kEstr, Currency::EUR);
    quotes::fxstore::FxStore fx;
    SnapshotMap snapshots;
    BootstrappedCurve trial = flat(kEur6m, 0.03);
    rates::bootstrapping::newtonbootstrap::CurveMap curves;
    Market() {
        snapshots.insert_or_assign(kEstr, flat(kEstr, 0.02));
        // At 50 % the one-year factor is about 0.61, against 0.97 on the trial curve, so any
        // lookup that reached this entry would miss the expected values by far.
        snapshots.insert_or_assign(kEur6m, flat(kEur6m, 0.5));  // replaced by the trial curve
        // The map is a view of the snapshots at this moment. A test that inserts another snapshot
        // calls curves_with_trial again and then takes a new step.
        curves = BootstrapStep::curves_with_trial(trial, snapshots);
    }
    BootstrapStep step() const { return BootstrapStep(curves, policy, fx, kRef); }
};

// Compares addresses and not values, which shows that the step hands out the very objects of the
// Market. An index without a curve gives a null pointer here, not an error.
TEST(BootstrapStep, TrialCurveReplacesTheSnapshotOfItsIndex) {
    Market m;
    const BootstrapStep s = m.step();
    EXPECT_EQ(s.get(kEur6m), &m.trial);
    EXPECT_EQ(s.get(kEstr), &m.snapshots.at(kEstr));
    EXPECT_EQ(s.get(MarketIndex(MarketIndex::SOFR)), nullptr);
}

// Rates and FX legs take their discount curve from the collateral policy by currency, whereas a
// fixed-income leg must name its own index. Other asset classes are refused.
TEST(BootstrapStep, DiscountCurveByAssetClass) {
    Market m;
    m.snapshots.insert_or_assign(MarketIndex::other("BOND"), flat(MarketIndex::other("BOND"), 0.04));
    m.curves = BootstrapStep::curves_with_trial(m.trial, m.snapshots);
    const BootstrapStep s = m.step();
    struct Row {
        AssetClass asset_class;
        Currency currency;
        // Copied to the leg's discount index. It counts for fixed income alone: the FX row sets
        // BOND and still gets ESTR.
        std::optional<MarketIndex> own;
        const char* outcome;  // the index of the curve found, or the error
    };
    // The policy is collateralised in EUR on ESTR. A EUR leg therefore finds ESTR, and a USD leg
    // asks for COLL:USD/EUR, which this market lacks. A fixed-income leg without an index of its
    // own does not fall back on the policy but fails.
    const Row rows[] = {
        {AssetClass::InterestRate, Currency::EUR, std::nullopt, "ESTR"},
        {AssetClass::Fx, Currency::EUR, MarketIndex::other("BOND"), "ESTR"},
        {AssetClass::FixedIncome, Currency::EUR, MarketIndex::other("BOND"), "BOND"},
        {AssetClass::FixedIncome, Currency::EUR, std::nullopt,
         "Invalid value error: No discount curve configured for currency EUR"},
        {AssetClass::InterestRate, Currency::USD, std::nullopt, "Not found error: Missing discount curve COLL:USD/EUR"},
        {AssetClass::Equity, Currency::EUR, std::nullopt,
         "Invalid value error: Unsupported asset class for discounting: Equity"},
        {AssetClass::Credit, Currency::EUR, std::nullopt,
         "Invalid value error: Unsupported asset class for discounting: Credit"},
    };
    for (const Row& row : rows) {
        Leg<double> leg = fixed_leg(0.02, Side::LongReceive, row.asset_class, row.currency);
        leg.discount_index_ = row.own;
        auto r = s.discount_curve_for_leg(leg);
        // Success and failure are folded into one string, so one column of the table covers both
        // the curve found and the error text.
        const std::string got = r ? (*r)->market_index().to_string() : r.error().to_string();
        EXPECT_EQ(got, row.outcome) << core::instrument::name(row.asset_class);
    }
    Leg<double> leg = floating_leg(Side::LongReceive);
    EXPECT_EQ(*s.forward_curve_for_leg(leg), &m.trial);
    leg.forward_index = MarketIndex(MarketIndex::EURIBOR3m);
    EXPECT_EQ(s.forward_curve_for_leg(leg).error().to_string(), "Not found error: Missing forward curve EURIBOR3m");
    leg.forward_index.reset();
    // No forward index is a valid state, as on a fixed leg, and succeeds with a null curve. An
    // index whose curve is missing, as just above, is an error.
    EXPECT_EQ(*s.forward_curve_for_leg(leg), nullptr);
}

// A fixing is found by index and exact date, with no fallback to the nearest earlier day. A lookup
// that finds nothing returns an empty optional, also when the step has no store.
TEST(BootstrapStep, FixingsOnlyOnTheirExactDate) {
    Market m;
    quotes::fixingstore::FixingStore store;
    EXPECT_TRUE(store.add_fixing(kEstr, D("2024-12-31"), 0.029).ok());
    BootstrapStep s = m.step();
    EXPECT_FALSE(s.fixing(kEstr, D("2024-12-31")).has_value());  // no store yet
    // The step takes the store by address, so the store has to live at least as long as the step
    // uses it.
    s.with_fixings(&store);
    EXPECT_EQ(s.fixing(kEstr, D("2024-12-31")), 0.029);
    EXPECT_FALSE(s.fixing(kEstr, D("2024-12-30")).has_value());
    EXPECT_FALSE(s.fixing(kEur6m, D("2024-12-31")).has_value());
}

// Each expected value is summed by hand from curve factors and day counts and then compared with
// leg_pv. The caller passes the discount curve and, for floating legs, the forward curve; a fixed
// leg needs no forward curve and gets null.
TEST(CalibrationPricing, LegValuesCarryTheirSideAndProjectFloatingCoupons) {
    Market m;
    const BootstrapStep s = m.step();
    const BootstrapStepEvaluation e(s);
    const BootstrappedCurve& disc = m.snapshots.at(kEstr);

    // Fixed coupons: notional x rate x 30/360 accrual, discounted; a paid leg counts negatively.
    const Leg<double> rec = fixed_leg(0.025, Side::LongReceive);
    double expected = 0.0;
    for (const auto& cf : rec.cashflows) {
        const auto* c = cf.get_if<FixedRateCoupon<double>>();
        expected += 0.025 * time::daycounter::year_fraction(DayCounter::Thirty360, c->accrual_start_date,
                                                            c->accrual_end_date) *
                    df(disc, c->payment_date);
    }
    EXPECT_NEAR(*e.leg_pv(rec, disc, nullptr), expected, 1e-15);
    // Same coupons, other side: the side alone turns the sign, while coupon amounts stay positive.
    EXPECT_NEAR(*e.leg_pv(fixed_leg(0.025, Side::PayShort), disc, nullptr), -expected, 1e-15);

    // A disbursement counts against a received leg, a redemption for it.
    Leg<double> principal = fixed_leg(0.0, Side::LongReceive);
    // The disbursement falls on kRef and is not discounted. The redemption lies 1096 days out at 2
    // %, a factor of about 0.9417, so the leg is worth about -0.0583.
    principal.cashflows = {Disbursement<double>{1.0, D("2025-01-02")}, Redemption<double>{1.0, D("2028-01-03")}};
    EXPECT_NEAR(*e.leg_pv(principal, disc, nullptr), -1.0 + df(disc, D("2028-01-03")), 1e-15);

    // Floating coupons: the simple forward of the index's definition (Act/360) on the forward curve, plus
    // the spread, fixed on the coupon itself.
    const Leg<double> fl = floating_leg(Side::PayShort);
    double fexp = 0.0;
    for (const auto& cf : fl.cashflows) {
        const auto* c = cf.get_if<FloatingRateCoupon<double>>();
        const double tau = time::daycounter::year_fraction(DayCounter::Actual360, c->accrual_start_date(),
                                                           c->accrual_end_date());
        // Growth of the trial curve over the period, turned into a simple rate. For the first
        // period of 181 days it is about 0.01499 / 0.50278, or 2.98 %. The trial curve measures
        // its time on 365 days but the rate accrues on 360, so the two day counts must not be
        // mixed.
        const double fwd = (df(m.trial, c->accrual_start_date()) / df(m.trial, c->accrual_end_date()) - 1.0) / tau;
        // Subtracted because the leg is paid. The spread joins the forward before accrual and
        // notional apply, and discounting uses the ESTR curve, not the projecting one.
        fexp -= (fwd + 0.001) * tau * 2.0 * df(disc, c->payment_date());
    }
    EXPECT_NEAR(*e.leg_pv(fl, disc, &m.trial), fexp, 1e-14);
    // Valuing the leg writes the projected rate onto its coupons, even through a const leg, so
    // this check has to come after leg_pv. The stored rate is the bare forward, without the 10 bp
    // spread.
    const auto* first = fl.cashflows[0].get_if<FloatingRateCoupon<double>>();
    ASSERT_TRUE(first->fixing().has_value());
    EXPECT_NEAR(*first->fixing(), std::expm1(0.03 * 181.0 / 365.0) / (181.0 / 360.0), 1e-14);

    // The same pair through the step's own curves.
    EXPECT_NEAR(*e.fixed_float_pv(rec, fl), expected + fexp, 1e-14);
}

// One input a valuation needs is taken away at a time. The errors are returned as results with
// exact texts, so rewording a message means changing this test.
TEST(CalibrationPricing, LegValueFailures) {
    Market m;
    const BootstrapStep s = m.step();
    const BootstrapStepEvaluation e(s);
    const BootstrappedCurve& disc = m.snapshots.at(kEstr);
    // The forward curve is supplied, yet the leg still fails: the index is required in its own
    // right.
    Leg<double> no_index = floating_leg(Side::LongReceive);
    no_index.forward_index.reset();
    EXPECT_EQ(e.leg_pv(no_index, disc, &m.trial).error().to_string(),
              "Invalid value error: Floating leg market index is required for forward rate calculation");
    EXPECT_EQ(e.leg_pv(floating_leg(Side::LongReceive), disc, nullptr).error().to_string(),
              "Value not set error: Missing forward curve");
    Leg<double> odd = fixed_leg(0.02, Side::LongReceive);
    // The added flow comes after three valid coupons. The leg fails as a whole; an unsupported
    // flow is not skipped and no partial sum is returned.
    odd.cashflows.emplace_back(instruments::cashflows::cashflowtype::ConstantAmount<double>{1.0, D("2026-01-02")});
    EXPECT_EQ(e.leg_pv(odd, disc, nullptr).error().to_string(),
              "Invalid value error: Unsupported cashflow type for PV calculation");
}

// A residual is what the bootstrap drives to zero: the rate implied by the curve against the
// quoted one. The quotes here are derived from the curve or the curve from the quote, so the zero
// is known in advance.
TEST(CalibrationPricing, DepositAndFuturesResidualsVanishAtTheirQuotes) {
    Market m;
    const BootstrapStep s = m.step();
    const BootstrapStepEvaluation e(s);
    Leg<double> dep;
    // Only the day count and compounding of this rate matter. Its value stays 0 while the quote is
    // passed separately, and the residuals below do not depend on it.
    dep.rate = InterestRate<double>{0.0, RateDefinition{DayCounter::Actual360, Comp::Simple, Freq::Annual}};
    const Date start = D("2025-01-02"), end = D("2025-07-02");
    const double tau = 181.0 / 360.0;
    const double fwd = (df(m.trial, start) / df(m.trial, end) - 1.0) / tau;
    EXPECT_NEAR(*e.deposit_residual(kEur6m, start, end, dep, fwd), 0.0, 1e-16);
    // The sign is curve rate less quote: about 0.02981 - 0.03 = -0.00019.
    EXPECT_NEAR(*e.deposit_residual(kEur6m, start, end, dep, 0.03), fwd - 0.03, 1e-16);
    EXPECT_EQ(e.deposit_residual(std::nullopt, start, end, dep, 0.03).error().to_string(),
              "Not found error: Deposit has no market index");
    EXPECT_EQ(e.deposit_residual(MarketIndex(MarketIndex::SOFR), start, end, dep, 0.03).error().to_string(),
              "Not found error: Missing curve SOFR for deposit");
    // Done last because the deposit checks above need the definition.
    dep.rate.reset();
    EXPECT_EQ(e.deposit_residual(kEur6m, start, end, dep, 0.03).error().to_string(),
              "Value not set error: Deposit rate not set");

    // Futures at 96.5 on a curve whose forward is 3.5 % over the period.
    const RateDefinition def{DayCounter::Actual360, Comp::Simple, Freq::Annual};
    const Date fs = D("2025-03-19"), fe = D("2025-06-18");
    const double ftau = 91.0 / 360.0;
    const double p1 = df(m.trial, fs);
    // Sets the end factor so that the period's simple forward is 100 - 96.5 = 3.5 %: growth is 1 +
    // 0.035 x 91 / 360, about 1.00885. The zero residual below then also means that no convexity
    // adjustment enters.
    const double p2 = p1 / (1.0 + 0.035 * ftau);
    // The curve's own day count gives the node times, 76/365 and 167/365. Both period dates thus
    // sit on nodes and their factors are read back without interpolation.
    const double t1 = time::daycounter::year_fraction(DayCounter::Actual365, kRef, fs);
    const double t2 = time::daycounter::year_fraction(DayCounter::Actual365, kRef, fe);
    BootstrappedCurve futures_curve = BootstrappedCurve::from_discount_factors(
        kEur6m, {0.0, t1, t2}, {1.0, p1, p2}, kRef, Interp::LogLinear, DayCounter::Actual365);
    // This map puts the futures curve in the trial's place for EURIBOR 6M and shares the Market's
    // other snapshots. It points at the local curve, which must outlive the step.
    auto curves = BootstrapStep::curves_with_trial(futures_curve, m.snapshots);
    const BootstrapStep fstep(curves, m.policy, m.fx, kRef);
    const BootstrapStepEvaluation fe_(fstep);
    EXPECT_NEAR(*fe_.futures_residual(kEur6m, 96.5, def, fs, fe), 0.0, 1e-15);
    EXPECT_EQ(fe_.futures_residual(MarketIndex(MarketIndex::SOFR), 96.5, def, fs, fe)
                  .error()
                  .to_string(),
              "Not found error: Missing curve SOFR for rate futures");
}

// The forward follows from covered interest parity: spot times the base currency's discount factor
// over the quote currency's, both on EUR collateral.
TEST(CalibrationPricing, FxForwardFromSpotAndBothDiscountCurves) {
    Market m;
    // The rate is the number of USD for one EUR.
    ASSERT_TRUE(m.fx.add_fx_rate(Currency::EUR, Currency::USD, ad::dual::Dual::constant(1.1)).ok());
    const MarketIndex usd_coll = MarketIndex::collateral(Currency::USD, Currency::EUR);
    const Date delivery = D("2026-01-02");
    {
        // This step is limited to its own block because its curve map lacks the USD collateral
        // curve; a new one is made once that curve is in.
        const BootstrapStep s = m.step();
        EXPECT_EQ(BootstrapStepEvaluation(s).fx_forward_residual(Currency::EUR, Currency::USD, delivery, false, 0.01)
                      .error()
                      .to_string(),
                  "Not found error: Missing discount curve COLL:USD/EUR for FX forward quote currency");
    }
    m.snapshots.insert_or_assign(usd_coll, flat(usd_coll, 0.045));
    m.curves = BootstrapStep::curves_with_trial(m.trial, m.snapshots);
    const BootstrapStep s = m.step();
    const BootstrapStepEvaluation e(s);
    // Delivery is exactly 365 days out, so this is 1.1 x exp(0.045 - 0.02), about 1.1278. The
    // higher USD rate puts the forward above spot.
    const double f = 1.1 * df(m.snapshots.at(kEstr), delivery) / df(m.snapshots.at(usd_coll), delivery);
    // With the flag false the quote is in forward points, added to spot: 1.1278 - 1.1 - 0.01 is
    // about 0.0178. With true it is the outright forward, so 1.12 is subtracted directly and about
    // 0.0078 remains.
    EXPECT_NEAR(*e.fx_forward_residual(Currency::EUR, Currency::USD, delivery, false, 0.01), f - 1.1 - 0.01, 1e-15);
    EXPECT_NEAR(*e.fx_forward_residual(Currency::EUR, Currency::USD, delivery, true, 1.12), f - 1.12, 1e-15);
    // Neither a JPY rate nor a JPY discount curve exists here, and the missing rate is the one
    // reported: this residual looks up spot before the quote currency's curve.
    EXPECT_EQ(e.fx_forward_residual(Currency::EUR, Currency::JPY, delivery, true, 1.0).error().to_string(),
              "the context's FX rates give no EUR/JPY rate: store one with add(\"EUR\", \"JPY\", rate) on the "
              "FxStore given to the context as fx=: Not found error: No exchange rate path between EUR and JPY");
}

// A 3-year annual 4 % bond of principal 1 paid out at the start.
Leg<double> bond_leg() {
    // Starts from the three fixed coupons, which are kept. The disbursement is the amount the
    // price is later divided by, and the leg without it serves as a failure case.
    Leg<double> leg = fixed_leg(0.04, Side::LongReceive, AssetClass::FixedIncome);
    leg.cashflows.emplace_back(Disbursement<double>{1.0, kRef});
    leg.cashflows.emplace_back(Redemption<double>{1.0, D("2028-01-03")});
    return leg;
}

// Covers the two ways to price a bond leg, from a discount curve and from a quoted yield. Both
// leave the disbursement out of the value and use it as the divisor.
TEST(CalibrationPricing, BondPricesFromCurvesAndYields) {
    Market m;
    const BootstrapStep s = m.step();
    const BootstrapStepEvaluation e(s);
    const BootstrappedCurve& c = m.snapshots.at(kEstr);
    const Leg<double> leg = bond_leg();
    // Coupons and redemption per unit disbursed, scaled to 100.
    double v = 0.0;
    // Only coupons pass the type check. The disbursement and redemption are skipped here, and the
    // redemption is added after the loop.
    for (const auto& cf : leg.cashflows)
        if (const auto* k = cf.get_if<FixedRateCoupon<double>>())
            v += 0.04 * time::daycounter::year_fraction(DayCounter::Thirty360, k->accrual_start_date, k->accrual_end_date) *
                 df(c, k->payment_date);
    v += df(c, D("2028-01-03"));
    EXPECT_NEAR(*e.fixed_leg_price(leg, c, 100.0), 100.0 * v, 1e-12);

    // At a yield equal to the coupon (annual, simple accrual on 30/360 years) the bond is near par; the
    // exact value: coupons and redemption discounted at (1 + y)^-t from the settlement date.
    Leg<double> annual = leg;
    // Changes the leg's own rate definition, which sets how the yield discounts. The coupons carry
    // their own copy and still accrue simply, so only the discounting becomes compounded.
    annual.rate->rate_definition = RateDefinition{DayCounter::Thirty360, Comp::Compounded, Freq::Annual};
    double yexp = 0.0;
    for (const auto& cf : annual.cashflows)
        if (const auto* k = cf.get_if<FixedRateCoupon<double>>()) {
            // Time runs on 30/360 from kRef: 1, 722/360 and 1081/360 years. The weekend shifts
            // keep the last two from being whole numbers, so the price comes near 100 without
            // hitting it exactly.
            const double t = time::daycounter::year_fraction(DayCounter::Thirty360, kRef, k->payment_date);
            yexp += 0.04 * time::daycounter::year_fraction(DayCounter::Thirty360, k->accrual_start_date,
                                                           k->accrual_end_date) /
                    std::pow(1.04, t);
        }
    yexp += 1.0 / std::pow(1.04, time::daycounter::year_fraction(DayCounter::Thirty360, kRef, D("2028-01-03")));
    // No explicit date is given, so the yield counts from the disbursement date, here kRef. That
    // is why the leg without a disbursement fails in the table below.
    EXPECT_NEAR(*e.yield_price(annual, std::nullopt, 100.0, 0.04), 100.0 * yexp, 1e-12);
    // The sensitivity to the yield quote is minus the derivative of that price.
    const double dp = (*e.yield_price(annual, std::nullopt, 100.0, 0.04 + 1e-4) -
                       *e.yield_price(annual, std::nullopt, 100.0, 0.04 - 1e-4)) / 2e-4;
    // The price falls as the yield rises, so dp is negative and the reported sensitivity positive.
    EXPECT_NEAR(*e.yield_price_sensitivity(annual, std::nullopt, 100.0, 0.04), -dp, 1e-5);

    struct Row {
        const char* name;
        Leg<double> leg;
        // Selects yield_price when true and fixed_leg_price when false, since each has
        // preconditions of its own.
        bool by_yield;
        const char* error;
    };
    Leg<double> zero_disbursed = leg;
    // A second disbursement of -1 brings the total to 0, which would be the divisor of the price.
    zero_disbursed.cashflows.emplace_back(Disbursement<double>{-1.0, kRef});
    Leg<double> no_disbursement = fixed_leg(0.04, Side::LongReceive, AssetClass::FixedIncome);
    // The coupons still hold their rates, so the amounts are known. What is missing is the
    // leg-level definition that says how to compound the yield.
    Leg<double> no_rate = leg;
    no_rate.rate.reset();
    Leg<double> with_floating = leg;
    with_floating.cashflows.push_back(floating_leg(Side::LongReceive).cashflows[0]);
    const Row rows[] = {
        {"disbursements summing to zero", zero_disbursed, false,
         "Invalid value error: Cannot normalize fixed-leg price without an initial disbursement"},
        {"no disbursement", no_disbursement, true, "Value not set error: Initial disbursement date for yield calibration"},
        {"no rate", no_rate, true, "Value not set error: Fixed-leg rate definition"},
        {"floating coupon", with_floating, true, "Invalid value error: Yield calibration requires a fixed-rate leg"},
    };
    for (const Row& row : rows) {
        auto r = row.by_yield ? e.yield_price(row.leg, std::nullopt, 100.0, 0.04) : e.fixed_leg_price(row.leg, c, 100.0);
        // Must be fatal: reading the error of a result that succeeded would be invalid.
        ASSERT_FALSE(r.ok()) << row.name;
        EXPECT_EQ(r.error().to_string(), row.error) << row.name;
    }
}

// An annuity is the change in a leg's value per unit of rate or spread. It takes no curve
// argument: the step finds ESTR from the leg's asset class and currency.
TEST(CalibrationPricing, AnnuitiesSumAccrualTimesNotionalTimesDiscount) {
    Market m;
    const BootstrapStep s = m.step();
    const BootstrapStepEvaluation e(s);
    const BootstrappedCurve& disc = m.snapshots.at(kEstr);
    const Leg<double> fixed = fixed_leg(0.02, Side::PayShort);
    double a = 0.0;
    for (const auto& cf : fixed.cashflows) {
        const auto* c = cf.get_if<FixedRateCoupon<double>>();
        // The sum leaves out the 2 % coupon rate but keeps the side, so a paid leg has a negative
        // annuity.
        a -= time::daycounter::year_fraction(DayCounter::Thirty360, c->accrual_start_date, c->accrual_end_date) *
             df(disc, c->payment_date);
    }
    EXPECT_NEAR(*e.fixed_leg_annuity(fixed), a, 1e-15);
    const Leg<double> fl = floating_leg(Side::LongReceive);
    double b = 0.0;
    for (const auto& cf : fl.cashflows) {
        const auto* c = cf.get_if<FloatingRateCoupon<double>>();
        // Accrual follows the index's 360-day count, and the notional of 2 scales the result.
        // Neither the forward nor the spread appears.
        b += time::daycounter::year_fraction(DayCounter::Actual360, c->accrual_start_date(), c->accrual_end_date()) *
             2.0 * df(disc, c->payment_date());
    }
    EXPECT_NEAR(*e.floating_leg_annuity(fl), b, 1e-15);
    // A leg without fixed coupons contributes nothing, which gives exactly zero and not an error.
    EXPECT_EQ(*e.fixed_leg_annuity(fl), 0.0);
}

// A CDI coupon projected pays the index accumulated, P(s) / P(e) - 1; the fixed coupon of a leg paid Once
// compounds its rate, and the quote sensitivity is that amount's derivative in the rate.
TEST(CalibrationPricing, OvernightAndZeroCouponLegsPayWhatTheyAccumulate) {
    Market m;
    const BootstrapStep s = m.step();
    const BootstrapStepEvaluation e(s);
    const BootstrappedCurve& disc = m.snapshots.at(kEstr);
    const MarketIndex cdi(MarketIndex::CDI);
    const Date start = kRef, end = D("2030-01-02");
    // Counts business days over 252, so the value depends on the holiday calendar and is taken
    // from the library rather than written out.
    const double tau = time::daycounter::year_fraction(DayCounter::Business252, start, end);

    Leg<double> floating;
    floating.side = Side::LongReceive;
    floating.asset_class_ = AssetClass::InterestRate;
    floating.currency_ = Currency::BRL;
    floating.forward_index = cdi;
    // One coupon covers the whole five years. Its curve is passed to leg_pv directly, so the
    // Market needs none for CDI.
    floating.cashflows.emplace_back(FloatingRateCoupon<double>(cdi, start, end, end, 1e6, 0.0));
    // 1826 days at 3 % give exp(0.03 x 1826 / 365), about 1.1619, so the coupon pays about 161,900
    // on the million.
    const double growth = df(m.trial, start) / df(m.trial, end);
    EXPECT_NEAR(*e.leg_pv(floating, disc, &m.trial), 1e6 * (growth - 1.0) * df(disc, end), 1e-7);
    // The fixing is stored as the simple rate that accrues to the same amount: multiplied by tau
    // it gives growth - 1 again. It is there only once leg_pv has run.
    EXPECT_NEAR(*floating.cashflows[0].get_if<FloatingRateCoupon<double>>()->fixing(), (growth - 1.0) / tau, 1e-15);

    // Makes a leg with a single five-year coupon at the given rate and compounding, so each call
    // below is independent of the others.
    auto once = [&](double rate, Comp compounding) {
        Leg<double> leg;
        leg.side = Side::LongReceive;
        leg.asset_class_ = AssetClass::InterestRate;
        // The annuity looks up its curve by currency while leg_pv is handed one. EUR leads both to
        // the ESTR curve; otherwise the derivative check would compare different discounting.
        leg.currency_ = Currency::EUR;
        const InterestRate<double> r{rate, RateDefinition{DayCounter::Business252, compounding, Freq::Annual}};
        leg.rate = r;
        FixedRateCoupon<double> c(r, 1e6, start, end, end);
        // With this flag the coupon pays what its rate accumulates over the whole period, (1 +
        // r)^tau - 1 for annual compounding. For a simple rate that is r x tau, the same as an
        // ordinary coupon.
        c.compounds = true;
        leg.cashflows.emplace_back(c);
        return leg;
    };
    EXPECT_NEAR(*e.leg_pv(once(0.137, Comp::Compounded), disc, nullptr),
                1e6 * (std::pow(1.137, tau) - 1.0) * df(disc, end), 1e-7);
    // Simple over the period: the periodic coupon's own bits.
    EXPECT_EQ(*e.leg_pv(once(0.137, Comp::Simple), disc, nullptr), 1e6 * 0.137 * tau * df(disc, end));
    // The annuity must equal the slope of the leg's value in its rate. For a simple rate the slope
    // is constant, but for the other two it depends on the rate: annual compounding gives tau (1 +
    // r)^(tau - 1). Plain accrual times discount would not match there.
    for (Comp c : {Comp::Simple, Comp::Compounded, Comp::Continuous}) {
        const double h = 1e-6;
        const double bumped = (*e.leg_pv(once(0.137 + h, c), disc, nullptr) -
                               *e.leg_pv(once(0.137 - h, c), disc, nullptr)) / (2.0 * h);
        EXPECT_NEAR(*e.fixed_leg_annuity(once(0.137, c)) * 1.0, bumped, 1e-6 * std::fabs(bumped))
            << static_cast<int>(c);
    }
}

}  // namespace

namespace {

// The residual adds the two legs in the domestic currency. Each leg carries its own side, so a
// foreign leg that is paid enters with a negative value and no further sign is applied.
TEST(CalibrationPricing, CrossCurrencyResidualConvertsTheForeignLeg) {
    Market m;
    const MarketIndex sofr(MarketIndex::SOFR);
    const MarketIndex usd_coll = MarketIndex::collateral(Currency::USD, Currency::EUR);
    // The foreign leg pays USD floating coupons projected on SOFR.
    Leg<double> foreign = floating_leg(Side::PayShort);
    // As an FX leg in USD it is discounted on COLL:USD/EUR under the EUR policy. The forward index
    // set on the leg chooses the projection curve, although the coupons were built for EURIBOR 6M.
    foreign.currency_ = Currency::USD;
    foreign.asset_class_ = AssetClass::Fx;
    foreign.forward_index = sofr;
    Leg<double> domestic = fixed_leg(0.025, Side::LongReceive, AssetClass::Fx, Currency::EUR);
    {
        // The SOFR curve and the FX rate are missing as well at this point; the foreign discount
        // curve is the first to be reported.
        const BootstrapStep s = m.step();
        EXPECT_EQ(BootstrapStepEvaluation(s)
                      .cross_currency_residual(domestic, foreign, Currency::EUR, Currency::USD)
                      .error()
                      .to_string(),
                  "Not found error: Missing discount curve COLL:USD/EUR");
    }
    m.snapshots.insert_or_assign(sofr, flat(sofr, 0.043));
    m.snapshots.insert_or_assign(usd_coll, flat(usd_coll, 0.041));
    m.curves = BootstrapStep::curves_with_trial(m.trial, m.snapshots);
    const BootstrapStep s = m.step();
    const BootstrapStepEvaluation e(s);
    // Curves first, then the FX rate.
    EXPECT_EQ(e.cross_currency_residual(domestic, foreign, Currency::EUR, Currency::USD).error().to_string(),
              "the context's FX rates give no EUR/USD rate: store one with add(\"EUR\", \"USD\", rate) on the "
              "FxStore given to the context as fx=: Not found error: No exchange rate path between EUR and USD");
    // Added after the step was made, and the same evaluation then finds it: the step refers to the
    // Market's FX store and does not copy it.
    ASSERT_TRUE(m.fx.add_fx_rate(Currency::EUR, Currency::USD, ad::dual::Dual::constant(1.1)).ok());
    const double v1 = *e.leg_pv(domestic, m.snapshots.at(kEstr), nullptr);
    // This value is in USD. Dividing by 1.1 USD per EUR converts it, so -0.11 USD would count as
    // -0.10 EUR.
    const double v2 = *e.leg_pv(foreign, m.snapshots.at(usd_coll), &m.snapshots.at(sofr));
    EXPECT_NEAR(*e.cross_currency_residual(domestic, foreign, Currency::EUR, Currency::USD), v1 + v2 / 1.1, 1e-15);
    // Confirms that the paid leg is negative, so the sum above does net the two legs.
    EXPECT_LT(v2, 0.0);
}

}  // namespace

}  // namespace calibrationpricing_test
