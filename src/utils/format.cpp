/*
 * Fills message templates and turns doubles into text. The template scanner is called once per
 * argument by the header's format, which then calls it until the template is used up. The three
 * float forms first divert non-finite values, then share one digit extraction, and differ only in
 * when they switch to an exponent and whether a whole number keeps a fraction.
 */
#include "utils/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace marivel::utils::fmt {

namespace detail {
// Consumes tmpl as it copies, so each call resumes after the last field. Doubled braces are tested
// before a field: "{{}}" comes out as "{}" and takes no argument. A lone brace, or one around
// other text, is copied as it is.
bool next_field(std::string& out, std::string_view& tmpl) {
    while (!tmpl.empty()) {
        char c = tmpl.front();
        if (c == '{' && tmpl.size() > 1 && tmpl[1] == '{') {
            out += '{';
            tmpl.remove_prefix(2);
        } else if (c == '}' && tmpl.size() > 1 && tmpl[1] == '}') {
            out += '}';
            tmpl.remove_prefix(2);
        } else if (c == '{' && tmpl.size() > 1 && tmpl[1] == '}') {
            tmpl.remove_prefix(2);
            return true;
        } else {
            out += c;
            tmpl.remove_prefix(1);
        }
    }
    return false;
}
}  // namespace detail

namespace {
// Shortest round-trip digits and decimal exponent: value = 0.d1d2d3... * 10^exp10.
struct Digits {
    bool negative = false;
    std::string digits;
    int point = 0;  // position of the decimal point relative to the digit string
};

// Needs a finite x, since the text is split at its 'e'. 1250 is written "1.25e+03", giving digits
// "125" and point 4.
Digits shortest(double x) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    Digits d;
    if (!s.empty() && s.front() == '-') {
        d.negative = true;
        s.remove_prefix(1);
    }
    auto e = s.find('e');
    std::string_view mant = s.substr(0, e);
    int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
    for (char c : mant)
        if (c != '.') d.digits += c;
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    // Scientific form has one digit before the point, hence the one more.
    d.point = exp + 1;
    return d;
}

std::string positional(const Digits& d, bool keep_fraction) {
    std::string out = d.negative ? "-" : "";
    const int n = static_cast<int>(d.digits.size());
    if (d.digits == "0") {
        out += keep_fraction ? "0.0" : "0";
        return out;
    }
    // 0.05 has digits "5" and point -1, so one zero goes in between: "0.05".
    if (d.point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.point), '0');
        out += d.digits;
    } else if (d.point >= n) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.point - n), '0');
        if (keep_fraction) out += ".0";
    } else {
        out += d.digits.substr(0, static_cast<std::size_t>(d.point));
        out += '.';
        out += d.digits.substr(static_cast<std::size_t>(d.point));
    }
    return out;
}

std::string non_finite(double x) {
    if (std::isnan(x)) return "NaN";
    return x > 0 ? "inf" : "-inf";
}
}  // namespace

std::string display(double x) {
    if (!std::isfinite(x)) return non_finite(x);
    return positional(shortest(x), false);
}

namespace {
// 0.0001 (exponent -4) stays positional, 0.00001 does not.
bool exponent_form(const Digits& d) {
    const int exp10 = d.point - 1;
    return d.digits != "0" && (exp10 < -4 || exp10 >= 16);
}
}  // namespace

// debug repeats the same test, so it takes its exponent branch here and adds no ".0".
std::string compact(double x) {
    if (!std::isfinite(x)) return non_finite(x);
    const Digits d = shortest(x);
    return exponent_form(d) ? debug(x) : positional(d, false);
}

std::string debug(double x) {
    if (!std::isfinite(x)) return non_finite(x);
    Digits d = shortest(x);
    const int exp10 = d.point - 1;
    if (exponent_form(d)) {
        std::string out = d.negative ? "-" : "";
        out += d.digits.substr(0, 1);
        if (d.digits.size() > 1) {
            out += '.';
            out += d.digits.substr(1);
        }
        out += 'e';
        out += std::to_string(exp10);
        return out;
    }
    return positional(d, true);
}

}  // namespace marivel::utils::fmt
