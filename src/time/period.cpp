#include "time/period.hpp"

#include <ostream>

#include "utils/format.hpp"

namespace marivel::time::period {

namespace {

bool fits_i32(std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

std::optional<TimeUnit> unit_of(char c) {
    switch (c) {
        case 'D': return TimeUnit::Days;
        case 'W': return TimeUnit::Weeks;
        case 'M': return TimeUnit::Months;
        case 'Y': return TimeUnit::Years;
        default: return std::nullopt;
    }
}

bool continuation(std::string_view t, std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (i >= t.size()) return false;
    const auto b = static_cast<unsigned char>(t[i]);
    return b >= lo && b <= hi;
}

// The character starting at byte i, whole: messages quote the character a user typed, not the first byte of
// its UTF-8 form (which would make the message itself invalid text). A byte that starts no valid sequence is
// quoted as U+FFFD.
std::string_view character_at(std::string_view t, std::size_t i) {
    const auto b = static_cast<unsigned char>(t[i]);
    std::size_t n = 0;
    if (b < 0x80) {
        n = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        n = continuation(t, i + 1) ? 2 : 0;
    } else if (b >= 0xE0 && b <= 0xEF) {
        const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
        n = continuation(t, i + 1, lo, hi) && continuation(t, i + 2) ? 3 : 0;
    } else if (b >= 0xF0 && b <= 0xF4) {
        const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
        n = continuation(t, i + 1, lo, hi) && continuation(t, i + 2) && continuation(t, i + 3) ? 4 : 0;
    }
    if (n == 0) return "\xEF\xBF\xBD";
    return t.substr(i, n);
}

}  // namespace

std::string Period::to_string() const {
    std::string out = std::to_string(length_);
    out += enums::letter(units_);
    return out;
}

std::string Period::debug() const {
    return format("Period { length: {}, units: {} }", length_, enums::name(units_));
}

Result<Period> operator+(const Period& a, const Period& b) {
    if (a.length() == 0) return b;
    auto overflow = [&] {
        return MVError::period_operation(
            format("period length out of range in addition of {} and {}", a.debug(), b.debug()));
    };
    // Sums are formed in 64 bits and must fit the 32-bit length.
    auto make = [&](std::int64_t length, TimeUnit u) -> Result<Period> {
        if (!fits_i32(length)) return overflow();
        return Period(static_cast<std::int32_t>(length), u);
    };
    const std::int64_t la = a.length();
    const std::int64_t lb = b.length();
    const TimeUnit ua = a.units();
    const TimeUnit ub = b.units();
    if (ua == ub) return make(la + lb, ua);
    if (ua == TimeUnit::Years && ub == TimeUnit::Months) return make(12 * la + lb, TimeUnit::Months);
    if (ua == TimeUnit::Months && ub == TimeUnit::Years) return make(la + 12 * lb, TimeUnit::Months);
    if (ua == TimeUnit::Weeks && ub == TimeUnit::Days) return make(7 * la + lb, TimeUnit::Days);
    if (ua == TimeUnit::Days && ub == TimeUnit::Weeks) return make(la + 7 * lb, TimeUnit::Days);
    return MVError::period_operation(format("impossible addition between {} and {}", a.debug(), b.debug()));
}

Result<Period> Period::from_str(std::string_view text) {
    auto fail = [](std::string msg) { return MVError::period_operation(std::move(msg)); };
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    } else if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) return fail("Missing period unit");

    Period sum;
    bool any = false;
    std::size_t digits_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') continue;
        if (i == digits_start) return fail("Missing period length");
        const std::string_view digits = text.substr(digits_start, i - digits_start);
        // Any number with more than ten significant digits is out of range; count them without overflow.
        std::int64_t value = 0;
        bool too_big = false;
        for (char d : digits) {
            value = value * 10 + (d - '0');
            if (value > static_cast<std::int64_t>(INT32_MAX) + 1) {
                too_big = true;
                break;
            }
        }
        if (negative) value = -value;
        if (too_big || !fits_i32(value))
            return fail(format("Invalid period length ({}{})", negative ? "-" : "", digits));
        const auto unit = unit_of(c);
        if (!unit) return fail(format("Invalid time unit ({})", character_at(text, i)));
        MV_TRY(sum, sum + Period(static_cast<std::int32_t>(value), *unit));
        any = true;
        digits_start = i + 1;
    }
    if (digits_start != text.size() || !any) return fail("Missing period unit");
    return sum;
}

std::ostream& operator<<(std::ostream& os, const Period& p) { return os << p.to_string(); }

}  // namespace marivel::time::period
