#pragma once
// The XVA configuration: which curves get an LGM model, the FX models of foreign currencies, the path count,
// the seed and the exposure-date frequency. Read from its dict form; the engine checks the combinations.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "models/modelconfiguration.hpp"
#include "time/enums.hpp"
#include "utils/errors.hpp"
#include "utils/serialization/serialization.hpp"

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

}  // namespace marivel::xva::engine
