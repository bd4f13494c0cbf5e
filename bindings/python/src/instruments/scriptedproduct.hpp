#pragma once
// The Python ScriptedProduct: dated payoff code with its currency, discount index, result variable and
// models. Immutable and not bound to a thread.
#include <nanobind/nanobind.h>

#include "scripting/scriptedproduct.hpp"

namespace marivel::python::scriptedproduct {

namespace nb = nanobind;
using Product = marivel::scripting::scriptedproduct::ScriptedProduct;

struct PyScriptedProduct {
    Product product;
};

nb::handle type_object();

// The engine fields of a script argument: a copy of a ScriptedProduct's fields, or anything from_dict
// accepts read and checked as from_dict does (raises as from_dict would).
Product extract(nb::handle obj);

// Reads the dict form and runs every check of from_dict (events parse, no model index twice).
Product from_dict(nb::handle obj);

}  // namespace marivel::python::scriptedproduct
