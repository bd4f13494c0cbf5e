#pragma once
// One issuer call of a callable bond: a call date, or an inclusive window, with its strike.
#include <optional>

#include "time/date.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"

namespace marivel::instruments::fixedincome::callschedule {

using time::date::Date;

struct CallScheduleEntry {
    Date start_date;
    std::optional<Date> end_date;  // none: a call on the single date start_date
    double strike = 0.0;           // per `units` of face, without the coupon and amortisation of the day

    // The last callable day of the window.
    Date effective_end() const { return end_date ? *end_date : start_date; }

    // An ordered window and a finite, positive strike.
    Status validate() const;

    friend bool operator==(const CallScheduleEntry&, const CallScheduleEntry&) = default;

    template <class V>
    static void describe(V& v) {
        v.record("CallScheduleEntry");
        v.deny_unknown_fields();
        v.field("start_date", &CallScheduleEntry::start_date, {.aliases = {"date"}});
        v.field("end_date", &CallScheduleEntry::end_date);
        v.field("strike", &CallScheduleEntry::strike);
    }
};

// A call whose dates are still tenors, resolved into a CallScheduleEntry against a pricing context before
// the bond is built.
struct CallScheduleTenor {
    time::period::Period start_tenor;
    std::optional<time::period::Period> end_tenor;
    double strike = 0.0;
    friend bool operator==(const CallScheduleTenor&, const CallScheduleTenor&) = default;
};

}  // namespace marivel::instruments::fixedincome::callschedule
