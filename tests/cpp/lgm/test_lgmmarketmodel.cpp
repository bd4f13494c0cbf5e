#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "date_literals.hpp"
#include "fixtures.hpp"
#include "models/lgm/lgmmarketmodel.hpp"

using marivel::ad::dual::Dual;
using marivel::currencies::currency::Currency;
using marivel::indices::marketindex::MarketIndex;
using marivel::models::lgm::lgmcomponents::LgmEquityModel;
using marivel::models::lgm::lgmcomponents::LgmFxModel;
using marivel::models::lgm::lgmcomponents::LgmRateModel;
using marivel::models::lgm::lgmmarketmodel::LgmMarketModel;
using marivel::models::lgm::lgmmarketmodel::LgmPathContext;
using marivel::models::lgm::lgmmarketmodel::sobol_normal;
using marivel::testing::D;
using marivel::testing::FlatCurve;
using marivel::time::date::Date;
using marivel::time::daycounter::DayCounter;
using marivel::xva::visitors::marketmodel::DiscountRequest;
using marivel::xva::visitors::marketmodel::ForwardRateRequest;
using marivel::xva::visitors::marketmodel::FxRequest;
using marivel::xva::visitors::marketmodel::PathResponses;
using marivel::xva::visitors::marketmodel::SimulationRequest;
using marivel::xva::visitors::marketmodel::SpotRequest;

namespace {

const Date kRef = D("2024-01-02");

LgmRateModel<Dual> rate_model(double lambda, double sigma, const FlatCurve<Dual>& curve) {
    return LgmRateModel<Dual>::new_piecewise(Dual::constant(lambda), {{0.0, Dual::constant(sigma)}}, curve).value();
}

SimulationRequest forward(MarketIndex index, Date fixing, std::optional<Date> start = std::nullopt,
                          std::optional<Date> end = std::nullopt) {
    SimulationRequest r;
    r.forward_rate = ForwardRateRequest{index, fixing, start, end};
    return r;
}
SimulationRequest discount(MarketIndex index, Date date) {
    SimulationRequest r;
    r.discount = DiscountRequest{index, date};
    return r;
}
SimulationRequest fx(Currency c) {
    SimulationRequest r;
    r.fx = FxRequest{std::nullopt, std::nullopt, c};
    return r;
}

// USD (SOFR, domestic) with EUR (ESTR) and GBP (SONIA) FX components and one equity.
class Market : public ::testing::Test {
protected:
    FlatCurve<Dual> usd{Dual::constant(0.04)};
    FlatCurve<Dual> eur{Dual::constant(0.02)};
    FlatCurve<Dual> gbp{Dual::constant(0.05)};
    LgmMarketModel mm{Currency::USD, MarketIndex::SOFR, kRef, DayCounter::Actual365};

    void SetUp() override {
        mm.add_curve_model(MarketIndex::SOFR, rate_model(0.03, 0.01, usd));
        mm.add_curve_model(MarketIndex::ESTR, rate_model(0.02, 0.008, eur));
        mm.add_curve_model(MarketIndex::SONIA, rate_model(0.01, 0.012, gbp));
    }
    void add_fx_and_equity() {
        const auto* d = &mm.curve_models.at(MarketIndex::SOFR);
        mm.fx_models.insert_or_assign(Currency::GBP, LgmFxModel{d, &mm.curve_models.at(MarketIndex::SONIA),
                                                                Dual::constant(0.1), Dual::constant(0.0),
                                                                Dual::constant(1.25)});
        mm.fx_models.insert_or_assign(Currency::EUR, LgmFxModel{d, &mm.curve_models.at(MarketIndex::ESTR),
                                                                Dual::constant(0.08), Dual::constant(0.0),
                                                                Dual::constant(1.1)});
        mm.equity_models.insert_or_assign("ACME", LgmEquityModel{d, Dual::constant(0.2), Dual::constant(0.01),
                                                                 Dual::constant(0.0), Dual::constant(50.0)});
        mm.rebuild_path_layout();
    }
    PathResponses<Dual> path(std::size_t p) {
        auto r = mm.generate_path(p);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
        return r.ok() ? std::move(r).value() : PathResponses<Dual>{};
    }
};

double v(const std::optional<Dual>& d) { return d ? d->value() : std::nan(""); }
// Both absent, or both present with the very same value.
bool same(const std::optional<Dual>& a, const std::optional<Dual>& b) {
    return a.has_value() == b.has_value() && (!a || a->value() == b->value());
}

}  // namespace

TEST_F(Market, FactorAndTimeLayout) {
    EXPECT_TRUE(mm.generate_path(0).value().empty());  // no evaluation dates yet
    add_fx_and_equity();
    mm.set_evaluation_dates({D("2024-07-02"), D("2024-04-02")});
    EXPECT_EQ(mm.fx_currencies(), (std::vector<Currency>{Currency::EUR, Currency::GBP}));
    EXPECT_EQ(mm.rate_indices(), (std::vector<MarketIndex>{MarketIndex::SOFR, MarketIndex::ESTR, MarketIndex::SONIA}));
    EXPECT_EQ(mm.equity_names(), (std::vector<std::string>{"ACME"}));
    EXPECT_EQ(mm.n_factors(), 6u);
    EXPECT_EQ(mm.times(), (std::vector<double>{0.0, 182.0 / 365.0, 91.0 / 365.0}));
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(mm.cholesky_factor()[i][j], i == j ? 1.0 : 0.0);
    // A second index of a currency becomes that currency's rate index; both keep their models.
    mm.add_curve_model(MarketIndex::EURIBOR3m, rate_model(0.02, 0.009, eur));
    EXPECT_EQ(mm.currency_indices.at(Currency::EUR), MarketIndex::EURIBOR3m);
    EXPECT_EQ(mm.curve_models.count(MarketIndex::ESTR), 1u);
    EXPECT_EQ(mm.rate_indices()[1], MarketIndex::EURIBOR3m);
    // A correlation replaces the identity by its Cholesky factor.
    std::vector<std::vector<double>> corr(6, std::vector<double>(6, 0.0));
    for (std::size_t i = 0; i < 6; ++i) corr[i][i] = 1.0;
    corr[1][0] = corr[0][1] = 0.6;
    mm.correlation = corr;
    mm.rebuild_path_layout();
    EXPECT_DOUBLE_EQ(mm.cholesky_factor()[1][0], 0.6);
    EXPECT_DOUBLE_EQ(mm.cholesky_factor()[1][1], 0.8);
}

TEST_F(Market, RequestLayoutsCompactAndNot) {
    const Date d1 = D("2024-02-02"), d2 = D("2024-03-04");
    mm.set_evaluation_dates({d1, d2});
    mm.set_requests({fx(Currency::USD), fx(Currency::USD), fx(Currency::USD)});
    using Layout = std::vector<std::vector<std::size_t>>;
    EXPECT_EQ(mm.request_layout(), (Layout{{0, 1, 2}, {0, 1, 2}}));
    mm.set_request_dates({d2, std::nullopt});  // one short: ignored
    EXPECT_FALSE(mm.uses_compact_dated_requests());
    EXPECT_EQ(mm.request_layout(), (Layout{{0, 1, 2}, {0, 1, 2}}));
    mm.set_request_dates({d2, std::nullopt, D("2030-01-01")});
    EXPECT_TRUE(mm.uses_compact_dated_requests());
    EXPECT_EQ(mm.request_layout(), (Layout{{1}, {0, 1}}));
    mm.set_evaluation_dates({d2, d1});  // keeps the mode and the dates
    EXPECT_EQ(mm.request_layout(), (Layout{{0, 1}, {1}}));
    auto p = path(0);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].size(), 2u);
    EXPECT_EQ(p[1].size(), 1u);
    mm.set_requests({fx(Currency::USD)});
    EXPECT_FALSE(mm.uses_compact_dated_requests());
    EXPECT_EQ(mm.request_layout(), (Layout{{0}, {0}}));
}

TEST_F(Market, ADatedRequestIsLaidOutOnceAtTheFirstOfEqualDates) {
    // Events sharing a date share one answer list: listing the date's requests again at each repeat of the date
    // made the layout grow with the square of the events.
    const Date d1 = D("2024-02-02"), d2 = D("2024-03-04");
    using Layout = std::vector<std::vector<std::size_t>>;
    const std::vector<SimulationRequest> requests{fx(Currency::USD), fx(Currency::USD), fx(Currency::USD),
                                                  fx(Currency::USD)};
    const std::vector<std::optional<Date>> dates{d1, d1, std::nullopt, d2};
    mm.set_evaluation_dates({d1, d1, d2, d1});
    mm.set_dated_requests(requests, dates);
    EXPECT_TRUE(mm.uses_compact_dated_requests());
    EXPECT_EQ(mm.request_layout(), (Layout{{0, 1, 2}, {2}, {2, 3}, {2}}));
    auto p = path(0);
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[1].size(), 1u);
    // The same as the two calls one after the other.
    mm.set_requests(requests);
    mm.set_request_dates(dates);
    EXPECT_EQ(mm.request_layout(), (Layout{{0, 1, 2}, {2}, {2, 3}, {2}}));
    // Dates of another length: the requests alone, at every date.
    mm.set_dated_requests(requests, {d1});
    EXPECT_FALSE(mm.uses_compact_dated_requests());
    EXPECT_EQ(mm.request_layout(), (Layout(4, {0, 1, 2, 3})));
}

TEST_F(Market, AnswersWithoutAPath) {
    const Date d = D("2025-01-01");
    const auto& sofr = mm.curve_models.at(MarketIndex::SOFR);
    const double t = (d - kRef) / 365.0;
    const Dual zero = Dual::constant(0.0);
    EXPECT_EQ(mm.resolve_discount_request(d, DiscountRequest{MarketIndex::SOFR, d}).value().value(), 1.0);
    EXPECT_EQ(mm.resolve_discount_request(d, DiscountRequest{MarketIndex::SOFR, D("2027-01-01")}).value().value(),
              sofr.P_discount(zero, t, (D("2027-01-01") - kRef) / 365.0).value().value());
    // Without a period, or a period shorter than 1e-14 years, the instantaneous forward at the fixing date.
    const double t_fix = (D("2026-01-01") - kRef) / 365.0;
    const double inst = sofr.instantaneous_forward_rate(zero, t, t_fix).value().value();
    EXPECT_EQ(mm.resolve_forward_rate_request(d, ForwardRateRequest{MarketIndex::SOFR, D("2026-01-01")}).value().value(), inst);
    EXPECT_EQ(mm.resolve_forward_rate_request(d, ForwardRateRequest{MarketIndex::SOFR, D("2025-06-01"), D("2026-01-01"),
                                                                    D("2026-01-01")}).value().value(), inst);
    const double t2 = (D("2026-07-01") - kRef) / 365.0;
    const double p1 = sofr.P_discount(zero, t, t_fix).value().value(), p2 = sofr.P_discount(zero, t, t2).value().value();
    // The period accrues on SOFR's own Actual360, not on the model's or the curve's Actual365.
    EXPECT_EQ(mm.resolve_forward_rate_request(d, ForwardRateRequest{MarketIndex::SOFR, D("2025-12-30"), D("2026-01-01"),
                                                                    D("2026-07-01")}).value().value(),
              (p1 / p2 - 1.0) / ((D("2026-07-01") - D("2026-01-01")) / 360.0));
    auto one = mm.resolve_fx_request(d, FxRequest{std::nullopt, std::nullopt, Currency::USD}).value();
    EXPECT_EQ(one.value(), 1.0);
    EXPECT_FALSE(one.has_node());

    struct Row { SimulationRequest request; const char* error; };
    SimulationRequest spot;
    spot.spot = SpotRequest{MarketIndex::equity("ACME"), d};
    SimulationRequest pathdep;
    pathdep.path_dependent = std::make_pair(std::vector<Date>{d}, MarketIndex(MarketIndex::SOFR));
    SimulationRequest fwd_then_fx = forward(MarketIndex::SARON, d);
    fwd_then_fx.fx = FxRequest{std::nullopt, std::nullopt, Currency::EUR};
    const Row rows[] = {
        {fx(Currency::EUR), "Not found error: FX state for EUR at 2025-01-01"},
        {forward(MarketIndex::SARON, d), "Not found error: Curve model for SARON"},
        {fwd_then_fx, "Not found error: Curve model for SARON"},
        {spot, "Not implemented: Spot request not supported in LGM rate model"},
        {pathdep, "Not implemented: Path-dependent request not supported in LGM rate model"},
    };
    for (const auto& r : rows) EXPECT_EQ(mm.resolve_request(d, r.request).error().to_string(), r.error);
    EXPECT_EQ(mm.resolve_discount_request(d, DiscountRequest{MarketIndex::SARON, d}).error().to_string(),
              "Not found error: Curve model for SARON");
    SimulationRequest both = forward(MarketIndex::SOFR, D("2026-01-01"));
    both.fx = FxRequest{std::nullopt, std::nullopt, Currency::USD};
    both.discount = DiscountRequest{MarketIndex::SOFR, D("2027-01-01")};
    auto answer = mm.resolve_request(d, both).value();
    EXPECT_EQ(v(answer.forward_rate), inst);
    EXPECT_EQ(v(answer.fx), 1.0);
    EXPECT_FALSE(answer.discount || answer.numeraire || answer.spot || answer.path_dependent);
}

TEST_F(Market, PathsAreAntitheticRepeatableAndSeeded) {
    add_fx_and_equity();
    std::vector<Date> dates;
    for (int m = 1; m <= 6; ++m) dates.push_back(kRef.add_months(m));
    mm.set_evaluation_dates(dates);
    mm.set_requests({forward(MarketIndex::SOFR, D("2025-01-02")), fx(Currency::EUR), fx(Currency::GBP)});
    const auto p0 = path(6), p1 = path(7), again = path(6);
    // The domestic state is driftless and linear in the normals: antithetic short rates mirror the x = 0 one.
    const auto& sofr = mm.curve_models.at(MarketIndex::SOFR);
    for (std::size_t n = 0; n < dates.size(); ++n) {
        const double t = mm.times()[n + 1];
        const double t_fix = (D("2025-01-02") - kRef) / 365.0;
        const double mid = sofr.instantaneous_forward_rate(Dual::constant(0.0), t, t_fix).value().value();
        EXPECT_NEAR(v(p0[n][0].forward_rate) + v(p1[n][0].forward_rate), 2 * mid, 1e-15);
        EXPECT_NE(v(p0[n][0].forward_rate), mid);
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_TRUE(same(p0[n][k].forward_rate, again[n][k].forward_rate));
            EXPECT_TRUE(same(p0[n][k].fx, again[n][k].fx));
            EXPECT_TRUE(same(p0[n][k].numeraire, again[n][k].numeraire));
        }
        EXPECT_NE(v(p0[n][1].fx), v(p0[n][2].fx));
    }
    mm.set_seed(43);
    const auto other = path(6);
    EXPECT_NE(v(other[0][0].forward_rate), v(p0[0][0].forward_rate));
    // Paths 131072 apart share their point but not their seed.
    mm.set_seed(42);
    EXPECT_NE(v(path(6 + 131072)[0][0].forward_rate), v(p0[0][0].forward_rate));
}

TEST_F(Market, StepNormalsAreTheSobolNormalsOfTheirDimensions) {
    // A step's F normals are those of dimensions n F + k, in every run of 256 uniforms, whatever point, block,
    // seed or step came before (a path's runs are made once and remembered; another path must not read them).
    add_fx_and_equity();
    const std::size_t f = mm.n_factors();
    ASSERT_EQ(f, 6u);
    std::vector<double> z, dw;
    struct Draw { std::uint32_t point; std::uint64_t block, seed; double sign; };
    const Draw draws[] = {{5, 0, 42, 1.0}, {5, 0, 42, -1.0}, {6, 0, 42, 1.0}, {5, 1, 42, 1.0}, {5, 0, 43, 1.0}};
    for (std::size_t step : {0, 1, 42, 43, 100, 42, 0, 170}) {
        for (const Draw& d : draws) {
            mm.set_seed(d.seed);
            LgmPathContext(mm).correlated_increments(step, 0.25, d.point, d.block, d.sign, z, dw);
            for (std::size_t k = 0; k < f; ++k)
                ASSERT_EQ(z[k], sobol_normal(d.point, step * f + k, d.block, d.seed, d.sign))
                    << step << " " << k << " " << d.point << " " << d.block << " " << d.seed;
        }
    }
}

TEST_F(Market, ZeroEqualAndBackwardStepsMoveNothing) {
    add_fx_and_equity();
    const Date a = D("2024-04-02"), b = D("2024-07-02");
    mm.set_evaluation_dates({kRef, a, a, kRef.add_months(1), b});
    SimulationRequest r = forward(MarketIndex::SOFR, D("2025-01-02"));
    r.fx = FxRequest{std::nullopt, std::nullopt, Currency::GBP};
    const ForwardRateRequest six_months{MarketIndex::ESTR, D("2025-01-02"), D("2025-01-02"), D("2025-07-02")};
    SimulationRequest r2;
    r2.discount = DiscountRequest{MarketIndex::ESTR, D("2026-01-02")};
    r2.forward_rate = six_months;
    mm.set_requests({r, r2});
    const auto p = path(3);
    // At the reference date the path answers exactly as the path-free answers with every factor at 0.
    EXPECT_EQ(v(p[0][1].discount), mm.resolve_discount_request(kRef, *r2.discount).value().value());
    EXPECT_EQ(v(p[0][1].forward_rate), mm.resolve_forward_rate_request(kRef, six_months).value().value());
    EXPECT_EQ(v(p[1][1].discount), v(p[2][1].discount));
    EXPECT_NE(v(p[1][1].discount), v(p[4][1].discount));
    // Reference date: time 0, every factor at 0, spots at their initial values, numeraire 1 / P(0) = 1.
    const auto& sofr = mm.curve_models.at(MarketIndex::SOFR);
    EXPECT_EQ(v(p[0][0].forward_rate),
              sofr.instantaneous_forward_rate(Dual::constant(0.0), 0.0, (D("2025-01-02") - kRef) / 365.0).value().value());
    EXPECT_EQ(v(p[0][0].fx), 1.25);
    EXPECT_EQ(v(p[0][0].numeraire), 1.0);
    // Equal dates answer from the same state.
    EXPECT_EQ(v(p[1][0].forward_rate), v(p[2][0].forward_rate));
    EXPECT_EQ(v(p[1][0].fx), v(p[2][0].fx));
    EXPECT_NE(v(p[1][0].fx), 1.25);
    // The backward step to one month keeps the state of date a; only the answering time changes.
    EXPECT_EQ(v(p[3][0].fx), v(p[2][0].fx));
    EXPECT_NE(v(p[4][0].fx), v(p[3][0].fx));
}

// An index's forward accrues on the index's own day count under its compounding, with or without a path and on
// both path roads (planned, and recomputed when an equity component is present): SOFR on Actual360 and CDI
// compounding yearly over business days, on curves and a model clock of Actual365; SONIA on Actual365.
TEST_F(Market, ForwardsAccrueOnTheIndexDayCountOnEveryRoad) {
    FlatCurve<Dual> brl{Dual::constant(0.11)};
    mm.add_curve_model(MarketIndex::CDI, rate_model(0.02, 0.015, brl));
    // BRL has no factor of its own beside the FX components: CDI moves with the domestic one as its driver.
    mm.index_aliases.insert_or_assign(MarketIndex::CDI, MarketIndex::SOFR);
    const Date start = D("2024-03-04"), end = D("2024-09-02");
    const double years = (end - start) / 365.0;  // the curves' clock, from which their ratio comes
    struct Row {
        MarketIndex index;
        double expected;
    };
    const double b252 = marivel::time::daycounter::year_fraction(DayCounter::Business252, start, end);
    const Row rows[] = {
        {MarketIndex::SOFR, (std::exp(0.04 * years) - 1.0) / ((end - start) / 360.0)},
        {MarketIndex::SONIA, (std::exp(0.05 * years) - 1.0) / years},
        {MarketIndex::CDI, std::pow(std::exp(0.11 * years), 1.0 / b252) - 1.0},
    };
    EXPECT_GT(b252, 0.4);
    for (bool recomputed : {false, true}) {
        if (recomputed) add_fx_and_equity();
        // At the reference date the state is zero with no variance: the answers are the curves'.
        mm.set_evaluation_dates({kRef});
        std::vector<SimulationRequest> requests;
        for (const Row& r : rows) requests.push_back(forward(r.index, start, start, end));
        mm.set_requests(requests);
        const auto p = path(3);
        ASSERT_EQ(p.size(), 1u);
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            const Row& r = rows[i];
            const double no_path =
                mm.resolve_forward_rate_request(kRef, ForwardRateRequest{r.index, start, start, end}).value().value();
            EXPECT_NEAR(no_path, r.expected, 1e-14 * r.expected) << r.index.to_string();
            EXPECT_NEAR(v(p[0][i].forward_rate), r.expected, 1e-14 * r.expected) << r.index.to_string() << recomputed;
        }
    }
}

TEST_F(Market, LiveRequestsAndTheirParts) {
    add_fx_and_equity();
    const Date a = D("2024-04-02"), b = D("2024-07-02"), c = D("2024-10-02");
    mm.set_evaluation_dates({a, b, c});
    SimulationRequest lapsing = discount(MarketIndex::SOFR, D("2025-01-02"));
    lapsing.payment_date = b;
    SimulationRequest spot_later;
    spot_later.spot = SpotRequest{MarketIndex::equity("ACME"), D("2030-01-01")};
    SimulationRequest spot_early;
    spot_early.spot = SpotRequest{MarketIndex::equity("ACME"), D("2024-01-03")};
    SimulationRequest spot_unknown;
    spot_unknown.spot = SpotRequest{MarketIndex::equity("OTHER"), c};
    SimulationRequest aliased = forward(MarketIndex::SOFRCompounded, c, a, c);
    mm.add_curve_model(MarketIndex::SOFRCompounded, rate_model(0.03, 0.01, usd));
    mm.set_requests({lapsing, discount(MarketIndex::SOFR, b), spot_later, spot_early, spot_unknown,
                     discount(MarketIndex::SARON, c), aliased, fx(Currency::USD)});
    const auto p = path(4);
    // Live before its payment date, every part absent from it on.
    EXPECT_TRUE(p[0][0].discount && p[0][0].numeraire);
    for (std::size_t n : {1u, 2u}) {
        const auto& r = p[n][0];
        EXPECT_FALSE(r.discount || r.forward_rate || r.fx || r.spot || r.path_dependent || r.numeraire);
    }
    // A discount dated on or before the answering date is exactly one.
    EXPECT_EQ(v(p[1][1].discount), 1.0);
    EXPECT_EQ(v(p[2][1].discount), 1.0);
    EXPECT_LT(v(p[0][1].discount), 1.0);
    // Spots come from the equity snapshots: the last date on or before the spot date, else the answering one.
    for (std::size_t n = 0; n < 3; ++n) {
        EXPECT_EQ(v(p[n][2].spot), v(p[2][3].spot));
        EXPECT_FALSE(p[n][4].spot);
        EXPECT_FALSE(p[n][5].discount);  // no rate model: absent, the path goes on
        EXPECT_TRUE(p[n][5].numeraire);
        EXPECT_EQ(v(p[n][7].fx), 1.0);
    }
    EXPECT_NE(v(p[0][3].spot), v(p[1][3].spot));
    EXPECT_NE(v(p[0][3].spot), 50.0);
    // A non-rate-factor index with its own model uses the domestic factor, here with the same parameters.
    mm.set_requests({aliased, forward(MarketIndex::SOFR, c, a, c)});
    const auto q = path(4);
    for (std::size_t n = 0; n < 3; ++n) EXPECT_EQ(v(q[n][0].forward_rate), v(q[n][1].forward_rate));
}

TEST_F(Market, FailuresEndThePath) {
    add_fx_and_equity();
    mm.set_evaluation_dates({D("2024-04-02"), D("2024-07-02")});
    struct Row { SimulationRequest request; const char* error; };
    const Row rows[] = {
        {fx(Currency::JPY), "Not found error: FX state for JPY at 2024-04-02"},
        {forward(MarketIndex::SOFR, D("2031-01-01")), "Interpolation error: beyond the test curve"},
        {discount(MarketIndex::SOFR, D("2031-01-01")), "Interpolation error: beyond the test curve"},
    };
    FlatCurve<Dual> short_usd(Dual::constant(0.04), 5.0);
    mm.add_curve_model(MarketIndex::SOFR, rate_model(0.03, 0.01, short_usd));
    for (const auto& r : rows) {
        mm.set_requests({r.request});
        EXPECT_EQ(mm.generate_path(0).error().to_string(), r.error);
    }
    // An FX currency without a rate index fails at the first step that moves.
    mm.fx_models.insert_or_assign(Currency::JPY, LgmFxModel{&mm.curve_models.at(MarketIndex::SOFR),
                                                            &mm.curve_models.at(MarketIndex::SOFR),
                                                            Dual::constant(0.1), Dual::constant(0.0),
                                                            Dual::constant(0.007)});
    mm.rebuild_path_layout();
    mm.set_requests({fx(Currency::USD)});
    EXPECT_EQ(mm.generate_path(0).error().to_string(), "Not found error: Rate index for currency JPY");
    mm.set_evaluation_dates({kRef});
    EXPECT_TRUE(mm.generate_path(0).ok());
}

TEST_F(Market, AForeignCurveOffItsCurrencysFactorIsRefusedWhereRequested) {
    add_fx_and_equity();
    const Date a = D("2024-04-02"), c = D("2024-10-02");
    mm.set_evaluation_dates({a, c});
    // EURIBOR3m has a model of its own beside ESTR, the factor the builder gave EUR: no factor moves it.
    mm.add_curve_model(MarketIndex::EURIBOR3m, rate_model(0.02, 0.008, eur));
    mm.currency_indices.insert_or_assign(Currency::EUR, MarketIndex::ESTR);
    mm.rebuild_path_layout();
    mm.set_requests({forward(MarketIndex::ESTR, c, a, c), forward(MarketIndex::EURIBOR3m, c, a, c)});
    const auto refused = mm.generate_path(0);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(),
              "Not found error: Rate factor for EURIBOR3m: EUR moves with the factor of ESTR, and EURIBOR3m neither "
              "is that curve nor has it as \"driver\"");
    // Driven by ESTR it moves with the EUR factor: on ESTR's curve and parameters, ESTR's forward on every path.
    mm.index_aliases.insert_or_assign(MarketIndex::EURIBOR3m, MarketIndex::ESTR);
    mm.rebuild_path_layout();
    for (std::size_t k = 0; k < 2; ++k) {
        const auto p = path(k);
        for (std::size_t n = 0; n < 2; ++n) EXPECT_EQ(v(p[n][1].forward_rate), v(p[n][0].forward_rate));
    }
}

TEST_F(Market, InconsistentComponentsAreRefusedNotRead) {
    add_fx_and_equity();
    mm.set_evaluation_dates({D("2024-04-02")});
    mm.set_requests({fx(Currency::USD)});
    mm.correlation = std::vector<std::vector<double>>{{1.0, 0.2}, {0.2, 1.0}};  // 2 x 2 for 6 factors
    mm.rebuild_path_layout();
    EXPECT_EQ(mm.generate_path(0).error().to_string(),
              "Invalid value error: Correlation matrix must have 6 rows of 6 entries, one per factor");
    mm.correlation.reset();
    mm.fx_models.at(Currency::EUR).foreign = nullptr;
    mm.rebuild_path_layout();
    EXPECT_EQ(mm.generate_path(0).error().to_string(), "Invalid value error: FX component for EUR has no rate models");
    mm.fx_models.at(Currency::EUR).foreign = &mm.curve_models.at(MarketIndex::ESTR);
    mm.rebuild_path_layout();
    EXPECT_TRUE(mm.generate_path(0).ok());
}

TEST_F(Market, DiscountedUnitMatchesTheCurve) {
    // Under the numeraire measure E[1 / N(t)] = P(t); with zero reversion the Euler step is exact.
    LgmMarketModel flat{Currency::USD, MarketIndex::SOFR, kRef, DayCounter::Actual365};
    flat.add_curve_model(MarketIndex::SOFR, rate_model(0.0, 0.015, usd));
    std::vector<Date> dates;
    for (int m = 3; m <= 60; m += 3) dates.push_back(kRef.add_months(m));
    flat.set_evaluation_dates(dates);
    flat.set_requests({fx(Currency::USD)});
    const std::size_t n_paths = 512;
    std::vector<double> sum(dates.size(), 0.0);
    for (std::size_t p = 0; p < n_paths; ++p) {
        auto path = flat.generate_path(p).value();
        for (std::size_t n = 0; n < dates.size(); ++n) sum[n] += 1.0 / v(path[n][0].numeraire);
    }
    for (std::size_t n = 0; n < dates.size(); ++n) {
        const double t = flat.times()[n + 1];
        EXPECT_NEAR(sum[n] / n_paths, std::exp(-0.04 * t), 2e-4 * t) << n;
    }
}

TEST_F(Market, CorrelationMixesTheIncrementsInFactorOrder) {
    add_fx_and_equity();
    mm.set_evaluation_dates({D("2024-04-02"), D("2024-07-02")});
    mm.set_requests({forward(MarketIndex::SOFR, D("2025-01-02")), forward(MarketIndex::ESTR, D("2025-01-02")),
                     fx(Currency::EUR)});
    const auto plain = path(2);
    std::vector<std::vector<double>> corr(6, std::vector<double>(6, 0.0));
    for (std::size_t i = 0; i < 6; ++i) corr[i][i] = 1.0;
    mm.correlation = corr;
    mm.rebuild_path_layout();
    const auto identity = path(2);
    for (std::size_t n = 0; n < 2; ++n)
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_TRUE(same(plain[n][k].forward_rate, identity[n][k].forward_rate));
            EXPECT_TRUE(same(plain[n][k].fx, identity[n][k].fx));
        }
    // Correlating ESTR's factor (1) with the domestic one (0) leaves the domestic factor as it was.
    corr[1][0] = corr[0][1] = 0.7;
    mm.correlation = corr;
    mm.rebuild_path_layout();
    const auto mixed = path(2);
    for (std::size_t n = 0; n < 2; ++n) {
        EXPECT_EQ(v(mixed[n][0].forward_rate), v(plain[n][0].forward_rate));
        EXPECT_NE(v(mixed[n][1].forward_rate), v(plain[n][1].forward_rate));
        EXPECT_NE(v(mixed[n][2].fx), v(plain[n][2].fx));
    }
}

TEST_F(Market, SharedStepTermsAnswerAsTheComponentSteps) {
    // Components whose domestic model is a twin of the base model take the components' own steps; the path must
    // not tell the two apart.
    add_fx_and_equity();
    mm.set_evaluation_dates({D("2024-03-02"), D("2024-06-02"), D("2024-12-02")});
    SimulationRequest spot;
    spot.spot = SpotRequest{MarketIndex::equity("ACME"), D("2024-12-02")};
    mm.set_requests({fx(Currency::EUR), fx(Currency::GBP), spot, forward(MarketIndex::SONIA, D("2025-06-02"))});
    const auto shared = path(5);
    mm.add_curve_model(MarketIndex::SOFRCompounded, rate_model(0.03, 0.01, usd));
    const auto* twin = &mm.curve_models.at(MarketIndex::SOFRCompounded);
    mm.fx_models.at(Currency::EUR).domestic = twin;
    mm.fx_models.at(Currency::GBP).domestic = twin;
    mm.equity_models.at("ACME").domestic = twin;
    mm.rebuild_path_layout();
    const auto own = path(5);
    ASSERT_EQ(own.size(), shared.size());
    for (std::size_t n = 0; n < shared.size(); ++n)
        for (std::size_t k = 0; k < shared[n].size(); ++k) {
            EXPECT_TRUE(same(shared[n][k].fx, own[n][k].fx)) << n << " " << k;
            EXPECT_TRUE(same(shared[n][k].spot, own[n][k].spot)) << n << " " << k;
            EXPECT_TRUE(same(shared[n][k].forward_rate, own[n][k].forward_rate)) << n << " " << k;
        }
    EXPECT_TRUE(shared[0][0].fx && shared[2][2].spot && shared[1][3].forward_rate);
}

TEST(LgmExactSteps, ZeroBondsPriceAtTheirDiscountFactorsOnAnyGrid) {
    // Under the numeraire measure E[1 / N(t)] = P(0, t) and E[P(t, T) / N(t)] = P(0, T) whatever the date grid:
    // one step to the payment or yearly steps. Antithetic paths come in pairs, so the error is that of pair means.
    FlatCurve<Dual> usd{Dual::constant(0.04)};
    const Date maturity = kRef.add_months(120);
    struct Model { double lambda, sigma; };
    const Model models[] = {{0.03, 0.01}, {0.1, 0.02}};
    std::vector<std::vector<Date>> grids;
    for (int years : {1, 5, 10}) grids.push_back({kRef.add_months(12 * years)});
    grids.emplace_back();
    for (int years = 1; years <= 10; ++years) grids.back().push_back(kRef.add_months(12 * years));
    const std::size_t n_pairs = 2000;
    for (const Model& mo : models)
        for (const auto& dates : grids) {
            LgmMarketModel mm{Currency::USD, MarketIndex::SOFR, kRef, DayCounter::Actual365};
            mm.add_curve_model(MarketIndex::SOFR, rate_model(mo.lambda, mo.sigma, usd));
            mm.set_evaluation_dates(dates);
            mm.set_requests({discount(MarketIndex::SOFR, maturity)});
            const std::size_t n_dates = dates.size();
            std::vector<double> s1(n_dates, 0.0), q1(n_dates, 0.0), s2(n_dates, 0.0), q2(n_dates, 0.0);
            for (std::size_t q = 0; q < n_pairs; ++q) {
                const auto a = mm.generate_path(2 * q).value();
                const auto b = mm.generate_path(2 * q + 1).value();
                for (std::size_t n = 0; n < n_dates; ++n) {
                    const double u = 0.5 * (1.0 / v(a[n][0].numeraire) + 1.0 / v(b[n][0].numeraire));
                    const double w = 0.5 * (v(a[n][0].discount) / v(a[n][0].numeraire) +
                                            v(b[n][0].discount) / v(b[n][0].numeraire));
                    s1[n] += u, q1[n] += u * u, s2[n] += w, q2[n] += w * w;
                }
            }
            const double big_t = (maturity - kRef) / 365.0;
            for (std::size_t n = 0; n < n_dates; ++n) {
                const double t = mm.times()[n + 1];
                const double k = static_cast<double>(n_pairs);
                const double m1 = s1[n] / k, m2 = s2[n] / k;
                // At the last date the numeraire is the deterministic 1 / P(t): no spread, a rounding error.
                const double se1 = std::sqrt(std::fmax(q1[n] / k - m1 * m1, 0.0) / (k - 1.0));
                const double se2 = std::sqrt((q2[n] / k - m2 * m2) / (k - 1.0));
                EXPECT_LT(std::fabs(m1 - std::exp(-0.04 * t)), 3.0 * se1 + 1e-12)
                    << mo.lambda << " " << dates.size() << " " << t << " se " << se1;
                if (t < big_t - 1e-12) {
                    EXPECT_LT(std::fabs(m2 - std::exp(-0.04 * big_t)), 3.0 * se2)
                        << mo.lambda << " " << dates.size() << " " << t << " se " << se2;
                }
            }
        }
}

TEST(LgmExactSteps, SpotForwardsHoldOnAnyGrid) {
    // Under the domestic numeraire a unit of foreign currency is worth its foreign discount factor:
    // E[X(t) / N_d(t)] = X0 P_f(0, t) and E[X(t) P_f(t, T) / N_d(t)] = X0 P_f(0, T); an equity paying the yield q
    // E[S(T) / N_d(T)] = S0 e^(-q T). On one ten-year step as on yearly steps, with independent drivers, with the
    // components' correlations alone and with a full matrix.
    FlatCurve<Dual> usd{Dual::constant(0.04)};
    FlatCurve<Dual> eur{Dual::constant(0.02)};
    struct Case {
        double lambda_d, sigma_d, lambda_f, sigma_f, rho, rho_s;
        bool matrix;
    };
    const Case cases[] = {{0.03, 0.01, 0.05, 0.015, 0.0, 0.0, false},
                          {0.1, 0.02, 0.02, 0.012, 0.5, -0.5, false},
                          {0.03, 0.01, 0.1, 0.02, 0.4, -0.3, true}};
    std::vector<std::vector<Date>> grids{{kRef.add_months(120)}, {}};
    for (int years = 1; years <= 10; ++years) grids.back().push_back(kRef.add_months(12 * years));
    const Date maturity = kRef.add_months(144);
    const std::size_t n_pairs = 2000;
    for (const Case& c : cases)
        for (const auto& dates : grids) {
            LgmMarketModel mm{Currency::USD, MarketIndex::SOFR, kRef, DayCounter::Actual365};
            mm.add_curve_model(MarketIndex::SOFR, rate_model(c.lambda_d, c.sigma_d, usd));
            mm.add_curve_model(MarketIndex::ESTR, rate_model(c.lambda_f, c.sigma_f, eur));
            mm.fx_models.insert_or_assign(Currency::EUR, LgmFxModel{&mm.curve_models.at(MarketIndex::SOFR),
                                                                    &mm.curve_models.at(MarketIndex::ESTR),
                                                                    Dual::constant(0.15), Dual::constant(c.rho),
                                                                    Dual::constant(1.1)});
            mm.equity_models.insert_or_assign("ACME", LgmEquityModel{&mm.curve_models.at(MarketIndex::SOFR),
                                                                     Dual::constant(0.2), Dual::constant(0.01),
                                                                     Dual::constant(c.rho_s), Dual::constant(50.0)});
            // Factors SOFR, ESTR, EUR, ACME.
            if (c.matrix)
                mm.correlation = {{1.0, 0.6, c.rho, c.rho_s}, {0.6, 1.0, -0.3, 0.0}, {c.rho, -0.3, 1.0, 0.2},
                                  {c.rho_s, 0.0, 0.2, 1.0}};
            mm.rebuild_path_layout();
            mm.set_evaluation_dates(dates);
            SimulationRequest spot;
            spot.spot = SpotRequest{MarketIndex::equity("ACME"), dates.back()};
            mm.set_requests({fx(Currency::EUR), discount(MarketIndex::ESTR, maturity), spot});
            const std::size_t n_dates = dates.size();
            std::vector<double> s1(n_dates, 0.0), q1(n_dates, 0.0), s2(n_dates, 0.0), q2(n_dates, 0.0);
            double s3 = 0.0, q3 = 0.0;
            for (std::size_t q = 0; q < n_pairs; ++q) {
                const auto a = mm.generate_path(2 * q).value();
                const auto b = mm.generate_path(2 * q + 1).value();
                const double e = 0.5 * (v(a.back()[2].spot) / v(a.back()[2].numeraire) +
                                        v(b.back()[2].spot) / v(b.back()[2].numeraire));
                s3 += e, q3 += e * e;
                for (std::size_t n = 0; n < n_dates; ++n) {
                    const double u = 0.5 * (v(a[n][0].fx) / v(a[n][0].numeraire) + v(b[n][0].fx) / v(b[n][0].numeraire));
                    const double w = 0.5 * (v(a[n][0].fx) * v(a[n][1].discount) / v(a[n][0].numeraire) +
                                            v(b[n][0].fx) * v(b[n][1].discount) / v(b[n][0].numeraire));
                    s1[n] += u, q1[n] += u * u, s2[n] += w, q2[n] += w * w;
                }
            }
            const double big_t = mm.times().back() + (maturity - dates.back()) / 365.0;
            const double k = static_cast<double>(n_pairs);
            const double m3 = s3 / k;
            const double se3 = std::sqrt((q3 / k - m3 * m3) / (k - 1.0));
            EXPECT_LT(std::fabs(m3 - 50.0 * std::exp(-0.01 * mm.times().back())), 3.0 * se3)
                << "equity " << c.rho_s << " " << n_dates << " se " << se3;
            for (std::size_t n = 0; n < n_dates; ++n) {
                const double t = mm.times()[n + 1];
                const double m1 = s1[n] / k, m2 = s2[n] / k;
                const double se1 = std::sqrt((q1[n] / k - m1 * m1) / (k - 1.0));
                const double se2 = std::sqrt((q2[n] / k - m2 * m2) / (k - 1.0));
                EXPECT_LT(std::fabs(m1 - 1.1 * std::exp(-0.02 * t)), 3.0 * se1)
                    << c.lambda_f << " " << c.rho << " " << n_dates << " " << t << " se " << se1;
                EXPECT_LT(std::fabs(m2 - 1.1 * std::exp(-0.02 * big_t)), 3.0 * se2)
                    << c.lambda_f << " " << c.rho << " " << n_dates << " " << t << " se " << se2;
            }
        }
}

TEST(LgmDriverCorrelation, SpotForwardsHoldWithTheComponentsCorrelations) {
    // Without a correlation matrix the components' rho still correlate the spots' drivers with the domestic rate
    // driver, which their drifts compensate: E[X(T) / N_d(T)] = X0 P_f(T) and E[S(T) / N_d(T)] = S0 e^(-q T).
    // Two-month steps over five years keep the log-Euler spots' own discretisation error well below the tolerance.
    FlatCurve<Dual> usd{Dual::constant(0.04)};
    FlatCurve<Dual> eur{Dual::constant(0.02)};
    LgmMarketModel mm{Currency::USD, MarketIndex::SOFR, kRef, DayCounter::Actual365};
    mm.add_curve_model(MarketIndex::SOFR, rate_model(0.03, 0.03, usd));
    mm.add_curve_model(MarketIndex::ESTR, rate_model(0.03, 0.03, eur));
    const auto* d = &mm.curve_models.at(MarketIndex::SOFR);
    mm.fx_models.insert_or_assign(Currency::EUR, LgmFxModel{d, &mm.curve_models.at(MarketIndex::ESTR),
                                                            Dual::constant(0.2), Dual::constant(0.8),
                                                            Dual::constant(1.1)});
    mm.equity_models.insert_or_assign("ACME", LgmEquityModel{d, Dual::constant(0.2), Dual::constant(0.01),
                                                             Dual::constant(-0.5), Dual::constant(50.0)});
    mm.rebuild_path_layout();
    // Factors SOFR, ESTR, EUR, ACME: the drivers carry exactly the components' correlations with SOFR.
    const auto& l = mm.cholesky_factor();
    const double implied[4][4] = {{1, 0, 0.8, -0.5}, {0, 1, 0, 0}, {0.8, 0, 1, 0}, {-0.5, 0, 0, 1}};
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j) {
            double c = 0.0;
            for (std::size_t k = 0; k < 4; ++k) c += l[i][k] * l[j][k];
            EXPECT_NEAR(c, implied[i][j], 1e-15) << i << " " << j;
        }
    std::vector<Date> dates;
    for (int m = 2; m <= 60; m += 2) dates.push_back(kRef.add_months(m));
    mm.set_evaluation_dates(dates);
    SimulationRequest spot;
    spot.spot = SpotRequest{MarketIndex::equity("ACME"), dates.back()};
    mm.set_requests({fx(Currency::EUR), spot});
    const std::size_t n_pairs = 4000;
    double s[2] = {0, 0}, q[2] = {0, 0};
    for (std::size_t p = 0; p < n_pairs; ++p) {
        const auto a = mm.generate_path(2 * p).value();
        const auto b = mm.generate_path(2 * p + 1).value();
        const auto& ra = a.back();
        const auto& rb = b.back();
        const double u[2] = {0.5 * (v(ra[0].fx) / v(ra[0].numeraire) + v(rb[0].fx) / v(rb[0].numeraire)),
                             0.5 * (v(ra[1].spot) / v(ra[1].numeraire) + v(rb[1].spot) / v(rb[1].numeraire))};
        for (int i = 0; i < 2; ++i) s[i] += u[i], q[i] += u[i] * u[i];
    }
    const double big_t = mm.times().back();
    const double expected[2] = {1.1 * std::exp(-0.02 * big_t), 50.0 * std::exp(-0.01 * big_t)};
    const double k = static_cast<double>(n_pairs);
    for (int i = 0; i < 2; ++i) {
        const double m = s[i] / k;
        const double se = std::sqrt((q[i] / k - m * m) / (k - 1.0));
        EXPECT_LT(std::fabs(m - expected[i]), 3.0 * se) << (i == 0 ? "FX" : "equity") << " se " << se;
    }

    // Correlations that no matrix could hold leave every path failing.
    mm.fx_models.insert_or_assign(Currency::GBP, LgmFxModel{d, &mm.curve_models.at(MarketIndex::ESTR),
                                                            Dual::constant(0.1), Dual::constant(0.4),
                                                            Dual::constant(1.3)});
    mm.currency_indices.insert_or_assign(Currency::GBP, MarketIndex::ESTR);
    mm.rebuild_path_layout();
    const auto failed = mm.generate_path(0);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().to_string(),
              "Invalid value error: Correlations of the FX and equity drivers with the domestic rate driver must "
              "have squares summing to at most 1, got 1.0500000000000003");
}

TEST(LgmPathDraws, StateVariancesPastTwoHundredFiftySixUniformsAreZeta) {
    // 120 monthly dates of four factors (SOFR, ESTR, EUR, ACME) read 960 uniforms a path, four runs of 256: a run
    // that repeated another run's numbers in disguise would correlate steps 32 months apart and move the states'
    // variances. At ten years Var(ln P_d(t, T)) = (H_d(T) - H_d(t))^2 zeta_d and likewise for P_f (the numeraire at
    // the last date is deterministic, its H being 0 there); half the difference of an antithetic pair is the centred
    // state times its loading.
    FlatCurve<Dual> usd{Dual::constant(0.04)};
    FlatCurve<Dual> eur{Dual::constant(0.02)};
    const double lambda_d = 0.03, sigma_d = 0.01, lambda_f = 0.05, sigma_f = 0.015;
    LgmMarketModel mm{Currency::USD, MarketIndex::SOFR, kRef, DayCounter::Actual365};
    mm.add_curve_model(MarketIndex::SOFR, rate_model(lambda_d, sigma_d, usd));
    mm.add_curve_model(MarketIndex::ESTR, rate_model(lambda_f, sigma_f, eur));
    const auto* d = &mm.curve_models.at(MarketIndex::SOFR);
    mm.fx_models.insert_or_assign(Currency::EUR, LgmFxModel{d, &mm.curve_models.at(MarketIndex::ESTR),
                                                            Dual::constant(0.1), Dual::constant(0.3),
                                                            Dual::constant(1.1)});
    mm.equity_models.insert_or_assign("ACME", LgmEquityModel{d, Dual::constant(0.2), Dual::constant(0.01),
                                                             Dual::constant(-0.2), Dual::constant(50.0)});
    mm.rebuild_path_layout();
    ASSERT_EQ(mm.n_factors(), 4u);
    std::vector<Date> dates;
    for (int m = 1; m <= 120; ++m) dates.push_back(kRef.add_months(m));
    const Date maturity = kRef.add_months(144);
    mm.set_evaluation_dates(dates);
    mm.set_requests({discount(MarketIndex::ESTR, maturity), discount(MarketIndex::SOFR, maturity)});
    const double t = (dates.back() - kRef) / 365.0, big_t = (maturity - kRef) / 365.0;
    auto h = [](double lambda, double s) { return (1.0 - std::exp(-lambda * s)) / lambda; };
    auto zeta = [](double lambda, double sigma, double s) {
        return sigma * sigma * (std::exp(2.0 * lambda * s) - 1.0) / (2.0 * lambda);
    };
    const double expected[2] = {std::pow(h(lambda_d, big_t) - h(lambda_d, t), 2) * zeta(lambda_d, sigma_d, t),
                                std::pow(h(lambda_f, big_t) - h(lambda_f, t), 2) * zeta(lambda_f, sigma_f, t)};
    const std::size_t n_pairs = 1024;
    for (std::uint64_t seed : {42ull, 1ull}) {
        mm.set_seed(seed);
        double s[2] = {0, 0}, q[2] = {0, 0};
        for (std::size_t p = 0; p < n_pairs; ++p) {
            const auto path_a = mm.generate_path(2 * p).value();
            const auto path_b = mm.generate_path(2 * p + 1).value();
            const auto& a = path_a.back();
            const auto& b = path_b.back();
            const double half[2] = {0.5 * (std::log(v(a[1].discount)) - std::log(v(b[1].discount))),
                                    0.5 * (std::log(v(a[0].discount)) - std::log(v(b[0].discount)))};
            for (int i = 0; i < 2; ++i) s[i] += half[i] * half[i], q[i] += std::pow(half[i], 4);
        }
        const double k = static_cast<double>(n_pairs);
        for (int i = 0; i < 2; ++i) {
            const double var = s[i] / k;
            const double se = std::sqrt((q[i] / k - var * var) / (k - 1.0));
            EXPECT_LT(std::fabs(var - expected[i]), 3.0 * se)
                << (i == 0 ? "domestic" : "foreign") << " seed " << seed << " " << var / expected[i] - 1.0
                << " se " << se / expected[i];
        }
    }
}
