#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "curve_fixture.hpp"
#include "date_literals.hpp"
#include "models/hullwhite/hullwhitecalibration.hpp"
#include "models/hullwhite/hullwhitemodel.hpp"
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

namespace {

const Date kRef = D("2025-01-15");

Period Y(int n) { return Period(n, TimeUnit::Years); }
Period M(int n) { return Period(n, TimeUnit::Months); }

CalibrationTarget swaption(const char* id, Period expiry, Period tenor, double vol,
                           VolatilityType conv = VolatilityType::Black, std::optional<Strike> strike = std::nullopt) {
    return CalibrationTarget{id, expiry, tenor, SwaptionTerms{}, strike, conv, vol};
}
CalibrationTarget caplet(const char* id, Period expiry, Date start, Date end, double vol,
                         VolatilityType conv = VolatilityType::Black, std::optional<Strike> strike = std::nullopt) {
    return CalibrationTarget{id, expiry, std::nullopt, CapletTerms{start, end}, strike, conv, vol};
}

double yf(Date a, Date b) { return dc::year_fraction(dc::DayCounter::Actual365, a, b); }

// A small market: caplets and swaptions quoted Black and normal, ATM and at fixed strikes.
std::vector<CalibrationTarget> market() {
    return {
        caplet("CAPLET_1Y", Y(1), D("2026-01-15"), D("2026-04-15"), 0.22),
        caplet("CAPLET_2Y_N", Y(2), D("2027-01-15"), D("2027-07-15"), 0.0075, VolatilityType::Normal,
               Strike::absolute(0.03)),
        swaption("SWPT_1Yx5Y", Y(1), Y(5), 0.21),
        swaption("SWPT_2Yx18M", Y(2), M(18), 0.007, VolatilityType::Normal, Strike::relative(0.005)),
        swaption("SWPT_5Yx10Y", Y(5), Y(10), 0.18, VolatilityType::Black, Strike::atm()),
    };
}

}  // namespace

TEST(HullWhiteCalibration, SwaptionScheduleEndsShortAtTheEnd) {
    auto s = swaption_schedule(Y(2), M(30), kRef);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->expiry, D("2027-01-15"));
    EXPECT_EQ(s->end, D("2029-07-15"));
    const std::vector<std::pair<Date, Date>> want{{D("2027-01-15"), D("2028-01-15")},
                                                  {D("2028-01-15"), D("2029-01-15")},
                                                  {D("2029-01-15"), D("2029-07-15")}};
    EXPECT_EQ(s->periods, want);

    struct Row { std::optional<Period> expiry, tenor; Date reference; const char* error; };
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
    const double t = yf(kRef, D("2026-01-15")), big_t = yf(kRef, D("2026-07-15"));
    EXPECT_DOUBLE_EQ(c->t, t);
    EXPECT_DOUBLE_EQ(c->big_t, big_t);
    EXPECT_DOUBLE_EQ(c->forward_rate, (curve.df(t) / curve.df(big_t) - 1) / (big_t - t));
    EXPECT_EQ(c->strike, c->forward_rate);
    EXPECT_EQ(c->annuity, 0.0);

    struct Row { std::optional<Strike> rule; double offset; bool absolute; };
    const Row rows[] = {{std::nullopt, 0, false}, {Strike::atm(), 0, false}, {Strike::relative(-0.004), -0.004, false},
                        {Strike::absolute(0.031), 0.031, true}};
    for (const auto& r : rows) {
        auto s = extract_calibration_params(swaption("S", Y(2), M(18), 0.2, VolatilityType::Black, r.rule), kRef,
                                            curve);
        ASSERT_TRUE(s.ok());
        // Annual periods with a short last one: 2027-01-15 to 2028-01-15 to 2028-07-15.
        const double t0 = yf(kRef, D("2027-01-15")), t1 = yf(kRef, D("2028-01-15")), t2 = yf(kRef, D("2028-07-15"));
        const double annuity = yf(D("2027-01-15"), D("2028-01-15")) * curve.df(t1) +
                               yf(D("2028-01-15"), D("2028-07-15")) * curve.df(t2);
        EXPECT_NEAR(s->annuity, annuity, 1e-15);
        EXPECT_DOUBLE_EQ(s->t, t0);
        EXPECT_DOUBLE_EQ(s->big_t, t2);
        EXPECT_NEAR(s->forward_rate, (curve.df(t0) - curve.df(t2)) / annuity, 1e-15);
        EXPECT_NEAR(s->strike, r.absolute ? r.offset : s->forward_rate + r.offset, 1e-15);
    }
}

TEST(HullWhiteCalibration, RepricesEachInstrumentWithADiagonalJacobian) {
    const SmoothCurve curve(0.02, 0.001);
    const double a = 0.03;
    HullWhite model(a, curve);
    const auto instruments = market();
    ASSERT_TRUE(model.calibrate_to_instruments(instruments, kRef, curve).ok());
    ASSERT_TRUE(model.vol_func().has_value());
    ASSERT_TRUE(model.calibration_records().has_value());
    const auto& vol = *model.vol_func();
    const auto& records = *model.calibration_records();
    const std::size_t n = instruments.size();
    ASSERT_EQ(records.size(), n);
    ASSERT_EQ(vol.pieces.size(), n);
    ASSERT_TRUE(vol.labels && vol.jacobian);
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(instruments[i].identifier);
        const auto& r = records[i];
        EXPECT_EQ(r.identifier, instruments[i].identifier);
        EXPECT_EQ((*vol.labels)[i], instruments[i].identifier);
        EXPECT_EQ(r.expiry, *instruments[i].option_expiry);
        EXPECT_EQ(r.market_vol, instruments[i].market_vol);
        EXPECT_EQ(vol.pieces[i], (std::pair<double, double>{r.t, r.sigma}));
        EXPECT_GT(r.sigma, 1e-4);
        EXPECT_LT(r.sigma, 0.05);
        EXPECT_NEAR(r.model_price, r.market_price, 1e-12);

        // The market price from the quoted volatility, computed here from the formulas.
        const bool normal = instruments[i].convention == VolatilityType::Normal;
        const double call = normal ? *mu::bachelier_call(r.forward_rate, r.strike, r.market_vol, r.t)
                                   : *mu::black_call(r.forward_rate, r.strike, r.market_vol, r.t);
        // The model price at the calibrated sigma through the public closed forms.
        double model_price = 0.0, market_price = 0.0;
        if (std::holds_alternative<CapletTerms>(instruments[i].terms)) {
            const double tau = r.big_t - r.t, c = 1 + r.strike * tau;
            model_price = c * *model.bond_put_price(curve, r.t, r.big_t, 1 / c, r.sigma);
            market_price = tau * curve.df(r.big_t) * call;
        } else {
            auto s = swaption_schedule(instruments[i].option_expiry, instruments[i].tenor, kRef);
            std::vector<SwaptionPeriod> periods;
            double annuity = 0.0;
            for (const auto& [start, end] : s->periods) {
                periods.push_back({yf(kRef, end), yf(start, end)});
                annuity += yf(start, end) * curve.df(yf(kRef, end));
            }
            model_price = *model.swaption_price(periods, curve, r.strike, r.t, r.sigma);
            market_price = annuity * call;
        }
        EXPECT_NEAR(r.market_price, market_price, 1e-15);
        EXPECT_NEAR(model_price, market_price, 1e-12);

        // Off the diagonal exactly zero.
        for (std::size_t j = 0; j < n; ++j)
            if (j != i) EXPECT_EQ((*vol.jacobian)[i][j], 0.0);
    }

    // The Jacobian against a recalibration with one quoted volatility bumped: only that sigma moves.
    for (std::size_t j = 0; j < n; ++j) {
        SCOPED_TRACE(instruments[j].identifier);
        auto bumped = instruments;
        const double h = 1e-5 * bumped[j].market_vol;
        bumped[j].market_vol += h;
        HullWhite other(a, curve);
        ASSERT_TRUE(other.calibrate_to_instruments(bumped, kRef, curve).ok());
        for (std::size_t i = 0; i < n; ++i) {
            const double moved = other.vol_func()->pieces[i].second - vol.pieces[i].second;
            if (i != j) EXPECT_EQ(moved, 0.0);
            else EXPECT_NEAR(moved / h, (*vol.jacobian)[j][j], 1e-3 * std::fabs((*vol.jacobian)[j][j]));
        }
        EXPECT_GT((*vol.jacobian)[j][j], 0.0);
    }
}

TEST(HullWhiteCalibration, InstrumentsAreCalibratedIndependently) {
    const SmoothCurve curve(0.02, 0.001);
    const auto all = market();
    HullWhite together(0.03, curve);
    ASSERT_TRUE(together.calibrate_to_instruments(all, kRef, curve).ok());
    for (std::size_t i = 0; i < all.size(); ++i) {
        HullWhite alone(0.03, curve);
        ASSERT_TRUE(alone.calibrate_to_instruments(std::span(&all[i], 1), kRef, curve).ok());
        EXPECT_EQ(alone.vol_func()->pieces[0], together.vol_func()->pieces[i]) << all[i].identifier;
    }
    // Two tenors on one expiry give two pieces starting at the same time.
    const std::vector<CalibrationTarget> cube{swaption("A", Y(2), Y(2), 0.2), swaption("B", Y(2), Y(10), 0.2)};
    HullWhite model(0.03, curve);
    ASSERT_TRUE(model.calibrate_to_instruments(cube, kRef, curve).ok());
    EXPECT_EQ(model.vol_func()->pieces[0].first, model.vol_func()->pieces[1].first);
    // Nothing to calibrate: an empty schedule and no records.
    HullWhite none(0.03, curve);
    ASSERT_TRUE(none.calibrate_to_instruments(std::span<const CalibrationTarget>{}, kRef, curve).ok());
    EXPECT_TRUE(none.vol_func()->pieces.empty());
    EXPECT_TRUE(none.calibration_records()->empty());
}

TEST(HullWhiteCalibration, FailuresLeaveTheModelUnchanged) {
    const SmoothCurve curve(0.02, 0.001, /*fail_after=*/12.0);
    const char* kSign = "Solver error: Bisection requires a sign change over the bracket.";
    struct Row { const char* name; CalibrationTarget bad; double alpha; const char* error; };
    const Row rows[] = {
        // A market price above the model price at sigma 2, and one below it at 1e-8.
        {"volatility too high", swaption("HIGH", Y(1), Y(5), 5.0, VolatilityType::Normal), 0.03, kSign},
        {"volatility too low", caplet("LOW", Y(1), D("2026-01-15"), D("2026-04-15"), 1e-9), 0.03, kSign},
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
        if (r.alpha != 0.0) model = previous;
        const auto vol_before = model.vol_func();
        const auto records_before = model.calibration_records();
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
        EXPECT_EQ(direct.vol_func(), model.vol_func());
    }
}

TEST(HullWhiteCalibration, SourceRefusalsLeaveTheModelUnchanged) {
    const SmoothCurve curve(0.02, 0.001);
    const VolMarket m;
    const Date ref = marivel::testing::vol::kRef;
    auto cube_targets = m.cube_targets();
    auto caplets = m.surface_targets();
    auto no_expiry = m.surface_targets();
    no_expiry[1].option_expiry.reset();
    auto normal = m.cube_targets();
    normal[1].convention = VolatilityType::Normal;
    auto off_grid = m.surface_targets();
    off_grid[0].option_expiry = Y(7);  // the surface has 1Y and 2Y only and refuses to extrapolate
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
        EXPECT_FALSE(model.calibration_records().has_value());
    }
    // A failed volatility read passes its error on unchanged.
    HullWhite model(0.03, curve);
    auto st = model.calibrate_to_source(source(false), m.store, off_grid, ref, curve);
    ASSERT_FALSE(st.ok());
    auto direct = m.store.volatility_surface(marivel::testing::kSofr)->surface()->volatility_from_period(Y(7), 0.03);
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(st.error().to_string(), direct.error().to_string());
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
    const double t1 = yf(kRef, D("2026-01-15")), t2 = yf(kRef, D("2027-01-15")), t5 = yf(kRef, D("2030-01-15"));
    struct Case {
        const char* name;
        HullWhite model;
        std::vector<double> times;
    };
    const std::vector<Case> cases{
        {"constant, one ten-year step", HullWhite(0.1, curve).with_constant_volatility(0.02), {10.0}},
        {"constant, yearly", HullWhite(0.03, curve).with_constant_volatility(0.01), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"calibrated, dates on the breaks", calibrated, {t1, t2, t5, 8.0}},
        {"calibrated, dates between the breaks", calibrated, {0.5, 1.5, 3.3, 7.0}},
        {"calibrated, one step over every break", calibrated, {7.0}},
    };
    auto integral = [](const HullWhite& model, double t, auto&& kernel) {
        std::vector<double> breaks{0.0, t};
        for (const auto& piece : model.vol_func()->pieces)
            if (piece.first > 0.0 && piece.first < t) breaks.push_back(piece.first);
        std::sort(breaks.begin(), breaks.end());
        double total = 0.0;
        for (std::size_t k = 0; k + 1 < breaks.size(); ++k) {
            const double lo = breaks[k], hi = breaks[k + 1];
            if (hi <= lo) continue;
            const double sigma = model.vol_func()->vol(0.5 * (lo + hi));
            const int n = 2000;
            const double h = (hi - lo) / n;
            double sum = kernel(t - lo) + kernel(t - hi);
            for (int i = 1; i < n; ++i) sum += (i % 2 ? 4.0 : 2.0) * kernel(t - (lo + i * h));
            total += sigma * sigma * sum * h / 3.0;
        }
        return total;
    };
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
            for (std::size_t i = 0; i < n; ++i) variance[i] += (moved[i] - base[i]) * (moved[i] - base[i]);
        }
        const double a = c.model.alpha();
        for (std::size_t i = 0; i < n; ++i) {
            const double t = c.times[i];
            const double exact = integral(c.model, t, [&](double u) { return std::exp(-2.0 * a * u); });
            EXPECT_NEAR(variance[i], exact, 1e-9 * exact) << "t = " << t;
            const double shift =
                integral(c.model, t, [&](double u) { return (std::exp(-a * u) - std::exp(-2.0 * a * u)) / a; });
            const double f = -std::log(curve.df(t + d) / curve.df(t)) / d;
            EXPECT_NEAR(base[i] - f, shift, 1e-9 * shift + 1e-16) << "t = " << t;
        }
    }
}

}  // namespace hullwhite_calibration_test
