/*
 * Builds a Python module of hooks that let tests drive the native error conversion, the memory
 * budget checks, the interrupt hold and the class registry. Several hooks turn text from Python
 * into an engine or binding error and either hand back the exception object or raise it. Two small
 * classes, Probe and ProbeKind, pass through the same registry completion as the module's own
 * classes, so their constructors and methods fail through the same route. The type objects and the
 * module sit in function-local statics: the first call builds them, later calls return the same
 * handle, and hooks() asks for both types while it fills the module.
 */
#include "lib/testing.hpp"

#ifdef MARIVEL_TEST_HOOKS

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "lib/registry.hpp"
#include "utils/memorybudget.hpp"

namespace marivel::python::lib::testing {

namespace nb = nanobind;
namespace errors = marivel::python::common::errors;
using utils::errors::DateParseReason;

namespace {

// Picks the MVError factory by `code`, then wraps the result in the contexts. `actual` is used for
// invalid_type alone, and node_not_indexed ignores `detail` too.
MVError engine_error(const std::string& code, const std::string& detail, const std::string& actual,
                     const std::vector<std::string>& contexts) {
    // Doubles as the fallback: a code that matches no branch below keeps this unexpected error
    // instead of failing.
    MVError e = MVError::unexpected(detail);
    if (code == "invalid_type") e = MVError::invalid_type(detail, actual);
    else if (code == "io") e = MVError::io(detail);
    else if (code == "not_found") e = MVError::not_found(detail);
    else if (code == "date_parsing") {
        // The reason is chosen by its text: `detail` must equal what describe() gives for one of
        // the listed reasons, otherwise the error stays Invalid.
        e = MVError::date_parsing(DateParseReason::Invalid);
        for (auto r : {DateParseReason::OutOfRange, DateParseReason::Impossible, DateParseReason::NotEnough,
                       DateParseReason::Invalid, DateParseReason::TooShort, DateParseReason::TooLong,
                       DateParseReason::BadFormat})
            if (utils::errors::describe(r) == detail) e = MVError::date_parsing(r);
    }
    else if (code == "period_parsing") e = MVError::period_parsing(detail);
    else if (code == "parsing") e = MVError::parsing(detail);
    else if (code == "period_operation") e = MVError::period_operation(detail);
    else if (code == "schedule") e = MVError::make_schedule(detail);
    else if (code == "evaluation") e = MVError::evaluation(detail);
    else if (code == "serialization") e = MVError::serialization(detail);
    else if (code == "deserialization") e = MVError::deserialization(detail);
    else if (code == "missing_value") e = MVError::value_not_set(detail);
    else if (code == "invalid_value") e = MVError::invalid_value(detail);
    else if (code == "solver") e = MVError::solver(detail);
    else if (code == "not_implemented") e = MVError::not_implemented(detail);
    else if (code == "interpolation") e = MVError::interpolation(detail);
    else if (code == "node") e = MVError::node(detail);
    else if (code == "tape") e = MVError::tape(detail);
    else if (code == "dual_forward") e = MVError::dual_fwd(detail);
    else if (code == "node_not_indexed") e = MVError::node_not_indexed();
    else if (code == "quote_parsing") e = MVError::quote_parsing(detail);
    else if (code == "unresolved_product") e = MVError::unresolved_product(detail);
    else if (code == "instrument_resolution") e = MVError::instrument_resolution(detail);
    // contexts are given outermost first
    for (auto it = contexts.rbegin(); it != contexts.rend(); ++it) e = std::move(e).context(*it);
    // With contexts ["load", "parse"] the reverse loop attaches "parse" first and "load" last,
    // which leaves "load" outermost.
    return e;
}

struct Probe {
    int value;
    std::string label;
};

struct ProbeKind {};

// Zero passes: checked(0) holds 0, while checked(-1) is a failed Result. The constructor and
// `make` both go through it.
Result<int> checked(int value) {
    if (value < 0) return MVError::invalid_value("negative probe value");
    return value;
}

// The lambda runs on the first call. An exception out of it leaves the static unset, so the next
// call would build again.
nb::handle probe_type() {
    static nb::handle type = [] {
        // The signature line is plain text, not derived from the nb::arg list below, so names and
        // defaults have to be changed in both places.
        nb::class_<Probe> c(registry::scope(), "Probe",
                            "Probe(value, label='x')\n--\n\nA native class for the tests of the error step.");
        // unwrap leaves the lambda before a Probe exists, so Probe(-1) raises the error of
        // checked() and makes no object.
        c.def(nb::new_([](int value, std::string label) {
                  return Probe{errors::unwrap(checked(value)), std::move(label)};
              }),
              nb::arg("value"), nb::arg("label") = "x");
        c.def_prop_ro("value", [](const Probe& p) { return p.value; });
        c.def_prop_ro("label", [](const Probe& p) { return p.label; });
        // Each key selects another kind of outcome: a value, a library error, a StopIteration, or
        // a KeyError carrying the key. The chain relies on errors::raise not returning; otherwise
        // "engine" would run on into the KeyError.
        c.def("lookup", [](const Probe& p, const std::string& key) {
            if (key == "ok") return p.value;
            if (key == "engine") errors::raise(errors::invalid_value("engine says no"));
            if (key == "stop") throw nb::stop_iteration();
            if (key == "thread") errors::raise(errors::binding_error("Probe used from another thread"));
            throw nb::key_error(key.c_str());
        });
        // An exception raised by `fn` travels out through this bound method, so Python errors can
        // be sent across the native boundary.
        c.def("call", [](const Probe&, nb::object fn) { return fn(); });
        // Takes and returns the Python object itself rather than a Probe, so `with probe as p`
        // binds p to the same object.
        c.def("__enter__", [](nb::object self) { return self; });
        // nb::args takes in the three exception arguments of the protocol. It raises even when the
        // body of the `with` block succeeded.
        c.def("__exit__", [](const Probe&, nb::args) {
            errors::raise(errors::state_error("probe cannot exit"));
        });
        c.def_static("make", [](int value) { return Probe{errors::unwrap(checked(value)), "made"}; });
        return registry::finish(c, registry::Construction::New);
    }();
    return type;
}

nb::handle probe_kind_type() {
    static nb::handle type = [] {
        nb::class_<ProbeKind> c(registry::scope(), "ProbeKind", "A native class without a constructor.");
        // Static, so it can be called although the class has no constructor.
        c.def_static("names", [] { return std::vector<std::string>{"A", "B"}; });
        return registry::finish(c, registry::Construction::None);
    }();
    return type;
}

}  // namespace

nb::handle hooks() {
    static nb::handle module = [] {
        // PyModule_New returns a new reference, which steal takes over without adding another, and
        // does not enter the module in sys.modules. On failure it returns null with the error set,
        // which python_error then carries.
        nb::module_ m = nb::steal<nb::module_>(PyModule_New("marivel._testing"));
        if (!m.is_valid()) throw nb::python_error();
        m.def("engine_error",
              [](const std::string& code, const std::string& detail, const std::string& actual,
                 const std::vector<std::string>& contexts) {
                  return common::conversion::mv_err(engine_error(code, detail, actual, contexts));
              },
              nb::arg("code"), nb::arg("detail") = "", nb::arg("actual") = "",
              nb::arg("contexts") = std::vector<std::string>{});
        m.def("raise_engine_error",
              [](const std::string& code, const std::string& detail, const std::vector<std::string>& contexts) {
                  // Always a failed Result, so unwrap raises here and the int it would return is
                  // there for the type only.
                  Result<int> failed = engine_error(code, detail, "", contexts);
                  return errors::unwrap(std::move(failed));
              },
              nb::arg("code"), nb::arg("detail") = "", nb::arg("contexts") = std::vector<std::string>{});
        // Asks the allocator for `bytes` and touches nothing: a failed allocation under a bound call.
        m.def("allocate", [](double bytes) {
            std::vector<char> block(static_cast<std::size_t>(bytes));
            return block.size();
        });
        // The memory needs valuations state to the memory check while kept: [(what, bytes)], emptied on reading.
        m.def("keep_memory_needs", [](bool on) { utils::memorybudget::testing::keep_needs(on); });
        m.def("memory_needs", [] { return utils::memorybudget::testing::kept_needs(); });
        // Needs held against the room at `factor` times their size: a call let past its check into a failed allocation.
        m.def("scale_memory_checks", [](double factor) { utils::memorybudget::testing::scale_checks(factor); });
        // The address space each of them maps, in the same order: [(what, bytes)], emptied on reading.
        m.def("mapped_memory_needs", [] { return utils::memorybudget::testing::kept_mapped_needs(); });
        // Runs a short constructor on this thread after giving up the interpreter lock, as a worker would.
        m.def("short_error_off_lock", [](const std::string& which, const std::string& text) {
            // Declared outside the inner scope so that it is returned after the lock is taken
            // again at the closing brace. It is still empty when assigned, so no reference is
            // dropped while the lock is released. A `which` other than the first two names gives
            // not_found.
            nb::object made;
            {
                nb::gil_scoped_release released;
                if (which == "state_error") made = errors::state_error(text);
                else if (which == "invalid_value") made = errors::invalid_value(text);
                else made = errors::not_found(text);
            }
            return made;
        });
        m.def("state_error", [](const std::string& text) { return errors::state_error(text); });
        m.def("invalid_value", [](const std::string& text) { return errors::invalid_value(text); });
        m.def("not_found", [](const std::string& text) { return errors::not_found(text); });
        m.def("invalid_type",
              [](nb::handle object, const std::string& expected, std::optional<std::string> path) {
                  // The view points into `path`, which lives until the lambda returns. None
                  // becomes nullopt, which differs from an empty path.
                  return errors::invalid_type(object, expected,
                                              path ? std::optional<std::string_view>(*path) : std::nullopt);
              },
              nb::arg("object"), nb::arg("expected"), nb::arg("path") = nb::none());
        m.def("context",
              [](nb::handle exception, std::optional<std::string> operation, std::optional<std::string> path) {
                  // Takes the optional by reference: the view must point into the hook's own
                  // argument, since a by-value copy would be gone before context() reads it.
                  auto view = [](const std::optional<std::string>& s) {
                      return s ? std::optional<std::string_view>(*s) : std::nullopt;
                  };
                  return errors::context(exception, view(operation), view(path));
              },
              nb::arg("exception"), nb::arg("operation") = nb::none(), nb::arg("path") = nb::none());
        m.def("support", [](const std::string& name) { return errors::support(name.c_str()); });
        // Calls `function()` as the binding layer calls pandas: with Ctrl-C held until it has returned. With
        // `came_before`, a Ctrl-C arrives just before the hold, as one that comes while native code runs.
        m.def(
            "call_with_interrupt_held",
            [](nb::handle function, bool came_before) {
                // Simulates the signal: nothing is sent to the process, but the interpreter runs
                // its SIGINT handler at its next signal check.
                if (came_before) PyErr_SetInterruptEx(SIGINT);
                return common::interrupt::with_interrupt_held([&] { return PyObject_CallNoArgs(function.ptr()); });
            },
            nb::arg("function"), nb::arg("came_before") = false);
        m.def("install_constructors", [](nb::handle module) { errors::install_constructors(module); });
        m.def("binding_error", [](const std::string& text) { return errors::binding_error(text); });
        m.def("class_table", [] {
            // Classes without a getter are listed with False, so the full registration order can
            // be read from Python.
            nb::list rows;
            for (const auto& entry : registry::classes())
                rows.append(nb::make_tuple(entry.name, entry.type != nullptr));
            return rows;
        });
        // Adds the probe classes to `module` through the registry; "fail" names a class whose build fails.
        m.def("add_classes", [](nb::handle module, const std::vector<std::pair<std::string, std::string>>& rows) {
            std::vector<registry::ClassEntry> entries;
            for (const auto& [name, kind] : rows) {
                // A kind that matches none of the names leaves the getter null, which add_classes
                // skips as not implemented.
                registry::TypeGetter getter = nullptr;
                if (kind == "probe") getter = &probe_type;
                else if (kind == "kind") getter = &probe_kind_type;
                else if (kind == "fail") getter = [] () -> nb::handle {
                    // The explicit return type lets this captureless lambda convert to TypeGetter
                    // although its body returns nothing.
                    errors::raise(errors::state_error("class cannot be built"));
                };
                // `name` refers to the string inside `rows`, so the pointer holds as long as
                // `rows` does. Iterating by value would leave it dangling.
                entries.push_back({name.c_str(), getter});
            }
            registry::add_classes(module, entries);
        });
        m.attr("Probe") = probe_type();
        m.attr("ProbeKind") = probe_kind_type();
        // release() gives up ownership without dropping the reference, so the module stays alive
        // behind the bare handle kept in the static.
        return m.release();
    }();
    return module;
}

}  // namespace marivel::python::lib::testing

#endif
