#pragma once
// Argument helpers shared by the coupon, payoff, loan-term and scripted-product classes: floats that name
// their parameter when they do not convert, plain ValueErrors, and new Python objects for engine values.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <optional>
#include <string_view>

#include "common/enums.hpp"
#include "common/errors.hpp"
#include "common/floatread.hpp"
#include "time/pydate.hpp"
#include "utils/format.hpp"

namespace marivel::python::termargs {

namespace nb = nanobind;
namespace errors = common::errors;

// A float argument; anything float() does not take fails naming `name`.
inline double float_arg(nb::handle obj, std::string_view name) {
    const double x = PyFloat_AsDouble(obj.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
        common::floatread::refuse_overflow(name);
        errors::discard_error();
        errors::raise(errors::invalid_type(obj, "float", name));
    }
    return x;
}

// None is absent.
inline std::optional<double> optional_float_arg(nb::handle obj, std::string_view name) {
    if (obj.is_none()) return std::nullopt;
    return float_arg(obj, name);
}

// The value when obj converts to a float; nullopt (error cleared) otherwise. Texts never count as numbers.
inline std::optional<double> as_float(nb::handle obj) {
    if (PyUnicode_Check(obj.ptr())) return std::nullopt;
    const double x = PyFloat_AsDouble(obj.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
        errors::discard_error();
        return std::nullopt;
    }
    return x;
}

[[noreturn]] inline void raise_value_error(std::string_view text) {
    errors::raise(errors::owned(PyObject_CallOneArg(PyExc_ValueError, errors::text(text).ptr())));
}

// A bond position needs the anchor its price is read from; the text names the trade and the anchors it takes: a
// bond with an issuer call schedule OAS, one without it a Z-spread.
[[noreturn]] inline void raise_missing_bond_anchor(std::string_view trade, bool callable) {
    raise_value_error(format("trade {}: a bond is valued from a BondPricingAnchor; pass one as "
                             "Trade(bond, trade_date, pricing_anchor=BondPricingAnchor.clean_price(98.5)) (or "
                             "BondPricingAnchor.dirty_price, {}): bond Trade requires pricing_anchor",
                             trade, callable ? ".OAS" : ".z_spread"));
}

[[noreturn]] inline void raise_type_error(std::string_view text) {
    errors::raise(errors::owned(PyObject_CallOneArg(PyExc_TypeError, errors::text(text).ptr())));
}

inline nb::object owned_or_raise(PyObject* made) {
    if (!made) throw nb::python_error();
    return nb::steal(made);
}

template <class Enum, class Engine>
nb::object enum_object(const Engine& value) {
    return owned_or_raise(Enum::from_engine_object(value));
}

inline nb::object index_object(const indices::marketindex::MarketIndex& index) {
    return owned_or_raise(common::enums::MarketIndex::from_engine_object(index));
}

inline nb::object date_object(time::date::Date d) { return pytime::date_object(d); }

}  // namespace marivel::python::termargs
