#pragma once
// The refusal of a name where an argument takes enumeration members only: the member the name reads as.
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/conversion.hpp"
#include "common/errors.hpp"
#include "time/calendar.hpp"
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

// A name no calendar has: Calendar(name) is refused as well, so the names that read, as its refusal lists them.
inline std::string unknown_calendar_hint(std::string_view text) {
    auto refused = ::marivel::time::calendar::Calendar::try_from(std::string(text));
    if (refused) return {};
    const std::string& why = refused.error().innermost().detail();
    constexpr std::string_view kFrom = "a calendar name is one of ", kTo = " (in any case";
    const std::size_t from = why.find(kFrom);
    const std::size_t to = from == std::string::npos ? std::string::npos : why.find(kTo, from);
    if (to == std::string::npos) return format("; '{}' is no calendar name: {}", text, why);
    const std::string names = why.substr(from + kFrom.size(), to - from - kFrom.size());
    return format("; '{}' is no calendar name, so Calendar('{}') is refused too: a calendar name is one of {}, such "
                  "as Calendar('TARGET')",
                  text, text, names);
}

inline bool names_a_calendar(std::string_view text) {
    return ::marivel::time::calendar::Calendar::try_from(std::string(text)).ok();
}

// The same for a calendar name where a Calendar object is needed.
inline std::string calendar_only_hint(PyObject* value) {
    const auto text = text_argument(value);
    if (!text) return {};
    if (!names_a_calendar(*text)) return unknown_calendar_hint(*text);
    return format("; a calendar name reads as a Calendar with Calendar('{}')", *text);
}

}  // namespace marivel::python::pytime
