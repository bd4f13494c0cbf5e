#pragma once
// Trimming of white space in the Unicode sense (White_Space property) from UTF-8 text.
#include <string_view>

namespace marivel::utils::text {

// Removes leading and trailing Unicode white space. Bytes that do not form a valid UTF-8 sequence
// are never treated as white space.
std::string_view trim_unicode(std::string_view s);

}  // namespace marivel::utils::text
