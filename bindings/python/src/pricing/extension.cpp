// Instrument, Trade, Pricer and MarketDataProvider: subclassable bases bound to their creating thread;
// the pricer registry and call_pricer behind Python-written pricers.
#include "pricing/extension.hpp"
#include "common/namedargs.hpp"
#include "pricing/nesting.hpp"

#include <nanobind/stl/string.h>

#include <cmath>
#include <string>

#include "common/conversion.hpp"
#include "common/enums.hpp"
#include "common/errors.hpp"
#include "common/floatread.hpp"
#include "instruments/makers.hpp"
#include "lib/registry.hpp"
#include "pricing/bond_anchor.hpp"
#include "pricing/results.hpp"
#include "time/pydate.hpp"
#include "utils/format.hpp"
#include "utils/stackroom.hpp"

namespace marivel::python::pricing::extension {

namespace errors = common::errors;
namespace conversion = common::conversion;
namespace enums = common::enums;
namespace registry = lib::registry;

namespace {

// Binds the base classes that Python code extends and runs the pricers written in Python.
// `make_trade` checks its arguments and fills a `PyTrade`, whose properties are read back through
// `trade_of`. `PricerRegistry` keeps class and pricer pairs in registration order; `resolve` looks
// a trade's class up in them and `call_pricer` calls the pricer found and checks what it returns.
// Objects remember the thread that made them, and their accessors compare it before touching the
// state. `nesting::Level` counts evaluations running inside one another on a thread, so that
// runaway recursion ends in a Python RecursionError instead of a stack overflow.
struct PyPricer {
    nb::object discount_policy = nb::none();
    unsigned long thread = PyThread_get_thread_ident();
};
struct PyMarketDataProvider {
    unsigned long thread = PyThread_get_thread_ident();
};

void check_thread(unsigned long thread, const char* cls) {
    if (thread != PyThread_get_thread_ident())
        errors::raise(errors::binding_error(format("{} objects can only be used on the thread that created them", cls)));
}

// `T` must have a `thread` member. `cls` is only the name shown in the error, so a Python subclass
// is reported under its base's name.
template <class T>
T& bound(nb::handle self, const char* cls) {
    T& v = nb::cast<T&>(self);
    check_thread(v.thread, cls);
    return v;
}

// For C API calls that return a new reference, or null with a Python error set: takes the
// reference over and turns null into a throw.
nb::object owned(PyObject* made) {
    nb::object o = nb::steal(made);
    if (!o) throw nb::python_error();
    return o;
}

std::string identifier_arg(nb::handle identifier) {
    if (!PyUnicode_Check(identifier.ptr())) errors::raise(errors::invalid_type(identifier, "str", "identifier"));
    return conversion::text_arg(identifier);
}

// None becomes an empty optional, so each caller decides whether None is allowed.
// `PyFloat_AsDouble` also takes ints and objects with `__float__`.
std::optional<double> float_arg(nb::handle obj, const char* name) {
    if (obj.is_none()) return std::nullopt;
    const double x = PyFloat_AsDouble(obj.ptr());
    // -1.0 is both a legal value and the failure mark, so only a pending Python error tells them
    // apart: a plain -1.0 is returned as it is.
    if (x == -1.0 && PyErr_Occurred()) {
        // Has to run while the conversion error is still pending, because the next line throws
        // that error away in favour of a type error naming the argument.
        common::floatread::refuse_overflow(name);
        errors::discard_error();
        errors::raise(errors::invalid_type(obj, "float", name));
    }
    return x;
}

// An Instrument's identifier (the product classes' too), for naming the trade in a refusal; empty for any other
// instrument object. Read without calling into Python.
std::string instrument_identifier(nb::handle instrument) {
    // Reads the C++ field directly, so a subclass that overrides `identifier` in Python is still
    // named by the text given to the base. This path makes no thread check.
    if (!nb::isinstance<PyInstrument>(instrument)) return {};
    return nb::cast<const PyInstrument&>(instrument).identifier;
}

[[noreturn]] void raise_value_error(const char* text) {
    PyErr_SetString(PyExc_ValueError, text);
    throw nb::python_error();
}

nb::handle register_instrument() {
    nb::class_<PyInstrument> c(registry::scope(), "Instrument",
                               "Instrument(identifier, *_args, **_kwargs)\n--\n\n"
                               "Optional base class for user-defined financial products.\n\n"
                               "Subclasses may add arbitrary Python attributes and may override identifier;\n"
                               "plain Python classes can also be registered directly.",
                               nb::dynamic_attr());
    // Extra positional and keyword arguments are accepted and ignored, because Python passes the
    // same arguments to `__new__` and `__init__`: a subclass with a longer `__init__` signature
    // would otherwise fail at construction.
    c.def(nb::new_([](nb::handle identifier, nb::args, nb::kwargs) { return PyInstrument{identifier_arg(identifier)}; }),
          nb::arg("identifier").none(), nb::arg("_args"), nb::arg("_kwargs"));
    // Python runs __init__ after construction; it sets the identifier again, so a subclass initialiser
    // calling it with another text takes effect.
    nb::delattr(c, "__init__");
    // Goes through `bound`, so calling `__init__` again from another thread is refused rather than
    // changing the identifier there.
    c.def("__init__", [](nb::handle self, nb::handle identifier, nb::args, nb::kwargs) {
        PyInstrument& v = bound<PyInstrument>(self, "Instrument");
        v.identifier = identifier_arg(identifier);
    }, nb::arg("identifier").none(), nb::arg("_args"), nb::arg("_kwargs"));
    c.def_prop_ro("identifier", [](nb::handle self) { return errors::text(bound<PyInstrument>(self, "Instrument").identifier); },
                  "Stable product identifier used in evaluation results and diagnostics.");
    c.def("__repr__", [](nb::handle self) {
        return errors::text(format("Instrument(identifier='{}')", bound<PyInstrument>(self, "Instrument").identifier));
    });
    return registry::finish(c, registry::Construction::NewInit);
}

// Construction of a Trade: first the kind of object held, then amounts, dates and the optional
// terms. The order decides which error a caller with several mistakes sees. Nothing is kept when a
// check raises, since the `PyTrade` is a local until it is returned.
PyTrade make_trade(nb::handle instrument, nb::handle trade_date, nb::handle side, nb::handle notional,
                   nb::handle domestic_notional, nb::handle foreign_notional, nb::handle num_contracts,
                   nb::handle pricing_anchor, nb::handle settlement_date, nb::handle spread_day_counter,
                   nb::handle trade_tenor) {
    // A Trade holds any object a pricer is registered for; None and plain data are never instruments, and
    // taking them would only fail later, at valuation, far from the call that was wrong.
    nb::handle held = instrument;
    // These checks match subclasses as well, so True (a bool is an int in Python) and a namedtuple
    // are refused like a plain int and a plain tuple.
    if (held.is_none() || PyDict_Check(held.ptr()) || PyList_Check(held.ptr()) || PyTuple_Check(held.ptr()) ||
        PyUnicode_Check(held.ptr()) || PyBytes_Check(held.ptr()) || PyLong_Check(held.ptr()) ||
        PyFloat_Check(held.ptr()))
        errors::raise(errors::invalid_type(
            held,
            "an instrument: a product such as Swap(...) or FixedRateBond(...), an Instrument subclass, or an object "
            "whose class has a pricer registered with context.register_pricer(cls, pricer) (several trades together "
            "are a Portfolio)",
            "instrument"));
    // A class is no instrument: its pricer would be looked up for the metatype, at valuation, in the metatype's name.
    if (PyType_Check(held.ptr())) {
        // `held` is itself the class here, so its own `__name__` is what goes into the suggestion:
        // passing `Swap` gives "Trade(Swap(...), trade_date=...)".
        const std::string name = python_type_name(held);
        errors::raise(errors::invalid_type(
            held,
            format("an instrument, not a class: a Trade holds a product made from its class, such as Trade({}(...), "
                   "trade_date=...)",
                   name),
            "instrument"));
    }
    // A position in a position: its pricer would be looked up for the inner Trade's class, and side and notional
    // would be given twice.
    if (nb::isinstance(held, trade_type()))
        errors::raise(errors::invalid_type(
            held,
            "an instrument, not another Trade: a Trade holds the product itself, such as Trade(Swap(...), "
            "trade_date=...), or Trade(other.instrument, ...) for the instrument of another Trade (several trades "
            "together are a Portfolio)",
            "instrument"));
    PyTrade t;
    // Takes a reference of its own, so the instrument lives as long as the Trade. It is the same
    // Python object, not a copy.
    t.instrument = nb::borrow(instrument);
    t.notional = float_arg(notional, "notional");
    t.domestic_notional = float_arg(domestic_notional, "domestic_notional");
    t.foreign_notional = float_arg(foreign_notional, "foreign_notional");
    // None has to be refused before the next line: `float_arg` would answer it with an empty
    // optional, which is then dereferenced. The other amounts may be None and stay empty.
    if (num_contracts.is_none()) errors::raise(errors::invalid_type(num_contracts, "float", "num_contracts"));
    t.num_contracts = *float_arg(num_contracts, "num_contracts");
    // Direction is the side; a negative amount would flip the position silently.
    for (const auto& amount : {t.notional, t.domestic_notional, t.foreign_notional, std::optional<double>(t.num_contracts)})
        if (amount && !(std::isfinite(*amount) && *amount >= 0.0))
            raise_value_error("position amounts must be finite and non-negative; use side for direction");
    // The sign check lets -0.0 through, because -0.0 >= 0.0 is true, so it is rewritten as 0.0
    // here. The loop goes over pointers in order to write into `t`; the one above works on copies.
    for (auto* amount : {&t.notional, &t.domestic_notional, &t.foreign_notional})
        if (*amount && **amount == 0.0) *amount = 0.0;  // -0.0 is zero
    if (t.num_contracts == 0.0) t.num_contracts = 0.0;
    std::optional<time::date::Date> date;
    if (!trade_date.is_none()) date = conversion::extract_date(trade_date, "trade_date");
    // The tenor is parsed even though its value is not kept, so a malformed tenor is reported as
    // such before the question of which of the two arguments was supplied.
    if (!trade_tenor.is_none()) {
        conversion::extract_period(trade_tenor, "trade_tenor");
        if (date) raise_value_error("supply trade_date or trade_tenor, not both");
    }
    // With neither argument, or with a tenor alone, there is no date: `trade_tenor="1M"` by itself
    // ends here, pointing to MakeTrade, which is given a context to build with. Past this point
    // `date` holds a value and may be dereferenced.
    if (!date || !trade_tenor.is_none())
        errors::raise(errors::native(MVError::unresolved_product(
            "Trade requires an execution date. Supply trade_date or call "
            "MakeTrade(instrument=..., trade_tenor=...).build_using(context)")));
    // A maker passes the earlier checks on the held object, so it needs this refusal of its own.
    // It is reached only once a date was given; without one the missing date is reported first.
    if (products::makers::is_maker(instrument))
        errors::raise(errors::native(MVError::unresolved_product(
            "Build the instrument first with instrument_maker.build() or instrument_maker.build_using(context), "
            "then pass the concrete instrument to Trade")));
    // The null date stands for no date: refused here with the maker's words, rather than valued on as a date.
    if (date->is_null())
        errors::raise(errors::native(MVError::invalid_value("trade_date must not be empty")
                                         .context(format("trade_date is {}, the null date, which stands for no "
                                                         "date: give the date itself",
                                                         date->to_string()))));
    t.trade_date = *date;
    // With None the field keeps the default that `PyTrade` starts with.
    if (!side.is_none()) t.side = conversion::extract_side(side);
    // The anchor is read with the instrument at hand: its identifier, empty for objects not
    // derived from Instrument, and whether `bond_anchor::takes` it. The check therefore happens
    // here and not at valuation.
    if (!pricing_anchor.is_none()) t.pricing_anchor = bond_anchor::extract(pricing_anchor, instrument_identifier(instrument), bond_anchor::takes(instrument));
    if (!settlement_date.is_none()) t.settlement_date = conversion::extract_date(settlement_date, "settlement_date");
    if (!spread_day_counter.is_none()) t.spread_day_counter = conversion::extract_day_counter(spread_day_counter);
    // The mark that `trade_of` and `resolve_instrument` compare with the calling thread.
    t.thread = PyThread_get_thread_ident();
    return t;
}

nb::object opt_float(const std::optional<double>& x) {
    if (!x) return nb::none();
    return nb::float_(*x);
}

// The way the properties and methods of Trade reach their data. The reference points into the
// Python object, so it must not be kept beyond the life of `self`.
const PyTrade& trade_of(nb::handle self) {
    const PyTrade& t = nb::cast<const PyTrade&>(self);
    check_thread(t.thread, "Trade");
    return t;
}

nb::handle register_trade() {
    nb::class_<PyTrade> c(registry::scope(), "Trade",
                          "Trade(instrument, trade_date=None, side=None, notional=None, domestic_notional=None, "
                          "foreign_notional=None, num_contracts=1.0, pricing_anchor=None, settlement_date=None, "
                          "spread_day_counter=None, trade_tenor=None)\n--\n\n"
                          "Generic position in an instrument.\n\n"
                          "A Python subclass can carry any product-specific state. Guide: docs/guide/markets.md.",
                          nb::dynamic_attr());
    // The arguments are declared to accept None so that the call reaches `make_trade`, whose
    // messages say what was expected; without that the binding layer would reject None with a
    // general signature error.
    c.def(nb::new_(&make_trade), nb::arg("instrument").none(), nb::arg("trade_date").none() = nb::none(),
          nb::arg("side").none() = nb::none(), nb::arg("notional").none() = nb::none(),
          nb::arg("domestic_notional").none() = nb::none(), nb::arg("foreign_notional").none() = nb::none(),
          nb::arg("num_contracts").none() = nb::float_(1.0), nb::arg("pricing_anchor").none() = nb::none(),
          nb::arg("settlement_date").none() = nb::none(), nb::arg("spread_day_counter").none() = nb::none(),
          nb::arg("trade_tenor").none() = nb::none());
    c.def_prop_ro("instrument", [](nb::handle s) { return trade_of(s).instrument; }, "Instrument held by this position.");
    c.def_prop_ro("trade_date", [](nb::handle s) { return pytime::date_object(trade_of(s).trade_date); }, "Execution date.");
    c.def_prop_ro("side", [](nb::handle s) { return owned(enums::Side::from_engine_object(trade_of(s).side)); },
                  "Pay/receive direction.");
    c.def_prop_ro("notional", [](nb::handle s) { return opt_float(trade_of(s).notional); },
                  "Position amount; None uses the instrument's contractual amount.");
    c.def_prop_ro("domestic_notional", [](nb::handle s) { return opt_float(trade_of(s).domestic_notional); });
    c.def_prop_ro("foreign_notional", [](nb::handle s) { return opt_float(trade_of(s).foreign_notional); });
    c.def_prop_ro("num_contracts", [](nb::handle s) { return nb::float_(trade_of(s).num_contracts); });
    // `type_object()` is called with its result dropped because nanobind can only cast a C++ value
    // to Python once its class has been bound. The property returns a new wrapper around a copy of
    // the anchor at each read.
    c.def_prop_ro("pricing_anchor", [](nb::handle s) -> nb::object {
        const auto& a = trade_of(s).pricing_anchor;
        if (!a) return nb::none();
        bond_anchor::type_object();
        return nb::cast(bond_anchor::PyBondPricingAnchor{*a});
    });
    c.def_prop_ro("settlement_date", [](nb::handle s) -> nb::object {
        const auto& d = trade_of(s).settlement_date;
        if (!d) return nb::none();
        return pytime::date_object(*d);
    });
    c.def_prop_ro("spread_day_counter", [](nb::handle s) -> nb::object {
        const auto& d = trade_of(s).spread_day_counter;
        if (!d) return nb::none();
        return owned(enums::DayCounter::from_engine_object(*d));
    });
    // Works on a copy of the C++ fields, so the original Trade keeps its anchor. Attributes that
    // Python code set on the original, or on a subclass, are not carried over. Unlike in
    // `make_trade`, None is not skipped but handed to `bond_anchor::extract`.
    c.def("with_pricing_anchor", [](nb::handle s, nb::handle anchor) {
        PyTrade t = trade_of(s);
        t.pricing_anchor = bond_anchor::extract(anchor, instrument_identifier(t.instrument), bond_anchor::takes(t.instrument));
        return t;  // always a plain Trade
    }, nb::arg("anchor").none(), "Returns another position in the same instrument with a different bond anchor.");
    c.def("__repr__", [](nb::handle s) {
        const PyTrade& t = trade_of(s);
        // Runs the instrument's own `__repr__`, which may be Python code; an error raised there is
        // passed on instead of being hidden.
        nb::object inst = nb::steal(PyObject_Repr(t.instrument.ptr()));
        if (!inst) throw nb::python_error();
        return errors::text(format("Trade(instrument={}, trade_date='{}', side={})", conversion::text_arg(inst),
                                   t.trade_date.to_string(), core::trade::name(t.side)));
    });
    return registry::finish(c, registry::Construction::New);
}

nb::handle register_pricer() {
    nb::class_<PyPricer> c(registry::scope(), "Pricer", "Pricer()\n--\n\nOptional base class for pricers written in Python.",
                           nb::dynamic_attr());
    c.def(nb::new_([]() { return PyPricer{}; }));
    // Reached when a subclass does not override `evaluate`, or calls up to it. The thread check
    // comes first, so a foreign thread sees that error and not the one about the missing method.
    c.def("evaluate", [](nb::handle self, nb::handle, nb::handle, nb::handle) -> nb::object {
        bound<PyPricer>(self, "Pricer");
        errors::raise(errors::native(MVError::not_implemented("Pricer.evaluate(trade, requests, context) must be implemented")));
    }, nb::arg("_trade").none(), nb::arg("_requests").none(), nb::arg("_context").none(),
       "Evaluates a trade. Subclasses must override this method.");
    c.def("market_data_request", [](nb::handle self, nb::handle) -> nb::object {
        bound<PyPricer>(self, "Pricer");
        return nb::none();
    }, nb::arg("_trade").none(), "Market data the pricer needs; None when it states none.");
    // The policy is held by reference and not checked; nothing in `call_pricer` reads it, so a
    // Python pricer has to look at `self.discount_policy` itself.
    c.def("set_discount_policy", [](nb::handle self, nb::handle policy) {
        bound<PyPricer>(self, "Pricer").discount_policy = nb::borrow(policy);
    }, nb::arg("policy").none(), "Stores a discount policy for the pricer's own use.");
    c.def_prop_ro("discount_policy", [](nb::handle self) { return bound<PyPricer>(self, "Pricer").discount_policy; },
                  "The stored discount policy, or None.");
    return registry::finish(c, registry::Construction::New);
}

nb::handle register_provider() {
    nb::class_<PyMarketDataProvider> c(registry::scope(), "MarketDataProvider",
                                       "MarketDataProvider()\n--\n\nOptional base class for market-data providers "
                                       "written in Python.",
                                       nb::dynamic_attr());
    c.def(nb::new_([]() { return PyMarketDataProvider{}; }));
    // Raises until a subclass overrides it with a property of its own.
    c.def_prop_ro("evaluation_date", [](nb::handle self) -> nb::object {
        bound<PyMarketDataProvider>(self, "MarketDataProvider");
        errors::raise(errors::native(MVError::not_implemented("MarketDataProvider.evaluation_date must be implemented")));
    }, "Reference date supplied by a concrete provider.");
    // Uses the class of `self`, so a subclass named `Feed` shows as "Feed()" without defining its
    // own `__repr__`.
    c.def("__repr__", [](nb::handle self) {
        return errors::text(python_type_name(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())))) + "()");
    });
    return registry::finish(c, registry::Construction::New);
}

}  // namespace

// Binding happens on the first call and only then; later calls return the stored handle. Code that
// tests against the type, as `held_trade` and `make_trade` do, goes through such a function and so
// finds the class already bound.
nb::handle instrument_type() {
    static nb::handle type = register_instrument();
    return type;
}
nb::handle trade_type() {
    static nb::handle type = register_trade();
    return type;
}
namespace {
nb::handle pricer_type() {
    static nb::handle type = register_pricer();
    return type;
}
nb::handle provider_type() {
    static nb::handle type = register_provider();
    return type;
}
}  // namespace

// Null means "not a Trade", subclasses counting as Trades. A Trade made on another thread is not
// answered with null: `trade_of` raises. The pointer is borrowed from `obj`.
const PyTrade* held_trade(nb::handle obj) {
    if (!nb::isinstance(obj, trade_type())) return nullptr;
    return &trade_of(obj);
}

// Used mostly while building error messages, so it does not raise: a missing or non-text
// `__name__` gives "<unknown>" and the Python error is cleared. The argument is the class, not an
// instance of it.
std::string python_type_name(nb::handle type) {
    PyObject* name = PyObject_GetAttrString(type.ptr(), "__name__");
    if (!name || !PyUnicode_Check(name)) {
        Py_XDECREF(name);
        errors::discard_error();
        return "<unknown>";
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name, &n);
    // Copied before the reference is dropped, because the UTF-8 buffer belongs to the `name`
    // object.
    std::string out = s ? std::string(s, static_cast<std::size_t>(n)) : std::string("<unknown>");
    if (!s) errors::discard_error();
    Py_DECREF(name);
    return out;
}

// The pricer is checked before the entries are touched, so a refused one leaves the registry as it
// was. None has no `evaluate` and is refused too, as type 'NoneType'. Classes are compared by
// identity, so there is at most one entry per class.
void PricerRegistry::register_pricer(nb::handle trade_type, nb::handle pricer) {
    PyObject* evaluate = PyObject_GetAttrString(pricer.ptr(), "evaluate");
    if (!evaluate) {
        errors::discard_error();
        errors::raise(errors::invalid_value(
            format("pricer of type '{}' must define evaluate(trade, requests, context)",
                   python_type_name(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(pricer.ptr())))))));
    }
    // Asked before the reference is released, since a bound method is usually created by the
    // attribute lookup and may be freed by the DECREF.
    const bool callable = PyCallable_Check(evaluate);
    Py_DECREF(evaluate);
    if (!callable) errors::raise(errors::invalid_value("pricer.evaluate must be callable"));
    for (auto& [type, held] : entries_)
        if (type.is(trade_type)) {
            // Replacing keeps the entry's place in the list. Registering a class again therefore
            // does not make it the newest one for the second pass of `resolve`.
            held = nb::borrow(pricer);
            return;
        }
    entries_.emplace_back(nb::borrow(trade_type), nb::borrow(pricer));
}

// Removes the entry for this very class; one for a base or a subclass stays. False tells the
// caller that nothing was registered for it.
bool PricerRegistry::unregister(nb::handle trade_type) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->first.is(trade_type)) {
            entries_.erase(it);
            return true;
        }
    return false;
}

// Two passes. The first follows the class's method resolution order, so the nearest registered
// class wins whatever the order of registration: for `class B(A)` with pricers for `object` and
// `A`, a B goes to the `A` pricer. The second is an isinstance search, run only if the first finds
// nothing. None means no match.
nb::object PricerRegistry::resolve(nb::handle trade) const {
    nb::object mro = nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(trade.ptr())), "__mro__"));
    if (!mro) throw nb::python_error();
    nb::object it = nb::steal(PyObject_GetIter(mro.ptr()));
    if (!it) throw nb::python_error();
    while (PyObject* cls = PyIter_Next(it.ptr())) {
        nb::object c = nb::steal(cls);
        for (const auto& [type, pricer] : entries_)
            if (type.is(c)) return pricer;
    }
    // `PyIter_Next` returns null both at the end and on failure; only the pending error tells the
    // two apart.
    if (PyErr_Occurred()) throw nb::python_error();
    // Abstract bases and virtual subclasses: the newest matching registration wins. An isinstance check runs Python
    // code (__instancecheck__), which may change the registry: the pass walks its own copy.
    const auto held = entries_;
    // Backwards, because new entries are appended at the end. The copy also holds references, so
    // the classes and pricers stay alive even if one is unregistered during the walk.
    for (auto e = held.rbegin(); e != held.rend(); ++e) {
        // A negative result means that the check itself raised; the error goes to the caller and
        // the entry is not simply skipped.
        const int r = PyObject_IsInstance(trade.ptr(), e->first.ptr());
        if (r < 0) throw nb::python_error();
        if (r) return e->second;
    }
    return nb::none();
}

// Lets a pricer registered for a product class serve Trades that hold such a product. The lookup
// is the same as for a trade, run on the instrument; an object that is not a Trade gets None.
nb::object PricerRegistry::resolve_instrument(nb::handle trade) const {
    if (entries_.empty() || !nb::isinstance(trade, trade_type())) return nb::none();
    const PyTrade& t = nb::cast<const PyTrade&>(trade);
    if (t.thread != PyThread_get_thread_ident()) return nb::none();  // refused where the Trade is read
    return resolve(t.instrument);
}

nb::object call_pricer(nb::handle pricer, nb::handle trade, const std::vector<core::request::Request>& requests,
                       nb::handle context) {
    // Comes first and lives until the function returns, so whatever the pricer evaluates in turn
    // counts as one level deeper. At the limit it raises before any Python code of the pricer has
    // run.
    nesting::Level level;
    nb::object list = owned(enums::Request::from_engine_list(requests));
    // Looked up again at each call, so an `evaluate` replaced on the pricer after registration is
    // the one that runs.
    nb::object evaluate = nb::steal(PyObject_GetAttrString(pricer.ptr(), "evaluate"));
    if (!evaluate) throw nb::python_error();
    nb::object out = nb::steal(PyObject_CallFunctionObjArgs(evaluate.ptr(), trade.ptr(), list.ptr(), context.ptr(), nullptr));
    if (!out) throw nb::python_error();
    // The pricer's own object is returned, not a copy. Anything else, including the None of a
    // method that forgot to return, is refused with the pricer's class in the message.
    if (results::held(out)) return out;
    errors::raise(errors::invalid_value(
        format("{}.evaluate must return EvaluationResults, got {}",
               python_type_name(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(pricer.ptr())))),
               common::conversion::given_type_name(out.ptr()))));
}

MARIVEL_REGISTER_CLASS(Instrument, instrument_type);
MARIVEL_REGISTER_CLASS(Trade, trade_type);
MARIVEL_REGISTER_CLASS(Pricer, pricer_type);
MARIVEL_REGISTER_CLASS(MarketDataProvider, provider_type);

}  // namespace marivel::python::pricing::extension

namespace marivel::python::pricing::nesting {

namespace {
// One counter per thread, since each thread has its own stack; evaluations running side by side on
// other threads do not add to it.
thread_local int depth = 0;
}  // namespace

// True only inside another evaluation: the outermost one is let through however little stack is
// left, so the message about nesting is never given to a call that is not nested.
bool stack_short() { return depth > 0 && !utils::stackroom::room(kStackMargin); }

// Checks the stack first and the fixed limit second, because a thread with a small stack can run
// out long before `kMaxDepth`. Both raise before the counter moves, and a constructor that throws
// gets no destructor call, so the count stays balanced.
Level::Level() {
    if (stack_short()) {
        const std::string text = format(
            "maximum evaluation depth exceeded: {} nested evaluations (Python pricers evaluating again, or "
            "portfolios inside portfolios) leave too little of the {} KiB stack of this thread for another; nest "
            "fewer, or evaluate on a thread with a larger stack (threading.stack_size(...) before the thread starts)",
            depth, utils::stackroom::bounds().size / 1024);
        PyErr_SetString(PyExc_RecursionError, text.c_str());
        throw nanobind::python_error();
    }
    // The counter holds the levels already open, so `kMaxDepth` of them may be open at once and
    // the next is refused: were the limit 3, depths 0, 1 and 2 would pass and depth 3 would raise.
    if (depth >= kMaxDepth) {
        PyErr_Format(PyExc_RecursionError,
                     "maximum evaluation depth exceeded: more than %d nested evaluations (Python pricers "
                     "evaluating again, or portfolios inside portfolios)",
                     kMaxDepth);
        throw nanobind::python_error();
    }
    ++depth;
}

// Also runs when a pricer raises, so a failed evaluation does not use up depth for the next one on
// this thread.
Level::~Level() { --depth; }

}  // namespace marivel::python::pricing::nesting
