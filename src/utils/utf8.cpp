/*
 * Both public functions walk the text from the front, asking char_length how far to step. A length
 * of 0 marks a byte that starts no complete character: is_valid stops there, while escape_invalid
 * rewrites that single byte and resumes at the next.
 */
#include "utils/utf8.hpp"

#include <cstddef>

namespace marivel::utils::utf8 {

namespace {

// Length of the well-formed character starting at text[i], or 0 when none starts there.
std::size_t char_length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only begin overlong forms, so they reach the final else with stray
    // continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0) lo = 0xA0;   // overlong
        if (b0 == 0xED) hi = 0x9F;   // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) lo = 0x90;   // overlong
        if (b0 == 0xF4) hi = 0x8F;   // above U+10FFFF
    } else {
        return 0;
    }
    // Must precede the reads below, which would otherwise run past the end; i < size keeps the
    // subtraction from wrapping.
    if (text.size() - i < n) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    return n;
}

}  // namespace

bool is_valid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // ASCII runs are the common case.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = char_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string escape_invalid(std::string text) {
    if (is_valid(text)) return text;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Each escape adds three bytes, so the spare 16 covers five before the string may have to
    // grow.
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = char_length(text, i);
        if (n > 0) {
            out.append(text, i, n);
            i += n;
            continue;
        }
        // Consumes one byte only, so a good character after a broken one survives: E2 82 41
        // becomes \xe2\x82A.
        const auto b = static_cast<unsigned char>(text[i++]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    return out;
}

}  // namespace marivel::utils::utf8
