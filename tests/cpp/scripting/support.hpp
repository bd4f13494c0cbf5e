#pragma once
// Helpers shared by the scripting tests.
#include <string>

namespace scripting_support {

// s written n times, for deeply nested or long scripts.
std::string repeat(const std::string& s, int n);

}  // namespace scripting_support
