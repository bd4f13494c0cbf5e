// The Python Schedule class: its own checks in front of the engine's schedule builder, then copies of the
// generated schedule's parts.
#include <nanobind/stl/string.h>

#include <exception>
#include <string>

#include "common/conversion.hpp"
#include "common/enums.hpp"
#include "common/errors.hpp"
#include "lib/registry.hpp"
#include "time/memberonly.hpp"
#include "time/pycalendar.hpp"
#include "time/pydate.hpp"
#include "time/pyperiod.hpp"
#include "time/schedule.hpp"

namespace marivel::python::pytime::schedule {

namespace errors = common::errors;
namespace conversion = common::conversion;
namespace enums = common::enums;
namespace registry = lib::registry;
using marivel::time::calendar::Calendar;
using marivel::time::date::Date;
using marivel::time::enums::BusinessDayConvention;
using marivel::time::enums::DateGenerationRule;
using marivel::time::enums::TimeUnit;
using marivel::time::period::Period;
using marivel::time::schedule::MakeSchedule;
using marivel::time::schedule::Schedule;
using namespace nb::literals;

namespace {

// Owns the finished engine schedule. The Python properties read from this value and none of them
// writes to it.
struct PySchedule {
    Schedule value;
};

// Being noreturn, it lets the checks in make run straight on: after a refused test the code may
// use the optional it has just tested.
[[noreturn]] void refuse(const char* text) { errors::raise(errors::invalid_value(text)); }

// A member of the enumeration class E, or None; anything else is the binding layer's argument error.
template <class E>
std::optional<typename E::Engine> member_arg(nb::handle value, const char* param) {
    // None stays distinct from every member, so make can skip the matching builder call and leave
    // that setting at the builder's default.
    if (value.is_none()) return std::nullopt;
    if (auto e = E::extract(value.ptr())) return *e;
    // The hint follows the type name with no separator in the format, so a hint that is not empty
    // must bring its own.
    PyErr_Format(PyExc_TypeError, "Schedule(): argument '%s' must be a %s member or None, not %s%s", param, E::kName,
                 common::conversion::given_type_name(value.ptr()).c_str(), member_only_hint(value.ptr(), E::kName).c_str());
    throw nb::python_error();
}

// Whole years a tenor reaches beyond either end of the schedule while the builder tries dates.
std::int64_t span_years(const Period& p) {
    // Widened to 64 bits because the week branch multiplies by 7, which a large 32-bit length
    // would overflow.
    const std::int64_t n = p.length();
    // Rounds up, and only for a numerator that is not negative; make refuses negative tenors
    // before calling span_years. For example, 18 months give (18 + 11) / 12 = 2 years, 53 weeks
    // give (371 + 364) / 365 = 2, and a zero length gives 0.
    auto ceil_div = [](std::int64_t a, std::int64_t b) { return (a + b - 1) / b; };
    switch (p.units()) {
        case TimeUnit::Years: return n;
        case TimeUnit::Months: return ceil_div(n, 12);
        case TimeUnit::Days: return ceil_div(n, 365);
        case TimeUnit::Weeks: return ceil_div(7 * n, 365);
    }
    return n;
}

// Builds a schedule in stages: the class checks on the enumeration and calendar arguments, the
// date order, the tenor and its reach, the end-of-month and stub rules, the engine's builder, and
// a last look at the dates it produced. The stages depend on each other: span_years needs a tenor
// known to be nonnegative, and the stub tests need the two end dates in order.
PySchedule make(nb::handle effective_date, nb::handle termination_date, nb::handle tenor, nb::handle frequency,
                nb::handle calendar, nb::handle convention, nb::handle termination_date_convention, nb::handle rule,
                bool end_of_month, nb::handle first_date, nb::handle next_to_last_date) {
    // Arguments of the wrong class fail before any check.
    const auto freq = member_arg<enums::Frequency>(frequency, "frequency");
    std::optional<Calendar> cal;
    if (!calendar.is_none()) {
        if (!nb::isinstance<PyCalendar>(calendar)) {
            PyErr_Format(PyExc_TypeError, "Schedule(): argument 'calendar' must be a Calendar or None, not %s%s",
                         common::conversion::given_type_name(calendar.ptr()).c_str(), calendar_only_hint(calendar.ptr()).c_str());
            throw nb::python_error();
        }
        // Copies the calendar value out of the Python object, so the builder works on its own
        // copy.
        cal = nb::cast<const PyCalendar&>(calendar).value;
    }
    const auto conv = member_arg<enums::BusinessDayConvention>(convention, "convention");
    const auto term_conv = member_arg<enums::BusinessDayConvention>(termination_date_convention,
                                                                    "termination_date_convention");
    const auto rule_arg = member_arg<enums::DateGenerationRule>(rule, "rule");

    const Date effective = calendar_date(effective_date);
    const Date termination = calendar_date(termination_date);
    // Written as a negated less-than, so equal dates are refused along with reversed ones.
    if (!(effective < termination))
        errors::raise(errors::native(MVError::invalid_value("effective_date must precede termination_date")
                                         .context(format("effective_date {} is not before termination_date {}: give a "
                                                         "termination_date after the effective_date",
                                                         effective.to_string(), termination.to_string()))));
    if (!tenor.is_none() && freq) refuse("supply tenor or frequency, not both");

    // With neither tenor nor frequency given, this zero step goes to the builder as the tenor. It
    // has a span of 0 and rules out end_of_month.
    Period step(0, TimeUnit::Days);
    if (!tenor.is_none()) {
        // A tenor's own content is read only now, so a malformed tenor is reported after a wrong
        // date order or a tenor given together with a frequency.
        step = conversion::extract_period(tenor);
        // Zero passes, as the tenors of NoFrequency and Once do. A negative length must stop here
        // because the rounding in span_years does not hold for it.
        if (step.length() < 0) refuse("tenor must be nonnegative");
    } else if (freq) {
        auto p = frequency_tenor(*freq);
        if (!p) refuse("frequency has no period equivalent");
        step = *p;
    }
    const std::int64_t span = span_years(step);
    // Leaves room for dates the builder tries one step outside the range. A six-month tenor has a
    // span of 1, so an effective date in the first calendar year or a termination date in the last
    // one is refused; with a zero tenor both are allowed.
    if (effective.year() - span < kCalendarFirstYear || termination.year() + span > kCalendarLastYear)
        refuse("tenor trial dates exceed the calendar range 1..9999");

    // The default is settled here rather than left to the builder, because the end_of_month test
    // below needs to know the rule in force.
    const DateGenerationRule generation = rule_arg.value_or(DateGenerationRule::Backward);
    if (end_of_month && (step.length() == 0 || generation == DateGenerationRule::Zero))
        refuse("end_of_month requires a nonzero, non-Zero schedule");

    std::optional<Date> first, next_to_last;
    if (!first_date.is_none()) first = calendar_date(first_date);
    if (!next_to_last_date.is_none()) next_to_last = calendar_date(next_to_last_date);
    // Both bounds are strict: a stub date equal to the effective or termination date is refused.
    // An absent stub is skipped.
    for (const auto& stub : {first, next_to_last})
        if (stub && !(effective < *stub && *stub < termination))
            refuse("stub dates must be strictly inside the schedule range");
    // Needed besides the range test, since two dates can each lie inside the range and still be
    // equal or in the wrong order.
    if (first && next_to_last && !(*first < *next_to_last)) refuse("first_date must precede next_to_last_date");

    // Tenor, rule and end_of_month are always set, as they have values by now. The optional
    // settings below are set only when given, so the builder's own defaults hold otherwise.
    MakeSchedule builder = MakeSchedule(effective, termination).with_tenor(step).with_rule(generation).with_end_of_month(
        end_of_month);
    // Each setter is called on the moved-from builder and its result assigned back; dropping the
    // assignment would lose the setting and leave the builder in a moved-from state.
    if (cal) builder = std::move(builder).with_calendar(*cal);
    if (conv) builder = std::move(builder).with_convention(*conv);
    if (term_conv) builder = std::move(builder).with_termination_date_convention(*term_conv);
    if (first) builder = std::move(builder).with_first_date(*first);
    if (next_to_last) builder = std::move(builder).with_next_to_last_date(*next_to_last);

    // The optional lets the result be created inside the try block and still be used after it.
    std::optional<Result<Schedule>> built;
    try {
        // Failure can arrive in two ways: an exception, replaced by one general message below, or
        // an error held in the Result, which keeps its own text.
        built.emplace(std::move(builder).build());
    } catch (const std::exception&) {
        refuse("native schedule generation failed; dates may collapse under adjustment");
    }
    // Unwrapped outside the try block, since an exception thrown here would otherwise be caught
    // above and lose its message.
    Schedule s = errors::unwrap(std::move(*built));
    // Starting from the size test makes an empty or single-date schedule fail without entering the
    // loop. The comparison is strict: if a Saturday and the following Sunday both move to Monday,
    // the two equal dates cause a refusal.
    bool increasing = s.dates.size() >= 2;
    for (std::size_t i = 1; increasing && i < s.dates.size(); ++i) increasing = s.dates[i - 1] < s.dates[i];
    if (!increasing) refuse("schedule must contain at least two increasing dates after adjustment");
    return PySchedule{std::move(s)};
}

// The engine marks a missing stub date with a null Date, which Python sees as None.
nb::object optional_date(const Date& d) { return d.is_null() ? nb::none() : date_object(d); }

}  // namespace

nb::handle type_object() {
    // Runs once, on the first call; later calls return the stored handle.
    static nb::handle type = [] {
        nb::class_<PySchedule> c(
            registry::scope(), "Schedule",
            "Schedule(effective_date, termination_date, tenor=None, frequency=None, calendar=None, convention=None, "
            "termination_date_convention=None, rule=None, end_of_month=False, first_date=None, "
            "next_to_last_date=None)\n--\n\n"
            "A date schedule with immutable parameters and copied sequence views.");
        // The names are matched to the parameters of make by position, so this list and that
        // signature must keep the same order.
        c.def(nb::new_(&make), "effective_date"_a.none(), "termination_date"_a.none(), "tenor"_a = nb::none(),
              "frequency"_a = nb::none(), "calendar"_a = nb::none(), "convention"_a = nb::none(),
              "termination_date_convention"_a = nb::none(), "rule"_a = nb::none(), "end_of_month"_a = false,
              "first_date"_a = nb::none(), "next_to_last_date"_a = nb::none());
        c.def_prop_ro("dates", [](const PySchedule& self) { return date_list(self.value.dates); },
                      "The generated, adjusted dates.");
        c.def_prop_ro(
            "is_regular",
            [](const PySchedule& self) {
                // A new list is built on each read, so a caller who changes it does not alter the
                // schedule.
                nb::list out;
                for (bool b : self.value.is_regular) out.append(nb::bool_(b));
                return out;
            },
            "The regular-period flags.");
        c.def_prop_ro("tenor", [](const PySchedule& self) { return period_object(self.value.tenor); },
                      "The tenor generation used.");
        c.def_prop_ro("calendar", [](const PySchedule& self) { return calendar_object(self.value.calendar); },
                      "A copy of the adjustment calendar.");
        c.def_prop_ro("convention",
                      [](const PySchedule& self) {
                          return errors::owned(enums::BusinessDayConvention::from_engine_object(self.value.convention));
                      });
        c.def_prop_ro("termination_date_convention", [](const PySchedule& self) {
            return errors::owned(
                enums::BusinessDayConvention::from_engine_object(self.value.termination_date_convention));
        });
        c.def_prop_ro("rule", [](const PySchedule& self) {
            return errors::owned(enums::DateGenerationRule::from_engine_object(self.value.rule));
        });
        c.def_prop_ro("end_of_month", [](const PySchedule& self) { return self.value.end_of_month; });
        c.def_prop_ro("first_date", [](const PySchedule& self) { return optional_date(self.value.first_date); });
        c.def_prop_ro("next_to_last_date",
                      [](const PySchedule& self) { return optional_date(self.value.next_to_last_date); });
        // Counts dates, not periods: a schedule of a single period has length 2.
        c.def("__len__", [](const PySchedule& self) { return self.value.dates.size(); });
        c.def(
            "__getitem__",
            [](const PySchedule& self, nb::handle arg) {
                // Slices are refused here with a TypeError. A bool passes, being a subclass of
                // int, so True reads index 1.
                if (!PyLong_Check(arg.ptr())) {
                    PyErr_Format(PyExc_TypeError, "__getitem__(): argument 'index' must be int, not %s",
                                 common::conversion::given_type_name(arg.ptr()).c_str());
                    throw nb::python_error();
                }
                // An integer too large for an index is out of range like any other.
                int overflow = 0;
                // When the integer does not fit, the call returns -1 and sets overflow without
                // raising a Python error, so the flag has to be tested before the value is used.
                long long index = PyLong_AsLongLongAndOverflow(arg.ptr(), &overflow);
                const auto n = static_cast<long long>(self.value.dates.size());
                // With 5 dates, -1 becomes 4, while -6 becomes -1 and fails the range test below.
                // Without the overflow test, a huge integer would arrive as -1 and select the last
                // date.
                if (!overflow && index < 0) index += n;
                if (overflow || index < 0 || index >= n) throw nb::index_error("schedule index out of range");
                return date_object(self.value.dates[static_cast<std::size_t>(index)]);
            },
            "index"_a.none());
        c.def("__iter__", [](const PySchedule& self) { return nb::iter(date_list(self.value.dates)); });
        // Both texts are the bare class name: "Schedule()", or a subclass's own name.
        auto class_call_text = [](nb::handle self) {
            // The name is taken from the object's runtime type, which is how a Python subclass
            // shows its own name.
            return nb::str("{}()").format(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__"));
        };
        c.def("__repr__", class_call_text);
        c.def("__str__", class_call_text);
        return registry::finish(c, registry::Construction::New);
    }();
    return type;
}

MARIVEL_REGISTER_CLASS(Schedule, type_object);

}  // namespace marivel::python::pytime::schedule
