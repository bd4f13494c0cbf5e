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
        if (!PyUnicode_Check(text.ptr())) {
            PyErr_Format(PyExc_TypeError, "isoformat() returned %s, not str", Py_TYPE(text.ptr())->tp_name);
            throw nb::python_error();
        }
    }
    auto s = conversion::utf8(text.ptr());
    if (!s) throw nb::python_error();
    return errors::unwrap(marivel::time::datetime::from_rfc3339_told(*s));
}

namespace {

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
    const std::uint32_t h = conversion::uint32_arg(hour, "hour");
    const std::uint32_t m = conversion::uint32_arg(minute, "minute");
    return {h, m, conversion::uint32_arg(second, "second")};
}

}  // namespace

nb::handle type_object() {
    static nb::handle type = [] {
        nb::class_<PyDateTime> c(registry::scope(), "DateTime",
                                 "DateTime(year, month, day, hour=0, minute=0, second=0)\n--\n\n"
                                 "A UTC date and time; parsing accepts offset-aware RFC 3339 timestamps and keeps "
                                 "nanoseconds.");
        c.def(nb::new_([](nb::handle year, nb::handle month, nb::handle day, nb::handle hour, nb::handle minute,
                          nb::handle second) {
                  const std::int32_t y = conversion::int32_arg(year, "year");
                  const std::uint32_t mo = conversion::uint32_arg(month, "month");
                  const std::uint32_t d = conversion::uint32_arg(day, "day");
                  const auto [h, mi, s] = clock_args(hour, minute, second);
                  return PyDateTime{errors::unwrap(DateTime::from_ymd_hms(y, mo, d, h, mi, s))};
              }),
              "year"_a.none(), "month"_a.none(), "day"_a.none(), "hour"_a.none() = nb::int_(0),
              "minute"_a.none() = nb::int_(0), "second"_a.none() = nb::int_(0));
        c.def_static(
            "parse",
            [](std::string_view s, std::optional<std::string> fmt) {
                if (!fmt) return PyDateTime{errors::unwrap(DateTime::from_rfc3339(s))};
                return PyDateTime{errors::unwrap(DateTime::from_str(s, *fmt))};
            },
            "s"_a, "fmt"_a = nb::none(),
            "Reads an RFC 3339 timestamp with offset, or a text in a strftime-style format that yields an offset.");
        c.def_static(
            "from_date",
            [](nb::handle date, nb::handle hour, nb::handle minute, nb::handle second) {
                const auto [h, mi, s] = clock_args(hour, minute, second);
                const auto d = conversion::extract_date(date);
                return PyDateTime{errors::unwrap(DateTime::from_date(d, h, mi, s))};
            },
            "date"_a.none(), "hour"_a.none() = nb::int_(0), "minute"_a.none() = nb::int_(0),
            "second"_a.none() = nb::int_(0), "The given date at a UTC clock time.");
        c.def_static(
            "from_datetime", [](nb::handle value) { return PyDateTime{extract_datetime(value)}; }, "value"_a.none(),
            "From a DateTime, an RFC 3339 text or an aware datetime.datetime.");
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
            [](const PyDateTime& self, std::optional<std::string> fmt) {
                if (!fmt) return self.value.to_string();
                check_format(*fmt, true);
                return self.value.to_str(*fmt);
            },
            "fmt"_a = nb::none(), "RFC 3339 text, or the UTC instant formatted with a strftime-style format.");
        c.def(
            "to_datetime",
            [](const PyDateTime& self) {
                const std::string text = self.value.to_str("%Y-%m-%dT%H:%M:%S%.6f%:z");
                return nb::module_::import_("datetime").attr("datetime").attr("fromisoformat")(text);
            },
            "An aware datetime.datetime in UTC, truncated to microseconds.");
        c.def("__str__", [](const PyDateTime& self) { return self.value.to_string(); });
        c.def("__repr__", [](const PyDateTime& self) { return format("DateTime('{}')", self.value.to_string()); });
        c.def("__hash__", [](const PyDateTime& self) { return hash_of(self.value); });
        def_ordering(c);
        nb::handle t = registry::finish(c, registry::Construction::New);
        conversion::bind_class<DateTime>(
            t, [](nb::handle o) { return nb::cast<const PyDateTime&>(o).value; }, conversion::Normal::AsText);
        return t;
    }();
    return type;
}

MARIVEL_REGISTER_CLASS(DateTime, type_object);

}  // namespace datetime

}  // namespace marivel::python::pytime
