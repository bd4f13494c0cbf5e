#pragma once
// Keeping texts valid UTF-8. Engine messages quote pieces of user input, and a byte slice can cut a
// multi-byte character; such texts must still cross into Python (whose strings are Unicode) unchanged in
// meaning, so the stray bytes are written as escapes.
#include <string>
#include <string_view>

namespace marivel::utils::utf8 {

// Whether `text` is well-formed UTF-8 in the strict sense (no overlong forms, no surrogates, nothing above
// U+10FFFF), the form a Python str can always be decoded from.
bool is_valid(std::string_view text);

// `text` unchanged when it is valid; otherwise every byte that does not belong to a complete, well-formed
// character is written as the four characters \xNN (lower-case hex), as Python's backslashreplace does.
std::string escape_invalid(std::string text);

}  // namespace marivel::utils::utf8
