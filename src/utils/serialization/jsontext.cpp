/*
 * Turns a JSON value into indented text by appending to one string. Both to_indented_text
 * overloads run the same template, which keeps a stack of half-written containers: a scalar or
 * empty container is written at once, any other container is pushed, and the loop takes the next
 * child of the top entry until that container is used up and closed. Keys and string values go
 * through write_string, doubles through json_number.
 */
#include "utils/serialization/jsontext.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "utils/serialization/codec.hpp"

namespace marivel::utils::serialization {

// Takes the shortest scientific form apart into digits and exponent, then lays the digits out
// again. 123.45 arrives as 1.2345e+02: digits 12345 and point 3, which gives 123.45.
std::string json_number(double x) {
    if (!std::isfinite(x)) return "null";
    // The sign bit has to be asked for, as -0.0 compares equal to 0.0.
    if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (s.front() == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    const auto e = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e))
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    const int point = exp10 + 1;  // digits before the decimal point
    // Whole numbers of up to 16 digits: 1e15 has point 16, so 15 zeros follow its digit, and the
    // ".0" keeps it reading as floating point. 1e16 has point 17 and takes the exponent form.
    if (point >= length && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        // Small fractions down to point -4: 0.00001 gets four zeros before its digit, while
        // 0.000001 has point -5 and becomes 1e-6.
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(point - 1);
    }
    return out;
}

namespace {

void write_string(std::string& out, const std::string& s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        // Where char is signed, a UTF-8 byte from 0x80 up is negative and would pass for a control
        // character in the test below.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xf];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// A loop over the containers still open, not native recursion: a value of any depth is written on any thread.
template <class J>
void write(std::string& out, const J& root) {
    using T = nlohmann::detail::value_t;
    struct Open {
        const J* container;
        typename J::const_iterator next;
    };
    std::vector<Open> open;  // open[d] is written at depth d
    auto indent = [&](std::size_t d) { out.append(2 * d, ' '); };
    // Writes a scalar or an empty container whole, or opens a container.
    auto begin = [&](const J* v) {
        // A written tree handed over as it is: its marked tuples are arrays here too.
        while (const J* items = tuple_items(*v)) v = items;
        switch (v->type()) {
            case T::null: out += "null"; break;
            case T::boolean: out += v->template get<bool>() ? "true" : "false"; break;
            case T::number_integer: out += std::to_string(v->template get<std::int64_t>()); break;
            case T::number_unsigned: out += std::to_string(v->template get<std::uint64_t>()); break;
            case T::number_float: out += json_number(v->template get<double>()); break;
            case T::string: write_string(out, v->template get_ref<const std::string&>()); break;
            case T::array:
            case T::object:
                if (v->empty()) {
                    out += v->is_array() ? "[]" : "{}";
                } else {
                    out += v->is_array() ? "[\n" : "{\n";
                    open.push_back({v, v->cbegin()});
                }
                break;
            // Binary and discarded values have no JSON form.
            default: out += "null"; break;
        }
    };
    begin(&root);
    while (!open.empty()) {
        const std::size_t depth = open.size() - 1;
        // Refers to the JSON value, not to the stack entry, so it stays valid when begin pushes
        // and the vector moves its entries.
        const J& container = *open.back().container;
        // A stopped run's text is never used: it is left part written.
        if (open.back().next == container.cend() || stop_due()) {
            out += '\n';
            indent(depth);
            out += container.is_array() ? ']' : '}';
            open.pop_back();
            continue;
        }
        // Step on before begin runs: afterwards the top entry may be the child's, and the parent
        // must resume at the next sibling.
        const auto at = open.back().next++;
        if (at != container.cbegin()) out += ",\n";
        indent(depth + 1);
        if (container.is_object()) {
            write_string(out, at.key());
            out += ": ";
        }
        begin(&*at);
    }
}

}  // namespace

std::string to_indented_text(const nlohmann::ordered_json& value) {
    std::string out;
    write(out, value);
    return out;
}
std::string to_indented_text(const nlohmann::json& value) {
    std::string out;
    write(out, value);
    return out;
}

}  // namespace marivel::utils::serialization
