#include "lib/registry.hpp"

#include "common/errors.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace marivel::python::lib::registry {

namespace {

// The registration order. A class joins by MARIVEL_REGISTER_CLASS in its own source file; a name here without
// a registration is skipped, its place kept.
const char* const kOrder[] = {
    // enumerations
    "Level",
    "Interpolator",
    "UnitedStatesMarket",
    "BrazilMarket",
    "AustraliaMarket",
    "CanadaMarket",
    "NewZealandMarket",
    "SouthKoreaMarket",
    "ChinaMarket",
    "JointCalendarRule",
    "Currency",
    "MarketIndex",
    "Side",
    "Compounding",
    "Frequency",
    "DayCounter",
    "TimeUnit",
    "BusinessDayConvention",
    "DateGenerationRule",
    "Request",
    "VolatilityType",
    "SmileType",
    "ScenarioType",
    "OptionType",
    "CapFloorType",
    "CapletFloorletType",
    "PaymentStructure",
    // time
    "Date",
    "DateTime",
    "Period",
    "Calendar",
    "Schedule",
    "IMM",
    // market data
    "QuoteStore",
    "FixingStore",
    "FxStore",
    "SnapshotSelectionRule",
    "SnapshotSelector",
    "MarketSnapshot",
    "MarketSnapshotStore",
    "CurveConfiguration",
    "CreditCurveConfiguration",
    "VolatilitySurfaceConfiguration",
    "VolatilityCubeConfiguration",
    "PricerConfiguration",
    "SimulationConfiguration",
    "Shock",
    "Scenario",
    "ZeroRateTermStructure",
    "TenorBasedZeroRateTermStructure",
    "DiscountCurve",
    "VolatilitySurface",
    "VolatilityCube",
    "Simulation",
    // pricing
    "SingleCurveCSADiscountPolicy",
    "FixedIncomeDiscountPolicy",
    "BondPricingAnchor",
    "PricingContext",
    // extension bases
    "Instrument",
    "Trade",
    "Pricer",
    "MarketDataProvider",
    "Evaluator",
    "SwaptionType",
    // products, loans, coupons, contracts
    "EquityForward",
    "EuropeanSwaption",
    "Swap",
    "Loan",
    "LoanRepaymentStructure",
    "PrepaymentModelConfiguration",
    "CrossCurrencySwap",
    "BasisSwap",
    "FixFloatCrossCurrencySwap",
    "FixedRateBond",
    "InterestRate",
    "PayoffOps",
    "FixedRateCoupon",
    "FloatingRateCoupon",
    "OptionEmbeddedCoupon",
    "CallScheduleEntry",
    "SteppedCouponBond",
    "FloatingRateNote",
    "FixedRateDeposit",
    "FxForward",
    "FxOption",
    "EquityOption",
    "CreditDefaultSwap",
    "CapFloor",
    "CapletFloorlet",
    "RateFutures",
    "ScriptedProduct",
    // results and portfolio
    "EvaluationResults",
    "Portfolio",
    // XVA
    "XvaConfig",
    "CsaTerms",
    "NettingSet",
    "XvaResult",
    "ExposureProfile",
};
static_assert(std::size(kOrder) == 98);

// Filled by the registrars of the class sources while the extension loads, before any import runs.
std::unordered_map<std::string, TypeGetter>& registrations() {
    static auto* map = new std::unordered_map<std::string, TypeGetter>();
    return *map;
}

// Names registered more than once; reported at import, since a registrar cannot fail while loading.
std::vector<std::string>& duplicates() {
    static auto* names = new std::vector<std::string>();
    return *names;
}

// Native __new__ functions of the constructible classes, by class. Written while type objects are built
// (interpreter lock held), read by native_new.
struct NativeNew {
    PyObject* allocate;  // nanobind's __new__
    bool once;           // the class's __init__ runs once (Construction::New)
};
std::unordered_map<PyTypeObject*, NativeNew>& native_news() {
    static auto* map = new std::unordered_map<PyTypeObject*, NativeNew>();
    return *map;
}

std::unordered_map<PyTypeObject*, NativeConstruction>& constructions() {
    static auto* map = new std::unordered_map<PyTypeObject*, NativeConstruction>();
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
        PyObject* made = PyObject_Call(found->second.allocate, full, kwargs);
        Py_DECREF(full);
        // What a class with a once-only __init__ makes awaits that call (the construction's, next).
        if (made && found->second.once && !await_init(made)) Py_CLEAR(made);
        return made;
    }
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", subtype->tp_name);
    return nullptr;
}

// What makes an object of each class without constructor, by class (finish_made_elsewhere).
std::unordered_map<PyTypeObject*, std::string>& makers() {
    static auto* map = new std::unordered_map<PyTypeObject*, std::string>();
    return *map;
}

// Allocation slot of a class made elsewhere (and of its subclasses): the library's type error naming what
// makes one, caused by the interpreter's own refusal.
PyObject* refused_new(PyTypeObject* subtype, PyObject*, PyObject*) {
    namespace errors = marivel::python::common::errors;
    try {
        std::string how = "this class has no constructor";
        if (PyObject* mro = subtype->tp_mro; mro && PyTuple_Check(mro)) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
                auto found = makers().find(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)));
                if (found == makers().end()) continue;
                how = found->second;
                break;
            }
        }
        const std::string plain = std::string("cannot create '") + subtype->tp_name + "' instances";
        nb::object cause = errors::owned(PyObject_CallOneArg(PyExc_TypeError, errors::text(plain).ptr()));
        nb::object made = errors::support("_make_error")(errors::text(how + ": " + plain), "invalid_type");
        PyException_SetCause(made.ptr(), cause.release().ptr());
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(made.ptr())), made.ptr());
    } catch (...) {
        errors::set_current_failure();
    }
    return nullptr;
}

// nanobind makes its instances itself and never through tp_alloc. An object made by a generic allocator
// (object.__new__(Date), or a subclass's __new__ that skips the native one) is one nanobind does not know,
// and releasing it stops the process; such allocations are refused, for the class and for its subclasses
// (whose tp_alloc the interpreter resets when it makes them).
PyObject* refuse_generic_alloc(PyTypeObject* type, Py_ssize_t) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances without the class's constructor", type->tp_name);
    return nullptr;
}

PyObject* init_subclass(PyObject* cls, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_Format(PyExc_TypeError, "%s.__init_subclass__() takes no keyword arguments",
                     reinterpret_cast<PyTypeObject*>(cls)->tp_name);
        return nullptr;
    }
    reinterpret_cast<PyTypeObject*>(cls)->tp_alloc = refuse_generic_alloc;
    Py_RETURN_NONE;
}

PyMethodDef kInitSubclass = {"__init_subclass__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&init_subclass)),
                             METH_VARARGS | METH_KEYWORDS | METH_CLASS, nullptr};

void refuse_generic_allocation(PyTypeObject* tp) {
    tp->tp_alloc = refuse_generic_alloc;
    PyObject* hook = PyDescr_NewClassMethod(tp, &kInitSubclass);
    if (!hook) throw nb::python_error();
    const int rc = PyDict_SetItemString(tp->tp_dict, "__init_subclass__", hook);
    Py_DECREF(hook);
    if (rc < 0) throw nb::python_error();
}

// Objects their constructor made whose __init__ has not run yet: a few at most (a construction's __init__ runs as
// soon as its __new__ returns; more only while a subclass's __init__ makes further objects before its super() call,
// or for objects made by Cls.__new__ alone). Read and written with the interpreter lock held.
std::vector<PyObject*>& awaiting_init() {
    static auto* objects = new std::vector<PyObject*>();
    return *objects;
}

bool forget_awaiting(PyObject* self) {
    auto& objects = awaiting_init();
    for (auto at = objects.rbegin(); at != objects.rend(); ++at) {
        if (*at != self) continue;
        objects.erase(std::next(at).base());
        return true;
    }
    return false;
}

// nanobind's own __init__ of each once-only class: it takes the constructor's arguments, checks them as __new__
// does and does nothing, so that a call the constructor's overloads refuse is refused by it too (nanobind's
// allocation takes the class alone, and would hand back an object never made).
std::unordered_map<PyTypeObject*, PyObject*>& native_inits() {
    static auto* map = new std::unordered_map<PyTypeObject*, PyObject*>();
    return *map;
}

PyObject* initialised_once(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (forget_awaiting(self)) {
        PyObject* mro = Py_TYPE(self)->tp_mro;
        for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
            auto found = native_inits().find(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)));
            if (found == native_inits().end()) continue;
            // The arguments with the object before them, as the native __init__ takes them; on the stack for the
            // calls a constructor has (keywords included), in the heap beyond.
            const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
            PyObject* small[24];
            std::unique_ptr<PyObject*[]> large;
            PyObject** full = small;
            if (total + 1 > static_cast<Py_ssize_t>(std::size(small))) {
                large.reset(new (std::nothrow) PyObject*[static_cast<std::size_t>(total) + 1]);
                if (!large) return PyErr_NoMemory();
                full = large.get();
            }
            full[0] = self;
            std::copy(args, args + total, full + 1);
            return PyObject_Vectorcall(found->second, full, static_cast<std::size_t>(nargs) + 1, kwnames);
        }
        Py_RETURN_NONE;
    }
    namespace errors = marivel::python::common::errors;
    try {
        const char* name = Py_TYPE(self)->tp_name;
        if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
        nb::object refusal = errors::state_error(
            std::string("this ") + name + " was made already, and keeps what it was made with: __init__ runs once, as " +
            name + "(...) makes the object, and calling it again would change nothing; make another " + name +
            "(...) with the new inputs");
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(refusal.ptr())), refusal.ptr());
    } catch (...) {
        errors::set_current_failure();
    }
    return nullptr;
}

PyMethodDef kInitialisedOnce = {
    "__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&initialised_once)),
    METH_FASTCALL | METH_KEYWORDS,
    "__init__($self, /, *args, **kwargs)\n--\n\nRuns once, as the class's constructor makes the object."};

// nanobind's release of its objects, shared by every class it makes; the once-only classes' objects forget that
// they await __init__ first.
destructor nanobind_dealloc = nullptr;

void dealloc_awaiting(PyObject* self) {
    if (!awaiting_init().empty()) forget_awaiting(self);
    nanobind_dealloc(self);
}

void initialise_once(nb::handle type) {
    auto* tp = reinterpret_cast<PyTypeObject*>(type.ptr());
    if (!nanobind_dealloc) nanobind_dealloc = tp->tp_dealloc;
    if (tp->tp_dealloc != nanobind_dealloc && tp->tp_dealloc != dealloc_awaiting) {
        PyErr_Format(PyExc_TypeError, "%s: a class whose objects nanobind does not release", tp->tp_name);
        throw nb::python_error();
    }
    tp->tp_dealloc = dealloc_awaiting;
    PyObject* native = PyDict_GetItemString(tp->tp_dict, "__init__");
    if (!native) {
        PyErr_Format(PyExc_TypeError, "%s: a natively constructed class needs nanobind's __init__", tp->tp_name);
        throw nb::python_error();
    }
    native_inits()[tp] = Py_NewRef(native);
    nb::object init = nb::steal(PyDescr_NewMethod(tp, &kInitialisedOnce));
    if (!init.is_valid()) throw nb::python_error();
    type.attr("__init__") = init;
}

PyTypeObject* nanobind_function_type() {
    static PyTypeObject* type = Py_TYPE(nb::cpp_function([] {}).ptr());
    return type;
}

}  // namespace

Registrar::Registrar(const char* name, TypeGetter getter) {
    if (!registrations().emplace(name, getter).second) duplicates().emplace_back(name);
}

std::vector<ClassEntry> classes() {
    std::vector<ClassEntry> out;
    out.reserve(std::size(kOrder));
    for (const char* name : kOrder) {
        auto found = registrations().find(name);
        out.push_back({name, found == registrations().end() ? nullptr : found->second});
    }
    return out;
}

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

PyObject* decline() { return Py_NotImplemented; }

NativeConstruction native_construction(PyTypeObject* type) {
    auto found = constructions().find(type);
    return found == constructions().end() ? NativeConstruction{} : found->second;
}

nb::handle finish(nb::handle type, Construction construction, DirectNew direct) {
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

    if (construction == Construction::New || construction == Construction::NewInit) {
        if (construction == Construction::New) initialise_once(type);
        PyObject* made = PyDict_GetItemString(tp->tp_dict, "__new__");
        if (!made) {
            PyErr_Format(PyExc_TypeError, "%s: a natively constructed class needs nb::new_(...)", tp->tp_name);
            throw nb::python_error();
        }
        Py_INCREF(made);
        native_news()[tp] = {made, construction == Construction::New};
        PyObject* init = PyDict_GetItemString(tp->tp_dict, "__init__");
        Py_XINCREF(init);
        constructions()[tp] = {direct, init, construction == Construction::New};
        tp->tp_new = native_new;
        nb::object text = type.attr("__text_signature__");
        if (!text.is_none()) {
            nb::module_ inspect = nb::module_::import_("inspect");
            type.attr("__signature__") = inspect.attr("_signature_fromstr")(inspect.attr("Signature"), type, text);
        }
    } else {
        tp->tp_new = nullptr;
        // The interpreter put a __new__ wrapper into the class dictionary when it made the type; left there
        // it would call the cleared slot (X.__new__(X) stops the process). Without it, __new__ resolves to
        // object.__new__, which refuses a class without allocation slot with the interpreter's TypeError.
        PyObject* key = PyUnicode_InternFromString("__new__");
        if (!key) throw nb::python_error();
        const int has = PyDict_Contains(tp->tp_dict, key);
        const int rc = has > 0 ? PyDict_DelItem(tp->tp_dict, key) : has;
        Py_DECREF(key);
        if (rc < 0) throw nb::python_error();
    }
    // nanobind's type-level vectorcall constructs without consulting tp_new or a replaced __new__.
    tp->tp_vectorcall = nullptr;
    refuse_generic_allocation(tp);
    PyType_Modified(tp);
    return nb::borrow(type).release();
}

bool await_init(PyObject* made) {
    try {
        awaiting_init().push_back(made);
        return true;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
}

nb::handle finish_made_elsewhere(nb::handle type, std::string how) {
    nb::handle done = finish(type, Construction::None);
    auto* tp = reinterpret_cast<PyTypeObject*>(done.ptr());
    makers()[tp] = std::move(how);
    tp->tp_new = refused_new;
    PyType_Modified(tp);
    return done;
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

void add_classes(nb::handle module, const std::vector<ClassEntry>& entries) {
    for (const ClassEntry& entry : entries) {
        if (!entry.type) continue;
        add(module, entry.name, entry.type());
    }
}

void register_classes(nb::handle module) {
    if (!duplicates().empty()) {
        PyErr_Format(PyExc_RuntimeError, "class '%s' is registered twice", duplicates().front().c_str());
        throw nb::python_error();
    }
    for (const auto& [name, getter] : registrations()) {
        if (std::find_if(std::begin(kOrder), std::end(kOrder), [&](const char* n) { return name == n; }) ==
            std::end(kOrder)) {
            PyErr_Format(PyExc_RuntimeError, "class '%s' is registered but has no place in the registration order",
                         name.c_str());
            throw nb::python_error();
        }
    }
    add_classes(module, classes());
}

}  // namespace marivel::python::lib::registry
