#pragma once
// Helpers shared by the date and calendar-arithmetic tests.
#include "time/date.hpp"

namespace time_support {

marivel::time::date::Date d(int y, unsigned m, unsigned day);

}  // namespace time_support
