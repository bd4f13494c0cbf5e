#include "lib/registry.hpp"

#include <iterator>
#include <unordered_map>

namespace marivel::python::lib::registry {

namespace {

// One line per class. To add a class: include its header above and replace nullptr by its type getter.
const ClassEntry kClasses[] = {
    // enumerations
    {"Level", nullptr},
    {"Interpolator", nullptr},
    {"UnitedStatesMarket", nullptr},
    {"BrazilMarket", nullptr},
    {"AustraliaMarket", nullptr},
    {"CanadaMarket", nullptr},
    {"NewZealandMarket", nullptr},
    {"SouthKoreaMarket", nullptr},
    {"ChinaMarket", nullptr},
    {"JointCalendarRule", nullptr},
    {"Currency", nullptr},
    {"MarketIndex", nullptr},
    {"Side", nullptr},
    {"Compounding", nullptr},
    {"Frequency", nullptr},
    {"DayCounter", nullptr},
    {"TimeUnit", nullptr},
    {"BusinessDayConvention", nullptr},
    {"DateGenerationRule", nullptr},
    {"Request", nullptr},
    {"VolatilityType", nullptr},
    {"SmileType", nullptr},
    {"ScenarioType", nullptr},
    {"OptionType", nullptr},
    {"CapFloorType", nullptr},
    {"CapletFloorletType", nullptr},
    {"PaymentStructure", nullptr},
    // time
    {"Date", nullptr},
    {"DateTime", nullptr},
    {"Period", nullptr},
    {"Calendar", nullptr},
    {"Schedule", nullptr},
    {"IMM", nullptr},
    // market data
    {"QuoteStore", nullptr},
    {"FixingStore", nullptr},
    {"FxStore", nullptr},
    {"SnapshotSelectionRule", nullptr},
    {"SnapshotSelector", nullptr},
    {"MarketSnapshot", nullptr},
    {"MarketSnapshotStore", nullptr},
    {"CurveConfiguration", nullptr},
    {"CreditCurveConfiguration", nullptr},
    {"VolatilitySurfaceConfiguration", nullptr},
    {"VolatilityCubeConfiguration", nullptr},
    {"PricerConfiguration", nullptr},
    {"SimulationConfiguration", nullptr},
    {"Shock", nullptr},
    {"Scenario", nullptr},
    {"ZeroRateTermStructure", nullptr},
    {"TenorBasedZeroRateTermStructure", nullptr},
    {"DiscountCurve", nullptr},
    {"VolatilitySurface", nullptr},
    {"VolatilityCube", nullptr},
    {"Simulation", nullptr},
    // pricing
    {"SingleCurveCSADiscountPolicy", nullptr},
    {"FixedIncomeDiscountPolicy", nullptr},
    {"BondPricingAnchor", nullptr},
    {"PricingContext", nullptr},
    // extension bases
    {"Instrument", nullptr},
    {"Trade", nullptr},
    {"Pricer", nullptr},
    {"MarketDataProvider", nullptr},
    {"Evaluator", nullptr},
    {"SwaptionType", nullptr},
    // products, loans, coupons, contracts
    {"EquityForward", nullptr},
    {"EuropeanSwaption", nullptr},
    {"Swap", nullptr},
    {"Loan", nullptr},
    {"LoanRepaymentStructure", nullptr},
    {"PrepaymentModelConfiguration", nullptr},
    {"CrossCurrencySwap", nullptr},
    {"BasisSwap", nullptr},
    {"FixFloatCrossCurrencySwap", nullptr},
    {"FixedRateBond", nullptr},
    {"InterestRate", nullptr},
    {"PayoffOps", nullptr},
    {"FixedRateCoupon", nullptr},
    {"FloatingRateCoupon", nullptr},
    {"OptionEmbeddedCoupon", nullptr},
    {"CallScheduleEntry", nullptr},
    {"SteppedCouponBond", nullptr},
    {"FloatingRateNote", nullptr},
    {"FixedRateDeposit", nullptr},
    {"FxForward", nullptr},
    {"FxOption", nullptr},
    {"EquityOption", nullptr},
    {"CreditDefaultSwap", nullptr},
    {"CapFloor", nullptr},
    {"CapletFloorlet", nullptr},
    {"RateFutures", nullptr},
    {"ScriptedProduct", nullptr},
    // results and portfolio
    {"EvaluationResults", nullptr},
    {"Portfolio", nullptr},
    // XVA
    {"XvaConfig", nullptr},
    {"CsaTerms", nullptr},
    {"NettingSet", nullptr},
    {"XvaResult", nullptr},
    {"ExposureProfile", nullptr},
};
static_assert(std::size(kClasses) == 98);

// Native __new__ functions of the constructible classes, by class. Written while type objects are built
// (interpreter lock held), read by native_new.
std::unordered_map<PyTypeObject*, PyObject*>& native_news() {
    static auto* map = new std::unordered_map<PyTypeObject*, PyObject*>();
    return *map;
}

// Allocation slot of a constructible class (and, inherited, of its Python subclasses): calls the nanobind
// __new__ of the nearest registered class in the method resolution order with the requested subtype.
PyObject* native_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    PyObject* mro = subtype->tp_mro;
    if (!mro || !PyTuple_Check(mro)) {
        PyErr_SetString(PyExc_TypeError, "class has no method resolution order");
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto found = native_news().find(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)));
        if (found == native_news().end()) continue;
        Py_ssize_t n = PyTuple_GET_SIZE(args);
        PyObject* full = PyTuple_New(n + 1);
        if (!full) return nullptr;
        Py_INCREF(subtype);
        PyTuple_SET_ITEM(full, 0, reinterpret_cast<PyObject*>(subtype));
        for (Py_ssize_t j = 0; j < n; ++j) {
            PyObject* item = PyTuple_GET_ITEM(args, j);
            Py_INCREF(item);
            PyTuple_SET_ITEM(full, j + 1, item);
        }
        PyObject* made = PyObject_Call(found->second, full, kwargs);
        Py_DECREF(full);
        return made;
    }
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", subtype->tp_name);
    return nullptr;
}

PyTypeObject* nanobind_function_type() {
    static PyTypeObject* type = Py_TYPE(nb::cpp_function([] {}).ptr());
    return type;
}

}  // namespace

std::span<const ClassEntry> classes() { return kClasses; }

nb::handle scope() {
    static PyObject* home = [] {
        PyObject* m = PyModule_New("marivel");
        if (!m) throw nb::python_error();
        if (!nb::register_module(m)) throw nb::python_error();
        // Type objects live for the process by design; nanobind's exit-time leak report would list them.
        nb::set_leak_warnings(false);
        return m;
    }();
    return home;
}

nb::handle finish(nb::handle type, Construction construction) {
    if (!PyType_Check(type.ptr())) {
        PyErr_SetString(PyExc_TypeError, "registry::finish() expects a class");
        throw nb::python_error();
    }
    auto* tp = reinterpret_cast<PyTypeObject*>(type.ptr());
    nb::dict own = nb::borrow<nb::dict>(tp->tp_dict);

    // nanobind stores static methods as bare function objects; make them ordinary static methods.
    nb::object staticmethod = nb::module_::import_("builtins").attr("staticmethod");
    nb::list items(own.attr("items")());
    for (nb::handle item : items) {
        nb::handle key = item[0], value = item[1];
        if (Py_TYPE(value.ptr()) != nanobind_function_type()) continue;
        if (nb::str(key).equal(nb::str("__new__"))) continue;
        type.attr(key) = staticmethod(value);
    }

    if (construction == Construction::New) {
        PyObject* made = PyDict_GetItemString(tp->tp_dict, "__new__");
        if (!made) {
            PyErr_Format(PyExc_TypeError, "%s: a natively constructed class needs nb::new_(...)", tp->tp_name);
            throw nb::python_error();
        }
        Py_INCREF(made);
        native_news()[tp] = made;
        tp->tp_new = native_new;
        nb::object text = type.attr("__text_signature__");
        if (!text.is_none()) {
            nb::module_ inspect = nb::module_::import_("inspect");
            type.attr("__signature__") = inspect.attr("_signature_fromstr")(inspect.attr("Signature"), type, text);
        }
    } else {
        tp->tp_new = nullptr;
    }
    // nanobind's type-level vectorcall constructs without consulting tp_new or a replaced __new__.
    tp->tp_vectorcall = nullptr;
    PyType_Modified(tp);
    return nb::borrow(type).release();
}

void add(nb::handle module, const char* name, nb::handle object) {
    PyObject* all = PyObject_GetAttrString(module.ptr(), "__all__");
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        all = PyList_New(0);
        if (!all) throw nb::python_error();
        if (PyObject_SetAttrString(module.ptr(), "__all__", all) < 0) {
            Py_DECREF(all);
            throw nb::python_error();
        }
    }
    nb::object list = nb::steal(all);
    list.attr("append")(nb::str(name));
    module.attr(name) = object;
}

void register_classes(nb::handle module) {
    for (const ClassEntry& entry : kClasses) {
        if (!entry.type) continue;
        add(module, entry.name, entry.type());
    }
}

}  // namespace marivel::python::lib::registry
