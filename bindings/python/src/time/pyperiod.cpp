/*
 * Exposes the engine's period to Python as an equality-comparable value class and converts between
 * periods and frequencies. Python objects hold a PyPeriod wrapping the engine value; period_object
 * wraps a value coming from C++, while the constructor, parse and from_frequency build one from
 * Python input. frequency_tenor and period_frequency are two hand-kept tables that must agree,
 * since a frequency turned into a tenor has to read back as the same frequency. The Python class
 * is created on the first call of type_object, which also registers how the conversion layer gets
 * a period out of such an object.
 */
#include "time/pyperiod.hpp"
#include "time/memberonly.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <cstdlib>

#include "common/conversion.hpp"
#include "common/enums.hpp"
#include "common/errors.hpp"
#include "lib/registry.hpp"
#include "utils/format.hpp"

namespace marivel::python::pytime {

namespace nb = nanobind;
namespace errors = common::errors;
namespace conversion = common::conversion;
namespace enums = common::enums;
namespace registry = lib::registry;
using marivel::time::enums::Frequency;
using marivel::time::enums::TimeUnit;
using marivel::time::period::Period;
using namespace nb::literals;

// The type_object call is there for its side effect: nanobind can cast a PyPeriod only once its
// class is registered, and a C++ caller may get here first.
nb::object period_object(const Period& p) {
    period::type_object();
    return nb::cast(PyPeriod{p});
}

// NoFrequency and Once both have length zero and differ only in the unit, Days against Years.
// period_frequency relies on that unit to tell them apart, so neither may change alone.
std::optional<Period> frequency_tenor(Frequency f) {
    switch (f) {
        case Frequency::NoFrequency: return Period(0, TimeUnit::Days);
        case Frequency::Once: return Period(0, TimeUnit::Years);
        case Frequency::Annual: return Period(1, TimeUnit::Years);
        case Frequency::Semiannual: return Period(6, TimeUnit::Months);
        case Frequency::EveryFourthMonth: return Period(4, TimeUnit::Months);
        case Frequency::Quarterly: return Period(3, TimeUnit::Months);
        case Frequency::Bimonthly: return Period(2, TimeUnit::Months);
        case Frequency::Monthly: return Period(1, TimeUnit::Months);
        case Frequency::EveryFourthWeek: return Period(4, TimeUnit::Weeks);
        case Frequency::Biweekly: return Period(2, TimeUnit::Weeks);
        case Frequency::Weekly: return Period(1, TimeUnit::Weeks);
        case Frequency::Daily: return Period(1, TimeUnit::Days);
        case Frequency::OtherFrequency: return std::nullopt;
    }
    // Reached only by a value that is none of the enumerators, such as an integer cast to
    // Frequency; it is treated like OtherFrequency.
    return std::nullopt;
}

// Matches by unit and length without converting between units: 12 months is Annual because it is
// listed, but 24 months, 7 days and 52 weeks all give OtherFrequency.
Frequency period_frequency(const Period& p) {
    // Widening comes before the absolute value, so the lowest 32-bit length, -2147483648, becomes
    // 2147483648 instead of overflowing.
    const long long n = std::llabs(static_cast<long long>(p.length()));
    // Zero is settled before the unit switch. Only zero years means Once; zero days, weeks or
    // months mean NoFrequency.
    if (n == 0) return p.units() == TimeUnit::Years ? Frequency::Once : Frequency::NoFrequency;
    switch (p.units()) {
        case TimeUnit::Years: return n == 1 ? Frequency::Annual : Frequency::OtherFrequency;
        case TimeUnit::Months:
            switch (n) {
                case 12: return Frequency::Annual;
                case 6: return Frequency::Semiannual;
                case 4: return Frequency::EveryFourthMonth;
                case 3: return Frequency::Quarterly;
                case 2: return Frequency::Bimonthly;
                case 1: return Frequency::Monthly;
                default: return Frequency::OtherFrequency;
            }
        case TimeUnit::Weeks:
            switch (n) {
                case 4: return Frequency::EveryFourthWeek;
                case 2: return Frequency::Biweekly;
                case 1: return Frequency::Weekly;
                default: return Frequency::OtherFrequency;
            }
        case TimeUnit::Days: return n == 1 ? Frequency::Daily : Frequency::OtherFrequency;
    }
    return Frequency::OtherFrequency;
}

namespace {

// Serves both == and !=. For another type it returns NotImplemented, so Python tries the other
// operand and then falls back to identity: comparing a Period with the text "6M" gives False, not
// an error.
nb::object richcompare(const PyPeriod& self, nb::handle other, bool eq) {
    if (!nb::isinstance<PyPeriod>(other)) return nb::borrow(Py_NotImplemented);
    const bool same = self.value == nb::cast<const PyPeriod&>(other).value;
    // The flag eq says which operator was asked for: equal values with eq false compare true ==
    // false, which makes != answer False.
    return nb::bool_(same == eq);
}

}  // namespace

namespace period {

nb::handle type_object() {
    static nb::handle type = [] {
        nb::class_<PyPeriod> c(registry::scope(), "Period",
                               "Period(length, units)\n--\n\n"
                               "A financial period such as 5Y, 6M or 1Y6M. Wherever the library expects a period, a "
                               "Period or its text form may be passed.");
        c.def(nb::new_([](nb::handle length, nb::handle units) {
                  // Period("6M") is the natural first guess; the constructor takes fields, the text reads elsewhere.
                  if (units.is_none() && PyUnicode_Check(length.ptr())) {
                      // This branch needs units to be absent; with both arguments given, a text
                      // length goes on to int32_arg.
                      const std::string text = conversion::text_arg(length);
                      // PyErr_SetString takes the finished message as it is, so a percent sign in
                      // the caller's text is not read as a format directive.
                      PyErr_SetString(PyExc_TypeError,
                                      format("Period(length, units) takes a length and a unit, such as Period(6, "
                                             "\"Months\"); a text such as '{}' reads with Period.parse('{}'), and "
                                             "wherever the library takes a period the text itself may be passed",
                                             text, text)
                                          .c_str());
                      throw nb::python_error();
                  }
                  // The length is converted before the unit, so a bad length is reported first.
                  // With Period(6) the default None is what extract_time_unit receives.
                  const std::int32_t n = conversion::int32_arg(length, "length");
                  return PyPeriod{Period(n, conversion::extract_time_unit(units))};
              }),
              "length"_a.none(), "units"_a.none() = nb::none());
        c.def_static(
            "parse", [](std::string_view s) { return PyPeriod{conversion::parse_str_enum<Period>(s, "period")}; },
            "s"_a, "Parses a period text such as \"5Y\", \"6M\" or \"1Y6M\".");
        c.def_static(
            "from_frequency",
            [](nb::handle freq) {
                // An empty result means the argument is not a member of the Frequency class, and
                // it becomes a TypeError here. A member without a tenor, OtherFrequency, gets the
                // invalid-value error further down.
                auto f = enums::Frequency::extract(freq.ptr());
                if (!f) {
                    PyErr_Format(PyExc_TypeError, "from_frequency(): argument 'freq' must be a Frequency member, not %s%s",
                                 common::conversion::given_type_name(freq.ptr()).c_str(), member_only_hint(freq.ptr(), "Frequency").c_str());
                    throw nb::python_error();
                }
                auto p = frequency_tenor(*f);
                if (!p) errors::raise(errors::invalid_value("frequency has no period equivalent"));
                return PyPeriod{*p};
            },
            "freq"_a.none(), "Builds the period equivalent to a frequency.");
        c.def_prop_ro("length", [](const PyPeriod& self) { return self.value.length(); }, "The signed length.");
        c.def_prop_ro(
            "units",
            [](const PyPeriod& self) { return errors::owned(enums::TimeUnit::from_engine_object(self.value.units())); },
            "The time unit.");
        c.def(
            "frequency",
            [](const PyPeriod& self) {
                return errors::owned(enums::Frequency::from_engine_object(period_frequency(self.value)));
            },
            "The frequency equivalent of this period.");
        c.def("__str__", [](const PyPeriod& self) { return self.value.to_string(); });
        c.def("__repr__", [](const PyPeriod& self) { return format("Period('{}')", self.value.to_string()); });
        c.def("__eq__", [](const PyPeriod& a, nb::handle b) { return richcompare(a, b, true); }, "other"_a.none());
        c.def("__ne__", [](const PyPeriod& a, nb::handle b) { return richcompare(a, b, false); }, "other"_a.none());
        nb::handle t = registry::finish(c, registry::Construction::New);
        // Equality without a hash: periods are unhashable.
        if (PyObject_SetAttrString(t.ptr(), "__hash__", Py_None) < 0) throw nb::python_error();
        // The lambda returns the engine period by value, so what the conversion layer receives
        // does not depend on the Python object staying alive.
        conversion::bind_class<Period>(
            t, [](nb::handle o) { return nb::cast<const PyPeriod&>(o).value; }, conversion::Normal::AsText);
        return t;
    }();
    return type;
}

MARIVEL_REGISTER_CLASS(Period, type_object);

}  // namespace period

}  // namespace marivel::python::pytime
