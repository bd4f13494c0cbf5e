#pragma once
// Reading a Python number as a double: an integer beyond the double range is an invalid value of the
// argument, not a type error ("expected float, got int") nor a bare OverflowError.
#include <string_view>

#include "common/errors.hpp"
#include "utils/format.hpp"

namespace marivel::python::common::floatread {

namespace nb = nanobind;

// Call right after PyFloat_AsDouble failed. Raises the invalid-value error naming `name` when the pending
// error is the overflow of a too large integer; otherwise returns with the error still pending.
inline void refuse_overflow(std::string_view name) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return;
    errors::discard_error();
    nb::object e = errors::invalid_value(format("{} is an integer too large to convert to a float", name));
    errors::set_attr_quietly(e, "path", errors::text(name));
    errors::raise(e);
}

// A number argument read as a double; anything float() refuses fails naming `name` and the form it takes (an
// interrupt or an exit raised by the value passes as itself).
inline double named(nb::handle obj, std::string_view name) {
    const double x = PyFloat_AsDouble(obj.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
        refuse_overflow(name);
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        errors::discard_error();
        errors::raise(errors::support("_prefixed")(errors::invalid_type(obj, "float", name),
                                                   errors::text(format("argument '{}'", name))));
    }
    return x;
}

}  // namespace marivel::python::common::floatread
