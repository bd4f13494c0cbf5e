#pragma once
// The calendar value the library passes around: one of the market calendars, the null calendar, the
// weekends-only calendar or a joint calendar, with the business-day operations of every kind.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "time/calendars/australia.hpp"
#include "time/calendars/brazil.hpp"
#include "time/calendars/canada.hpp"
#include "time/calendars/chile.hpp"
#include "time/calendars/china.hpp"
#include "time/calendars/denmark.hpp"
#include "time/calendars/japan.hpp"
#include "time/calendars/jointcalendar.hpp"
#include "time/calendars/newzealand.hpp"
#include "time/calendars/norway.hpp"
#include "time/calendars/nullcalendar.hpp"
#include "time/calendars/southafrica.hpp"
#include "time/calendars/southkorea.hpp"
#include "time/calendars/sweden.hpp"
#include "time/calendars/switzerland.hpp"
#include "time/calendars/target.hpp"
#include "time/calendars/traits.hpp"
#include "time/calendars/unitedkingdom.hpp"
#include "time/calendars/unitedstates.hpp"
#include "time/calendars/weekendsonly.hpp"
#include "utils/errors.hpp"

namespace marivel::time::calendar {

using calendars::australia::Australia;
using calendars::brazil::Brazil;
using calendars::canada::Canada;
using calendars::chile::Chile;
using calendars::china::China;
using calendars::denmark::Denmark;
using calendars::japan::Japan;
using calendars::jointcalendar::JointCalendar;
using calendars::jointcalendar::JointCalendarRule;
using calendars::newzealand::NewZealand;
using calendars::norway::Norway;
using calendars::nullcalendar::NullCalendar;
using calendars::southafrica::SouthAfrica;
using calendars::southkorea::SouthKorea;
using calendars::sweden::Sweden;
using calendars::switzerland::Switzerland;
using calendars::target::TARGET;
using calendars::unitedkingdom::UnitedKingdom;
using calendars::unitedstates::UnitedStates;
using calendars::weekendsonly::WeekendsOnly;
using calendars::traits::DateSet;

class Calendar {
public:
    // The alternatives in the order of their stored tag (0 to 18).
    using Variant = std::variant<Australia, Canada, Switzerland, NewZealand, Norway, Sweden, Denmark, SouthKorea,
                                 SouthAfrica, China, NullCalendar, WeekendsOnly, TARGET, UnitedStates, Brazil,
                                 Chile, UnitedKingdom, Japan, JointCalendar>;

    // The null calendar: every day a business day.
    Calendar() : v_(NullCalendar{}) {}
    template <class T>
        requires(!std::is_same_v<std::decay_t<T>, Calendar> && std::is_constructible_v<Variant, T &&>)
    Calendar(T&& payload) : v_(std::forward<T>(payload)) {}  // NOLINT(implicit): a payload is a calendar

    // Parses a calendar name (ASCII case ignored), joint calendars included.
    static Result<Calendar> try_from(std::string text);

    std::size_t tag() const { return v_.index(); }
    const Variant& variant() const { return v_; }
    template <class T>
    const T* get_if() const { return std::get_if<T>(&v_); }

    // The kind's own operations, forwarded to the payload.
    std::string impl_name() const;
    std::string to_string() const { return impl_name(); }
    bool impl_is_business_day(date::Date d) const;
    bool is_weekend(enums::Weekday w) const;
    std::vector<date::Date> holiday_list(date::Date from, date::Date to, bool include_weekends) const;
    std::vector<date::Date> business_day_list(date::Date from, date::Date to) const;
    void add_holiday(date::Date d);
    void remove_holiday(date::Date d);
    DateSet added_holidays() const;
    DateSet removed_holidays() const;

    // The business-day operations.
    bool is_business_day(date::Date d) const;
    bool is_end_of_month(date::Date d) const;
    date::Date adjust(date::Date d, enums::BusinessDayConvention c) const;
    Result<date::Date> advance(date::Date d, std::int32_t n, enums::TimeUnit unit, enums::BusinessDayConvention c,
                               bool end_of_month) const;
    std::int64_t business_days_between(date::Date from, date::Date to, bool include_first, bool include_last) const;

private:
    Variant v_;
};

// Dict and JSON form: the calendar's name as a string, read back through try_from.
Result<Calendar> serial_parse(const Calendar*, std::string_view text);

}  // namespace marivel::time::calendar
