#pragma once
// A tenor: a signed count of days, weeks, months or years ("3M", "5Y", "1Y6M" read as 18M).
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "time/enums.hpp"
#include "utils/errors.hpp"

namespace marivel::time::period {

using enums::TimeUnit;

// No normalisation on construction: 12M and 1Y are different values, and so are 7D and 1W. Ordered by
// length, then by unit (days, weeks, months, years).
class Period {
public:
    constexpr Period() = default;
    constexpr Period(std::int32_t length, TimeUnit units) : length_(length), units_(units) {}

    constexpr std::int32_t length() const { return length_; }
    constexpr TimeUnit units() const { return units_; }

    // Optional sign, then components of digits and one unit letter (D, W, M, Y); compound texts are summed
    // with period addition. Failures are period-operation errors.
    static Result<Period> from_str(std::string_view text);

    // "18M", "-6M", "0D".
    std::string to_string() const;
    // "Period { length: 1, units: Months }", used in messages.
    std::string debug() const;

    friend bool operator==(const Period&, const Period&) = default;
    friend auto operator<=>(const Period&, const Period&) = default;

private:
    std::int32_t length_ = 0;
    TimeUnit units_ = TimeUnit::Days;
};

// A zero-length left side gives the right side; equal units add; years join months (in months) and weeks
// join days (in days); any other pair, or a sum beyond 32 bits, is a period-operation error.
Result<Period> operator+(const Period& a, const Period& b);

std::ostream& operator<<(std::ostream& os, const Period& p);

// Dict and JSON form: the period text.
inline Result<Period> serial_parse(const Period*, std::string_view text) { return Period::from_str(text); }
inline std::string_view serial_expecting(const Period*) { return "a string in the format like 1Y or 1Y6M"; }

}  // namespace marivel::time::period
