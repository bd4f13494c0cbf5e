#pragma once
// Strict decimal text-to-number conversions for identifier fields. Failures carry the conversion's own
// reason text ("invalid digit found in string", "invalid float literal", ...), which callers quote.
#include <cstdint>
#include <string>
#include <string_view>

namespace marivel::utils::textnum {

// A number, or the reason the text is not one.
template <class T>
struct Parsed {
    bool ok = false;
    T value{};
    std::string_view reason;  // static text; empty on success
};

// Optional "+" or "-", then ASCII digits only.
Parsed<std::int32_t> parse_i32(std::string_view text);
// Optional "+", then ASCII digits only.
Parsed<std::uint64_t> parse_u64(std::string_view text);
// Optional sign; digits with optional fraction and exponent, or the words inf, infinity and nan in any
// ASCII case. Magnitudes beyond the range become infinities, below it zeros.
Parsed<double> parse_f64(std::string_view text);

// ASCII-only case mapping; every other byte is kept.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace marivel::utils::textnum
