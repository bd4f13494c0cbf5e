#pragma once
// The frame every product class shares: a nanobind class deriving from Instrument that holds the product's
// terms (a record with a `describe`, so its dict form comes from the serialisation facility), read-only
// getters, to_dict / from_dict / keys / [] / repr, the thread check and the extraction of a copy of the
// terms. See docs/architecture.md, "Python product classes".
#include <nanobind/nanobind.h>

#include <cstddef>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/conversion.hpp"
#include "common/dictaccess.hpp"
#include "common/enums.hpp"
#include "common/errors.hpp"
#include "common/representation.hpp"
#include "instruments/positiontrade.hpp"
#include "instruments/termargs.hpp"
#include "lib/registry.hpp"
#include "pricing/dispatch.hpp"
#include "pricing/extension.hpp"
#include "time/pycalendar.hpp"
#include "time/pydate.hpp"
#include "utils/format.hpp"
#include "volatility/volatilityindexing.hpp"

namespace marivel::python::products {

namespace nb = nanobind;

// A product object: the Instrument part (identifier, thread) and the product's own terms.
template <class Terms>
struct Product : pricing::extension::PyInstrument {
    Terms terms;
};

template <class Terms>
using ProductClass = nb::class_<Product<Terms>, pricing::extension::PyInstrument>;

// Where each product class keeps its type object, so extraction needs no lookup by name.
template <class Terms>
struct TypeSlot {
    static inline nb::handle type;
};

// The product's terms when used on its creating thread; another thread raises the binding error.
template <class Terms>
const Terms& terms_of(nb::handle self) {
    const Product<Terms>& p = nb::cast<const Product<Terms>&>(self);
    if (p.thread != PyThread_get_thread_ident())
        common::errors::raise(common::errors::binding_error(
            format("{} objects can only be used on the thread that created them",
                   pricing::extension::python_type_name(nb::handle((PyObject*)Py_TYPE(self.ptr()))))));
    return p.terms;
}

// A copy of the terms of an object of the class (or a Python subclass), else nullopt. Only the native
// terms count: attributes a subclass adds or overrides are not consulted.
template <class Terms>
std::optional<Terms> extract(nb::handle obj) {
    nb::handle type = TypeSlot<Terms>::type;
    if (!type || !nb::isinstance(obj, type)) return std::nullopt;
    return terms_of<Terms>(obj);
}

// ---- getter values ------------------------------------------------------------------------------------

using termargs::owned_or_raise;

inline nb::object term_object(double x) { return nb::float_(x); }
inline nb::object term_object(bool x) { return nb::bool_(x); }
inline nb::object term_object(const std::string& s) { return common::errors::text(s); }
inline nb::object term_object(time::date::Date d) { return termargs::date_object(d); }
inline nb::object term_object(const time::calendar::Calendar& c) { return pytime::calendar_object(c); }
inline nb::object term_object(currencies::currency::Currency c) {
    return owned_or_raise(common::enums::Currency::from_engine_object(c.code()));
}
inline nb::object term_object(const indices::marketindex::MarketIndex& m) { return termargs::index_object(m); }
// A strike reads back in its dict form: "Atm", {"Absolute": x} or {"Relative": x}.
nb::object term_object(const volatility::volatilityindexing::Strike& k);
// Enumeration terms: the interned member of the Python class bound to the engine type.
#define MV_PRODUCT_ENUM_TERM(Class)                                                        \
    inline nb::object term_object(common::enums::Class::Engine v) {                        \
        return owned_or_raise(common::enums::Class::from_engine_object(v));                \
    }
MV_PRODUCT_ENUM_TERM(DayCounter)
MV_PRODUCT_ENUM_TERM(Compounding)
MV_PRODUCT_ENUM_TERM(Frequency)
MV_PRODUCT_ENUM_TERM(BusinessDayConvention)
MV_PRODUCT_ENUM_TERM(DateGenerationRule)
MV_PRODUCT_ENUM_TERM(PaymentStructure)
MV_PRODUCT_ENUM_TERM(Side)
MV_PRODUCT_ENUM_TERM(OptionType)
MV_PRODUCT_ENUM_TERM(CapFloorType)
MV_PRODUCT_ENUM_TERM(CapletFloorletType)
MV_PRODUCT_ENUM_TERM(SwaptionType)
#undef MV_PRODUCT_ENUM_TERM

template <class T>
nb::object term_object(const std::optional<T>& v) {
    if (!v) return nb::none();
    return term_object(*v);
}
template <class T>
nb::object term_object(const std::vector<T>& v) {
    nb::list out;
    for (const auto& x : v) out.append(term_object(x));
    return out;
}

// Texts kept for the process: nanobind keeps the pointer it is given for a doc text.
inline const char* kept(std::string text) {
    static std::deque<std::string> texts;
    return texts.emplace_back(std::move(text)).c_str();
}

// A read-only property over one term; `documented` adds the frame's contractual-input text.
template <class Terms, class V>
void getter(ProductClass<Terms>& c, const char* name, V Terms::*member, bool documented) {
    auto get = [member](nb::handle self) { return term_object(terms_of<Terms>(self).*member); };
    if (documented)
        c.def_prop_ro(name, get, kept(format("Read-only contractual `{}` input. Collections are returned as copies.", name)));
    else
        c.def_prop_ro(name, get);
}

// ---- construction helpers -----------------------------------------------------------------------------

// An optional float argument: None is absent; anything else must convert (the error names the argument).
std::optional<double> optional_float(nb::handle obj, const char* name);
// A float argument (None refused, naming the argument).
double required_float(nb::handle obj, const char* name);
// A text identifier (a str only, naming "identifier").
std::string identifier_arg(nb::handle obj);
// An optional boolean argument: a bool or None (an integer is refused, naming the argument).
std::optional<bool> optional_bool(nb::handle obj, const char* name);

// The default of a required argument, so that one left out is told from one passed as None: a call short of
// arguments would otherwise be refused by the binding layer with its list of signatures.
nb::handle omitted();
// Raises the TypeError naming the required arguments of `signature` that were left out (those still
// `omitted()`), `hint` after them; nothing when every one was given.
void require_given(std::string_view signature, std::initializer_list<std::pair<const char*, nb::handle>> args,
                   std::string_view hint);

// How a dict's keys fit a class's constructor signature: the parameters without default that it lacks, the keys
// the signature does not take, and every parameter name, in signature order. None when the signature cannot be
// read or takes *args or **kwargs (then it does not bound the keys).
struct KeyFit {
    std::vector<std::string> missing, unknown, names;
};
std::optional<KeyFit> key_fit(nb::handle cls, nb::handle dict);

// An optional term: converted by `extract` when given and not None.
template <class F>
auto optional_term(nb::handle obj, F&& extract) -> std::optional<decltype(extract(obj))> {
    if (obj.is_none()) return std::nullopt;
    return extract(obj);
}

// A product object holding `terms`, with the identifier copied into its Instrument part.
template <class Terms>
Product<Terms> make(Terms terms) {
    Product<Terms> p;
    p.identifier = terms.identifier;
    p.terms = std::move(terms);
    return p;
}

// Starts a product class: base Instrument (attribute dictionary inherited), its doc with the text signature.
template <class Terms>
ProductClass<Terms> define_class(const char* name, const char* doc) {
    pricing::extension::instrument_type();
    return ProductClass<Terms>(lib::registry::scope(), name, doc);
}

// from_dict as a class method: cls(**obj), so a Python subclass gets an object of its own class.
nb::object from_dict(nb::handle cls, nb::handle obj);
void add_from_dict(nb::handle cls);

// The frame's members (to_dict, from_dict, keys, [], repr), then the class is finished and its type kept.
// `to_dict(terms)` writes the dict form; a product with nested classes passes a writer of its own.
template <class Terms, class ToDict>
nb::handle finish_class(ProductClass<Terms>& c, ToDict to_dict, const char* to_dict_doc) {
    c.def("to_dict", [to_dict](nb::handle self) { return to_dict(terms_of<Terms>(self)); }, to_dict_doc);
    common::dictaccess::define(c);
    add_from_dict(c);
    nb::handle type = lib::registry::finish(c, lib::registry::Construction::New);
    TypeSlot<Terms>::type = type;
    return type;
}

template <class Terms>
nb::handle finish_class(ProductClass<Terms>& c, const char* to_dict_doc = "Serializes contract terms for constructor round trips.") {
    return finish_class(c, [](const Terms& t) { return common::representation::to_dict(t); }, to_dict_doc);
}

// ---- terms a valuation reads as numbers ---------------------------------------------------------------

// One number among a trade's terms, under the name of its argument: a number, an optional one (absent passes),
// a strike (Atm carries none) or every element of a list (named with its position).
class FiniteTerm {
public:
    FiniteTerm(const char* name, double value) : name_(name), one_(value) {}
    FiniteTerm(const char* name, const std::optional<double>& value) : name_(name), one_(value.value_or(0.0)) {}
    FiniteTerm(const char* name, const volatility::volatilityindexing::Strike& strike)
        : name_(name), one_(strike.value()) {}
    FiniteTerm(const char* name, const std::vector<double>& values)
        : name_(name), list_(values.data()), count_(values.size()), listed_(true) {}

    const char* name() const { return name_; }
    std::size_t count() const { return listed_ ? count_ : 1; }
    double at(std::size_t i) const { return listed_ ? list_[i] : one_; }
    bool listed() const { return listed_; }

private:
    const char* name_;
    double one_ = 0.0;
    const double* list_ = nullptr;
    std::size_t count_ = 0;
    bool listed_ = false;
};

// Refuses the first term that is not a finite number, as an invalid value naming the trade and the term
// ("trade S1: notional must be finite, got NaN"). Rows call it before their builder: left to the engine, a NaN
// or infinite amount, rate or price gives a NaN value, or an error that names neither the trade nor the term.
// Where a Trade's amount replaces the product's own, the row passes the amount in force.
void require_finite(const std::string& trade, std::initializer_list<FiniteTerm> terms);

// ---- evaluation ---------------------------------------------------------------------------------------

// The Trade's position in an engine product: its notional (`fallback` when it names none), date and side.
template <class Product>
::marivel::instruments::positiontrade::PositionTrade<Product> position(Product product,
                                                                       const pricing::extension::PyTrade& trade,
                                                                       double fallback = 1.0) {
    return {std::move(product), trade.notional.value_or(fallback), trade.trade_date, trade.side};
}

// A dispatch row's answer from an engine pricer discounting under the context's CSA policy.
template <class Pricer, class Trade>
nb::object evaluate_under_csa(const Trade& trade, const pricing::dispatch::Call& call) {
    Pricer pricer;
    pricer.set_discount_policy(pricing::dispatch::csa_policy(call.context));
    return pricing::dispatch::finish(pricer.evaluate(trade, call.requests, call.view));
}

}  // namespace marivel::python::products
