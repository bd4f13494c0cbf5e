#pragma once
// The configuration a volatility surface or cube is built from: the same fields and dict form for both;
// Kind only names the record (in shape errors).
#include <string>
#include <vector>

#include "indices/marketindex.hpp"
#include "math/interpolation/extrapolation.hpp"
#include "volatility/volatilityindexing.hpp"

namespace marivel::volatility::volatilityconfiguration {

using indices::marketindex::MarketIndex;
using math::interpolation::extrapolation::ExtrapolationPolicy;
using volatilityindexing::SmileType;
using volatilityindexing::VolatilityType;

template <class Kind>
struct VolatilityConfiguration {
    MarketIndex market_index;
    VolatilityType volatility_type = VolatilityType::Black;
    SmileType smile_type = SmileType::Strike;
    // Quote identifiers in the order the builder visits them.
    std::vector<std::string> quotes;
    ExtrapolationPolicy extrapolation_policy = ExtrapolationPolicy::Reject;

    template <class V>
    static void describe(V& v) {
        using C = VolatilityConfiguration;
        v.record(Kind::record_name);
        v.deny_unknown_fields();
        v.field("market_index", &C::market_index);
        v.field("volatility_type", &C::volatility_type, {.defaulted = true});
        v.field("smile_type", &C::smile_type, {.defaulted = true});
        v.field("quotes", &C::quotes);
        v.field("extrapolation_policy", &C::extrapolation_policy, {.defaulted = true});
    }

    friend bool operator==(const VolatilityConfiguration&, const VolatilityConfiguration&) = default;
};

}  // namespace marivel::volatility::volatilityconfiguration
