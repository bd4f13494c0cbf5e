#include "time/daycounter.hpp"

#include <array>
#include <bit>
#include <cstdint>

#include "time/calendar.hpp"
#include "time/civil.hpp"
#include "time/daycounters/actualactual.hpp"
#include "time/daycounters/business252.hpp"
#include "time/daycounters/thirty360.hpp"
#include "utils/format.hpp"

namespace marivel::time {

using date::Date;

namespace daycounters::thirty360 {
namespace {
std::int64_t thirty_count(const date::YearMonthDay& a, std::int64_t d1, const date::YearMonthDay& b, std::int64_t d2) {
    return 360 * (static_cast<std::int64_t>(b.year) - a.year) +
           30 * (static_cast<std::int64_t>(b.month) - static_cast<std::int64_t>(a.month)) + (d2 - d1);
}
bool last_day_of_february(const date::YearMonthDay& f) {
    return f.month == 2 && f.day == civil::days_in_month(f.year, 2);
}
}  // namespace

std::int64_t Thirty360::day_count(Date start, Date end) {
    const auto a = start.ymd(), b = end.ymd();
    std::int64_t d1 = a.day, d2 = b.day;
    if (d1 == 31) d1 = 30;
    if (d2 == 31 && d1 == 30) d2 = 30;
    return thirty_count(a, d1, b, d2);
}
double Thirty360::year_fraction(Date start, Date end) { return static_cast<double>(day_count(start, end)) / 360.0; }

std::int64_t Thirty360US::day_count(Date start, Date end) {
    const auto a = start.ymd(), b = end.ymd();
    std::int64_t d1 = a.day, d2 = b.day;
    if (d1 == 31) d1 = 30;
    if (d1 == 30 && d2 == 31) d2 = 30;  // looks at d1 before the February rule
    if (last_day_of_february(a)) d1 = 30;
    if (last_day_of_february(b)) d2 = 30;
    return thirty_count(a, d1, b, d2);
}
double Thirty360US::year_fraction(Date start, Date end) {
    return static_cast<double>(day_count(start, end)) / 360.0;
}
}  // namespace daycounters::thirty360

namespace daycounters::actualactual {
namespace {
double year_length(std::int64_t y) { return civil::is_leap_year(y) ? 366.0 : 365.0; }

// start's year before end's year. Year boundaries are day numbers, so the last year of the range needs no
// date beyond it.
double forward_fraction(Date start, Date end) {
    const std::int64_t y1 = start.year(), y2 = end.year();
    const std::int64_t first = civil::days_from_civil(y1 + 1, 1, 1) - start.serial();
    const std::int64_t last = end.serial() - civil::days_from_civil(y2, 1, 1);
    double sum = static_cast<double>(first) / year_length(y1);
    for (std::int64_t y = y1 + 1; y < y2; ++y) sum += 1.0;
    sum += static_cast<double>(last) / year_length(y2);
    return sum;
}
}  // namespace

std::int64_t ActualActual::day_count(Date start, Date end) { return end - start; }

double ActualActual::year_fraction(Date start, Date end) {
    const std::int64_t y1 = start.year(), y2 = end.year();
    if (y1 == y2) return static_cast<double>(end - start) / year_length(y1);
    if (y1 < y2) return forward_fraction(start, end);
    return -forward_fraction(end, start);
}
}  // namespace daycounters::actualactual

namespace daycounters::business252 {
namespace {
// The Settlement calendar's business days from 1950 on, one bit a day, with the count before each word: a curve
// reads a Business/252 time for every day it is asked about, and a walk from its reference date day by day made
// each read as long as the span. The calendar's rule never changes, so the table is built once and only read.
class BusinessDayTable {
public:
    static constexpr std::int64_t kFirst = civil::days_from_civil(1950, 1, 1);
    static constexpr std::int64_t kWords = 1720;  // past 2250
    static constexpr std::int64_t kDays = 64 * kWords;

    BusinessDayTable() {
        const calendars::brazil::Brazil brazil(calendars::brazil::Market::Settlement);
        const Date first = Date::ymd(1950, 1, 1);
        std::int64_t count = 0;
        for (std::int64_t w = 0; w < kWords; ++w) {
            before_[w] = static_cast<std::int32_t>(count);
            std::uint64_t bits = 0;
            for (std::int64_t i = 0; i < 64; ++i)
                if (brazil.is_business_day(first.add_days(64 * w + i))) bits |= std::uint64_t{1} << i;
            bits_[w] = bits;
            count += std::popcount(bits);
        }
        before_[kWords] = static_cast<std::int32_t>(count);
    }

    // Whether the table reaches the day of this serial, as an end excluded.
    static bool covers(std::int64_t serial) { return serial >= kFirst && serial <= kFirst + kDays; }
    // Business days from the table's first day up to the day of this serial, excluded (a covered serial).
    std::int64_t before(std::int64_t serial) const {
        const std::int64_t i = serial - kFirst;
        const std::int64_t w = i / 64, r = i % 64;
        if (r == 0) return before_[w];
        return before_[w] + std::popcount(bits_[w] & ((std::uint64_t{1} << r) - 1));
    }

private:
    std::array<std::uint64_t, kWords> bits_{};
    std::array<std::int32_t, kWords + 1> before_{};
};

const BusinessDayTable& business_days() {
    static const BusinessDayTable table;
    return table;
}
}  // namespace

std::int64_t Business252::day_count(Date start, Date end) {
    if (start == end) return 0;
    // The start counts, the end does not: the days of [start, end) forward, minus those of (end, start] backward.
    const std::int64_t lo = start < end ? start.serial() : end.serial() + 1;
    const std::int64_t hi = start < end ? end.serial() : start.serial() + 1;
    if (BusinessDayTable::covers(lo) && BusinessDayTable::covers(hi)) {
        const BusinessDayTable& table = business_days();
        const std::int64_t count = table.before(hi) - table.before(lo);
        return start < end ? count : -count;
    }
    // A fresh calendar each time: holidays a user added to some other calendar value never count here.
    const calendars::brazil::Brazil brazil(calendars::brazil::Market::Settlement);
    return brazil.business_days_between(start, end, true, false);
}
double Business252::year_fraction(Date start, Date end) { return static_cast<double>(day_count(start, end)) / 252.0; }
}  // namespace daycounters::business252

namespace daycounter {

static_assert(daycounters::daycount::DayCount<daycounters::thirty360::Thirty360US>);
static_assert(daycounters::daycount::DayCount<daycounters::actualactual::ActualActual>);
static_assert(daycounters::daycount::DayCount<daycounters::business252::Business252>);

double year_fraction(DayCounter dc, Date start, Date end) {
    switch (dc) {
        case DayCounter::Actual360: return static_cast<double>(end - start) / 360.0;
        case DayCounter::Actual365: return static_cast<double>(end - start) / 365.0;
        case DayCounter::Thirty360: return daycounters::thirty360::Thirty360::year_fraction(start, end);
        case DayCounter::Thirty360US: return daycounters::thirty360::Thirty360US::year_fraction(start, end);
        case DayCounter::ActualActual: return daycounters::actualactual::ActualActual::year_fraction(start, end);
        case DayCounter::Business252: return daycounters::business252::Business252::year_fraction(start, end);
    }
    return 0.0;
}

std::int64_t day_count(DayCounter dc, Date start, Date end) {
    switch (dc) {
        case DayCounter::Actual360:
        case DayCounter::Actual365:
        case DayCounter::ActualActual: return end - start;
        case DayCounter::Thirty360: return daycounters::thirty360::Thirty360::day_count(start, end);
        case DayCounter::Thirty360US: return daycounters::thirty360::Thirty360US::day_count(start, end);
        case DayCounter::Business252: return daycounters::business252::Business252::day_count(start, end);
    }
    return 0;
}

std::string_view name(DayCounter dc) {
    switch (dc) {
        case DayCounter::Actual360: return "Actual360";
        case DayCounter::Actual365: return "Actual365";
        case DayCounter::Thirty360: return "Thirty360";
        case DayCounter::Thirty360US: return "Thirty360US";
        case DayCounter::ActualActual: return "ActualActual";
        case DayCounter::Business252: return "Business252";
    }
    return "Actual360";
}

Result<DayCounter> parse_day_counter(std::string_view text) {
    std::string folded(text);
    for (char& ch : folded)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    for (DayCounter dc : kDayCounters) {
        std::string lower(name(dc));
        for (char& ch : lower)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (folded == lower) return dc;
    }
    return MVError::invalid_value(format("Invalid day counter: {}", text));
}

}  // namespace daycounter

}  // namespace marivel::time
