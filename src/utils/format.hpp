#pragma once
// A small "{}" formatter for message templates, and the float text forms.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace marivel::utils::fmt {

// Shortest text that reads back to the same double, never in exponent notation; integral values
// print without a fraction ("1", "0.1", "-2.5"); non-finite values print "NaN", "inf", "-inf".
std::string display(double x);
// As display, but always with a fraction digit ("1.0"); non-zero magnitudes below 1e-4 or from 1e16 up use
// "e" notation without a plus sign ("1e-5", "2.5e16").
std::string debug(double x);
// display where that is short, debug's "e" notation where debug uses it: a rate or a factor in a message never
// runs to hundreds of digits ("0.05", "1e308", "4.8e-313").
std::string compact(double x);

inline void append(std::string& out, std::string_view s) { out += s; }
inline void append(std::string& out, const std::string& s) { out += s; }
inline void append(std::string& out, const char* s) { out += s; }
inline void append(std::string& out, char c) { out += c; }
inline void append(std::string& out, bool b) { out += b ? "true" : "false"; }
inline void append(std::string& out, double x) { out += display(x); }
inline void append(std::string& out, float x) { out += display(static_cast<double>(x)); }
template <std::integral I>
    requires(!std::is_same_v<I, bool> && !std::is_same_v<I, char>)
void append(std::string& out, I i) { out += std::to_string(i); }
// Any type with a to_string() member prints through it.
template <class T>
    requires requires(const T& t) { { t.to_string() } -> std::convertible_to<std::string>; }
void append(std::string& out, const T& t) { out += t.to_string(); }

namespace detail {
// Copies the template up to the next "{}" (honouring "{{" and "}}"); returns false at the end.
bool next_field(std::string& out, std::string_view& tmpl);
template <class T>
void one(std::string& out, std::string_view& tmpl, const T& arg) {
    if (next_field(out, tmpl)) append(out, arg);
}
}  // namespace detail

// format("impossible addition between {} and {}", a, b)
template <class... Args>
std::string format(std::string_view tmpl, const Args&... args) {
    std::string out;
    out.reserve(tmpl.size() + 16 * sizeof...(Args));
    (detail::one(out, tmpl, args), ...);
    while (detail::next_field(out, tmpl)) {
    }
    return out;
}

}  // namespace marivel::utils::fmt

namespace marivel {
using utils::fmt::format;
}
