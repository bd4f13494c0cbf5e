/*
 * Exposes the engine's business-day calendars to Python as one class, `Calendar`, which
 * calendar::type_object() builds on its first call and then keeps. Dates, periods, conventions and
 * markets arrive as bare Python handles, are converted or refused with a Python exception, and the
 * work then goes to the engine calendar held inside the Python object. The methods that alter
 * holidays return an edited copy, so one instance can be shared, as the fixed calendars on the
 * class are. Counts and lists over long date ranges look for Ctrl-C at intervals, and adjusting or
 * advancing first checks that the engine has room to step. The market factories and JointCalendar
 * share one wrapping helper, which makes sure the class exists before nanobind is asked for an
 * instance.
 */
#include "time/pycalendar.hpp"
#include "time/memberonly.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/conversion.hpp"
#include "common/enums.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/pyrelease.hpp"
#include "lib/registry.hpp"
#include "time/pydate.hpp"
#include "utils/cancellation.hpp"
#include "utils/format.hpp"

namespace marivel::python::pytime {

namespace errors = common::errors;
namespace conversion = common::conversion;
namespace enums = common::enums;
namespace registry = lib::registry;
using marivel::time::calendar::Calendar;
using marivel::time::date::Date;
using marivel::time::enums::BusinessDayConvention;
using namespace nb::literals;

// The type_object() call is there for its effect: nanobind can wrap a PyCalendar only once the
// class is registered, so without it a calendar made before any other use of the class would fail
// to cast. It must not be called from inside the class's own initialiser, which would then wait on
// itself.
nb::object calendar_object(const Calendar& c) {
    calendar::type_object();
    return nb::cast(PyCalendar{c});
}

namespace {

// The engine's day stepping stops the process beyond the ends of the date range; business-day walks
// that could step there are refused first. Sixteen days cover the longest run of holidays and weekend.
constexpr std::int64_t kWalkMargin = 16;

// Raises instead of returning a flag, so callers simply go on to the engine call afterwards. The
// null date is tested first and so gets its own message rather than the one about the range. Both
// ends are tested by distance: a date 15 days after kMinSerial is refused, one 16 days after it
// passes, and the same holds before kMaxSerial.
void check_walk_room(const Date& d) {
    if (d.is_null())
        errors::raise(errors::invalid_value(
            format("cannot adjust {}, the null date, which stands for no date: give the date to adjust", d.to_string())));
    // Each side subtracts the two serials and compares the distance with the margin, so no date
    // outside the range has to be formed for the test.
    if ( d.serial() - Date::kMinSerial < kWalkMargin || Date::kMaxSerial - d.serial() < kWalkMargin)
        errors::raise(errors::invalid_value(
            format("date {} is too close to the ends of the supported date range to adjust", d.to_string())));
}

// Both adjust and advance call this before they read the date, so when both arguments are bad the
// convention is the one reported.
BusinessDayConvention convention_arg(nb::handle convention) {
    if (convention.is_none()) return BusinessDayConvention::Following;
    return conversion::extract_business_day_convention(convention);
}

// Sorting a copy makes the ascending order promised by the two properties independent of how the
// set iterates. An empty set gives an empty list.
nb::list sorted_dates(const marivel::time::calendars::traits::DateSet& set) {
    std::vector<Date> dates(set.begin(), set.end());
    std::sort(dates.begin(), dates.end());
    return date_list(dates);
}

// Days looked at between two looks for a stop: a few milliseconds on a joint calendar of several markets.
constexpr std::int64_t kDaysPerLook = 4096;

// Both conditions matter: callers answer true by throwing nb::python_error, which takes over the
// pending Python exception and so needs one to be set. A stop request with no exception pending
// therefore returns false and the walk continues.
bool stop_after(std::int64_t days) {
    return utils::cancellation::stop_requested_after(static_cast<std::size_t>(days)) && PyErr_Occurred();
}

// For a calendar name among the calendars: the Calendar it reads as and, when every member is a name or a
// Calendar, the whole call written with Calendar objects.
std::string joint_names_hint(nb::handle item, nb::handle items) {
    // Empty when the item is not a str: there is then no name to advise on, and the caller's
    // message ends after the type.
    std::string hint = calendar_only_hint(item.ptr());
    if (hint.empty()) return hint;
    // For an unknown name the hint already says that Calendar(name) is refused too, so no call is
    // suggested that would fail in turn.
    if (const auto text = text_argument(item.ptr()); text && !names_a_calendar(*text)) return hint;
    std::string members;
    // Walks the whole list again, not just the refused item, because the suggested call has to
    // contain every member in its original order.
    for (nb::handle member : items) {
        if (!members.empty()) members += ", ";
        if (const auto text = text_argument(member.ptr())) {
            // A whole call is written only when each of its names makes a Calendar.
            if (!names_a_calendar(*text)) return hint + unknown_calendar_hint(*text);
            members += format("Calendar('{}')", *text);
        } else if (nb::isinstance<PyCalendar>(member)) {
            // A Calendar member is shown by its repr, which has the form Calendar('...') and can
            // be pasted into the suggested call. Repr may run Python code of a subclass and fail;
            // that error is dropped, since the caller is about to raise its own TypeError, and the
            // shorter hint is used.
            nb::object shown = nb::steal(PyObject_Repr(member.ptr()));
            if (!shown) {
                common::errors::discard_error();
                return hint;
            }
            members += common::conversion::text_arg(shown);
        } else {
            // A member that is neither a name nor a Calendar cannot be written as part of a
            // working call, so only the advice on the refused item is given.
            return hint;
        }
    }
    // For ['TARGET'] the result is "; a calendar name reads as a Calendar with Calendar('TARGET'),
    // such as Calendar.JointCalendar([Calendar('TARGET')])". The leading semicolon lets the caller
    // append it directly to its message.
    return format("{}, such as Calendar.JointCalendar([{}])", hint, members);
}

// The count of business days between two dates, one day at a time, as the class documents it. Over
// millennia of a joint calendar that is seconds: Ctrl-C raises between blocks of days.
std::int64_t business_days_between(const Calendar& cal, Date from, Date to, bool include_first, bool include_last) {
    // With equal dates the single day is both first and last, so it counts only if both flags
    // include it. Going on to the code below would count it twice with both flags set.
    if (from == to) return (include_first && include_last && cal.is_business_day(from)) ? 1 : 0;
    const bool forward = from < to;
    // The walk runs upwards whichever way the dates were given; the direction only decides the
    // sign at the end.
    const Date lo = forward ? from : to, hi = forward ? to : from;
    const common::interrupt::StopScope scope;
    std::int64_t count = 0;
    // Covers only the days strictly between the two ends, because each end depends on its own
    // flag. Adjacent dates leave nothing to walk.
    for (std::int64_t s = static_cast<std::int64_t>(lo.serial()) + 1; s < hi.serial(); ++s) {
        if (cal.is_business_day(lo + (s - lo.serial()))) ++count;
        // The offset from lo reaches 4096 only when the dates are more than 4096 days apart, so
        // shorter spans finish without a look.
        if ((s - lo.serial()) % kDaysPerLook == 0 && stop_after(kDaysPerLook)) throw nb::python_error();
    }
    // The flags follow from and to as the caller gave them, not lo and hi. In a week without
    // holidays, Monday to Friday with only the first included counts Tuesday to Thursday plus
    // Monday, giving 4; Friday to Monday counts the same three plus Friday, giving -4.
    if (include_first && cal.is_business_day(from)) ++count;
    if (include_last && cal.is_business_day(to)) ++count;
    return forward ? count : -count;
}

// The dates of [from, to] that the engine's list of `days(a, b)` gives, asked for a block of days at a time
// with a look for a stop between blocks; what was made by a stop is freed elsewhere.
template <class Days>
nb::list dates_between(Date from, Date to, Days days) {
    const common::interrupt::StopScope scope;
    const common::pyrelease::CollectorPause pause;
    nb::list out;
    // A reversed range is an empty list and not an error, unlike the count above, which turns
    // negative. Equal dates pass on and are looked at as a block of one day.
    if (to < from) return out;
    for (Date a = from;;) {
        // Both ends of a block are included, so a span of 4095 covers 4096 days. With to 5000 days
        // after from, the first block covers offsets 0 to 4095 and the second, with span 904,
        // covers 4096 to 5000.
        const std::int64_t span = std::min<std::int64_t>(kDaysPerLook - 1, to.serial() - a.serial());
        const Date b = a + span;
        for (const Date& d : days(a, b)) out.append(date_object(d));
        // The look also follows the last block, so a stop that arrives during it discards a list
        // that is already complete.
        if (stop_after(span + 1)) {
            // Releasing the reference first leaves out empty, so unwinding from the throw does not
            // free the long list here.
            common::pyrelease::release_elsewhere(out.release().ptr());
            throw nb::python_error();
        }
        // Leaves before a is moved on: when to is the last supported date, the day after it must
        // not be formed. The equality is always reached, because span is capped at the days that
        // remain.
        if (b == to) break;
        // Starts one day past b, which was already listed, so no date appears twice at a block
        // boundary.
        a = b + std::int64_t{1};
    }
    return out;
}

// Common path of the market factories. None keeps the fallback, a member of Enum replaces it, and
// anything else is a TypeError; a str is refused as well, with a hint on how to parse it into a
// member. The make callable turns the engine's market value into a Calendar, and func is used only
// in the message.
template <class Enum, class Engine, class Make>
nb::object market_calendar(nb::handle market, Engine fallback, const char* func, Make make) {
    Engine m = fallback;
    if (!market.is_none()) {
        auto e = Enum::extract(market.ptr());
        if (!e) {
            // The strings whose c_str() is passed are temporaries that live until the whole call
            // ends, by which time PyErr_Format has copied their text.
            PyErr_Format(PyExc_TypeError, "%s(): argument 'market' must be a %s member or None, not %s%s", func,
                         Enum::kName, common::conversion::given_type_name(market.ptr()).c_str(), member_only_hint(market.ptr(), Enum::kName).c_str());
            throw nb::python_error();
        }
        m = *e;
    }
    return calendar_object(make(m));
}

}  // namespace

namespace calendar {

// The static is set by a lambda that runs once; later calls return the stored handle. If the
// lambda throws, the static stays unset and the next call runs it again from the start.
nb::handle type_object() {
    static nb::handle type = [] {
        using namespace marivel::time::calendars;
        nb::class_<PyCalendar> c(
            registry::scope(), "Calendar",
            "Calendar(name)\n--\n\n"
            "A business-day calendar, for example Calendar.TARGET. Fixed calendars are class attributes; calendars "
            "with market or regional variants take a member of the typed market enumerations (None selects the "
            "default market); JointCalendar combines calendars under a rule; the text constructor stays available "
            "for loading stored names.");
        // The argument is a bare handle that also admits None, so a wrong type reaches the check
        // below and gets its message instead of nanobind's general one about incompatible
        // arguments.
        c.def(nb::new_([](nb::handle name) {
                  if (!PyUnicode_Check(name.ptr())) {
                      PyErr_Format(PyExc_TypeError, "Calendar(): argument 'name' must be str, not %s",
                                   common::conversion::given_type_name(name.ptr()).c_str());
                      throw nb::python_error();
                  }
                  auto text = conversion::utf8(name.ptr());
                  // A str with a lone surrogate has no UTF-8 form; the conversion then yields
                  // nothing and the pending Python error is passed on.
                  if (!text) throw nb::python_error();
                  return PyCalendar{errors::unwrap(Calendar::try_from(std::move(*text)))};
              }),
              "name"_a.none());
        c.def("name", [](const PyCalendar& self) { return self.value.impl_name(); },
              "The calendar's name, which Calendar(name) reads back.");
        c.def(
            "is_business_day",
            [](const PyCalendar& self, nb::handle date) {
                return self.value.is_business_day(conversion::extract_date(date));
            },
            "date"_a.none(), "Whether the date is a business day.");
        c.def(
            "is_holiday",
            [](const PyCalendar& self, nb::handle date) {
                return !self.value.is_business_day(conversion::extract_date(date));
            },
            "date"_a.none(), "Whether the date is not a business day; weekend days count as holidays.");
        c.def(
            "is_weekend",
            [](const PyCalendar& self, nb::handle date) {
                // Only the weekday is handed to the engine, so added or removed holidays have no
                // bearing on the answer.
                return self.value.is_weekend(conversion::extract_date(date).weekday());
            },
            "date"_a.none(), "Whether the date's weekday is a weekend day under this calendar.");
        c.def(
            "with_added_holiday",
            [](const PyCalendar& self, nb::handle date) {
                // The change is made on a copy because self may be an object that others hold,
                // such as the class attribute Calendar.TARGET.
                Calendar copy = self.value;
                copy.add_holiday(calendar_date(date));
                return PyCalendar{std::move(copy)};
            },
            "date"_a.none(), "A separate calendar in which the date is a holiday.");
        c.def(
            "with_removed_holiday",
            [](const PyCalendar& self, nb::handle date) {
                Calendar copy = self.value;
                copy.remove_holiday(calendar_date(date));
                return PyCalendar{std::move(copy)};
            },
            "date"_a.none(),
            "A separate calendar with a removed-holiday override; added holidays take precedence if both sets "
            "hold the date.");
        c.def_prop_ro("added_holidays", [](const PyCalendar& self) { return sorted_dates(self.value.added_holidays()); },
                      "The added holidays, ascending.");
        c.def_prop_ro("removed_holidays",
                      [](const PyCalendar& self) { return sorted_dates(self.value.removed_holidays()); },
                      "The removed holidays, ascending.");
        c.def(
            "end_of_month",
            [](const PyCalendar& self, nb::handle date) {
                const Date d = calendar_date(date);
                // Begins at the month's last calendar day, whatever day was given, and steps back
                // to a business day. For any date in August 2024 it starts at Saturday the 31st
                // and, on a calendar with ordinary weekends, gives Friday the 30th if that is no
                // holiday.
                Date day = errors::unwrap(Date::from_ymd(d.year(), d.month(), Date::days_in_month(d.year(), d.month())));
                while (!self.value.is_business_day(day)) {
                    // A calendar can have no business day in the month, for example a joint one or
                    // one with many added holidays, so the walk may go on into earlier months.
                    // This bound ends it with an error instead of letting it step on towards the
                    // start of the date range.
                    if (day.year() < kCalendarFirstYear)
                        errors::raise(errors::invalid_value(format("no business day on or before {}", d.to_string())));
                    day = day + std::int64_t{-1};
                }
                return date_object(day);
            },
            "date"_a.none(), "The last business day in the month of the date, by Preceding.");
        c.def(
            "is_end_of_month",
            [](const PyCalendar& self, nb::handle date) { return self.value.is_end_of_month(calendar_date(date)); },
            "date"_a.none(), "Whether the Following adjustment of the next day crosses a month boundary.");
        c.def(
            "adjust",
            [](const PyCalendar& self, nb::handle date, nb::handle convention) {
                const auto conv = convention_arg(convention);
                const Date d = conversion::extract_date(date);
                // Must come before the engine's adjust, whose stepping past the range would end
                // the process and could not be caught as an exception.
                check_walk_room(d);
                return date_object(self.value.adjust(d, conv));
            },
            "date"_a.none(), "convention"_a = nb::none(),
            "The date rolled onto a business day; the default convention is Following.");
        c.def(
            "advance",
            [](const PyCalendar& self, nb::handle date, nb::handle period, nb::handle convention, bool end_of_month) {
                const auto conv = convention_arg(convention);
                const Date d = conversion::extract_date(date);
                const auto p = conversion::extract_period(period);
                // The moved date serves only the room check that follows; the result itself is
                // computed from the original date d. Adjustment takes place around the target,
                // which is why the target is the date checked.
                const Date moved = advanced(d, p.length(), p.units());
                check_walk_room(moved);
                // The engine leaves a date moved by zero days where it falls; here, as by zero weeks, the
                // result is adjusted.
                if (p.length() == 0 && p.units() == marivel::time::enums::TimeUnit::Days)
                    return date_object(self.value.adjust(d, conv));
                // Zero days has been dealt with above, where a Saturday under the default
                // Following rolls to Monday if that is a business day. An error from the engine is
                // raised as a Python exception by unwrap.
                return date_object(errors::unwrap(self.value.advance(d, p.length(), p.units(), conv, end_of_month)));
            },
            "date"_a.none(), "period"_a.none(), "convention"_a = nb::none(), "end_of_month"_a = false,
            "The date advanced by a period and adjusted with the convention (Following when None).");
        c.def(
            "business_days_between",
            [](const PyCalendar& self, nb::handle from_, nb::handle to, bool include_first, bool include_last) {
                const Date a = conversion::extract_date(from_);
                const Date b = conversion::extract_date(to);
                return business_days_between(self.value, a, b, include_first, include_last);
            },
            "from_"_a.none(), "to"_a.none(), "include_first"_a = true, "include_last"_a = false,
            "The signed count of business days from from_ to to.");
        c.def(
            "holiday_list",
            [](const PyCalendar& self, nb::handle from_, nb::handle to, bool include_weekends) {
                const Date a = conversion::extract_date(from_);
                const Date b = conversion::extract_date(to);
                // dates_between asks for consecutive blocks [x, y], so the engine builds a short
                // list per block and the weekend flag travels in the closure. The reference
                // captures hold because the closure is used only during this call.
                return dates_between(a, b, [&](Date x, Date y) { return self.value.holiday_list(x, y, include_weekends); });
            },
            "from_"_a.none(), "to"_a.none(), "include_weekends"_a = false, "The holidays from from_ to to, both included.");
        c.def(
            "business_day_list",
            [](const PyCalendar& self, nb::handle from_, nb::handle to) {
                const Date a = conversion::extract_date(from_);
                const Date b = conversion::extract_date(to);
                return dates_between(a, b, [&](Date x, Date y) { return self.value.business_day_list(x, y); });
            },
            "from_"_a.none(), "to"_a.none(), "The business days from from_ to to, both included.");
        // Used for both repr and str. joint_names_hint puts the repr into a suggested call, so the
        // text has to remain an expression that Python can evaluate.
        auto text = [](const PyCalendar& self) { return format("Calendar('{}')", self.value.impl_name()); };
        c.def("__repr__", text);
        c.def("__str__", text);

        c.def_static(
            "UnitedStates",
            [](nb::handle market) {
                // The fallback also fixes the type of the engine's market value in
                // market_calendar, to which the extracted Python member must convert. The
                // docstring names the default in words, so the two have to be changed together;
                // the same goes for the factories that follow.
                return market_calendar<enums::UnitedStatesMarket>(market, unitedstates::Market::Sofr, "UnitedStates",
                                                                  [](auto m) { return Calendar(unitedstates::UnitedStates(m)); });
            },
            "market"_a = nb::none(), "The United States calendar; None selects Sofr.");
        c.def_static(
            "Brazil",
            [](nb::handle market) {
                return market_calendar<enums::BrazilMarket>(market, brazil::Market::Settlement, "Brazil",
                                                            [](auto m) { return Calendar(brazil::Brazil(m)); });
            },
            "market"_a = nb::none(), "The Brazil calendar; None selects Settlement.");
        c.def_static(
            "Canada",
            [](nb::handle market) {
                return market_calendar<enums::CanadaMarket>(market, canada::Market::Settlement, "Canada",
                                                            [](auto m) { return Calendar(canada::Canada(m)); });
            },
            "market"_a = nb::none(), "The Canada calendar; None selects Settlement.");
        c.def_static(
            "Australia",
            [](nb::handle market) {
                return market_calendar<enums::AustraliaMarket>(market, australia::Market::Settlement, "Australia",
                                                               [](auto m) { return Calendar(australia::Australia(m)); });
            },
            "market"_a = nb::none(), "The Australia calendar; None selects Settlement.");
        c.def_static(
            "NewZealand",
            [](nb::handle market) {
                return market_calendar<enums::NewZealandMarket>(
                    market, newzealand::Market::Wellington, "NewZealand",
                    [](auto m) { return Calendar(newzealand::NewZealand(m)); });
            },
            "market"_a = nb::none(), "The New Zealand calendar; None selects Wellington.");
        c.def_static(
            "SouthKorea",
            [](nb::handle market) {
                return market_calendar<enums::SouthKoreaMarket>(
                    market, southkorea::Market::Settlement, "SouthKorea",
                    [](auto m) { return Calendar(southkorea::SouthKorea(m)); });
            },
            "market"_a = nb::none(), "The South Korea calendar; None selects Settlement.");
        c.def_static(
            "China",
            [](nb::handle market) {
                return market_calendar<enums::ChinaMarket>(market, china::Market::SSE, "China",
                                                           [](auto m) { return Calendar(china::China(m)); });
            },
            "market"_a = nb::none(), "The China calendar; None selects SSE.");
        c.def_static(
            "JointCalendar",
            [](nb::handle calendars, nb::handle rule) {
                // A str or bytes is itself a sequence and would be walked letter by letter, with
                // 'TARGET' refused for its 'T', so both are turned away first. Sets and generators
                // are not sequences and are refused here too.
                if (PyUnicode_Check(calendars.ptr()) || PyBytes_Check(calendars.ptr()) ||
                    !PySequence_Check(calendars.ptr())) {
                    PyErr_Format(PyExc_TypeError, "JointCalendar(): argument 'calendars' must be a sequence of "
                                 "Calendar objects, not %s", common::conversion::given_type_name(calendars.ptr()).c_str());
                    throw nb::python_error();
                }
                std::vector<Calendar> members;
                // Works on a new list, so the members stay fixed while they are read, even if
                // Python code run for the error hint changes the caller's sequence. The hint also
                // needs to walk the members a second time.
                nb::object items = nb::steal(PySequence_List(calendars.ptr()));
                if (!items) throw nb::python_error();
                for (nb::handle item : items) {
                    if (!nb::isinstance<PyCalendar>(item)) {
                        PyErr_Format(PyExc_TypeError, "JointCalendar(): argument 'calendars' must hold Calendar "
                                     "objects, not %s%s", common::conversion::given_type_name(item.ptr()).c_str(),
                                     joint_names_hint(item, items).c_str());
                        throw nb::python_error();
                    }
                    // Copies the calendar out of its Python object, so the joint calendar does not
                    // depend on the member objects staying alive.
                    members.push_back(nb::cast<const PyCalendar&>(item).value);
                }
                auto r = jointcalendar::JointCalendarRule::JoinHolidays;
                if (!rule.is_none()) {
                    auto e = enums::JointCalendarRule::extract(rule.ptr());
                    if (!e) {
                        PyErr_Format(PyExc_TypeError, "JointCalendar(): argument 'rule' must be a JointCalendarRule "
                                     "member or None, not %s%s", common::conversion::given_type_name(rule.ptr()).c_str(),
                                     member_only_hint(rule.ptr(), "JointCalendarRule").c_str());
                        throw nb::python_error();
                    }
                    r = *e;
                }
                // An empty list is not refused above, so whether it is acceptable is up to create;
                // an error it returns is raised as a Python exception.
                return calendar_object(
                    Calendar(errors::unwrap(jointcalendar::JointCalendar::create(std::move(members), r))));
            },
            "calendars"_a.none(), "rule"_a = nb::none(),
            "The joint calendar of copies of the calendars; None selects JoinHolidays.");

        nb::handle t = registry::finish(c, registry::Construction::New);
        const std::pair<const char*, Calendar> fixed[] = {
            {"TARGET", Calendar(target::TARGET())},
            {"NullCalendar", Calendar(nullcalendar::NullCalendar())},
            {"WeekendsOnly", Calendar(weekendsonly::WeekendsOnly())},
            {"Norway", Calendar(norway::Norway())},
            {"Sweden", Calendar(sweden::Sweden())},
            {"Denmark", Calendar(denmark::Denmark())},
            {"Switzerland", Calendar(switzerland::Switzerland())},
            {"SouthAfrica", Calendar(southafrica::SouthAfrica())},
            {"Japan", Calendar(japan::Japan())},
            {"Chile", Calendar(chile::Chile())},
            {"UnitedKingdom", Calendar(unitedkingdom::UnitedKingdom())},
        };
        // Casts directly instead of using calendar_object, which would call type_object() again
        // while its static is still being initialised. The class is already registered at this
        // point, so the cast finds it.
        for (const auto& [name, cal] : fixed) t.attr(name) = nb::cast(PyCalendar{cal});
        // Tells the shared conversion code how to get an engine Calendar from a Python one. The
        // lambda returns by value, so the receiver gets its own copy and not a reference into the
        // Python object.
        conversion::bind_class<Calendar>(t, [](nb::handle o) { return nb::cast<const PyCalendar&>(o).value; },
                                         conversion::Normal::Keep);
        return t;
    }();
    return type;
}

MARIVEL_REGISTER_CLASS(Calendar, type_object);

}  // namespace calendar

}  // namespace marivel::python::pytime
