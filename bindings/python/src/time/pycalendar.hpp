#pragma once
// The Python Calendar class.
#include <nanobind/nanobind.h>

#include "time/calendar.hpp"

namespace marivel::python::pytime {

struct PyCalendar {
    marivel::time::calendar::Calendar value;
};

namespace calendar {
nanobind::handle type_object();
}

// A new Calendar object holding a copy of c.
nanobind::object calendar_object(const marivel::time::calendar::Calendar& c);

}  // namespace marivel::python::pytime
