// SteppedCouponBond and CallScheduleEntry: the product class, its bridge and its row of the evaluation
// dispatch (a lattice or Fourier bond pricer chosen by the context's pricer configuration).
#include "instruments/steppedcouponbond.hpp"
#include "common/namedargs.hpp"

#include <nanobind/stl/string.h>

#include <memory>

#include "common/interrupt.hpp"
#include "core/pricerconfiguration.hpp"
#include "instruments/fixedincome/makesteppedcouponbond.hpp"
#include "instruments/products.hpp"
#include "instruments/termargs.hpp"
#include "pricers/fixedincome/bondevaluation.hpp"
#include "pricing/dispatch.hpp"
#include "utils/format.hpp"

namespace marivel::python::products::steppedcouponbond {

namespace errors = common::errors;
namespace conversion = common::conversion;
namespace registry = lib::registry;
namespace ser = utils::serialization;
using ::marivel::ad::dual::Dual;
using ::marivel::instruments::fixedincome::steppedcouponbond::SteppedCouponBondTrade;
using Terms = SteppedCouponBondTerms;

namespace {

// The type named as given is that of the object passed as `got`. Callers pass the whole argument,
// so a list with one bad item is reported as a list, not by the item's type.
[[noreturn]] void sequence_error(const char* name, const char* expected, nb::handle got) {
    termargs::raise_type_error(format("argument '{}': expected {}, got {}", name, expected,
                                      conversion::given_type_name(got.ptr())));
}

// The items of a sequence argument, held by the reader; a text, a mapping or any other object is refused
// naming `name`.
nb::object sequence_arg(nb::handle obj, const char* name, const char* expected) {
    // Text and bytes pass PySequence_Check, so they need refusing by hand: a str "100" would
    // otherwise be read as the three items "1", "0" and "0".
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || PyDict_Check(obj.ptr()) ||
        !PySequence_Check(obj.ptr()))
        sequence_error(name, expected, obj);
    // An object can pass PySequence_Check merely by having `__getitem__` and still fail when its
    // items are read. The Python error left by that failure is dropped, so the caller sees the
    // same TypeError as for any other wrong type.
    nb::object seq = conversion::sequence_snapshot(obj, name);
    if (!seq) {
        errors::discard_error();
        sequence_error(name, expected, obj);
    }
    // The returned object owns the items. float_list takes borrowed references out of it, so it
    // has to stay alive for as long as they are in use.
    return seq;
}

// Converts all items or raises; no partial list is returned. An empty sequence gives an empty
// vector, which make_terms refuses afterwards with its own message.
std::vector<double> float_list(nb::handle obj, const char* name) {
    nb::object seq = sequence_arg(obj, name, "sequence of float");
    std::vector<double> out;
    // The PySequence_Fast macros do not check their argument: they need the list or tuple that the
    // snapshot supplies, and must not be pointed at the caller's raw object.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto x = termargs::as_float(PySequence_Fast_GET_ITEM(seq.ptr(), i));
        // Passes `obj` rather than the item, so the error is about the argument as a whole and
        // does not say which position failed.
        if (!x) sequence_error(name, "sequence of float", obj);
        out.push_back(*x);
    }
    return out;
}

// ---- CallScheduleEntry --------------------------------------------------------------------------------

CallEntry make_entry(nb::handle date, nb::handle strike, nb::handle start_date, nb::handle end_date) {
    // The strike is read before the dates are looked at, so with a bad strike and a missing date
    // the strike is what gets reported.
    const double k = products::required_float(strike, "strike");
    // Exactly one of `date` and `start_date` must be given. `end_date` is independent of that
    // choice: date=2027-01-29 with end_date=2027-03-31 makes the same window as
    // start_date=2027-01-29 with that end.
    if (!date.is_none() && !start_date.is_none()) termargs::raise_value_error("specify date or start_date, not both");
    if (date.is_none() && start_date.is_none()) termargs::raise_value_error("date or start_date is required");
    CallEntry e;
    // `date` is only another spelling of the start: the entry stores no separate call date, and
    // which argument was used cannot be told afterwards.
    e.start_date = conversion::extract_date(date.is_none() ? start_date : date);
    if (!end_date.is_none()) e.end_date = conversion::extract_date(end_date, "end_date");
    e.strike = k;
    // Validation needs the complete entry, so it comes after the last field is set; a refusal is
    // raised as a Python exception and no object is made.
    errors::unwrap(e.validate());
    return e;
}

// Creates the Python class and must run once per process; call_entry_type sees to that with its
// static.
nb::handle register_call_entry() {
    nb::class_<PyCallScheduleEntry> c(registry::scope(), "CallScheduleEntry",
                                      "CallScheduleEntry(date=None, strike=100.0, start_date=None, end_date=None)\n--\n\n"
                                      "One dated issuer call in a callable bond's schedule.");
    // The arguments come in as plain handles that may be None, so make_entry does the conversions
    // and words the errors, instead of nanobind rejecting the call for a signature mismatch.
    c.def(nb::new_([](nb::handle date, nb::handle strike, nb::handle start_date, nb::handle end_date) {
              return PyCallScheduleEntry{make_entry(date, strike, start_date, end_date)};
          }),
          nb::arg("date").none() = nb::none(), nb::arg("strike").none() = 100.0,
          nb::arg("start_date").none() = nb::none(), nb::arg("end_date").none() = nb::none());
    // Unlike the constructor, this needs both dates and a strike, with no defaults. The positional
    // order differs too: the strike is last here but second in the constructor.
    c.def_static("window", [](nb::handle start_date, nb::handle end_date, nb::handle strike) {
        // An end date of None is refused by the date conversion, as any other non-date.
        const double k = products::required_float(strike, "strike");
        CallEntry e;
        e.start_date = conversion::extract_date(start_date, "start_date");
        e.end_date = conversion::extract_date(end_date, "end_date");
        e.strike = k;
        errors::unwrap(e.validate());
        return PyCallScheduleEntry{e};
    }, nb::arg("start_date").none(), nb::arg("end_date").none(), nb::arg("strike").none(),
                 "Creates an inclusive issuer-call window.");
    // Conversion from the dict and validation are two separate steps; both must succeed before the
    // entry is wrapped.
    c.def_static("from_dict", [](nb::handle obj) {
        CallEntry e = conversion::from_py<CallEntry>(obj, "call schedule entry");
        errors::unwrap(e.validate());
        return PyCallScheduleEntry{e};
    }, nb::arg("obj").none(), "Builds a validated native call entry from a dict.");
    c.def("to_dict", [](const PyCallScheduleEntry& s) { return conversion::to_py(s.entry); },
          "Returns the native JSON-compatible schema.");
    // Both ends count: a window from 2027-01-29 to 2027-03-31 contains each of those dates but not
    // 2027-04-01. The upper bound is effective_end(), so the test also works for an entry made
    // without an end date.
    c.def("contains", [](const PyCallScheduleEntry& s, nb::handle date) {
        const auto d = conversion::extract_date(date, "date");
        return s.entry.start_date <= d && d <= s.entry.effective_end();
    }, nb::arg("date").none(), "Whether a date is inside the inclusive exercise window.");
    // Reads the same field as `start_date`, so for a window it gives the first exercise day only.
    c.def_prop_ro("date", [](const PyCallScheduleEntry& s) { return termargs::date_object(s.entry.start_date); },
                  "Issuer call date.");
    c.def_prop_ro("start_date", [](const PyCallScheduleEntry& s) { return termargs::date_object(s.entry.start_date); },
                  "Inclusive first exercise date.");
    // Gives the effective end, not the stored field, so the property does not reveal whether an
    // end date was passed in.
    c.def_prop_ro("end_date", [](const PyCallScheduleEntry& s) { return termargs::date_object(s.entry.effective_end()); },
                  "Inclusive final exercise date.");
    c.def_prop_ro("strike", [](const PyCallScheduleEntry& s) { return s.entry.strike; },
                  "Call strike per bond units, excluding same-day coupon and amortization.");
    common::dictaccess::define(c);
    nb::handle type = registry::finish(c, registry::Construction::New);
    // Lets the shared conversion code take a CallEntry out of a Python CallScheduleEntry. The
    // lambda returns the entry by value, so the result does not depend on the Python object's
    // lifetime.
    conversion::bind_class<CallEntry>(type, [](nb::handle o) { return nb::cast<const PyCallScheduleEntry&>(o).entry; },
                                      conversion::Normal::AsDict);
    return type;
}

// ---- SteppedCouponBond --------------------------------------------------------------------------------

template <class T>
nlohmann::json json_of(const T& value) {
    // A serialization error becomes a Python exception here, so callers get a plain JSON value and
    // need no error path. The value is moved out only after that check.
    auto j = utils::serialization::to_dict_json(value);
    if (!j) errors::raise(conversion::mv_err(j.error()));
    return std::move(*j);
}

// An absent value is written as null rather than left out, so the dict form has the same keys for
// each bond.
template <class T>
nlohmann::json optional_json(const std::optional<T>& value) {
    return value ? json_of(*value) : nlohmann::json(nullptr);
}

// A non-finite number stays the float it is in the dict form, so from_dict reads it back.
nlohmann::json number(double x) { return nlohmann::json(x); }

// Writes one key per constructor argument, under the same names. A new term therefore needs a line
// here as well as in make_terms, the constructor's argument list and the getters.
nb::object bond_dict(const Terms& t) {
    // Freed from the leaves up however the call ends: a JSON value's destructor allocates.
    nlohmann::json d = nlohmann::json::object();
    // Declared after `d` so that it is destroyed first, while `d` still exists. Swapping the two
    // declarations would leave it working on a dead object.
    const ser::Dismantled<nlohmann::json> d_freed(d);
    ser::set_member(d, "business_day_convention", [&] { return optional_json(t.business_day_convention); });
    ser::set_member(d, "calendar", [&] { return optional_json(t.calendar); });
    ser::set_member(d, "call_schedule", [&] {
        nlohmann::json calls = nlohmann::json::array();
        // This guard acts only on a throw, because on success `calls` is the return value and must
        // reach the caller intact.
        const ser::DismantledOnThrow<nlohmann::json> calls_freed(calls);
        // get_ref throws unless the value already holds an array, so `calls` has to start as
        // json::array() and not as a default null.
        calls.get_ref<nlohmann::json::array_t&>().reserve(t.call_schedule.size());
        for (const auto& e : t.call_schedule) calls.push_back(json_of(e));
        return calls;
    });
    ser::set_member(d, "coupon_day_counter", [&] { return json_of(t.coupon_day_counter); });
    ser::set_member(d, "coupons", [&] { return coupons::tagged_dict_list(t.coupons); });
    ser::set_member(d, "currency", [&] { return json_of(t.currency); });
    ser::set_member(d, "date_generation_rule", [&] { return optional_json(t.date_generation_rule); });
    // Three states are kept apart: true, false and null for not given. Testing the optional and
    // not its content is what stops an explicit false from turning into null.
    d["end_of_month"] = t.end_of_month ? nlohmann::json(*t.end_of_month) : nlohmann::json(nullptr);
    ser::set_member(d, "first_coupon_date", [&] { return optional_json(t.first_coupon_date); });
    d["identifier"] = t.identifier;
    ser::set_member(d, "maturity_date", [&] { return json_of(t.maturity_date); });
    ser::set_member(d, "next_to_last_coupon_date", [&] { return optional_json(t.next_to_last_coupon_date); });
    d["notional"] = number(t.notional);
    ser::set_member(d, "notional_percentages", [&] {
        nlohmann::json percentages = nlohmann::json::array();
        const ser::DismantledOnThrow<nlohmann::json> percentages_freed(percentages);
        percentages.get_ref<nlohmann::json::array_t&>().reserve(t.notional_percentages.size());
        for (double x : t.notional_percentages) percentages.push_back(number(x));
        return percentages;
    });
    ser::set_member(d, "payment_frequency", [&] { return json_of(t.payment_frequency); });
    ser::set_member(d, "start_date", [&] { return json_of(t.start_date); });
    ser::set_member(d, "termination_date_convention", [&] { return optional_json(t.termination_date_convention); });
    d["units"] = number(t.units);
    // json_to_py hands back a raw pointer, null on failure. The null case must raise before
    // nb::steal takes over the reference.
    PyObject* out = conversion::json_to_py(d);
    if (!out) conversion::raise_dict_conversion_failure();
    return nb::steal(out);
}

// Turns the constructor's Python arguments into Terms. The order of the statements decides which
// error is raised when several arguments are wrong: identifier, numbers and lists come first, then
// the call entries, then dates and conventions. The schedule itself is built later, in
// build_trade_dual.
Terms make_terms(nb::handle identifier, nb::handle start_date, nb::handle maturity_date, nb::handle notional,
                 nb::handle currency, nb::handle coupon_list, nb::handle notional_percentages, nb::handle call_schedule,
                 nb::handle units, nb::handle payment_frequency, nb::handle coupon_day_counter, nb::handle calendar,
                 nb::handle business_day_convention, nb::handle date_generation_rule, nb::handle end_of_month,
                 nb::handle first_coupon_date, nb::handle next_to_last_coupon_date,
                 nb::handle termination_date_convention) {
    Terms t;
    const std::string id = products::identifier_arg(identifier);
    t.notional = products::required_float(notional, "notional");
    t.notional_percentages = float_list(notional_percentages, "notional_percentages");
    // None becomes an empty list, so a bond without calls goes through the same loop below with
    // zero turns.
    nb::object calls = call_schedule.is_none() ? nb::object(nb::list())
                                               : sequence_arg(call_schedule, "call_schedule", "sequence");
    t.units = products::required_float(units, "units");
    t.end_of_month = products::optional_bool(end_of_month, "end_of_month");
    t.coupons = coupons::definition_list_from_py(coupon_list, "SteppedCouponBond.coupons");
    // The emptiness checks wait until both lists and the scalar arguments above have converted, so
    // a wrong type is reported ahead of an empty list.
    if (t.coupons.empty()) termargs::raise_value_error("coupons cannot be empty");
    if (t.notional_percentages.empty()) termargs::raise_value_error("notional_percentages cannot be empty");
    // Items go through extract_call_entry one at a time, so one schedule may mix CallScheduleEntry
    // objects and dicts. Each item is held by an owning reference while it is converted.
    const Py_ssize_t n = PySequence_Size(calls.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object item = errors::owned(PySequence_GetItem(calls.ptr(), i));
        t.call_schedule.push_back(extract_call_entry(item));
    }
    t.identifier = id;
    t.start_date = conversion::extract_date(start_date, "start_date");
    t.maturity_date = conversion::extract_date(maturity_date, "maturity_date");
    t.currency = conversion::extract_currency(currency);
    // None leaves the frequency, and likewise the day counter below, at the default Terms starts
    // with. These two are not optional: bond_dict and build_trade_dual use them unconditionally.
    if (!payment_frequency.is_none()) t.payment_frequency = conversion::extract_frequency(payment_frequency);
    if (!coupon_day_counter.is_none()) t.coupon_day_counter = conversion::extract_day_counter(coupon_day_counter);
    // From here on None means the term stays absent. build_trade_dual then does not call the
    // matching builder method, and to_dict writes null.
    if (!calendar.is_none()) t.calendar = conversion::extract_calendar(calendar);
    if (!business_day_convention.is_none())
        t.business_day_convention = conversion::extract_business_day_convention(business_day_convention);
    if (!date_generation_rule.is_none())
        t.date_generation_rule = conversion::extract_date_generation_rule(date_generation_rule);
    if (!first_coupon_date.is_none()) t.first_coupon_date = conversion::extract_date(first_coupon_date, "first_coupon_date");
    if (!next_to_last_coupon_date.is_none())
        t.next_to_last_coupon_date = conversion::extract_date(next_to_last_coupon_date, "next_to_last_coupon_date");
    if (!termination_date_convention.is_none())
        t.termination_date_convention = conversion::extract_business_day_convention(termination_date_convention);
    return t;
}

// Builds a new list on each call, so appending to or clearing what Python receives does not change
// the bond's terms.
nb::object coupon_objects(const std::vector<coupons::Definition>& list) {
    nb::list out;
    for (const auto& d : list) out.append(coupons::to_python(d));
    return out;
}

// Each read makes new CallScheduleEntry objects as well as a new list, so compare entries by their
// values and not by identity.
nb::object entry_objects(const std::vector<CallEntry>& list) {
    nb::list out;
    for (const auto& e : list) out.append(nb::cast(PyCallScheduleEntry{e}));
    return out;
}

// Prices one bond call: reads the terms, checks the numbers, builds the engine trade, then picks
// the pricer from the context's configuration. Each step raises on failure, so the later ones can
// rely on the earlier.
nb::object evaluate_stepped_coupon_bond(const pricing::dispatch::Call& call) {
    using core::pricerconfiguration::InstrumentType;
    namespace fi = ::marivel::pricers::fixedincome;
    auto terms = products::extract<Terms>(call.instrument);
    // Checks the notional that will really be used: with 1,000,000 in the terms and 5,000,000 on
    // the trade, 5,000,000 is tested. The value_or rule must stay the same as in build_trade_dual.
    products::require_finite(terms->identifier, {{"notional", call.trade.notional.value_or(terms->notional)},
                                                 {"notional_percentages", terms->notional_percentages},
                                                 {"units", terms->units}});
    // Built before the configuration is looked up, because the missing-configuration message below
    // needs the bond leg. As a result, a bad schedule or missing anchor is reported ahead of a
    // missing configuration.
    auto trade = build_trade_dual(*terms, call.trade);
    auto configuration = pricing::context::engine(call.context).pricer_configuration(InstrumentType::SteppedCouponBond);
    // A factory and not one shared policy, since each call yields a unique_ptr that the receiving
    // pricer takes over. It runs only on the path that needs it.
    auto policy = [&] {
        return std::make_unique<core::collateral::FixedIncomeDiscountPolicy>(
            pricing::dispatch::bond_discount_policy(call.context, false));
    };
    if (!configuration) {
        // The configuration's model goes on the curve the bond is discounted on: name it when the policy does.
        auto discount = policy()->accept(fi::bondanalytics::bond_leg(trade));
        // If the policy yields no index, the message shows a placeholder; the missing
        // configuration remains the error that is raised.
        const std::string index = discount ? discount->dict_form_text() : std::string("<discount index>");
        errors::raise(conversion::mv_err(MVError::not_found(pricing::dispatch::missing_pricer_configuration(
            "SteppedCouponBond", terms->identifier, "a short-rate model", "{\"TreeBased\": {}}", index,
            " (or \"BackwardFourierEvolution\" for \"TreeBased\")"))));
    }
    // A reference into `configuration`, which therefore has to outlive the pricing call below.
    const auto& pricer = configuration->pricer.value;
    // Lattices, Fourier grids and the spread searches over them can run long: Ctrl-C stops them.
    auto evaluate = [&](const auto& engine) {
        // Only the engine's work runs inside interruptible; finish turns its result into the
        // Python return value afterwards.
        return pricing::dispatch::finish(common::interrupt::interruptible(
            [&] { return fi::bondpricer::evaluate_bond(engine, trade, call.requests, call.view); }));
    };
    // The two engines are unrelated types to the generic lambda, so `evaluate` is instantiated
    // once for each. A configured pricer of any other kind falls through to the error at the end.
    if (std::holds_alternative<core::pricerconfiguration::TreeBasedSettings>(pricer))
        return evaluate(fi::treebasedbondpricer::TreeBasedBondPricer(policy()));
    if (std::holds_alternative<core::pricerconfiguration::BackwardFourierEvolutionSettings>(pricer))
        return evaluate(fi::backwardfourierevolutionbondpricer::BackwardFourierEvolutionBondPricer(policy()));
    errors::raise(conversion::mv_err(MVError::invalid_value(format(
        "Configured pricer {} cannot price a stepped-coupon bond", configuration->pricer.variant_name()))));
}

// V is deduced from the member pointer, so the same helper serves dates, numbers, optionals and
// the percentages vector without naming their types.
template <class V>
void term_getter(products::ProductClass<Terms>& c, const char* name, V Terms::*member) {
    products::getter(c, name, member, true);
}

nb::handle register_bond() {
    auto c = products::define_class<Terms>(
        "SteppedCouponBond",
        "SteppedCouponBond(identifier, start_date, maturity_date, notional, currency, coupons, notional_percentages, "
        "call_schedule=None, units=100.0, payment_frequency=None, coupon_day_counter=None, calendar=None, "
        "business_day_convention=None, date_generation_rule=None, end_of_month=None, first_coupon_date=None, "
        "next_to_last_coupon_date=None, termination_date_convention=None)\n--\n\n"
        "A callable bond with positional coupon and outstanding-notional schedules.");
    // Even the required arguments accept None at this level, so that make_terms refuses it with
    // its own error. The lambda's parameters and the nb::arg list match by position only, so both
    // must be changed together.
    c.def(nb::new_([](nb::handle identifier, nb::handle start_date, nb::handle maturity_date, nb::handle notional,
                      nb::handle currency, nb::handle coupon_list, nb::handle notional_percentages,
                      nb::handle call_schedule, nb::handle units, nb::handle payment_frequency,
                      nb::handle coupon_day_counter, nb::handle calendar, nb::handle business_day_convention,
                      nb::handle date_generation_rule, nb::handle end_of_month, nb::handle first_coupon_date,
                      nb::handle next_to_last_coupon_date, nb::handle termination_date_convention) {
              return products::make(make_terms(identifier, start_date, maturity_date, notional, currency, coupon_list,
                                               notional_percentages, call_schedule, units, payment_frequency,
                                               coupon_day_counter, calendar, business_day_convention,
                                               date_generation_rule, end_of_month, first_coupon_date,
                                               next_to_last_coupon_date, termination_date_convention));
          }),
          nb::arg("identifier").none(), nb::arg("start_date").none(), nb::arg("maturity_date").none(),
          nb::arg("notional").none(), nb::arg("currency").none(), nb::arg("coupons").none(),
          nb::arg("notional_percentages").none(), nb::arg("call_schedule").none() = nb::none(),
          nb::arg("units").none() = 100.0, nb::arg("payment_frequency").none() = nb::none(),
          nb::arg("coupon_day_counter").none() = nb::none(), nb::arg("calendar").none() = nb::none(),
          nb::arg("business_day_convention").none() = nb::none(), nb::arg("date_generation_rule").none() = nb::none(),
          nb::arg("end_of_month").none() = nb::none(), nb::arg("first_coupon_date").none() = nb::none(),
          nb::arg("next_to_last_coupon_date").none() = nb::none(),
          nb::arg("termination_date_convention").none() = nb::none());
    products::getter(c, "identifier", &Terms::identifier, false);
    term_getter(c, "start_date", &Terms::start_date);
    term_getter(c, "maturity_date", &Terms::maturity_date);
    term_getter(c, "notional", &Terms::notional);
    term_getter(c, "units", &Terms::units);
    term_getter(c, "currency", &Terms::currency);
    term_getter(c, "payment_frequency", &Terms::payment_frequency);
    term_getter(c, "coupon_day_counter", &Terms::coupon_day_counter);
    term_getter(c, "calendar", &Terms::calendar);
    term_getter(c, "business_day_convention", &Terms::business_day_convention);
    term_getter(c, "date_generation_rule", &Terms::date_generation_rule);
    term_getter(c, "end_of_month", &Terms::end_of_month);
    term_getter(c, "first_coupon_date", &Terms::first_coupon_date);
    term_getter(c, "next_to_last_coupon_date", &Terms::next_to_last_coupon_date);
    term_getter(c, "termination_date_convention", &Terms::termination_date_convention);
    term_getter(c, "notional_percentages", &Terms::notional_percentages);
    // Coupons and calls need getters of their own because their elements must first be turned into
    // Python objects; term_getter handles the other terms.
    c.def_prop_ro("coupons", [](nb::handle self) { return coupon_objects(products::terms_of<Terms>(self).coupons); },
                  "Read-only contractual `coupons` input. Collections are returned as copies.");
    c.def_prop_ro("call_schedule",
                  [](nb::handle self) { return entry_objects(products::terms_of<Terms>(self).call_schedule); },
                  "Read-only contractual `call_schedule` input. Collections are returned as copies.");
    // A to_dict of its own: coupons and calls are written through their own forms.
    return products::finish_class(c, &bond_dict, "Returns constructor fields with native nested coupon and call schemas.");
}

}  // namespace

// The class is registered on the first call and later calls return the same handle. If
// registration throws, the static stays unset and the next call tries again.
nb::handle type_object() {
    static nb::handle type = register_bond();
    return type;
}

nb::handle call_entry_type() {
    static nb::handle type = register_call_entry();
    return type;
}

// A CallScheduleEntry is copied without a second validation, since its constructor, `window` and
// `from_dict` each validate. Anything else is read as the dict form and validated here.
CallEntry extract_call_entry(nb::handle obj) {
    if (nb::isinstance<PyCallScheduleEntry>(obj)) return nb::cast<const PyCallScheduleEntry&>(obj).entry;
    CallEntry e = conversion::from_py<CallEntry>(obj, "call schedule entry");
    errors::unwrap(e.validate());
    return e;
}

// Joins the bond's terms with the trade's position data into the engine trade. Raises if the
// builder refuses the terms or if the trade has no pricing anchor.
SteppedCouponBondTrade build_trade_dual(const Terms& t, const pricing::extension::PyTrade& trade) {
    using ::marivel::instruments::fixedincome::makesteppedcouponbond::MakeSteppedCouponBond;
    // The trade's notional wins over the one in the terms. The result goes both into the bond and
    // into the trade record, so the two cannot disagree.
    const double notional = trade.notional.value_or(t.notional);
    std::vector<::marivel::instruments::cashflows::cashflowtype::CashflowType<Dual>> duals;
    duals.reserve(t.coupons.size());
    for (const auto& c : t.coupons) duals.push_back(::marivel::instruments::cashflows::cashflowtype::to_dual(c));
    auto m = MakeSteppedCouponBond()
                 .with_identifier(t.identifier)
                 .with_units(t.units)
                 .with_notional(notional)
                 .with_start_date(t.start_date)
                 .with_maturity_date(t.maturity_date)
                 .with_payment_frequency(t.payment_frequency)
                 .with_coupon_day_counter(t.coupon_day_counter)
                 .with_currency(t.currency)
                 .with_coupons(std::move(duals))
                 .with_notional_percentages(t.notional_percentages)
                 .with_call_schedule(t.call_schedule);
    // The with_ methods are called on an rvalue, so `m` is moved in and has to be assigned the
    // result. Terms that were not given are skipped, which leaves the builder's own defaults in
    // place.
    if (t.calendar) m = std::move(m).with_calendar(*t.calendar);
    if (t.business_day_convention) m = std::move(m).with_business_day_convention(*t.business_day_convention);
    if (t.date_generation_rule) m = std::move(m).with_date_generation_rule(*t.date_generation_rule);
    if (t.end_of_month) m = std::move(m).with_end_of_month(*t.end_of_month);
    if (t.first_coupon_date) m = std::move(m).with_first_coupon_date(*t.first_coupon_date);
    if (t.next_to_last_coupon_date) m = std::move(m).with_next_to_last_coupon_date(*t.next_to_last_coupon_date);
    if (t.termination_date_convention)
        m = std::move(m).with_termination_date_convention(*t.termination_date_convention);
    auto bond = errors::unwrap(m.build());
    // Must come before the anchor is dereferenced below. It follows build(), so invalid terms are
    // reported before a missing anchor.
    if (!trade.pricing_anchor) termargs::raise_missing_bond_anchor(t.identifier, !t.call_schedule.empty());
    // The values are matched to the trade's fields by position, so this order must follow the
    // declaration of SteppedCouponBondTrade.
    return SteppedCouponBondTrade{std::move(bond),      *trade.pricing_anchor, notional,
                                  trade.trade_date,     trade.settlement_date, trade.side,
                                  trade.spread_day_counter};
}

MARIVEL_REGISTER_CLASS(SteppedCouponBond, type_object);
MARIVEL_REGISTER_CLASS(CallScheduleEntry, call_entry_type);
// Ties the bond's type to its evaluator. CallScheduleEntry gets no row, since it is only a part of
// a bond and is not priced by itself.
MARIVEL_DISPATCH_ROW(7, &type_object, &evaluate_stepped_coupon_bond);

}  // namespace marivel::python::products::steppedcouponbond
