// The dict-form codecs of the surface and cube configurations, compiled once for every user.
#include "utils/serialization/codec.hpp"
#include "volatility/volatilitycubeconfiguration.hpp"
#include "volatility/volatilitysurfaceconfiguration.hpp"

MV_SERIAL_INSTANTIATE(marivel::volatility::volatilitysurfaceconfiguration::VolatilitySurfaceConfiguration);
MV_SERIAL_INSTANTIATE(marivel::volatility::volatilitycubeconfiguration::VolatilityCubeConfiguration);
