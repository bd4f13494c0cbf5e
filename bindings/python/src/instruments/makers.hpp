#pragma once
// MakeInstrument, the native base of the named makers: construction parameters of one product class, with
// date tenors that build_using resolves against a pricing context. The named makers come from the embedded
// template makers.py.
#include <nanobind/nanobind.h>

namespace marivel::python::products::makers {

namespace nb = nanobind;

nb::handle type_object();

// Adds MakeInstrument to the module, runs the maker template in the module's namespace and installs the
// makers it returns. Runs after the classes and before the error step.
void register_makers(nb::handle module);

// Whether obj is a maker (an instance of MakeInstrument or of a subclass); false before registration.
bool is_maker(nb::handle obj);

}  // namespace marivel::python::products::makers
