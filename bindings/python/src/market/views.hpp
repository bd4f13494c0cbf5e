#pragma once
// Read-only views of constructed market data, made by the pricing context's element getters.
#include <nanobind/nanobind.h>

#include "core/elements/curveelement.hpp"
#include "core/elements/montecarlosimulationelement.hpp"
#include "core/elements/volatilitycubelement.hpp"
#include "core/elements/volatilitysurfaceelement.hpp"

namespace marivel::python::market::views {

// A new DiscountCurve view sharing the element (not copying the curve).
nanobind::object discount_curve_view(core::elements::curveelement::DiscountCurveElement element);

// A new Simulation view sharing the simulation.
nanobind::object simulation_view(core::elements::montecarlosimulationelement::MonteCarloSimulationElement element);

// New VolatilitySurface and VolatilityCube views sharing the element.
nanobind::object surface_view(core::elements::volatilitysurfaceelement::VolatilitySurfaceElement element);
nanobind::object cube_view(core::elements::volatilitycubelement::VolatilityCubeElement element);

#ifdef MARIVEL_TEST_HOOKS
// marivel._views_probe: views of hand-built elements.
nanobind::handle views_probe();
#endif

}  // namespace marivel::python::market::views
