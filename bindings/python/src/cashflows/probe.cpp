// A private module attribute, `_cashflow_probe`, present only in builds with the test hooks: it reads payoff
// expressions from Python values through the shared conversion helpers and hands back what the engine
// makes of them, until the payoff class exists. Not part of __all__.
#include "cashflows/probe.hpp"

#ifdef MARIVEL_TEST_HOOKS

#include <nanobind/stl/string.h>

#include "common/conversion.hpp"
#include "common/errors.hpp"
#include "common/representation.hpp"
#include "instruments/cashflows/payoffops.hpp"
#include "instruments/coupons.hpp"
#include "instruments/payoffs.hpp"
#include "utils/siphash.hpp"

namespace marivel::python::cashflows {

namespace nb = nanobind;
namespace conv = common::conversion;
using instruments::cashflows::payoffops::PayoffOps;

namespace {
PayoffOps read(nb::handle v) { return conv::from_py<PayoffOps>(v, "payoff"); }

// f(the payoff): a PayoffOps object's own, as it holds it (neither copied nor through the dict form); any other
// value read.
template <class F>
auto on_payoff(nb::handle v, F&& f) {
    if (nb::isinstance<payoffs::PyPayoffOps>(v)) return f(nb::cast<const payoffs::PyPayoffOps&>(v).payoff);
    return f(read(v));
}
}  // namespace

nb::handle cashflow_probe() {
    static nb::module_* made = nullptr;
    if (made) return *made;
    nb::module_ m = nb::steal<nb::module_>(PyModule_New("marivel._cashflow_probe"));
    if (!m.is_valid()) throw nb::python_error();
    auto value = nb::arg("value").none();
    // Reads the dict form and writes it back the way to_dict does.
    m.def("payoff", [](nb::handle v) { return common::representation::to_dict(read(v)); }, value);
    m.def("payoff_debug", [](nb::handle v) {
        return on_payoff(v, [](const PayoffOps& p) { return p.to_string(); });
    }, value);
    m.def("payoff_eval", [](nb::handle v, double fixing) {
        return common::errors::unwrap(read(v).eval(fixing));
    }, value, nb::arg("fixing"));
    m.def("payoff_equal", [](nb::handle a, nb::handle b) {
        return on_payoff(a, [&](const PayoffOps& x) { return on_payoff(b, [&](const PayoffOps& y) { return x == y; }); });
    }, nb::arg("a").none(), nb::arg("b").none());
    m.def("payoff_hash", [](nb::handle v) {
        return on_payoff(v, [](const PayoffOps& p) { return utils::siphash::as_python_hash(p.hash()); });
    }, value);
    // A coupon list read as a bond or a loan reads its `coupons` argument, written back as tagged dicts.
    m.def("coupon_list", [](nb::handle v, const std::string& label) {
        auto list = coupons::definition_list_from_py(v, label);
        PyObject* out = common::conversion::json_to_py(coupons::tagged_dict_list(list));
        if (!out) throw nb::python_error();
        return nb::steal(out);
    }, value, nb::arg("label"));
    made = new nb::module_(std::move(m));
    return *made;
}

}  // namespace marivel::python::cashflows

#endif
