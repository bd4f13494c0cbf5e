/*
 * Builds the Python DateTime class over the library's UTC date-time and reads date-times from the
 * Python objects that stand for one. extract_datetime is the shared reader: it takes a DateTime as
 * it is and turns other objects into RFC 3339 text for the library to parse. The constructor takes
 * numbers, and a lone date-like argument gets a message naming the call that reads it. As with
 * Date, type_object() makes the class once on first use, and code that wraps a value must have
 * called it before.
 */
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <optional>
#include <string>

#include "common/conversion.hpp"
#include "common/errors.hpp"
#include "lib/registry.hpp"
#include "time/pydate.hpp"
#include "utils/format.hpp"
#include "utils/siphash.hpp"

namespace marivel::python::pytime {

namespace errors = common::errors;
namespace conversion = common::conversion;
namespace registry = lib::registry;
using marivel::time::datetime::DateTime;
using namespace nb::literals;

// nb::cast can wrap a PyDateTime only once its class is registered, so type_object() is called for
// that effect and its result is dropped.
nb::object datetime_object(const DateTime& t) {
    datetime::type_object();
    return nb::cast(PyDateTime{t});
}

namespace datetime {

DateTime extract_datetime(nb::handle value) {
    if (nb::isinstance<PyDateTime>(value)) return nb::cast<const PyDateTime&>(value).value;
    nb::object text;
    if (PyUnicode_Check(value.ptr())) {
        text = nb::borrow(value);
    } else {
        text = value.attr("isoformat")();
        // isoformat() may belong to any class, so its result is checked before it is read as text.
        if (!PyUnicode_Check(text.ptr())) {
            PyErr_Format(PyExc_TypeError, "isoformat() returned %s, not str", Py_TYPE(text.ptr())->tp_name);
            throw nb::python_error();
        }
    }
    auto s = conversion::utf8(text.ptr());
    // An empty result must come with a Python error set, because python_error picks up the pending
    // one. text holds its reference until the function returns, so the str stays alive while it is
    // parsed.
    if (!s) throw nb::python_error();
    return errors::unwrap(marivel::time::datetime::from_rfc3339_told(*s));
}

namespace {

// Feeds day, second of the day and nanosecond to the hash in a fixed order, so equal values hash
// alike. Two instants within one second still feed different words, through the nanosecond.
Py_hash_t hash_of(const DateTime& t) {
    utils::siphash::SipHasher13 h;
    h.write_u64(static_cast<std::uint64_t>(static_cast<std::int64_t>(t.date().serial())));
    h.write_u64(t.seconds_of_day());
    h.write_u64(t.nanosecond());
    return static_cast<Py_hash_t>(utils::siphash::as_python_hash(h.finish()));
}

struct Clock {
    std::uint32_t hour, minute, second;
};
// Read in order, so the first argument that does not convert is the one reported.
Clock clock_args(nb::handle hour, nb::handle minute, nb::handle second) {
    // The numbers are converted here but not checked against a clock's ranges; the DateTime
    // factory that receives them gets them as given.
    const std::uint32_t h = conversion::uint32_arg(hour, "hour");
    const std::uint32_t m = conversion::uint32_arg(minute, "minute");
    return {h, m, conversion::uint32_arg(second, "second")};
}

// What DateTime(x) is told when x is a date-time or a date itself (a DateTime, an RFC 3339 text, a datetime.datetime,
// a datetime.date or a Date): the call that reads it. Nothing for anything else, which the year's own argument
// check refuses.
std::optional<std::string> date_time_like_told(nb::handle x) {
    constexpr const char* kTakes = "DateTime(year, month, day, hour=0, minute=0, second=0) takes numbers";
    // The tests below run from the most specific kind to the least: DateTime, text, an object with
    // an offset, then a date with or without a clock. An aware datetime.datetime must be tried
    // before extract_date, which would otherwise be asked about it first and lead to the advice
    // for naive ones.
    const std::string text = conversion::shown(x, 60);
    if (nb::isinstance<PyDateTime>(x)) return format("{}; {} is a DateTime already", kTakes, text);
    if (PyUnicode_Check(x.ptr()))
        return format("{}; a text reads with DateTime.parse({}) when it is RFC 3339 with an offset, such as "
                      "'2025-01-29T10:00:00Z', and wherever the library takes a date-time such a text may be passed",
                      kTakes, text);
    try {
        const DateTime t = extract_datetime(x);  // an aware datetime.datetime
        return format("{}: a {} with an offset reads with DateTime.from_datetime(value), here the instant {}, and "
                      "wherever the library takes a date-time it may be passed as it is",
                      kTakes, Py_TYPE(x.ptr())->tp_name, t.to_string());
    } catch (nb::python_error&) {
    }
    // Reaching this point means that x gave no instant with an offset. The failed attempt left no
    // Python error pending, since the caught exception had taken it.
    marivel::time::date::Date d;
    try {
        d = conversion::extract_date(x);
    } catch (nb::python_error&) {
        return std::nullopt;
    }
    const auto ymd = d.ymd();
    // A plain date has neither attribute, so having both marks an object with a clock.
    if (PyObject_HasAttrString(x.ptr(), "hour") && PyObject_HasAttrString(x.ptr(), "tzinfo")) {
        // A naive datetime.datetime: its clock read as UTC, or an offset given to it.
        const auto clock = [&](const char* name) {
            // A failed lookup gives null and its error is discarded; a value that is not an int is
            // ignored. Both count as 0, so the message can still be built. A naive
            // datetime.datetime(2025, 1, 29, 10, 30) is answered with DateTime(2025, 1, 29, 10,
            // 30, 0).
            nb::object v = nb::steal(PyObject_GetAttrString(x.ptr(), name));
            if (!v) errors::discard_error();
            return v && PyLong_Check(v.ptr()) ? PyLong_AsLong(v.ptr()) : 0L;
        };
        return format("{}: {} has no UTC offset; DateTime({}, {}, {}, {}, {}, {}) reads its clock as UTC, and "
                      "DateTime.from_datetime reads it once it has a tzinfo",
                      kTakes, text, ymd.year, ymd.month, ymd.day, clock("hour"), clock("minute"), clock("second"));
    }
    // For datetime.date(2025, 1, 29) the suggested call is DateTime(2025, 1, 29), whose clock
    // defaults to midnight.
    return format("{}: DateTime.from_date({}) is midnight UTC of that day, DateTime({}, {}, {}), and "
                  "DateTime.from_date(date, hour, minute, second) another UTC clock time",
                  kTakes, text, ymd.year, ymd.month, ymd.day);
}

}  // namespace

nb::handle type_object() {
    // Runs once. An exception leaves the static unset, so a later call builds the class again.
    static nb::handle type = [] {
        nb::class_<PyDateTime> c(registry::scope(), "DateTime",
                                 "DateTime(year, month, day, hour=0, minute=0, second=0)\n--\n\n"
                                 "A UTC date and time; parsing accepts offset-aware RFC 3339 timestamps and keeps "
                                 "nanoseconds.");
        // Unlike Date's constructor there is no separate test for text, since date_time_like_told
        // answers for that too. When it has nothing to say, as for 2.5, control goes on to
        // int32_arg, which reports the year.
        c.def(nb::new_([](nb::handle year, nb::handle month, nb::handle day, nb::handle hour, nb::handle minute,
                          nb::handle second) {
                  // DateTime(datetime.date(...)), DateTime(a datetime.datetime) or DateTime("2025-...") is a
                  // natural first guess: name the call that reads it.
                  if (month.is_none() && day.is_none() && !PyLong_Check(year.ptr()))
                      if (auto told = date_time_like_told(year)) {
                          PyErr_SetString(PyExc_TypeError, told->c_str());
                          throw nb::python_error();
                      }
                  const std::int32_t y = conversion::int32_arg(year, "year");
                  // Month and day default to None so that their absence can be named. The clock
                  // arguments default to 0 instead, so an explicit None for the hour is reported
                  // by its own conversion.
                  if (month.is_none() || day.is_none()) {
                      PyErr_SetString(PyExc_TypeError,
                                      format("DateTime(year, month, day, hour=0, minute=0, second=0) was called "
                                             "without {}",
                                             month.is_none() && day.is_none() ? "month, day"
                                             : month.is_none()                ? "month"
                                                                              : "day")
                                          .c_str());
                      throw nb::python_error();
                  }
                  const std::uint32_t mo = conversion::uint32_arg(month, "month");
                  const std::uint32_t d = conversion::uint32_arg(day, "day");
                  // The clock is converted after the date numbers, so errors come in argument
                  // order. from_ymd_hms then judges the six numbers together, and unwrap raises if
                  // they name no date-time.
                  const auto [h, mi, s] = clock_args(hour, minute, second);
                  return PyDateTime{errors::unwrap(DateTime::from_ymd_hms(y, mo, d, h, mi, s))};
              }),
              "year"_a.none(), "month"_a.none() = nb::none(), "day"_a.none() = nb::none(), "hour"_a.none() = nb::int_(0),
              "minute"_a.none() = nb::int_(0), "second"_a.none() = nb::int_(0));
        c.def_static(
            "parse",
            [](std::string_view s, std::optional<std::string_view> fmt) {
                // Without a format the text must be RFC 3339; with one, that format alone decides.
                // Both arguments are typed, so nanobind refuses a value that is not a str before
                // this code runs.
                if (!fmt) return PyDateTime{errors::unwrap(DateTime::from_rfc3339(s))};
                return PyDateTime{errors::unwrap(DateTime::from_str(s, *fmt))};
            },
            "s"_a, "fmt"_a = nb::none(),
            "Reads an RFC 3339 timestamp with offset, or a text in a strftime-style format that yields an offset.");
        c.def_static(
            "from_date",
            [](nb::handle date, nb::handle hour, nb::handle minute, nb::handle second) {
                // The clock is converted before the date although it comes later in the signature,
                // so a bad hour is reported ahead of a bad date.
                const auto [h, mi, s] = clock_args(hour, minute, second);
                const auto d = conversion::extract_date(date);
                return PyDateTime{errors::unwrap(DateTime::from_date(d, h, mi, s))};
            },
            "date"_a.none(), "hour"_a.none() = nb::int_(0), "minute"_a.none() = nb::int_(0),
            "second"_a.none() = nb::int_(0), "The given date at a UTC clock time.");
        c.def_static(
            "from_datetime", [](nb::handle value) { return PyDateTime{extract_datetime(value)}; }, "value"_a.none(),
            "From a DateTime, an RFC 3339 text or an aware datetime.datetime.");
        // Each read makes a new Date object, so equal results are not the same object.
        c.def_prop_ro("date", [](const PyDateTime& self) { return date_object(self.value.date()); },
                      "The UTC calendar date.");
        c.def_prop_ro("year", [](const PyDateTime& self) { return self.value.year(); });
        c.def_prop_ro("month", [](const PyDateTime& self) { return self.value.month(); });
        c.def_prop_ro("day", [](const PyDateTime& self) { return self.value.day(); });
        c.def_prop_ro("hour", [](const PyDateTime& self) { return self.value.hour(); });
        c.def_prop_ro("minute", [](const PyDateTime& self) { return self.value.minute(); });
        c.def_prop_ro("second", [](const PyDateTime& self) { return self.value.second(); });
        c.def_prop_ro("nanosecond", [](const PyDateTime& self) { return self.value.nanosecond(); });
        c.def(
            "to_str",
            [](const PyDateTime& self, std::optional<std::string_view> fmt) {
                // The default form needs no check. A caller's format is checked first, with time
                // fields allowed, so an unknown specifier raises instead of appearing in the
                // output.
                if (!fmt) return self.value.to_string();
                check_format(*fmt, true);
                return self.value.to_str(*fmt);
            },
            "fmt"_a = nb::none(), "RFC 3339 text, or the UTC instant formatted with a strftime-style format.");
        c.def(
            "to_datetime",
            [](const PyDateTime& self) {
                // The value travels as text: six fraction digits are the finest that datetime
                // holds, and the offset makes the result aware. A fraction of .123456789 is
                // written as .123456, followed by +00:00. A year outside 1 to 9999 is refused by
                // fromisoformat.
                const std::string text = self.value.to_str("%Y-%m-%dT%H:%M:%S%.6f%:z");
                return nb::module_::import_("datetime").attr("datetime").attr("fromisoformat")(text);
            },
            "An aware datetime.datetime in UTC, truncated to microseconds.");
        c.def("__str__", [](const PyDateTime& self) { return self.value.to_string(); });
        c.def("__repr__", [](const PyDateTime& self) { return format("DateTime('{}')", self.value.to_string()); });
        c.def("__hash__", [](const PyDateTime& self) { return hash_of(self.value); });
        // The comparisons answer only for two DateTime objects. Against a Date, == ends as False
        // and < raises TypeError by Python's own rules.
        def_ordering(c);
        // No direct constructor is passed here, unlike for Date, so the lambda given to nb::new_
        // above is the one place where the arguments are read.
        nb::handle t = registry::finish(c, registry::Construction::New);
        // The reader returns the value by copy, so what it hands out does not depend on the Python
        // object staying alive.
        conversion::bind_class<DateTime>(
            t, [](nb::handle o) { return nb::cast<const PyDateTime&>(o).value; }, conversion::Normal::AsText);
        return t;
    }();
    return type;
}

MARIVEL_REGISTER_CLASS(DateTime, type_object);

}  // namespace datetime

}  // namespace marivel::python::pytime
