#pragma once
// The configuration wrappers: CurveConfiguration, CreditCurveConfiguration, VolatilitySurfaceConfiguration,
// VolatilityCubeConfiguration, PricerConfiguration and SimulationConfiguration, each holding one engine
// configuration that never changes after construction.
#include <nanobind/nanobind.h>

#include "core/pricerconfiguration.hpp"
#include "models/modelconfiguration.hpp"
#include "rates/bootstrapping/creditcurveconfiguration.hpp"
#include "rates/bootstrapping/curveconfiguration.hpp"
#include "volatility/volatilitycubeconfiguration.hpp"
#include "volatility/volatilitysurfaceconfiguration.hpp"

namespace marivel::python::market::configurations {

namespace nb = nanobind;

using CurveConfig = rates::bootstrapping::curveconfiguration::CurveConfiguration;
using CreditCurveConfig = rates::bootstrapping::creditcurveconfiguration::CreditCurveConfiguration;
using SurfaceConfig = volatility::volatilitysurfaceconfiguration::VolatilitySurfaceConfiguration;
using CubeConfig = volatility::volatilitycubeconfiguration::VolatilityCubeConfiguration;
using PricerConfig = core::pricerconfiguration::PricerConfiguration;
using SimulationConfig = models::modelconfiguration::SimulationConfiguration;

// The object a class holds: one engine configuration.
template <class Config>
struct Held {
    Config config;
};

// The class of each configuration type (registered on first call).
template <class Config>
nb::handle type_of();

// A copy of the configuration held by obj; any other object (a dict included) raises the binding layer's
// type error naming the class.
template <class Config>
Config extract(nb::handle obj);

// A new object of the class holding `config`.
template <class Config>
nb::object make(Config config);

}  // namespace marivel::python::market::configurations
