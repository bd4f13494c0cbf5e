#pragma once
// The XVA configuration: which curves get an LGM model, the FX models of foreign currencies, the path count,
// the seed and the exposure-date frequency. Read from its dict form; the engine checks the combinations.
#include <cstddef>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ad/dual.hpp"
#include "core/marketdatahandling/marketdata.hpp"
#include "core/pricingcontext.hpp"
#include "quotes/fixingstore.hpp"
#include "quotes/quoteselector.hpp"
#include "math/interpolation/interpolator.hpp"
#include "rates/yieldtermstructure/modelclockcurve.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"

#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "models/modelconfiguration.hpp"
#include "time/enums.hpp"
#include "utils/errors.hpp"
#include "utils/serialization/serialization.hpp"
#include "models/lgm/lgmcomponents.hpp"
#include "models/lgm/lgmmarketmodel.hpp"
#include "xva/nettingset.hpp"
#include "xva/visitors/exposureevaluator.hpp"
#include "xva/visitors/preprocessorexecutor.hpp"

namespace marivel::xva::engine {

using currencies::currency::Currency;
using indices::marketindex::MarketIndex;

struct LgmModelConfig {
    MarketIndex market_index;
    std::optional<double> lambda;
    std::optional<models::modelconfiguration::GaussianSource> parameter_source;
    // A derived curve inherits this configured index's dynamics (and so sets neither lambda nor a source).
    std::optional<MarketIndex> driver;

    template <class V>
    static void describe(V& v) {
        v.record("LgmModelConfig");
        v.deny_unknown_fields();
        v.report_unknown_field_at_key();
        v.field("market_index", &LgmModelConfig::market_index);
        v.field("lambda", &LgmModelConfig::lambda);
        v.field("parameter_source", &LgmModelConfig::parameter_source);
        v.field("driver", &LgmModelConfig::driver);
    }
    friend bool operator==(const LgmModelConfig&, const LgmModelConfig&) = default;
};

struct FxModelConfig {
    Currency foreign_currency;
    double fx_vol = 0.0;
    double rho = 0.0;

    template <class V>
    static void describe(V& v) {
        v.record("FxModelConfig");
        v.deny_unknown_fields();
        v.report_unknown_field_at_key();
        v.field("foreign_currency", &FxModelConfig::foreign_currency);
        v.field("fx_vol", &FxModelConfig::fx_vol);
        v.field("rho", &FxModelConfig::rho, {.defaulted = true});
    }
    friend bool operator==(const FxModelConfig&, const FxModelConfig&) = default;
};

struct XvaEngineConfig {
    std::vector<LgmModelConfig> model_configs;
    std::vector<FxModelConfig> fx_configs;
    std::size_t n_paths = 0;
    std::uint64_t seed = 0;
    time::enums::Frequency frequency = time::enums::Frequency::Monthly;

    template <class V>
    static void describe(V& v) {
        v.record("XvaEngineConfig");
        v.deny_unknown_fields();
        v.report_unknown_field_at_key();
        v.field("model_configs", &XvaEngineConfig::model_configs);
        v.field("fx_configs", &XvaEngineConfig::fx_configs, {.defaulted = true});
        v.field("n_paths", &XvaEngineConfig::n_paths);
        v.field("seed", &XvaEngineConfig::seed);
        v.field("frequency", &XvaEngineConfig::frequency);
    }
    friend bool operator==(const XvaEngineConfig&, const XvaEngineConfig&) = default;
};

// What construction refuses of the configuration before it asks for any market data: a run without paths
// would report zero CVA and FVA rather than fail.
Status check_path_count(const XvaEngineConfig& config);

// Plain-number copies of the market a run simulates. Workers share them read-only and turn them back into
// differentiable inputs on their own tapes, so nothing a worker does reaches the pricing context.

// One constructed discount curve: all its nodes, its labelled pillar values and their quote sensitivities.
struct CurveSnapshot {
    std::vector<time::date::Date> dates;
    std::vector<double> discount_factors;
    std::vector<std::string> pillar_labels;
    std::vector<double> pillar_values;
    std::optional<std::vector<std::vector<double>>> ift_sensitivities;
    math::interpolation::interpolator::Interpolator interpolator =
        math::interpolation::interpolator::Interpolator::LogLinear;
    time::daycounter::DayCounter day_counter = time::daycounter::DayCounter::Actual365;
    // The date of each pillar label when `dates` are samples at every day of a curve whose nodes are its
    // pillars (a zero curve): what ties the samples back to the pillars. Empty otherwise.
    std::vector<time::date::Date> pillar_dates;

    // The curve again, its factors and pillar values new leaves of the calling thread's tape, its pillars
    // put on that tape (chained to the quotes when the sensitivities are present).
    Result<rates::yieldtermstructure::discounttermstructure::DiscountTermStructure<ad::dual::Dual>>
    build_dualfwd_curve() const;
};

// A survival curve without its first node (the reference date, where survival is 1), read between and past
// its nodes as the curve reads itself.
struct CreditCurveSnapshot {
    std::vector<time::date::Date> dates;
    std::vector<double> values;
    std::vector<std::string> pillar_labels;
    time::daycounter::DayCounter day_counter = time::daycounter::DayCounter::Actual365;
    math::interpolation::interpolator::Interpolator interpolator =
        math::interpolation::interpolator::Interpolator::LogLinear;
    bool enable_extrapolation = true;
};

// A calibration instrument seen as an input of the calibrated sigma at the same position. The schedule is
// bootstrapped, so a quote also moves the later sigmas: `sensitivities` is the sigma's row of the calibration
// Jacobian, one entry per pillar (`sigma_sensitivity` its own pillar's entry).
struct VolPillar {
    std::string label;
    double market_vol = 0.0;
    double sigma_sensitivity = 0.0;
    std::vector<double> sensitivities;
};

using LabelledInputs = std::vector<std::pair<std::string, ad::dual::Dual>>;

struct LgmResolvedParams {
    std::vector<std::pair<double, double>> sigma_schedule;
    std::optional<std::vector<VolPillar>> vol_pillars;
    std::optional<MarketIndex> driver;
    double lambda = 0.0;
    // A calibrated schedule also moves with the curve it was calibrated on: one row per schedule entry, the
    // derivatives of its sigma by the curve's inputs in the curve's pillar order. Empty when not calibrated.
    std::vector<std::vector<double>> curve_sensitivities;

    // The schedule on the calling thread's tape. Without volatility pillars each sigma is an unlabelled leaf;
    // with them, entry i is sigma_i + sensitivity_i (v_i - market vol_i) for a new labelled input v_i, and
    // every entry is kept: those past the pillars become unlabelled leaves.
    std::vector<std::pair<double, ad::dual::Dual>> dualfwd_schedule(LabelledInputs& inputs) const;
    // The same, each sigma also moved by its curve sensitivities times (input - its value) for the inputs of
    // the chunk's own curve, so that it carries the calibration's dependence on the curve.
    std::vector<std::pair<double, ad::dual::Dual>> dualfwd_schedule(LabelledInputs& inputs,
                                                                    const std::vector<ad::dual::Dual>& curve_inputs) const;
};

// The snapshot of the discount curve of `index` in `data`.
Result<CurveSnapshot> snapshot_curve_data(const core::marketdatahandling::marketdata::MarketData& data,
                                          const MarketIndex& index);
// A curve driven by another: its own discount curve, its driver's sigma schedule and mean reversion.
Result<std::pair<CurveSnapshot, LgmResolvedParams>> snapshot_derived_curve(
    const core::marketdatahandling::marketdata::MarketData& data, const LgmModelConfig& config,
    const std::unordered_map<MarketIndex, LgmResolvedParams>& resolved);
// Every discount curve of `data` that has nodes; the others are left out.
std::unordered_map<MarketIndex, CurveSnapshot> snapshot_discount_curves(
    const core::marketdatahandling::marketdata::MarketData& data);
// Every credit curve of `data`; labels are generated when the curve's do not match its values.
Result<std::unordered_map<MarketIndex, CreditCurveSnapshot>> snapshot_credit_curves(
    const core::marketdatahandling::marketdata::MarketData& data);

// The XVA engine of one run: the market frozen into snapshots at construction. Nothing is read from the
// pricing context or the provider afterwards, so the workers of the run share the engine read-only.
struct XvaEngine {
    std::vector<FxModelConfig> fx_configs;
    // Filled by the run, before anything runs in parallel.
    std::vector<visitors::preprocessorexecutor::SimulationRequest> simulation_requests;
    MarketIndex base_index;
    std::unordered_map<MarketIndex, CurveSnapshot> curve_snapshots;
    std::unordered_map<MarketIndex, LgmResolvedParams> model_params;
    // The modelled indices in configuration order (first mention): the order every worker builds and labels
    // them in, so runs repeat across processes.
    std::vector<MarketIndex> model_order;
    std::unordered_map<Currency, double> fx_spots;
    quotes::fixingstore::FixingStore fixings;
    // The context's fixing policy: false reads no stored fixing, so a coupon observed before the reference date
    // cannot be valued.
    bool anchor_fixings = true;
    std::size_t n_paths = 0;
    std::uint64_t seed = 0;
    time::date::Date reference_date;
    time::daycounter::DayCounter day_counter = time::daycounter::DayCounter::Actual365;
    Currency domestic_currency{};
    std::unordered_map<MarketIndex, CreditCurveSnapshot> credit_curves;
    std::unordered_map<MarketIndex, CurveSnapshot> discount_curves;
    time::enums::Frequency frequency = time::enums::Frequency::Monthly;

    // Any provider that answers market-data requests and selects quotes (the market view of a context).
    template <class Provider>
        requires std::derived_from<Provider, core::marketdatahandling::marketdata::MarketDataProvider> &&
                 std::derived_from<Provider, quotes::quoteselector::QuoteSelector>
    static Result<XvaEngine> with_market_provider(const core::pricingcontext::PricingContext& context,
                                                  const Provider& provider, XvaEngineConfig config) {
        return build(context, provider, provider, std::move(config));
    }

    // Values the netting sets (their claims are preprocessed in place) for CVA and FVA; replaces and extends
    // `simulation_requests`.
    Result<visitors::exposureevaluator::ExposureResult> run(std::map<std::string, nettingset::NettingSet>& sets);

private:
    static Result<XvaEngine> build(const core::pricingcontext::PricingContext& context,
                                   const core::marketdatahandling::marketdata::MarketDataProvider& provider,
                                   const quotes::quoteselector::QuoteSelector& quotes, XvaEngineConfig config);
};

// The market each worker of a run builds: a read-only view of the engine, used by any number of workers at once.
class InternalModelSetup final : public visitors::exposureevaluator::XvaModelSetup {
public:
    using RateModels = std::vector<std::pair<MarketIndex, models::lgm::lgmcomponents::LgmRateModel<ad::dual::Dual>>>;
    using ChunkCurves =
        std::vector<std::pair<MarketIndex, rates::yieldtermstructure::discounttermstructure::DiscountTermStructure<ad::dual::Dual>>>;

    explicit InternalModelSetup(const XvaEngine& engine) : engine_(&engine) {}

    std::size_t n_paths() const override { return engine_->n_paths; }
    const std::vector<visitors::preprocessorexecutor::SimulationRequest>& requests() const override {
        return engine_->simulation_requests;
    }
    using visitors::exposureevaluator::XvaModelSetup::with_model;
    Result<visitors::exposureevaluator::ChunkResult> with_model(
        const std::vector<time::date::Date>& dates,
        const std::vector<visitors::preprocessorexecutor::SimulationRequest>& requests,
        const visitors::exposureevaluator::ChunkBody& body) const override;
    // The LGM model of the request's index (the domestic one for the numeraire) or the FX model of its currency,
    // with its parameters.
    std::string model_of(const visitors::preprocessorexecutor::SimulationRequest& request,
                         visitors::marketmodel::ResponsePart part) const override;

    using ClockCurves = std::vector<rates::yieldtermstructure::modelclockcurve::ModelClockCurve<ad::dual::Dual>>;

    // Fills the model's rate models from the chunk's curves read on the model's clock (`clocks[i]` views
    // `curves[i]`; the addresses of both must stay put while the model lives); gives the second models the FX
    // models borrow, empty without FX configurations.
    static Result<RateModels> add_rate_models(const XvaEngine& engine, const ChunkCurves& curves,
                                              const ClockCurves& clocks, LabelledInputs& inputs,
                                              models::lgm::lgmmarketmodel::LgmMarketModel& model);

private:
    const XvaEngine* engine_;
};

}  // namespace marivel::xva::engine
