#pragma once
// The configuration wrappers: CurveConfiguration, CreditCurveConfiguration, VolatilitySurfaceConfiguration,
// VolatilityCubeConfiguration, PricerConfiguration and SimulationConfiguration, each holding one engine
// configuration that never changes after construction.
#include <nanobind/nanobind.h>

#include <string_view>

#include "common/conversion.hpp"
#include "common/representation.hpp"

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

// The dict-form readers and writers of the configurations are large: they are compiled once, in
// configurations.cpp.
namespace marivel::python::common::conversion {
extern template market::configurations::CurveConfig
from_py<market::configurations::CurveConfig>(nb::handle, std::string_view);
extern template market::configurations::CreditCurveConfig
from_py<market::configurations::CreditCurveConfig>(nb::handle, std::string_view);
extern template market::configurations::SurfaceConfig
from_py<market::configurations::SurfaceConfig>(nb::handle, std::string_view);
extern template market::configurations::CubeConfig
from_py<market::configurations::CubeConfig>(nb::handle, std::string_view);
extern template market::configurations::PricerConfig
from_py<market::configurations::PricerConfig>(nb::handle, std::string_view);
extern template market::configurations::SimulationConfig
from_py<market::configurations::SimulationConfig>(nb::handle, std::string_view);
extern template nb::object to_py<market::configurations::PricerConfig>(const market::configurations::PricerConfig&);
}  // namespace marivel::python::common::conversion

namespace marivel::python::common::representation {
extern template nb::object to_dict<market::configurations::CurveConfig>(const market::configurations::CurveConfig&);
extern template nb::object to_dict<market::configurations::CreditCurveConfig>(
    const market::configurations::CreditCurveConfig&);
extern template nb::object to_dict<market::configurations::SurfaceConfig>(const market::configurations::SurfaceConfig&);
extern template nb::object to_dict<market::configurations::CubeConfig>(const market::configurations::CubeConfig&);
extern template nb::object to_dict<market::configurations::PricerConfig>(const market::configurations::PricerConfig&);
extern template nb::object to_dict<market::configurations::SimulationConfig>(
    const market::configurations::SimulationConfig&);
}  // namespace marivel::python::common::representation
