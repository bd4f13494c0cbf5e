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

}  // namespace marivel::python::common::floatread
