#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "date_literals.hpp"
#include "fixtures.hpp"
#include "models/lgm/lgmmarketmodel.hpp"

using marivel::ad::dual::Dual;
using marivel::currencies::currency::Currency;
using marivel::indices::marketindex::MarketIndex;
using marivel::models::lgm::lgmcomponents::LgmRateModel;
using marivel::models::lgm::lgmmarketmodel::LgmMarketModel;
using marivel::testing::D;
using marivel::testing::FlatCurve;
using marivel::time::date::Date;
using marivel::time::daycounter::DayCounter;
using marivel::xva::visitors::marketmodel::FxRequest;
using marivel::xva::visitors::marketmodel::SimulationRequest;

namespace {

const Date kHorizonRef = D("2024-01-02");
constexpr double kHorizonRate = 0.03;
constexpr double kHorizonSigma = 0.01;

SimulationRequest horizon_unit_request() {
    SimulationRequest r;
    r.fx = FxRequest{std::nullopt, std::nullopt, Currency::USD};
    return r;
}

// Mean and standard error of a list of independent samples.
struct HorizonEstimate {
    double mean, se;
};
HorizonEstimate horizon_estimate(const std::vector<double>& xs) {
    double s = 0.0, q = 0.0;
    for (double x : xs) s += x, q += x * x;
    const double n = static_cast<double>(xs.size());
    const double m = s / n;
    return {m, std::sqrt(std::fmax(q / n - m * m, 0.0) / (n - 1.0))};
}

const double kHorizonLambdas[] = {0.01, 0.1, 0.2, 0.3};
const int kHorizonYears[] = {10, 20, 30};

}  // namespace

TEST(LgmHorizon, RawZeroBondsAreTheirDiscountFactorsOnSobolPaths) {
    // E[1 / N(t)] = P(0, t) at every date, the plain path average with no control: at mean reversions up to 0.3
    // and horizons up to 30 years, on quarterly and monthly grids, for two seeds. Antithetic paths come in pairs,
    // so the error is that of the pair means.
    FlatCurve<Dual> usd{Dual::constant(kHorizonRate)};
    const std::size_t n_pairs = 256;
    for (double lambda : kHorizonLambdas)
        for (int years : kHorizonYears)
            for (int months : {3, 1})
                for (std::uint64_t seed : {42u, 7u}) {
                    LgmMarketModel mm{Currency::USD, MarketIndex::SOFR, kHorizonRef, DayCounter::Actual365};
                    mm.add_curve_model(MarketIndex::SOFR,
                                       LgmRateModel<Dual>::new_piecewise(Dual::constant(lambda),
                                                                         {{0.0, Dual::constant(kHorizonSigma)}}, usd)
                                           .value());
                    mm.set_seed(seed);
                    std::vector<Date> dates;
                    for (int m = months; m <= 12 * years; m += months) dates.push_back(kHorizonRef.add_months(m));
                    mm.set_evaluation_dates(dates);
                    mm.set_requests({horizon_unit_request()});
                    // A date a third of the way, two thirds, and the last.
                    const std::size_t n_dates = dates.size();
                    const std::size_t checked[] = {n_dates / 3 - 1, 2 * n_dates / 3 - 1, n_dates - 1};
                    std::vector<std::vector<double>> pair_means(3);
                    for (std::size_t q = 0; q < n_pairs; ++q) {
                        auto a = mm.generate_path(2 * q);
                        auto b = mm.generate_path(2 * q + 1);
                        ASSERT_TRUE(a.ok() && b.ok()) << lambda << " " << years << " "
                                                      << (a.ok() ? b.error().to_string() : a.error().to_string());
                        for (std::size_t c = 0; c < 3; ++c) {
                            const std::size_t n = checked[c];
                            pair_means[c].push_back(0.5 * (1.0 / (*a)[n][0].numeraire->value() +
                                                           1.0 / (*b)[n][0].numeraire->value()));
                        }
                    }
                    for (std::size_t c = 0; c < 3; ++c) {
                        const double t = mm.times()[checked[c] + 1];
                        const HorizonEstimate e = horizon_estimate(pair_means[c]);
                        const double df = std::exp(-kHorizonRate * t);
                        EXPECT_LT(std::fabs(e.mean - df), 4.0 * e.se + 1e-12 * df)
                            << "lambda " << lambda << " horizon " << years << " step " << months << " months seed "
                            << seed << " t " << t << ": " << e.mean / df << " of the discount factor, se "
                            << e.se / df;
                    }
                }
}

TEST(LgmHorizon, RawZeroBondsAreTheirDiscountFactorsOnPseudoRandomStates) {
    // The same identity from states drawn with the Twister: x(t) ~ N(0, zeta(t)) exactly, N(t, x) the model's
    // numeraire with H vanishing at the horizon. Without the horizon the numeraire's log-variance H^2 zeta
    // reaches e.g. 20 at lambda 0.1 over 20 years and the average collapses.
    FlatCurve<double> usd{kHorizonRate};
    const std::size_t n = 20000;
    for (double lambda : kHorizonLambdas)
        for (int years : kHorizonYears) {
            auto model = LgmRateModel<double>::new_piecewise(lambda, {{0.0, kHorizonSigma}}, usd).value();
            model.set_horizon(years);
            std::mt19937_64 twister(1234 + years);
            std::normal_distribution<double> normal;
            for (double t : {years / 3.0, 2.0 * years / 3.0, static_cast<double>(years)}) {
                const double sd = std::sqrt(model.zeta(t));
                std::vector<double> pair_means;
                for (std::size_t i = 0; i < n; ++i) {
                    const double z = normal(twister);
                    pair_means.push_back(0.5 * (1.0 / model.numeraire(sd * z, t).value() +
                                                1.0 / model.numeraire(-sd * z, t).value()));
                }
                const HorizonEstimate e = horizon_estimate(pair_means);
                const double df = std::exp(-kHorizonRate * t);
                EXPECT_LT(std::fabs(e.mean - df), 4.0 * e.se + 1e-12 * df)
                    << "lambda " << lambda << " horizon " << years << " t " << t << ": " << e.mean / df;
            }
        }
}

TEST(LgmHorizon, ShiftingHChangesNoPriceAndFixesTheMeasureAtTheHorizon) {
    // H -> H - H(T_h) leaves every price at time 0 unchanged, and at the horizon the numeraire is the
    // deterministic 1 / P(T_h): a bond maturing there has no variance left. Checked on Dual values, whose
    // derivatives towards lambda follow the shifted formula.
    FlatCurve<Dual> usd{Dual::constant(kHorizonRate)};
    auto model = LgmRateModel<Dual>::new_piecewise(Dual::constant(0.2), {{0.0, Dual::constant(kHorizonSigma)}}, usd).value();
    const double h20 = model.H(20.0).value();
    model.set_horizon(20.0);
    EXPECT_DOUBLE_EQ(model.H(20.0).value(), 0.0);
    EXPECT_NEAR(model.H(5.0).value(), (1.0 - std::exp(-1.0)) / 0.2 - h20, 1e-13);
    EXPECT_NEAR(model.H(0.0).value(), -h20, 1e-13);
    for (double x : {-0.05, 0.0, 0.07})
        EXPECT_NEAR(model.numeraire(Dual::constant(x), 20.0).value().value(), std::exp(kHorizonRate * 20.0), 1e-9) << x;
    EXPECT_NEAR(model.P_discount(Dual::constant(0.0), 0.0, 12.0).value().value(), std::exp(-kHorizonRate * 12.0), 1e-15);
    EXPECT_NEAR(model.numeraire_log_variance(20.0), 0.0, 1e-30);
    EXPECT_NEAR(model.numeraire_log_variance(10.0),
                std::pow((std::exp(-4.0) - std::exp(-2.0)) / 0.2, 2) * kHorizonSigma * kHorizonSigma * (std::exp(4.0) - 1.0) / 0.4,
                1e-15);
}

TEST(LgmHorizon, ANumeraireTooWideForAnyPathCountIsRefused) {
    // With no mean reversion the shifted log-variance peaks at 4/27 sigma^2 T^3: 12.8 for 2% over 60 years (refused,
    // naming model, parameters and date), 1.6 for 2% over 30 years (simulated).
    FlatCurve<Dual> usd{Dual::constant(kHorizonRate)};
    for (auto [years, refused] : {std::pair{60, true}, std::pair{30, false}}) {
        LgmMarketModel mm{Currency::USD, MarketIndex::SOFR, kHorizonRef, DayCounter::Actual365};
        mm.add_curve_model(MarketIndex::SOFR,
                           LgmRateModel<Dual>::new_piecewise(Dual::constant(0.0), {{0.0, Dual::constant(0.02)}}, usd)
                               .value());
        std::vector<Date> dates;
        for (int y = 1; y <= years; ++y) dates.push_back(kHorizonRef.add_months(12 * y));
        mm.set_evaluation_dates(dates);
        mm.set_requests({horizon_unit_request()});
        auto path = mm.generate_path(0);
        ASSERT_EQ(path.ok(), !refused) << years;
        if (!refused) continue;
        const std::string text = path.error().to_string();
        // The largest value sits at a third of the horizon: 20 years, 2044.
        EXPECT_NE(text.find("LGM model of SOFR (lambda 0, sigma 0.02) cannot be simulated to 2084-01-02: its "
                            "numeraire's log-variance reaches 12.8"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("at 2044-01-02, above the limit 4"), std::string::npos) << text;
    }
}
