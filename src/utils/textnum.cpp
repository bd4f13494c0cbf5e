/*
 * Converts text to numbers strictly: the whole text must match, with no spaces skipped and no
 * trailing characters ignored, or the result carries a fixed reason. The integer parsers
 * accumulate digit by digit and check the range as they go. The floating-point parser handles the
 * words itself, checks the grammar by hand, and only then lets the library compute the value. The
 * case mappers at the end stand apart from the parsers.
 */
#include "utils/textnum.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace marivel::utils::textnum {

namespace {
// The reasons are views of string literals, so a result can be kept after the parser returns.
constexpr std::string_view kEmptyInt = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";
constexpr std::string_view kEmptyFloat = "cannot parse float from empty string";
constexpr std::string_view kInvalidFloat = "invalid float literal";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Only `a` is lowered, so `b` must be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != b[i]) return false;
    return true;
}
}  // namespace

Parsed<std::int32_t> parse_i32(std::string_view text) {
    if (text.empty()) return {false, 0, kEmptyInt};
    bool negative = false;
    std::size_t i = 0;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
        if (text.size() == 1) return {false, 0, kInvalidDigit};
    }
    // Accumulate towards the sign so that the most negative value fits.
    std::int64_t acc = 0;
    for (; i < text.size(); ++i) {
        if (!is_digit(text[i])) return {false, 0, kInvalidDigit};
        // Checking after each digit keeps the accumulator far inside 64 bits. With a minus,
        // -214748364 and the digit 8 give -2147483648, which fits; without it, 2147483648 is too
        // large. A range failure is reported before any bad character further on is seen.
        acc = acc * 10 + (text[i] - '0') * (negative ? -1 : 1);
        if (acc > std::numeric_limits<std::int32_t>::max()) return {false, 0, kTooLarge};
        if (acc < std::numeric_limits<std::int32_t>::min()) return {false, 0, kTooSmall};
    }
    return {true, static_cast<std::int32_t>(acc), {}};
}

Parsed<std::uint64_t> parse_u64(std::string_view text) {
    if (text.empty()) return {false, 0, kEmptyInt};
    std::size_t i = 0;
    if (text[0] == '+') {
        i = 1;
        if (text.size() == 1) return {false, 0, kInvalidDigit};
    }
    std::uint64_t acc = 0;
    for (; i < text.size(); ++i) {
        if (!is_digit(text[i])) return {false, 0, kInvalidDigit};
        auto d = static_cast<std::uint64_t>(text[i] - '0');
        // Tested before multiplying, as unsigned overflow would wrap unnoticed. At
        // 1844674407370955161 a digit 5 still fits, giving the largest value; a digit 6 lowers the
        // bound to 1844674407370955160 and is refused.
        if (acc > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return {false, 0, kTooLarge};
        acc = acc * 10 + d;
    }
    return {true, acc, {}};
}

Parsed<double> parse_f64(std::string_view text) {
    if (text.empty()) return {false, 0.0, kEmptyFloat};
    std::string_view body = text;
    bool negative = false;
    if (body[0] == '+' || body[0] == '-') {
        negative = body[0] == '-';
        // The sign is taken off because from_chars refuses a leading plus. A second sign, as in
        // "+-1", then fails for want of a mantissa digit.
        body.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (iequals(body, "inf") || iequals(body, "infinity"))
        return {true, sign * std::numeric_limits<double>::infinity(), {}};
    // A sign before nan is accepted but has no effect on the result.
    if (iequals(body, "nan")) return {true, std::numeric_limits<double>::quiet_NaN(), {}};

    // digits [. digits] [(e|E) [sign] digits], at least one mantissa digit.
    std::size_t i = 0, mantissa_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
    }
    // Counts digits on both sides of the point, so "1." and ".5" pass while "." and a lone sign
    // fail.
    if (mantissa_digits == 0) return {false, 0.0, kInvalidFloat};
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return {false, 0.0, kInvalidFloat};
    }
    if (i != body.size()) return {false, 0.0, kInvalidFloat};

    double value = 0.0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone; strtod gives the saturated or underflowed result.
        std::string copy(body);
        errno = 0;
        // strtod needs terminated text, hence the copy: "1e400" comes back as infinity.
        value = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || ptr != body.data() + body.size()) {
        return {false, 0.0, kInvalidFloat};
    }
    // Multiplying by the sign also keeps negative zero: "-0" gives -0.0.
    return {true, sign * value, {}};
}

// Bytes of multi-byte UTF-8 characters lie outside A to Z, so such characters pass through whole.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

}  // namespace marivel::utils::textnum
