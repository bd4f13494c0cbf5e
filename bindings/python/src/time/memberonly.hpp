#pragma once
// The refusal of a name where an argument takes enumeration members only: the member the name reads as.
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/conversion.hpp"
#include "common/errors.hpp"
#include "utils/format.hpp"

namespace marivel::python::pytime {

// The text of a str argument; none for anything else (or a str that does not encode).
inline std::optional<std::string_view> text_argument(PyObject* value) {
    if (!PyUnicode_Check(value)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) {
        common::errors::discard_error();
        return std::nullopt;
    }
    return std::string_view(text, static_cast<std::size_t>(size));
}

// "; a name reads as the member with Frequency.parse('Annual')" for a text, nothing for anything else.
inline std::string member_only_hint(PyObject* value, const char* class_name) {
    const auto text = text_argument(value);
    if (!text) return {};
    return format("; a name reads as the member with {}.parse('{}')", class_name, *text);
}

// The same for a calendar name where a Calendar object is needed.
inline std::string calendar_only_hint(PyObject* value) {
    const auto text = text_argument(value);
    if (!text) return {};
    return format("; a calendar name reads as a Calendar with Calendar('{}')", *text);
}

}  // namespace marivel::python::pytime
