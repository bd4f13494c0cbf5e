/*
 * Turns market indices into Python data and, when MARIVEL_TEST_HOOKS is defined, builds a module
 * that exposes the dict readers and writers to Python tests. Most functions of that module send a
 * Python value through from_py to the engine type and back through a writer, so a test can compare
 * what went in with what came out. Two writers appear: to_py and representation::to_dict, whose
 * results can differ in form, such as the order of keys. Market indices take their own writer here
 * because of the Collateral pair.
 */
#include "market/dictforms.hpp"

#include <nanobind/stl/string.h>

#include "common/conversion.hpp"
#include "common/representation.hpp"
#include "instruments/rates/oisconventions.hpp"
#include "market/curves.hpp"
#include "quotes/quote.hpp"
#include "quotes/quotestore.hpp"
#include "rates/bootstrapping/creditcurveconfiguration.hpp"
#include "rates/bootstrapping/curveconfiguration.hpp"
#include "rates/interestrate.hpp"

namespace marivel::python::market {

namespace nb = nanobind;
using indices::marketindex::MarketIndex;

nb::object market_index_to_py(const MarketIndex& index) {
    if (index.kind() != MarketIndex::Collateral) return common::conversion::to_py(index);
    // The index currency comes first and the collateral currency second, as in {"Collateral":
    // ("EUR", "USD")}. The std::string copies provide the terminating zero that nb::str reads up
    // to, and they live until the tuple is built.
    nb::object pair = nb::make_tuple(nb::str(std::string(index.currency().as_str()).c_str()),
                                     nb::str(std::string(index.collateral_currency().as_str()).c_str()));
    nb::dict out;
    out["Collateral"] = pair;
    return out;
}

#ifdef MARIVEL_TEST_HOOKS

nb::handle market_probe() {
    namespace conv = common::conversion;
    using currencies::currency::Currency;
    using indices::fxpair::FxPair;
    using rates::compounding::Compounding;
    using rates::interestrate::InterestRate;
    using rates::interestrate::RateDefinition;

    // Held through a pointer that is never deleted, so no destructor touches the module at process
    // exit, when the interpreter may already be gone.
    static nb::module_* made = nullptr;
    if (made) return *made;
    nb::module_ m = nb::steal<nb::module_>(PyModule_New("marivel._market_probe"));
    if (!m.is_valid()) throw nb::python_error();
    // Lets None through to the readers, which decide for themselves whether it is a value; the
    // overnight coupon conventions below are read as an optional.
    auto value = nb::arg("value").none();
    // Each reads its argument through the dict form and writes the value back as Python data.
    m.def("currency", [](nb::handle v) { return conv::to_py(conv::from_py<Currency>(v, "currency")); }, value);
    m.def("fx_pair", [](nb::handle v) { return conv::to_py(conv::from_py<FxPair>(v, "fx pair")); }, value);
    m.def("market_index", [](nb::handle v) { return market_index_to_py(conv::from_py<MarketIndex>(v, "market index")); },
          value);
    m.def("market_index_debug",
          [](nb::handle v) { return conv::from_py<MarketIndex>(v, "market index").debug_string(); }, value);
    // Takes text and parses it with from_str, without the dict reader the other index functions
    // use.
    m.def("parse_market_index", [](std::string text) { return market_index_to_py(MarketIndex::from_str(text)); });
    m.def("compounding", [](nb::handle v) { return conv::to_py(conv::from_py<Compounding>(v, "compounding")); },
          value);
    m.def("rate_definition",
          [](nb::handle v) { return conv::to_py(conv::from_py<RateDefinition>(v, "rate definition")); }, value);
    m.def("interest_rate", [](nb::handle v) {
        return common::representation::to_dict(conv::from_py<InterestRate<double>>(v, "interest rate"));
    }, value);
    // Quotes and their stores are read from Python values only; the writers give the Python dict.
    m.def("quote", [](nb::handle v) { return conv::to_py(conv::from_py<quotes::quote::Quote>(v, "quote")); }, value);
    // The JSON value JSON text is written from: keys sorted, null for non-finite numbers.
    m.def("quote_json", [](nb::handle v) {
        auto j = utils::serialization::to_json(conv::from_py<quotes::quote::Quote>(v, "quote"));
        // The JSON writer can fail, so its error is raised before the result is dereferenced.
        if (!j) common::errors::raise(conv::mv_err(j.error()));
        PyObject* out = conv::json_to_py(*j);
        // json_to_py signals failure with null, which must be raised here and not returned as an
        // object. Otherwise out is a new reference that steal takes over.
        if (!out) conv::raise_dict_conversion_failure();
        return nb::steal(out);
    }, value);
    m.def("quote_store", [](nb::handle v) {
        return conv::to_py(conv::from_py<quotes::quotestore::QuoteStore>(v, "quote store"));
    }, value);
    m.def("overnight_coupon_conventions", [](nb::handle v) {
        using instruments::rates::oisconventions::OvernightCouponConventions;
        auto c = conv::from_py<std::optional<OvernightCouponConventions>>(v, "overnight coupon conventions");
        // An empty optional becomes None. The str is wrapped in nb::object because both branches
        // of the conditional need one common type.
        return c ? nb::object(nb::str(c->to_string().c_str())) : nb::none();
    }, value);
    // The engine curve a CSA term would read from any accepted value, written back as its dict.
    m.def("extract_zero_curve", [](nb::handle v) { return conv::to_py(curves::extract_zero_curve(v)); }, value);
    // Curve and credit-curve configurations, one or a list: the Python dict in field order, or the JSON
    // value's form (keys sorted) as a configuration class's to_dict gives it.
    using rates::bootstrapping::creditcurveconfiguration::CreditCurveConfiguration;
    using rates::bootstrapping::curveconfiguration::CurveConfiguration;
    m.def("curve_configuration", [](nb::handle v) {
        return conv::to_py(conv::from_py<CurveConfiguration>(v, "curve configuration"));
    }, value);
    m.def("curve_configurations", [](nb::handle v) {
        return conv::to_py(conv::from_py<std::vector<CurveConfiguration>>(v, "curve configurations"));
    }, value);
    // Reads the same way as curve_configuration and differs only in the writer, so the two can be
    // compared on one input.
    m.def("curve_configuration_to_dict", [](nb::handle v) {
        return common::representation::to_dict(conv::from_py<CurveConfiguration>(v, "curve configuration"));
    }, value);
    m.def("credit_curve_configuration", [](nb::handle v) {
        return conv::to_py(conv::from_py<CreditCurveConfiguration>(v, "credit curve configuration"));
    }, value);
    m.def("credit_curve_configurations", [](nb::handle v) {
        return conv::to_py(conv::from_py<std::vector<CreditCurveConfiguration>>(v, "credit curve configurations"));
    }, value);
    m.def("credit_curve_configuration_to_dict", [](nb::handle v) {
        return common::representation::to_dict(conv::from_py<CreditCurveConfiguration>(v, "credit curve configuration"));
    }, value);
    // Set only after every function is defined: if a definition throws, made stays null, m
    // releases the half-built module and the next call starts over.
    made = new nb::module_(std::move(m));
    return *made;
}

#endif

}  // namespace marivel::python::market
