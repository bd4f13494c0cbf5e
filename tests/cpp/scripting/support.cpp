/*
 * Builds the repeated text by appending; a zero or negative n gives an empty one.
 */
#include "scripting/support.hpp"

namespace scripting_support {

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace scripting_support
