/*
 * Checks one call entry, its window first and then its strike.
 */
#include "instruments/fixedincome/callschedule.hpp"

#include <cmath>

#include "utils/format.hpp"

namespace marivel::instruments::fixedincome::callschedule {

Status CallScheduleEntry::validate() const {
    // A window ending on its start date is allowed, as is one with no end.
    if (end_date && *end_date < start_date)
        return MVError::invalid_value("Bond call window end date must not precede its start date");
    // The finiteness test is what stops NaN, for which `strike <= 0.0` is false.
    if (!std::isfinite(strike) || strike <= 0.0)
        return MVError::invalid_value(format("Bond call strike must be finite and positive, got {}", strike));
    return {};
}

}  // namespace marivel::instruments::fixedincome::callschedule
