// SingleCurveCSADiscountPolicy and FixedIncomeDiscountPolicy: immutable, not bound to a thread.
#include "pricing/collateral.hpp"

#include <nanobind/stl/string.h>

#include "common/conversion.hpp"
#include "common/enums.hpp"
#include "common/errors.hpp"
#include "lib/registry.hpp"
#include "market/dictforms.hpp"
#include "common/dictaccess.hpp"

namespace marivel::python::pricing::collateral {

namespace errors = common::errors;
namespace conversion = common::conversion;
namespace enums = common::enums;
namespace registry = lib::registry;

namespace {

// Wraps the engine's currency code as the Python enum object. The steal takes over the reference
// that from_engine_object returns, and a null result means a Python error is already set, which
// python_error then carries out to the caller.
nb::object currency_object(Currency c) {
    nb::object o = nb::steal(enums::Currency::from_engine_object(c.code()));
    if (!o) throw nb::python_error();
    return o;
}

nb::object index_object(const MarketIndex& index) {
    nb::object o = nb::steal(enums::MarketIndex::from_engine_object(index));
    if (!o) throw nb::python_error();
    return o;
}

// Gives the currency as plain Python text for the dict forms, where the property getters give the
// enum object.
nb::object code_text(Currency c) { return errors::text(c.to_string()); }

// Must run once per process, since it creates the Python type; csa_type guards that with its
// static.
nb::handle register_csa() {
    nb::class_<PyCsaPolicy> c(registry::scope(), "SingleCurveCSADiscountPolicy",
                              "SingleCurveCSADiscountPolicy(collateral_currency, collateral_index)\n--\n\n"
                              "Collateral currency and remuneration curve used by the single-curve CSA policy.");
    // The factory returns a complete value, so no half-filled policy is ever visible from Python.
    // Both arguments are marked none() so that None reaches the extractors and is judged there,
    // not turned away by nanobind's overload matching.
    c.def(nb::new_([](nb::handle collateral_currency, nb::handle collateral_index) {
              PyCsaPolicy p;
              // The currency is read before the index, so when both are wrong the error is about
              // the currency.
              p.terms.collateral_currency = conversion::extract_enum<Currency>(
                  collateral_currency, "currency enum or string", "collateral_currency");
              p.terms.collateral_index = conversion::extract_market_index(collateral_index);
              return p;
          }),
          nb::arg("collateral_currency").none(), nb::arg("collateral_index").none());
    c.def_prop_ro("collateral_currency",
                  [](const PyCsaPolicy& s) { return currency_object(s.terms.collateral_currency); });
    c.def_prop_ro("collateral_index", [](const PyCsaPolicy& s) { return index_object(s.terms.collateral_index); });
    c.def("to_dict", [](const PyCsaPolicy& s) {
        nb::dict d;
        d["collateral_currency"] = code_text(s.terms.collateral_currency);
        d["collateral_index"] = market::market_index_to_py(s.terms.collateral_index);
        return d;
    });
    // Always the base class, whatever class it is called through.
    c.def_static("from_dict", [](nb::handle obj) { return PyCsaPolicy{conversion::from_py<CsaTerms>(obj, "CSA policy")}; },
                 nb::arg("obj").none(), "Builds a policy from collateral_currency and collateral_index.");
    common::dictaccess::define(c);
    // Construction::New goes with the nb::new_ constructor bound above.
    return registry::finish(c, registry::Construction::New);
}

nb::handle register_fixed_income() {
    nb::class_<PyFixedIncomePolicy> c(
        registry::scope(), "FixedIncomeDiscountPolicy",
        "FixedIncomeDiscountPolicy(discount_curve_by_currency, prefer_instrument_index=True)\n--\n\n"
        "Select discount curves by the cashflow currency.\n\n"
        "Parameters\n----------\n"
        "discount_curve_by_currency : dict[Currency | str, MarketIndex | str]\n"
        "    Currency-to-curve mapping. Each index must identify a configured curve.\n"
        "prefer_instrument_index : bool, optional\n"
        "    Use an instrument's discount index when present. Defaults to True.\n"
        "    Loans obtain their discount curve from the currency mapping.\n\n"
        "Examples\n--------\n"
        "FixedIncomeDiscountPolicy(discount_curve_by_currency={Currency.EUR: MarketIndex.ESTR})");
    c.def(nb::new_([](nb::handle discount_curve_by_currency, nb::handle prefer_instrument_index) {
              // A dict subclass passes this check; None and other mappings do not. An empty dict
              // is accepted and gives a policy with no currency entries.
              if (!PyDict_Check(discount_curve_by_currency.ptr()))
                  errors::raise(errors::invalid_type(discount_curve_by_currency, "dict", "discount_curve_by_currency"));
              // Only True and False pass: 1, 0 and None are refused rather than read by
              // truthiness.
              if (!PyBool_Check(prefer_instrument_index.ptr()))
                  errors::raise(errors::invalid_type(prefer_instrument_index, "bool", "prefer_instrument_index"));
              PyFixedIncomePolicy p;
              // Comparing addresses is enough here, because True and False are single objects and
              // the check above admits nothing else.
              p.prefer_instrument_index = prefer_instrument_index.ptr() == Py_True;
              // Items are copied first: reading a key or value may run user code that changes the dict.
              nb::object items = nb::steal(PyDict_Items(discount_curve_by_currency.ptr()));
              if (!items) throw nb::python_error();
              // The list belongs to this call alone, so its length stays fixed and the borrowed
              // pairs below stay alive while items does.
              const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
              for (Py_ssize_t i = 0; i < n; ++i) {
                  nb::handle pair(PyList_GET_ITEM(items.ptr(), i));
                  // Each key is read before its value, and the first unreadable one throws,
                  // abandoning the whole policy.
                  Currency ccy = conversion::extract_currency(PyTuple_GET_ITEM(pair.ptr(), 0));
                  MarketIndex index = conversion::extract_market_index(PyTuple_GET_ITEM(pair.ptr(), 1));
                  // Appended without a search for an earlier entry of the same currency; to_dict
                  // and build settle repeats by letting the later one win.
                  p.discount_curve_by_currency.emplace_back(ccy, std::move(index));
              }
              return p;
          }),
          nb::arg("discount_curve_by_currency").none(), nb::arg("prefer_instrument_index").none() = nb::bool_(true));
    c.def("to_dict", [](const PyFixedIncomePolicy& s) {
        // A repeated currency keeps its first position and takes the later index, as the built policy does.
        nb::dict mapping;
        // Keying by text makes repeats meet: pairs (EUR, A), (USD, B), (EUR, C) are written as
        // EUR: C, then USD: B.
        for (const auto& [ccy, index] : s.discount_curve_by_currency)
            mapping[code_text(ccy)] = market::market_index_to_py(index);
        nb::dict d;
        d["discount_curve_by_currency"] = mapping;
        d["prefer_instrument_index"] = nb::bool_(s.prefer_instrument_index);
        return d;
    }, "Returns the currency-to-curve mapping and discount preference.");
    common::dictaccess::define(c);
    return registry::finish(c, registry::Construction::New);
}

}  // namespace

// Makes a fresh engine policy on each call and leaves the stored pairs untouched, so it can be
// called repeatedly.
core::collateral::FixedIncomeDiscountPolicy PyFixedIncomePolicy::build() const {
    core::collateral::FixedIncomeDiscountPolicy policy(prefer_instrument_index);
    // Pairs are applied in stored order, which is what lets a later index replace an earlier one.
    // The policy is moved through each step and assigned back, so it is valid again before the
    // next pair.
    for (const auto& [ccy, index] : discount_curve_by_currency)
        policy = std::move(policy).with_discount_curve_index(ccy, index);
    return policy;
}

// The type is created on the first call and the same handle is returned afterwards. If
// registration throws, the static stays unset and the next call tries again.
nb::handle csa_type() {
    static nb::handle type = register_csa();
    return type;
}

nb::handle fixed_income_type() {
    static nb::handle type = register_fixed_income();
    return type;
}

// Null means the object is some other type, so callers can test for a policy without catching
// anything. The pointer refers into the Python object, so it must not outlive obj.
const PyCsaPolicy* held_csa(nb::handle obj) {
    if (!nb::isinstance(obj, csa_type())) return nullptr;
    return &nb::cast<const PyCsaPolicy&>(obj);
}

const PyFixedIncomePolicy* held_fixed_income(nb::handle obj) {
    if (!nb::isinstance(obj, fixed_income_type())) return nullptr;
    return &nb::cast<const PyFixedIncomePolicy&>(obj);
}

// The accessor function is passed, not a type object, because the type does not exist until that
// function first runs.
MARIVEL_REGISTER_CLASS(SingleCurveCSADiscountPolicy, csa_type);
MARIVEL_REGISTER_CLASS(FixedIncomeDiscountPolicy, fixed_income_type);

}  // namespace marivel::python::pricing::collateral
