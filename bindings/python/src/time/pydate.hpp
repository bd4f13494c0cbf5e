#pragma once
// The Python Date and DateTime classes and the conversions other classes use to hand out dates.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "time/date.hpp"
#include "time/datetime.hpp"

namespace marivel::python::pytime {

namespace nb = nanobind;

struct PyDate {
    marivel::time::date::Date value;
};

struct PyDateTime {
    marivel::time::datetime::DateTime value;
};

namespace date {
nb::handle type_object();
}
namespace datetime {
nb::handle type_object();
// A DateTime, an RFC 3339 text, or an object whose isoformat() gives one; raises on failure.
marivel::time::datetime::DateTime extract_datetime(nb::handle value);
}  // namespace datetime

// Defines ==, !=, <, <=, >, >= between two instances of a class holding an ordered `value`; any other
// operand gives NotImplemented, so Python falls back to its own rules.
template <class Py>
void def_ordering(nb::class_<Py>& c) {
    static constexpr std::pair<const char*, int> kOps[] = {{"__eq__", Py_EQ}, {"__ne__", Py_NE}, {"__lt__", Py_LT},
                                                           {"__le__", Py_LE}, {"__gt__", Py_GT}, {"__ge__", Py_GE}};
    for (const auto& [name, op] : kOps) {
        c.def(name, [op = op](const Py& self, nb::handle other) -> nb::object {
            if (!nb::isinstance<Py>(other)) return nb::borrow(Py_NotImplemented);
            const auto& a = self.value;
            const auto& b = nb::cast<const Py&>(other).value;
            bool r = false;
            switch (op) {
                case Py_LT: r = a < b; break;
                case Py_LE: r = a <= b; break;
                case Py_EQ: r = a == b; break;
                case Py_NE: r = a != b; break;
                case Py_GT: r = a > b; break;
                case Py_GE: r = a >= b; break;
            }
            return nb::bool_(r);
        }, nb::arg("other").none());
    }
}

// A new Date object holding d.
nb::object date_object(marivel::time::date::Date d);
nb::object datetime_object(const marivel::time::datetime::DateTime& t);
// A new list of new Date objects.
template <class Range>
nb::list date_list(const Range& dates) {
    nb::list out;
    for (const auto& d : dates) out.append(date_object(d));
    return out;
}

// The years schedules and the calendar methods that check their dates take: those of Python's dates.
inline constexpr std::int32_t kCalendarFirstYear = 1;
inline constexpr std::int32_t kCalendarLastYear = 9999;

// The date moved by n units, as Date.advance and Calendar.advance move it; a refusal from the null date is
// told that the date given is the one that stands for no date.
marivel::time::date::Date advanced(marivel::time::date::Date d, std::int32_t n, marivel::time::enums::TimeUnit unit);

// A date argument (any form extract_date reads) whose year must lie in the calendar range above.
marivel::time::date::Date calendar_date(nb::handle value);

// Refuses a format with a conversion the value cannot render (time fields for a date, unknown
// specifiers), which the formatter would otherwise copy through verbatim.
void check_format(std::string_view fmt, bool has_time);

}  // namespace marivel::python::pytime
