/*
 * Tests the calibration of a Hull-White sigma schedule to caplet and swaption quotes. Small
 * builders make calibration targets from one reference date, and the tests follow them through
 * schedule generation, parameter extraction, bootstrapping and path generation. Expected values
 * are computed here from the analytic curve, closed forms, bumped recalibrations or numerical
 * integrals. Refusal tests give the model a known state first and check that a failed call leaves
 * it in place. The lists of instruments are shared between tests, so their order and expiries
 * matter beyond the place where they are defined.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "curve_fixture.hpp"
#include "date_literals.hpp"
#include "models/hullwhite/hullwhitecalibration.hpp"
#include "models/hullwhite/hullwhitemodel.hpp"
#include "models/hullwhite/parameters.hpp"
#include "models/modelutils.hpp"
#include "time/daycounter.hpp"
#include "vol_market.hpp"

namespace hullwhite_calibration_test {

using marivel::models::hullwhite::hullwhitecalibration::CalibrationTarget;
using marivel::models::hullwhite::hullwhitecalibration::CapletTerms;
using marivel::models::hullwhite::hullwhitecalibration::extract_calibration_params;
using marivel::models::hullwhite::hullwhitecalibration::swaption_schedule;
using marivel::models::hullwhite::hullwhitecalibration::SwaptionTerms;
using marivel::models::hullwhite::hullwhitemodel::HullWhite;
using marivel::models::hullwhite::hullwhitemodel::SwaptionPeriod;
using marivel::testing::D;
using marivel::testing::SmoothCurve;
using marivel::time::date::Date;
using marivel::time::period::Period;
using marivel::time::period::TimeUnit;
using marivel::volatility::volatilityindexing::Strike;
using marivel::volatility::volatilityindexing::VolatilityType;
namespace mu = marivel::models::modelutils;
namespace dc = marivel::time::daycounter;
namespace hwp = marivel::models::hullwhite::parameters;

namespace {

// The caplet dates written out below are whole years from this date, so changing it alone would
// break the match between option expiries and caplet starts.
const Date kRef = D("2025-01-15");

Period Y(int n) { return Period(n, TimeUnit::Years); }
Period M(int n) { return Period(n, TimeUnit::Months); }

// With no strike rule the target is struck at its own forward, the same as an explicit
// at-the-money rule.
CalibrationTarget swaption(const char* id, Period expiry, Period tenor, double vol,
                           VolatilityType conv = VolatilityType::Black, std::optional<Strike> strike = std::nullopt) {
    return CalibrationTarget{id, expiry, tenor, SwaptionTerms{}, strike, conv, vol};
}
// The tenor stays empty because the accrual dates carry the caplet's length; a cube lookup refuses
// such a target.
CalibrationTarget caplet(const char* id, Period expiry, Date start, Date end, double vol,
                         VolatilityType conv = VolatilityType::Black, std::optional<Strike> strike = std::nullopt) {
    return CalibrationTarget{id, expiry, std::nullopt, CapletTerms{start, end}, strike, conv, vol};
}

// The test curve also divides days by 365, so times from here can go straight into its discount
// function.
double yf(Date a, Date b) { return dc::year_fraction(dc::DayCounter::Actual365, a, b); }

// A small market: caplets and swaptions quoted Black and normal, ATM and at fixed strikes, one per expiry.
std::vector<CalibrationTarget> market() {
    // Expiries rise through 1, 2, 3 and 5 years. A piece starts at the previous expiry, so the
    // schedule breaks at 1, 2 and 3 years, which the path-generation test relies on; the 5-year
    // expiry starts no piece.
    return {
        caplet("CAPLET_1Y", Y(1), D("2026-01-15"), D("2026-04-15"), 0.22),
        swaption("SWPT_2Yx18M", Y(2), M(18), 0.007, VolatilityType::Normal, Strike::relative(0.005)),
        caplet("CAPLET_3Y_N", Y(3), D("2028-01-15"), D("2028-07-15"), 0.0075, VolatilityType::Normal,
               Strike::absolute(0.03)),
        swaption("SWPT_5Yx10Y", Y(5), Y(10), 0.18, VolatilityType::Black, Strike::atm()),
    };
}

}  // namespace

TEST(HullWhiteCalibration, SwaptionScheduleEndsShortAtTheEnd) {
    // Thirty months give two full years and a six-month remainder, which is placed last rather
    // than first.
    auto s = swaption_schedule(Y(2), M(30), kRef);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->expiry, D("2027-01-15"));
    EXPECT_EQ(s->end, D("2029-07-15"));
    const std::vector<std::pair<Date, Date>> want{{D("2027-01-15"), D("2028-01-15")},
                                                  {D("2028-01-15"), D("2029-01-15")},
                                                  {D("2029-01-15"), D("2029-07-15")}};
    EXPECT_EQ(s->periods, want);

    struct Row { std::optional<Period> expiry, tenor; Date reference; const char* error; };
    // In the last row, 400 days before the latest date leave room for the one-year expiry but not
    // for the two-year swap after it.
    const Row rows[] = {
        {std::nullopt, Y(5), kRef, "Invalid value error: EuropeanSwaption: missing option_expiry"},
        {Y(1), std::nullopt, kRef, "Invalid value error: EuropeanSwaption: missing swap tenor"},
        {Y(1), Y(2), Date::max() - 400, "Invalid value error: Date advancement is outside the supported date range"},
    };
    for (const auto& r : rows) {
        auto bad = swaption_schedule(r.expiry, r.tenor, r.reference);
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().to_string(), r.error);
    }
}

TEST(HullWhiteCalibration, ParametersOfCapletsAndSwaptions) {
    const SmoothCurve curve(0.02, 0.001);
    auto c = extract_calibration_params(caplet("C", Y(1), D("2026-01-15"), D("2026-07-15"), 0.2), kRef, curve);
    ASSERT_TRUE(c.ok());
    // These dates are 365 and 546 days from the reference, so t = 1 and big_t = 546 / 365, with an
    // accrual of 181 / 365.
    const double t = yf(kRef, D("2026-01-15")), big_t = yf(kRef, D("2026-07-15"));
    EXPECT_DOUBLE_EQ(c->t, t);
    EXPECT_DOUBLE_EQ(c->big_t, big_t);
    EXPECT_DOUBLE_EQ(c->forward_rate, (curve.df(t) / curve.df(big_t) - 1) / (big_t - t));
    // No strike rule was given, so the strike is exactly the forward. The annuity has no role for
    // a caplet and stays zero.
    EXPECT_EQ(c->strike, c->forward_rate);
    EXPECT_EQ(c->annuity, 0.0);

    // The offset is added to the forward unless the row is absolute, in which case it is the
    // strike itself.
    struct Row { std::optional<Strike> rule; double offset; bool absolute; };
    const Row rows[] = {{std::nullopt, 0, false}, {Strike::atm(), 0, false}, {Strike::relative(-0.004), -0.004, false},
                        {Strike::absolute(0.031), 0.031, true}};
    for (const auto& r : rows) {
        auto s = extract_calibration_params(swaption("S", Y(2), M(18), 0.2, VolatilityType::Black, r.rule), kRef,
                                            curve);
        ASSERT_TRUE(s.ok());
        // Annual periods with a short last one: 2027-01-15 to 2028-01-15 to 2028-07-15.
        const double t0 = yf(kRef, D("2027-01-15")), t1 = yf(kRef, D("2028-01-15")), t2 = yf(kRef, D("2028-07-15"));
        // Each accrual is weighted by the discount factor at its payment date: 365 / 365 at t = 3,
        // then 182 / 365 at t = 1277 / 365. The short last period therefore counts for about half
        // a year.
        const double annuity = yf(D("2027-01-15"), D("2028-01-15")) * curve.df(t1) +
                               yf(D("2028-01-15"), D("2028-07-15")) * curve.df(t2);
        EXPECT_NEAR(s->annuity, annuity, 1e-15);
        EXPECT_DOUBLE_EQ(s->t, t0);
        EXPECT_DOUBLE_EQ(s->big_t, t2);
        // The floating leg is worth P(t0) - P(t2) per unit notional, and dividing by the annuity
        // gives the par swap rate.
        EXPECT_NEAR(s->forward_rate, (curve.df(t0) - curve.df(t2)) / annuity, 1e-15);
        EXPECT_NEAR(s->strike, r.absolute ? r.offset : s->forward_rate + r.offset, 1e-15);
    }
}

namespace {

// The calibrated model's price of an instrument and its market price, both by hand: the model's closed forms at
// the flat sigma with the schedule's state variance at expiry (the engines' own variance function), the market's
// from the quoted volatility.
std::pair<double, double> model_and_market(const HullWhite& model, const SmoothCurve& curve,
                                           const CalibrationTarget& instrument,
                                           const marivel::models::hullwhite::hullwhitemodel::HullWhiteCalibrationRecord& r) {
    const double a = model.alpha();
    // The variance at expiry adds up the pieces from time zero, so an instrument's price depends
    // on the earlier sigmas as well as its own.
    const double variance = hwp::hull_white_piecewise_variance(model.vol_func()->pieces, a, 0.0, r.t);
    // Inverts variance = flat^2 (1 - exp(-2 a T)) / (2 a), giving the one constant sigma with the
    // same variance at expiry. The closed forms below take a single sigma, and expm1 keeps the
    // digits when a T is small. A zero mean reversion would divide zero by zero.
    const double flat = std::sqrt(variance * 2.0 * a / -std::expm1(-2.0 * a * r.t));
    const bool normal = instrument.convention == VolatilityType::Normal;
    // The quote's convention picks the formula; both give an undiscounted call on the forward,
    // which is multiplied by an accrual or annuity below.
    const double call = normal ? *mu::bachelier_call(r.forward_rate, r.strike, r.market_vol, r.t)
                               : *mu::black_call(r.forward_rate, r.strike, r.market_vol, r.t);
    if (std::holds_alternative<CapletTerms>(instrument.terms)) {
        // A caplet equals 1 + K tau puts on the zero bond paying at its end, struck at 1 / (1 + K
        // tau). With K = 0.03 and a 90-day accrual, that is about 1.0074 puts struck at 0.9927.
        const double tau = r.big_t - r.t, c = 1 + r.strike * tau;
        return {c * *model.bond_put_price(curve, r.t, r.big_t, 1 / c, flat), tau * curve.df(r.big_t) * call};
    }
    auto s = swaption_schedule(instrument.option_expiry, instrument.tenor, kRef);
    std::vector<SwaptionPeriod> periods;
    double annuity = 0.0;
    for (const auto& [start, end] : s->periods) {
        // The model takes the payment time from the reference date together with the accrual
        // between the period's own dates; the two differ after the first year.
        periods.push_back({yf(kRef, end), yf(start, end)});
        annuity += yf(start, end) * curve.df(yf(kRef, end));
    }
    return {*model.swaption_price(periods, curve, r.strike, r.t, flat), annuity * call};
}

struct Market {
    const char* name;
    double alpha;
    std::vector<CalibrationTarget> instruments;
};

// Expiries and vols are read in parallel, so vols needs at least as many entries as expiries. One
// tenor and one strike rule serve the whole list.
std::vector<CalibrationTarget> cube(VolatilityType conv, std::vector<int> expiries, Period tenor,
                                    std::vector<double> vols, std::optional<Strike> strike = std::nullopt) {
    std::vector<CalibrationTarget> out;
    for (std::size_t i = 0; i < expiries.size(); ++i)
        out.push_back(CalibrationTarget{"SWPT_" + std::to_string(expiries[i]) + "Y", Y(expiries[i]), tenor,
                                        SwaptionTerms{}, strike, conv, vols[i]});
    return out;
}
std::vector<CalibrationTarget> caplets(VolatilityType conv, std::vector<int> expiries, std::vector<double> vols) {
    std::vector<CalibrationTarget> out;
    for (std::size_t i = 0; i < expiries.size(); ++i) {
        // The accrual starts on the option's expiry date and runs three months, so the option time
        // and the start of the forward period agree.
        const Date start = kRef.add_months(12 * expiries[i]);
        out.push_back(CalibrationTarget{"CAPLET_" + std::to_string(expiries[i]) + "Y", Y(expiries[i]), std::nullopt,
                                        CapletTerms{start, start.add_months(3)}, Strike::absolute(0.03), conv,
                                        vols[i]});
    }
    return out;
}

// Expiries rise within each market, which lets the repricing test match records to instruments by
// index. The second market is also taken by position elsewhere and needs four instruments there.
// Falling quotes are still solvable while total variance grows: 0.012^2 * 1 = 1.44e-4, then
// 0.011^2 * 2 = 2.42e-4.
std::vector<Market> markets() {
    using VT = VolatilityType;
    return {
        {"normal rising", 0.03, cube(VT::Normal, {1, 2, 3}, Y(5), {0.006, 0.009, 0.012})},
        {"normal falling", 0.03, cube(VT::Normal, {1, 2, 3, 5}, Y(5), {0.012, 0.011, 0.010, 0.009})},
        {"normal flat, off the money", 0.03,
         cube(VT::Normal, {1, 2, 3, 4}, Y(10), {0.009, 0.009, 0.009, 0.009}, Strike::relative(0.005))},
        {"black rising", 0.03, cube(VT::Black, {1, 2, 3}, Y(5), {0.18, 0.22, 0.26})},
        {"black falling", 0.03, cube(VT::Black, {1, 2, 3, 5}, Y(5), {0.30, 0.27, 0.25, 0.22}, Strike::atm())},
        {"black flat, high mean reversion, long", 0.5,
         cube(VT::Black, {1, 2, 5, 10, 20}, Y(10), {0.2, 0.2, 0.2, 0.2, 0.2})},
        {"black caplets", 0.03, caplets(VT::Black, {1, 2, 3, 4}, {0.22, 0.24, 0.23, 0.21})},
        {"normal caplets, long", 0.1, caplets(VT::Normal, {1, 5, 10, 20, 30}, {0.008, 0.008, 0.0075, 0.007, 0.0065})},
    };
}

}  // namespace

// Piece i covers (t_(i-1), t_i] and is solved after the earlier pieces: the assembled model reprices every
// instrument, and a quote moves its own sigma and the next one (the next piece carries the variance added after
// it), which a recalibration with that quote bumped both ways confirms.
TEST(HullWhiteCalibration, BootstrappedScheduleRepricesEveryInstrument) {
    const SmoothCurve curve(0.02, 0.001);
    for (const auto& m : markets()) {
        SCOPED_TRACE(m.name);
        const auto& instruments = m.instruments;
        const std::size_t n = instruments.size();
        HullWhite model(m.alpha, curve);
        auto st = model.calibrate_to_instruments(instruments, kRef, curve);
        ASSERT_TRUE(st.ok()) << st.error().to_string();
        const auto& vol = *model.vol_func();
        const auto& records = *model.calibration_records();
        ASSERT_EQ(records.size(), n);
        ASSERT_EQ(vol.pieces.size(), n);
        // Both are optional and are dereferenced below, so the test stops here if either is
        // absent.
        ASSERT_TRUE(vol.labels && vol.jacobian);
        for (std::size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(instruments[i].identifier);
            const auto& r = records[i];
            EXPECT_EQ(r.identifier, instruments[i].identifier);
            EXPECT_EQ((*vol.labels)[i], instruments[i].identifier);
            // The stored time is where a piece begins: zero for the first, and the previous
            // instrument's expiry for the others.
            EXPECT_EQ(vol.pieces[i], (std::pair<double, double>{i == 0 ? 0.0 : records[i - 1].t, r.sigma}));
            EXPECT_GT(r.sigma, 0.0);
            const auto [model_price, market_price] = model_and_market(model, curve, instruments[i], r);
            // The hand-computed price uses the finished schedule, while the record holds the price
            // the calibration reported. Checking both catches a record that disagrees with the
            // schedule.
            EXPECT_NEAR(model_price, market_price, 1e-6 * market_price);
            EXPECT_NEAR(r.model_price, market_price, 1e-6 * market_price);
        }
        for (std::size_t j = 0; j < n; ++j) {
            SCOPED_TRACE(instruments[j].identifier);
            // The bump is a thousandth of the quote itself, so normal quotes near 0.01 and Black
            // quotes near 0.2 are moved in proportion: 0.006 moves by 6e-6.
            const double h = 1e-3 * instruments[j].market_vol;
            std::vector<double> sides[2];
            for (int side = 0; side < 2; ++side) {
                auto bumped = instruments;
                bumped[j].market_vol += side == 0 ? h : -h;
                // A fresh model for each side keeps the two recalibrations independent of each
                // other and of the one under test.
                HullWhite other(m.alpha, curve);
                ASSERT_TRUE(other.calibrate_to_instruments(bumped, kRef, curve).ok());
                for (const auto& piece : other.vol_func()->pieces) sides[side].push_back(piece.second);
            }
            for (std::size_t i = 0; i < n; ++i) {
                // A central difference cancels the second-order term of the bump, which a
                // one-sided difference would leave in the comparison.
                const double fd = (sides[0][i] - sides[1][i]) / (2 * h);
                // Rows are sigmas and columns are quotes.
                const double ad = (*vol.jacobian)[i][j];
                if (i == j || i == j + 1) {
                    EXPECT_NEAR(ad, fd, 1e-5 * std::fabs(fd)) << "sigma " << i;
                    // A higher quote lifts its own piece and leaves less variance for the next one.
                    EXPECT_TRUE(i == j ? ad > 0.0 : ad < 0.0) << "sigma " << i;
                } else {
                    // From piece j + 2 on, the variances at both ends are fixed by other quotes,
                    // and pieces before j are solved without quote j. The comparison is exact, so
                    // the bump must not change even the last bit of these sigmas.
                    EXPECT_EQ(fd, 0.0) << "sigma " << i;
                    EXPECT_EQ(ad, 0.0) << "sigma " << i;
                }
            }
        }
    }
}

TEST(HullWhiteCalibration, EarlierPiecesDoNotDependOnLaterInstruments) {
    const SmoothCurve curve(0.02, 0.001);
    // The falling normal market, with expiries of 1, 2, 3 and 5 years; the shuffle below uses all
    // four entries.
    const auto all = markets()[1].instruments;
    HullWhite together(0.03, curve);
    ASSERT_TRUE(together.calibrate_to_instruments(all, kRef, curve).ok());
    for (std::size_t k = 1; k <= all.size(); ++k) {
        HullWhite prefix(0.03, curve);
        ASSERT_TRUE(prefix.calibrate_to_instruments(std::span(all.data(), k), kRef, curve).ok());
        // Exact equality: adding later instruments may not change an earlier start time or sigma
        // by a single bit.
        for (std::size_t i = 0; i < k; ++i) EXPECT_EQ(prefix.vol_func()->pieces[i], together.vol_func()->pieces[i]);
    }
    // Given out of expiry order, the schedule is still bootstrapped from the earliest expiry.
    const std::vector<CalibrationTarget> shuffled{all[2], all[0], all[3], all[1]};
    HullWhite sorted(0.03, curve);
    ASSERT_TRUE(sorted.calibrate_to_instruments(shuffled, kRef, curve).ok());
    EXPECT_EQ(sorted.vol_func()->pieces, together.vol_func()->pieces);
    // Labels must be sorted along with the pieces, or a sigma would be reported under another
    // instrument's name.
    EXPECT_EQ(sorted.vol_func()->labels, together.vol_func()->labels);
    // Nothing to calibrate: an empty schedule and no records.
    HullWhite none(0.03, curve);
    ASSERT_TRUE(none.calibrate_to_instruments(std::span<const CalibrationTarget>{}, kRef, curve).ok());
    EXPECT_TRUE(none.vol_func()->pieces.empty());
    // The records are present but empty here, unlike a model that has never been calibrated, which
    // has no records at all.
    EXPECT_TRUE(none.calibration_records()->empty());
}

// No schedule reprices two instruments on one expiry, nor one whose price needs less variance to its expiry than
// the earlier pieces already give.
TEST(HullWhiteCalibration, InstrumentsTheScheduleCannotRepriceAreRefused) {
    const SmoothCurve curve(0.02, 0.001);
    struct Row {
        const char* name;
        std::vector<CalibrationTarget> instruments;
        const char* error;
    };
    // The last row falls too fast to solve: 0.015^2 * 1 = 2.25e-4 of variance by the first year
    // against 0.005^2 * 2 = 5e-5 by the second, so the second piece would need a negative
    // variance.
    const Row rows[] = {
        {"two tenors on one expiry", {swaption("A", Y(2), Y(2), 0.2), swaption("B", Y(2), Y(10), 0.2)},
         "Invalid value error: Calibrated Hull-White sigma schedule must be nonempty and strictly ordered; select "
         "one tenor per expiry"},
        {"a caplet and a swaption on one expiry",
         {caplet("C", Y(1), D("2026-01-15"), D("2026-04-15"), 0.22), swaption("S", Y(1), Y(5), 0.21)},
         "Invalid value error: Calibrated Hull-White sigma schedule must be nonempty and strictly ordered; select "
         "one tenor per expiry"},
        {"variance falling", cube(VolatilityType::Normal, {1, 2}, Y(5), {0.015, 0.005}),
         "Solver error: Hull-White calibration cannot reprice SWPT_2Y: its price needs less variance to expiry "
         "than the earlier instruments already give"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The distinctive constant sigma makes a partly written schedule visible after the
        // refusal.
        HullWhite model = HullWhite(0.03, curve).with_constant_volatility(0.0123);
        auto st = model.calibrate_to_instruments(r.instruments, kRef, curve);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().to_string(), r.error);
        EXPECT_EQ(model.vol_func()->pieces, (std::vector<std::pair<double, double>>{{0.0, 0.0123}}));
    }
}

TEST(HullWhiteCalibration, FailuresLeaveTheModelUnchanged) {
    // The limit of 12 years lies past the payments of the ordinary swaptions, but the 5-year
    // option into a 10-year swap needs a discount factor near year 15 and fails.
    const SmoothCurve curve(0.02, 0.001, /*fail_after=*/12.0);
    struct Row { const char* name; CalibrationTarget bad; double alpha; const char* error; };
    const Row rows[] = {
        // A market price above the model price at sigma 2, and one below it at 1e-8: out of the model's reach,
        // named with both prices.
        {"volatility too high", swaption("HIGH", Y(2), Y(5), 5.0, VolatilityType::Normal), 0.03,
         "Solver error: Hull-White calibration cannot reach HIGH: its market price 12.439894247106894 (volatility "
         "5.0) is above the model's price 0.9399285829226929 at sigma 2, the largest the calibration tries"},
        {"volatility too low", caplet("LOW", Y(2), D("2027-01-15"), D("2027-04-15"), 1e-9), 0.03,
         "Solver error: Hull-White calibration cannot reach LOW: its market price 3.218240984393167e-12 "
         "(volatility 1e-9) is below the model's price 1.2875435189887488e-9 at sigma 1e-8, the smallest the "
         "calibration tries"},
        {"missing expiry", CalibrationTarget{"NOEXP", std::nullopt, Y(5), SwaptionTerms{}, {},
                                             VolatilityType::Black, 0.2},
         0.03, "Invalid value error: EuropeanSwaption: missing option_expiry"},
        {"missing tenor", CalibrationTarget{"NOTEN", Y(1), std::nullopt, SwaptionTerms{}, {},
                                            VolatilityType::Black, 0.2},
         0.03, "Invalid value error: EuropeanSwaption: missing swap tenor"},
        {"curve failure", swaption("LONG", Y(5), Y(10), 0.2), 0.03, "Interpolation error: beyond the test curve"},
        {"mean reversion", swaption("S", Y(1), Y(5), 0.2), 0.0,
         "Invalid value error: HullWhite: mean reversion must be finite and non-zero, got 0"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        HullWhite model = HullWhite(r.alpha, curve).with_constant_volatility(0.0123);
        // An earlier calibration of the same kind of model, kept on failure.
        HullWhite previous(0.03, curve);
        ASSERT_TRUE(previous.calibrate_to_instruments(std::vector{swaption("OK", Y(1), Y(2), 0.2)}, kRef, curve).ok());
        // The row with zero mean reversion keeps its constant schedule, because copying the
        // calibrated model would also replace the mean reversion being tested. The other rows
        // start from a real calibration, so the records are covered too.
        if (r.alpha != 0.0) model = previous;
        const auto vol_before = model.vol_func();
        const auto records_before = model.calibration_records();
        // A solvable instrument comes first, so a result for it alone must not be kept. Two bad
        // targets, NOTEN and S, share its one-year expiry, and their expected errors show that the
        // missing tenor and the mean reversion are reported ahead of the duplicate expiry.
        auto instruments = std::vector{swaption("OK", Y(1), Y(2), 0.2), r.bad};
        auto st = model.calibrate_to_instruments(instruments, kRef, curve);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().to_string(), r.error);
        EXPECT_EQ(model.vol_func(), vol_before);
        EXPECT_EQ(model.calibration_records(), records_before);
    }
}

namespace {
using marivel::testing::ConstructedElementStore;
using marivel::testing::VolMarket;
using marivel::volatility::modelcalibration::CalibrationBasket;
using marivel::volatility::modelcalibration::CalibrationSource;
using marivel::volatility::modelcalibration::ModelCalibrationConfiguration;

// The flag picks between a cube and a surface on the same index, and the basket is left at its
// defaults because the targets are passed separately.
ModelCalibrationConfiguration source(bool cube) {
    return {cube ? CalibrationSource::cube(marivel::testing::kSofr) : CalibrationSource::surface(marivel::testing::kSofr),
            CalibrationBasket{}};
}
}  // namespace

TEST(HullWhiteCalibration, ReadsMarketVolatilitiesFromTheSource) {
    const SmoothCurve curve(0.02, 0.001);
    const VolMarket m;
    const Date ref = marivel::testing::vol::kRef;
    for (bool cube : {true, false}) {
        SCOPED_TRACE(cube ? "cube" : "surface");
        auto targets = cube ? m.cube_targets() : m.surface_targets();
        // Copied before the quotes are cleared, since these are the volatilities the source is
        // expected to return.
        const auto quoted = targets;
        for (auto& t : targets) t.market_vol = 0.0;  // replaced by the source's volatility
        HullWhite model(0.03, curve);
        ASSERT_TRUE(model.calibrate_to_source(source(cube), m.store, targets, ref, curve).ok());
        const auto& records = *model.calibration_records();
        ASSERT_EQ(records.size(), quoted.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_DOUBLE_EQ(records[i].market_vol, quoted[i].market_vol) << quoted[i].identifier;
            EXPECT_NEAR(records[i].model_price, records[i].market_price, 1e-12);
        }
        // The same result as calibrating to the quoted volatilities directly.
        HullWhite direct(0.03, curve);
        ASSERT_TRUE(direct.calibrate_to_instruments(quoted, ref, curve).ok());
        // The whole schedule is compared, so the lookup may change nothing apart from supplying
        // the volatilities.
        EXPECT_EQ(direct.vol_func(), model.vol_func());
    }
}

TEST(HullWhiteCalibration, SourceRefusalsLeaveTheModelUnchanged) {
    const SmoothCurve curve(0.02, 0.001);
    const VolMarket m;
    const Date ref = marivel::testing::vol::kRef;
    // The lists below start from valid targets and are either changed in one entry or, like the
    // caplets, used with the wrong kind of source. The table points at them, so they must stay
    // alive until its loop ends.
    auto cube_targets = m.cube_targets();
    auto caplets = m.surface_targets();
    auto no_expiry = m.surface_targets();
    no_expiry[1].option_expiry.reset();
    auto normal = m.cube_targets();
    normal[1].convention = VolatilityType::Normal;
    auto off_grid = m.surface_targets();
    off_grid[0].option_expiry = Y(7);  // the surface has 1Y and 2Y only and refuses to extrapolate
    // A store without any volatility data, so the lookup by index itself fails.
    ConstructedElementStore empty;
    struct Row {
        const char* name;
        bool cube;
        const std::vector<CalibrationTarget>* targets;
        const ConstructedElementStore* store;
        std::string error;
    };
    const Row rows[] = {
        {"no option expiry", false, &no_expiry, &m.store,
         "Invalid value error: Calibration instrument " + m.caplets[1] + " has no option expiry"},
        {"caplet on a cube", true, &caplets, &m.store,
         "Invalid value error: Calibration instrument " + m.caplets[0] + " has no tenor (required for cube lookup)"},
        {"no cube", true, &cube_targets, &empty, "Not found error: Volatility cube not found for index SOFR"},
        {"no surface", false, &cube_targets, &empty, "Not found error: Volatility surface not found for index SOFR"},
        {"convention", true, &normal, &m.store,
         "Invalid value error: Volatility convention mismatch for " + m.swaptions[1] +
             ": quote is Normal but the calibration source is Black"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        HullWhite model = HullWhite(0.03, curve).with_constant_volatility(0.011);
        auto st = model.calibrate_to_source(source(r.cube), *r.store, *r.targets, ref, curve);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().to_string(), r.error);
        EXPECT_EQ(model.vol_func()->pieces, (std::vector<std::pair<double, double>>{{0.0, 0.011}}));
        // A constant volatility sets a schedule without creating calibration records, so there
        // must still be none after the refusal.
        EXPECT_FALSE(model.calibration_records().has_value());
    }
    // A failed volatility read passes its error on unchanged.
    HullWhite model(0.03, curve);
    auto st = model.calibrate_to_source(source(false), m.store, off_grid, ref, curve);
    ASSERT_FALSE(st.ok());
    // Reading the surface directly at the same expiry yields the expected message, so its wording
    // is not repeated here.
    auto direct = m.store.volatility_surface(marivel::testing::kSofr)->surface()->volatility_from_period(Y(7), 0.03);
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(st.error().to_string(), direct.error().to_string());
    // This model was given no volatility before the call, so it must still have none.
    EXPECT_FALSE(model.vol_func().has_value());
}

TEST(HullWhiteCalibration, GeneratedStateHasTheExactConditionalLaw) {
    // The state is linear in the draws: a unit draw at step j moves the rate at t_i by w_ij, so sum_j w_ij^2 is
    // the simulated variance there. It must be the Ornstein-Uhlenbeck variance of the sigma schedule, and the
    // path with no draws must sit at f(t) plus the shift that fits the curve, on any grid. Both integrals are
    // taken here by Simpson's rule between the schedule's breaks.
    const SmoothCurve curve(0.02, 0.001);
    HullWhite calibrated(0.03, curve);
    ASSERT_TRUE(calibrated.calibrate_to_instruments(market(), kRef, curve).ok());
    // The first three expiries of the shared market, which are also the breaks of its schedule.
    const double t1 = yf(kRef, D("2026-01-15")), t2 = yf(kRef, D("2027-01-15")), t3 = yf(kRef, D("2028-01-15"));
    struct Case {
        const char* name;
        HullWhite model;
        std::vector<double> times;
    };
    const std::vector<Case> cases{
        {"constant, one ten-year step", HullWhite(0.1, curve).with_constant_volatility(0.02), {10.0}},
        {"constant, yearly", HullWhite(0.03, curve).with_constant_volatility(0.01), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"calibrated, dates on the breaks", calibrated, {t1, t2, t3, 8.0}},
        {"calibrated, dates between the breaks", calibrated, {0.5, 1.5, 3.3, 7.0}},
        {"calibrated, one step over every break", calibrated, {7.0}},
    };
    // Computes the integral of sigma(s)^2 kernel(t - s) for s from 0 to t. The kernel receives the
    // time left until t, not the calendar time.
    auto integral = [](const HullWhite& model, double t, auto&& kernel) {
        std::vector<double> breaks{0.0, t};
        // Simpson's rule needs a smooth integrand, so the range is split wherever sigma jumps.
        // Breaks at zero or beyond t are skipped because they would add empty or outside
        // intervals.
        for (const auto& piece : model.vol_func()->pieces)
            if (piece.first > 0.0 && piece.first < t) breaks.push_back(piece.first);
        std::sort(breaks.begin(), breaks.end());
        double total = 0.0;
        for (std::size_t k = 0; k + 1 < breaks.size(); ++k) {
            const double lo = breaks[k], hi = breaks[k + 1];
            if (hi <= lo) continue;
            // Sigma is constant between breaks, and reading it at the midpoint avoids depending on
            // which piece owns a boundary.
            const double sigma = model.vol_func()->vol(0.5 * (lo + hi));
            // Simpson's rule needs an even number of steps; the weights then run 1, 4, 2, ..., 4,
            // 1.
            const int n = 2000;
            const double h = (hi - lo) / n;
            double sum = kernel(t - lo) + kernel(t - hi);
            for (int i = 1; i < n; ++i) sum += (i % 2 ? 4.0 : 2.0) * kernel(t - (lo + i * h));
            total += sigma * sigma * sum * h / 3.0;
        }
        return total;
    };
    // The rate is compared as a one-day rate, not an instantaneous one. On this curve the two
    // differ by k d, about 2.7e-6, far more than the tolerance below allows.
    const double d = 1.0 / 365.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.times.size();
        std::vector<double> zero(n, 0.0), base(n), moved(n), variance(n, 0.0);
        ASSERT_TRUE(c.model.generate(c.times, zero, base).ok());
        for (std::size_t j = 0; j < n; ++j) {
            std::vector<double> unit(n, 0.0);
            unit[j] = 1.0;
            ASSERT_TRUE(c.model.generate(c.times, unit, moved).ok());
            // The path without draws is subtracted to remove the drift, leaving the weight of draw
            // j on each date. Dates before step j should add nothing.
            for (std::size_t i = 0; i < n; ++i) variance[i] += (moved[i] - base[i]) * (moved[i] - base[i]);
        }
        const double a = c.model.alpha();
        for (std::size_t i = 0; i < n; ++i) {
            const double t = c.times[i];
            // For a constant sigma this is sigma^2 (1 - exp(-2 a t)) / (2 a): with 0.02, a = 0.1
            // and t = 10 it is about 0.00173.
            const double exact = integral(c.model, t, [&](double u) { return std::exp(-2.0 * a * u); });
            EXPECT_NEAR(variance[i], exact, 1e-9 * exact) << "t = " << t;
            // For a constant sigma this becomes sigma^2 (1 - exp(-a t))^2 / (2 a^2), about 0.0080
            // in the ten-year case. Leaving it out would make the simulated paths miss the curve's
            // discount factors.
            const double shift =
                integral(c.model, t, [&](double u) { return (std::exp(-a * u) - std::exp(-2.0 * a * u)) / a; });
            // The continuously compounded rate from t to t + d, which on this curve is r + k (2 t
            // + d), or about 0.0400027 at t = 10.
            const double f = -std::log(curve.df(t + d) / curve.df(t)) / d;
            EXPECT_NEAR(base[i] - f, shift, 1e-9 * shift + 1e-16) << "t = " << t;
        }
    }
}

}  // namespace hullwhite_calibration_test
