#include "time/strftime.hpp"

#include <array>

#include "time/civil.hpp"

namespace marivel::time::strftime {

namespace {

using utils::errors::DateParseReason;

constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A conversion as written after '%': the letter and its modifier.
struct Spec {
    char letter = 0;
    bool colon = false;  // %:z
    bool dot = false;    // %.f, %.3f
    int digits = 0;      // 3, 6 or 9 for %3f/%.6f; 0 otherwise
    std::size_t length = 0;  // characters after '%'
};

// Reads the conversion after '%' at fmt[i]; letter 0 when malformed.
Spec read_spec(std::string_view fmt, std::size_t i) {
    Spec s;
    std::size_t j = i;
    if (j < fmt.size() && fmt[j] == ':') {
        if (j + 1 < fmt.size() && fmt[j + 1] == 'z') {
            s.letter = 'z';
            s.colon = true;
            s.length = 2;
        }
        return s;
    }
    if (j < fmt.size() && fmt[j] == '.') {
        s.dot = true;
        ++j;
    }
    if (j < fmt.size() && (fmt[j] == '3' || fmt[j] == '6' || fmt[j] == '9')) {
        s.digits = fmt[j] - '0';
        ++j;
    }
    if (j >= fmt.size()) return s;
    if ((s.dot || s.digits != 0) && fmt[j] != 'f') return s;
    s.letter = fmt[j];
    s.length = j - i + 1;
    return s;
}

// ---------------------------------------------------------------- formatting

void pad(std::string& out, std::int64_t v, int width, char fill = '0') {
    std::string digits = std::to_string(v < 0 ? -v : v);
    if (v < 0) out += '-';
    for (int k = static_cast<int>(digits.size()); k < width; ++k) out += fill;
    out += digits;
}

void write_year(std::string& out, std::int64_t y) {
    if (y >= 0 && y <= 9999) {
        pad(out, y, 4);
    } else {
        out += y < 0 ? '-' : '+';
        pad(out, y < 0 ? -y : y, 4);
    }
}

void write_fraction(std::string& out, std::uint32_t nanos, int digits) {
    std::string nine;
    pad(nine, nanos, 9);
    out.append(nine, 0, static_cast<std::size_t>(digits));
}

int auto_digits(std::uint32_t nanos) {
    if (nanos == 0) return 0;
    if (nanos % 1000000 == 0) return 3;
    if (nanos % 1000 == 0) return 6;
    return 9;
}

void format_into(std::string& out, const Fields& f, std::string_view fmt) {
    for (std::size_t i = 0; i < fmt.size();) {
        const char c = fmt[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        const Spec s = read_spec(fmt, i + 1);
        const std::size_t consumed = s.letter == 0 ? 1 : 1 + s.length;
        const std::string_view raw = fmt.substr(i, consumed);
        i += consumed;
        const bool t = f.has_time;
        switch (s.letter) {
            case 'Y': write_year(out, f.year); break;
            case 'C': pad(out, civil::floor_div(f.year, 100), 2); break;
            case 'y': pad(out, civil::floor_mod(f.year, 100), 2); break;
            case 'm': pad(out, f.month, 2); break;
            case 'b':
            case 'h': out += kMonthNames[f.month - 1].substr(0, 3); break;
            case 'B': out += kMonthNames[f.month - 1]; break;
            case 'd': pad(out, f.day, 2); break;
            case 'e': pad(out, f.day, 2, ' '); break;
            case 'j': pad(out, f.day_of_year, 3); break;
            case 'a': out += kWeekdayNames[enums::value(f.weekday) - 1].substr(0, 3); break;
            case 'A': out += kWeekdayNames[enums::value(f.weekday) - 1]; break;
            case 'u': pad(out, enums::value(f.weekday) == 1 ? 7 : enums::value(f.weekday) - 1, 1); break;
            case 'w': pad(out, enums::value(f.weekday) - 1, 1); break;
            case 'F': format_into(out, f, "%Y-%m-%d"); break;
            case 'D': format_into(out, f, "%m/%d/%y"); break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case '%': out += '%'; break;
            case 's': pad(out, f.unix_seconds, 1); break;
            case 'H': t ? pad(out, f.hour, 2) : void(out += raw); break;
            case 'I': t ? pad(out, f.hour % 12 == 0 ? 12 : f.hour % 12, 2) : void(out += raw); break;
            case 'p': t ? void(out += f.hour < 12 ? "AM" : "PM") : void(out += raw); break;
            case 'M': t ? pad(out, f.minute, 2) : void(out += raw); break;
            case 'S': t ? pad(out, f.second, 2) : void(out += raw); break;
            case 'T': t ? format_into(out, f, "%H:%M:%S") : void(out += raw); break;
            case 'R': t ? format_into(out, f, "%H:%M") : void(out += raw); break;
            case 'f': {
                if (!t) {
                    out += raw;
                    break;
                }
                const int n = s.digits != 0 ? s.digits : (s.dot ? auto_digits(f.nanosecond) : 9);
                if (n == 0) break;
                if (s.dot) out += '.';
                write_fraction(out, f.nanosecond, n);
                break;
            }
            case 'z': t ? void(out += s.colon ? "+00:00" : "+0000") : void(out += raw); break;
            case 'Z': t ? void(out += "UTC") : void(out += raw); break;
            default: out += raw; break;
        }
    }
}

// ---------------------------------------------------------------- parsing

class Parser {
public:
    Parser(std::string_view text, Parsed& out) : text_(text), p_(out) {}

    // Returns the first failure, or nothing.
    std::optional<DateParseReason> run(std::string_view fmt) {
        for (std::size_t i = 0; i < fmt.size();) {
            const char c = fmt[i];
            if (c == '%') {
                const Spec s = read_spec(fmt, i + 1);
                if (s.letter == 0) return DateParseReason::BadFormat;
                i += 1 + s.length;
                if (auto e = conversion(s)) return e;
            } else if (is_space(c)) {
                skip_space();
                ++i;
            } else {
                if (auto e = literal(c)) return e;
                ++i;
            }
        }
        return std::nullopt;
    }

    bool at_end() const { return pos_ >= text_.size(); }

private:
    std::optional<DateParseReason> conversion(const Spec& s) {
        switch (s.letter) {
            case 'Y': return year();
            case 'C': return signed_number(p_.century, 2);
            case 'y': return number(p_.year_of_century, 2, 0, 99);
            case 'm': return number(p_.month, 2, 1, 12);
            case 'd':
            case 'e': return number(p_.day, 2, 1, 31);
            case 'j': return number(p_.ordinal, 3, 1, 366);
            case 'b':
            case 'h':
            case 'B': return name(kMonthNames, p_.month, 1);
            case 'a':
            case 'A': return name(kWeekdayNames, p_.weekday, 1);
            case 'u': {
                std::optional<std::int64_t> v;
                if (auto e = number(v, 1, 1, 7)) return e;
                return set(p_.weekday, *v == 7 ? 1 : *v + 1);
            }
            case 'w': {
                std::optional<std::int64_t> v;
                if (auto e = number(v, 1, 0, 6)) return e;
                return set(p_.weekday, *v + 1);
            }
            case 'H': return number(p_.hour, 2, 0, 23);
            case 'I': return number(p_.hour12, 2, 1, 12);
            case 'M': return number(p_.minute, 2, 0, 59);
            case 'S': return number(p_.second, 2, 0, 60);
            case 'p': return meridiem();
            case 'f': return fraction(s.dot);
            case 'z': return offset(s.colon);
            case 's': return signed_number(p_.timestamp, 19);
            case 'F': return run("%Y-%m-%d");
            case 'D': return run("%m/%d/%y");
            case 'T': return run("%H:%M:%S");
            case 'R': return run("%H:%M");
            case 'n':
            case 't': skip_space(); return std::nullopt;
            case '%': return literal('%');
            default: return DateParseReason::BadFormat;
        }
    }

    void skip_space() {
        while (!at_end() && is_space(text_[pos_])) ++pos_;
    }

    std::optional<DateParseReason> literal(char c) {
        if (at_end()) return DateParseReason::TooShort;
        if (text_[pos_] != c) return DateParseReason::Invalid;
        ++pos_;
        return std::nullopt;
    }

    static std::optional<DateParseReason> set(std::optional<std::int64_t>& field, std::int64_t v) {
        if (field && *field != v) return DateParseReason::Impossible;
        field = v;
        return std::nullopt;
    }

    // Up to max_digits digits (at least one); the value saturates far above any field's range.
    std::optional<DateParseReason> digits(std::int64_t& v, std::size_t max_digits) {
        if (at_end()) return DateParseReason::TooShort;
        if (!is_digit(text_[pos_])) return DateParseReason::Invalid;
        v = 0;
        std::size_t n = 0;
        while (!at_end() && n < max_digits && is_digit(text_[pos_])) {
            if (v < 1000000000000000000LL / 10) v = v * 10 + (text_[pos_] - '0');
            ++pos_;
            ++n;
        }
        return std::nullopt;
    }

    std::optional<DateParseReason> number(std::optional<std::int64_t>& field, std::size_t max_digits,
                                          std::int64_t lo, std::int64_t hi) {
        skip_space();
        std::int64_t v = 0;
        if (auto e = digits(v, max_digits)) return e;
        if (v < lo || v > hi) return DateParseReason::OutOfRange;
        return set(field, v);
    }

    std::optional<DateParseReason> signed_number(std::optional<std::int64_t>& field, std::size_t max_digits) {
        skip_space();
        bool negative = false;
        if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) negative = text_[pos_++] == '-';
        std::int64_t v = 0;
        if (auto e = digits(v, max_digits)) return e;
        return set(field, negative ? -v : v);
    }

    std::optional<DateParseReason> year() {
        skip_space();
        std::int64_t v = 0;
        if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) {
            const bool negative = text_[pos_++] == '-';
            if (auto e = digits(v, SIZE_MAX)) return e;
            if (negative) v = -v;
        } else if (auto e = digits(v, 4)) {
            return e;
        }
        if (v < civil::kMinYear || v > civil::kMaxYear) return DateParseReason::OutOfRange;
        return set(p_.year, v);
    }

    // Full name or its three-letter abbreviation, any ASCII case.
    template <std::size_t N>
    std::optional<DateParseReason> name(const std::array<std::string_view, N>& names,
                                        std::optional<std::int64_t>& field, std::int64_t first) {
        if (at_end()) return DateParseReason::TooShort;
        for (std::size_t k = 0; k < N; ++k) {
            for (std::size_t len : {names[k].size(), std::size_t{3}}) {
                if (matches(names[k].substr(0, len))) {
                    pos_ += len;
                    return set(field, first + static_cast<std::int64_t>(k));
                }
            }
        }
        return DateParseReason::Invalid;
    }

    bool matches(std::string_view word) const {
        if (text_.size() - pos_ < word.size()) return false;
        for (std::size_t k = 0; k < word.size(); ++k)
            if (lower(text_[pos_ + k]) != lower(word[k])) return false;
        return true;
    }

    std::optional<DateParseReason> meridiem() {
        if (at_end()) return DateParseReason::TooShort;
        if (matches("am") || matches("pm")) {
            const bool pm = lower(text_[pos_]) == 'p';
            pos_ += 2;
            if (p_.pm && *p_.pm != pm) return DateParseReason::Impossible;
            p_.pm = pm;
            return std::nullopt;
        }
        return DateParseReason::Invalid;
    }

    // Digits of a fraction of a second; beyond nine digits they are read and dropped. With a dot the whole
    // fraction is optional.
    std::optional<DateParseReason> fraction(bool dot) {
        if (dot) {
            if (at_end() || text_[pos_] != '.') return std::nullopt;
            ++pos_;
        }
        if (at_end()) return DateParseReason::TooShort;
        if (!is_digit(text_[pos_])) return DateParseReason::Invalid;
        std::int64_t nanos = 0;
        int n = 0;
        while (!at_end() && is_digit(text_[pos_])) {
            if (n < 9) {
                nanos = nanos * 10 + (text_[pos_] - '0');
                ++n;
            }
            ++pos_;
        }
        for (; n < 9; ++n) nanos *= 10;
        return set(p_.nanosecond, nanos);
    }

    std::optional<DateParseReason> two_digits(std::int64_t& v) {
        for (int k = 0; k < 2; ++k) {
            if (at_end()) return DateParseReason::TooShort;
            if (!is_digit(text_[pos_])) return DateParseReason::Invalid;
            v = (k == 0 ? 0 : v * 10) + (text_[pos_++] - '0');
        }
        return std::nullopt;
    }

    std::optional<DateParseReason> offset(bool colon_required) {
        if (at_end()) return DateParseReason::TooShort;
        const char c = text_[pos_];
        if (c == 'Z' || c == 'z') {
            ++pos_;
            return set(p_.offset_seconds, 0);
        }
        if (c != '+' && c != '-') return DateParseReason::Invalid;
        ++pos_;
        std::int64_t h = 0;
        std::int64_t m = 0;
        if (auto e = two_digits(h)) return e;
        if (!at_end() && text_[pos_] == ':') {
            ++pos_;
        } else if (colon_required) {
            return at_end() ? DateParseReason::TooShort : DateParseReason::Invalid;
        }
        if (auto e = two_digits(m)) return e;
        if (h > 23 || m > 59) return DateParseReason::OutOfRange;
        const std::int64_t secs = h * 3600 + m * 60;
        return set(p_.offset_seconds, c == '-' ? -secs : secs);
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    Parsed& p_;
};

}  // namespace

std::string format(const Fields& f, std::string_view fmt) {
    std::string out;
    out.reserve(fmt.size() + 16);
    format_into(out, f, fmt);
    return out;
}

Result<Parsed> parse(std::string_view text, std::string_view fmt) {
    Parsed p;
    Parser parser(text, p);
    if (auto e = parser.run(fmt)) return MVError::date_parsing(*e);
    if (!parser.at_end()) return MVError::date_parsing(DateParseReason::TooLong);
    return p;
}

Result<ResolvedDate> resolve_date(const Parsed& p) {
    auto fail = [](DateParseReason r) { return MVError::date_parsing(r); };
    std::optional<civil::Civil> from_timestamp;
    if (p.timestamp) {
        from_timestamp = civil::civil_from_days(civil::floor_div(*p.timestamp, 86400));
    }

    std::int64_t y = 0;
    if (p.year) {
        y = *p.year;
        if (p.century && civil::floor_div(y, 100) != *p.century) return fail(DateParseReason::Impossible);
        if (p.year_of_century && civil::floor_mod(y, 100) != *p.year_of_century)
            return fail(DateParseReason::Impossible);
    } else if (p.year_of_century) {
        if (p.century) {
            y = *p.century * 100 + *p.year_of_century;
        } else {
            y = *p.year_of_century < 69 ? 2000 + *p.year_of_century : 1900 + *p.year_of_century;
        }
    } else if (p.century) {
        return fail(DateParseReason::NotEnough);
    } else if (from_timestamp) {
        y = from_timestamp->year;
    } else {
        return fail(DateParseReason::NotEnough);
    }
    if (y < civil::kMinYear || y > civil::kMaxYear) return fail(DateParseReason::OutOfRange);

    std::int64_t m = 0;
    std::int64_t d = 0;
    if (p.ordinal) {
        const std::int64_t len = civil::is_leap_year(y) ? 366 : 365;
        if (*p.ordinal > len) return fail(DateParseReason::OutOfRange);
        const civil::Civil c = civil::civil_from_days(civil::days_from_civil(y, 1, 1) + *p.ordinal - 1);
        if ((p.month && *p.month != c.month) || (p.day && *p.day != c.day)) return fail(DateParseReason::Impossible);
        m = c.month;
        d = c.day;
    } else if (p.month && p.day) {
        m = *p.month;
        d = *p.day;
        if (d > civil::days_in_month(y, static_cast<std::uint32_t>(m))) return fail(DateParseReason::OutOfRange);
    } else if (!p.month && !p.day && from_timestamp) {
        m = from_timestamp->month;
        d = from_timestamp->day;
    } else {
        return fail(DateParseReason::NotEnough);
    }

    if (from_timestamp &&
        (from_timestamp->year != y || from_timestamp->month != m || from_timestamp->day != d))
        return fail(DateParseReason::Impossible);
    if (p.weekday && civil::weekday_from_days(civil::days_from_civil(y, m, d)) != *p.weekday)
        return fail(DateParseReason::Impossible);
    return ResolvedDate{static_cast<std::int32_t>(y), static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(d)};
}

Result<ResolvedTime> resolve_time(const Parsed& p) {
    auto fail = [](DateParseReason r) { return MVError::date_parsing(r); };
    std::int64_t h = 0;
    if (p.hour) {
        h = *p.hour;
        if (p.hour12 && *p.hour12 % 12 != h % 12) return fail(DateParseReason::Impossible);
        if (p.pm && *p.pm != (h >= 12)) return fail(DateParseReason::Impossible);
    } else if (p.hour12) {
        if (!p.pm) return fail(DateParseReason::NotEnough);
        h = *p.hour12 % 12 + (*p.pm ? 12 : 0);
    } else if (p.timestamp && !p.minute) {
        const std::int64_t secs = civil::floor_mod(*p.timestamp, 86400);
        return ResolvedTime{static_cast<std::uint32_t>(secs),
                            static_cast<std::uint32_t>(p.nanosecond.value_or(0))};
    } else {
        return fail(DateParseReason::NotEnough);
    }
    if (!p.minute) return fail(DateParseReason::NotEnough);
    std::int64_t s = p.second.value_or(0);
    std::int64_t nanos = p.nanosecond.value_or(0);
    if (s == 60) {
        s = 59;
        nanos += 1000000000;
    }
    const std::int64_t secs = h * 3600 + *p.minute * 60 + s;
    if (p.timestamp && civil::floor_mod(*p.timestamp, 86400) != secs) return fail(DateParseReason::Impossible);
    return ResolvedTime{static_cast<std::uint32_t>(secs), static_cast<std::uint32_t>(nanos)};
}

}  // namespace marivel::time::strftime
