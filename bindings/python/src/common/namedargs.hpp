#pragma once
// Date and period arguments read by name: a text that does not read is reported with the argument's name,
// the text and the form it needs. Kept apart from conversion.hpp so its users alone recompile.
#include <string_view>

#include <nanobind/nanobind.h>

#include "time/date.hpp"
#include "time/period.hpp"

namespace marivel::python::common::conversion {

namespace nb = nanobind;

time::date::Date extract_date(nb::handle obj, std::string_view argument);
time::period::Period extract_period(nb::handle obj, std::string_view argument);

}  // namespace marivel::python::common::conversion
