#pragma once
// The Python PayoffOps: an immutable payoff expression of one index fixing.
#include <nanobind/nanobind.h>

#include "instruments/cashflows/payoffops.hpp"

namespace marivel::python::payoffs {

namespace nb = nanobind;
using Payoff = marivel::instruments::cashflows::payoffops::PayoffOps;

struct PyPayoffOps {
    Payoff payoff;
};

nb::handle type_object();

// Any Python value as an expression: a PayoffOps gives a copy, a number a finite Const, anything else is
// read as the dict form (constants not checked there).
Payoff extract(nb::handle value);

// A new PayoffOps object holding a copy.
nb::object make(const Payoff& payoff);

inline constexpr const char* kNotFinite = "Coupon rates, spreads, fixings, and payoff constants must be finite";

}  // namespace marivel::python::payoffs
