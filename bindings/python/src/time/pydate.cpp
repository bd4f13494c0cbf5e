/*
 * Builds the Python Date class over the library's Date value and supplies the date helpers that
 * other bindings call. The class is made once, on the first call of type_object(), which also
 * fills the slot read by parse_full_road(). Construction and parsing each have two roads: a direct
 * one for the plain call, and nanobind's, which handles everything else and words the errors. The
 * direct road must give up without leaving a Python error set, because the other road then starts
 * afresh. C++ failures become Python exceptions through the errors helpers, and results are
 * wrapped in new Date objects, so no method changes its operand.
 */
#include "time/pydate.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <optional>
#include <string>

#include "common/conversion.hpp"
#include "common/enums.hpp"
#include "common/errors.hpp"
#include "lib/registry.hpp"
#include "utils/format.hpp"
#include "utils/siphash.hpp"

namespace marivel::python::pytime {

namespace errors = common::errors;
namespace conversion = common::conversion;
namespace registry = lib::registry;
using marivel::time::date::Date;
using namespace nb::literals;

namespace {

// A new Date object of exactly the Date class, made without nanobind's type lookup.
nb::object new_date(nb::handle type, Date d) {
    // inst_alloc gives raw storage, the placement new fills it, and inst_mark_ready then tells
    // nanobind that the value is live and must be destroyed with the object. The order matters:
    // marking first would expose an unbuilt value if anything failed in between. The type must be
    // the one bound to PyDate, since nothing here checks it.
    nb::object o = nb::inst_alloc(type);
    new (nb::inst_ptr<PyDate>(o)) PyDate{d};
    nb::inst_mark_ready(o);
    return o;
}

// Date(year, month, day): the date those numbers name, built directly. What the text form accepts is a
// year of at most four digits unsigned (so nothing above 9999) or any signed year of the range.
Date constructed(std::int32_t year, std::uint32_t month, std::uint32_t day) {
    // The upper bound is tested before from_ymd is asked, so Date(10000, 1, 1) ends in "invalid
    // date: 10000-1-1". There is no lower test: zero and negative years are left to from_ymd.
    if (year <= 9999) {
        if (auto d = Date::from_ymd(year, month, day)) return *d;
    }
    // raise must throw, since the function has no value to return after it.
    errors::raise(errors::invalid_value(format("invalid date: {}-{}-{}", year, month, day)));
}

// What Date(x) is told when x is itself a date (a Date, a datetime.date or any object with integer year,
// month and day): the three numbers that make it, and that x is taken as it is wherever a date is. Nothing
// for anything else, which the year's own argument check refuses.
std::optional<std::string> date_like_told(nb::handle x) {
    Date d;
    // nb::python_error takes the pending Python error with it when thrown, so catching it here
    // leaves the interpreter clean for the error that the caller reports next.
    try {
        d = conversion::extract_date(x);
    } catch (nb::python_error&) {
        return std::nullopt;  // no date at all: the year argument's own error says what a year is
    }
    const auto ymd = d.ymd();
    const std::string made = format("Date({}, {}, {})", ymd.year, ymd.month, ymd.day);
    if (nb::isinstance<PyDate>(x))
        return format("Date(year, month, day) takes three numbers, such as {}; {} is a Date already", made,
                      d.to_string());
    const std::string text = conversion::shown(x, 60);
    return format("Date(year, month, day) takes three numbers: {} is the Date of {}, and wherever the library "
                  "takes a date a {} may be passed as it is",
                  made, text, Py_TYPE(x.ptr())->tp_name);
}

// The direct road of Date(...): three plain ints that nanobind's casters would take as they are. Anything
// else (keywords, bools, other integer types, out-of-range values) takes the full road.
PyObject* direct_new(PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Declining hands the same arguments to the full road. An empty kwnames tuple counts as no
    // keywords.
    if (nargs != 3 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) return registry::decline();
    long long v[3];
    for (int i = 0; i < 3; ++i) {
        // The exact check keeps out bool and other int subclasses, which PyLong_Check would let
        // through.
        if (!PyLong_CheckExact(args[i])) return registry::decline();
        int overflow = 0;
        v[i] = PyLong_AsLongLongAndOverflow(args[i], &overflow);
        // -1 is both a real value and the failure mark, so it counts as a failure only with an
        // error pending. A number too large for long long sets overflow without raising. Any
        // pending error is cleared because the full road must not start with one.
        if (overflow || (v[i] == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return registry::decline();
        }
    }
    // The ranges are checked before the narrowing casts below, which would wrap silently: a month
    // of 4294967297 would become 1 and name a valid date.
    if (v[0] < INT32_MIN || v[0] > INT32_MAX) return registry::decline();
    for (int i = 1; i < 3; ++i)
        if (v[i] < 0 || v[i] > static_cast<long long>(UINT32_MAX)) return registry::decline();
    // The caller expects the C convention, so an exception may not leave this function: it becomes
    // the current Python error and a null result. On success release() hands the one reference to
    // the caller.
    try {
        const Date d = constructed(static_cast<std::int32_t>(v[0]), static_cast<std::uint32_t>(v[1]),
                                   static_cast<std::uint32_t>(v[2]));
        return new_date(reinterpret_cast<PyObject*>(type), d).release().ptr();
    } catch (...) {
        errors::set_current_failure();
        return nullptr;
    }
}

// Date.parse: the full road is nanobind's function (both arguments, keywords, every error). The common call, one
// text and the default format, is read here directly: nanobind's argument dispatch alone would cost more than
// the whole of datetime.date.fromisoformat. A text that does not read takes the full road, which reports it.
nb::object& parse_full_road() {
    // The holder is allocated once and never destroyed, so no static destructor drops a Python
    // reference after the interpreter has shut down. It is empty until type_object() stores
    // nanobind's parse in it.
    static nb::object* road = new nb::object();
    return *road;
}

// The first parameter is the Date type that the function object was created with, not a call
// argument, so args[0] is the text.
PyObject* parse_direct(PyObject* type, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // A format, a keyword such as s=..., or a str subclass goes to the full road.
    if (nargs == 1 && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0) && PyUnicode_CheckExact(args[0])) {
        try {
            Py_ssize_t n = 0;
            if (const char* utf8 = PyUnicode_AsUTF8AndSize(args[0], &n)) {
                if (auto d = Date::from_str(std::string_view(utf8, static_cast<std::size_t>(n))))
                    return new_date(type, *d).release().ptr();
            } else {
                errors::discard_error();  // not encodable: the full road reports it
            }
        } catch (...) {
            errors::set_current_failure();
            return nullptr;
        }
    }
    // Keyword values follow the positional ones in args, so the call passes on unchanged. A text
    // refused above is parsed a second time here, a cost paid only on failure.
    return PyObject_Vectorcall(parse_full_road().ptr(), args, nargsf, kwnames);
}

// The function takes four parameters, unlike a PyCFunction. The two flags tell the interpreter its
// real signature and must change together with it. The function object keeps a pointer to this
// record, so the record must have static lifetime.
PyMethodDef parse_def = {"parse", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&parse_direct)),
                         METH_FASTCALL | METH_KEYWORDS,
                         "parse(s, fmt='%Y-%m-%d')\n--\n\nReads a date from text with a strftime-style format."};

}  // namespace

// The call to type_object() builds the class if this is its first use, so callers need no set-up
// of their own.
nb::object date_object(Date d) { return new_date(date::type_object(), d); }

// The null date is looked for only after the move has failed, so the extra context is added to an
// existing error and never causes one. Other failures go through unwrap with the library's own
// message.
Date advanced(Date d, std::int32_t n, marivel::time::enums::TimeUnit unit) {
    auto moved = d.advance(n, unit);
    if (!moved && d.is_null())
        errors::raise(conversion::mv_err(std::move(moved).error().context(
            format("{} is the null date, which stands for no date", d.to_string()))));
    return errors::unwrap(std::move(moved));
}

Date calendar_date(nb::handle value) {
    const Date d = conversion::extract_date(value);
    // is_null is tested first, so the year is read only from a real date. Both bounds are
    // inclusive: years 1 and 9999 pass, 0 and 10000 do not.
    if (d.is_null() || d.year() < kCalendarFirstYear || d.year() > kCalendarLastYear)
        errors::raise(errors::invalid_value("calendar dates must be in 1..9999"));
    return d;
}

// Scans once from left to right and looks only at what follows each '%'. For a date, "%d %H"
// passes %d and is refused at %H; for a date-time both pass.
void check_format(std::string_view fmt, bool has_time) {
    // '%' is in this list so that "%%" passes for both kinds of value.
    constexpr std::string_view kDate = "YCymbhBdejaAuwFDnt%";
    constexpr std::string_view kTime = "HIpMSTRfzZs";
    auto refuse = [&] {
        errors::raise(errors::invalid_value(
            format("format '{}' cannot be rendered for a {}", fmt, has_time ? "date-time" : "date")));
    };
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') continue;
        // A lone '%' at the end, as in "%Y%", has no specifier. refuse must throw here, or the
        // next line would read past the end of the format.
        if (++i >= fmt.size()) refuse();
        char c = fmt[i];
        if (c == '.' || c == ':' || (c >= '0' && c <= '9')) {
            // %.f %.3f %3f %:z and the like: time conversions only
            if (!has_time) refuse();
            const char lead = c;
            auto digits_known = [](char d) { return d == '3' || d == '6' || d == '9'; };
            // After a dot one digit may follow: "%.3f" steps over the 3 and goes on to the f,
            // "%.f" goes there at once, and "%.4f" is refused here.
            if (lead == '.' && i + 1 < fmt.size() && fmt[i + 1] >= '0' && fmt[i + 1] <= '9') {
                if (!digits_known(fmt[++i])) refuse();
            }
            if (++i >= fmt.size()) refuse();
            c = fmt[i];
            // A colon must be followed by z, and a dot or digit by f, so "%::z" fails at its
            // second colon.
            if (lead == ':' ? c != 'z' : c != 'f') refuse();
            // A leading digit is judged after the letter: "%5f" has its f but is refused because 5
            // is not 3, 6 or 9.
            if (lead != '.' && lead != ':' && !digits_known(lead)) refuse();
            continue;
        }
        if (kDate.find(c) != std::string_view::npos) continue;
        if (has_time && kTime.find(c) != std::string_view::npos) continue;
        refuse();
    }
}

namespace {

// Hashes the day serial alone, so equal dates hash alike, as Python requires of keys. The serial
// is widened as a signed number first, which gives a negative one a fixed 64-bit pattern.
Py_hash_t date_hash(const Date& d) {
    return static_cast<Py_hash_t>(
        utils::siphash::python_hash_u64(static_cast<std::uint64_t>(static_cast<std::int64_t>(d.serial()))));
}

bool is_date(nb::handle h) { return nb::isinstance<PyDate>(h); }

// n must already be known to be a Python int; both callers test that. A bool passes that test, so
// adding True moves by one day.
Date moved_days(const Date& d, nb::handle n, bool negate) {
    int overflow = 0;
    long long days = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (days == -1 && PyErr_Occurred()) throw nb::python_error();
    // An int beyond long long sets overflow but no Python error, so one is raised here. LLONG_MIN
    // is refused before it can be negated, because its opposite does not fit in a long long and
    // negating it is undefined behaviour.
    if (overflow || (negate && days == LLONG_MIN))
        errors::raise(errors::invalid_value("Date advancement is outside the supported date range"));
    return errors::unwrap(d.checked_add_days(negate ? -days : days));
}

}  // namespace

namespace date {

nb::handle type_object() {
    // The static runs this lambda once and later calls return the stored handle. If it throws, the
    // next call tries again from the start. Nothing inside may call type_object(), since
    // re-entering a static's own initialiser is undefined; that is why the finished type is used
    // as t below.
    static nb::handle type = [] {
        nb::class_<PyDate> c(registry::scope(), "Date",
                             "Date(year, month, day)\n--\n\n"
                             "A calendar date. Wherever the library expects a date, a Date, an ISO text such as "
                             "\"2025-11-11\" or a datetime.date may be passed.");
        // All three arguments accept None so that wrong calls arrive here and get a specific
        // message. The tests run in a fixed order: a lone text, a lone date-like object, the
        // year's own conversion, then the missing numbers.
        c.def(nb::new_([](nb::handle year, nb::handle month, nb::handle day) {
                  // Date("2025-01-31") is the natural first guess; the constructor takes numbers, the text reads
                  // elsewhere.
                  if (month.is_none() && day.is_none() && PyUnicode_Check(year.ptr())) {
                      const std::string text = conversion::text_arg(year);
                      PyErr_SetString(PyExc_TypeError,
                                      format("Date(year, month, day) takes three numbers, such as Date(2025, 1, 31); a "
                                             "text such as '{}' reads with Date.parse('{}'), and wherever the library "
                                             "takes a date the text itself may be passed",
                                             text, text)
                                          .c_str());
                      throw nb::python_error();
                  }
                  // Date(datetime.date(...)) is the other first guess: say how its numbers make a Date, and
                  // that the object itself is taken wherever a date is.
                  if (month.is_none() && day.is_none() && !PyLong_Check(year.ptr()))
                      if (auto told = date_like_told(year)) {
                          PyErr_SetString(PyExc_TypeError, told->c_str());
                          throw nb::python_error();
                      }
                  // A number left out is said as such, not as a None given.
                  const std::int32_t y = conversion::int32_arg(year, "year");
                  // None is also the default, so an argument left out and an explicit None read
                  // the same: Date(2025) lacks "month, day" and Date(2025, 1) lacks "day".
                  if (month.is_none() || day.is_none()) {
                      PyErr_SetString(PyExc_TypeError,
                                      format("Date(year, month, day) was called without {}; it takes three numbers, "
                                             "such as Date(2025, 1, 31)",
                                             month.is_none() && day.is_none() ? "month, day"
                                             : month.is_none()                ? "month"
                                                                              : "day")
                                          .c_str());
                      throw nb::python_error();
                  }
                  const std::uint32_t m = conversion::uint32_arg(month, "month");
                  const std::uint32_t d = conversion::uint32_arg(day, "day");
                  return PyDate{constructed(y, m, d)};
              }),
              "year"_a.none(), "month"_a.none() = nb::none(), "day"_a.none() = nb::none());
        // nanobind's version of parse, the full road that parse_direct falls back on. It must be
        // defined before the attribute is taken from the type further down.
        c.def_static(
            "parse",
            [](nb::handle given, std::string_view fmt) {
                if (!PyUnicode_Check(given.ptr())) {
                    // A date given to the text reader: it is taken as it is wherever a date is.
                    std::string told = format("argument 's': expected str, got {}", conversion::given_type_name(given.ptr()));
                    // None and ints skip the attempt to read a date and keep the plain "expected
                    // str" message. For other objects told is replaced only if extract_date
                    // succeeds, so a failure also leaves the plain message in place.
                    if (!given.is_none() && !PyLong_Check(given.ptr())) {
                        try {
                            const Date d = conversion::extract_date(given);
                            told = format("Date.parse reads a text, such as Date.parse('{}'); a {} is a date already, "
                                          "which wherever the library takes a date may be passed as it is",
                                          d.to_string(), Py_TYPE(given.ptr())->tp_name);
                        } catch (nb::python_error&) {
                        }
                    }
                    PyErr_SetString(PyExc_TypeError, told.c_str());
                    throw nb::python_error();
                }
                // s is a view into text, so text must stay alive until the messages below have
                // been built.
                const std::string text = conversion::text_arg(given);
                const std::string_view s = text;
                auto d = Date::from_str(s, fmt);
                if (!d) {
                    // The text and the form it needs, before the parser's own reason.
                    // A text of the right form naming no day is told why.
                    std::string told;
                    // The default format has its own explanation from the library. For other
                    // formats the innermost error decides: an out-of-range reason means that the
                    // text fitted the format but named no day, and anything else is reported as a
                    // mismatch.
                    if (fmt == "%Y-%m-%d")
                        told = marivel::time::date::date_text_refusal(s);
                    else if (d.error().innermost().variant() == utils::errors::ErrorKind::DateParsing &&
                             d.error().innermost().date_reason() == utils::errors::DateParseReason::OutOfRange)
                        told = format("'{}' is not a date (it has the format '{}', but names no day of the calendar)",
                                      s, fmt);
                    else
                        told = format("'{}' is not a date (expected the format '{}')", s, fmt);
                    // The told sentence is wrapped around the parser's error as context, so the
                    // original reason is kept. d is moved from here and must not be read again on
                    // this path.
                    errors::raise(conversion::mv_err(std::move(d).error().context(std::move(told))));
                }
                return PyDate{*d};
            },
            "s"_a.none(), "fmt"_a = "%Y-%m-%d", "Reads a date from text with a strftime-style format.");
        c.def_prop_ro("year", [](const PyDate& self) { return self.value.year(); }, "The year.");
        c.def_prop_ro("month", [](const PyDate& self) { return self.value.month(); }, "The month, 1 to 12.");
        c.def_prop_ro("day", [](const PyDate& self) { return self.value.day(); }, "The day of the month.");
        c.def(
            "weekday",
            [](const PyDate& self) { return std::string(marivel::time::enums::name(self.value.weekday())); },
            "The English name of the day of the week.");
        c.def("days_in_month", [](const PyDate& self) { return self.value.days_in_month(); },
              "The number of days of the date's month.");
        c.def("day_of_year", [](const PyDate& self) { return self.value.day_of_year(); },
              "The day of the year, 1 to 366.");
        c.def("is_leap_year", [](const PyDate& self) { return Date::is_leap_year(self.value.year()); },
              "Whether the date's year is a Gregorian leap year.");
        c.def(
            "end_of_month",
            [](const PyDate& self) {
                // The month's length serves as the day number: for 2024-02-10 it is 29, which
                // gives 2024-02-29.
                const Date d = self.value;
                const auto last = Date::from_ymd(d.year(), d.month(), Date::days_in_month(d.year(), d.month()));
                return PyDate{errors::unwrap(last)};
            },
            "The last calendar day of the date's month.");
        c.def(
            "advance",
            [](const PyDate& self, nb::handle count, nb::handle units) {
                // The count is converted before the unit, so with both wrong the error names the
                // count.
                const std::int32_t n = conversion::int32_arg(count, "n");
                const auto unit = conversion::extract_time_unit(units);
                return PyDate{advanced(self.value, n, unit)};
            },
            "n"_a.none(), "units"_a.none(), "The date moved by n days, weeks, months or years.");
        c.def(
            "add_period",
            [](const PyDate& self, nb::handle period) {
                return PyDate{errors::unwrap(self.value.checked_add_period(conversion::extract_period(period)))};
            },
            "period"_a.none(), "The date moved by a period such as \"6M\".");
        c.def(
            "to_str",
            [](const PyDate& self, std::string_view fmt) {
                check_format(fmt, false);
                return self.value.to_str(fmt);
            },
            "fmt"_a = "%Y-%m-%d", "The date formatted with a strftime-style format.");
        c.def(
            "to_datetime",
            [](const PyDate& self) {
                // datetime.date takes years 1 to 9999 and raises its own ValueError for a Date
                // outside them.
                const auto ymd = self.value.ymd();
                return nb::module_::import_("datetime").attr("date")(ymd.year, ymd.month, ymd.day);
            },
            "The date as a datetime.date.");
        c.def("__str__", [](const PyDate& self) { return self.value.to_string(); });
        c.def("__repr__", [](const PyDate& self) { return format("Date('{}')", self.value.to_string()); });
        c.def("__hash__", [](const PyDate& self) { return date_hash(self.value); });
        c.def("__add__", [](const PyDate& self, nb::handle x) -> nb::object {
            // Ints are tested first and mean days; any other operand must read as a period.
            if (PyLong_Check(x.ptr())) return nb::cast(PyDate{moved_days(self.value, x, false)});
            const auto p = conversion::extract_period(x);
            return nb::cast(PyDate{errors::unwrap(self.value.checked_add_period(p))});
        }, "x"_a.none());
        c.def("__sub__", [](const PyDate& self, nb::handle x) -> nb::object {
            // Another Date gives an int, while an int or a period gives a Date. Only Date
            // instances take this branch: a datetime.date goes on to extract_period.
            if (is_date(x)) return nb::int_(self.value - nb::cast<const PyDate&>(x).value);
            if (PyLong_Check(x.ptr())) return nb::cast(PyDate{moved_days(self.value, x, true)});
            const auto p = conversion::extract_period(x);
            return nb::cast(PyDate{errors::unwrap(self.value.checked_sub_period(p))});
        }, "x"_a.none());
        def_ordering(c);
        nb::handle t = registry::finish(c, registry::Construction::New, direct_new);
        // nanobind's parse must be saved before the setattr below replaces it. In the other order
        // the slot would hold the direct function, and a text that does not read would make it
        // call itself without end.
        parse_full_road() = nb::borrow(nb::getattr(t, "parse"));
        // t becomes the first parameter of parse_direct, and the string becomes the function's
        // __module__. The new function object takes its own references to both.
        nb::object direct = nb::steal(PyCFunction_NewEx(&parse_def, t.ptr(), nb::str("marivel").ptr()));
        if (!direct) throw nb::python_error();
        // staticmethod lets the function be called through the class or an instance without either
        // being added to the arguments.
        nb::setattr(t, "parse", nb::module_::import_("builtins").attr("staticmethod")(direct));
        conversion::bind_class<Date>(
            t, [](nb::handle o) { return nb::cast<const PyDate&>(o).value; }, conversion::Normal::AsText);
        return t;
    }();
    return type;
}

MARIVEL_REGISTER_CLASS(Date, type_object);

}  // namespace date

}  // namespace marivel::python::pytime
