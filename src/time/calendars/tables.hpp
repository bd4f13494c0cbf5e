#pragma once
// Sorted date tables of the markets whose holidays follow no rule. Rows are year * 10000 + month * 100 + day,
// strictly ascending; the arrays are generated at build time from data/calendars.
#include <algorithm>
#include <cstdint>
#include <span>

namespace marivel::time::calendars::tables {

std::span<const std::int32_t> china_holidays();
std::span<const std::int32_t> china_interbank_working_weekends();
std::span<const std::int32_t> china_exchange_only();
std::span<const std::int32_t> south_korea_holidays();
std::span<const std::int32_t> south_africa_one_off_holidays();
std::span<const std::int32_t> new_zealand_matariki();

// Bisection over an ascending table; a date outside the table's years is simply not found. Years beyond
// four digits never match (and would overflow the row key).
inline bool contains(std::span<const std::int32_t> table, std::int32_t year, std::uint32_t month,
                     std::uint32_t day) {
    if (year < 0 || year > 9999) return false;
    const std::int32_t k = year * 10000 + static_cast<std::int32_t>(month * 100 + day);
    return std::binary_search(table.begin(), table.end(), k);
}

}  // namespace marivel::time::calendars::tables
