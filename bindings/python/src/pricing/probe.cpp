#include "pricing/probe.hpp"

#ifdef MARIVEL_TEST_HOOKS

#include <nanobind/stl/string.h>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "common/conversion.hpp"
#include "common/errors.hpp"
#include "common/representation.hpp"
#include "core/pricerconfiguration.hpp"
#include "pricing/collateral.hpp"
#include "pricing/extension.hpp"

namespace marivel::python::pricing {

namespace nb = nanobind;
namespace conv = common::conversion;
namespace pc = marivel::core::pricerconfiguration;

nb::handle pricing_probe() {
    static nb::module_* made = nullptr;
    if (made) return *made;
    nb::module_ m = nb::steal<nb::module_>(PyModule_New("marivel._pricing_probe"));
    if (!m.is_valid()) throw nb::python_error();
    auto value = nb::arg("value").none();
    // Reads through the dict form and writes back as Python data in field order.
    m.def("pricer_configuration", [](nb::handle v) {
        return conv::to_py(conv::from_py<pc::PricerConfiguration>(v, "pricer configuration"));
    }, value);
    // The JSON value's form (keys sorted), as to_dict gives it.
    m.def("pricer_configuration_to_dict", [](nb::handle v) {
        return common::representation::to_dict(conv::from_py<pc::PricerConfiguration>(v, "pricer configuration"));
    }, value);
    m.def("pricer_debug", [](nb::handle v) {
        return conv::from_py<pc::PricerConfiguration>(v, "pricer configuration").pricer.debug_string();
    }, value);
    // None when the configuration is valid, else the validation's failure raised.
    m.def("validate", [](nb::handle v) {
        common::errors::unwrap(conv::from_py<pc::PricerConfiguration>(v, "pricer configuration").validate());
    }, value);
    // The index the built engine fixed-income policy maps a currency to, or None.
    m.def("fixed_income_discount_curve", [](nb::handle policy, nb::handle currency) -> nb::object {
        const auto* held = pricing::collateral::held_fixed_income(policy);
        if (!held) common::errors::raise(common::errors::invalid_type(policy, "FixedIncomeDiscountPolicy"));
        const auto built = held->build();
        const auto* index = built.discount_curve(common::conversion::extract_currency(currency));
        if (!index) return nb::none();
        return common::errors::text(index->to_string());
    });
    // The registry of Python pricers and call_pricer, before a context owns one.
    using extension::PricerRegistry;
    nb::class_<PricerRegistry>(m, "PricerRegistry")
        .def(nb::init<>())
        .def("register", [](PricerRegistry& r, nb::handle type, nb::handle pricer) { r.register_pricer(type, pricer); })
        .def("unregister", &PricerRegistry::unregister)
        .def("resolve", &PricerRegistry::resolve)
        .def("__len__", &PricerRegistry::size);
    m.def("call_pricer", [](nb::handle pricer, nb::handle trade, nb::handle requests, nb::handle context) {
        std::vector<core::request::Request> reqs =
            requests.is_none() ? std::vector<core::request::Request>{core::request::Request::value()}
                               : conv::extract_requests(requests);
        return extension::call_pricer(pricer, trade, reqs, context);
    }, nb::arg("pricer"), nb::arg("trade"), nb::arg("requests").none(), nb::arg("context").none());
    m.def("python_type_name", [](nb::handle t) { return extension::python_type_name(t); });
    // The calling thread's tape: (recording, node count); record_variable puts one node on it.
    m.def("tape_state", [] { return nb::make_tuple(ad::tape::is_recording(), ad::tape::thread_tape().len()); });
    m.def("record_variable", [] { (void)ad::dual::Dual::make(1.0); });
    made = new nb::module_(std::move(m));
    return *made;
}

}  // namespace marivel::python::pricing

#endif
