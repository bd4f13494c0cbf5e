#pragma once
// How one volatility cube (option expiry by underlying tenor by smile coordinate) is built from quotes.
#include "utils/serialization/codecfwd.hpp"
#include "volatility/volatilityconfiguration.hpp"

namespace marivel::volatility::volatilitycubeconfiguration {

using indices::marketindex::MarketIndex;
using math::interpolation::extrapolation::ExtrapolationPolicy;
using volatilityindexing::SmileType;
using volatilityindexing::VolatilityType;

struct CubeConfigurationKind {
    static constexpr const char* record_name = "VolatilityCubeConfiguration";
};
using VolatilityCubeConfiguration = volatilityconfiguration::VolatilityConfiguration<CubeConfigurationKind>;

}  // namespace marivel::volatility::volatilitycubeconfiguration

// Dict-form codec, compiled once in volatilityindexing_serial.cpp.
MV_SERIAL_EXTERN(marivel::volatility::volatilitycubeconfiguration::VolatilityCubeConfiguration);
