#pragma once
// The refusal of a name where an argument takes enumeration members only: the member the name reads as.
#include <Python.h>

#include <string>

#include "common/conversion.hpp"
#include "utils/format.hpp"

namespace marivel::python::pytime {

// "; write the member, such as Frequency.parse('Annual')" for a text, nothing for anything else.
inline std::string member_only_hint(PyObject* value, const char* class_name) {
    if (!PyUnicode_Check(value)) return {};
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) {
        PyErr_Clear();
        return {};
    }
    return format("; a name reads as the member with {}.parse('{}')", class_name,
                  std::string_view(text, static_cast<std::size_t>(size)));
}

// The same for a calendar name where a Calendar object is needed.
inline std::string calendar_only_hint(PyObject* value) {
    if (!PyUnicode_Check(value)) return {};
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) {
        PyErr_Clear();
        return {};
    }
    return format("; a calendar name reads as a Calendar with Calendar('{}')", std::string_view(text, static_cast<std::size_t>(size)));
}

}  // namespace marivel::python::pytime
