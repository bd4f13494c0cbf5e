// Shock and Scenario, and the per-thread stacks of open pricing contexts and entered scenarios.
#include "market/scenario.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/pair.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "common/conversion.hpp"
#include "common/enums.hpp"
#include "common/errors.hpp"
#include "common/floatread.hpp"
#include "common/interrupt.hpp"
#include "lib/registry.hpp"
#include "market/configurations.hpp"
#include "market/stores.hpp"
#include "market/views.hpp"
#include "quotes/scenario.hpp"
#include "utils/format.hpp"

namespace marivel::python::market::scenario {

namespace errors = common::errors;
namespace conversion = common::conversion;
namespace registry = lib::registry;
using core::marketdatahandling::marketview::MarketCache;
using core::marketdatahandling::marketview::MarketView;
using core::pricingcontext::PricingContext;
using EngineShock = marivel::quotes::scenario::Shock;
using EngineScenario = marivel::quotes::scenario::Scenario;
using marivel::quotes::scenario::ScenarioType;

namespace {

// One entered scenario: the composed shocks, the cache of the elements built from them, and the identities
// of its context and of the Scenario object that pushed it.
struct ActiveScenario {
    // Already composed: the shocks of the enclosing scenarios of the same context come first, then
    // this scenario's own, so a reader needs only the innermost matching entry.
    std::vector<EngineShock> shocks;
    MarketCache cache;
    // The value of ContextAccess::identity() at entry. Entries of different contexts can be
    // interleaved on one stack, so lookups compare this before using an entry.
    std::uint64_t context = 0;
    std::uint64_t owner = 0;
    // The context generation the shocks were last validated against. When it differs from the
    // current one, market_view validates again and starts a new cache.
    std::uint64_t revision = 0;
    std::uint64_t stamp = next_identity();  // renewed with the cache
};

struct Stacks {
    std::vector<PyObject*> contexts;  // strong references, innermost last
    std::vector<ActiveScenario> scenarios;
    ~Stacks() {
        for (PyObject* o : contexts) Py_DECREF(o);
    }
};

// Serves both as the dict key and as the capsule's name. PyCapsule_GetPointer returns null if the
// name it is given differs from the capsule's, so creation, lookup and destructor must use the
// same constant.
constexpr const char* kStacksKey = "marivel.scenario.stacks";

// The calling thread's stacks, kept in its thread-state dict: they are released, with the interpreter lock
// held, when the thread state is cleared at the thread's end.
Stacks& stacks() {
    // The dict is a borrowed reference, and a null result comes without a Python exception set,
    // which is why an error is made here instead of throwing nb::python_error.
    PyObject* dict = PyThreadState_GetDict();
    if (!dict) errors::raise(errors::binding_error("no thread state for the scenario stacks"));
    PyObject* held = PyDict_GetItemString(dict, kStacksKey);
    if (held) return *static_cast<Stacks*>(PyCapsule_GetPointer(held, kStacksKey));
    auto* made = new Stacks;
    PyObject* capsule = PyCapsule_New(made, kStacksKey, [](PyObject* c) {
        delete static_cast<Stacks*>(PyCapsule_GetPointer(c, kStacksKey));
    });
    // Until the capsule exists nothing else owns the stacks, so this path deletes them by hand.
    if (!capsule) {
        delete made;
        throw nb::python_error();
    }
    // The dict takes its own reference, so after the decref it is the capsule's sole owner. If the
    // insertion failed, that same decref drops the last reference and the capsule's destructor
    // deletes the stacks; a delete here would free them twice.
    const int failed = PyDict_SetItemString(dict, kStacksKey, capsule);
    Py_DECREF(capsule);
    if (failed) throw nb::python_error();
    return *made;
}

std::vector<ContextRecognizer>& recognizers() {
    static std::vector<ContextRecognizer> all;
    return all;
}

// Asks the recognizers in the order they were added, and the first non-null answer wins. The
// reference may point into the Python object itself, as it does for recognize_stand_in, so the
// caller must keep obj alive while using it.
const ContextAccess& access_of(nb::handle obj) {
    for (ContextRecognizer r : recognizers())
        if (const ContextAccess* a = r(obj)) return *a;
    errors::raise(errors::invalid_type(obj, "PricingContext"));
}

// nb::python_error takes up the exception that is pending when it is constructed, so the error has
// to be set before the throw.
[[noreturn]] void runtime_error(const char* text) {
    PyErr_SetString(PyExc_RuntimeError, text);
    throw nb::python_error();
}

struct PyShock {
    EngineShock shock;
};

struct PyScenario {
    std::vector<EngineShock> shocks;
    nb::object active_context;  // set exactly while entered
    // Belongs to the object, not to one entry: a scenario entered again after leaving carries the
    // same token. The active check in scenario_enter keeps the token from being on the stack
    // twice, so it identifies one entry there.
    std::uint64_t entry_token = next_identity();
    unsigned long thread = PyThread_get_thread_ident();
};

// The stacks are kept per thread. A scenario entered on one thread and left on another would be
// looked for in a stack that does not hold it.
void check_thread(const PyScenario& s) {
    if (s.thread != PyThread_get_thread_ident())
        errors::raise(errors::binding_error("Scenario objects can only be used on the thread that created them"));
}

// The target in double quotes, with backslash escapes for quotes, backslashes and control characters.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    // Read as unsigned so that bytes of 0x80 and above, as in UTF-8 text, are copied unchanged.
    // With a signed char they would be negative and pass the test for control characters below.
    for (unsigned char ch : text) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Other control characters become two hex digits: 0x1f gives 1 from the high four
                // bits and f from the low four, written as \x1f.
                if (ch < 0x20 || ch == 0x7f) {
                    static const char* hex = "0123456789abcdef";
                    out += "\\x";
                    out += hex[ch >> 4];
                    out += hex[ch & 15];
                } else {
                    out += static_cast<char>(ch);
                }
        }
    }
    out += '"';
    return out;
}

nb::object shock_object(const EngineShock& shock);

// The class is built on the first call and the same handle is returned afterwards, so calling this
// is also how other code makes sure that Shock is registered.
nb::handle shock_type_object() {
    static nb::handle type = [] {
        nb::class_<PyShock> c(registry::scope(), "Shock",
                              "Shock(target, value, shock_type)\n--\n\nA change of the quotes a target selects: "
                              "Absolute adds the value (0.01 is 100 basis points), Relative scales by one plus "
                              "the value. The target is a quote identifier or underscore-separated tokens that "
                              "a quote's identifier must contain. Guide: docs/guide/scenarios.md.",
                              nb::is_final());
        // The arguments accept None so that it reaches the checks here and gets their error naming
        // the argument. Types are checked and converted first, in argument order; an empty target
        // or a value that is not finite is refused only after all three have been read.
        c.def(nb::new_([](nb::handle target, nb::handle value, nb::handle shock_type) {
                  if (!PyUnicode_Check(target.ptr())) errors::raise(errors::invalid_type(target, "str", "target"));
                  std::string text = conversion::text_arg(target);
                  // PyNumber_Check accepts objects that define __float__, __int__ or __index__,
                  // not just float. The separate str test also turns away a str subclass that
                  // defines one of these.
                  if (PyUnicode_Check(value.ptr()) || !PyNumber_Check(value.ptr()))
                      errors::raise(errors::invalid_type(value, "float", "value"));
                  const double x = PyFloat_AsDouble(value.ptr());
                  // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid shock, so
                  // only a pending exception tells them apart. refuse_overflow sees that exception
                  // first; if it returns, the exception is thrown on as it is.
                  if (x == -1.0 && PyErr_Occurred()) {
                      common::floatread::refuse_overflow("value");
                      throw nb::python_error();
                  }
                  const auto type = conversion::extract_enum<marivel::quotes::scenario::ScenarioType>(
                      shock_type, "ScenarioType or its name", "shock_type");
                  if (text.empty() || !std::isfinite(x))
                      errors::raise(errors::invalid_value("Market shocks require a nonempty target and a finite value"));
                  return PyShock{EngineShock{std::move(text), x, type}};
              }),
              nb::arg("target").none(), nb::arg("value").none(), nb::arg("shock_type").none());
        c.def_prop_ro("target", [](const PyShock& s) { return s.shock.target; }, "The target text.");
        c.def_prop_ro("value", [](const PyShock& s) { return s.shock.value; }, "The shock's size.");
        c.def_prop_ro(
            "shock_type",
            [](const PyShock& s) {
                return nb::steal(common::enums::ScenarioType::from_engine_object(s.shock.shock_type));
            },
            "ScenarioType.Absolute or ScenarioType.Relative.");
        c.def("__repr__", [](const PyShock& s) {
            return format("Shock(target={}, value={}, shock_type=ScenarioType.{})", quoted(s.shock.target),
                          utils::fmt::display(s.shock.value), marivel::quotes::scenario::name(s.shock.shock_type));
        });
        return registry::finish(c, registry::Construction::New);
    }();
    return type;
}

nb::object shock_object(const EngineShock& shock) {
    // nb::cast needs the C++ type to be bound already, so the class is built first if no one has
    // asked for it yet.
    shock_type_object();
    return nb::cast(PyShock{shock});
}

// Everything that can refuse the entry runs before the push, and active_context is set last. A
// failed entry therefore leaves both the stack and this object as they were, and the object can be
// entered again.
nb::object scenario_enter(nb::handle self) {
    PyScenario& s = nb::cast<PyScenario&>(self);
    check_thread(s);
    if (s.active_context.is_valid()) runtime_error("This Scenario object is already active");
    Stacks& st = stacks();
    if (st.contexts.empty()) runtime_error("Scenario requires an active PricingContext; use `with context, scenario:`");
    // A strong reference of its own, since the access returned below may point into the context
    // object. It later moves into active_context and keeps the context alive until the scenario is
    // left.
    nb::object context = nb::borrow(st.contexts.back());
    const ContextAccess& access = access_of(context);
    if (!access.initialized())
        errors::raise(errors::state_error(
            "PricingContext is not initialized; use it inside a `with` block or call initialize() first"));
    const std::uint64_t id = access.identity();
    std::vector<EngineShock> composed;
    // Searches from the innermost entry and stops at the first one of this context, because its
    // list already contains those further out. With [A] entered and then [B], the second entry
    // holds [A, B]; entering [C] starts from that and gives [A, B, C]. Going on to the outer entry
    // would apply A twice.
    for (auto it = st.scenarios.rbegin(); it != st.scenarios.rend(); ++it)
        if (it->context == id) {
            composed = it->shocks;
            break;
        }
    composed.insert(composed.end(), s.shocks.begin(), s.shocks.end());
    EngineScenario scenario{std::move(composed)};
    // Every shock against a store of millions of quotes: Ctrl-C stops it.
    (void)errors::unwrap(common::interrupt::interruptible([&]() -> Result<bool> {
        MV_CHECK(scenario.validate(access.engine_context().quote_store()));
        return true;
    }));
    // The entry starts with an empty cache and the current generation as its revision, so
    // market_view does not validate again until the context's generation changes.
    st.scenarios.push_back(ActiveScenario{std::move(scenario.shocks), MarketCache(), id, s.entry_token,
                                          access.generation()});
    s.active_context = std::move(context);
    return nb::borrow(self);
}

bool scenario_exit(PyScenario& s) {
    check_thread(s);
    if (!s.active_context.is_valid()) runtime_error("Scenario is not active");
    Stacks& st = stacks();
    // Only the top entry may be left. On a mismatch nothing has been changed yet, so the scenario
    // stays active and can still be left once the inner ones are gone.
    if (st.scenarios.empty() || st.scenarios.back().owner != s.entry_token)
        runtime_error("Scenario scopes must exit in reverse entry order");
    st.scenarios.pop_back();
    nb::object released = std::move(s.active_context);  // dropped last, after the stacks are settled
    // An invalid object is what scenario_enter reads as not entered, so the scenario can be used
    // in another with block.
    s.active_context = nb::object();
    // A false result from __exit__ lets an exception raised inside the with block propagate.
    return false;
}

nb::handle scenario_type_object() {
    static nb::handle type = [] {
        nb::class_<PyScenario> c(registry::scope(), "Scenario",
                                 "Scenario(shocks)\n--\n\nShocks applied to the quotes of the innermost open "
                                 "pricing context while the scenario is entered: `with context, scenario:`. "
                                 "Scenarios nested under one context compose, the outer shocks acting first. "
                                 "Guide: docs/guide/scenarios.md.",
                                 nb::is_final());
        c.def(nb::new_([](nb::handle shocks) {
                  // str and bytes are sequences too, so they are refused by name. Sets and
                  // generators fail PySequence_Check.
                  if (PyUnicode_Check(shocks.ptr()) || PyBytes_Check(shocks.ptr()) || !PySequence_Check(shocks.ptr()))
                      errors::raise(errors::invalid_type(shocks, "sequence of Shock", "shocks"));
                  // The loop below uses the PySequence_Fast macros, which check nothing and return
                  // borrowed items; this object has to stay alive until the loop ends.
                  nb::object fast = conversion::sequence_snapshot(shocks, "expected a sequence");
                  if (!fast) throw nb::python_error();
                  PyScenario out;
                  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
                  for (Py_ssize_t i = 0; i < n; ++i) {
                      nb::handle item(PySequence_Fast_GET_ITEM(fast.ptr(), i));
                      if (!nb::isinstance(item, shock_type_object()))
                          errors::raise(errors::invalid_type(item, "Shock", "shocks"));
                      // Copies the engine shock, so the scenario keeps no reference to the Python
                      // Shock objects. The shocks property therefore returns new Shock objects in
                      // a new list at each read.
                      out.shocks.push_back(nb::cast<const PyShock&>(item).shock);
                  }
                  return out;
              }),
              nb::arg("shocks").none());
        c.def_prop_ro(
            "shocks",
            [](const PyScenario& s) {
                check_thread(s);
                nb::list out;
                for (const auto& shock : s.shocks) out.append(shock_object(shock));
                return out;
            },
            "The shocks, in order.");
        c.def("__enter__", &scenario_enter, "Enters the scenario for the innermost open pricing context.");
        // The exception arguments are ignored and default to None, so __exit__ can also be called
        // with no arguments.
        c.def(
            "__exit__",
            [](PyScenario& s, nb::handle, nb::handle, nb::handle) { return scenario_exit(s); },
            nb::arg("_exc_type").none() = nb::none(), nb::arg("_exc_value").none() = nb::none(),
            nb::arg("_traceback").none() = nb::none(), "Leaves the scenario.");
        // There is no thread check here: only the shocks are read, and they do not change after
        // construction.
        c.def("__repr__", [](const PyScenario& s) {
            std::string out = "Scenario([";
            for (std::size_t i = 0; i < s.shocks.size(); ++i) {
                if (i) out += ", ";
                out += format("Shock(target={}, value={}, shock_type=ScenarioType.{})", quoted(s.shocks[i].target),
                              utils::fmt::display(s.shocks[i].value), marivel::quotes::scenario::name(s.shocks[i].shock_type));
            }
            return out + "])";
        });
        return registry::finish(c, registry::Construction::New);
    }();
    return type;
}

}  // namespace

// Adding the same function again does nothing, so a repeated registration does not lengthen the
// search in access_of.
void add_context_kind(ContextRecognizer recognize) {
    for (ContextRecognizer r : recognizers())
        if (r == recognize) return;
    recognizers().push_back(recognize);
}

// One counter serves scenario tokens and cache stamps alike. It starts at 1, which leaves 0 free
// for market_stamp to mean that no scenario applies. Relaxed order is enough because only the
// uniqueness of the numbers matters, not the order of other memory accesses.
std::uint64_t next_identity() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// Returns whether the thread had no open context before this one. The same context may be entered
// repeatedly, and each entry holds a strong reference of its own.
bool enter_context(nb::handle context) {
    Stacks& st = stacks();
    const bool outermost = st.contexts.empty();
    // The reference passes to the raw pointer in the stack, to be given back by exit_context or,
    // if the thread ends first, by the destructor of Stacks.
    st.contexts.push_back(nb::borrow(context).release().ptr());
    return outermost;
}

// Returns whether this context is still open further out, and whether any context is. From [A, B,
// A], leaving A gives {true, true}, then leaving B gives {false, true}, and the last A gives
// {false, false}. With an empty stack the answer is {false, false} and no error.
std::pair<bool, bool> exit_context(nb::handle context) {
    Stacks& st = stacks();
    if (st.contexts.empty()) return {false, false};
    if (st.contexts.back() != context.ptr()) runtime_error("Pricing contexts must exit in reverse entry order");
    // Dropping the last reference can run Python code that comes back to these stacks, so the
    // reference is held until the entry is popped and the result worked out.
    nb::object popped = nb::steal(st.contexts.back());  // released when this function returns
    st.contexts.pop_back();
    bool still = false;
    for (PyObject* o : st.contexts) still = still || o == context.ptr();
    return {still, !st.contexts.empty()};
}

// Gives the view through the innermost scenario entered for this context on the calling thread, or
// the context's base view if there is none. Entries of other contexts are passed over.
Result<MarketView> market_view(std::uint64_t context_identity, std::uint64_t generation, const PricingContext& context) {
    Stacks& st = stacks();
    for (auto it = st.scenarios.rbegin(); it != st.scenarios.rend(); ++it) {
        if (it->context != context_identity) continue;
        // The context has moved on since the shocks were last checked. Validation comes first: if
        // it fails, the entry keeps its old revision, and the next call checks again instead of
        // using the old cache.
        if (it->revision != generation) {
            EngineScenario check{it->shocks};
            MV_CHECK(check.validate(context.quote_store()));
            // Elements built from the earlier quotes must not be served for the new generation.
            // Cache, revision and stamp change together, so a new stamp goes with a new cache.
            it->cache = MarketCache();
            it->revision = generation;
            it->stamp = next_identity();
        }
        // Passing the entry's own cache lets elements built through one view serve later views of
        // the same scenario and generation.
        return MarketView::new_(context, EngineScenario{it->shocks}).with_cache(it->cache);
    }
    return MarketView::base(context);
}

// The stamp of the innermost scenario of this context, or 0 without one. Generations are not
// compared here: after a change of quotes the former stamp stands until market_view renews the
// entry.
std::uint64_t market_stamp(std::uint64_t context_identity) {
    Stacks& st = stacks();
    for (auto it = st.scenarios.rbegin(); it != st.scenarios.rend(); ++it)
        if (it->context == context_identity) return it->stamp;
    return 0;
}

std::pair<std::size_t, std::size_t> stack_depths() {
    Stacks& st = stacks();
    return {st.contexts.size(), st.scenarios.size()};
}

MARIVEL_REGISTER_CLASS(Shock, shock_type_object);
MARIVEL_REGISTER_CLASS(Scenario, scenario_type_object);

#ifdef MARIVEL_TEST_HOOKS

namespace {

// A pricing context reduced to what the stacks read: identity, initialised flag, generation and engine context.
struct StandIn final : ContextAccess {
    std::uint64_t id = next_identity();
    // Set freely from Python through the initialized property, and independent of initialize(),
    // which acts on the engine context alone.
    bool init = true;
    std::uint64_t gen = 0;
    PricingContext engine;
    std::uint64_t identity() const override { return id; }
    bool initialized() const override { return init; }
    std::uint64_t generation() const override { return gen; }
    const PricingContext& engine_context() const override { return engine; }
};

// A view handed out by market_view, kept with its context so the context outlives it.
struct ViewProbe {
    MarketView view;
    nb::object context;
};

nb::handle stand_in_type() {
    static nb::handle type = [] {
        nb::class_<StandIn> c(registry::scope(), "StandInContext",
                              "StandInContext(quotes)\n--\n\nA stand-in pricing context for the stack tests.",
                              nb::is_weak_referenceable());
        c.def(nb::new_([](nb::handle quotes, nb::handle curves) {
                  StandIn s;
                  std::vector<configurations::CurveConfig> configs;
                  if (!curves.is_none())
                      for (nb::handle c : curves) configs.push_back(configurations::extract<configurations::CurveConfig>(c));
                  s.engine = PricingContext::new_()
                                 .with_quote_store(stores::extract_quote_store(quotes))
                                 .with_curve_configurations(std::move(configs));
                  return s;
              }),
              nb::arg("quotes"), nb::arg("curves").none() = nb::none());
        c.def("initialize", [](StandIn& s) { errors::unwrap(s.engine.initialize()); });
        c.def_prop_ro("identity", [](const StandIn& s) { return s.id; });
        c.def_prop_ro("generation", [](const StandIn& s) { return s.gen; });
        c.def_prop_rw("initialized", [](const StandIn& s) { return s.init; }, [](StandIn& s, bool v) { s.init = v; });
        c.def("replace_quotes", [](StandIn& s, nb::handle quotes) {
            s.engine = std::move(s.engine).with_quote_store(stores::extract_quote_store(quotes));
            // Raised only once the new quotes are in place. A scenario entered at generation 0
            // then finds 1 at the next market_view, validates its shocks against the new store and
            // gets a new cache.
            s.gen += 1;
        });
        // Changes the generation with the quotes untouched, which makes the next market_view renew
        // an entry whose shocks are still valid.
        c.def("bump", [](StandIn& s) { s.gen += 1; });
        return registry::finish(c, registry::Construction::New);
    }();
    return type;
}

// Null means that the object is of another kind, and access_of goes on to the next recognizer.
const ContextAccess* recognize_stand_in(nb::handle obj) {
    if (!nb::isinstance(obj, stand_in_type())) return nullptr;
    return &nb::cast<const StandIn&>(obj);
}

nb::handle view_probe_type() {
    static nb::handle type = [] {
        nb::class_<ViewProbe> c(registry::scope(), "ViewProbe", "A market view for the stack tests.");
        c.def("mid", [](const ViewProbe& v, const std::string& identifier) -> nb::object {
            auto q = v.view.select(identifier);
            // None covers both a quote that was not found and one that has no mid level.
            if (!q || !q->levels.mid) return nb::none();
            return nb::float_(*q->levels.mid);
        });
        c.def("shocks", [](const ViewProbe& v) {
            nb::list out;
            for (const auto& s : v.view.scenario().shocks) out.append(shock_object(s));
            return out;
        });
        c.def("same_cache", [](const ViewProbe& a, const ViewProbe& b) { return a.view.cache().same_cache(b.view.cache()); });
        c.def("discount_curve", [](const ViewProbe& v, nb::handle index) {
            using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
            ConstructedElementRequest r;
            r.kind = ConstructedElementRequest::Kind::DiscountCurve;
            r.market_index = conversion::extract_market_index(index);
            auto request = core::marketdatahandling::marketdata::MarketDataRequest{}.with_constructed_elements_request({r});
            auto data = errors::unwrap(v.view.handle_request(request));
            auto element = data.elements.discount_curve(r.market_index);
            if (!element) errors::raise(errors::not_found("no curve in the answer"));
            return views::discount_curve_view(*element);
        });
        // Takes a new base view of the same context and compares caches, which tells a view
        // without a scenario from one carrying an entry's own cache. The cast means that this
        // works only for views of a StandInContext.
        c.def("is_base", [](const ViewProbe& v) {
            const auto& ctx = nb::cast<const StandIn&>(v.context);
            return v.view.cache().same_cache(MarketView::base(ctx.engine).cache());
        });
        return registry::finish(c, registry::Construction::None);
    }();
    return type;
}

}  // namespace

nb::handle scenario_probe() {
    // A pointer that is not freed, so no static destructor drops the module's reference after the
    // interpreter has shut down.
    static nb::module_* made = nullptr;
    if (made) return *made;
    nb::module_ m = nb::steal<nb::module_>(PyModule_New("marivel._scenario_probe"));
    if (!m.is_valid()) throw nb::python_error();
    add_context_kind(&recognize_stand_in);
    m.attr("StandInContext") = stand_in_type();
    // Called only to register the class, without which market_view below could not return a
    // ViewProbe to Python.
    view_probe_type();
    m.def("enter_context", [](nb::handle ctx) { return enter_context(ctx); });
    m.def("exit_context", [](nb::handle ctx) { return exit_context(ctx); });
    m.def("stack_depths", [] { return stack_depths(); });
    // Passes the identity, generation and engine straight from the object, so the context need not
    // be on the stack for a view to be made.
    m.def("market_view", [](nb::handle ctx) {
        const StandIn& s = nb::cast<const StandIn&>(ctx);
        return ViewProbe{errors::unwrap(market_view(s.id, s.gen, s.engine)), nb::borrow(ctx)};
    });
    // Set last, so that a failure above leaves it null and the next call builds the module afresh.
    made = new nb::module_(std::move(m));
    return *made;
}

#endif

}  // namespace marivel::python::market::scenario
