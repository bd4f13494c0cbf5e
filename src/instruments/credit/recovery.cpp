/*
 * Turns a recovery rate into either an empty Status or an invalid-value error naming its owner and
 * the interval it missed.
 */
#include "instruments/credit/recovery.hpp"

#include "utils/format.hpp"

namespace marivel::instruments::credit::recovery {

Status check(std::string_view owner, double recovery, Whole whole) {
    // Written so that NaN fails too.
    if (whole == Whole::Allowed) {
        if (recovery >= 0.0 && recovery <= 1.0) return {};
        return MVError::invalid_value(format("{} recovery must be in [0, 1], got {}", owner, recovery));
    }
    // The upper bound is open here, so 0.0 passes and 1.0 is refused.
    if (recovery >= 0.0 && recovery < 1.0) return {};
    return MVError::invalid_value(format("{} recovery must be in [0, 1), got {}", owner, recovery));
}

}  // namespace marivel::instruments::credit::recovery
