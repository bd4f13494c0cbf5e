// ZeroRateTermStructure and TenorBasedZeroRateTermStructure: zero-rate curves built from Python values.
#include "market/curves.hpp"

#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "common/dictaccess.hpp"
#include "common/conversion.hpp"
#include "common/enums.hpp"
#include "common/errors.hpp"
#include "common/floatread.hpp"
#include "common/representation.hpp"
#include "lib/registry.hpp"
#include "time/pydate.hpp"
#include "time/pyperiod.hpp"

namespace marivel::python::market::curves {

namespace errors = common::errors;
namespace conversion = common::conversion;
namespace enums = common::enums;
namespace representation = common::representation;
namespace registry = lib::registry;
using rates::interestrate::RateDefinition;
using rates::yieldtermstructure::tenorbasedzeroratetermstructure::TenorBasedZeroRateTermStructure;
using ZeroCurve = rates::yieldtermstructure::zeroratetermstructure::ZeroRateTermStructure<double>;
using math::interpolation::interpolator::Interpolator;
using time::date::Date;

namespace {

// A sequence argument as a private list or tuple of its items; a text is one value, not a sequence of
// characters.
nb::object sequence_items(nb::handle obj, const char* what, const char* path) {
    // str and bytes also pass PySequence_Check, so they are ruled out by name before it. A set or
    // a generator fails the check and gets the same type error, with path telling the user which
    // argument was wrong.
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PySequence_Check(obj.ptr()))
        errors::raise(errors::invalid_type(obj, what, path));
    // Later conversions can run Python code that changes the caller's list; reading from the
    // snapshot keeps the item count and the borrowed item handles valid while that happens.
    nb::object fast = conversion::sequence_snapshot(obj, "expected a sequence");
    // A null snapshot means a Python exception is already pending; python_error picks it up and
    // carries it through the C++ frames.
    if (!fast) throw nb::python_error();
    return fast;
}

// Calls f on each item in order. The PySequence_Fast macros do no type check, so fast must be a
// list or tuple, which is what sequence_items returns. The handles passed to f are borrowed from
// fast: f must convert or copy what it wants to keep.
template <class F>
void for_each_item(const nb::object& fast, F f) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) f(nb::handle(PySequence_Fast_GET_ITEM(fast.ptr(), i)));
}

// Reads the rates argument into doubles and stops at the first item that is not a number, so a
// caller gets either the full list or an exception. The snapshot is a temporary that lives until
// for_each_item returns, which covers every borrowed handle used in the lambda.
std::vector<double> float_list(nb::handle obj) {
    std::vector<double> out;
    for_each_item(sequence_items(obj, "sequence of floats", "rates"), [&](nb::handle item) {
        // Anything float() takes without parsing text: floats, ints, numpy scalars.
        const double x = PyUnicode_Check(item.ptr()) ? -1.0 : PyFloat_AsDouble(item.ptr());
        // -1.0 is both a possible rate and the error value of PyFloat_AsDouble, so the pending
        // error decides. A rate of -1.0 leaves no error and is kept; None gives -1.0 with a
        // TypeError pending and is refused; a str was given -1.0 without any call and is refused
        // by its type.
        if (x == -1.0 && (PyUnicode_Check(item.ptr()) || PyErr_Occurred())) {
            // An int too large for a double, such as 10**400, leaves an OverflowError pending.
            // refuse_overflow has to look at it before discard_error drops it; other pending
            // errors are replaced by the type error that names the item.
            if (PyErr_Occurred()) common::floatread::refuse_overflow("rates");
            errors::discard_error();
            errors::raise(errors::invalid_type(item, "float", "rates"));
        }
        out.push_back(x);
    });
    return out;
}

// Accepts only the two bool objects: 0, 1 or a numpy bool raises a type error instead of being
// read for its truth. As True is a single object, comparing pointers is enough once the type is
// known.
bool flag(nb::handle obj) {
    if (!PyBool_Check(obj.ptr())) errors::raise(errors::invalid_type(obj, "bool", "enable_extrapolation"));
    return obj.ptr() == Py_True;
}

// What the four optional constructor arguments become for the engine: day counter, compounding and
// frequency go into the definition, the fourth is passed on by itself.
struct Settings {
    RateDefinition definition;
    Interpolator interpolator;
};

// Each setting only when given and not None; the defaults are Actual365, Continuous, Annual and Linear.
Settings settings(nb::handle day_counter, nb::handle compounding, nb::handle frequency, nb::handle interpolator) {
    // Starting from a full set of defaults lets each argument be replaced on its own: a caller who
    // gives only a frequency still gets Actual365, Continuous and Linear.
    Settings s{{time::daycounter::DayCounter::Actual365, rates::compounding::Compounding::Continuous,
                time::enums::Frequency::Annual},
               Interpolator::Linear};
    if (!day_counter.is_none()) s.definition.day_counter = conversion::extract_day_counter(day_counter);
    if (!compounding.is_none()) s.definition.compounding = conversion::extract_compounding(compounding);
    if (!frequency.is_none()) s.definition.frequency = conversion::extract_frequency(frequency);
    if (!interpolator.is_none()) s.interpolator = conversion::extract_interpolator(interpolator);
    return s;
}

// Takes over the reference in made, so the argument must be a new reference and not a borrowed
// one. Null is turned into the Python exception that is pending.
nb::object member(PyObject* made) {
    nb::object o = nb::steal(made);
    if (!o) throw nb::python_error();
    return o;
}

// The members both classes share; `curve` gives the dated engine curve of an instance.
template <class Py, class Get>
void def_curve_members(nb::class_<Py>& c, Get curve) {
    // Each lambda keeps its own copy of curve, since the bound functions outlive this call. The
    // reference curve(s) returns points into the instance, which stays alive for the length of the
    // Python call.
    c.def_prop_ro("reference_date", [curve](const Py& s) { return pytime::date_object(curve(s).reference_date()); },
                  "Reference date: time 0 of the curve.");
    c.def_prop_ro("dates", [curve](const Py& s) { return pytime::date_list(curve(s).dates()); }, "Pillar dates.");
    c.def_prop_ro(
        "rates",
        [curve](const Py& s) {
            // A new list is built on every access, so changing it in Python leaves the curve as it
            // was.
            nb::list out;
            for (double r : curve(s).rates()) out.append(nb::float_(r));
            return out;
        },
        "Zero rate at each pillar.");
    c.def_prop_ro(
        "day_counter",
        [curve](const Py& s) { return member(enums::DayCounter::from_engine_object(curve(s).rate_definition().day_counter)); },
        "Day counter of the rates and of the time axis.");
    c.def_prop_ro(
        "compounding",
        [curve](const Py& s) { return member(enums::Compounding::from_engine_object(curve(s).rate_definition().compounding)); },
        "Compounding of the rates.");
    c.def_prop_ro(
        "frequency",
        [curve](const Py& s) { return member(enums::Frequency::from_engine_object(curve(s).rate_definition().frequency)); },
        "Compounding frequency of the rates.");
    c.def_prop_ro(
        "interpolator", [curve](const Py& s) { return member(enums::Interpolator::from_engine_object(curve(s).interpolator())); },
        "Interpolation of the zero rates in time.");
    c.def_prop_ro("enable_extrapolation", [curve](const Py& s) { return curve(s).enable_extrapolation(); },
                  "Whether times outside the pillar times are answered.");
    // The date is converted before the engine is asked, so a bad date raises from the conversion,
    // while a date the curve cannot answer raises from unwrap.
    c.def(
        "zero_rate",
        [curve](const Py& s, nb::handle date) {
            return errors::unwrap(curve(s).zero_rate(conversion::extract_date(date)));
        },
        nb::arg("date"), "Zero rate at a date.");
    c.def(
        "zero_rate_from_time", [curve](const Py& s, double t) { return errors::unwrap(curve(s).zero_rate_from_time(t)); },
        nb::arg("time"), "Zero rate at a year fraction from the reference date.");
    c.def(
        "discount_factor",
        [curve](const Py& s, nb::handle date) {
            return errors::unwrap(curve(s).discount_factor(conversion::extract_date(date)));
        },
        nb::arg("date"), "Discount factor at a date.");
    c.def(
        "discount_factor_from_time",
        [curve](const Py& s, double t) { return errors::unwrap(curve(s).discount_factor_from_time(t)); },
        nb::arg("time"), "Discount factor at a year fraction from the reference date.");
    c.def(
        "forward_rate",
        [curve](const Py& s, nb::handle start, nb::handle end, nb::handle compounding, nb::handle frequency) {
            const Date a = conversion::extract_date(start);
            const Date b = conversion::extract_date(end);
            const ZeroCurve& z = curve(s);
            // The two settings fall back separately: giving only a compounding keeps the curve's
            // own frequency, and the other way round. Both dates are already converted here, so a
            // bad date is reported before a bad setting.
            const auto comp = compounding.is_none() ? z.rate_definition().compounding
                                                    : conversion::extract_compounding(compounding);
            const auto freq =
                frequency.is_none() ? z.rate_definition().frequency : conversion::extract_frequency(frequency);
            return errors::unwrap(z.forward_rate(a, b, comp, freq));
        },
        nb::arg("start_date"), nb::arg("end_date"), nb::arg("compounding").none() = nb::none(),
        nb::arg("frequency").none() = nb::none(),
        "Forward rate between two dates; compounding and frequency default to the curve's own.");
    c.def(
        "forward_rate_from_time",
        [curve](const Py& s, double t1, double t2) { return errors::unwrap(curve(s).forward_rate_from_time(t1, t2)); },
        nb::arg("start"), nb::arg("end"), "Simply compounded forward rate between two year fractions.");
    // Writes the dated engine curve for both classes. For a tenor curve the result therefore holds
    // no tenors, and reading it back gives a curve with dated pillars.
    c.def(
        "to_dict", [curve](const Py& s) { return conversion::to_py(curve(s)); }, "Exports the equivalent dated curve.");
    common::dictaccess::define(c);
}

// The accessors handed to def_curve_members, the one point where the shared members differ between
// the classes. Both return a reference into the instance and copy nothing.
const ZeroCurve& dated(const PyZeroRateTermStructure& s) { return s.curve; }
const ZeroCurve& tenor_dated(const PyTenorBasedZeroRateTermStructure& s) { return s.curve.curve(); }

}  // namespace

// Builds the Python class on the first call and returns the same handle afterwards. If the lambda
// throws, the static stays unset and the next call tries again. The lambda must not call
// zero_curve_type itself while it runs, as that would re-enter the initialisation of the static;
// the bound functions may, since they run later.
nb::handle zero_curve_type() {
    static nb::handle type = [] {
        nb::class_<PyZeroRateTermStructure> c(
            registry::scope(), "ZeroRateTermStructure",
            "ZeroRateTermStructure(reference_date, dates, rates, day_counter=None, compounding=None, frequency=None, "
            "interpolator=None, enable_extrapolation=False)\n--\n\nA zero-rate curve with dated pillars.",
            nb::is_final());
        c.def(nb::new_([](nb::handle reference_date, nb::handle dates, nb::handle rates, nb::handle day_counter,
                          nb::handle compounding, nb::handle frequency, nb::handle interpolator,
                          nb::handle enable_extrapolation) {
                  // The order of these steps decides which error is seen when several arguments
                  // are bad: first a dates argument that is no sequence, then the rates, the
                  // extrapolation flag, the reference date, the single dates and last the optional
                  // settings.
                  const auto date_items = sequence_items(dates, "sequence of dates", "dates");
                  std::vector<double> values = float_list(rates);
                  const bool extrapolate = flag(enable_extrapolation);
                  const Date ref = conversion::extract_date(reference_date);
                  std::vector<Date> pillars;
                  for_each_item(date_items, [&](nb::handle d) { pillars.push_back(conversion::extract_date(d)); });
                  const Settings s = settings(day_counter, compounding, frequency, interpolator);
                  // Input the engine refuses comes back from new_ as an error that unwrap raises,
                  // so no Python object is made from it. Both vectors are moved and are empty
                  // shells afterwards.
                  return PyZeroRateTermStructure{errors::unwrap(ZeroCurve::new_(
                      ref, std::move(pillars), std::move(values), s.definition, s.interpolator, extrapolate))};
              }),
              nb::arg("reference_date"), nb::arg("dates"), nb::arg("rates"), nb::arg("day_counter").none() = nb::none(),
              nb::arg("compounding").none() = nb::none(), nb::arg("frequency").none() = nb::none(),
              nb::arg("interpolator").none() = nb::none(), nb::arg("enable_extrapolation") = nb::bool_(false));
        def_curve_members(c, &dated);
        c.def_static(
            "from_dict",
            [](nb::handle obj) { return PyZeroRateTermStructure{conversion::from_py<ZeroCurve>(obj, "zero-rate curve")}; },
            nb::arg("obj"), "Builds the curve from its dict form.");
        nb::handle t = registry::finish(c, registry::Construction::New);
        // Lets the conversion layer read a ZeroCurve straight from an instance. The lambda returns
        // by value, so the reader gets a copy and the Python object keeps its own curve.
        conversion::bind_class<ZeroCurve>(
            t, [](nb::handle o) { return nb::cast<const PyZeroRateTermStructure&>(o).curve; },
            conversion::Normal::AsDict);
        return t;
    }();
    return type;
}

// Built once, in the same way as the dated class, but from tenors. The instance holds the engine's
// tenor curve, which supplies both the tenors and the dated curve behind the shared members.
nb::handle tenor_zero_curve_type() {
    static nb::handle type = [] {
        nb::class_<PyTenorBasedZeroRateTermStructure> c(
            registry::scope(), "TenorBasedZeroRateTermStructure",
            "TenorBasedZeroRateTermStructure(reference_date, tenors, rates, day_counter=None, compounding=None, "
            "frequency=None, interpolator=None, enable_extrapolation=False)\n--\n\nA zero-rate curve with tenor "
            "pillars.",
            nb::is_final());
        c.def(nb::new_([](nb::handle reference_date, nb::handle tenors, nb::handle rates, nb::handle day_counter,
                          nb::handle compounding, nb::handle frequency, nb::handle interpolator,
                          nb::handle enable_extrapolation) {
                  const auto tenor_items = sequence_items(tenors, "sequence of periods", "tenors");
                  std::vector<double> values = float_list(rates);
                  const bool extrapolate = flag(enable_extrapolation);
                  const Date ref = conversion::extract_date(reference_date);
                  std::vector<time::period::Period> periods;
                  for_each_item(tenor_items, [&](nb::handle p) { periods.push_back(conversion::extract_period(p)); });
                  const Settings s = settings(day_counter, compounding, frequency, interpolator);
                  return PyTenorBasedZeroRateTermStructure{errors::unwrap(TenorBasedZeroRateTermStructure::new_(
                      ref, std::move(periods), std::move(values), s.definition, s.interpolator, extrapolate))};
              }),
              nb::arg("reference_date"), nb::arg("tenors"), nb::arg("rates"), nb::arg("day_counter").none() = nb::none(),
              nb::arg("compounding").none() = nb::none(), nb::arg("frequency").none() = nb::none(),
              nb::arg("interpolator").none() = nb::none(), nb::arg("enable_extrapolation") = nb::bool_(false));
        // Through tenor_dated, members such as dates and zero_rate work on the dated curve, so
        // Python code can use either class for them.
        def_curve_members(c, &tenor_dated);
        c.def_prop_ro(
            "tenors",
            [](const PyTenorBasedZeroRateTermStructure& s) {
                nb::list out;
                for (const auto& p : s.curve.tenors()) out.append(pytime::period_object(p));
                return out;
            },
            "Pillar tenors, in the order given.");
        nb::handle t = registry::finish(c, registry::Construction::New);
        // Inside dict inputs it stands for its dated curve.
        conversion::add_normalizer(t, [](nb::handle o) {
            // Gives the same dict as to_dict, made anew for each use, so the tenors are not part
            // of it.
            return conversion::to_py(nb::cast<const PyTenorBasedZeroRateTermStructure&>(o).curve.curve());
        });
        return t;
    }();
    return type;
}

// Tests for the two classes first and treats everything else as a dict form, whose reader raises
// for what it cannot read. Asking for the types also builds the classes if this is their first
// use. The result is a copy, so it does not depend on the Python object's lifetime.
ZeroCurve extract_zero_curve(nb::handle obj) {
    if (nb::isinstance(obj, zero_curve_type())) return nb::cast<const PyZeroRateTermStructure&>(obj).curve;
    if (nb::isinstance(obj, tenor_zero_curve_type()))
        return nb::cast<const PyTenorBasedZeroRateTermStructure&>(obj).curve.curve();
    return conversion::from_py<ZeroCurve>(obj, "zero-rate curve");
}

MARIVEL_REGISTER_CLASS(ZeroRateTermStructure, zero_curve_type);
MARIVEL_REGISTER_CLASS(TenorBasedZeroRateTermStructure, tenor_zero_curve_type);

}  // namespace marivel::python::market::curves
