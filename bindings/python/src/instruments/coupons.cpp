// InterestRate, FixedRateCoupon, FloatingRateCoupon and OptionEmbeddedCoupon, and the coupon definitions
// (reading coupons from objects or tagged dicts, writing their tagged dicts). The objects are immutable and
// not bound to a thread.
#include "instruments/coupons.hpp"

#include <nanobind/stl/string.h>

#include <cmath>
#include <optional>
#include <tuple>

#include "common/conversion.hpp"
#include "common/dictaccess.hpp"
#include "common/enums.hpp"
#include "common/errors.hpp"
#include "common/representation.hpp"
#include "instruments/payoffs.hpp"
#include "instruments/termargs.hpp"
#include "lib/registry.hpp"
#include "time/daycounter.hpp"

namespace marivel::python::coupons {

namespace errors = common::errors;
namespace conversion = common::conversion;
namespace enums = common::enums;
namespace registry = lib::registry;
namespace ser = utils::serialization;
using marivel::instruments::cashflows::cashflowtype::CashflowKind;
using marivel::rates::interestrate::RateDefinition;
using marivel::time::date::Date;
using marivel::time::daycounter::DayCounter;

namespace {

// Shares the payoffs text, so a non-finite number is refused in the same words here and there.
constexpr const char* kNotFinite = payoffs::kNotFinite;

// Refuses NaN and both infinities, and otherwise returns its argument, so the check can be wrapped
// around a value where it is used.
double finite_or_raise(double x) {
    if (!std::isfinite(x)) errors::raise(errors::invalid_value(kNotFinite));
    return x;
}

// Stands in for all three dates of a template. Because start and end are then the same day, which
// coupon_dates refuses for given dates, start == end marks a template and put_dates can test for
// it.
Date template_date() { return Date::ymd(1970, 1, 1); }

// The dates of one coupon in the order coupon_dates fills them: either three checked dates or the
// placeholder three times.
struct CouponDates {
    Date start, end, payment;
};

// Notional first, then all three dates or none; dated coupons need start < end <= payment.
CouponDates coupon_dates(nb::handle start, nb::handle end, nb::handle payment, double notional) {
    // Written as a negated conjunction, so NaN, infinity, zero and negative amounts all end here.
    // Templates need a valid notional too, as this runs before the dates are looked at.
    if (!(std::isfinite(notional) && notional > 0.0))
        errors::raise(errors::invalid_value("Coupon notional must be positive and finite"));
    const bool has_start = !start.is_none();
    // Start sets the pattern and the other two must match it. With start given and end None, true
    // != false raises; with only payment given, false != true raises.
    if (has_start != !end.is_none() || has_start != !payment.is_none())
        errors::raise(errors::invalid_value("Supply all three coupon dates, or omit them for a schedule template"));
    if (!has_start) return {template_date(), template_date(), template_date()};
    CouponDates d{conversion::extract_date(start), conversion::extract_date(end), conversion::extract_date(payment)};
    // An accrual from 1 January to 1 April may be paid on 1 April, since only a payment before the
    // end is refused. An accrual that starts and ends on the same day is refused, which keeps that
    // case free for templates.
    if (!(d.start < d.end) || d.payment < d.end)
        errors::raise(errors::invalid_value("Coupon dates require start < end <= payment"));
    return d;
}

// Applies the conventions a bare number gets and does not look at the number itself; make_fixed
// and the InterestRate constructor check that it is finite.
Rate default_rate(double r) {
    return Rate{r, RateDefinition{DayCounter::Actual360, marivel::rates::compounding::Compounding::Simple,
                                  marivel::time::enums::Frequency::Annual}};
}

// An InterestRate object, a number (Actual360, Simple, Annual) or the rate's dict form.
Rate rate_from_py(nb::handle obj) {
    // The cheapest forms come first: a copy of the rate inside an InterestRate, then a plain
    // number. A dict is converted outside the try block, so its errors reach the caller as the
    // reader raised them, without the advice added below for other objects.
    if (nb::isinstance<PyInterestRate>(obj)) return nb::cast<const PyInterestRate&>(obj).rate;
    if (auto x = termargs::as_float(obj)) return default_rate(*x);
    if (PyDict_Check(obj.ptr())) return conversion::from_py<Rate>(obj, "interest rate");
    try {
        return conversion::from_py<Rate>(obj, "interest rate");
    } catch (nb::python_error& e) {
        // Only errors that is_exception accepts are reworded; others pass through untouched.
        if (!errors::is_exception(e.value())) throw;
        // A text such as '3%' is the commonest slip: say what a rate is, around the reader's own refusal.
        const std::string text = conversion::shown(obj, 40);
        errors::raise(errors::support("_prefixed")(
            e.value(),
            errors::text(format("rate {} is no rate: a rate is a number, 0.03 for 3%, an InterestRate(0.03, ...) or "
                                "its dict form {{\"rate\": 0.03, \"rate_definition\": {{\"compounding\": "
                                "\"Simple\", \"day_counter\": \"Actual360\", \"frequency\": \"Annual\"}}}}",
                                text))));
    }
}

nb::object day_counter_object(DayCounter dc) { return termargs::enum_object<enums::DayCounter>(dc); }
nb::object opt_float(const std::optional<double>& x) { return x ? nb::object(nb::float_(*x)) : nb::none(); }

// Takes the value to free it from its leaves up once converted.
nb::object dict_of(nlohmann::json j) {
    // Declared before the conversion, so the value is also taken apart when the failure below
    // raises. The conversion reports failure as a null pointer, and on success it gives a new
    // reference that steal takes over without counting it again.
    const ser::Dismantled<nlohmann::json> j_freed(j);
    PyObject* out = conversion::json_to_py(j);
    if (!out) conversion::raise_dict_conversion_failure();
    return nb::steal(out);
}

// Turns the serializer's error result into a Python exception, so callers can use the value at
// once. The result is moved out, which avoids a deep copy of the JSON tree.
template <class T>
nlohmann::json json_of(const T& value) {
    auto j = ser::to_dict_json(value);
    if (!j) errors::raise(conversion::mv_err(j.error()));
    return std::move(*j);
}

// A non-finite number stays the float it is in the dict form, so from_dict reads it back.
nlohmann::json number(double x) { return nlohmann::json(x); }
// An empty optional is written as null and its key is kept. On reading back it arrives as None,
// which is also the default of the constructor's fixing argument.
nlohmann::json number(const std::optional<double>& x) { return x ? number(*x) : nlohmann::json(nullptr); }

void put_dates(nlohmann::json& terms, Date start, Date end, Date payment) {
    // A template (start equal to end) carries no dates, so its dict reads back to a template.
    if (start == end) return;
    // These keys have to equal the constructors' argument names, because definition_from_py passes
    // the terms dict on as keyword arguments. A key spelled differently would be refused on
    // reading back.
    terms["accrual_start_date"] = start.to_string();
    terms["accrual_end_date"] = end.to_string();
    terms["payment_date"] = payment.to_string();
}

// ---- InterestRate ----------------------------------------------------------------------------------------

nb::handle register_interest_rate() {
    // The class is built in steps: constructor, properties, methods and dict access first, then
    // finish, which gives the type handle that the converter registration needs.
    nb::class_<PyInterestRate> c(registry::scope(), "InterestRate",
                                 "InterestRate(rate, day_counter=None, compounding=None, frequency=None)\n--\n\n"
                                 "An annual interest rate with the native day-count and compounding conventions.",
                                 nb::is_final());
    c.def(nb::new_([](nb::handle rate, nb::handle day_counter, nb::handle compounding, nb::handle frequency) {
              // Begins with the full default conventions and replaces just those that are given.
              // InterestRate(0.03) stays Actual360, Simple and Annual; adding a compounding
              // changes that one part and leaves the other two.
              Rate r = default_rate(finite_or_raise(termargs::float_arg(rate, "rate")));
              if (!compounding.is_none()) r.rate_definition.compounding = conversion::extract_compounding(compounding);
              if (!frequency.is_none()) r.rate_definition.frequency = conversion::extract_frequency(frequency);
              if (!day_counter.is_none()) r.rate_definition.day_counter = conversion::extract_day_counter(day_counter);
              return PyInterestRate{r};
          }),
          nb::arg("rate").none(), nb::arg("day_counter").none() = nb::none(),
          nb::arg("compounding").none() = nb::none(), nb::arg("frequency").none() = nb::none());
    c.def_prop_ro("rate", [](const PyInterestRate& s) { return s.rate.rate; });
    c.def_prop_ro("day_counter", [](const PyInterestRate& s) { return day_counter_object(s.rate.rate_definition.day_counter); });
    c.def_prop_ro("compounding", [](const PyInterestRate& s) {
        return termargs::enum_object<enums::Compounding>(s.rate.rate_definition.compounding);
    });
    c.def_prop_ro("frequency", [](const PyInterestRate& s) {
        return termargs::enum_object<enums::Frequency>(s.rate.rate_definition.frequency);
    });
    c.def("compound_factor", [](const PyInterestRate& s, nb::handle start, nb::handle end) {
        const Date a = conversion::extract_date(start);
        const Date b = conversion::extract_date(end);
        // Both dates are converted before the engine is called, so a bad date raises first. An
        // error result from the engine becomes a Python exception in unwrap.
        return errors::unwrap(marivel::rates::interestrate::positive_compound_factor(s.rate, a, b));
    }, nb::arg("start").none(), nb::arg("end").none(), "Growth factor between two dates.");
    c.def("discount_factor", [](const PyInterestRate& s, nb::handle start, nb::handle end) {
        const Date a = conversion::extract_date(start);
        const Date b = conversion::extract_date(end);
        // One over a finite positive factor whose inverse is one too.
        return errors::unwrap(marivel::rates::interestrate::finite_discount_factor(s.rate, a, b));
    }, nb::arg("start").none(), nb::arg("end").none(), "One over the compound factor between two dates.");
    c.def("to_dict", [](const PyInterestRate& s) { return common::representation::to_dict(s.rate); },
          "Returns the native interest-rate value and rate definition.");
    // The dict form refuses the rate the constructor refuses.
    c.def_static("from_dict", [](nb::handle obj) {
        Rate r = conversion::from_py<Rate>(obj, "interest rate");
        finite_or_raise(r.rate);
        return PyInterestRate{r};
    },
                 nb::arg("obj").none(), "Restores the native interest-rate dictionary.");
    common::dictaccess::define(c);
    nb::handle type = registry::finish(c, registry::Construction::New);
    // Gives the conversion layer the way from an InterestRate object to the Rate it holds. It
    // needs the finished type, so it comes after finish.
    conversion::bind_class<Rate>(type, [](nb::handle o) { return nb::cast<const PyInterestRate&>(o).rate; },
                                 conversion::Normal::AsDict);
    return type;
}

// ---- the coupon classes -------------------------------------------------------------------------------

// Field access that differs between the engine coupons (the floating coupon keeps its fields private).
double coupon_notional(const FixedCoupon& c) { return c.notional; }
double coupon_notional(const FloatingCoupon& c) { return c.notional(); }
double coupon_notional(const OptionCoupon& c) { return c.notional; }
Date start_of(const FixedCoupon& c) { return c.accrual_start_date; }
Date start_of(const FloatingCoupon& c) { return c.accrual_start_date(); }
Date start_of(const OptionCoupon& c) { return c.accrual_start_date; }
Date end_of(const FixedCoupon& c) { return c.accrual_end_date; }
Date end_of(const FloatingCoupon& c) { return c.accrual_end_date(); }
Date end_of(const OptionCoupon& c) { return c.accrual_end_date; }
Date payment_of(const FixedCoupon& c) { return c.payment_date; }
Date payment_of(const FloatingCoupon& c) { return c.payment_date(); }
Date payment_of(const OptionCoupon& c) { return c.payment_date; }

constexpr const char* kFromDictDoc = "Loads a tagged coupon dict returned by to_dict().";

// Works for each wrapper whose coupon member has the overloads above, so the three classes share
// one set of names and behaviour. There is no template check in the date getters: they pass on the
// 1 January 1970 placeholder, while to_dict leaves the dates out.
template <class Py>
void common_members(nb::class_<Py>& c) {
    c.def_prop_ro("notional", [](const Py& s) { return coupon_notional(s.coupon); });
    c.def_prop_ro("accrual_start_date", [](const Py& s) { return termargs::date_object(start_of(s.coupon)); });
    c.def_prop_ro("accrual_end_date", [](const Py& s) { return termargs::date_object(end_of(s.coupon)); });
    c.def_prop_ro("payment_date", [](const Py& s) { return termargs::date_object(payment_of(s.coupon)); });
    // The engine returns a value or an error, and unwrap raises the error when the coupon has no
    // amount to give.
    c.def("amount", [](const Py& s) { return errors::unwrap(s.coupon.amount()); }, "The coupon amount.");
    // Writes through the same tagged_dict that the list writer uses, on a temporary Definition
    // made from the coupon, so the single and the list form cannot drift apart.
    c.def("to_dict", [](const Py& s) { return dict_of(tagged_dict(Definition(s.coupon))); },
          "Returns the tagged coupon dict.");
    common::dictaccess::define(c);
}


// Reads the whole coupon first and compares its kind afterwards. What counts is the kind that
// results, not the tag: a FloatingRateCoupon dict with a cap becomes an option-embedded coupon, so
// FloatingRateCoupon.from_dict refuses it and OptionEmbeddedCoupon.from_dict takes it.
template <class Py>
nb::object from_dict_of_kind(nb::handle obj, CashflowKind kind, const char* expected) {
    Definition d = definition_from_py(obj);
    if (d.kind() != kind) termargs::raise_type_error(expected);
    return to_python(d);
}

// The order of the steps decides which error a caller with several bad arguments sees: notional
// type, then the rate, then the notional's range, then the dates. The finite check is needed here
// because rate_from_py lets a NaN or infinite rate through.
FixedCoupon make_fixed(nb::handle rate, nb::handle notional, nb::handle start, nb::handle end, nb::handle payment) {
    const double n = termargs::float_arg(notional, "notional");
    Rate r = rate_from_py(rate);
    finite_or_raise(r.rate);
    CouponDates d = coupon_dates(start, end, payment, n);
    return FixedCoupon(std::move(r), n, d.start, d.end, d.payment);
}

// Python arguments are turned into C++ values before the engine coupon is made, so a failed
// conversion leaves no half-built coupon. All numbers are converted first; the index is read after
// the dates have passed.
FloatingCoupon make_floating(nb::handle index, nb::handle spread, nb::handle day_counter, nb::handle notional,
                             nb::handle start, nb::handle end, nb::handle payment, nb::handle fixing) {
    const double s = termargs::float_arg(spread, "spread");
    const double n = termargs::float_arg(notional, "notional");
    const std::optional<double> f = termargs::optional_float_arg(fixing, "fixing");
    finite_or_raise(s);
    CouponDates d = coupon_dates(start, end, payment, n);
    // The engine coupon takes the index's quoting day counter (Actual360 for non-rate indices).
    FloatingCoupon c(conversion::extract_market_index(index), d.start, d.end, d.payment, n, s);
    // Set after construction because the constructor has already chosen a day counter from the
    // index; None keeps that choice.
    if (!day_counter.is_none()) c.set_day_counter(conversion::extract_day_counter(day_counter));
    // Without a fixing the coupon is left unset, which differs from a fixing of 0.0. A given
    // fixing must be finite.
    if (f) c.set_fixing(finite_or_raise(*f));
    return c;
}

// A coupon whose day count cannot be resolved could be made but neither shown nor written (repr and to_dict
// resolve it): refused where it is made.
void require_day_count(const OptionCoupon& c) {
    // Only success or failure matters here. The resolved value is dropped, and the coupon keeps
    // its own day counter empty if none was given.
    if (c.resolved_day_counter()) return;
    errors::raise(errors::invalid_value(format(
        "OptionEmbeddedCoupon on index {} needs a day_counter: the index is not an interest-rate index, so it has "
        "no day count of its own",
        c.market_index)));
}

// Follows make_floating as far as the dates, then adds the payoff and two checks on the finished
// coupon. Both checks must pass before the coupon can reach Python.
OptionCoupon make_option(nb::handle index, nb::handle payoff, nb::handle spread, nb::handle day_counter,
                         nb::handle notional, nb::handle start, nb::handle end, nb::handle payment, nb::handle fixing) {
    const double s = termargs::float_arg(spread, "spread");
    const double n = termargs::float_arg(notional, "notional");
    const std::optional<double> f = termargs::optional_float_arg(fixing, "fixing");
    finite_or_raise(s);
    CouponDates d = coupon_dates(start, end, payment, n);
    auto idx = conversion::extract_market_index(index);
    auto p = payoffs::extract(payoff);
    // Left empty when no day counter is given, so the coupon resolves one from its index. Filling
    // in a default here would make require_day_count pass for an index that has none.
    std::optional<DayCounter> dc;
    if (!day_counter.is_none()) dc = conversion::extract_day_counter(day_counter);
    OptionCoupon c(std::move(p), std::move(idx), n, s, d.start, d.end, d.payment, dc);
    // Validation belongs to Definition, so a temporary one is built around a copy of the coupon; c
    // itself is not changed by it. The fixing is set later and is therefore not part of what is
    // validated.
    errors::unwrap(Definition(c).validate_coupon());
    require_day_count(c);
    if (f) c.fixing = finite_or_raise(*f);
    return c;
}

nb::handle register_fixed() {
    nb::class_<PyFixedRateCoupon> c(
        registry::scope(), "FixedRateCoupon",
        "FixedRateCoupon(rate, notional=1.0, accrual_start_date=None, accrual_end_date=None, payment_date=None)\n--\n\n"
        "Native fixed-rate coupon. Omit dates for a schedule-builder template.",
        nb::is_final());
    // Built through __new__, so the object is complete as soon as it exists and there is no
    // separate __init__ step to call again. Each argument allows None at the binding level, which
    // leaves the refusal and its wording to make_fixed and its helpers.
    c.def(nb::new_([](nb::handle rate, nb::handle notional, nb::handle start, nb::handle end, nb::handle payment) {
              return PyFixedRateCoupon{make_fixed(rate, notional, start, end, payment)};
          }),
          nb::arg("rate").none(), nb::arg("notional").none() = 1.0, nb::arg("accrual_start_date").none() = nb::none(),
          nb::arg("accrual_end_date").none() = nb::none(), nb::arg("payment_date").none() = nb::none());
    // Wraps a copy of the rate in a new InterestRate on each access. The result does not depend on
    // the coupon's lifetime, and two reads give two distinct objects.
    c.def_prop_ro("rate", [](const PyFixedRateCoupon& s) { return nb::cast(PyInterestRate{s.coupon.rate}); });
    common_members(c);
    c.def_static("from_dict", [](nb::handle obj) {
        return from_dict_of_kind<PyFixedRateCoupon>(obj, CashflowKind::FixedRateCoupon, "Expected FixedRateCoupon");
    }, nb::arg("obj").none(), kFromDictDoc);
    return registry::finish(c, registry::Construction::New);
}

nb::handle register_floating() {
    nb::class_<PyFloatingRateCoupon> c(
        registry::scope(), "FloatingRateCoupon",
        "FloatingRateCoupon(index, spread=0.0, day_counter=None, notional=1.0, accrual_start_date=None, "
        "accrual_end_date=None, payment_date=None, fixing=None)\n--\n\n"
        "Native floating coupon paying the index fixing plus spread.",
        nb::is_final());
    // The argument names double as the keys of the dict form, so changing one here also changes
    // which dicts can be read, and tagged_dict must follow.
    c.def(nb::new_([](nb::handle index, nb::handle spread, nb::handle day_counter, nb::handle notional,
                      nb::handle start, nb::handle end, nb::handle payment, nb::handle fixing) {
              return PyFloatingRateCoupon{make_floating(index, spread, day_counter, notional, start, end, payment, fixing)};
          }),
          nb::arg("index").none(), nb::arg("spread").none() = 0.0, nb::arg("day_counter").none() = nb::none(),
          nb::arg("notional").none() = 1.0, nb::arg("accrual_start_date").none() = nb::none(),
          nb::arg("accrual_end_date").none() = nb::none(), nb::arg("payment_date").none() = nb::none(),
          nb::arg("fixing").none() = nb::none());
    c.def_prop_ro("index", [](const PyFloatingRateCoupon& s) { return termargs::index_object(s.coupon.market_index()); });
    c.def_prop_ro("spread", [](const PyFloatingRateCoupon& s) { return s.coupon.spread(); });
    c.def_prop_ro("fixing", [](const PyFloatingRateCoupon& s) { return opt_float(s.coupon.fixing()); });
    // Gives the day counter in force, whether it was passed in or came from the index, so it is
    // never None.
    c.def_prop_ro("day_counter", [](const PyFloatingRateCoupon& s) { return day_counter_object(s.coupon.day_counter()); });
    common_members(c);
    c.def_static("from_dict", [](nb::handle obj) {
        return from_dict_of_kind<PyFloatingRateCoupon>(obj, CashflowKind::FloatingRateCoupon,
                                                       "Expected FloatingRateCoupon");
    }, nb::arg("obj").none(), kFromDictDoc);
    return registry::finish(c, registry::Construction::New);
}

nb::handle register_option() {
    nb::class_<PyOptionEmbeddedCoupon> c(
        registry::scope(), "OptionEmbeddedCoupon",
        "OptionEmbeddedCoupon(index, payoff, spread=0.0, day_counter=None, notional=1.0, accrual_start_date=None, "
        "accrual_end_date=None, payment_date=None, fixing=None)\n--\n\n"
        "Native coupon with a custom payoff expression.",
        nb::is_final());
    // Index and payoff have no default and must be supplied. The rest matches the floating
    // coupon's arguments and defaults, which lets a dict use the same keys for both.
    c.def(nb::new_([](nb::handle index, nb::handle payoff, nb::handle spread, nb::handle day_counter,
                      nb::handle notional, nb::handle start, nb::handle end, nb::handle payment, nb::handle fixing) {
              return PyOptionEmbeddedCoupon{
                  make_option(index, payoff, spread, day_counter, notional, start, end, payment, fixing)};
          }),
          nb::arg("index").none(), nb::arg("payoff").none(), nb::arg("spread").none() = 0.0,
          nb::arg("day_counter").none() = nb::none(), nb::arg("notional").none() = 1.0,
          nb::arg("accrual_start_date").none() = nb::none(), nb::arg("accrual_end_date").none() = nb::none(),
          nb::arg("payment_date").none() = nb::none(), nb::arg("fixing").none() = nb::none());
    c.def_prop_ro("index", [](const PyOptionEmbeddedCoupon& s) { return termargs::index_object(s.coupon.market_index); });
    c.def_prop_ro("payoff", [](const PyOptionEmbeddedCoupon& s) { return payoffs::make(s.coupon.payoff); });
    c.def_prop_ro("spread", [](const PyOptionEmbeddedCoupon& s) { return s.coupon.spread; });
    c.def_prop_ro("fixing", [](const PyOptionEmbeddedCoupon& s) { return opt_float(s.coupon.fixing); });
    // Shows the resolved day counter, which may come from the index. Coupons from make_option and
    // bounded_floating have already passed require_day_count; to_python makes no such check, so an
    // error is still turned into an exception here.
    c.def_prop_ro("day_counter", [](const PyOptionEmbeddedCoupon& s) {
        return day_counter_object(errors::unwrap(s.coupon.resolved_day_counter()));
    });
    common_members(c);
    c.def_static("from_dict", [](nb::handle obj) {
        return from_dict_of_kind<PyOptionEmbeddedCoupon>(obj, CashflowKind::OptionEmbeddedCoupon,
                                                         "Expected OptionEmbeddedCoupon");
    }, nb::arg("obj").none(), kFromDictDoc);
    return registry::finish(c, registry::Construction::New);
}

// ---- reading tagged dicts -----------------------------------------------------------------------------

// The entry of a terms dict, or nullptr.
PyObject* term(nb::handle terms, const char* key) {
    // The reference is borrowed and lives only as long as the dict keeps the entry. A key that
    // holds None gives Py_None, not nullptr, and the callers rely on that difference.
    PyObject* v = PyDict_GetItemString(terms.ptr(), key);
    return v;
}

// A floating coupon with a cap or a floor: an option-embedded coupon paying max(min(fixing + spread, cap),
// floor). The other terms (dates, notional, day counter, fixing) apply with the floating coupon's checks;
// dropping them would silently change accruals.
Definition bounded_floating(nb::handle terms) {
    // Tested up front because the index is converted before the floating constructor runs, and the
    // conversion must not be handed a null handle.
    if (!term(terms, "index")) errors::raise(errors::invalid_value("Missing coupon index"));
    PyObject* spread_obj = term(terms, "spread");
    // A missing spread is 0.0, the same default as in the FloatingRateCoupon constructor.
    const double spread = spread_obj ? termargs::float_arg(spread_obj, "spread") : 0.0;
    auto index = conversion::extract_market_index(term(terms, "index"));
    // An absent key and a key holding None both give an empty bound, so {"cap": None} sets no cap.
    auto bound = [&](const char* key) -> std::optional<double> {
        PyObject* v = term(terms, key);
        return v ? termargs::optional_float_arg(v, key) : std::nullopt;
    };
    const std::optional<double> floor = bound("floor");
    const std::optional<double> cap = bound("cap");
    // The other terms go through the floating coupon's own constructor.
    nb::dict rest;
    // PyDict_Next lends out references and needs the dict to keep its size during the walk.
    // Entries are written to rest, and terms is the reader's own copy, so neither is disturbed.
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(terms.ptr(), &pos, &key, &value)) {
        // Only the two bounds are held back, as the floating constructor has no such arguments.
        // Unknown keys stay in rest on purpose, so the constructor refuses them as it would
        // without a bound.
        if (PyUnicode_Check(key) && (PyUnicode_CompareWithASCIIString(key, "floor") == 0 ||
                                     PyUnicode_CompareWithASCIIString(key, "cap") == 0))
            continue;
        if (PyDict_SetItem(rest.ptr(), key, value) != 0) throw nb::python_error();
    }
    // Both bounds were present but None, so the result is an ordinary floating coupon and not an
    // option with an empty payoff.
    if (!floor && !cap) return definition_from_py(
        errors::owned(PyObject_Call(floating_coupon_type().ptr(), nb::tuple().ptr(), rest.ptr())));
    // Used for its payoff and to check the bounds. With a fixing of 0.05, a spread of 0.01, a cap
    // of 0.055 and a floor of 0.02, min(0.06, 0.055) is 0.055 and max(0.055, 0.02) leaves 0.055.
    Definition bounded = Definition::floating(index, spread, floor, cap);
    errors::unwrap(bounded.validate_coupon());
    // Calls the Python class and not make_floating, so that keyword matching, defaults and checks
    // are the same as for a user's own FloatingRateCoupon call.
    nb::object made = errors::owned(PyObject_Call(floating_coupon_type().ptr(), nb::tuple().ptr(), rest.ptr()));
    // Refers into the Python object, so made has to stay alive until out has been filled.
    const FloatingCoupon& f = nb::cast<const PyFloatingRateCoupon&>(made).coupon;
    const OptionCoupon& t = *bounded.get_if<OptionCoupon>();
    std::optional<DayCounter> dc;
    // The floating coupon always has a day counter, even Actual360 for a non-rate index. Copying
    // it when the caller gave none would hide that case from require_day_count, so dc is set only
    // for a given value.
    if (PyObject* given = term(terms, "day_counter"); given && given != Py_None) dc = f.day_counter();
    // Only the payoff comes from the bounded definition. Notional, spread, dates and index come
    // from the floating coupon, where they have been read and checked.
    OptionCoupon out(t.payoff, f.market_index(), f.notional(), f.spread(), f.accrual_start_date(), f.accrual_end_date(),
                     f.payment_date(), dc);
    out.fixing = f.fixing();
    require_day_count(out);
    return Definition(std::move(out));
}

}  // namespace

// Coupon objects are copied straight out. A dict is checked, turned into keyword arguments for the
// matching class, and the object that this makes goes through the function once more, now ending
// in one of the first three branches. Every dict therefore meets the same checks as a constructor
// call.
Definition definition_from_py(nb::handle obj) {
    if (nb::isinstance<PyFixedRateCoupon>(obj)) return Definition(nb::cast<const PyFixedRateCoupon&>(obj).coupon);
    if (nb::isinstance<PyFloatingRateCoupon>(obj))
        return Definition(nb::cast<const PyFloatingRateCoupon&>(obj).coupon);
    if (nb::isinstance<PyOptionEmbeddedCoupon>(obj))
        return Definition(nb::cast<const PyOptionEmbeddedCoupon&>(obj).coupon);
    // A bare rate is the commonest slip: the coupon it stands for, written out.
    if ((PyFloat_Check(obj.ptr()) || PyLong_Check(obj.ptr())) && !PyBool_Check(obj.ptr())) {
        // An int too large for a double returns -1.0 with an error set. The number serves only the
        // message, so that error is cleared before the coupon error is raised.
        const double x = PyFloat_AsDouble(obj.ptr());
        if (x == -1.0 && PyErr_Occurred()) errors::discard_error();
        const std::string v = utils::fmt::display(x);
        errors::raise(errors::support("_prefixed")(
            errors::invalid_type(obj, "a coupon object or tagged dict"),
            errors::text(format("the number {} alone is no coupon: a coupon is FixedRateCoupon(rate), "
                                "FloatingRateCoupon(index, spread) or its dict form, such as FixedRateCoupon({}) "
                                "for a fixed rate of {}",
                                v, v, v))));
    }
    nb::object d = conversion::expect_dict(obj, "coupon (expected a coupon object or tagged dict; use a flat coupon list)");
    // The single key names the kind. An empty dict names none and two keys would be ambiguous, so
    // both are refused.
    if (PyDict_GET_SIZE(d.ptr()) != 1) termargs::raise_value_error("A coupon dict requires exactly one cashflow kind");
    PyObject *key, *terms;
    Py_ssize_t pos = 0;
    PyDict_Next(d.ptr(), &pos, &key, &terms);
    // PyDict_Next gives borrowed references. Own references keep key and terms alive if Python
    // code run later changes the caller's dict.
    nb::object key_ref = nb::borrow(key), terms_ref = nb::borrow(terms);
    if (!PyUnicode_Check(key)) errors::raise(errors::invalid_type(key_ref, "str", "coupon kind"));
    const std::string kind = conversion::text_arg(key_ref);
    // Checks only that the terms are a dict, and adds the coupon kind to the error so the message
    // tells which part was wrong.
    try {
        conversion::expect_dict(terms_ref, kind + " coupon terms");
    } catch (nb::python_error& e) {
        errors::raise(errors::context(e.value(), std::nullopt, kind));
    }
    // A copy the reader alone holds: reading a term (a number's __float__) may run code that changes the
    // caller's dict.
    terms_ref = errors::owned(PyDict_Copy(terms_ref.ptr()));
    // The short tags Floating and Fixed are accepted for reading only; tagged_dict writes the long
    // names.
    const bool floating = kind == "FloatingRateCoupon" || kind == "Floating";
    // Tests for the presence of the key, not for a value, because even a None bound must be taken
    // out before the floating constructor sees the terms.
    if (floating && (term(terms_ref, "floor") || term(terms_ref, "cap"))) return bounded_floating(terms_ref);
    nb::handle type;
    if (kind == "FixedRateCoupon" || kind == "Fixed") type = fixed_coupon_type();
    else if (floating) type = floating_coupon_type();
    else if (kind == "OptionEmbeddedCoupon") type = option_coupon_type();
    else termargs::raise_value_error(format("Unsupported coupon cashflow kind '{}'", kind));
    // The terms become keyword arguments, so a missing or unknown key fails as it would in a
    // direct call, and omitted terms get the constructor's defaults.
    nb::object made = errors::owned(PyObject_Call(type.ptr(), nb::tuple().ptr(), terms_ref.ptr()));
    return definition_from_py(made);
}

// Converts the items in order and stops at the first bad one, so the caller gets either the full
// list or an exception. An empty sequence gives an empty vector.
std::vector<Definition> definition_list_from_py(nb::handle obj, std::string_view label) {
    // A coupon object reads as a sequence (its dict access has __getitem__), and would be walked as one.
    const bool one_coupon = nb::isinstance<PyFixedRateCoupon>(obj) || nb::isinstance<PyFloatingRateCoupon>(obj) ||
                            nb::isinstance<PyOptionEmbeddedCoupon>(obj);
    // Text is a sequence of characters and a dict is one tagged coupon at best, so both are
    // refused here as a whole, before an item-by-item error could mislead.
    if (one_coupon || PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr()) || PyDict_Check(obj.ptr())) {
        nb::object e =
            conversion::at_path(label, errors::invalid_type(obj, "a flat sequence of coupon objects or tagged dicts"));
        if (one_coupon) {
            const char* kind = nb::isinstance<PyFixedRateCoupon>(obj)      ? "FixedRateCoupon"
                               : nb::isinstance<PyFloatingRateCoupon>(obj) ? "FloatingRateCoupon"
                                                                           : "OptionEmbeddedCoupon";
            e = errors::support("_prefixed")(
                e, errors::text(format("coupons takes a list of coupons, such as [FixedRateCoupon(0.05)]; one {} goes "
                                       "in a list too: [{}(...)]",
                                       kind, kind)));
        }
        errors::raise(e);
    }
    // The PySequence_Fast macros below do no type checks and need a list or tuple. They also
    // return borrowed items, which seq keeps alive during the loop.
    nb::object seq = conversion::sequence_snapshot(obj, "coupons");
    if (!seq) throw nb::python_error();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    std::vector<Definition> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        try {
            out.push_back(definition_from_py(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
        } catch (nb::python_error& e) {
            // Adds the position to the error: with the label coupons, a failure in the third item
            // is reported at coupons[2].
            errors::raise(conversion::at_path(format("{}[{}]", label, i), e.value()));
        }
    }
    return out;
}

// Builds an object with one member, the kind, whose value holds the terms. The keys are those the
// constructors take, so definition_from_py can read the result back.
nlohmann::json tagged_dict(const Definition& definition) {
    // Each member added before its value is made, the values freed from the leaves up should the call fail: a JSON
    // value's destructor allocates.
    nlohmann::json terms = nlohmann::json::object();
    // Declared after terms and so destroyed before it, which means the tree is already taken apart
    // when the destructor of terms runs.
    const ser::Dismantled<nlohmann::json> terms_freed(terms);
    const char* kind = nullptr;
    if (const auto* c = definition.get_if<FixedCoupon>()) {
        kind = "FixedRateCoupon";
        terms["notional"] = number(c->notional);
        ser::set_member(terms, "rate", [&] { return json_of(c->rate); });
        put_dates(terms, c->accrual_start_date, c->accrual_end_date, c->payment_date);
    } else if (const auto* c = definition.get_if<FloatingCoupon>()) {
        kind = "FloatingRateCoupon";
        // Writes the day counter in force even if it came from the index, so the dict states it
        // outright and reads back to the same one.
        ser::set_member(terms, "day_counter", [&] { return json_of(c->day_counter()); });
        terms["fixing"] = number(c->fixing());
        ser::set_member(terms, "index", [&] { return json_of(c->market_index()); });
        terms["notional"] = number(c->notional());
        terms["spread"] = number(c->spread());
        put_dates(terms, c->accrual_start_date(), c->accrual_end_date(), c->payment_date());
    } else if (const auto* c = definition.get_if<OptionCoupon>()) {
        kind = "OptionEmbeddedCoupon";
        // A coupon that left its day counter open is written with the resolved one. If none can be
        // resolved, unwrap raises and no dict is produced.
        ser::set_member(terms, "day_counter", [&] { return json_of(errors::unwrap(c->resolved_day_counter())); });
        terms["fixing"] = number(c->fixing);
        ser::set_member(terms, "index", [&] { return json_of(c->market_index); });
        terms["notional"] = number(c->notional);
        // A cap or floor survives only inside the payoff. A bounded floating coupon is therefore
        // written as OptionEmbeddedCoupon, without cap or floor keys, and reads back through that
        // class.
        ser::set_member(terms, "payoff", [&] { return json_of(c->payoff); });
        terms["spread"] = number(c->spread);
        put_dates(terms, c->accrual_start_date, c->accrual_end_date, c->payment_date);
    } else {
        errors::raise(errors::invalid_value("Expected a native coupon cashflow"));
    }
    nlohmann::json out = nlohmann::json::object();
    // Acts only on an exception, unlike the guard on terms, because on success out is the return
    // value and must stay whole.
    const ser::DismantledOnThrow<nlohmann::json> out_freed(out);
    // The terms are moved and not copied; the guard on terms then finds just the moved-from value.
    ser::set_member(out, kind, [&] { return std::move(terms); });
    return out;
}

nlohmann::json tagged_dict_list(const std::vector<Definition>& definitions) {
    nlohmann::json out = nlohmann::json::array();
    const ser::DismantledOnThrow<nlohmann::json> out_freed(out);
    // The JSON type has no reserve of its own, so the underlying array is reached by reference.
    // Reserving first avoids regrowth while the coupons are added.
    out.get_ref<nlohmann::json::array_t&>().reserve(definitions.size());
    for (const auto& d : definitions) out.push_back(tagged_dict(d));
    return out;
}

// The reverse of the object branches in definition_from_py: copies the engine coupon into a new
// Python object. The constructor checks are not run again, so the definition is taken as it is.
nb::object to_python(const Definition& definition) {
    if (const auto* c = definition.get_if<FixedCoupon>()) return nb::cast(PyFixedRateCoupon{*c});
    if (const auto* c = definition.get_if<FloatingCoupon>()) return nb::cast(PyFloatingRateCoupon{*c});
    if (const auto* c = definition.get_if<OptionCoupon>()) return nb::cast(PyOptionEmbeddedCoupon{*c});
    errors::raise(errors::invalid_value("Expected a contractual coupon"));
}

// The function-local static makes registration run on the first call and once only, even with
// several threads. If registration throws, the static stays unset and the next call tries again.
nb::handle interest_rate_type() {
    static nb::handle type = register_interest_rate();
    return type;
}
nb::handle fixed_coupon_type() {
    static nb::handle type = register_fixed();
    return type;
}
// The dict reader calls this to build coupons, so the class comes into being on first need and
// does not depend on the order of registration.
nb::handle floating_coupon_type() {
    static nb::handle type = register_floating();
    return type;
}
nb::handle option_coupon_type() {
    static nb::handle type = register_option();
    return type;
}

// Names the same accessor functions that the readers call, so a class already created by an
// earlier call is reused and not registered twice.
MARIVEL_REGISTER_CLASS(InterestRate, interest_rate_type);
MARIVEL_REGISTER_CLASS(FixedRateCoupon, fixed_coupon_type);
MARIVEL_REGISTER_CLASS(FloatingRateCoupon, floating_coupon_type);
MARIVEL_REGISTER_CLASS(OptionEmbeddedCoupon, option_coupon_type);

}  // namespace marivel::python::coupons
