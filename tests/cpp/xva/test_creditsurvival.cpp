// CVA read from a credit curve under each of its interpolators: the survival between and past the pillars is the
// curve's own, worked out here by hand on the stripped pillar survivals, and the survival rows chained through the
// strip's sensitivities are the CVA's derivatives by the CDS quotes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <oneapi/tbb/task_arena.h>

#include "instruments/rates/makeswap.hpp"
#include "marketview/view_fixture.hpp"
#include "xva/engine.hpp"
#include "xva/makecontigentclaim.hpp"

namespace marivel::xva::engine {
namespace test_creditsurvival {

namespace view = testing::view;
using core::marketdatahandling::marketview::MarketView;
using math::interpolation::interpolator::Interpolator;
using time::date::Date;
using time::daycounter::DayCounter;

const std::vector<std::pair<std::string, std::pair<int, double>>> kCds = {
    {"CDS_ACME_EUR_1Y", {1, 0.005}}, {"CDS_ACME_EUR_3Y", {3, 0.008}}, {"CDS_ACME_EUR_5Y", {5, 0.011}}};
constexpr double kRecovery = 0.35;  // the netting set's: not the curve's 0.4

// The fixture's market with ACME stripped from three CDS quotes under `interpolator`, one quote moved by `bump`.
core::pricingcontext::PricingContext credit_market(Interpolator interpolator, const std::string& bumped = "",
                                                   double bump = 0.0, bool extrapolate = true) {
    auto store = view::quote_store();
    std::vector<std::string> ids;
    for (const auto& [id, q] : kCds) {
        store.add_quote(view::cds(id, q.first, q.second + (id == bumped ? bump : 0.0)));
        ids.push_back(id);
    }
    auto credit = view::credit(ids);
    credit.interpolator = interpolator;
    credit.enable_extrapolation = extrapolate;
    auto ctx = view::context().with_quote_store(store).with_credit_curve_configurations({credit});
    const auto st = ctx.initialize();
    EXPECT_TRUE(st.ok()) << st.error().to_string();
    return ctx;
}

// A swap receiving 3% against EURIBOR 6M, seven years by default: exposed past the last pillar too.
std::vector<contigentclaim::ContingentClaim> swap_claims(int months = 84) {
    auto swap = instruments::rates::makeswap::MakeSwap<double>()
                    .with_identifier("R")
                    .with_notional(1e6)
                    .with_start_date(view::kRef)
                    .with_maturity_date(view::kRef.add_months(months))
                    .with_fixed_rate(0.03)
                    .with_currency(Currency::EUR)
                    .with_market_index(view::kEur6m)
                    .with_side(core::trade::Side::LongReceive)
                    .build();
    EXPECT_TRUE(swap.ok()) << swap.error().to_string();
    instruments::rates::swap::SwapTrade<double> trade;
    trade.instrument = std::move(*swap);
    auto claims = makecontigentclaim::into_contingent_claims(trade);
    EXPECT_TRUE(claims.ok()) << claims.error().to_string();
    return std::move(*claims);
}

// Netting set A (the swap above, on ACME's curve), and B (`b_months` of the same swap on a flat spread) when given.
Result<visitors::exposureevaluator::ExposureResult> run(const core::pricingcontext::PricingContext& ctx,
                                                       const std::function<void(XvaEngine&)>& change = {},
                                                       int a_months = 84, int b_months = 0) {
    auto c = utils::serialization::from_json<XvaEngineConfig>(nlohmann::json::parse(R"({"model_configs": [
        {"market_index": "ESTR", "lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}},
        {"market_index": "EURIBOR6m", "driver": "ESTR"}], "n_paths": 16, "seed": 7, "frequency": "Quarterly"})"));
    if (!c) return MVError::invalid_value(c.error().message());
    MV_TRY(auto engine, XvaEngine::with_market_provider(ctx, MarketView::base(ctx), std::move(*c)));
    if (change) change(engine);
    csa::CsaTerms terms;
    terms.collateral_index = view::kEstr;
    terms.collateral_currency = Currency::EUR;
    terms.recovery = kRecovery;
    terms.credit_index = view::kAcme;
    std::map<std::string, nettingset::NettingSet> sets;
    sets.emplace("A", nettingset::NettingSet::with_csa_terms(swap_claims(a_months), terms));
    terms.credit_index.reset();
    terms.credit_spread = 0.01;
    if (b_months > 0) sets.emplace("B", nettingset::NettingSet::with_csa_terms(swap_claims(b_months), terms));
    tbb::task_arena arena(4);
    return arena.execute([&] { return engine.run(sets); });
}

// The stripped curve's pillars: times on its day counter (the reference date first, at survival 1).
struct Pillars {
    std::vector<double> times, survivals;
    DayCounter day_counter{};
    std::vector<std::vector<double>> by_quote;  // d survival_k / d quote_j, the strip's own
};

Pillars pillars_of(const core::pricingcontext::PricingContext& ctx) {
    const auto& element = ctx.constructed_elements().credit_curves.at(view::kAcme);
    const auto curve = element.curve();
    Pillars p;
    p.day_counter = curve->day_counter();
    const auto nodes = curve->nodes();
    for (const auto& [date, s] : *nodes) {
        p.times.push_back(time::daycounter::year_fraction(p.day_counter, view::kRef, date));
        p.survivals.push_back(s.value());
    }
    if (const auto* m = curve->ift_sensitivities()) p.by_quote = *m;
    return p;
}

// The survival at time t as each interpolation draws it through the pillars, the last segment carried on past
// the last pillar: log-linear, linear, and the natural cubic spline (second derivatives 0 at both ends).
double survival(Interpolator how, const Pillars& p, double t) {
    const auto& x = p.times;
    const auto& y = p.survivals;
    const std::size_t n = x.size();
    std::size_t i = 0;
    while (i + 2 < n && t > x[i + 1]) ++i;
    const double h = x[i + 1] - x[i], w = (t - x[i]) / h;
    if (how == Interpolator::LogLinear) return y[i] * std::pow(y[i + 1] / y[i], w);
    if (how == Interpolator::Linear) return y[i] + (y[i + 1] - y[i]) * w;
    // Second derivatives m_1 .. m_{n-2} from the spline's tridiagonal equations, by elimination.
    std::vector<double> m(n, 0.0), diag(n, 0.0), rhs(n, 0.0);
    for (std::size_t k = 1; k + 1 < n; ++k) {
        diag[k] = 2.0 * (x[k + 1] - x[k - 1]);
        rhs[k] = 6.0 * ((y[k + 1] - y[k]) / (x[k + 1] - x[k]) - (y[k] - y[k - 1]) / (x[k] - x[k - 1]));
    }
    for (std::size_t k = 2; k + 1 < n; ++k) {
        const double f = (x[k] - x[k - 1]) / diag[k - 1];
        diag[k] -= f * (x[k] - x[k - 1]);
        rhs[k] -= f * rhs[k - 1];
    }
    for (std::size_t k = n - 2; k >= 1; --k) m[k] = (rhs[k] - (x[k + 1] - x[k]) * m[k + 1]) / diag[k];
    const double a = 1.0 - w, b = w;
    return a * y[i] + b * y[i + 1] + ((a * a * a - a) * m[i] + (b * b * b - b) * m[i + 1]) * h * h / 6.0;
}

// (1 - R) sum EPE(t_i) P(t_i) (S(t_{i-1}) - S(t_i)): the exposure on each date's forward measure, discounted on the
// context's ESTR curve, with the survival worked out above.
double cva_by_hand(Interpolator how, const Pillars& p, const visitors::exposureevaluator::NpvCube& cube,
                   const core::pricingcontext::PricingContext& ctx) {
    const auto estr = ctx.constructed_elements().discount_curves.at(view::kEstr).curve();
    const auto epe = cube.epe();
    double sum = 0.0, before = 1.0;
    for (std::size_t i = 1; i < cube.dates.size(); ++i) {
        const double t = time::daycounter::year_fraction(p.day_counter, view::kRef, cube.dates[i]);
        const double s = survival(how, p, t);
        sum += epe[i] * estr->discount_factor(cube.dates[i]).value().value() * (before - s);
        before = s;
    }
    return (1.0 - kRecovery) * sum;
}

double reported(const visitors::exposureevaluator::ExposureResult& r, const std::string& label) {
    for (const auto& [l, x] : r.sensitivities)
        if (l == label) return x;
    ADD_FAILURE() << "no row " << label;
    return std::nan("");
}

const Interpolator kInterpolators[] = {Interpolator::LogLinear, Interpolator::Linear, Interpolator::CubicSpline};

TEST(XvaCreditSurvival, CvaReadsTheCurveAsItsInterpolationDrawsIt) {
    for (const Interpolator how : kInterpolators) {
        SCOPED_TRACE(math::interpolation::interpolator::to_string(how));
        const auto ctx = credit_market(how);
        const auto out = run(ctx);
        ASSERT_TRUE(out.ok()) << out.error().to_string();
        const Pillars p = pillars_of(ctx);
        ASSERT_EQ(p.times.size(), 4u);
        // The exposure runs two years past the last pillar, so the extrapolation counts too.
        ASSERT_GT(time::daycounter::year_fraction(p.day_counter, view::kRef, out->cubes[0].dates.back()),
                  p.times.back() + 1.5);
        // The hand survivals are the curve's own read (the CDS pricer's) at every exposure date.
        const auto curve = ctx.constructed_elements().credit_curves.at(view::kAcme).curve();
        for (const Date d : out->cubes[0].dates) {
            const double t = time::daycounter::year_fraction(p.day_counter, view::kRef, d);
            EXPECT_NEAR(survival(how, p, t), curve->discount_factor(d).value().value(), 1e-14) << d;
        }
        ASSERT_EQ(out->values[0].measure, "CVA");
        const double by_hand = cva_by_hand(how, p, out->cubes[0], ctx);
        EXPECT_GT(by_hand, 100.0);
        EXPECT_NEAR(out->values[0].value, by_hand, 1e-12 * by_hand);
    }
}

TEST(XvaCreditSurvival, SurvivalRowsThroughTheStripAreTheCvaDerivativesByTheCdsQuotes) {
    for (const Interpolator how : kInterpolators) {
        SCOPED_TRACE(math::interpolation::interpolator::to_string(how));
        const auto ctx = credit_market(how);
        const auto base = run(ctx);
        ASSERT_TRUE(base.ok()) << base.error().to_string();
        const Pillars p = pillars_of(ctx);
        ASSERT_EQ(p.by_quote.size(), kCds.size());
        const double h = 1e-6;
        std::vector<double> by_ad(kCds.size()), by_hand(kCds.size()), by_runs(kCds.size());
        double largest = 0.0;
        for (std::size_t j = 0; j < kCds.size(); ++j) {
            const std::string& quote = kCds[j].first;
            // By AD: the survival rows, each pillar's moved by the quote as the strip moves it.
            for (std::size_t k = 0; k < kCds.size(); ++k)
                by_ad[j] += reported(*base, "A.CVA." + kCds[k].first) * p.by_quote[k][j];
            // By central bumps of the quote, the curve stripped again: the hand CVA on the same exposure, and the
            // run itself on the same paths.
            const auto up = credit_market(how, quote, h), down = credit_market(how, quote, -h);
            by_hand[j] = (cva_by_hand(how, pillars_of(up), base->cubes[0], up) -
                          cva_by_hand(how, pillars_of(down), base->cubes[0], down)) / (2 * h);
            const auto run_up = run(up), run_down = run(down);
            ASSERT_TRUE(run_up.ok() && run_down.ok());
            by_runs[j] = (run_up->values[0].value - run_down->values[0].value) / (2 * h);
            largest = std::max(largest, std::abs(by_hand[j]));
        }
        ASSERT_GT(largest, 1e5);
        // The LogLinear strip's sensitivities are forward differences of bisections, good to some 1e-8 of the
        // largest; the survival strip's come from its Newton solution.
        const double bound = (how == Interpolator::LogLinear ? 1e-6 : 1e-8) * largest;
        for (std::size_t j = 0; j < kCds.size(); ++j) {
            EXPECT_NEAR(by_ad[j], by_hand[j], bound) << kCds[j].first;
            EXPECT_NEAR(by_ad[j], by_runs[j], bound) << kCds[j].first;
        }
    }
}

TEST(XvaCreditSurvival, ExposureDatesTheCurveDoesNotAnswerAreRefusedBeforeThePaths) {
    // Past the last pillar of a curve that does not extrapolate, under each interpolator, as the CDS pricer is.
    for (const Interpolator how : kInterpolators) {
        const auto out = run(credit_market(how, "", 0.0, false));
        ASSERT_FALSE(out.ok()) << math::interpolation::interpolator::to_string(how);
        EXPECT_EQ(out.error().to_string(),
                  "netting set 'A': curve CREDIT:ACME: 2030-04-02 is past its last pillar 2030-01-02 and the curve does "
                  "not extrapolate (enable_extrapolation=False): give it a pillar (a quote maturing) on or after "
                  "2030-04-02, or build it with enable_extrapolation=True: Interpolation error: Extrapolation is not "
                  "enabled, and the provided value is outside the range.");
    }
    // Survivals that would make a default probability negative: rising between pillars or past the last, or
    // extrapolated below zero.
    struct Row { Interpolator how; std::vector<Date> dates; std::vector<double> values; const char* error; };
    const std::vector<Date> one_three_five{view::kRef.add_months(12), view::kRef.add_months(36), view::kRef.add_months(60)};
    const std::vector<Date> one_two_three{view::kRef.add_months(12), view::kRef.add_months(24), view::kRef.add_months(36)};
    const Row rows[] = {
        {Interpolator::CubicSpline, one_three_five, {0.99, 0.95, 0.945},
         "netting set 'A': Invalid value error: the survival of credit curve CREDIT:ACME rises from 0.9432031125972936 "
         "on 2029-04-02 to 0.9435736544833707 on 2029-07-02 (CubicSpline interpolation of its survivals), which would "
         "be a negative default probability; check its quotes around those dates"},
        {Interpolator::CubicSpline, one_two_three, {0.99, 0.97, 0.92},
         "netting set 'A': Invalid value error: the survival of credit curve CREDIT:ACME rises from 0.8587607925000706 "
         "on 2029-07-02 to 0.8589756459177876 on 2029-10-02 (CubicSpline interpolation of its survivals extrapolated "
         "past its last pillar 2028-01-02), which would be a negative default probability; give the curve a quote "
         "maturing at or after 2029-10-02, or choose the LogLinear interpolator, whose survival never rises"},
        {Interpolator::Linear, one_three_five, {0.6, 0.3, 0.1},
         "netting set 'A': Invalid value error: curve CREDIT:ACME: the discount factor at 2031-04-02 would be "
         "-0.02448700410396719 (Linear interpolation of its discount factors extrapolated past its last pillar "
         "2030-01-02), and a discount factor must be positive; give the curve a quote maturing at or after 2031-04-02, "
         "or choose the LogLinear interpolator, whose extrapolation stays positive"},
    };
    for (const auto& r : rows) {
        const auto out = run(credit_market(r.how), [&](XvaEngine& e) {
            e.credit_curves.at(view::kAcme).dates = r.dates;
            e.credit_curves.at(view::kAcme).values = r.values;
        });
        ASSERT_FALSE(out.ok()) << r.error;
        EXPECT_EQ(out.error().to_string(), r.error);
    }
    // A set paid out within the pillars is not refused for exposure dates another set's trades run to.
    for (const Interpolator how : kInterpolators) {
        const auto out = run(credit_market(how, "", 0.0, false), {}, 48, 84);
        ASSERT_TRUE(out.ok()) << out.error().to_string();
        ASSERT_GT(out->cubes[0].dates.back(), view::kRef.add_months(60));
        EXPECT_GT(out->values[0].value, 0.0);
    }
}

}  // namespace test_creditsurvival
}  // namespace marivel::xva::engine
