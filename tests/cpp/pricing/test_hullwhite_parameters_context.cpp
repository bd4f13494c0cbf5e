// Hull-White parameters on a pricing context's answer, as a pricer takes them: the calibration request, the
// context's answer, the calibration on it and the differentiable copy.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ad/tape.hpp"
#include "context_fixture.hpp"
#include "models/hullwhite/hullwhitemodel.hpp"
#include "models/hullwhite/parameters.hpp"
#include "rates/yieldtermstructure/primalcurve.hpp"

namespace hullwhite_parameters_context_test {

namespace {

using namespace marivel::testing::context;
using marivel::core::marketdatahandling::marketdata::MarketDataRequest;
using marivel::core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
using marivel::models::modelconfiguration::ModelConfiguration;
using Params = marivel::models::hullwhite::parameters::HullWhiteParameters<double>;
using K = ConstructedElementRequest::Kind;
namespace tape = marivel::ad::tape;

}  // namespace

TEST(HullWhiteParametersOnAContext, CalibratedFromTheAnswerWithQuoteSensitivities) {
    auto context = full_context();
    ASSERT_TRUE(context.initialize().ok());
    const auto cfg = read<ModelConfiguration>(
        R"({"HullWhite": {"alpha": 0.03, "parameter_source": {"Calibrated": {"source": {"Cube": {"market_index": "SOFR"}}}}}})");
    auto params = Params::new_(cfg);
    ASSERT_TRUE(params.ok()) << params.error().to_string();
    auto calibration = params->calibration_request();
    ASSERT_TRUE(calibration.has_value());
    const auto request = MarketDataRequest{}
                             .with_constructed_elements_request(
                                 {{K::DiscountCurve, MarketIndex::SOFR}, {K::VolatilityCube, MarketIndex::SOFR}})
                             .with_calibration_request(*calibration);
    auto answer = context.resolve_request(request, context.constructed_elements(), context.quote_store());
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    auto resolved = params->resolve_calibration(*answer, MarketIndex::SOFR);
    ASSERT_TRUE(resolved.ok()) << resolved.error().to_string();

    // One piece per swaption of the cube, each repricing its swaption at the cube's volatility.
    const std::string ids[] = {swaption("1Y", "5Y"), swaption("2Y", "10Y")};
    const double quoted[] = {0.21, 0.19};
    ASSERT_EQ(params->pieces.size(), 2u);
    ASSERT_TRUE(params->calibration.has_value());
    const auto& records = params->calibration->first;
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(records[i].identifier, ids[i]);
        EXPECT_DOUBLE_EQ(records[i].market_vol, quoted[i]);
        EXPECT_NEAR(records[i].model_price, records[i].market_price, 1e-12);
        // Piece i covers the time from the previous expiry (or 0) to its own swaption's.
        EXPECT_EQ(params->pieces[i], (std::pair<double, double>{i == 0 ? 0.0 : records[i - 1].t, records[i].sigma}));
    }
    EXPECT_LT(params->pieces[0].first, params->pieces[1].first);
    // The same as a model calibrated by hand on the plain view of the context's curve.
    auto element = answer->elements.discount_curve(MarketIndex::SOFR);
    ASSERT_TRUE(element.has_value());
    {
        auto curve = element->curve();
        const marivel::rates::yieldtermstructure::primalcurve::PrimalCurve plain(*curve);
        marivel::models::hullwhite::hullwhitemodel::HullWhite model(0.03, plain);
        ASSERT_TRUE(model.calibrate_with_configuration(*calibration, answer->elements, *answer->quotes, plain,
                                                       answer->quote_level)
                        .ok());
        EXPECT_EQ(params->pieces, model.vol_func()->pieces);
    }

    // The differentiable copy: each sigma moves with the quotes by its Jacobian row: the second also (down) with
    // the first swaption's quote, whose variance it follows.
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(ids[i]);
        tape::start_recording_fwd();
        auto cube = answer->elements.volatility_cube(MarketIndex::SOFR);
        cube->cube_mut()->put_pillars_on_tape();
        auto ad = params->ad_parameters(answer->elements);
        ASSERT_TRUE(ad.ok()) << ad.error().to_string();
        EXPECT_EQ(ad->pieces[i].second.value(), params->pieces[i].second);
        ASSERT_TRUE(ad->pieces[i].second.backward_to_mark().ok());
        std::map<std::string, double> adjoints;
        const auto pillars = cube->cube()->pillars();
        ASSERT_TRUE(pillars.has_value());
        for (const auto& [label, v] : *pillars) adjoints[label] = v->adjoint()->value.value;
        ASSERT_EQ(adjoints.size(), 2u);
        for (std::size_t j = 0; j < 2; ++j) {
            const double a = adjoints.at(ids[j]);
            if (j <= i) EXPECT_NEAR(a, params->calibration->second[i][j], 1e-12) << ids[j];
            else EXPECT_EQ(a, 0.0) << ids[j];
        }
        EXPECT_GT(adjoints.at(ids[i]), 0.0);
        if (i == 1) EXPECT_LT(adjoints.at(ids[0]), 0.0);
        tape::stop_recording_fwd();
    }
}

}  // namespace hullwhite_parameters_context_test
