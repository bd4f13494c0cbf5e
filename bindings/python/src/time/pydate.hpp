#pragma once
// The Python Date and DateTime classes and the conversions other classes use to hand out dates.
#include <nanobind/nanobind.h>

#include <string_view>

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

// A date argument (any form extract_date reads) whose year must lie in 1902..2198, the range of the
// holiday calendars' day-by-day rules.
marivel::time::date::Date calendar_date(nb::handle value);

// Refuses a format with a conversion the value cannot render (time fields for a date, unknown
// specifiers), which the formatter would otherwise copy through verbatim.
void check_format(std::string_view fmt, bool has_time);

}  // namespace marivel::python::pytime
