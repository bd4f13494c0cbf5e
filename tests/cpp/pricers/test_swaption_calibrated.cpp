// Hull-White European swaptions with a sigma calibrated at valuation time on a pricing context's answer: what
// the pricer asks the provider for, the calibration quotes in the sensitivity report against re-running with a
// bumped volatility quote, and a one-instrument calibration against the same sigma given as fixed.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ad/tape.hpp"
#include "core/marketdatahandling/marketview.hpp"
#include "instruments/rates/makeeuropeanswaption.hpp"
#include "models/hullwhite/parameters.hpp"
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

GaussianSource calibrated(const char* source) {
    const std::string text =
        std::string(R"({"HullWhite": {"alpha": 0.03, "parameter_source": {"Calibrated": {"source": )") + source + "}}}}";
    return read<ModelConfiguration>(text.c_str()).hull_white()->parameter_source;
}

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
        dfs.push_back(Dual::constant(std::exp(-0.03 * (dates.back() - kRef) / 365.0)));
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

PricingContext ready(PricingContext c) {
    auto s = c.initialize();
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().to_string());
    return c;
}

double value(const ClosedFormHullWhiteSwaptionPricer& pricer, const EuropeanSwaptionTrade<Dual>& t,
             const MarketView& view) {
    auto r = pricer.evaluate(t, {Request::value()}, view);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? *r->price : std::nan("");
}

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
            EXPECT_FALSE(marivel::ad::tape::thread_tape().recording());
            ASSERT_TRUE(r->price && r->sensitivities);
            EXPECT_GT(*r->price, 0.0);
            // The curve's pillars, then the source's quotes.
            const auto& keys = r->sensitivities->instrument_keys;
            ASSERT_EQ(keys.size(), 33u);
            EXPECT_EQ(keys[0], "SOFR 0Y");
            EXPECT_EQ(keys[31], ids[0]);
            EXPECT_EQ(keys[32], ids[1]);
            const double h = 1e-5;
            for (const auto& id : ids) {
                auto bumped = [&](double shift) {
                    return MarketView::new_(context, scenario::Scenario{{scenario::Shock{id, shift}}});
                };
                const double fd = (value(pricer, t, bumped(h)) - value(pricer, t, bumped(-h))) / (2 * h);
                const double ad = exposure(*r->sensitivities, id);
                // A higher volatility quote calibrates a higher sigma, which lifts both options.
                EXPECT_GT(fd, 0.0) << id;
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
    for (const auto& key : r->sensitivities->instrument_keys) EXPECT_EQ(key.rfind("SOFR ", 0), 0u) << key;
}

TEST(CalibratedHullWhiteSwaption, OneInstrumentCalibrationPricesAsItsFixedSigma) {
    // One calibration instrument gives one sigma piece: the calibrated swaption is the fixed one at that sigma.
    const auto context = ready(full_context().with_volatility_cube_configurations({cube({swaption("2Y", "10Y")})}));
    const auto base = MarketView::base(context);
    auto params = marivel::models::hullwhite::parameters::HullWhiteParameters<double>::new_(
        ModelConfiguration{ModelConfiguration::HullWhite{0.03, calibrated(kCube)}});
    ASSERT_TRUE(params.ok());
    const ClosedFormHullWhiteSwaptionPricer pricer(calibrated(kCube), 0.03);
    const auto t = trade(SwaptionType::Receiver);
    auto answer = base.handle_request(*pricer.market_data_request(t));
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    ASSERT_TRUE(params->resolve_calibration(*answer, MarketIndex::SOFR).ok());
    ASSERT_EQ(params->pieces.size(), 1u);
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

}  // namespace swaption_calibrated_test
