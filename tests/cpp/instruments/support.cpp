/*
 * Builds the error texts that instrument-maker tests expect, joining fixed wording to the caller's
 * maker name, label or message; comparisons are exact, so wording matters.
 */
#include "instruments/support.hpp"

namespace instruments_support {

std::string unresolved(const char* maker) {
    return std::string("Unresolved product: ") + maker +
           " has unresolved date tenors. Supply the corresponding absolute dates or call "
           "maker.build_using(&context)";
}
std::string missing(const char* label) { return std::string("Value not set error: ") + label; }
std::string invalid(const std::string& text) { return "Invalid value error: " + text; }

}  // namespace instruments_support
