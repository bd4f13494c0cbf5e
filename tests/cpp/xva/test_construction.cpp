/*
 * Builds the XVA engine on a fixture market and exercises it at three depths: construction alone,
 * one block of paths through with_model, and whole runs over netting sets. Market prepares the
 * pricing context, optionally with one quote moved, and the engine it builds holds frozen curves,
 * parameters and spots that many tests then alter by hand. Reported sensitivities are judged
 * against central differences of complete re-runs, which works because the seed is fixed and
 * results repeat bit for bit for the worker counts tried. Tests that call with_model themselves
 * start the tape first, then stop and rewind it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "ad/tape.hpp"
#include "marketview/view_fixture.hpp"
#include <oneapi/tbb/task_arena.h>

#include "xva/engine.hpp"
#include "instruments/rates/makeswap.hpp"
#include "xva/makecontigentclaim.hpp"

namespace marivel::xva::engine {
namespace {

namespace ser = utils::serialization;
namespace view = testing::view;
using core::marketdatahandling::marketview::MarketView;
using time::daycounter::DayCounter;

// Assembles the configuration text from JSON fragments, so a test states just the models, FX
// entries and path count it cares about. The seed is always 7, which keeps the simulated paths
// equal between engines that are built separately and then compared.
XvaEngineConfig config(const std::string& models, const std::string& fx = "[]", int n_paths = 8) {
    auto c = ser::from_json<XvaEngineConfig>(nlohmann::json::parse(
        R"({"model_configs": )" + models + R"(, "fx_configs": )" + fx + R"(, "n_paths": )" +
        std::to_string(n_paths) + R"(, "seed": 7, "frequency": "Quarterly"})"));
    EXPECT_TRUE(c.ok()) << c.error().to_string();
    // After a failed read the expectation above has already recorded the failure; an empty
    // configuration is returned because dereferencing a failed result would not be valid.
    return c.ok() ? *c : XvaEngineConfig{};
}

// The two standard entries: ESTR brings dynamics of its own, while EURIBOR 6M names ESTR as driver
// and therefore gives neither lambda nor a parameter source.
const char* kFixed = R"({"market_index": "ESTR", "lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}})";
const char* kDerived = R"({"market_index": "EURIBOR6m", "driver": "ESTR"})";

// A pricing context ready for an engine: the fixture's quotes, a USD/EUR rate of 0.9, then
// initialisation. The stores are put in place before initialize is called, so what it prepares
// already sees the moved quote and the FX rate.
struct Market {
    core::pricingcontext::PricingContext ctx;
    // Optionally one quote of the fixture moved by `bump`.
    explicit Market(const std::string& bumped = "", double bump = 0.0) : ctx(view::context()) {
        if (!bumped.empty()) {
            auto store = view::quote_store();
            const auto q = store.select(bumped);
            EXPECT_TRUE(q.has_value()) << bumped;
            // The bump is absolute and goes on the mid level: a quote of 0.23 moved by 1e-4 is
            // stored as 0.2301. Difference quotients in the tests therefore divide by 2h without
            // any scaling by the quote.
            if (q) store.add_quote(view::parsed(bumped, q->levels.mid.value() + bump));
            ctx = std::move(ctx).with_quote_store(store);
        }
        quotes::fxstore::FxStore fx;
        EXPECT_TRUE(fx.add_fx_rate(Currency::USD, Currency::EUR, ad::dual::Dual::constant(0.9)).ok());
        ctx = std::move(ctx).with_fx_store(fx);
        const auto st = ctx.initialize();
        EXPECT_TRUE(st.ok()) << st.error().to_string();
    }
    // Can be called repeatedly on one Market, because the context is left unchanged and a new base
    // view is made for each engine. Errors are handed back rather than asserted, since the failure
    // tables need them.
    Result<XvaEngine> build(XvaEngineConfig c) const {
        return XvaEngine::with_market_provider(ctx, MarketView::base(ctx), std::move(c));
    }
};

TEST(XvaConstruction, FreezesCurvesParametersSpotsAndCreditCurves) {
    const Market m;
    auto e = m.build(config(std::string("[") + kFixed + "," + kDerived + "]", R"([{"foreign_currency": "USD", "fx_vol": 0.1}])"));
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    EXPECT_EQ(e->n_paths, 8u);
    EXPECT_EQ(e->seed, 7u);
    EXPECT_EQ(e->frequency, time::enums::Frequency::Quarterly);
    EXPECT_EQ(e->reference_date, view::kRef);
    EXPECT_EQ(e->base_index, view::kEstr);
    EXPECT_EQ(e->domestic_currency, Currency::EUR);
    // Construction leaves the requests empty; run fills them from the claims. Tests that bypass
    // run must add their own.
    EXPECT_TRUE(e->simulation_requests.empty());
    ASSERT_EQ(e->fx_configs.size(), 1u);
    EXPECT_EQ(e->fx_spots.at(Currency::USD), 0.9);

    const auto& estr = e->model_params.at(view::kEstr);
    // A fixed sigma becomes a schedule of one piece that starts at time 0 and holds 0.01
    // throughout, so fixed and calibrated models can be read through the same field.
    EXPECT_EQ(estr.sigma_schedule, (std::vector<std::pair<double, double>>{{0.0, 0.01}}));
    EXPECT_EQ(estr.lambda, 0.03);
    EXPECT_FALSE(estr.vol_pillars || estr.driver);
    // The derived curve: the driver's dynamics over its own discount factors.
    const auto& eur6m = e->model_params.at(view::kEur6m);
    EXPECT_EQ(eur6m.sigma_schedule, estr.sigma_schedule);
    EXPECT_EQ(eur6m.lambda, 0.03);
    EXPECT_EQ(eur6m.driver, view::kEstr);
    // Sharing the driver's dynamics must not mean sharing its curve: the derived index keeps the
    // discount factors bootstrapped from its own quotes.
    EXPECT_NE(e->curve_snapshots.at(view::kEur6m).discount_factors, e->curve_snapshots.at(view::kEstr).discount_factors);
    EXPECT_EQ(e->curve_snapshots.at(view::kEstr).discount_factors,
              e->discount_curves.at(view::kEstr).discount_factors);
    EXPECT_EQ(e->curve_snapshots.at(view::kEstr).pillar_labels.size(), view::kEstrQuotes.size());
    // Both configured curves are in the discount map, and for ESTR the factors there equal those
    // of the model's snapshot.
    ASSERT_EQ(e->discount_curves.size(), 2u);

    const auto& acme = e->credit_curves.at(view::kAcme);
    ASSERT_FALSE(acme.values.empty());
    // Dates, values and labels run in parallel, one entry per pillar, so dropping the reference
    // node has to shorten all three alike.
    EXPECT_EQ(acme.values.size(), acme.dates.size());
    EXPECT_EQ(acme.pillar_labels.size(), acme.values.size());
    EXPECT_GT(acme.dates.front(), view::kRef);  // the reference node is dropped
}

// Parameters are keyed by index, so a second ESTR entry overwrites the first: lambda ends at 0.05,
// sigma at 0.02, and one model remains instead of two.
TEST(XvaConstruction, LaterConfigurationOfAnIndexReplacesTheEarlier) {
    const Market m;
    auto e = m.build(config(std::string("[") + kFixed +
                            R"(, {"market_index": "ESTR", "lambda": 0.05, "parameter_source": {"Fixed": {"sigma": 0.02}}}])"));
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    EXPECT_EQ(e->model_params.at(view::kEstr).lambda, 0.05);
    EXPECT_EQ(e->model_params.at(view::kEstr).sigma_schedule.front().second, 0.02);
    EXPECT_EQ(e->model_params.size(), 1u);
}

TEST(XvaConstruction, AModelledCurveIsTheSameSnapshotInTheDiscountCurveMap) {
    // Read once for both maps: the model's snapshot, the funding map's and one taken on its own agree exactly.
    const Market m;
    auto e = m.build(config(std::string("[") + kFixed + "," + kDerived + "]"));
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
    // Both curves are requested straight from the market view, outside the engine, which gives an
    // independent snapshot to compare with.
    const auto data = MarketView::base(m.ctx)
                          .handle_request(core::marketdatahandling::marketdata::MarketDataRequest{}
                                              .with_constructed_elements_request(
                                                  {{ConstructedElementRequest::Kind::DiscountCurve, view::kEstr},
                                                   {ConstructedElementRequest::Kind::DiscountCurve, view::kEur6m}}))
                          .value();
    // Compares the snapshots field by field and exactly, doubles included. A tolerance would hide
    // a curve that was built twice with slightly different results. A field added to CurveSnapshot
    // has to be added here to be covered.
    const auto same = [](const CurveSnapshot& a, const CurveSnapshot& b) {
        return a.dates == b.dates && a.discount_factors == b.discount_factors && a.pillar_labels == b.pillar_labels &&
               a.pillar_values == b.pillar_values && a.ift_sensitivities == b.ift_sensitivities &&
               a.interpolator == b.interpolator && a.day_counter == b.day_counter && a.pillar_dates == b.pillar_dates;
    };
    for (const auto& index : {view::kEstr, view::kEur6m}) {
        const auto alone = snapshot_curve_data(data, index).value();
        EXPECT_FALSE(alone.dates.empty());
        EXPECT_TRUE(same(e->curve_snapshots.at(index), alone)) << index.to_string();
        EXPECT_TRUE(same(e->discount_curves.at(index), alone)) << index.to_string();
    }
}

TEST(XvaConstruction, CalibratedCurveCarriesOneVolPillarPerInstrument) {
    const Market m;
    auto e = m.build(config(
        R"([{"market_index": "EURIBOR6m", "lambda": 0.03,
             "parameter_source": {"Calibrated": {"source": {"Surface": {"market_index": "EURIBOR6m"}}}}}])"));
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    const auto& p = e->model_params.at(view::kEur6m);
    ASSERT_TRUE(p.vol_pillars.has_value());
    // The fixture's surface has two EURIBOR 6M caplets, 1Y and 2Y, and each gives one pillar and
    // one sigma piece, in order of maturity.
    ASSERT_EQ(p.vol_pillars->size(), 2u);
    EXPECT_EQ(p.sigma_schedule.size(), 2u);
    EXPECT_EQ((*p.vol_pillars)[0].label, view::caplet("1Y"));
    EXPECT_EQ((*p.vol_pillars)[1].market_vol, 0.23);
    // A zero here would silently remove that volatility quote from the reported risk, although the
    // calibrated sigma depends on it.
    for (const auto& v : *p.vol_pillars) EXPECT_NE(v.sigma_sensitivity, 0.0) << v.label;
}

// The schedule is bootstrapped, so the second caplet's sigma also moves with the first caplet's quote: the
// differentiable schedule carries both, as re-building the engine with each quote bumped both ways shows.
TEST(XvaConstruction, CalibratedSigmasMoveWithEveryQuoteTheirPieceFollows) {
    const std::string models =
        R"([{"market_index": "EURIBOR6m", "lambda": 0.03,
             "parameter_source": {"Calibrated": {"source": {"Surface": {"market_index": "EURIBOR6m"}}}}}])";
    const Market m;
    auto e = m.build(config(models));
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    const auto& p = e->model_params.at(view::kEur6m);
    ASSERT_EQ(p.sigma_schedule.size(), 2u);
    const std::string ids[] = {view::caplet("1Y"), view::caplet("2Y")};
    // One pass per sigma piece. The tape is recorded afresh each time, so the adjoints read in a
    // pass belong to that single output and do not add up over both.
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Recording has to begin before the schedule is made, since making it is what registers
        // the quotes as inputs and writes the steps from quote to sigma on the tape.
        ad::tape::start_recording_fwd();
        LabelledInputs inputs;
        const auto schedule = p.dualfwd_schedule(inputs);
        // Both quotes become inputs, also for the first piece, which does not depend on the second
        // of them.
        ASSERT_EQ(inputs.size(), 2u);
        ASSERT_TRUE(schedule[i].second.backward_to_mark().ok());
        for (std::size_t j = 0; j < 2; ++j) {
            // Adjoints on this tape carry a forward part as well; primal takes the plain
            // derivative out of them.
            const double ad = ad::forward::primal(inputs[j].second.adjoint().value());
            const double h = 1e-4;
            double sides[2];
            for (int side = 0; side < 2; ++side) {
                // Each side builds a new market and a new engine, so the moved quote passes
                // through the whole calibration and not just through the last step.
                const Market bumped(ids[j], side == 0 ? h : -h);
                auto moved = bumped.build(config(models));
                ASSERT_TRUE(moved.ok()) << moved.error().to_string();
                sides[side] = moved->model_params.at(view::kEur6m).sigma_schedule[i].second;
            }
            const double fd = (sides[0] - sides[1]) / (2 * h);
            // The first piece is fixed by the first caplet alone. Moving the second quote must
            // leave it unchanged to the last bit, hence a difference of exactly zero.
            if (j > i) EXPECT_EQ(fd, 0.0) << ids[j];
            // The bound is relative to the difference quotient, with 1e-12 as a floor for the pair
            // whose quotient is zero, where a purely relative bound would allow nothing at all.
            EXPECT_NEAR(ad, fd, 1e-5 * std::fabs(fd) + 1e-12) << ids[j];
        }
        // A higher first quote leaves the second piece less variance to add.
        if (i == 1) EXPECT_LT(ad::forward::primal(inputs[0].second.adjoint().value()), 0.0);
        // Recording stops before the tape is rewound, and the rewind leaves it empty for the next
        // pass.
        ad::tape::stop_recording_fwd();
        ad::tape::rewind_to_init_fwd();
    }
}

TEST(XvaConstruction, FailuresAreExact) {
    const Market m;
    struct Row { std::string models; std::string fx; int n_paths; const char* error; };
    const std::string fixed(kFixed);
    // Besides the wording, the rows fix when an entry is complete: without a driver it needs both
    // a parameter source and lambda, with a driver it may have neither. In the row where two
    // curves drive each other no entry has dynamics of its own, so the search ends at the first
    // one.
    const Row rows[] = {
        {"[" + fixed + "]", "[]", 0, "Invalid value error: n_paths must be positive"},
        {R"([{"market_index": "ESTR", "lambda": 0.03}])", "[]", 8,
         "Invalid value error: the model_configs entry for ESTR must set `parameter_source`"},
        {R"([{"market_index": "ESTR", "parameter_source": {"Fixed": {"sigma": 0.01}}}])", "[]", 8,
         "Invalid value error: the model_configs entry for ESTR must set `lambda` (or use `driver`)"},
        {R"([{"market_index": "EURIBOR6m", "parameter_source": {"Calibrated": {"source": {"Surface": {"market_index": "EURIBOR6m"}}}}}])",
         "[]", 8, "Invalid value error: the model_configs entry for EURIBOR6m must set `lambda` to calibrate"},
        {R"([{"market_index": "SONIA", "lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}])", "[]", 8,
         "Not found error: Discount curve not found for index SONIA"},
        {"[" + fixed + R"(, {"market_index": "EURIBOR6m", "driver": "ESTR", "lambda": 0.02}])", "[]", 8,
         "Invalid value error: the model_configs entry for EURIBOR6m: `driver` is mutually exclusive with `lambda` and "
         "`parameter_source` because the curve inherits its driver's dynamics"},
        // derived curves only: the driver is never resolved
        {R"([{"market_index": "EURIBOR6m", "driver": "ESTR"}, {"market_index": "ESTR", "driver": "EURIBOR6m"}])", "[]",
         8, "Not found error: Driver model ESTR for EURIBOR6m must be configured as a model_configs entry of its own, with "
            "`lambda` and `parameter_source` (not `driver`)"},
        {"[" + fixed + "]", R"([{"foreign_currency": "GBP", "fx_vol": 0.1}])", 8,
         "the context's FX rates give no GBP/EUR rate: store one with add(\"GBP\", \"EUR\", rate) on the FxStore "
         "given to the context as fx=: Not found error: FX spot not found for GBP/EUR"},
    };
    for (const auto& r : rows) {
        auto e = m.build(config(r.models, r.fx, r.n_paths));
        ASSERT_FALSE(e.ok()) << r.error;
        EXPECT_EQ(e.error().to_string(), r.error);
    }
    // A negative fixed sigma fails its validation.
    auto neg = m.build(config(R"([{"market_index": "ESTR", "lambda": 0.03, "parameter_source": {"Fixed": {"sigma": -0.01}}}])"));
    ASSERT_FALSE(neg.ok());
    // rfind with start position 0 matches at the beginning or not at all, so this tests for a
    // prefix: the kind of error is fixed, the rest of the text is free.
    EXPECT_EQ(neg.error().to_string().rfind("Invalid value error: ", 0), 0u) << neg.error().to_string();
}

// The chunk's labels and the path the body draws, from one call of with_model.
struct Seen {
    // Labels and values are parallel: entry i of one belongs to entry i of the other, in the order
    // in which the model hands over its inputs.
    std::vector<std::string> labels;
    std::vector<double> values;
    double discount = 0.0;
};

// Runs the body of one chunk once and carries its observations out through the captured variable.
// An error from with_model is returned instead, so callers can tell a refused model from an empty
// one. The caller must have the tape recording.
Result<Seen> run_chunk(const XvaEngine& e) {
    Seen seen;
    const InternalModelSetup setup(e);
    // The dates are 6 and 12 months after the reference date, so a generated path has two entries.
    auto out = setup.with_model({view::kRef.add_months(6), view::kRef.add_months(12)},
                                [&](visitors::marketmodel::MarketModel<ad::dual::Dual>& model,
                                    const visitors::exposureevaluator::ModelInputs& inputs,
                                    const std::vector<ad::dual::Dual>&)
                                    -> Result<visitors::exposureevaluator::ChunkResult> {
                                    for (const auto& [label, x] : inputs) {
                                        seen.labels.push_back(label);
                                        seen.values.push_back(x.value());
                                    }
                                    MV_TRY(auto path, model.generate_path(1));
                                    // A path is indexed first by date and then by request, so this
                                    // is the discount request as seen at 12 months. If anything is
                                    // absent the value stays at 0.0, which the caller's check for
                                    // a positive discount turns into a failure.
                                    if (path.size() == 2 && !path[1].empty() && path[1][0].discount)
                                        seen.discount = path[1][0].discount->value();
                                    visitors::exposureevaluator::ChunkResult r;
                                    // An arbitrary marker: finding exactly one sensitivity after
                                    // the call shows that the body's result was passed through and
                                    // not replaced.
                                    r.sensitivities.emplace_back("ran", 1.0);
                                    return r;
                                });
    if (!out) return std::move(out).error();
    EXPECT_EQ(out->sensitivities.size(), 1u);  // the body's result comes back
    return seen;
}

// Fixed ESTR, EURIBOR 6M driven by it, and a discount request on ESTR at two years.
XvaEngine chunk_engine(const Market& m, const std::string& models = std::string("[") + kFixed + "," + kDerived + "]") {
    auto e = m.build(config(models));
    EXPECT_TRUE(e.ok()) << e.error().to_string();
    visitors::preprocessorexecutor::SimulationRequest r;
    // The discount runs to 24 months, beyond both simulation dates, so its value at 12 months
    // really depends on the simulated path.
    r.discount = core::marketdatahandling::marketdatarequests::DiscountRequest{view::kEstr, view::kRef.add_months(24)};
    // Since run is not used here, the request is added by hand. It sits at index 0, which is the
    // index that the claims helper gives its claims.
    e->simulation_requests.push_back(r);
    return std::move(*e);
}

TEST(XvaChunkModel, LabelsCurvesThenVolatilitiesThenFxInFixedOrder) {
    ad::tape::start_recording_fwd();
    const Market m;
    const XvaEngine plain = chunk_engine(m);
    const auto first = run_chunk(plain);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    // Each curve's labels as it reports them (EURIBOR 6M also reports the ESTR quotes it was built on).
    const auto labels_of = [](const XvaEngine& e, const MarketIndex& i) { return e.curve_snapshots.at(i).pillar_labels; };
    // The expected order is ESTR's labels followed by all of EURIBOR 6M's. As the latter include
    // the ESTR quotes again, the same label occurs twice among the inputs, and consumers must not
    // take labels for unique keys.
    std::vector<std::string> expected = labels_of(plain, view::kEstr);
    const auto eur = labels_of(plain, view::kEur6m);
    ASSERT_EQ(eur.size(), view::kEurQuotes.size() + view::kEstrQuotes.size());
    expected.insert(expected.end(), eur.begin(), eur.end());
    EXPECT_EQ(first->labels, expected);
    EXPECT_GT(first->discount, 0.0);
    // A second chunk on an unchanged engine has to start from the same random state, so labels and
    // discount are compared exactly.
    const auto second = run_chunk(plain);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->labels, first->labels);
    EXPECT_EQ(second->discount, first->discount);  // same engine, same path

    // Calibrated EURIBOR 6M listed first: its curve inputs come first, its two caplet vols after all curves.
    const XvaEngine calibrated = chunk_engine(
        m, R"([{"market_index": "EURIBOR6m", "lambda": 0.03,
               "parameter_source": {"Calibrated": {"source": {"Surface": {"market_index": "EURIBOR6m"}}}}},)" +
               std::string(kFixed) + "]");
    const auto cal = run_chunk(calibrated);
    ASSERT_TRUE(cal.ok()) << cal.error().to_string();
    // Here EURIBOR 6M is configured first, so its block leads. The two volatilities still follow
    // the ESTR block instead of standing next to the curve they belong to.
    std::vector<std::string> cal_expected = eur;
    for (const auto& [id, v] : view::kEstrQuotes) cal_expected.push_back(id);
    cal_expected.push_back(view::caplet("1Y"));
    cal_expected.push_back(view::caplet("2Y"));
    EXPECT_EQ(cal->labels, cal_expected);
    // The input is the quoted volatility, 0.23, and not the sigma calibrated from it, so that
    // derivatives come out with respect to the market quote.
    EXPECT_EQ(cal->values[cal->values.size() - 1], 0.23);

    // An FX model on a USD curve (a copy of the ESTR snapshot under SOFR): spot then vol, last.
    XvaEngine fx = chunk_engine(m);
    // Adding a model by hand takes three steps that must agree: a snapshot, the parameters and a
    // place in model_order. SOFR is added last, so its labels come after those of the configured
    // curves.
    fx.curve_snapshots.insert_or_assign(MarketIndex::SOFR, fx.curve_snapshots.at(view::kEstr));
    fx.model_params.insert_or_assign(MarketIndex::SOFR, fx.model_params.at(view::kEstr));
    fx.model_order.push_back(MarketIndex::SOFR);
    fx.fx_configs.push_back({Currency::USD, 0.12, 0.3});
    fx.fx_spots[Currency::USD] = 0.9;
    const auto with_fx = run_chunk(fx);
    ASSERT_TRUE(with_fx.ok()) << with_fx.error().to_string();
    const std::size_t n = with_fx->labels.size();
    // The SOFR copy brings the ESTR labels a further time, and the one FX model adds two inputs,
    // its spot and its volatility.
    ASSERT_EQ(n, expected.size() + view::kEstrQuotes.size() + 2);
    EXPECT_EQ(with_fx->labels[n - 2], "FX.USDEUR.spot");
    EXPECT_EQ(with_fx->labels[n - 1], "FX.USDEUR.vol");
    // The two FX inputs hold the engine's spot and the configured volatility, so the labels are
    // shown to stand beside the right numbers.
    EXPECT_EQ(with_fx->values[n - 2], 0.9);
    EXPECT_EQ(with_fx->values[n - 1], 0.12);
    ad::tape::stop_recording_fwd();
    ad::tape::rewind_to_init_fwd();
}

TEST(XvaChunkModel, FailuresEndTheChunkBeforeTheBody) {
    ad::tape::start_recording_fwd();
    const Market m;
    const XvaEngine base = chunk_engine(m);
    // Each row takes a working engine and breaks one thing in it, which reaches states that
    // construction from a configuration would have refused.
    struct Row { const char* name; std::function<void(XvaEngine&)> change; const char* error; };
    const Row rows[] = {
        {"no parameters", [](XvaEngine& e) { e.model_params.erase(view::kEstr); },
         "Not found error: Model config missing for curve ESTR"},
        {"driver not simulated", [](XvaEngine& e) { e.model_params.at(view::kEur6m).driver = MarketIndex::SOFR; },
         "Not found error: Sigma schedule missing for model SOFR (curve EURIBOR6m)"},
        {"no foreign curve", [](XvaEngine& e) { e.fx_configs.push_back({Currency::USD, 0.1, 0.0}); e.fx_spots[Currency::USD] = 0.9; },
         "Not found error: Foreign rate model not found for FX: fx_configs has an entry for USD, but no USD rate "
         "curve has a model; add a model_configs entry for the curve USD flows are discounted on "
         "({\"market_index\": {\"Collateral\": [\"USD\", \"EUR\"]}, \"lambda\": ..., \"parameter_source\": "
         "...}) or for a USD rate index, with that curve configured in the context"},
        {"foreign curve is the domestic one", [](XvaEngine& e) { e.fx_configs.push_back({Currency::EUR, 0.1, 0.0}); },
         "Invalid value error: FX model for EUR needs a foreign curve other than the domestic curve"},
        {"no domestic model", [](XvaEngine& e) { e.base_index = MarketIndex::SONIA; e.fx_configs.push_back({Currency::USD, 0.1, 0.0}); },
         "Not found error: Domestic rate model not found for FX"},
        {"foreign curve moving with the domestic factor", [](XvaEngine& e) {
             // A USD curve is supplied, so the search for a foreign curve succeeds; what must fail
             // is its dynamics, because it takes them from ESTR, the domestic curve.
             const MarketIndex usd = MarketIndex::collateral(Currency::USD, Currency::EUR);
             e.curve_snapshots.insert_or_assign(usd, e.curve_snapshots.at(view::kEstr));
             LgmResolvedParams driven = e.model_params.at(view::kEstr);
             // The driver makes this curve move with the domestic factor and leaves the FX model
             // without a foreign factor of its own.
             driven.driver = view::kEstr;
             e.model_params.insert_or_assign(usd, driven);
             e.model_order.push_back(usd);
             e.fx_configs.push_back({Currency::USD, 0.1, 0.0});
             e.fx_spots[Currency::USD] = 0.9;
         },
         "Invalid value error: FX model for USD: its foreign curve COLL:USD/EUR is driven by the domestic curve ESTR; "
         "the FX model needs a foreign factor of its own (give COLL:USD/EUR or another curve of USD a model of its own)"},
        {"two currencies on one factor", [](XvaEngine& e) {
             // SOFR gets a factor of its own for USD, and the GBP curve is then driven by SOFR.
             // Each currency has a curve and a spot, so sharing that one factor is the sole reason
             // for the refusal.
             const MarketIndex gbp = MarketIndex::collateral(Currency::GBP, Currency::EUR);
             e.curve_snapshots.insert_or_assign(MarketIndex::SOFR, e.curve_snapshots.at(view::kEstr));
             e.model_params.insert_or_assign(MarketIndex::SOFR, e.model_params.at(view::kEstr));
             e.curve_snapshots.insert_or_assign(gbp, e.curve_snapshots.at(view::kEstr));
             LgmResolvedParams driven = e.model_params.at(view::kEstr);
             driven.driver = MarketIndex::SOFR;
             e.model_params.insert_or_assign(gbp, driven);
             e.model_order.push_back(MarketIndex::SOFR);
             e.model_order.push_back(gbp);
             e.fx_configs.push_back({Currency::USD, 0.1, 0.0});
             e.fx_configs.push_back({Currency::GBP, 0.1, 0.0});
             e.fx_spots[Currency::USD] = 0.9;
             e.fx_spots[Currency::GBP] = 1.2;
         },
         "Invalid value error: FX models for USD and GBP both move with the factor of SOFR; each foreign currency "
         "needs a factor of its own"},
        {"no spot", [](XvaEngine& e) {
             // Curve, parameters and order are complete for USD and the FX entry is present; with
             // just the spot left out, the error has to be the one about the spot.
             e.curve_snapshots.insert_or_assign(MarketIndex::SOFR, e.curve_snapshots.at(view::kEstr));
             e.model_params.insert_or_assign(MarketIndex::SOFR, e.model_params.at(view::kEstr));
             e.model_order.push_back(MarketIndex::SOFR);
             e.fx_configs.push_back({Currency::USD, 0.1, 0.0});
         },
         "Not found error: FX spot missing for currency USD"},
    };
    for (const auto& r : rows) {
        // A new engine for each row, because the change alters it in place and would otherwise
        // carry over into the following rows.
        XvaEngine e = chunk_engine(m);
        r.change(e);
        // Stays false when the model is refused: a body that had already run could have produced
        // values for a model that was never complete.
        bool called = false;
        const auto out = InternalModelSetup(e).with_model(
            {view::kRef.add_months(6)}, [&](auto&, const auto&, const auto&) -> Result<visitors::exposureevaluator::ChunkResult> {
                called = true;
                return visitors::exposureevaluator::ChunkResult{};
            });
        ASSERT_FALSE(out.ok()) << r.name;
        EXPECT_EQ(out.error().to_string(), r.error) << r.name;
        EXPECT_FALSE(called) << r.name;
    }
    (void)base;
    ad::tape::stop_recording_fwd();
    ad::tape::rewind_to_init_fwd();
}

TEST(XvaEvaluation, PathsRunInFixedBlocksWhateverTheWorkers) {
    namespace ee = visitors::exposureevaluator;
    // The block counts below were worked out for these sizes. Changing a constant stops the build
    // here instead of leaving a puzzling mismatch in the table.
    static_assert(ee::kPathsPerBlock == 32 && ee::kPathsPerTailBlock == 4 && ee::kTailPaths == 256);
    using R = std::vector<std::pair<std::size_t, std::size_t>>;
    // Small counts: blocks of four, the last one short; eight while more than 64 remain.
    EXPECT_EQ(ee::path_blocks(10), (R{{0, 4}, {4, 8}, {8, 10}}));
    // An exact multiple of four ends with a full block, and zero paths give no block at all rather
    // than one empty block.
    EXPECT_EQ(ee::path_blocks(8), (R{{0, 4}, {4, 8}}));
    EXPECT_EQ(ee::path_blocks(0), R{});
    EXPECT_EQ(ee::path_blocks(70).front(), (std::pair<std::size_t, std::size_t>{0, 8}));
    // With 70 paths, one block of eight leaves 62; these take fifteen blocks of four and a last
    // one of two, 17 blocks together.
    EXPECT_EQ(ee::path_blocks(70).size(), 17u);
    // Blocks of 64 while at least 512 paths stay behind them, of 32 while 256 do, then 16, 8 and 4 as the end
    // nears: never growing, every path once.
    struct Row { std::size_t n, doubles, singles, blocks; };
    // Worked for 600: one block of 64 leaves 536, and a second would leave 472, below 512. Eight
    // blocks of 32 lead to 280, where another would leave 248, below 256. Then come ten of 16,
    // seven of 8 and sixteen of 4, which makes 1 + 8 + 10 + 7 + 16 = 42.
    const Row rows[] = {{256, 0, 0, 32}, {287, 0, 0, 34}, {288, 0, 1, 33}, {600, 1, 8, 42}, {2000, 23, 8, 64},
                        {10000, 148, 8, 189}};
    for (const auto& r : rows) {
        const R blocks = ee::path_blocks(r.n);
        EXPECT_EQ(blocks.size(), r.blocks) << r.n;
        // The previous size starts at 64, the largest block there is, so that the first comparison
        // always allows the first block.
        std::size_t next = 0, doubles = 0, singles = 0, last_size = 2 * ee::kPathsPerBlock;
        for (const auto& [first, end] : blocks) {
            ASSERT_EQ(first, next) << r.n;  // consecutive, none empty, covering every path once
            ASSERT_LT(first, end) << r.n;
            // The count left includes the block in hand; left - size is what stays behind it, and
            // that is the number the thresholds for 64 and 32 are about.
            const std::size_t size = end - first, left = r.n - first;
            EXPECT_LE(size, last_size) << r.n << " " << first;
            if (size == 2 * ee::kPathsPerBlock) {
                ++doubles;
                EXPECT_GE(left - size, 2 * ee::kTailPaths) << r.n;
            } else if (size == ee::kPathsPerBlock) {
                ++singles;
                EXPECT_GE(left - size, ee::kTailPaths) << r.n;
            } else if (end < r.n) {
                // Sizes 16, 8 and 4 depend on what is left before the block: above 128, above 64,
                // or less. The last block is exempt because it takes whatever remains, which may
                // be less than four.
                EXPECT_EQ(size, left > 128 ? 16u : left > 64 ? 8u : 4u) << r.n << " " << first;
            }
            last_size = size;
            next = end;
        }
        EXPECT_EQ(next, r.n);
        EXPECT_EQ(doubles, r.doubles) << r.n;
        EXPECT_EQ(singles, r.singles) << r.n;
        // The final block is never larger than four paths, even when the count is not a multiple
        // of four.
        EXPECT_LE(blocks.back().second - blocks.back().first, ee::kPathsPerTailBlock) << r.n;
    }
}

using visitors::exposureevaluator::ExposureResult;

// One fixed EUR payment at 24 months, matching the discount request at index 0 of the hand-made
// engine. A negative amount turns the claim round. With indexed set to false the claim has no
// request index, which the evaluation must refuse.
std::vector<contigentclaim::ContingentClaim> claims(const char* trade, double amount, bool indexed = true) {
    makecontigentclaim::MakeContingentClaim m;
    m.with_trade_id(trade).with_leg_id(0).with_payment_date(view::kRef.add_months(24)).with_currency(Currency::EUR)
        .with_notional(amount).with_side(core::trade::Side::LongReceive)
        .with_evaluation_strategy(claimevaluationstrategy::FixedAmount{1.0});
    auto c = std::move(m).build();
    EXPECT_TRUE(c.ok()) << c.error().to_string();
    if (indexed) c->request_index = 0;
    return {std::move(*c)};
}

// Sets "b" (uncollateralised, no factories) and "a" (CVA at the given spread), over arenas of `workers` threads.
Result<ExposureResult> evaluate(const XvaEngine& e, int workers, double spread = 0.01, bool indexed = true) {
    // "b" is inserted before "a" on purpose: the map orders them by name, and results are expected
    // in that order. Their amounts, -50 and 100, make one cube a fixed multiple of the other.
    std::map<std::string, std::vector<contigentclaim::ContingentClaim>> sets;
    sets["b"] = claims("B", -50.0);
    sets["a"] = claims("A", 100.0, indexed);
    visitors::exposureevaluator::FactoryMap factories;
    auto cva = std::make_unique<aggregator::CvaFactory>();
    cva->credit_spread = spread;
    cva->recovery = 0.4;
    // The factory has its own path count, which has to equal the engine's, so it is taken from
    // there.
    cva->n_paths = e.n_paths;
    factories["a"].push_back(std::move(cva));
    const InternalModelSetup setup(e);
    // The reference date is included here, unlike in the single-chunk helper, so each path of a
    // cube has three dates.
    const std::vector<time::date::Date> dates{view::kRef, view::kRef.add_months(6), view::kRef.add_months(12)};
    tbb::task_arena arena(workers);
    // The evaluation is started inside the arena, so that its parallel work is confined to that
    // arena's slots; called outside, the requested worker count would have no effect.
    return arena.execute([&] { return visitors::exposureevaluator::evaluate_with_margin(dates, sets, factories, {}, setup); });
}

TEST(XvaEvaluation, RepeatsAcrossRunsAndWorkerCountsWithSensitivities) {
    const Market m;
    XvaEngine e = chunk_engine(m);
    e.n_paths = 42;  // eleven blocks, the last one short
    const auto base = evaluate(e, 8);
    ASSERT_TRUE(base.ok()) << base.error().to_string();
    ASSERT_EQ(base->cubes.size(), 2u);
    EXPECT_EQ(base->cubes[0].netting_set, "a");
    ASSERT_EQ(base->cubes[0].values.size(), 42u);
    // Two cubes but one value: "b" has no factory, so it is valued without any measure being
    // computed on it.
    ASSERT_EQ(base->values.size(), 1u);
    const double cva = base->values[0].value;
    EXPECT_GT(cva, 0.0);
    // Paths differ; the cube of "b" mirrors "a" scaled by -1/2 on every path and date.
    EXPECT_NE(base->cubes[0].values[0][1], base->cubes[0].values[1][1]);
    // The ratio is -50 / 100 = -0.5 on each path and date. That holds only if both sets are valued
    // on the same simulated paths.
    for (std::size_t p = 0; p < 42; ++p)
        for (std::size_t d = 0; d < 3; ++d)
            EXPECT_DOUBLE_EQ(base->cubes[1].values[p][d], -0.5 * base->cubes[0].values[p][d]);

    const auto again = evaluate(e, 8);
    ASSERT_TRUE(again.ok());
    // Exact comparison on purpose: a repeated run must give the same bits, and a tolerance would
    // let an order-dependent sum go unnoticed.
    EXPECT_EQ(again->values[0].value, cva);
    EXPECT_EQ(again->cubes[0].values, base->cubes[0].values);
    ASSERT_EQ(again->sensitivities.size(), base->sensitivities.size());
    for (std::size_t i = 0; i < base->sensitivities.size(); ++i) EXPECT_EQ(again->sensitivities[i], base->sensitivities[i]);
    // Fixed blocks reduced in block order: every worker count gives the same bits.
    for (int w : {1, 2, 4}) {
        const auto other = evaluate(e, w);
        ASSERT_TRUE(other.ok()) << w;
        EXPECT_EQ(other->values[0].value, cva) << w;
        EXPECT_EQ(other->cubes[0].values, base->cubes[0].values) << w;  // paths by global index
        ASSERT_EQ(other->sensitivities.size(), base->sensitivities.size()) << w;
        for (std::size_t i = 0; i < base->sensitivities.size(); ++i)
            EXPECT_EQ(other->sensitivities[i], base->sensitivities[i]) << w;
    }

    // The credit-spread sensitivity against a central difference of re-runs.
    double reported = std::nan("");
    // The variable starts as NaN, so a label that is not found makes the comparison below fail
    // instead of passing as a zero.
    for (const auto& [label, x] : base->sensitivities)
        if (label == "a.CVA.credit_spread") reported = x;
    const double h = 1e-6;
    // Both re-runs use the same engine and therefore the same paths, so the difference holds the
    // effect of the spread and no sampling noise.
    const double up = evaluate(e, 8, 0.01 + h)->values[0].value, down = evaluate(e, 8, 0.01 - h)->values[0].value;
    EXPECT_NEAR(reported, (up - down) / (2 * h), 1e-6 * std::abs(reported));
    // Curve inputs are reported by label.
    EXPECT_EQ(base->sensitivities.front().first, view::kEstrQuotes.front().first);
}

// A set-up that answers without running its body leaves every block unvalued: a failure, never a short cube.
class SilentSetup final : public visitors::exposureevaluator::XvaModelSetup {
public:
    // Twenty paths are announced, which the evaluation splits into five blocks of four.
    std::size_t n_paths() const override { return 20; }
    const std::vector<visitors::preprocessorexecutor::SimulationRequest>& requests() const override { return none_; }
    using XvaModelSetup::with_model;
    // Reports success with an empty result and never calls the body. The evaluation cannot rely on
    // a good status alone; it has to notice that no path was written.
    Result<visitors::exposureevaluator::ChunkResult> with_model(
        const std::vector<time::date::Date>&, const std::vector<visitors::preprocessorexecutor::SimulationRequest>&,
        const visitors::exposureevaluator::ChunkBody&) const override {
        return visitors::exposureevaluator::ChunkResult{};
    }

private:
    std::vector<visitors::preprocessorexecutor::SimulationRequest> none_;
};

TEST(XvaEvaluation, UnvaluedPathsAreAFailure) {
    const SilentSetup setup;
    tbb::task_arena arena(2);
    const auto out = arena.execute([&] {
        // There are no netting sets and no factories, so nothing but the missing paths can cause
        // the failure.
        return visitors::exposureevaluator::evaluate_with_margin({view::kRef, view::kRef.add_months(1)}, {}, {}, {}, setup);
    });
    ASSERT_FALSE(out.ok());
    // The first block covers paths 0 up to but not including 4, and the message gives the range
    // with its last path included, hence 0 to 3.
    EXPECT_EQ(out.error().to_string(), "Unexpected error: paths 0 to 3 were not valued");
}

TEST(XvaEvaluation, ChunkErrorIsReturned) {
    const Market m;
    XvaEngine e = chunk_engine(m);
    e.n_paths = 6;
    // Set "a" gets a claim without a request index while "b" stays valid. With 6 paths there are
    // two blocks, and an error raised inside a chunk must come out as the result of the whole
    // evaluation, with its text unchanged.
    const auto out = evaluate(e, 4, 0.01, false);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().to_string(), "Evaluation error: contingent claim 'A' has not been indexed");
}

// A two-year EUR swap from its maker (fixed 3% against EURIBOR 6M, `side` of the fixed leg), as claims through
// the trade conversion.
std::vector<contigentclaim::ContingentClaim> swap_claims(const char* id, double notional, core::trade::Side side) {
    // Going through the real swap maker and the trade conversion, rather than hand-made claims,
    // brings fixing, accrual and payment dates into the test, which later decide the exposure
    // schedule.
    auto swap = instruments::rates::makeswap::MakeSwap<double>()
                    .with_identifier(id)
                    .with_notional(notional)
                    .with_start_date(view::kRef)
                    .with_maturity_date(view::kRef.add_months(24))
                    .with_fixed_rate(0.03)
                    .with_currency(Currency::EUR)
                    .with_market_index(view::kEur6m)
                    .with_side(side)
                    .build();
    EXPECT_TRUE(swap.ok()) << swap.error().to_string();
    instruments::rates::swap::SwapTrade<double> trade;
    trade.instrument = std::move(*swap);
    auto claims = makecontigentclaim::into_contingent_claims(trade);
    EXPECT_TRUE(claims.ok()) << claims.error().to_string();
    return std::move(*claims);
}

// Uncollateralised terms with flat spreads for both default and funding, which is why each set in
// these tests yields a CVA and an FVA. The credit spread is a parameter so that it can be bumped.
csa::CsaTerms terms(double credit_spread = 0.02) {
    csa::CsaTerms t;
    t.collateral_index = view::kEstr;
    t.collateral_currency = Currency::EUR;
    t.credit_spread = credit_spread;
    t.recovery = 0.4;
    t.funding_spread = 0.01;
    return t;
}

std::map<std::string, nettingset::NettingSet> two_swaps(double credit_spread = 0.02) {
    std::map<std::string, nettingset::NettingSet> sets;
    // The credit spread argument reaches the payer set alone. The receiver's terms keep the
    // default, so a bump leaves the receiver's values untouched.
    sets.emplace("payer", nettingset::NettingSet::with_csa_terms(swap_claims("P", 1e6, core::trade::Side::PayShort), terms(credit_spread)));
    auto vm = terms();
    // The receiver exchanges variation margin, with a threshold of 1000 and a minimum transfer of
    // 100, so its measures pass through the margin account while the payer's do not.
    vm.variation_margin = true;
    vm.counterparty_threshold = 1000.0;
    vm.minimum_transfer_amount = 100.0;
    sets.emplace("receiver", nettingset::NettingSet::with_csa_terms(swap_claims("R", 2e6, core::trade::Side::LongReceive), vm));
    return sets;
}

// Both curves have dynamics of their own here, one with a fixed and one with a calibrated sigma,
// so that caplet quotes matter to the results as well as curve quotes.
const char* kCalibratedSet =
    R"([{"market_index": "ESTR", "lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}},
        {"market_index": "EURIBOR6m", "lambda": 0.03,
         "parameter_source": {"Calibrated": {"source": {"Surface": {"market_index": "EURIBOR6m"}}}}}])";

// The complete chain from market to measures: configuration, construction, netting sets and run.
// Everything is built anew on each call, so two calls differ in nothing but their arguments.
Result<ExposureResult> run_two_swaps(const Market& m, int workers = 4, double credit_spread = 0.02, int n_paths = 16) {
    auto c = config(kCalibratedSet, "[]", n_paths);
    c.frequency = time::enums::Frequency::Quarterly;
    auto e = m.build(std::move(c));
    // A failed construction is returned as the run's own error, so callers have a single result to
    // check.
    if (!e) return std::move(e).error();
    auto sets = two_swaps(credit_spread);
    tbb::task_arena arena(workers);
    return arena.execute([&] { return e->run(sets); });
}

// Adds the measures of all sets, the quantity that quote sensitivities refer to when they are not
// tied to a single set.
double total(const ExposureResult& r) {
    double x = 0.0;
    for (const auto& v : r.values) x += v.value;
    return x;
}

// Returns the first entry with the label. A missing label is recorded as a failure and gives NaN,
// which then also fails any closeness check made with it.
double sensitivity(const ExposureResult& r, const std::string& label) {
    for (const auto& [l, x] : r.sensitivities)
        if (l == label) return x;
    ADD_FAILURE() << "no sensitivity " << label;
    return std::nan("");
}

TEST(XvaRun, TwoSwapsEndToEndWithSensitivitiesAndRepeatability) {
    const Market m;
    const auto base = run_two_swaps(m);
    ASSERT_TRUE(base.ok()) << base.error().to_string();
    // Two sets with two measures each; values are grouped by set in name order, with CVA before
    // FVA. Later tests address them by position, so index 2 is the receiver's CVA.
    ASSERT_EQ(base->values.size(), 4u);
    const char* expected[][2] = {{"payer", "CVA"}, {"payer", "FVA"}, {"receiver", "CVA"}, {"receiver", "FVA"}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(base->values[i].netting_set, expected[i][0]);
        EXPECT_EQ(base->values[i].measure, expected[i][1]);
        EXPECT_TRUE(std::isfinite(base->values[i].value));
    }
    EXPECT_GT(base->values[0].value, 0.0);  // the payer swap has positive exposure on some paths
    ASSERT_EQ(base->cubes.size(), 2u);
    // Quarterly back from the last payment (the maturity rolled to Monday 2027-01-04), a short stub first.
    const auto& dates = base->cubes[0].dates;
    // Stepping back from 2027-01-04 in three-month steps gives nine dates down to 2025-01-04. With
    // the reference date in front that makes ten, and the first period is the short one.
    ASSERT_EQ(dates.size(), 10u);
    EXPECT_EQ(dates.front(), view::kRef);
    EXPECT_EQ(dates[1], time::date::Date::ymd(2025, 1, 4));
    EXPECT_EQ(dates.back(), time::date::Date::ymd(2027, 1, 4));
    EXPECT_EQ(base->cubes[0].values.size(), 16u);

    // Repeated on 8 workers: identical; on 1, 2 and 4 workers identical too (more paths than one block, so
    // that workers share them out).
    const int paths = 30;
    // Thirty paths form seven blocks of four and one of two, eight in all, so that even eight
    // workers have a block each.
    const auto on8 = run_two_swaps(m, 8, 0.02, paths), again = run_two_swaps(m, 8, 0.02, paths);
    ASSERT_TRUE(on8.ok() && again.ok());
    EXPECT_EQ(on8->cubes[1].values.size(), static_cast<std::size_t>(paths));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(on8->values[i].value, again->values[i].value);
    EXPECT_EQ(on8->cubes[1].values, again->cubes[1].values);
    ASSERT_EQ(on8->sensitivities.size(), again->sensitivities.size());
    for (std::size_t i = 0; i < on8->sensitivities.size(); ++i) EXPECT_EQ(on8->sensitivities[i], again->sensitivities[i]);
    for (int w : {1, 2, 4}) {
        const auto other = run_two_swaps(m, w, 0.02, paths);
        ASSERT_TRUE(other.ok());
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(other->values[i].value, on8->values[i].value) << w;
        EXPECT_EQ(other->cubes[0].values, on8->cubes[0].values) << w;
        ASSERT_EQ(other->sensitivities.size(), on8->sensitivities.size()) << w;
        for (std::size_t i = 0; i < on8->sensitivities.size(); ++i)
            EXPECT_EQ(other->sensitivities[i], on8->sensitivities[i]) << w;
    }

    // Against central differences of re-runs on the same paths: the credit spread moves one set's CVA only ...
    const double hs = 1e-6;
    // The re-runs use the same workers, seed and 16 paths as the base run, so the quotient is
    // comparable to the reported number without sampling error.
    const double up_s = run_two_swaps(m, 4, 0.02 + hs)->values[0].value;
    const double down_s = run_two_swaps(m, 4, 0.02 - hs)->values[0].value;
    EXPECT_NEAR(sensitivity(*base, "payer.CVA.credit_spread"), (up_s - down_s) / (2 * hs),
                1e-5 * std::abs((up_s - down_s) / (2 * hs)));
}

// Every quote the run reports against central differences of whole re-runs (curves bootstrapped, the model
// calibrated, the paths simulated again with the same seed): a quote moves the simulated curves, the calibrated
// sigmas and the measures' discounting, and the total of all values sees all three.
TEST(XvaRun, QuoteSensitivitiesMatchCentralDifferencesOfReruns) {
    const Market m;
    const auto base = run_two_swaps(m);
    ASSERT_TRUE(base.ok()) << base.error().to_string();
    // The list is in a fixed order, curve quotes first and caplets last, because the tolerance
    // below is chosen by position.
    std::vector<std::string> quotes;
    for (const auto& [id, v] : view::kEstrQuotes) quotes.push_back(id);
    for (const auto& [id, v] : view::kEurQuotes) quotes.push_back(id);
    quotes.push_back(view::caplet("1Y"));
    quotes.push_back(view::caplet("2Y"));
    // The largest sensitivity sets the scale of the absolute part of the tolerance, so quotes with
    // almost no effect are not held to a relative bound on rounding noise.
    double largest = 0.0;
    for (const auto& id : quotes) largest = std::max(largest, std::abs(sensitivity(*base, id)));
    ASSERT_GT(largest, 0.0);
    // The calibration's own volatility sensitivity is a one-sided difference: a looser bound for vol quotes.
    struct Bump { std::string id; double h, rel; };
    std::vector<Bump> bumps;
    // The first five entries get the tight bound of 1e-4 and those after them 1e-3. This holds as
    // long as the two curves have five quotes together; adding one to the fixture means moving the
    // split.
    for (std::size_t k = 0; k < quotes.size(); ++k) bumps.push_back({quotes[k], 1e-6, k < 5 ? 1e-4 : 1e-3});
    for (const auto& b : bumps) {
        // The bump goes into the quote before anything is built, so its effect comes through
        // bootstrap, calibration, simulation and discounting together. A sensitivity that left out
        // one of these would not match.
        const auto up = run_two_swaps(Market(b.id, b.h)), down = run_two_swaps(Market(b.id, -b.h));
        ASSERT_TRUE(up.ok() && down.ok()) << b.id;
        const double fd = (total(*up) - total(*down)) / (2 * b.h);
        EXPECT_NEAR(sensitivity(*base, b.id), fd, b.rel * std::abs(fd) + 1e-7 * largest) << b.id;
    }
    // The short end moves the two-year swaps; the sensitivities are not all trivially zero.
    EXPECT_GT(std::abs(sensitivity(*base, view::kEstrQuotes[1].first)), 1.0);
    // With amounts in the millions, a bound of 1 is small, yet it is enough to show that the
    // comparisons above were not between zeros.
    EXPECT_GT(std::abs(sensitivity(*base, view::kEurQuotes[0].first)), 1.0);
    EXPECT_GT(std::abs(sensitivity(*base, view::caplet("1Y"))), 1.0);
}

TEST(XvaRun, FailuresAreExact) {
    const Market m;
    // The change may touch the engine, the netting sets or both, as some faults lie in what is
    // simulated and others in what a set asks for.
    struct Row { const char* name; std::function<void(XvaEngine&, std::map<std::string, nettingset::NettingSet>&)> change; const char* error; };
    // ESTR is the base index and also the index the sets discount on. The last row therefore
    // removes just its snapshot and expects the message about the discount policy, not the one
    // about the base curve.
    const Row rows[] = {
        {"recovery 1", [](auto&, auto& s) { s.at("payer").csa_terms->recovery = 1.0; },
         "netting set 'payer': Invalid value error: CSA recovery must be in [0, 1), got 1"},
        {"other frequency", [](auto& e, auto&) { e.frequency = time::enums::Frequency::OtherFrequency; },
         "Invalid value error: Exposure frequency OtherFrequency has no schedule tenor"},
        {"no terms", [](auto&, auto& s) { s.at("payer").csa_terms.reset(); },
         "Invalid value error: Netting set 'payer' has no CSA terms; build it with NettingSet::with_csa_terms"},
        {"base not simulated", [](auto& e, auto&) { e.base_index = MarketIndex::SONIA; },
         "Not found error: System (base) discount curve SONIA not configured in the XVA engine"},
        {"remuneration curve", [](auto&, auto& s) { s.at("receiver").csa_terms->collateral_index = MarketIndex::SONIA; },
         "Not found error: Netting set 'receiver' requires simulated CSA remuneration curve SONIA"},
        {"collateral FX", [](auto&, auto& s) { s.at("receiver").csa_terms->collateral_currency = Currency::USD; },
         "Not found error: Netting set 'receiver' requires an FX model for collateral currency USD"},
        {"credit curve", [](auto&, auto& s) { s.at("payer").csa_terms->credit_index = MarketIndex::credit("NONE"); },
         "Not found error: Netting set 'payer' references credit curve CREDIT:NONE, but it was not bootstrapped in the "
         "pricing context"},
        {"funding curve", [](auto&, auto& s) { s.at("payer").csa_terms->funding_index = MarketIndex::SONIA; },
         "Not found error: Netting set 'payer' references funding curve SONIA, but it was not bootstrapped in the "
         "pricing context"},
        {"discount curve not simulated", [](auto& e, auto&) { e.curve_snapshots.erase(view::kEstr); },
         "Not found error: Discount curve ESTR resolved by a CSA discount policy is not configured in the XVA engine; "
         "add an XvaConfig model_configs entry for it, {\"market_index\": \"ESTR\", \"lambda\": ..., "
         "\"parameter_source\": ...}"},
    };
    for (const auto& r : rows) {
        auto e = m.build(config(std::string("[") + kFixed + "," + kDerived + "]"));
        ASSERT_TRUE(e.ok());
        auto sets = two_swaps();
        // The sets are altered after with_csa_terms has made their discount policy from ESTR.
        // Moving the collateral index to SONIA afterwards thus surfaces as a missing remuneration
        // curve and not as a missing discount curve.
        r.change(*e, sets);
        const auto out = e->run(sets);
        ASSERT_FALSE(out.ok()) << r.name;
        EXPECT_EQ(out.error().to_string(), r.error) << r.name;
    }
}

TEST(XvaRun, CreditCurveAndFundingCurveFactoriesAndMarginRequests) {
    const Market m;
    auto e = m.build(config(std::string("[") + kFixed + "," + kDerived + "]", "[]", 4));
    ASSERT_TRUE(e.ok());
    auto sets = two_swaps();
    // The payer now refers to a bootstrapped credit curve and a funding curve, which replace its
    // flat spreads; the receiver still works with flat ones.
    sets.at("payer").csa_terms->credit_index = view::kAcme;
    sets.at("payer").csa_terms->funding_index = view::kEur6m;
    const auto out = e->run(sets);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    // Claims' requests first, then the receiver's remuneration requests, one per exposure date after the first.
    const std::size_t n_dates = out->cubes[0].dates.size();
    const auto& req = e->simulation_requests;
    ASSERT_GE(req.size(), n_dates - 1);
    for (std::size_t i = 0; i + 1 < n_dates; ++i) {
        // The margin requests close the list, so they are found from its end: with ten exposure
        // dates they are the last nine, and number i belongs to exposure date i + 1. The reference
        // date needs none.
        const auto& r = req[req.size() - (n_dates - 1) + i];
        ASSERT_TRUE(r.discount.has_value());
        EXPECT_EQ(r.discount->market_index, view::kEstr);
        EXPECT_EQ(r.discount->date, out->cubes[0].dates[i + 1]);
    }
    // Credit-curve and funding-curve inputs are reported under the set's name.
    bool credit = false, funding = false;
    for (const auto& [label, x] : out->sensitivities) {
        // The recovery label is left out of the count, because it is no curve input; the flag
        // needs a label that comes from the credit curve.
        credit |= label.rfind("payer.CVA.", 0) == 0 && label != "payer.CVA.recovery";
        // rfind at position 0 tests the prefix, so any funding input of the payer set is enough.
        funding |= label.rfind("payer.FVA.", 0) == 0;
    }
    EXPECT_TRUE(credit);
    EXPECT_TRUE(funding);
}


// The engine of `run_two_swaps` with a USD curve (a copy of the ESTR snapshot under SOFR) and a USD FX model.
XvaEngine engine_with_usd(const Market& m) {
    auto e = m.build(config(kCalibratedSet, "[]", 16));
    EXPECT_TRUE(e.ok()) << e.error().to_string();
    e->curve_snapshots.insert_or_assign(MarketIndex::SOFR, e->curve_snapshots.at(view::kEstr));
    // The copied ESTR parameters have no driver, so SOFR becomes a factor of its own. The FX model
    // needs that, as it refuses a foreign curve that moves with the domestic one.
    e->model_params.insert_or_assign(MarketIndex::SOFR, e->model_params.at(view::kEstr));
    e->model_order.push_back(MarketIndex::SOFR);
    e->fx_configs.push_back({Currency::USD, 0.1, 0.0});
    // The spot is set by hand because the configuration had no FX entry; without it the model
    // would be refused when the chunk starts.
    e->fx_spots[Currency::USD] = 0.9;
    return std::move(*e);
}

// The engine is passed by reference and not copied, because run leaves the simulation requests in
// it and some tests read them afterwards.
Result<ExposureResult> run_on(XvaEngine& e, std::map<std::string, nettingset::NettingSet>& sets) {
    tbb::task_arena arena(4);
    return arena.execute([&] { return e.run(sets); });
}

TEST(XvaRun, MarginInAForeignCollateralCurrencyReadsTheSimulatedRate) {
    const Market m;
    // One full run with USD collateral for a given spot. If a place is given, the engine is moved
    // there after the run, so that the requests it collected can be looked at.
    const auto run_usd = [&](double spot, XvaEngine* keep = nullptr) {
        XvaEngine e = engine_with_usd(m);
        e.fx_spots[Currency::USD] = spot;
        auto sets = two_swaps();
        // The currency of the receiver's collateral changes and nothing else; its remuneration
        // index stays ESTR.
        sets.at("receiver").csa_terms->collateral_currency = Currency::USD;
        auto out = run_on(e, sets);
        if (keep) *keep = std::move(e);
        return out;
    };
    XvaEngine e;
    const auto usd = run_usd(0.9, &e);
    ASSERT_TRUE(usd.ok()) << usd.error().to_string();
    // After the claims' requests: the collateral FX request (only its FX part), then one remuneration discount
    // request per exposure date after the first.
    std::size_t n_claims = 0;
    // Each claim contributes one request, so the number of claims over both sets is where the
    // margin requests begin.
    for (const auto& [name, set] : two_swaps()) n_claims += set.claims.size();
    const std::size_t n_dates = usd->cubes[1].dates.size();
    // Claims first, then one FX request, then a discount request for each exposure date after the
    // first.
    ASSERT_EQ(e.simulation_requests.size(), n_claims + 1 + (n_dates - 1));
    const auto& fx = e.simulation_requests[n_claims];
    ASSERT_TRUE(fx.fx.has_value());
    EXPECT_EQ(fx.fx->base, Currency::USD);
    // The quote currency is left open in the request; the base currency alone is given.
    EXPECT_FALSE(fx.fx->quote.has_value());
    EXPECT_FALSE(fx.discount || fx.forward_rate || fx.spot || fx.payment_date);
    EXPECT_TRUE(e.simulation_requests[n_claims + 1].discount.has_value());

    // The collateral currency changes the receiver's collateralised values, not the uncollateralised cube.
    auto eur_engine = engine_with_usd(m);
    auto eur_sets = two_swaps();
    const auto eur = run_on(eur_engine, eur_sets);
    ASSERT_TRUE(eur.ok()) << eur.error().to_string();
    EXPECT_EQ(usd->cubes[1].values, eur->cubes[1].values);
    // Index 2 is the receiver's CVA, the first measure that depends on how the margin account is
    // converted.
    EXPECT_NE(usd->values[2].value, eur->values[2].value);

    // The spot reaches the measures through the margin account: its sensitivity against re-runs.
    const double h = 1e-6;
    const auto up = run_usd(0.9 + h), down = run_usd(0.9 - h);
    ASSERT_TRUE(up.ok() && down.ok());
    const double fd = (total(*up) - total(*down)) / (2 * h);
    // A check on the test itself: if the spot had no effect, the relative bound below would shrink
    // to nothing and prove nothing.
    EXPECT_GT(std::abs(fd), 1e-3);
    EXPECT_NEAR(sensitivity(*usd, "FX.USDEUR.spot"), fd, 1e-5 * std::abs(fd));
}

TEST(XvaRun, FundingCurvesGiveLabelledPillarSpreads) {
    const Market m;
    auto base = m.build(config(kCalibratedSet, "[]", 16));
    ASSERT_TRUE(base.ok()) << base.error().to_string();
    const auto& funding = base->discount_curves.at(view::kEur6m);
    // Builds the generated names, made of set, measure, index and date, for the nodes after the
    // reference date. The reference node carries no spread and gets no label.
    std::vector<std::string> dated;  // one label per snapshot date after the reference date
    for (const auto& d : funding.dates)
        if (d > view::kRef) dated.push_back("payer.FVA.EURIBOR6m." + d.to_string());
    ASSERT_FALSE(dated.empty());
    ASSERT_NE(funding.pillar_labels.size(), dated.size());  // the curve's own labels do not fit: generated ones

    // Collects the labels with a given prefix in the order of the result, so comparisons cover
    // order and completeness and not just presence.
    const auto labels_of = [](const ExposureResult& r, const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& [label, x] : r.sensitivities)
            if (label.rfind(prefix, 0) == 0) out.push_back(label);
        return out;
    };
    // A funding index: the constant spread is not used (NaN passes), the pillars are labelled by date.
    {
        // Works on a copy, as run alters the engine and the next block needs the base unchanged.
        XvaEngine e = *base;
        auto sets = two_swaps();
        sets.at("payer").csa_terms->funding_index = view::kEur6m;
        // NaN would spread into the FVA if the flat spread were used anywhere, so a finite FVA
        // shows that the funding index has replaced it.
        sets.at("payer").csa_terms->funding_spread = std::nan("");
        const auto out = run_on(e, sets);
        ASSERT_TRUE(out.ok()) << out.error().to_string();
        EXPECT_EQ(labels_of(*out, "payer.FVA."), dated);
        EXPECT_TRUE(std::isfinite(out->values[1].value));
        EXPECT_NE(out->values[1].value, 0.0);
    }
    // Labels of the curve's own, when there are exactly as many as spreads; then a spread curve's rates by date.
    {
        XvaEngine e = *base;
        std::vector<std::string> own;
        // As many names as there are spreads, F0, F1 and so on. Equal counts are the condition for
        // using the curve's own labels; otherwise the dated names are generated.
        for (std::size_t i = 0; i < dated.size(); ++i) own.push_back("F" + std::to_string(i));
        e.discount_curves.at(view::kEur6m).pillar_labels = own;
        // Two pillars at 12 and 36 months. The final true switches extrapolation on, which is
        // needed because the first exposure dates lie before the first pillar.
        auto curve = rates::yieldtermstructure::zeroratetermstructure::ZeroRateTermStructure<double>::new_(
            view::kRef, {view::kRef.add_months(12), view::kRef.add_months(36)}, {0.001, 0.002}, {},
            math::interpolation::interpolator::Interpolator::Linear, true);
        ASSERT_TRUE(curve.ok()) << curve.error().to_string();
        auto sets = two_swaps();
        sets.at("payer").csa_terms->funding_index = view::kEur6m;
        sets.at("payer").csa_terms->funding_spread_curve = *curve;
        const auto out = run_on(e, sets);
        ASSERT_TRUE(out.ok()) << out.error().to_string();
        std::vector<std::string> expected;
        // The labels of the funding index come first and those of the spread curve after them,
        // dated 2026-01-02 and 2028-01-02, the two pillars above. Both sources apply together, so
        // neither list may displace the other.
        for (const auto& l : own) expected.push_back("payer.FVA." + l);
        expected.push_back("payer.FVA.funding_spread.2026-01-02");
        expected.push_back("payer.FVA.funding_spread.2028-01-02");
        EXPECT_EQ(labels_of(*out, "payer.FVA."), expected);
    }
}

TEST(XvaRun, FundingSpreadCurveMustAnswerAtEveryExposureDate) {
    const Market m;
    using Zero = rates::yieldtermstructure::zeroratetermstructure::ZeroRateTermStructure<double>;
    using math::interpolation::interpolator::Interpolator;
    // The row holds the result of building the curve, so the test can tell a curve that could not
    // be made from one that fails during the run.
    struct Row { const char* name; Result<Zero> curve; const char* error; };
    const Row rows[] = {
        // Ends before the last exposure date without extrapolation.
        {"short", Zero::new_(view::kRef, {view::kRef.add_months(6), view::kRef.add_months(12)}, {0.01, 0.01}, {},
                             Interpolator::Linear, false),
         "Interpolation error: Zero curve extrapolation is disabled"},
    };
    // Log-linear across rates of opposite sign has no real value between them: such a curve is never made.
    EXPECT_FALSE(Zero::new_(view::kRef, {view::kRef.add_months(3), view::kRef.add_months(36)}, {0.01, -0.01}, {},
                            Interpolator::LogLinear, true)
                     .ok());
    for (const auto& r : rows) {
        // The curve must be valid in itself; otherwise the error expected below would not come
        // from the run.
        ASSERT_TRUE(r.curve.ok()) << r.name << ": " << r.curve.error().to_string();
        auto e = m.build(config(kCalibratedSet, "[]", 16));
        ASSERT_TRUE(e.ok());
        auto sets = two_swaps();
        // The curve ends at 12 months while the exposure dates go on into January 2027, so the run
        // has to ask for a rate past its end. That must fail the run as a whole instead of
        // yielding a partial FVA.
        sets.at("receiver").csa_terms->funding_spread_curve = *r.curve;
        const auto out = e->run(sets);
        ASSERT_FALSE(out.ok()) << r.name;
        EXPECT_EQ(out.error().to_string().rfind(r.error, 0), 0u) << r.name << ": " << out.error().to_string();
    }
}

// With nothing to value the run still succeeds: no values, no cubes, no requests. The base curve
// is checked even so, which the second half shows by pointing base_index at a curve that is not
// there.
TEST(XvaRun, EmptyNettingSetMapStillNeedsTheBaseCurve) {
    const Market m;
    auto e = m.build(config(kCalibratedSet, "[]", 8));
    ASSERT_TRUE(e.ok());
    std::map<std::string, nettingset::NettingSet> none;
    const auto out = run_on(*e, none);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_TRUE(out->values.empty());
    EXPECT_TRUE(out->cubes.empty());
    EXPECT_TRUE(e->simulation_requests.empty());
    // Inputs may still be reported, since the model's curves exist, but nothing depends on them
    // and each derivative has to be exactly zero.
    for (const auto& [label, x] : out->sensitivities) EXPECT_EQ(x, 0.0) << label;

    e->base_index = MarketIndex::SONIA;
    const auto missing = run_on(*e, none);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(), "Not found error: System (base) discount curve SONIA not configured in the XVA engine");
}

// Claims of one form and one request are netted and repeated requests answered once; the same claims wrapped
// as nested claims are valued one by one. Both roads give the same values on every path and date.
TEST(XvaRun, NettedClaimsValueAsClaimsOneByOne) {
    const Market m;
    auto e = m.build(config(kCalibratedSet, "[]", 16));
    ASSERT_TRUE(e.ok());
    // Both swaps go into one set with opposite sides and different notionals, so claims on the
    // same dates share their requests and can be combined.
    auto direct = swap_claims("P", 1e6, core::trade::Side::PayShort);
    for (auto& c : swap_claims("Q", 3e6, core::trade::Side::LongReceive)) direct.push_back(std::move(c));
    std::vector<contigentclaim::ContingentClaim> nested;
    for (const auto& c : direct) {
        auto copy = c;
        // The inner claim keeps its own notional and side. The outer one therefore gets a notional
        // of 1 and the receiving side in the next two steps, or amount and sign would be applied
        // twice.
        copy.evaluation_strategy = claimevaluationstrategy::Nested{std::make_shared<const contigentclaim::ContingentClaim>(c)};
        copy.notional = 1.0;
        copy.side = core::trade::Side::LongReceive;
        nested.push_back(std::move(copy));
    }
    // Makes sure that the two sets really take different roads: a nested claim offers no linear
    // form and cannot be netted, a direct one does. Without this the comparison could pass while
    // testing one road twice.
    ASSERT_FALSE(nested.front().linear_form().has_value());
    ASSERT_TRUE(direct.front().linear_form().has_value());
    std::map<std::string, nettingset::NettingSet> sets;
    sets.emplace("direct", nettingset::NettingSet::with_csa_terms(std::move(direct), terms()));
    sets.emplace("nested", nettingset::NettingSet::with_csa_terms(std::move(nested), terms()));
    const auto out = run_on(*e, sets);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    const auto& a = out->cubes[0].values;
    const auto& b = out->cubes[1].values;
    ASSERT_EQ(a.size(), 16u);
    ASSERT_EQ(a.size(), b.size());
    double largest = 0.0;
    for (const auto& path : a)
        for (const double x : path) largest = std::max(largest, std::abs(x));
    // Guards against comparing zeros and keeps the tolerance meaningful: 1e-12 of more than 1000
    // is still tiny beside the exposures.
    ASSERT_GT(largest, 1000.0);
    // Not an exact comparison, because netting first and adding afterwards rounds differently from
    // adding claim by claim.
    for (std::size_t p = 0; p < a.size(); ++p)
        for (std::size_t d = 0; d < a[p].size(); ++d) EXPECT_NEAR(a[p][d], b[p][d], 1e-12 * largest) << p << " " << d;
    // Four values in set order, so k and k + 2 are the same measure of the direct and the nested
    // set.
    for (std::size_t k = 0; k < 2; ++k)
        EXPECT_NEAR(out->values[k].value, out->values[k + 2].value, 1e-12 * std::abs(out->values[k].value));
}

// A script paying the sum of two forward rates it asks for with one and the same request, twice.
class TwiceTheForward final : public scripting::product::ScriptEngine {
public:
    // The same request is stored twice on purpose. If equal requests are merged, the script must
    // still receive two responses.
    explicit TwiceTheForward(const visitors::preprocessorexecutor::SimulationRequest& r) : requests_{r, r} {}
    const std::vector<visitors::preprocessorexecutor::SimulationRequest>& simulation_requests() const override {
        return requests_;
    }
    Result<ad::dual::Dual> payment(std::size_t, time::date::Date, const visitors::marketmodel::SimulationResponse<ad::dual::Dual>* rs,
                                   std::size_t n) const override {
        // The responses start at rs, and n says how many belong to this claim. A block that is too
        // short, or that holds a response without a forward, gives a payment of zero, which then
        // shows up as a difference from the floating claim.
        if (n != 2 || !rs[0].forward_rate || !rs[1].forward_rate) return ad::dual::Dual::constant(0.0);
        ad::dual::Dual sum = *rs[0].forward_rate + *rs[1].forward_rate;
        return sum;
    }

private:
    std::vector<visitors::preprocessorexecutor::SimulationRequest> requests_;
};

// A scripted claim's block is read whole even where its requests repeat each other: it values as the floating
// coupon of the same period on twice the notional, per unit of accrual.
TEST(XvaRun, ScriptedBlocksStayWholeAmongRepeatedRequests) {
    const Market m;
    auto e = m.build(config(kCalibratedSet, "[]", 8));
    ASSERT_TRUE(e.ok());
    const time::date::Date start = view::kRef.add_months(6), end = view::kRef.add_months(12);
    makecontigentclaim::MakeContingentClaim f;
    f.with_trade_id("F").with_leg_id(0).with_payment_date(end).with_currency(Currency::EUR).with_notional(1e6)
        .with_side(core::trade::Side::LongReceive).with_market_index(view::kEur6m).with_fixing_date(start)
        .with_accrual_start(start).with_accrual_end(end)
        .with_evaluation_strategy(claimevaluationstrategy::FloatingCoupon{0.0, DayCounter::Actual360});
    auto floating = std::move(f).build().value();
    // The period is half a year counted as Actual/360: 184 days give 184 / 360, about 0.511. The
    // script pays plain rates, so the accrual has to enter through its notional.
    const double tau = time::daycounter::year_fraction(DayCounter::Actual360, start, end);
    auto request = floating.simulation_request();
    // The script's request is taken from the floating claim, so both read the same forward; the FX
    // part is dropped because the script does not ask for a rate.
    request.fx.reset();
    makecontigentclaim::MakeContingentClaim sc;
    // The floating claim pays 1e6 * tau * F, the scripted one 0.5e6 * tau * (F + F), which is the
    // same amount for every forward F.
    sc.with_trade_id("S").with_leg_id(0).with_payment_date(end).with_currency(Currency::EUR).with_notional(0.5e6 * tau)
        .with_side(core::trade::Side::LongReceive)
        .with_evaluation_strategy(claimevaluationstrategy::Scripted(std::make_shared<const TwiceTheForward>(request), 0));
    auto scripted = std::move(sc).build().value();
    makecontigentclaim::MakeContingentClaim x;
    x.with_trade_id("X").with_leg_id(0).with_payment_date(end.add_months(1)).with_currency(Currency::EUR).with_notional(2e4)
        .with_side(core::trade::Side::PayShort).with_evaluation_strategy(claimevaluationstrategy::FixedAmount{1.0});
    auto fixed = std::move(x).build().value();
    // The scripted claim's block, then a request without a forward part that a merged block would run into.
    std::map<std::string, nettingset::NettingSet> sets;
    // The fixed claim is in both sets, so it cancels in the comparison. Its place after the
    // scripted claim matters: a script block cut to one response would reach into the fixed
    // claim's discount request.
    sets.emplace("a", nettingset::NettingSet::with_csa_terms({scripted, fixed}, terms()));
    sets.emplace("b", nettingset::NettingSet::with_csa_terms({floating, fixed}, terms()));
    const auto out = run_on(*e, sets);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    const auto& a = out->cubes[0].values;
    const auto& b = out->cubes[1].values;
    bool moved = false;
    for (std::size_t p = 0; p < b.size(); ++p)
        for (std::size_t d = 0; d < b[p].size(); ++d) {
            // The absolute part of the tolerance covers dates on which the exposure is zero, where
            // a relative bound would be zero too.
            EXPECT_NEAR(a[p][d], b[p][d], 1e-9 * std::abs(b[p][d]) + 1e-9) << p << " " << d;
            // Looks for a path that differs from path 0. If all were alike, the agreement of the
            // two sets would say little about the simulated forward.
            moved |= b[p][d] != b[0][d];
        }
    EXPECT_TRUE(moved);  // forwards differ across paths
}

// The engine's set-up, noting which thread builds each model and holding every one until all have started; as
// many blocks of paths as models, so that every worker has one.
class BlockingSetup final : public visitors::exposureevaluator::XvaModelSetup {
public:
    // The total is the number of chunks times the paths in each. With four paths per chunk and at
    // most eight chunks there are 32 paths, which the evaluation cuts into blocks of four, one for
    // each worker.
    BlockingSetup(const XvaEngine& e, std::size_t chunks, std::size_t paths_per_chunk)
        : inner_(e), chunks_(chunks), paths_(chunks * paths_per_chunk) {}
    std::size_t n_paths() const override { return paths_; }
    const std::vector<visitors::preprocessorexecutor::SimulationRequest>& requests() const override { return none_; }
    using XvaModelSetup::with_model;
    Result<visitors::exposureevaluator::ChunkResult> with_model(
        const std::vector<time::date::Date>& dates,
        const std::vector<visitors::preprocessorexecutor::SimulationRequest>& requests,
        const visitors::exposureevaluator::ChunkBody& body) const override {
        {
            // The lock lives in a scope of its own, so it is released before the inner set-up
            // runs; otherwise the chunks would be worked one after another.
            std::unique_lock lock(mutex_);
            threads_.push_back(std::this_thread::get_id());
            // Wakes the threads that arrived earlier, so they look at the count again; the last
            // arrival is the one that meets the condition.
            started_.notify_all();
            // Waiting gives up the lock, so other threads can enter and sign in. If they never
            // come, the limit of 20 seconds ends the wait and leaves false in the flag, so the
            // test reports a failure instead of hanging.
            all_started_ &= started_.wait_for(lock, std::chrono::seconds(20), [&] { return threads_.size() == chunks_; });
        }
        return inner_.with_model(dates, requests, body);
    }
    // Meant to be read after the evaluation has returned, when no worker adds to the list any
    // more.
    std::vector<std::thread::id> threads() const { return threads_; }
    bool all_started() const { return all_started_; }

private:
    InternalModelSetup inner_;
    std::size_t chunks_, paths_;
    std::vector<visitors::preprocessorexecutor::SimulationRequest> none_;
    // The members below are mutable because with_model is const in the interface, yet has to
    // record its caller and wait for the others.
    mutable std::mutex mutex_;
    mutable std::condition_variable started_;
    mutable std::vector<std::thread::id> threads_;
    // Starts true and can only be turned to false, so a single wait that ran out of time is
    // remembered.
    mutable bool all_started_ = true;
};

TEST(XvaEvaluation, EveryWorkerHasAThreadOfItsOwnAndTheCallerRunsNone) {
    const Market m;
    const XvaEngine e = chunk_engine(m);
    for (const int workers : {2, 8}) {
        // One block of four paths per worker. With fewer blocks than workers, some would have
        // nothing to do and the wait for all of them could not end well.
        const BlockingSetup setup(e, static_cast<std::size_t>(workers), visitors::exposureevaluator::kPathsPerTailBlock);
        tbb::task_arena arena(workers);
        const auto out = arena.execute([&] {
            return visitors::exposureevaluator::evaluate_with_margin({view::kRef, view::kRef.add_months(1)}, {}, {}, {},
                                                                     setup);
        });
        ASSERT_TRUE(out.ok()) << out.error().to_string();
        auto ids = setup.threads();
        // One entry per worker means that each built its model once and kept it, instead of
        // building another for each block it took.
        ASSERT_EQ(ids.size(), static_cast<std::size_t>(workers));
        EXPECT_TRUE(setup.all_started()) << workers << " chunks did not all run at once";
        // The calling thread must not show up among the builders, although it is the one that
        // entered the arena.
        for (const auto& id : ids) EXPECT_NE(id, std::this_thread::get_id());
        std::sort(ids.begin(), ids.end());
        // unique compares neighbours, so it finds repeats only after sorting; getting the end back
        // means that no thread built two models.
        EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << workers;
    }
}

}  // namespace
}  // namespace marivel::xva::engine
