// A path reads the terms that its state does not move from the model while they stay on the tape below it,
// and recomputes them otherwise: both roads must give the same values to the bit and the same sensitivities
// up to the order of summation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ad/tape.hpp"
#include "date_literals.hpp"
#include "fixtures.hpp"
#include "models/lgm/lgmmarketmodel.hpp"

namespace lgmpathterms_test {

using marivel::ad::dual::Dual;
using marivel::currencies::currency::Currency;
using marivel::indices::marketindex::MarketIndex;
using marivel::models::lgm::lgmcomponents::LgmFxModel;
using marivel::models::lgm::lgmcomponents::LgmRateModel;
using marivel::models::lgm::lgmmarketmodel::LgmMarketModel;
using marivel::testing::D;
using marivel::testing::FlatCurve;
using marivel::time::date::Date;
using marivel::time::daycounter::DayCounter;
using marivel::xva::visitors::marketmodel::DiscountRequest;
using marivel::xva::visitors::marketmodel::ForwardRateRequest;
using marivel::xva::visitors::marketmodel::FxRequest;
using marivel::xva::visitors::marketmodel::PathResponses;
using marivel::xva::visitors::marketmodel::SimulationRequest;
namespace tape = marivel::ad::tape;

namespace {

const Date kRef = D("2024-01-02");

struct Case {
    const char* name;
    bool fx = false;          // EUR and GBP components
    bool own_models = false;  // components on rate models of their own, as the XVA engine gives them
    bool correlated = false;
    bool compact = false;
    bool unknown_fx = false;  // a request for a currency nobody simulates
    bool fixings = false;     // forwards fixed on the path, on dates in order
};

// One market on the thread's tape: its numbers are tape inputs while the tape records.
struct Session {
    std::vector<Dual> inputs;
    std::unique_ptr<FlatCurve<Dual>> usd, eur, gbp;
    std::vector<std::unique_ptr<LgmRateModel<Dual>>> own;
    std::unique_ptr<LgmMarketModel> mm;

    // Curve rates, then lambda and two sigmas per currency, then vol, correlation and spot per FX currency.
    void make_inputs() {
        for (double x : {0.04, 0.02, 0.05, 0.03, 0.01, 0.012, 0.0, 0.008, 0.007, 0.01, 0.012, 0.011, 0.08, 0.3, 1.1,
                         0.1, -0.2, 1.25})
            inputs.push_back(Dual::make(x));
        usd = std::make_unique<FlatCurve<Dual>>(inputs[0]);
        eur = std::make_unique<FlatCurve<Dual>>(inputs[1]);
        gbp = std::make_unique<FlatCurve<Dual>>(inputs[2]);
    }

    // The model of currency c (0 USD, 1 EUR, 2 GBP): sigma changes at half a year; EUR has zero reversion.
    LgmRateModel<Dual> rate_model(std::size_t c, const FlatCurve<Dual>& curve) const {
        const Dual* x = &inputs[3 + 3 * c];
        return LgmRateModel<Dual>::new_piecewise(x[0], {{0.0, x[1]}, {0.5, x[2]}}, curve).value();
    }
    LgmFxModel fx_model(std::size_t k, const LgmRateModel<Dual>* d, const LgmRateModel<Dual>* f) const {
        const Dual* x = &inputs[12 + 3 * k];
        return LgmFxModel{d, f, x[0], x[1], x[2]};
    }

    void build(const Case& s) {
        mm = std::make_unique<LgmMarketModel>(Currency::USD, MarketIndex::SOFR, kRef, DayCounter::Actual365);
        mm->add_curve_model(MarketIndex::SOFR, rate_model(0, *usd));
        if (s.fx) {
            mm->add_curve_model(MarketIndex::ESTR, rate_model(1, *eur));
            mm->add_curve_model(MarketIndex::SONIA, rate_model(2, *gbp));
            const LgmRateModel<Dual>* d = &mm->curve_models.at(MarketIndex::SOFR);
            const LgmRateModel<Dual>* e = &mm->curve_models.at(MarketIndex::ESTR);
            const LgmRateModel<Dual>* g = &mm->curve_models.at(MarketIndex::SONIA);
            if (s.own_models) {
                own.push_back(std::make_unique<LgmRateModel<Dual>>(rate_model(0, *usd)));
                own.push_back(std::make_unique<LgmRateModel<Dual>>(rate_model(1, *eur)));
                d = own[0].get();
                e = own[1].get();
            }
            mm->fx_models.insert_or_assign(Currency::EUR, fx_model(0, d, e));
            mm->fx_models.insert_or_assign(Currency::GBP, fx_model(1, d, g));
            if (s.correlated) {
                std::vector<std::vector<double>> c(5, std::vector<double>(5, 0.0));
                for (std::size_t i = 0; i < 5; ++i) c[i][i] = 1.0;
                c[0][1] = c[1][0] = 0.5;
                c[1][3] = c[3][1] = 0.3;
                c[2][4] = c[4][2] = -0.4;
                mm->correlation = c;
            }
            mm->rebuild_path_layout();
        }
        // A zero first step, equal dates, a backward step, then monthly to quarterly steps; in order where
        // forwards fix on the path.
        std::vector<Date> dates{kRef,          D("2024-02-02"), D("2024-02-02"), D("2024-04-02"),
                                D("2024-03-02"), D("2024-07-02"), D("2025-01-02"), D("2026-01-02")};
        if (s.fixings) std::swap(dates[3], dates[4]);
        mm->set_evaluation_dates(dates);
        const MarketIndex foreign = s.fx ? MarketIndex::ESTR : MarketIndex::SARON;  // SARON: no model
        std::vector<SimulationRequest> requests(8);
        requests[0].forward_rate = ForwardRateRequest{MarketIndex::SOFR, D("2025-01-02"), D("2025-01-02"), D("2025-07-02")};
        requests[1].forward_rate = ForwardRateRequest{MarketIndex::SOFR, D("2025-06-02"), std::nullopt, std::nullopt};
        requests[2].forward_rate = ForwardRateRequest{foreign, D("2024-06-02"), D("2024-06-02"), D("2025-06-02")};
        requests[2].discount = DiscountRequest{foreign, D("2026-06-02")};
        requests[3].discount = DiscountRequest{MarketIndex::SOFR, D("2024-09-02")};
        requests[3].fx = FxRequest{std::nullopt, std::nullopt, s.fx ? Currency::GBP : Currency::USD};
        requests[4].discount = DiscountRequest{MarketIndex::SOFR, D("2027-01-02")};
        requests[4].payment_date = D("2024-04-02");
        requests[5].fx = FxRequest{std::nullopt, std::nullopt, s.fx ? Currency::EUR : Currency::USD};
        requests[6].forward_rate = ForwardRateRequest{MarketIndex::SONIA, D("2025-02-02"), std::nullopt, std::nullopt};
        requests[7].fx = FxRequest{std::nullopt, std::nullopt, s.unknown_fx ? Currency::JPY : Currency::USD};
        if (s.fixings) {
            // On an evaluation date; inside a step, beside a domestic fixing earlier in the same step; an
            // instantaneous rate inside the last step.
            requests[0].path_fixing = D("2025-01-02");
            requests[2].path_fixing = D("2024-06-02");
            requests[1].path_fixing = D("2025-06-02");
            SimulationRequest domestic;
            domestic.forward_rate = ForwardRateRequest{MarketIndex::SOFR, D("2024-05-15"), D("2024-05-15"), D("2024-11-15")};
            domestic.path_fixing = D("2024-05-15");
            domestic.payment_date = D("2024-11-15");
            requests.push_back(domestic);
        }
        mm->set_requests(requests);
        if (s.compact)
            mm->set_request_dates({std::nullopt, D("2024-04-02"), std::nullopt, D("2024-07-02"), std::nullopt,
                                   D("2024-02-02"), std::nullopt, std::nullopt});
    }
};

// What a session saw: every part of every response of every path (NaN for an absent one), the error if a path
// failed, the input adjoints and the tape nodes of the last path.
struct Seen {
    std::vector<double> values;
    std::string error;
    std::vector<double> adjoints;
    std::size_t nodes = 0;
};

constexpr std::size_t kPaths = 6;

// planned: the model is built on the tape below the paths' mark; otherwise its terms are rewound away.
Seen run(const Case& s, bool planned) {
    Seen seen;
    tape::start_recording_fwd();
    Session session;
    session.make_inputs();
    if (planned) {
        session.build(s);
        tape::set_mark_fwd();
    } else {
        tape::set_mark_fwd();
        session.build(s);
        tape::rewind_to_mark_fwd();
    }
    PathResponses<Dual> responses;
    for (std::size_t p = 0; p < kPaths && seen.error.empty(); ++p) {
        tape::rewind_to_mark_fwd();
        const std::size_t before = tape::thread_tape().len();
        if (auto st = session.mm->generate_path_into(p, responses); !st) {
            seen.error = st.error().to_string();
            break;
        }
        seen.nodes = tape::thread_tape().len() - before;
        Dual total = Dual::constant(0.0);
        for (const auto& date : responses)
            for (const auto& r : date) {
                for (const auto* part : {&r.discount, &r.forward_rate, &r.fx, &r.spot, &r.path_dependent, &r.numeraire}) {
                    seen.values.push_back(*part ? (*part)->value() : std::nan(""));
                    if (*part) total = Dual(total + **part);
                }
            }
        EXPECT_TRUE(total.backward_to_mark().ok());
    }
    EXPECT_TRUE(tape::propagate_mark_to_start_fwd().ok());
    for (const Dual& x : session.inputs) seen.adjoints.push_back(x.adjoint().value().value.value);
    session.mm.reset();
    tape::stop_recording_fwd();
    tape::rewind_to_init_fwd();
    return seen;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(LgmPathTerms, PrecomputedAndRecomputedTermsAgree) {
    const Case setups[] = {
        {"one rate"},
        {"one rate, compact", false, false, false, true},
        {"two FX", true},
        {"two FX, correlated", true, false, true},
        {"two FX on their own rate models", true, true, true},
        {"two FX, compact", true, true, false, true},
        {"one rate, fixings", false, false, false, false, false, true},
        {"two FX, correlated, fixings", true, true, true, false, false, true},
    };
    for (const Case& s : setups) {
        SCOPED_TRACE(s.name);
        const Seen planned = run(s, true);
        const Seen recomputed = run(s, false);
        ASSERT_EQ(planned.error, "");
        ASSERT_EQ(recomputed.error, "");
        ASSERT_EQ(planned.values.size(), recomputed.values.size());
        std::size_t present = 0;
        for (std::size_t i = 0; i < planned.values.size(); ++i) {
            EXPECT_TRUE(same_bits(planned.values[i], recomputed.values[i]))
                << i << ": " << planned.values[i] << " vs " << recomputed.values[i];
            present += !std::isnan(planned.values[i]);
        }
        EXPECT_GT(present, kPaths * 8);
        ASSERT_EQ(planned.adjoints.size(), recomputed.adjoints.size());
        std::size_t moved = 0;
        for (std::size_t i = 0; i < planned.adjoints.size(); ++i) {
            const double a = planned.adjoints[i], b = recomputed.adjoints[i];
            EXPECT_NEAR(a, b, 1e-12 * (1.0 + std::fabs(b))) << "input " << i;
            moved += b != 0.0;
        }
        EXPECT_GE(moved, s.fx ? 12u : 4u);  // curve rates, lambdas, sigmas, FX numbers reach the paths
        // What the state does not move is not recorded again on every path.
        EXPECT_LT(2 * planned.nodes, recomputed.nodes);
    }
}

// Every answer of a path, by date, position and part (NaN for an absent one), recording off.
std::vector<std::vector<std::vector<double>>> answers(const LgmMarketModel& mm, std::size_t path) {
    std::vector<std::vector<std::vector<double>>> out;
    const auto responses = mm.generate_path(path).value();
    for (const auto& date : responses) {
        auto& row = out.emplace_back();
        for (const auto& r : date)
            for (const auto* part : {&r.discount, &r.forward_rate, &r.fx, &r.spot, &r.path_dependent, &r.numeraire})
                row.emplace_back().push_back(*part ? (*part)->value() : std::nan(""));
    }
    return out;
}

TEST(LgmPathTerms, ForwardsFixedOnThePathKeepTheirRateAndLeaveEveryOtherAnswer) {
    // The same market with and without path fixings: every answer but a fixed forward's after its date keeps
    // its bits (the bridge draws from dimensions after the steps'); a fixed forward answers one rate at every
    // later date, on an evaluation date the one that date answered.
    for (const Case& s : {Case{"one rate, fixings", false, false, false, false, false, true},
                          Case{"two FX, correlated, fixings", true, true, true, false, false, true}}) {
        SCOPED_TRACE(s.name);
        Session fixed, unfixed;
        fixed.make_inputs();
        unfixed.make_inputs();
        fixed.build(s);
        unfixed.build(s);
        auto requests = unfixed.mm->requests();
        for (auto& r : requests) r.path_fixing.reset();
        unfixed.mm->set_requests(requests);
        const auto& dates = fixed.mm->evaluation_dates();
        const auto& listed = fixed.mm->requests();
        for (std::size_t path = 0; path < kPaths; ++path) {
            const auto a = answers(*fixed.mm, path), b = answers(*unfixed.mm, path);
            ASSERT_EQ(a.size(), dates.size());
            std::size_t held = 0;
            for (std::size_t k = 0; k < listed.size(); ++k) {
                std::optional<double> kept;
                for (std::size_t n = 0; n < dates.size(); ++n) {
                    const bool after = listed[k].path_fixing && dates[n] > *listed[k].path_fixing &&
                                       (!listed[k].payment_date || dates[n] < *listed[k].payment_date) &&
                                       !std::isnan(a[n][6 * k + 1][0]);
                    for (std::size_t part = 0; part < 6; ++part) {
                        const double x = a[n][6 * k + part][0], y = b[n][6 * k + part][0];
                        if (part == 1 && after) continue;
                        EXPECT_TRUE(same_bits(x, y)) << "request " << k << " date " << n << " part " << part;
                    }
                    if (!after) continue;
                    const double rate = a[n][6 * k + 1][0];
                    if (!kept) kept = rate;
                    EXPECT_TRUE(same_bits(rate, *kept)) << "request " << k << " date " << n;
                    ++held;
                }
            }
            EXPECT_GE(held, s.fx ? 6u : 3u);
            // Fixed on 2025-01-02, an evaluation date: the answer there.
            EXPECT_TRUE(same_bits(a[7][1][0], b[6][1][0]));
            EXPECT_FALSE(same_bits(a[7][1][0], b[7][1][0]));
        }
    }
}

// A fixing inside a step is drawn from the exact law given the step's ends: the rates, spots and discount
// factors of the next date have the moments they have when the fixing date is itself an evaluation date.
TEST(LgmPathTerms, AFixingInsideAStepHasTheLawOfAStepThroughItsDate) {
    const Case s{"two FX, correlated, fixings", true, true, true, false, false, true};
    Session inside, stepped;
    inside.make_inputs();
    stepped.make_inputs();
    inside.build(s);
    stepped.build(s);
    auto dates = stepped.mm->evaluation_dates();
    dates.insert(dates.begin() + 5, D("2024-05-15"));
    dates.insert(dates.begin() + 6, D("2024-06-02"));
    stepped.mm->set_evaluation_dates(dates);
    // The answers at 2024-07-02: the EUR and domestic fixings (requests 2 and 8), a USD discount factor, the
    // EUR and GBP spots and the EUR discount factor.
    const auto sample = [](const LgmMarketModel& mm, std::size_t at, std::size_t path) {
        const auto r = mm.generate_path(path).value()[at];
        return std::vector<double>{r[2].forward_rate->value(), r[8].forward_rate->value(), r[3].discount->value(),
                                   r[5].fx->value(), r[3].fx->value(), r[2].discount->value()};
    };
    constexpr std::size_t kMany = 1 << 14;
    const auto moments = [&](const LgmMarketModel& mm, std::size_t at) {
        std::vector<std::vector<double>> xs;
        for (std::size_t p = 0; p < kMany; ++p) xs.push_back(sample(mm, at, p));
        const std::size_t m = xs.front().size();
        std::vector<double> mean(m, 0.0), cov(m * m, 0.0);
        for (const auto& x : xs)
            for (std::size_t i = 0; i < m; ++i) mean[i] += x[i] / kMany;
        for (const auto& x : xs)
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t j = 0; j < m; ++j) cov[i * m + j] += (x[i] - mean[i]) * (x[j] - mean[j]) / kMany;
        return std::pair{mean, cov};
    };
    const auto [m1, c1] = moments(*inside.mm, 5);
    const auto [m2, c2] = moments(*stepped.mm, 7);
    const std::size_t m = m1.size();
    for (std::size_t i = 0; i < m; ++i) {
        EXPECT_NEAR(m1[i], m2[i], 0.01 * std::sqrt(c2[i * m + i])) << i;
        for (std::size_t j = 0; j <= i; ++j) {
            const double scale = std::sqrt(c2[i * m + i] * c2[j * m + j]);
            EXPECT_NEAR(c1[i * m + j], c2[i * m + j], 0.03 * scale) << i << ", " << j;
        }
    }
}

TEST(LgmPathTerms, AnUnsimulatedCurrencyFailsAlikeOnBothRoads) {
    const Case s{"unknown FX", true, false, false, false, true};
    EXPECT_EQ(run(s, true).error, "Not found error: FX state for JPY at 2024-01-02");
    EXPECT_EQ(run(s, false).error, "Not found error: FX state for JPY at 2024-01-02");
}

TEST(LgmPathTerms, TermsMadeWhileNothingRecordsAreRemadeByARecordingPath) {
    // Made while nothing records, the terms carry no nodes: a recording path must not read them, or it would
    // miss the inputs it reaches. It records what the recomputing road records, with the same values.
    const Case s{"two FX", true};
    const Seen recomputed = run(s, false);
    Session session;
    session.make_inputs();
    session.build(s);
    const auto plain = session.mm->generate_path(kPaths - 1).value();
    tape::start_recording_fwd();
    const auto recorded = session.mm->generate_path(kPaths - 1).value();
    EXPECT_EQ(tape::thread_tape().len(), recomputed.nodes);
    tape::stop_recording_fwd();
    tape::rewind_to_init_fwd();
    std::size_t k = (kPaths - 1) * recomputed.values.size() / kPaths;
    for (const auto& path : {plain, recorded}) {
        std::size_t i = k;
        for (const auto& date : path)
            for (const auto& r : date)
                for (const auto* part : {&r.discount, &r.forward_rate, &r.fx, &r.spot, &r.path_dependent, &r.numeraire})
                    EXPECT_TRUE(same_bits(*part ? (*part)->value() : std::nan(""), recomputed.values[i++]));
        EXPECT_EQ(i, recomputed.values.size());
    }
}

}  // namespace lgmpathterms_test
