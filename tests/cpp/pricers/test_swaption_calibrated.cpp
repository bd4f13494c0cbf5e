// Hull-White European swaptions with a sigma calibrated at valuation time on a pricing context's answer: what
// the pricer asks the provider for, the calibration quotes in the sensitivity report against re-running with a
// bumped volatility quote, and a one-instrument calibration against the same sigma given as fixed.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ad/tape.hpp"
#include "core/marketdatahandling/marketview.hpp"
#include "instruments/rates/makeeuropeanswaption.hpp"
#include "models/hullwhite/hullwhitecalibration.hpp"
#include "models/hullwhite/hullwhitemodel.hpp"
#include "models/hullwhite/parameters.hpp"
#include "models/modelutils.hpp"
#include "rates/yieldtermstructure/primalcurve.hpp"
#include "pricers/rates/closedformhullwhiteswaptionpricer.hpp"
#include "pricing/context_fixture.hpp"

namespace swaption_calibrated_test {

namespace {

using namespace marivel::testing::context;
using marivel::core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
using marivel::core::marketdatahandling::marketview::MarketView;
using marivel::core::request::Request;
using marivel::instruments::rates::europeanswaption::EuropeanSwaptionTrade;
using marivel::instruments::rates::europeanswaption::SwaptionType;
using marivel::models::modelconfiguration::GaussianRateModelParameters;
using marivel::models::modelconfiguration::GaussianSource;
using marivel::models::modelconfiguration::ModelConfiguration;
using marivel::pricers::rates::closedformhullwhiteswaptionpricer::ClosedFormHullWhiteSwaptionPricer;
using K = ConstructedElementRequest::Kind;
using marivel::testing::D;
namespace scenario = marivel::quotes::scenario;

// Reads a Hull-White configuration from JSON and returns a copy of its parameter source. The
// argument is spliced in unquoted, so it must itself be a complete JSON object such as kCube. The
// alpha of 0.03 must equal the second argument given to the pricers below, or a sigma resolved
// here by hand would belong to another mean reversion.
GaussianSource calibrated(const char* source) {
    const std::string text =
        std::string(R"({"HullWhite": {"alpha": 0.03, "parameter_source": {"Calibrated": {"source": )") + source + "}}}}";
    return read<ModelConfiguration>(text.c_str()).hull_white()->parameter_source;
}

// Names the same index as the swaption from trade(), so a calibration to it needs no second
// discount curve.
const char* kCube = R"({"Cube": {"market_index": "SOFR"}})";

// A SOFR swaption expiring after the first calibration instrument's pillar, so both sigma pieces count.
EuropeanSwaptionTrade<Dual> trade(SwaptionType type, Date expiry = D("2027-07-02")) {
    auto built = marivel::instruments::rates::makeeuropeanswaption::MakeSwaption<Dual>()
                     .with_identifier("SWPN")
                     .with_notional(1.0)
                     .with_strike(0.03)
                     .with_expiry_date(expiry)
                     .with_start_date(expiry)
                     .with_maturity_date(expiry.add_months(60))
                     .with_market_index(MarketIndex::SOFR)
                     .with_currency(Currency::USD)
                     .with_swaption_type(type)
                     .build();
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().to_string());
    return {std::move(*built), 1e6, kRef, marivel::core::trade::Side::LongReceive};
}

// The fixture's SOFR curve with its pillars labelled "SOFR <n>Y", so that curve exposures are reported too.
ConstructedElementStore labelled_supplied() {
    using DF = marivel::rates::yieldtermstructure::discounttermstructure::DiscountTermStructure<Dual>;
    std::vector<Date> dates;
    std::vector<Dual> dfs;
    std::vector<std::string> labels;
    for (int y = 0; y <= 30; ++y) {
        dates.push_back(kRef.add_months(12 * y));
        // The exponent uses actual days over 365, matching the Actual365 day counter given to the
        // curve: 365 days give exp(-0.03), about 0.9704. With log-linear interpolation the rate
        // then stays at 3% between pillars as well.
        dfs.push_back(Dual::constant(std::exp(-0.03 * (dates.back() - kRef) / 365.0)));
        // Labels are pushed in step with the dates, one for each pillar. The leading "SOFR " with
        // its space is what the fixed-sigma check uses to tell a curve pillar from a volatility
        // quote.
        labels.push_back("SOFR " + std::to_string(y) + "Y");
    }
    auto c = DF::new_(dates, dfs, marivel::time::daycounter::DayCounter::Actual365,
                      marivel::math::interpolation::interpolator::Interpolator::LogLinear, true);
    EXPECT_TRUE(c.ok());
    auto labelled = DF::with_pillar_labels(std::move(c).value(), labels);
    EXPECT_TRUE(labelled.ok());
    ConstructedElementStore s;
    s.discount_curves.insert_or_assign(
        MarketIndex::SOFR, DiscountCurveElement(MarketIndex::SOFR, std::make_unique<DF>(std::move(labelled).value())));
    return s;
}

// Takes the context by value, initializes it and hands it back, so that a test can build and
// initialize in one expression. A failed initialization is recorded as a test failure but does not
// stop the test.
PricingContext ready(PricingContext c) {
    auto s = c.initialize();
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().to_string());
    return c;
}

// Prices only, with no sensitivities requested, and is the building block of the finite
// differences. A failed evaluation gives NaN, which makes a later EXPECT_NEAR fail as well instead
// of passing on a made-up number.
double value(const ClosedFormHullWhiteSwaptionPricer& pricer, const EuropeanSwaptionTrade<Dual>& t,
             const MarketView& view) {
    auto r = pricer.evaluate(t, {Request::value()}, view);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? *r->price : std::nan("");
}

// Keys and exposures are parallel arrays, so the index of the first matching key picks the
// exposure. A key that is not reported gives NaN rather than zero, which lets callers tell
// "absent" from "no sensitivity".
double exposure(const marivel::core::evaluationresults::SensitivityMap& m, const std::string& key) {
    for (std::size_t i = 0; i < m.instrument_keys.size(); ++i)
        if (m.instrument_keys[i] == key) return m.exposure[i];
    return std::nan("");
}

}  // namespace

TEST(CalibratedHullWhiteSwaption, MarketDataRequestAsksForTheSourceAndItsQuotes) {
    const auto t = trade(SwaptionType::Payer);
    const auto cube_source = calibrated(kCube);
    const auto surface_source = calibrated(R"({"Surface": {"market_index": "ESTR"}})");
    // One case: the sigma source given to the pricer and the constructed elements it should ask
    // for. The elements are compared as a vector, so their order is part of the expectation: the
    // swaption's own curve, the volatility source, then the source's curve if it is a different
    // one.
    struct Row {
        const char* what;
        GaussianSource sigma;
        std::vector<ConstructedElementRequest> elements;
    };
    const Row rows[] = {
        {"fixed", GaussianSource{GaussianRateModelParameters{0.01}}, {{K::DiscountCurve, MarketIndex::SOFR}}},
        // The source's curve is the swaption's own and is asked for once.
        {"cube on the swaption's index", cube_source,
         {{K::DiscountCurve, MarketIndex::SOFR}, {K::VolatilityCube, MarketIndex::SOFR}}},
        {"surface on another index", surface_source,
         {{K::DiscountCurve, MarketIndex::SOFR},
          {K::VolatilitySurface, MarketIndex::ESTR},
          {K::DiscountCurve, MarketIndex::ESTR}}},
    };
    for (const auto& row : rows) {
        const ClosedFormHullWhiteSwaptionPricer pricer(row.sigma, 0.03);
        auto request = pricer.market_data_request(t);
        ASSERT_TRUE(request.has_value()) << row.what;
        ASSERT_TRUE(request->constructed_elements.has_value()) << row.what;
        EXPECT_EQ(*request->constructed_elements, row.elements) << row.what;
        // calibrated() yields null for a fixed sigma, so this branch also decides whether a
        // calibration request is expected. When there is one, it must equal the configuration held
        // by the sigma source.
        if (const auto* c = row.sigma.calibrated()) {
            ASSERT_TRUE(request->calibration.has_value()) << row.what;
            EXPECT_EQ(*request->calibration, *c) << row.what;
        } else {
            EXPECT_FALSE(request->calibration.has_value()) << row.what;
        }
        ASSERT_TRUE(request->fx.has_value()) << row.what;
        EXPECT_EQ(request->fx->size(), 1u) << row.what;
    }
}

TEST(CalibratedHullWhiteSwaption, CalibrationQuoteLabelsMatchBumpedQuotes) {
    const auto context = ready(full_context().with_constructed_elements(labelled_supplied()));
    const auto base = MarketView::base(context);
    // The swaption cube's quotes, and the caplet surface's for a calibration to caplets.
    // The calibration's Jacobian is a one-sided 1e-6 difference of two solves that stop at a price tolerance,
    // so it is only as exact as that tolerance over the instrument's vega: looser for the small 3M caplets.
    struct Source {
        // The ids are listed in the order in which the report is expected to append them after the
        // curve pillars, shorter expiry first. The sign checks rely on that order too, since
        // ids[1] is taken to be the last calibration instrument.
        const char* source;
        std::string ids[2];
        double relative;
    };
    const Source sources[] = {{kCube, {swaption("1Y", "5Y"), swaption("2Y", "10Y")}, 1e-4},
                              {R"({"Surface": {"market_index": "SOFR"}})", {caplet("1Y"), caplet("2Y")}, 1e-3}};
    for (const auto& source : sources)
        for (auto type : {SwaptionType::Payer, SwaptionType::Receiver}) {
            SCOPED_TRACE(std::string(source.source) + (type == SwaptionType::Payer ? " payer" : " receiver"));
            const ClosedFormHullWhiteSwaptionPricer pricer(calibrated(source.source), 0.03);
            const auto& ids = source.ids;
            const auto t = trade(type);
            auto r = pricer.evaluate(t, {Request::value(), Request::sensitivities()}, base);
            ASSERT_TRUE(r.ok()) << r.error().to_string();
            // Evaluating with sensitivities must leave this thread's tape stopped, because the
            // bumped valuations below run on the same thread.
            EXPECT_FALSE(marivel::ad::tape::thread_tape().recording());
            ASSERT_TRUE(r->price && r->sensitivities);
            EXPECT_GT(*r->price, 0.0);
            // The curve's pillars, then the source's quotes.
            const auto& keys = r->sensitivities->instrument_keys;
            // 31 curve pillars (years 0 to 30) plus the two calibration quotes. Indices 31 and 32
            // are therefore the first positions after the curve.
            ASSERT_EQ(keys.size(), 33u);
            EXPECT_EQ(keys[0], "SOFR 0Y");
            EXPECT_EQ(keys[31], ids[0]);
            EXPECT_EQ(keys[32], ids[1]);
            const double h = 1e-5;
            for (const auto& id : ids) {
                // Shifts one quote through a scenario laid over the same context, leaving the
                // store untouched. The pricer calibrates at valuation time, so each bumped view
                // leads to a fresh sigma schedule.
                auto bumped = [&](double shift) {
                    return MarketView::new_(context, scenario::Scenario{{scenario::Shock{id, shift}}});
                };
                // A central difference per unit of volatility: if the two prices differ by 2, the
                // result is 2 / 2e-5 = 100000. Bumping both ways cancels the second-order term,
                // leaving an error of order h squared.
                const double fd = (value(pricer, t, bumped(h)) - value(pricer, t, bumped(-h))) / (2 * h);
                const double ad = exposure(*r->sensitivities, id);
                // The option expires after both instruments: a higher second quote lifts the last piece and
                // the option; a higher first quote leaves the last piece less variance to add, and the option
                // lower.
                if (id == ids[1]) EXPECT_GT(fd, 0.0) << id;
                else EXPECT_LT(fd, 0.0) << id;
                // The relative part absorbs the inexact calibration Jacobian. The constant 1e-2
                // keeps the check meaningful if the difference itself is small. An id missing from
                // the report arrives here as NaN and fails.
                EXPECT_NEAR(ad, fd, source.relative * std::abs(fd) + 1e-2) << id;
            }
        }
    // With a fixed sigma on the same market no calibration quote is reported.
    const ClosedFormHullWhiteSwaptionPricer fixed(GaussianSource{GaussianRateModelParameters{0.01}}, 0.03);
    auto r = fixed.evaluate(trade(SwaptionType::Payer), {Request::sensitivities()}, base);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_TRUE(r->sensitivities);
    // Only the curve's pillars.
    EXPECT_EQ(r->sensitivities->instrument_keys.size(), 31u);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test: a
    // quote id with SOFR further inside it would not pass.
    for (const auto& key : r->sensitivities->instrument_keys) EXPECT_EQ(key.rfind("SOFR ", 0), 0u) << key;
}

TEST(CalibratedHullWhiteSwaption, OneInstrumentCalibrationPricesAsItsFixedSigma) {
    // One calibration instrument gives one sigma piece: the calibrated swaption is the fixed one at that sigma.
    const auto context = ready(full_context().with_volatility_cube_configurations({cube({swaption("2Y", "10Y")})}));
    const auto base = MarketView::base(context);
    // A second, plain double set of parameters with the same alpha and source as the pricer. It is
    // resolved by hand to expose the sigma that the pricer uses internally.
    auto params = marivel::models::hullwhite::parameters::HullWhiteParameters<double>::new_(
        ModelConfiguration{ModelConfiguration::HullWhite{0.03, calibrated(kCube)}});
    ASSERT_TRUE(params.ok());
    const ClosedFormHullWhiteSwaptionPricer pricer(calibrated(kCube), 0.03);
    const auto t = trade(SwaptionType::Receiver);
    // The pricer's own request is answered by the same view it will price on, so the hand
    // calibration sees the same curve and quotes. The pieces can be read only after
    // resolve_calibration has succeeded on this answer.
    auto answer = base.handle_request(*pricer.market_data_request(t));
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    ASSERT_TRUE(params->resolve_calibration(*answer, MarketIndex::SOFR).ok());
    ASSERT_EQ(params->pieces.size(), 1u);
    // Each piece is a pair whose second member is its sigma. With a single piece that sigma holds
    // for the whole schedule, including the time after the 2Y instrument's expiry, so a constant
    // sigma must give the same price.
    const double sigma = params->pieces[0].second;
    EXPECT_GT(sigma, 0.0);
    const ClosedFormHullWhiteSwaptionPricer fixed(GaussianSource{GaussianRateModelParameters{sigma}}, 0.03);
    EXPECT_NEAR(value(pricer, t, base), value(fixed, t, base), 1e-9);
}

TEST(CalibratedHullWhiteSwaption, CalibrationFailuresEndTheEvaluation) {
    const ClosedFormHullWhiteSwaptionPricer pricer(calibrated(kCube), 0.03);
    const auto t = trade(SwaptionType::Payer);
    // An answer stripped of its calibration quotes.
    const auto context = ready(full_context());
    const auto base = MarketView::base(context);
    // A provider that forwards each request to a real view and then removes only the quotes from
    // the answer. The curve and other elements survive, so the evaluation gets as far as the
    // calibration and fails there. It does not own the view, which must be set before use and
    // outlive it.
    struct WithoutQuotes final : marivel::core::marketdatahandling::marketdata::MarketDataProvider {
        const MarketView* view;
        bool anchor_fixings() const override { return true; }
        marivel::Result<marivel::core::marketdatahandling::marketdata::MarketData> handle_request(
            const marivel::core::marketdatahandling::marketdata::MarketDataRequest& request) const override {
            auto r = view->handle_request(request);
            if (r.ok()) r->quotes.reset();
            return r;
        }
        Date evaluation_date() const override { return kRef; }
    } without_quotes;
    without_quotes.view = &base;
    auto r = pricer.evaluate(t, {Request::value()}, without_quotes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "Not found error: Hull-White calibration quote details were not supplied by the market-data provider");
    // The error path must also leave the tape stopped, otherwise a failed valuation would affect
    // later work on this thread.
    EXPECT_FALSE(marivel::ad::tape::thread_tape().recording());
    // Quotes dated apart from the curve cannot calibrate on it.
    marivel::quotes::quotestore::QuoteStore later(kRef + 1);
    for (const auto& id : {swaption("1Y", "5Y"), swaption("2Y", "10Y")}) later.add_quote(parsed(id, 0.2));
    const auto shifted = ready(PricingContext::new_()
                                   .with_quote_store(later)
                                   .with_volatility_cube_configurations({cube()})
                                   .with_constructed_elements(supplied()));
    r = pricer.evaluate(t, {Request::value()}, MarketView::base(shifted));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "Invalid value error: Calibrated Hull-White model and quotes must share the curve reference date");
    EXPECT_FALSE(marivel::ad::tape::thread_tape().recording());
}


namespace {

using marivel::math::interpolation::extrapolation::ExtrapolationPolicy;
using marivel::volatility::volatilityindexing::VolatilityType;

// A calibration source of 3 to 5 expiries, quoted at absolute strikes (the key its nodes carry).
struct Source {
    // The name only labels failures. The cube flag chooses between a cube and a caplet surface
    // configuration, and type must agree with the suffix of the quote ids. Quotes are kept in
    // rising expiry order because the test matches calibration records to them by position.
    const char* name;
    bool cube;
    VolatilityType type;
    std::vector<std::pair<std::string, double>> quotes;
};

// Gives for example "swaption_USD_SOFR_1Y_5Y_Absolute_0.03_Normal". The 5Y tenor and the strike
// 0.03 are fixed here and used again as numbers in the repricing, so they have to change together.
std::string swaption_at(const char* expiry, VolatilityType type) {
    return std::string("swaption_USD_SOFR_") + expiry + "_5Y_Absolute_0.03_" +
           (type == VolatilityType::Normal ? "Normal" : "Black");
}
std::string caplet_at(const char* expiry) { return std::string("capletfloorlet_USD_SOFR_3M_") + expiry + "_Absolute_0.03_Straddle_Black"; }

std::vector<Source> sources() {
    using VT = VolatilityType;
    // Pairs expiries and volatilities by position and loops over the expiries, so vols must have
    // at least as many entries.
    auto cube_of = [](const char* name, VT type, std::vector<const char*> expiries, std::vector<double> vols) {
        Source s{name, true, type, {}};
        for (std::size_t i = 0; i < expiries.size(); ++i) s.quotes.push_back({swaption_at(expiries[i], type), vols[i]});
        return s;
    };
    Source caplets{"caplet surface", false, VT::Black, {}};
    const std::vector<std::pair<const char*, double>> caplet_vols{{"1Y", 0.25}, {"2Y", 0.27}, {"3Y", 0.24}, {"4Y", 0.23}};
    for (const auto& [expiry, vol] : caplet_vols) caplets.quotes.push_back({caplet_at(expiry), vol});
    // Falling volatilities still have to leave variance for each new piece. In "normal falling",
    // vol squared times expiry goes 1.44e-4, 2.42e-4, 3.0e-4, 4.05e-4 for 1Y, 2Y, 3Y and 5Y, so it
    // keeps rising. A new expiry whose total dropped below the previous one could leave no
    // positive sigma to solve for.
    return {
        cube_of("normal rising", VT::Normal, {"1Y", "2Y", "3Y"}, {0.006, 0.009, 0.012}),
        cube_of("normal falling", VT::Normal, {"1Y", "2Y", "3Y", "5Y"}, {0.012, 0.011, 0.010, 0.009}),
        cube_of("normal flat", VT::Normal, {"1Y", "2Y", "3Y", "4Y", "5Y"}, {0.009, 0.009, 0.009, 0.009, 0.009}),
        cube_of("black rising", VT::Black, {"1Y", "2Y", "3Y"}, {0.2, 0.25, 0.3}),
        cube_of("black falling", VT::Black, {"1Y", "2Y", "3Y", "5Y"}, {0.35, 0.3, 0.27, 0.25}),
        cube_of("black flat", VT::Black, {"1Y", "2Y", "3Y"}, {0.25, 0.25, 0.25}),
        caplets,
    };
}

// Builds a complete context from a source, with the quote whose id equals bumped stored at vol +
// shift. The shift is additive, in the quote's own units. Starting from a new store means that a
// bump goes through the whole path from quote to calibrated pieces, without the scenario mechanism
// used in the earlier test.
PricingContext source_context(const Source& s, ExtrapolationPolicy policy, const std::string& bumped = "",
                              double shift = 0.0) {
    marivel::quotes::quotestore::QuoteStore store(kRef);
    std::vector<std::string> ids;
    for (const auto& [id, vol] : s.quotes) {
        store.add_quote(parsed(id, id == bumped ? vol + shift : vol));
        ids.push_back(id);
    }
    auto c = PricingContext::new_().with_quote_store(store).with_constructed_elements(supplied());
    if (s.cube) {
        auto config = cube(ids);
        // The type and the extrapolation policy are set on the configuration before it is handed
        // to the builder; the surface branch does the same.
        config.volatility_type = s.type;
        config.extrapolation_policy = policy;
        c = std::move(c).with_volatility_cube_configurations({config});
    } else {
        auto config = surface(ids);
        config.volatility_type = s.type;
        config.extrapolation_policy = policy;
        c = std::move(c).with_volatility_surface_configurations({config});
    }
    return ready(std::move(c));
}

}  // namespace

// Calibrated to a cube or a caplet surface, under the default policy and Flat: the model assembled from the
// bootstrapped pieces reprices every calibration instrument (computed here from the pieces' state variance and
// the closed forms), and a swaption that reads a stretch of the schedule reports each quote's sensitivity as a
// recalibration with that quote bumped both ways does, the later pieces' dependence on earlier quotes included.
TEST(CalibratedHullWhiteSwaption, BootstrappedCalibrationRepricesAndDifferentiates) {
    namespace hw = marivel::models::hullwhite;
    namespace mu = marivel::models::modelutils;
    // Must equal the alpha in calibrated() and in the pricer: the pieces were solved under that
    // mean reversion and reprice the instruments only with it.
    const double a = 0.03;
    for (const auto& s : sources())
        for (auto policy : {ExtrapolationPolicy::Reject, ExtrapolationPolicy::Flat}) {
            SCOPED_TRACE(std::string(s.name) + (policy == ExtrapolationPolicy::Flat ? ", flat" : ", reject"));
            const char* source_text = s.cube ? kCube : R"({"Surface": {"market_index": "SOFR"}})";
            const ClosedFormHullWhiteSwaptionPricer pricer(calibrated(source_text), 0.03);
            const auto context = source_context(s, policy);
            const auto base = MarketView::base(context);

            // Every calibration instrument repriced by hand under the calibrated pieces.
            auto params = hw::parameters::HullWhiteParameters<double>::new_(
                ModelConfiguration{ModelConfiguration::HullWhite{a, calibrated(source_text)}});
            ASSERT_TRUE(params.ok());
            auto answer = base.handle_request(*pricer.market_data_request(trade(SwaptionType::Payer)));
            ASSERT_TRUE(answer.ok()) << answer.error().to_string();
            auto resolved = params->resolve_calibration(*answer, MarketIndex::SOFR);
            ASSERT_TRUE(resolved.ok()) << resolved.error().to_string();
            // One record for each calibration instrument, checked below to be in the order of the
            // source's quotes. In a record, t is the expiry time and big_t the final payment time,
            // both used here as years from kRef.
            const auto& records = params->calibration->first;
            ASSERT_EQ(records.size(), s.quotes.size());
            // The curve in the answer is built on Dual numbers, while the hand repricing works in
            // doubles, so it goes through this wrapper.
            const marivel::rates::yieldtermstructure::primalcurve::PrimalCurve curve(
                *answer->elements.discount_curve(MarketIndex::SOFR)->curve());
            const hw::hullwhitemodel::HullWhite model(a, curve);
            auto df = [&](double t) { return *curve.discount_factor_from_time(t); };
            auto yf = [](Date x, Date y) {
                return marivel::time::daycounter::year_fraction(marivel::time::daycounter::DayCounter::Actual365, x, y);
            };
            for (std::size_t i = 0; i < records.size(); ++i) {
                const auto& r = records[i];
                SCOPED_TRACE(r.identifier);
                EXPECT_EQ(r.identifier, s.quotes[i].first);
                EXPECT_EQ(r.market_vol, s.quotes[i].second);
                EXPECT_EQ(r.strike, 0.03);
                // Integrates the piecewise sigma from 0 to this instrument's expiry only, so later
                // pieces have no influence on it. This is what allows the bootstrap to fix the
                // pieces one after another.
                const double variance = hw::parameters::hull_white_piecewise_variance(params->pieces, a, 0.0, r.t);
                // Finds the constant sigma with the same state variance, by inverting V = sigma^2
                // (1 - exp(-2at)) / (2a), since the closed forms below take a single sigma. With a
                // = 0.03, t = 1 and V = 9.70591e-5 the result is 0.01. Using expm1 keeps precision
                // when 2at is small; a and t must not be zero.
                const double flat = std::sqrt(variance * 2.0 * a / -std::expm1(-2.0 * a * r.t));
                double model_price = 0.0, market_price = 0.0;
                if (s.cube) {
                    // An expiry on a weekend (2Y, 3Y) starts the swap on the next SOFR business day.
                    const int years = static_cast<int>(std::lround(r.t));
                    const Date swap_start = (*MarketIndex(MarketIndex::SOFR).rate_index_details())
                                                ->calendar()
                                                .adjust(kRef.add_months(12 * years),
                                                        marivel::time::enums::BusinessDayConvention::Following);
                    auto schedule = hw::hullwhitecalibration::swaption_schedule(
                        Period(years, marivel::time::enums::TimeUnit::Years),
                        Period(5, marivel::time::enums::TimeUnit::Years), kRef, swap_start);
                    std::vector<hw::hullwhitemodel::SwaptionPeriod> periods;
                    double annuity = 0.0;
                    for (const auto& [start, end] : schedule->periods) {
                        // Each period carries its payment time from kRef and its accrual fraction.
                        // The annuity sums accrual times the discount factor at the payment time
                        // over the same periods, so model and market price share one schedule.
                        periods.push_back({yf(kRef, end), yf(start, end)});
                        annuity += yf(start, end) * df(yf(kRef, end));
                    }
                    const double t_start = yf(kRef, swap_start);
                    // The par swap rate from discount factors. On a flat 3% curve with five
                    // one-year periods starting at year 1 it is (0.97045 - 0.83527) / 4.43859,
                    // about 0.03045, so the 0.03 strike is close to the money. Here t_start can be
                    // later than the option expiry r.t, which is why both are passed on.
                    const double forward = (df(t_start) - df(r.big_t)) / annuity;
                    const double call = s.type == VolatilityType::Normal
                                            ? *mu::bachelier_call(forward, 0.03, r.market_vol, r.t)
                                            : *mu::black_call(forward, 0.03, r.market_vol, r.t);
                    market_price = annuity * call;
                    // Jamshidian's decomposition turns the swaption into options on zero-coupon
                    // bonds. It is compared with a call on the swap rate, which is the payer side.
                    model_price = *hw::hullwhitemodel::JamshidianSwaption(curve, a, periods, r.t, t_start)
                                       .price(0.03, flat);
                } else {
                    // A caplet pays at big_t on the simple rate from t to big_t. In the model it
                    // equals c = 1 + 0.03 tau puts on the zero-coupon bond, struck at 1 / c: for
                    // tau = 0.25, c is 1.0075 and the strike about 0.99256.
                    const double tau = r.big_t - r.t;
                    const double forward = (df(r.t) / df(r.big_t) - 1.0) / tau;
                    market_price = tau * df(r.big_t) * *mu::black_call(forward, 0.03, r.market_vol, r.t);
                    const double c = 1.0 + 0.03 * tau;
                    model_price = c * *model.bond_put_price(curve, r.t, r.big_t, 1.0 / c, flat);
                }
                // The tolerance is relative, since caplet and swaption prices per unit notional
                // differ greatly in size.
                EXPECT_NEAR(model_price, market_price, 1e-6 * market_price);
            }

            // Swaptions expiring between the first two expiries and after the last: each reads two pieces.
            const double last = records.back().t;
            // The second expiry is six months past the last instrument: a last expiry of 3.0027
            // years rounds to 36 months and gives 42. It therefore depends on the last piece being
            // carried on beyond its own expiry.
            for (const Date expiry : {D("2026-07-02"), kRef.add_months(static_cast<int>(std::lround(12 * last)) + 6)}) {
                SCOPED_TRACE(expiry.to_string());
                const auto t = trade(SwaptionType::Payer, expiry);
                auto r = pricer.evaluate(t, {Request::value(), Request::sensitivities()}, base);
                ASSERT_TRUE(r.ok()) << r.error().to_string();
                int moved = 0;
                for (const auto& [id, vol] : s.quotes) {
                    // Scales the bump with the quote, because normal volatilities are far smaller
                    // than Black ones: 0.006 gives 2.4e-6 and 0.3 gives 1.2e-4.
                    const double h = 4e-4 * vol;
                    auto at = [&](double shift) {
                        const auto bumped = source_context(s, policy, id, shift);
                        return value(pricer, t, MarketView::base(bumped));
                    };
                    const double fd = (at(h) - at(-h)) / (2 * h);
                    // A quote that moves no piece the swaption reads may be left out of the report.
                    const double reported = exposure(*r->sensitivities, id);
                    // Treating a missing key as zero does not hide a lost exposure: the finite
                    // difference must then be near zero too, or the check below fails.
                    const double ad = std::isnan(reported) ? 0.0 : reported;
                    EXPECT_NEAR(ad, fd, 1e-5 * std::abs(fd) + 1e-6) << id;
                    moved += std::abs(fd) > 1e-3;  // on a notional of 1e6; the others move by rounding at most
                }
                // An instrument's quote fixes the total variance up to its expiry, so earlier
                // quotes cancel out there. Between 1Y and 2Y the price depends on the totals at
                // both ends; after the last expiry, on the last total and on the last sigma, which
                // comes from the last two totals. Either way exactly two quotes matter.
                EXPECT_EQ(moved, 2);
            }
        }
}

}  // namespace swaption_calibrated_test
