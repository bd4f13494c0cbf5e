#pragma once
// How one volatility surface (option expiry by smile coordinate) is built from quotes.
#include "utils/serialization/codecfwd.hpp"
#include "volatility/volatilityconfiguration.hpp"

namespace marivel::volatility::volatilitysurfaceconfiguration {

using indices::marketindex::MarketIndex;
using math::interpolation::extrapolation::ExtrapolationPolicy;
using volatilityindexing::SmileType;
using volatilityindexing::VolatilityType;

struct SurfaceConfigurationKind {
    static constexpr const char* record_name = "VolatilitySurfaceConfiguration";
};
using VolatilitySurfaceConfiguration = volatilityconfiguration::VolatilityConfiguration<SurfaceConfigurationKind>;

}  // namespace marivel::volatility::volatilitysurfaceconfiguration

// Dict-form codec, compiled once in volatilityindexing_serial.cpp.
MV_SERIAL_EXTERN(marivel::volatility::volatilitysurfaceconfiguration::VolatilitySurfaceConfiguration);
