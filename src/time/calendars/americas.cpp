// Business-day rules of the United States, Canada, Brazil and Chile.
#include <array>

#include "time/calendars/brazil.hpp"
#include "time/calendars/canada.hpp"
#include "time/calendars/chile.hpp"
#include "time/calendars/unitedstates.hpp"
#include "time/civil.hpp"

namespace marivel::time::calendars {

using date::Date;
using enums::Weekday;
using traits::Holiday;
using traits::WeekendShift;

namespace unitedstates {

std::string_view market_name(Market m) {
    switch (m) {
        case Market::Settlement: return "Settlement";
        case Market::LiborImpact: return "LiborImpact";
        case Market::Nyse: return "Nyse";
        case Market::GovernmentBond: return "GovernmentBond";
        case Market::Nerc: return "Nerc";
        case Market::FederalReserve: return "FederalReserve";
        case Market::Sofr: return "Sofr";
    }
    return "Sofr";
}

std::string UnitedStates::impl_name() const { return "UnitedStates(" + std::string(market_name(market_)) + ")"; }

namespace {

// A fixed day observed on the Monday after when on a Sunday and on the Friday before when on a Saturday.
bool observed(const traits::Ymd& f, std::uint32_t month, std::uint32_t day) {
    if (f.month != month) return false;
    return f.day == day || (f.day == day + 1 && f.weekday == Weekday::Monday) ||
           (f.day + 1 == day && f.weekday == Weekday::Friday);
}

bool is_sofr_holiday(Date d, const traits::Ymd& f) {
    const auto y = f.year;
    const auto m = f.month, day = f.day;
    const bool monday = f.weekday == Weekday::Monday;
    if (m == 1 && (day == 1 || (day == 2 && monday))) return true;  // no Friday observance
    if (y >= 1983 && m == 1 && monday && day >= 15 && day <= 21) return true;
    if ((m == 3 || m == 4) && d.day_of_year() + 3 == traits::easter_monday(y)) return true;
    if (y >= 2022 && observed(f, 6, 19)) return true;
    if (m == 9 && monday && day <= 7) return true;
    if (y >= 1971 && m == 10 && monday && day >= 8 && day <= 14) return true;
    if (y >= 1971 && y <= 1977) {
        if (m == 10 && monday && day >= 22 && day <= 28) return true;
    } else if (m == 11 && (day == 11 || (day == 12 && monday))) {
        return true;
    }
    if ((y == 2004 && m == 6 && day == 11) || (y == 2012 && m == 10 && day == 30) ||
        (y == 2018 && m == 12 && day == 5))
        return true;
    return false;
}

bool is_common_holiday(const traits::Ymd& f) {
    const auto y = f.year;
    const auto m = f.month, day = f.day;
    const bool monday = f.weekday == Weekday::Monday;
    if (y >= 1971) {
        if (m == 2 && monday && day >= 15 && day <= 21) return true;
        if (m == 5 && monday && day >= 25) return true;
    } else {
        if (observed(f, 2, 22)) return true;
        if (observed(f, 5, 30)) return true;
    }
    if (observed(f, 7, 4)) return true;
    if (m == 11 && f.weekday == Weekday::Thursday && day >= 22 && day <= 28) return true;
    if (observed(f, 12, 25)) return true;
    return false;
}

}  // namespace

bool UnitedStates::impl_is_business_day(Date d) const {
    const traits::Ymd f = traits::ymd(d);
    if (traits::is_saturday_or_sunday(f.weekday)) return false;
    if (market_ == Market::Sofr && is_sofr_holiday(d, f)) return false;
    return !is_common_holiday(f);
}

}  // namespace unitedstates

namespace canada {

std::string_view market_name(Market m) { return m == Market::TSX ? "TSX" : "Settlement"; }
std::string Canada::impl_name() const { return "Canada(" + std::string(market_name(market_)) + ")"; }

namespace {
constexpr WeekendShift kMon = WeekendShift::MondayIfWeekend;
constexpr WeekendShift kTwo = WeekendShift::TwoDaysLaterIfWeekend;
constexpr std::array kRecords = {
    Holiday::fixed(1, 1, kMon),
    Holiday::easter_offset(-2),
    Holiday::weekday_on_or_after(Weekday::Monday, 5, 18),  // Victoria Day
    Holiday::fixed(7, 1, kMon),
    Holiday::weekday_on_or_after(Weekday::Monday, 8, 1),   // Civic Holiday
    Holiday::weekday_on_or_after(Weekday::Monday, 9, 1),   // Labour Day
    Holiday::weekday_on_or_after(Weekday::Monday, 10, 8),  // Thanksgiving
    Holiday::fixed(12, 25, kTwo),
    Holiday::fixed(12, 26, kTwo),
};
constexpr Holiday kFamilyDay = Holiday::weekday_on_or_after(Weekday::Monday, 2, 15);
constexpr Holiday kRemembranceDay = Holiday::fixed(11, 11, kMon);
constexpr Holiday kTruthAndReconciliation = Holiday::fixed(9, 30, kMon);
}  // namespace

bool Canada::impl_is_business_day(Date d) const {
    const traits::Ymd f = traits::ymd(d);
    if (traits::is_saturday_or_sunday(f.weekday)) return false;
    if (traits::any_contains(kRecords, d, f)) return false;
    if (f.year >= 2008 && kFamilyDay.contains(d, f)) return false;
    if (market_ == Market::Settlement) {
        if (kRemembranceDay.contains(d, f)) return false;
        if (f.year >= 2021 && kTruthAndReconciliation.contains(d, f)) return false;
    }
    return true;
}

}  // namespace canada

namespace brazil {

std::string_view market_name(Market m) { return m == Market::Exchange ? "Exchange" : "Settlement"; }
std::string Brazil::impl_name() const { return "Brazil(" + std::string(market_name(market_)) + ")"; }

bool Brazil::is_last_business_day_of_year(std::uint32_t day, std::uint32_t month, std::int32_t year) {
    if (month != 12) return false;
    if (day == 31) return true;
    if (day != 29 && day != 30) return false;
    // Weekday from the day number, so that any year can be asked about.
    return civil::weekday_from_days(civil::days_from_civil(year, month, day)) == enums::value(Weekday::Friday);
}

bool Brazil::impl_is_business_day(Date d) const {
    const traits::Ymd f = traits::ymd(d);
    if (traits::is_saturday_or_sunday(f.weekday)) return false;
    const auto y = f.year;
    const auto m = f.month, day = f.day;
    const bool exchange = market_ == Market::Exchange;
    const auto md = m * 100 + day;
    switch (md) {
        case 101: case 421: case 501: case 907: case 1012: case 1102: case 1115: case 1225:
            return false;
        case 125: case 709: case 1224:
            if (exchange) return false;
            break;
        case 1120:
            if (y >= (exchange ? 2007 : 2024)) return false;
            break;
        default:
            break;
    }
    // Carnival Monday and Tuesday, Good Friday and Corpus Christi, by day of the year.
    const std::int64_t doy = d.day_of_year();
    const std::int64_t em = traits::easter_monday(y);
    if (doy == em - 49 || doy == em - 48 || doy == em - 3 || doy == em + 59) return false;
    if (exchange && m == 12 && is_last_business_day_of_year(day, m, y)) return false;
    return true;
}

}  // namespace brazil

namespace chile {

std::string_view market_name(Market) { return "SSE"; }

bool Chile::is_independence_day(Date d) {
    const traits::Ymd f = traits::ymd(d);
    if (f.month != 9) return false;
    if (f.day == 18) return true;
    if (f.day != 17) return false;
    return (f.weekday == Weekday::Monday && f.year >= 2007) || (f.weekday == Weekday::Friday && f.year >= 2016);
}

bool Chile::is_army_day(Date d) {
    const traits::Ymd f = traits::ymd(d);
    if (f.month != 9) return false;
    return f.day == 19 || (f.day == 20 && f.weekday == Weekday::Friday && f.year >= 2007);
}

bool Chile::is_discovery_of_two_worlds(Date d) {
    const traits::Ymd f = traits::ymd(d);
    return f.month == 10 && f.weekday == Weekday::Monday && ((f.day >= 9 && f.day <= 12) || f.day == 15);
}

bool Chile::is_saint_peter_and_saint_paul_day(Date d) {
    const traits::Ymd f = traits::ymd(d);
    if (f.weekday != Weekday::Monday) return false;
    return (f.month == 6 && f.day >= 26 && f.day <= 29) || (f.month == 7 && f.day == 2);
}

bool Chile::is_reformation_day(Date d) {
    const traits::Ymd f = traits::ymd(d);
    if (f.year < 2008) return false;
    if (f.month == 10 && f.day == 31)
        return f.weekday != Weekday::Tuesday && f.weekday != Weekday::Wednesday;
    if (f.weekday != Weekday::Friday) return false;
    return (f.month == 10 && f.day == 27) || (f.month == 11 && f.day == 2);
}

bool Chile::impl_is_business_day(Date d) const {
    const traits::Ymd f = traits::ymd(d);
    if (traits::is_saturday_or_sunday(f.weekday)) return false;
    const auto y = f.year;
    const auto m = f.month, day = f.day;
    switch (m * 100 + day) {
        case 101: case 501: case 521: case 716: case 815: case 1101: case 1208: case 1225: case 1231:
            return false;
        case 102:
            if (y >= 2016 && f.weekday == Weekday::Monday) return false;
            break;
        case 621:
            if (y >= 2021) return false;
            break;
        default:
            break;
    }
    if ((m == 3 || m == 4) && d.day_of_year() + 3 == traits::easter_monday(y)) return false;
    if (is_saint_peter_and_saint_paul_day(d) || is_independence_day(d) || is_army_day(d) ||
        is_discovery_of_two_worlds(d) || is_reformation_day(d))
        return false;
    return true;
}

}  // namespace chile

}  // namespace marivel::time::calendars
