#pragma once
// The Python zero-rate curve classes: ZeroRateTermStructure (dated pillars) and
// TenorBasedZeroRateTermStructure (tenor pillars), both over the engine's plain zero-rate curve.
#include <nanobind/nanobind.h>

#include "rates/yieldtermstructure/tenorbasedzeroratetermstructure.hpp"
#include "rates/yieldtermstructure/zeroratetermstructure.hpp"

namespace marivel::python::market::curves {

namespace nb = nanobind;

struct PyZeroRateTermStructure {
    rates::yieldtermstructure::zeroratetermstructure::ZeroRateTermStructure<double> curve;
};
struct PyTenorBasedZeroRateTermStructure {
    rates::yieldtermstructure::tenorbasedzeroratetermstructure::TenorBasedZeroRateTermStructure curve;
};

nb::handle zero_curve_type();
nb::handle tenor_zero_curve_type();

// The engine curve of a Python value: a copy of either class's dated curve, or the dict form read under
// the label "zero-rate curve".
rates::yieldtermstructure::zeroratetermstructure::ZeroRateTermStructure<double> extract_zero_curve(nb::handle obj);

}  // namespace marivel::python::market::curves
