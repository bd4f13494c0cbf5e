/*
 * Turns a Status into comparable text, so a failed ASSERT_EQ prints the error.
 */
#include "pricing/support.hpp"

namespace pricing_support {

std::string text(const marivel::Status& s) { return s.ok() ? std::string("ok") : s.error().to_string(); }

}  // namespace pricing_support
