#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "time/calendars/traits.hpp"

namespace marivel::time::calendar {
class Calendar;
}

namespace marivel::time::calendars::jointcalendar {

enum class JointCalendarRule : std::uint8_t {
    JoinHolidays = 0,      // a business day only when every member is open
    JoinBusinessDays = 1,  // a business day when any member is open
};
std::string_view rule_name(JointCalendarRule r);

// Two or more calendars combined under one rule; members may themselves be joint calendars.
class JointCalendar : public traits::HolidayEdits, public traits::IsCalendar<JointCalendar> {
public:
    // How deep joint calendars may nest (a joint calendar of plain calendars has depth 1). Every operation
    // recurses through the members, so a bound keeps the stack safe whatever a caller builds or writes.
    static constexpr std::size_t kMaxDepth = 64;

    // Fails with fewer than two calendars, and when the result would nest deeper than kMaxDepth. Members
    // are kept as given: not flattened nor de-duplicated.
    static Result<JointCalendar> create(std::vector<calendar::Calendar> calendars, JointCalendarRule rule);

    JointCalendar(const JointCalendar&);
    JointCalendar(JointCalendar&&) noexcept;
    JointCalendar& operator=(const JointCalendar&);
    JointCalendar& operator=(JointCalendar&&) noexcept;
    ~JointCalendar();

    const std::vector<calendar::Calendar>& calendars() const { return calendars_; }
    JointCalendarRule rule() const { return rule_; }
    std::size_t depth() const { return depth_; }

    // The error of a joint calendar nested deeper than kMaxDepth.
    static MVError depth_error();

    std::string impl_name() const;
    bool impl_is_business_day(date::Date d) const;
    bool is_weekend(enums::Weekday w) const;

private:
    JointCalendar(std::vector<calendar::Calendar> calendars, JointCalendarRule rule);

    std::vector<calendar::Calendar> calendars_;
    JointCalendarRule rule_;
    std::size_t depth_ = 1;
};

}  // namespace marivel::time::calendars::jointcalendar
