/*
 * Builds test dates by passing the three numbers to Date::ymd.
 */
#include "time/support.hpp"

namespace time_support {

marivel::time::date::Date d(int y, unsigned m, unsigned day) { return marivel::time::date::Date::ymd(y, m, day); }

}  // namespace time_support
