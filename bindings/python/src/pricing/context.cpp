// PricingContext: market inputs and policies, the per-object flags and generation read by the scenario
// stacks, the with-block lifecycle, initialize, the element views and the Python pricer registrations.
#include "pricing/context.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ad/tape.hpp"
#include "common/conversion.hpp"
#include "common/enums.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "utils/backgroundrelease.hpp"
#include "lib/registry.hpp"
#include "market/configurations.hpp"
#include "market/scenario.hpp"
#include "market/stores.hpp"
#include "market/views.hpp"
#include "pricing/dispatch.hpp"
#include "time/pydate.hpp"
#include "utils/format.hpp"

namespace marivel::python::pricing::context {

namespace errors = common::errors;
namespace conversion = common::conversion;
namespace enums = common::enums;
namespace registry = lib::registry;
namespace configurations = market::configurations;
namespace scenario = market::scenario;
namespace stores = market::stores;
namespace views = market::views;

using core::pricingcontext::PricingContext;
using core::marketdatahandling::constructedelementstore::ConstructedElementStore;
using core::marketdatahandling::marketdata::MarketData;
using core::marketdatahandling::marketdata::MarketDataRequest;
using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
using core::marketdatahandling::marketview::MarketView;
using indices::marketindex::MarketIndex;

// Returned as an evaluation error by market_view, so element views and requests made before `with`
// or initialize() report this text.
constexpr const char* kNotInitialized =
    "PricingContext is not initialized; use it inside a `with` block or call initialize() first";

// The object behind Python's PricingContext. It pairs the engine context with binding state the
// engine does not hold: Python pricers, the fixed-income policy, two readiness flags and a borrow
// count. Methods first pass through bound for the thread check, then take a Shared or Exclusive
// borrow while they touch this state. The scenario code reaches it through the ContextAccess base.
struct PyContext final : scenario::ContextAccess {
    PricingContext engine;
    extension::PricerRegistry pricers;
    // Kept beside the engine, so replacing it moves the generation without dropping constructed
    // elements.
    std::optional<collateral::PyFixedIncomePolicy> fixed_income_policy;
    // Goes up by one when an input, a flag or a policy is replaced and when the outermost `with`
    // block ends. A plain initialize() leaves it alone, because building elements changes no
    // input.
    std::uint64_t gen = 0;
    // True once the inputs have been validated or built, which lets market_view answer. Element
    // requests may then build what they need on demand.
    bool init = false;
    // True after initialize() has built the configured objects. It implies init: wherever init is
    // cleared, eager is cleared with it, while init alone is the state after `__enter__`.
    bool eager = false;
    // Stays with the object when it is moved into its Python instance, so the number drawn at
    // construction is the one market_view passes on.
    std::uint64_t id = scenario::next_identity();
    // Taken when the object is constructed and compared in bound. The borrow count can be a plain
    // int because borrowing goes through that check first.
    unsigned long thread = PyThread_get_thread_ident();
    // 0 free, > 0 readers, -1 one writer.
    int borrow = 0;

    std::uint64_t identity() const override { return id; }
    bool initialized() const override { return init; }
    std::uint64_t generation() const override { return gen; }
    const PricingContext& engine_context() const override { return engine; }
};

// These accessors neither check the thread nor take a borrow. A caller holding on to a returned
// reference needs a borrow for as long as it uses it, since a setter may replace the engine or the
// policy.
bool initialized(const PyContext& c) { return c.init; }
std::uint64_t generation(const PyContext& c) { return c.gen; }
std::uint64_t identity(const PyContext& c) { return c.id; }
const PricingContext& engine(const PyContext& c) { return c.engine; }
const extension::PricerRegistry& pricers(const PyContext& c) { return c.pricers; }
const std::optional<collateral::PyFixedIncomePolicy>& fixed_income_policy(const PyContext& c) {
    return c.fixed_income_policy;
}

namespace {

// nb::python_error takes over the pending Python error, so the error has to be set before the
// throw.
[[noreturn]] void raise_plain(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw nb::python_error();
}

// A borrow conflict is a plain RuntimeError: guarded methods report it as a state error.
[[noreturn]] void borrow_error() { raise_plain(PyExc_RuntimeError, "PricingContext is already borrowed"); }

// For a wrong `fx` argument the text begins "argument 'fx': expected FxStore, got" and ends with
// the name of the type that was passed.
[[noreturn]] void argument_error(const char* name, const char* expected, nb::handle got) {
    raise_plain(PyExc_TypeError, format("argument '{}': expected {}, got {}", name, expected,
                                        common::conversion::given_type_name(got.ptr())));
}

// Reader guard. Readers nest: two of them take the count from 0 to 1 to 2, and a writer is refused
// until both are gone. When the constructor throws, the destructor does not run, so a refused
// borrow leaves the count as it was.
struct Shared {
    PyContext& c;
    explicit Shared(PyContext& c) : c(c) {
        if (c.borrow < 0) borrow_error();
        ++c.borrow;
    }
    ~Shared() { --c.borrow; }
};
// Writer guard. It needs a count of exactly 0, so it also refuses a second writer. This catches
// re-entry on the same thread, such as Python code that runs during a build and calls back into
// the same context. Resetting to 0 is right because nobody else can have borrowed while the count
// was -1.
struct Exclusive {
    PyContext& c;
    explicit Exclusive(PyContext& c) : c(c) {
        if (c.borrow != 0) borrow_error();
        c.borrow = -1;
    }
    ~Exclusive() { c.borrow = 0; }
};

// The common entry of the methods. The cast raises for an object that is not a context, and the
// thread check comes before the caller reads or changes the borrow count.
PyContext& bound(nb::handle self) {
    PyContext& c = nb::cast<PyContext&>(self);
    if (c.thread != PyThread_get_thread_ident())
        errors::raise(errors::binding_error("PricingContext objects can only be used on the thread that created them"));
    return c;
}

// A list or tuple (never a text) of configuration objects, copied out in order.
template <class Config>
std::vector<Config> config_list(nb::handle seq, const char* name, const char* cls) {
    // A Python string is a sequence too, so the test names list and tuple instead of asking for a
    // general sequence. None fails here as well, which is why optional arguments are tested for
    // None before this call.
    if (!PyList_Check(seq.ptr()) && !PyTuple_Check(seq.ptr())) argument_error(name, (std::string("a sequence of ") + cls).c_str(), seq);
    // Lists of the caller's length: Ctrl-C is looked for per element.
    const common::interrupt::StopScope scope;
    std::vector<Config> out;
    for (nb::handle item : seq) {
        // nb::python_error picks up a pending error, so interrupted() has to have set one when it
        // returns true.
        if (conversion::interrupted()) throw nb::python_error();
        // The message carries the argument name and the class of the offending element, not its
        // position. Nothing collected so far is kept.
        if (!nb::isinstance(item, configurations::type_of<Config>())) argument_error(name, cls, item);
        out.push_back(configurations::extract<Config>(item));
    }
    return out;
}

template <class Config>
nb::list config_objects(const std::vector<Config>& configs) {
    // A new Python list is built on each read. Appending to it does not change the context; the
    // caller has to assign a list back through the property.
    const common::interrupt::StopScope scope;
    nb::list out;
    for (const auto& c : configs) {
        if (conversion::interrupted()) throw nb::python_error();
        out.append(configurations::make<Config>(c));
    }
    return out;
}

// This helper and the two after it check the type first, so a wrong object is reported under the
// caller's argument name. The setters call them before borrowing, so a refused value changes
// nothing.
quotes::quotestore::QuoteStore quote_store_arg(nb::handle o, const char* name) {
    if (!nb::isinstance(o, stores::quote_store_type())) argument_error(name, "QuoteStore", o);
    return stores::extract_quote_store(o);
}
quotes::fixingstore::FixingStore fixing_store_arg(nb::handle o, const char* name) {
    if (!nb::isinstance(o, stores::fixing_store_type())) argument_error(name, "FixingStore", o);
    return stores::extract_fixing_store(o);
}
quotes::fxstore::FxStore fx_store_arg(nb::handle o, const char* name) {
    if (!nb::isinstance(o, stores::fx_store_type())) argument_error(name, "FxStore", o);
    return stores::extract_fx_store(o);
}
// The reference points into the Python policy object, so it is good only while that object lives.
// Callers copy it or call build() on it at once.
const collateral::PyCsaPolicy& csa_arg(nb::handle o, const char* name) {
    const collateral::PyCsaPolicy* p = collateral::held_csa(o);
    if (!p) argument_error(name, "SingleCurveCSADiscountPolicy", o);
    return *p;
}
// Returns a copy because the context keeps the policy after the Python argument may be gone.
collateral::PyFixedIncomePolicy fixed_income_arg(nb::handle o, const char* name) {
    const collateral::PyFixedIncomePolicy* p = collateral::held_fixed_income(o);
    if (!p) argument_error(name, "FixedIncomeDiscountPolicy", o);
    return *p;
}

// For calls that return a new reference, or null with a Python error set. Stealing takes over that
// reference without raising the count again.
nb::object steal_checked(PyObject* p) {
    if (!p) throw nb::python_error();
    return nb::steal(p);
}

// Replaces one input: both flags cleared, generation moved, constructed elements dropped; an initialised
// context is validated again and stays initialised when valid.
template <class F>
void rebuild(nb::handle self, F&& apply) {
    // The shared path of the setters that change engine inputs. Callers convert the Python value
    // first and pass a function that takes the engine by value and returns the changed one.
    PyContext& c = bound(self);
    Exclusive ex(c);
    // Remembered before the flags are cleared, since it decides whether the context goes back to
    // its initialised state below.
    bool was = c.init;
    // Cleared before the engine is touched. If apply or the validation throws, the context stays
    // uninitialised and market_view refuses it.
    c.init = c.eager = false;
    c.gen += 1;
    // Constructed elements were derived from the old inputs, so they are replaced by an empty
    // store in the same step that installs the new input.
    c.engine = apply(std::move(c.engine)).with_constructed_elements(ConstructedElementStore{});
    // A context that was never initialised is left unvalidated, so several inputs can be assigned
    // one after another even if they agree only at the end; `__enter__` validates them. An
    // initialised one returns with init set but eager clear: elements are then built on request,
    // or together by another initialize().
    if (was) {
        errors::unwrap(c.engine.validate());
        c.init = true;
    }
}

Result<MarketData> request_elements(const PyContext& c, std::vector<ConstructedElementRequest> requests) {
    // An uninitialised context or a failing scenario view leaves here as an error Result. Nothing
    // is thrown, so the caller can run this inside interruptible and turn the error into a Python
    // exception afterwards.
    MV_TRY(auto view, market_view(c));
    return view.handle_request(MarketDataRequest{}.with_constructed_elements_request(std::move(requests)));
}

ConstructedElementRequest element_request(ConstructedElementRequest::Kind kind, MarketIndex index) {
    // Just the kind and the index are set; other fields keep their defaults.
    ConstructedElementRequest r;
    r.kind = kind;
    r.market_index = std::move(index);
    return r;
}

// One view of the index's element, or not_found naming the element class.
template <class Find, class Make>
nb::object single_view(nb::handle self, nb::handle index, ConstructedElementRequest::Kind kind, const char* cls,
                       Find find, Make make) {
    // The reader's borrow lasts through the build and the conversion, so an input cannot be
    // replaced while the element is being made. The kind, find and make arguments have to belong
    // to the same element type: kind selects what is requested, find looks it up in the result and
    // make wraps it.
    PyContext& c = bound(self);
    Shared sh(c);
    // Kept in a local because it is used three times: in the request, in the lookup and in the
    // error text.
    MarketIndex idx = conversion::extract_market_index(index);
    // A view may build what it shows (a simulation of many paths): Ctrl-C stops it.
    auto data = errors::unwrap(
        common::interrupt::interruptible([&] { return request_elements(c, {element_request(kind, idx)}); }));
    // find may return an optional or a pointer, as the result is just tested and dereferenced. An
    // empty one means that the request succeeded without yielding an element for this index.
    auto element = find(data.elements, idx);
    if (!element) errors::raise(errors::not_found(format("No {} for '{}'", cls, idx.to_string())));
    return make(*element);
}

// Views of every configured element of a kind, ordered by index text.
template <class Configs, class Map, class Make>
nb::list list_views(nb::handle self, ConstructedElementRequest::Kind kind, Configs configs, Map map, Make make) {
    // One request covers the configured indices together. With nothing configured the request list
    // is empty, but market_view is still consulted, so an uninitialised context raises instead of
    // returning an empty list.
    PyContext& c = bound(self);
    Shared sh(c);
    std::vector<ConstructedElementRequest> requests;
    for (const auto& cfg : configs(c.engine)) requests.push_back(element_request(kind, cfg.market_index));
    auto data = errors::unwrap(
        common::interrupt::interruptible([&] { return request_elements(c, std::move(requests)); }));
    std::vector<std::pair<std::string, nb::object>> made;
    // Walks the elements that came back, not the configurations, so the length follows the result
    // map. The index text is stored beside each view as its sort key.
    for (const auto& [idx, element] : map(data.elements)) made.emplace_back(idx.to_string(), make(element));
    // Compares text, not numbers: an index text ending in "10Y" sorts before the same text ending
    // in "2Y". The comparator looks at the text alone, because comparing whole pairs would also
    // compare the Python objects.
    std::stable_sort(made.begin(), made.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    nb::list out;
    for (auto& [_, v] : made) out.append(v);
    return out;
}

// Lets the scenario code find out whether an object is a context. Unlike held_context it does not
// check the thread, and it returns null for other objects.
const scenario::ContextAccess* recognize(nb::handle obj) {
    if (!nb::isinstance(obj, context_type())) return nullptr;
    return &nb::cast<const PyContext&>(obj);
}

nb::object csa_object(const PricingContext& e) {
    // Called for its effect: nanobind can convert the policy only once its class has been
    // registered. The same step precedes other casts in this code.
    collateral::csa_type();
    collateral::PyCsaPolicy p;
    // The policy object is put together from the engine's base currency and index, so each read
    // gives a new Python object and not the one that was assigned.
    p.terms.collateral_currency = e.base_currency();
    p.terms.collateral_index = e.base_index();
    return nb::cast(std::move(p));
}

template <class Config>
void config_property(nb::class_<PyContext>& c, const char* name, const char* cls, const char* doc,
                     PricingContext (PricingContext::*with)(std::vector<Config>) &&,
                     const std::vector<Config>& (PricingContext::*get)() const) {
    // Builds one property from a pair of engine member functions. The setter half is qualified for
    // rvalues, so it consumes the engine it is called on and returns the changed one.
    c.def_prop_rw(
        name,
        [get](nb::handle self) {
            PyContext& s = bound(self);
            Shared sh(s);
            return config_objects((s.engine.*get)());
        },
        [with, cls](nb::handle self, nb::handle value) {
            // Conversion comes before rebuild takes the writer's borrow. A list with one wrong
            // element raises here, with the flags, the generation and the constructed elements
            // untouched.
            auto configs = config_list<Config>(value, "value", cls);
            rebuild(self, [&](PricingContext e) { return (std::move(e).*with)(std::move(configs)); });
        },
        nb::for_setter(nb::arg("value").none()), doc);
}

}  // namespace

// A reader's borrow that can end before its scope does. It keeps a raw pointer into the Python
// object, so that object has to outlive the borrow.
ReadBorrow::ReadBorrow(nb::handle obj) : c_(&bound(obj)) {
    if (c_->borrow < 0) borrow_error();
    ++c_->borrow;
    held_ = true;
}

void ReadBorrow::release() {
    // The flag makes a second call do nothing; without it the count would drop twice for a single
    // borrow.
    if (held_) --c_->borrow;
    held_ = false;
}

const PyContext* held_context(nb::handle obj) {
    // An object of another type gives null, so callers can use this as a test. A context used from
    // the wrong thread still raises, because it goes through bound.
    if (!nb::isinstance(obj, context_type())) return nullptr;
    return &bound(obj);
}

Result<MarketView> market_view(const PyContext& c) {
    // The flag is checked before the scenario code is asked, so no view exists of inputs that were
    // never validated.
    if (!c.init) return MVError::evaluation(kNotInitialized);
    // The identity says which context this is and the generation says which state of its inputs,
    // so both are passed along with the engine.
    return scenario::market_view(c.id, c.gen, c.engine);
}

std::vector<MethodInstaller>& method_installers() {
    // Created on first use, so registrations that run during static initialisation find a list
    // whatever the order of the source files. It is never deleted, so it stays usable while the
    // process shuts down.
    static auto* list = new std::vector<MethodInstaller>();
    return *list;
}

bool add_method_installer(MethodInstaller install) {
    // Installers have to be added before the first call of context_type, which runs the list once.
    // The returned true lets a registration be written as the initialiser of a static variable.
    method_installers().push_back(install);
    return true;
}

// A reader's borrow tied strictly to its scope, the counterpart of Shared for code that holds just
// the Python handle.
SharedUse::SharedUse(nb::handle self) : c_(&bound(self)) {
    if (c_->borrow < 0) borrow_error();
    ++c_->borrow;
}
SharedUse::~SharedUse() { --c_->borrow; }

nb::object make_context(PricingContext engine, std::optional<collateral::PyFixedIncomePolicy> fixed_income_policy) {
    // The new context belongs to the calling thread, gets its own identity and starts at
    // generation 0, uninitialised. It still has to be entered or initialised before views can be
    // requested.
    PyContext c;
    c.engine = std::move(engine);
    c.fixed_income_policy = std::move(fixed_income_policy);
    // Makes sure that the class is registered before nb::cast needs it.
    context_type();
    return nb::cast(std::move(c));
}

nb::handle context_type() {
    // The class is built once, on the first call, and the same handle is returned afterwards.
    static nb::handle type = [] {
        scenario::add_context_kind(&recognize);
        nb::class_<PyContext> c(
            registry::scope(), "PricingContext",
            "PricingContext(quotes, curves, fixings=None, fx=None, volatility_surfaces=None, volatility_cubes=None, "
            "pricer_configurations=None, simulations=None, csa_policy=None, fixed_income_policy=None, "
            "quote_level=None, credit_curves=None, anchor_fixings=True)\n--\n\n"
            "Market inputs and policies used to value trades. Guide: docs/guide/markets.md.",
            nb::is_weak_referenceable());
        // Parameters arrive as plain handles so that the checks below can raise errors naming the
        // argument and the expected class. Several also admit None at the binding level, so a None
        // reaches these checks too.
        c.def(nb::new_([](nb::handle quotes, nb::handle curves, nb::handle fixings, nb::handle fx,
                          nb::handle surfaces, nb::handle cubes, nb::handle pricer_configurations,
                          nb::handle simulations, nb::handle csa_policy, nb::handle fixed_income_policy,
                          nb::handle quote_level, nb::handle credit_curves, nb::handle anchor_fixings) {
                  using namespace configurations;
                  // Arguments convert in parameter order, the quote level last.
                  auto q = quote_store_arg(quotes, "quotes");
                  // The order of conversion decides which error is seen when several arguments are
                  // wrong: a bad quote store is reported before a bad curve list.
                  auto curve_configs = config_list<CurveConfig>(curves, "curves", "CurveConfiguration");
                  // An empty optional means that the argument was omitted and the engine keeps its
                  // default. An empty list is different: `simulations=[]` still calls the engine's
                  // setter with an empty vector.
                  std::optional<quotes::fixingstore::FixingStore> fix;
                  if (!fixings.is_none()) fix = fixing_store_arg(fixings, "fixings");
                  std::optional<quotes::fxstore::FxStore> fxs;
                  if (!fx.is_none()) fxs = fx_store_arg(fx, "fx");
                  std::optional<std::vector<SurfaceConfig>> surf;
                  if (!surfaces.is_none())
                      surf = config_list<SurfaceConfig>(surfaces, "volatility_surfaces", "VolatilitySurfaceConfiguration");
                  std::optional<std::vector<CubeConfig>> cube;
                  if (!cubes.is_none())
                      cube = config_list<CubeConfig>(cubes, "volatility_cubes", "VolatilityCubeConfiguration");
                  std::optional<std::vector<PricerConfig>> pcs;
                  if (!pricer_configurations.is_none())
                      pcs = config_list<PricerConfig>(pricer_configurations, "pricer_configurations", "PricerConfiguration");
                  std::optional<std::vector<SimulationConfig>> sims;
                  if (!simulations.is_none())
                      sims = config_list<SimulationConfig>(simulations, "simulations", "SimulationConfiguration");
                  std::optional<collateral::PyCsaPolicy> csa;
                  // Assignment copies the policy out of the Python object, so the reference from
                  // csa_arg does not outlive this statement.
                  if (!csa_policy.is_none()) csa = csa_arg(csa_policy, "csa_policy");
                  std::optional<collateral::PyFixedIncomePolicy> fip;
                  if (!fixed_income_policy.is_none()) fip = fixed_income_arg(fixed_income_policy, "fixed_income_policy");
                  std::optional<std::vector<CreditCurveConfig>> credit;
                  if (!credit_curves.is_none())
                      credit = config_list<CreditCurveConfig>(credit_curves, "credit_curves", "CreditCurveConfiguration");
                  // Accepts just True and False. The integer 1 is refused, and so is an explicit
                  // None, although the binding lets None through to this check.
                  if (!PyBool_Check(anchor_fixings.ptr())) argument_error("anchor_fixings", "bool", anchor_fixings);
                  // None means Mid here, whereas the quote_level setter refuses None.
                  auto level = quote_level.is_none() ? quotes::quote::Level::Mid : conversion::extract_level(quote_level);

                  // Conversion is finished at this point, so a bad argument never leaves a
                  // half-built context. The inputs are not checked against each other here; that
                  // waits for validation on entry.
                  PyContext s;
                  // Set before the chain, because s.engine is moved from below and later replaced
                  // by the finished engine.
                  s.engine.anchor_fixings = anchor_fixings.ptr() == Py_True;
                  PricingContext e = std::move(s.engine)
                                         .with_quote_level(level)
                                         .with_quote_store(std::move(q))
                                         .with_curve_configurations(std::move(curve_configs));
                  // Each call consumes e and returns its successor, so the result has to be
                  // assigned back. Inputs that were not given skip the call.
                  if (fix) e = std::move(e).with_fixing_store(std::move(*fix));
                  if (fxs) e = std::move(e).with_fx_store(std::move(*fxs));
                  if (surf) e = std::move(e).with_volatility_surface_configurations(std::move(*surf));
                  if (cube) e = std::move(e).with_volatility_cube_configurations(std::move(*cube));
                  if (pcs) e = std::move(e).with_pricer_configurations(std::move(*pcs));
                  if (sims) e = std::move(e).with_simulation_configurations(std::move(*sims));
                  if (csa) e = std::move(e).with_csa_policy(csa->build());
                  if (credit) e = std::move(e).with_credit_curve_configurations(std::move(*credit));
                  s.engine = std::move(e);
                  // Stored on the Python side, while the CSA policy above is built and handed to
                  // the engine.
                  s.fixed_income_policy = std::move(fip);
                  return s;
              }),
              nb::arg("quotes"), nb::arg("curves"), nb::arg("fixings").none() = nb::none(),
              nb::arg("fx").none() = nb::none(), nb::arg("volatility_surfaces").none() = nb::none(),
              nb::arg("volatility_cubes").none() = nb::none(), nb::arg("pricer_configurations").none() = nb::none(),
              nb::arg("simulations").none() = nb::none(), nb::arg("csa_policy").none() = nb::none(),
              nb::arg("fixed_income_policy").none() = nb::none(), nb::arg("quote_level").none() = nb::none(),
              nb::arg("credit_curves").none() = nb::none(), nb::arg("anchor_fixings").none() = nb::bool_(true));

        // Inputs.
        c.def_prop_ro("reference_date", [](nb::handle self) {
            // The usual form of a getter: thread check, reader's borrow, then read. No
            // initialisation is needed, as the value comes from the inputs and not from a market
            // view.
            PyContext& s = bound(self);
            Shared sh(s);
            return pytime::date_object(s.engine.evaluation_date());
        }, "Reference date of the underlying quote store.");
        c.def_prop_ro("evaluation_date", [](nb::handle self) {
            PyContext& s = bound(self);
            Shared sh(s);
            return pytime::date_object(s.engine.evaluation_date());
        }, "Alias for `reference_date`, matching the `MarketDataProvider` contract.");
        c.def_prop_rw("anchor_fixings", [](nb::handle self) {
            PyContext& s = bound(self);
            Shared sh(s);
            return s.engine.anchor_fixings;
        }, [](nb::handle self, nb::handle value) {
            // Checked before the borrow, so a wrong type leaves the generation as it was. The
            // error calls the argument `enabled`, not `value`.
            if (!PyBool_Check(value.ptr())) argument_error("enabled", "bool", value);
            PyContext& s = bound(self);
            Exclusive ex(s);
            // Only the flag changes: constructed elements and the snapshot timestamp stay.
            s.engine.anchor_fixings = value.ptr() == Py_True;
            // Marks results made under the old flag as belonging to an earlier state, even though
            // the market objects themselves stay.
            s.gen += 1;
            // Without this, initialize() would return early. init is left as it is, so an entered
            // context remains usable.
            s.eager = false;
        }, nb::for_setter(nb::arg("value").none()),
           "True (the default) values a floating coupon already accruing on the fixings stored for it; false "
           "reads no stored fixing and projects every rate from the curves, so such a coupon cannot be valued "
           "(an error). Guide: docs/guide/running.md.");
        c.def_prop_ro("snapshot_timestamp", [](nb::handle self) -> nb::object {
            PyContext& s = bound(self);
            Shared sh(s);
            // A reference into the engine, held under the reader's borrow until the date object
            // has been made.
            const auto& t = s.engine.snapshot_timestamp();
            if (!t) return nb::none();
            return pytime::datetime_object(*t);
        }, "Selected observation instant as a DateTime, or None after inputs change.");
        c.def_prop_rw("quote_level", [](nb::handle self) {
            PyContext& s = bound(self);
            Shared sh(s);
            return steal_checked(enums::Level::from_engine_object(s.engine.quote_level()));
        }, [](nb::handle self, nb::handle value) {
            // Here the thread check precedes the look at the value, so a call from another thread
            // reports the thread and not a bad argument. The borrow is left to rebuild: a Shared
            // held here would make its Exclusive fail.
            PyContext& s = bound(self);
            if (value.is_none()) argument_error("value", "Level or str", value);
            auto level = conversion::extract_level(value);
            rebuild(self, [&](PricingContext e) { return std::move(e).with_quote_level(level); });
            (void)s;
        }, nb::for_setter(nb::arg("value").none()), "Quote level used for construction and calibration; defaults to `Level.Mid`.");
        c.def_prop_rw("quotes", [](nb::handle self) {
            PyContext& s = bound(self);
            Shared sh(s);
            // Before initialisation there is no market view, so the stored quotes are returned as
            // they were given.
            if (!s.init) return stores::make_quote_store(s.engine.quote_store());
            auto view = errors::unwrap(market_view(s));
            const common::interrupt::StopScope scope;
            // Once initialised, the answer is a new store with the same reference date, filled
            // from the active view, so a scenario's changes to quotes show up in it.
            quotes::quotestore::QuoteStore out(s.engine.quote_store().reference_date());
            // Identifiers come from the stored quotes. One that the view does not return is left
            // out, and one known just to the view does not appear.
            for (const auto& [identifier, _] : s.engine.quote_store().quotes()) {
                if (conversion::interrupted()) {
                    // The partly filled store is given up before the error is raised, so an
                    // interrupted read returns no partial snapshot.
                    utils::cancellation::release_elsewhere(out);
                    throw nb::python_error();
                }
                if (auto q = view.select(identifier)) out.add_quote(std::move(*q));
            }
            return stores::make_quote_store(std::move(out));
        }, [](nb::handle self, nb::handle value) {
            auto q = quote_store_arg(value, "value");
            // The lambda may move q out because rebuild calls it exactly once.
            rebuild(self, [&](PricingContext e) { return std::move(e).with_quote_store(std::move(q)); });
        }, nb::for_setter(nb::arg("value").none()), "Snapshot of quote inputs in the active base or scenario market view.");
        c.def_prop_rw("fixings", [](nb::handle self) {
            PyContext& s = bound(self);
            Shared sh(s);
            return stores::make_fixing_store(s.engine.fixing_store());
        }, [](nb::handle self, nb::handle value) {
            auto f = fixing_store_arg(value, "value");
            rebuild(self, [&](PricingContext e) { return std::move(e).with_fixing_store(std::move(f)); });
        }, nb::for_setter(nb::arg("value").none()), "Historical fixings available to built-in and Python pricers.");
        c.def_prop_rw("fx", [](nb::handle self) {
            PyContext& s = bound(self);
            Shared sh(s);
            return stores::make_fx_store(s.engine.fx_store());
        }, [](nb::handle self, nb::handle value) {
            auto f = fx_store_arg(value, "value");
            rebuild(self, [&](PricingContext e) { return std::move(e).with_fx_store(std::move(f)); });
        }, nb::for_setter(nb::arg("value").none()), "FX spot store available to built-in and Python pricers.");
        c.def_prop_ro("base_currency", [](nb::handle self) {
            PyContext& s = bound(self);
            Shared sh(s);
            return steal_checked(enums::Currency::from_engine_object(s.engine.base_currency().code()));
        }, "Base collateral currency used for curve construction.");
        c.def_prop_ro("base_index", [](nb::handle self) {
            PyContext& s = bound(self);
            Shared sh(s);
            return steal_checked(enums::MarketIndex::from_engine_object(s.engine.base_index()));
        }, "Base collateral/remuneration index used by the context.");
        c.def_prop_rw("csa_policy", [](nb::handle self) {
            PyContext& s = bound(self);
            Shared sh(s);
            return csa_object(s.engine);
        }, [](nb::handle self, nb::handle value) {
            // The engine policy is built by value before the borrow, so a wrong object changes
            // nothing and the Python policy is no longer needed during the rebuild.
            auto policy = csa_arg(value, "policy").build();
            rebuild(self, [&](PricingContext e) { return std::move(e).with_csa_policy(policy); });
        }, nb::for_setter(nb::arg("value").none()), "Default collateral policy used for curve construction and derivative valuation.");
        using namespace configurations;
        // `curves` and `curve_configurations` use the same pair of engine functions, so they are
        // two names for one input and assigning either rebuilds the context.
        config_property<CurveConfig>(c, "curves", "CurveConfiguration",
                                     "Curve construction inputs. Assign a new collection to rebuild the market.",
                                     &PricingContext::with_curve_configurations, &PricingContext::curve_configurations);
        config_property<CurveConfig>(c, "curve_configurations", "CurveConfiguration",
                                     "The original curve configurations (bootstrap inputs).",
                                     &PricingContext::with_curve_configurations, &PricingContext::curve_configurations);
        config_property<CreditCurveConfig>(c, "credit_curve_configurations", "CreditCurveConfiguration",
                                           "The original credit curve configurations (bootstrap inputs).",
                                           &PricingContext::with_credit_curve_configurations,
                                           &PricingContext::credit_curve_configurations);
        config_property<SurfaceConfig>(c, "volatility_surface_configurations", "VolatilitySurfaceConfiguration",
                                       "The original volatility surface configurations.",
                                       &PricingContext::with_volatility_surface_configurations,
                                       &PricingContext::volatility_surface_configurations);
        config_property<CubeConfig>(c, "volatility_cube_configurations", "VolatilityCubeConfiguration",
                                    "The original volatility cube configurations.",
                                    &PricingContext::with_volatility_cube_configurations,
                                    &PricingContext::volatility_cube_configurations);
        config_property<SimulationConfig>(c, "simulation_configurations", "SimulationConfiguration",
                                          "The original simulation configurations.",
                                          &PricingContext::with_simulation_configurations,
                                          &PricingContext::simulation_configurations);
        config_property<PricerConfig>(c, "pricer_configurations", "PricerConfiguration",
                                      "Instrument-level pricer selections and typed model assignments.",
                                      &PricingContext::with_pricer_configurations,
                                      &PricingContext::pricer_configurations);
        c.def_prop_rw("fixed_income_policy", [](nb::handle self) -> nb::object {
            PyContext& s = bound(self);
            Shared sh(s);
            // None reports that no policy was set, in which case the context's base curve applies.
            // Otherwise the policy class is registered before the stored value is turned into an
            // object.
            if (!s.fixed_income_policy) return nb::none();
            collateral::fixed_income_type();
            return conversion::copied_object(*s.fixed_income_policy);
        }, [](nb::handle self, nb::handle value) {
            std::optional<collateral::PyFixedIncomePolicy> p;
            // None removes the policy. Another value has to be a FixedIncomeDiscountPolicy, and
            // this is settled before the borrow.
            if (!value.is_none()) p = fixed_income_arg(value, "policy");
            PyContext& s = bound(self);
            // This does not go through rebuild: the policy is no engine input, so constructed
            // elements and both flags remain valid.
            Exclusive ex(s);
            s.fixed_income_policy = std::move(p);
            s.gen += 1;  // results kept with trades were priced under the old policy
        }, nb::for_setter(nb::arg("value").none()), "Fixed-income discount policy, or None for the context base-curve policy.");
        c.def("__repr__", [](nb::handle self) {
            // Takes the name from the object's own type, so an instance of a Python subclass
            // prints the subclass name.
            return extension::python_type_name(nb::handle((PyObject*)Py_TYPE(self.ptr()))) + "()";
        });

        // Lifecycle.
        c.def("__enter__", [](nb::handle self) {
            PyContext& s = bound(self);
            {
                // The inner block ends the writer's borrow before self is handed to the scenario
                // stack. A failed validation raises here, before anything has been entered, so
                // there is nothing to undo.
                Exclusive ex(s);
                errors::unwrap(s.engine.validate());
                // eager stays as it was: entry allows elements to be built on request but builds
                // none itself.
                s.init = true;
            }
            // The return value tells whether this entry has to start the tape. `__exit__` stops it
            // when no context is entered any more.
            if (scenario::enter_context(self)) ad::tape::start_recording_fwd();
            // Returns the context itself, with a new reference, so `with ctx as c` binds the same
            // object.
            return nb::borrow(self);
        });
        c.def("__exit__", [](nb::handle self, nb::handle, nb::handle, nb::handle) {
            PyContext& s = bound(self);
            // The stack is popped before the borrow is taken, because its answer decides whether
            // this context is to be torn down at all.
            auto [still_entered, any_entered] = scenario::exit_context(self);
            // The same context may be entered twice. With `with ctx:` inside `with ctx:`, the
            // inner exit returns here and leaves the elements and flags for the outer block, whose
            // exit does the clean-up.
            if (still_entered) return false;
            // The tape is shared by the entered contexts. While another context is still entered,
            // it must keep recording, so just the last exit stops and rewinds it.
            if (!any_entered) {
                ad::tape::stop_recording_fwd();
                ad::tape::rewind_to_init_fwd();
            }
            Exclusive ex(s);
            // Elements built inside the block are dropped, and the generation moves so that this
            // state is not taken for the one that follows. Entering again starts with an empty
            // store.
            s.engine.constructed_elements_mut() = ConstructedElementStore{};
            s.init = s.eager = false;
            s.gen += 1;
            // False tells Python not to swallow an exception raised in the body of the `with`
            // block.
            return false;
        }, nb::arg("_exc_type").none() = nb::none(), nb::arg("_exc_value").none() = nb::none(),
           nb::arg("_traceback").none() = nb::none());
        c.def("initialize", [](nb::handle self) {
            PyContext& s = bound(self);
            Exclusive ex(s);
            // A repeated call costs nothing. It builds again after rebuild, the anchor_fixings
            // setter or a final exit has cleared the flag.
            if (s.eager) return;
            // Cleared before the build starts. A failed or interrupted build therefore leaves the
            // context uninitialised, even inside a `with` block, and later requests get the
            // kNotInitialized error until it is initialised or entered again.
            s.init = s.eager = false;
            // Curves, surfaces and simulations of many paths: Ctrl-C stops the build, which keeps nothing.
            errors::unwrap(common::interrupt::interruptible([&] { return s.engine.initialize(); }));
            // Reached only when the build succeeded. The writer's borrow has been held throughout,
            // so nothing that borrows the context could read half-built elements.
            s.init = s.eager = true;
        }, "Constructs curves, volatility surfaces/cubes, and simulations.\n\n"
           "Explicitly constructs every configured object. Context entry enables\n"
           "lazy construction of requested market objects instead.");

        // Views.
        using Kind = ConstructedElementRequest::Kind;
        c.def("curve", [](nb::handle self, nb::handle index) {
            return single_view(self, index, Kind::DiscountCurve, "DiscountCurve",
                               [](const ConstructedElementStore& st, const MarketIndex& i) { return st.discount_curve(i); },
                               [](const auto& e) { return views::discount_curve_view(e); });
        }, nb::arg("index"), "Resolves one DiscountCurve in the active market view.");
        c.def("volatility_surface", [](nb::handle self, nb::handle index) {
            return single_view(self, index, Kind::VolatilitySurface, "VolatilitySurface",
                               [](const ConstructedElementStore& st, const MarketIndex& i) { return st.volatility_surface(i); },
                               [](const auto& e) { return views::surface_view(e); });
        }, nb::arg("index"), "Resolves one VolatilitySurface in the active market view.");
        c.def("volatility_cube", [](nb::handle self, nb::handle index) {
            return single_view(self, index, Kind::VolatilityCube, "VolatilityCube",
                               [](const ConstructedElementStore& st, const MarketIndex& i) { return st.volatility_cube(i); },
                               [](const auto& e) { return views::cube_view(e); });
        }, nb::arg("index"), "Resolves one VolatilityCube in the active market view.");
        c.def("simulation", [](nb::handle self, nb::handle index) {
            return single_view(
                self, index, Kind::Simulation, "Simulation",
                [](const ConstructedElementStore& st, const MarketIndex& i)
                    -> std::optional<core::elements::montecarlosimulationelement::MonteCarloSimulationElement> {
                    // Looks in the map directly and copies the element into an optional. A missing
                    // index becomes nullopt, which single_view reports as not found.
                    auto it = st.simulations.find(i);
                    if (it == st.simulations.end()) return std::nullopt;
                    return it->second;
                },
                [](const auto& e) { return views::simulation_view(e); });
        }, nb::arg("index"), "Resolves one Simulation in the active market view.");
        c.def("discount_curves", [](nb::handle self) {
            // The lambdas spell out `-> const auto&` because a lambda without it returns by value,
            // which would copy the whole configuration vector or element map before the loop.
            return list_views(self, Kind::DiscountCurve,
                              [](const PricingContext& e) -> const auto& { return e.curve_configurations(); },
                              [](const ConstructedElementStore& st) -> const auto& { return st.discount_curves; },
                              [](const auto& e) { return views::discount_curve_view(e); });
        }, "Resolves all configured discount curves in the active market view.");
        c.def("volatility_surfaces", [](nb::handle self) {
            return list_views(self, Kind::VolatilitySurface,
                              [](const PricingContext& e) -> const auto& { return e.volatility_surface_configurations(); },
                              [](const ConstructedElementStore& st) -> const auto& { return st.volatility_surfaces; },
                              [](const auto& e) { return views::surface_view(e); });
        }, "Resolves all configured volatility surfaces in the active market view.");
        c.def("volatility_cubes", [](nb::handle self) {
            return list_views(self, Kind::VolatilityCube,
                              [](const PricingContext& e) -> const auto& { return e.volatility_cube_configurations(); },
                              [](const ConstructedElementStore& st) -> const auto& { return st.volatility_cubes; },
                              [](const auto& e) { return views::cube_view(e); });
        }, "Resolves all configured volatility cubes in the active market view.");
        c.def("simulations", [](nb::handle self) {
            return list_views(self, Kind::Simulation,
                              [](const PricingContext& e) -> const auto& { return e.simulation_configurations(); },
                              [](const ConstructedElementStore& st) -> const auto& { return st.simulations; },
                              [](const auto& e) { return views::simulation_view(e); });
        }, "Resolves all configured simulations in the active market view.");

        c.def("evaluate", [](nb::handle self, nb::handle trade, nb::handle requests) {
            // Passes the handle on without a thread check or a borrow at this point.
            return dispatch::evaluate(self, trade, requests);
        }, nb::arg("trade").none(), nb::arg("requests").none() = nb::none(),
           "Evaluates a trade or portfolio through the context's pricing policies.");

        // Python pricers.
        c.def("register_pricer", [](nb::handle self, nb::handle trade_type, nb::handle pricer) {
            // An instance passed in place of its class is refused here, before the registry sees
            // it.
            if (!PyType_Check(trade_type.ptr())) argument_error("trade_type", "a type", trade_type);
            PyContext& s = bound(self);
            // Registration needs the writer's borrow, so it is refused while a reader, such as a
            // ReadBorrow, is active. The market stays built, since pricers are not engine inputs.
            Exclusive ex(s);
            s.pricers.register_pricer(trade_type, pricer);
        }, nb::arg("trade_type"), nb::arg("pricer").none(),
           "Registers (or replaces) a Python pricer for a Python trade class.\n\n"
           "The most specific exact type is selected first; registered base classes\n"
           "also handle their subclasses. Python registrations take precedence over\n"
           "built-in dispatch, which makes built-in trade classes overridable too.");
        c.def("unregister_pricer", [](nb::handle self, nb::handle trade_type) {
            if (!PyType_Check(trade_type.ptr())) argument_error("trade_type", "a type", trade_type);
            PyContext& s = bound(self);
            Exclusive ex(s);
            return s.pricers.unregister(trade_type);
        }, nb::arg("trade_type"), "Removes the Python pricer registered for an exact trade class.");
        c.def("pricer_for", [](nb::handle self, nb::handle trade) {
            PyContext& s = bound(self);
            Shared sh(s);
            // A lookup that changes nothing, so a reader's borrow is enough.
            return s.pricers.resolve(trade);
        }, nb::arg("trade").none(),
           "Returns the Python pricer selected for a trade, or `None` when built-in\ndispatch will be used.");
        // Methods contributed through add_method_installer are added here, while the class is
        // still being defined. This happens once, so an installer added later has no effect.
        for (MethodInstaller install : method_installers()) install(c);
        // Construction::New matches the nb::new_ constructor above, which creates instances
        // through `__new__`.
        return registry::finish(c, registry::Construction::New);
    }();
    return type;
}

MARIVEL_REGISTER_CLASS(PricingContext, context_type);

}  // namespace marivel::python::pricing::context
