// The non-template helpers of the product-class frame.
#include "instruments/products.hpp"
#include "common/floatread.hpp"

#include <nanobind/stl/string.h>

#include <cmath>

namespace marivel::python::products {

namespace errors = common::errors;
namespace conversion = common::conversion;

namespace {

[[noreturn]] void argument_error(const char* name, const char* expected, nb::handle got) {
    PyErr_SetString(PyExc_TypeError,
                    format("argument '{}': expected {}, got {}", name, expected,
                           pricing::extension::python_type_name(nb::handle((PyObject*)Py_TYPE(got.ptr()))))
                        .c_str());
    throw nb::python_error();
}

}  // namespace

std::optional<double> optional_float(nb::handle obj, const char* name) {
    if (obj.is_none()) return std::nullopt;
    return required_float(obj, name);
}

double required_float(nb::handle obj, const char* name) {
    if (obj.is_none()) argument_error(name, "float", obj);
    const double x = PyFloat_AsDouble(obj.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
        common::floatread::refuse_overflow(name);
        errors::discard_error();
        argument_error(name, "float", obj);
    }
    return x;
}

std::string identifier_arg(nb::handle obj) {
    if (!PyUnicode_Check(obj.ptr())) argument_error("identifier", "str", obj);
    return conversion::text_arg(obj);
}

std::optional<bool> optional_bool(nb::handle obj, const char* name) {
    if (obj.is_none()) return std::nullopt;
    if (!PyBool_Check(obj.ptr())) argument_error(name, "bool", obj);
    return obj.ptr() == Py_True;
}

void require_finite(const std::string& trade, std::initializer_list<FiniteTerm> terms) {
    for (const FiniteTerm& term : terms)
        for (std::size_t i = 0; i < term.count(); ++i) {
            const double x = term.at(i);
            if (std::isfinite(x)) continue;
            const std::string name = term.listed() ? format("{}[{}]", term.name(), i) : std::string(term.name());
            errors::unwrap(Status(MVError::invalid_value(format("trade {}: {} must be finite, got {}", trade, name, x))));
        }
}

nb::object term_object(const volatility::volatilityindexing::Strike& k) { return conversion::to_py(k); }

nb::object from_dict(nb::handle cls, nb::handle obj) {
    const std::string operation = format("{}.from_dict", pricing::extension::python_type_name(cls));
    nb::object d = conversion::expect_dict(obj, operation);
    nb::object args = nb::steal(PyTuple_New(0));
    if (!args) throw nb::python_error();
    nb::object out = nb::steal(PyObject_Call(cls.ptr(), args.ptr(), d.ptr()));
    if (!out) throw nb::python_error();
    return out;
}

void add_from_dict(nb::handle cls) {
    nb::object fn = nb::cpp_function([](nb::handle c, nb::handle obj) { return from_dict(c, obj); },
                                     nb::name("from_dict"), nb::scope(cls), nb::arg("cls"), nb::arg("obj").none(),
                                     "Builds a product using the same fields and defaults as its constructor.");
    nb::object classmethod = nb::module_::import_("builtins").attr("classmethod");
    nb::setattr(cls, "from_dict", classmethod(fn));
}

}  // namespace marivel::python::products
