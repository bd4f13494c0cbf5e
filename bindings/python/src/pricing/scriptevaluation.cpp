// PricingContext.evaluate_script: Monte Carlo valuation of a scripted product on LGM rate models built from the
// context's configurations, the script's own models and the context's curves.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <optional>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "instruments/scriptedproduct.hpp"
#include "pricing/context.hpp"
#include "pricing/extension.hpp"
#include "scripting/scriptvaluation.hpp"
#include "utils/backgroundrelease.hpp"
#include "utils/heaprelease.hpp"
#include "utils/format.hpp"
#include "xva/runxva.hpp"

namespace marivel::python::pricing::scriptevaluation {

namespace nb = nanobind;
namespace errors = common::errors;

namespace {

[[noreturn]] void raise_plain(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw nb::python_error();
}

// An int in [0, 2^64), or an object whose __index__ gives one; anything else is the argument error naming the
// parameter. KeyboardInterrupt, SystemExit and GeneratorExit raised by __index__ pass unchanged.
std::uint64_t unsigned_arg(nb::handle o, const char* name) {
    nb::object value;
    if (PyLong_Check(o.ptr())) {
        value = nb::borrow(o);
    } else if (Py_TYPE(o.ptr())->tp_as_number && Py_TYPE(o.ptr())->tp_as_number->nb_index) {
        value = nb::steal(PyNumber_Index(o.ptr()));
        if (!value) errors::discard_error();  // an interrupt stays pending and is thrown here
    }
    if (value.is_valid()) {
        const unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
        if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return v;
        errors::discard_error();
    }
    raise_plain(PyExc_TypeError,
                format("argument '{}': expected a non-negative integer below 2**64, got {}", name,
                       extension::python_type_name(nb::handle((PyObject*)Py_TYPE(o.ptr())))));
}

nb::dict evaluate_script(nb::handle self, nb::handle script, nb::handle n_paths_arg, nb::handle seed_arg) {
    context::SharedUse use(self);
    const std::uint64_t n_paths = unsigned_arg(n_paths_arg, "n_paths");
    const std::uint64_t seed = unsigned_arg(seed_arg, "seed");
    const auto& c = use.get();
    // The state first, even for a script that cannot be read.
    if (!context::initialized(c)) (void)errors::unwrap(context::market_view(c));
    if (n_paths == 0) raise_plain(PyExc_ValueError, "n_paths must be positive");
    // A ScriptedProduct is read in place (it is immutable and the caller holds it): a copy of a million events
    // would take tenths of a second to make and to free.
    std::optional<scriptedproduct::Product> converted;
    if (!nb::isinstance<scriptedproduct::PyScriptedProduct>(script)) converted = scriptedproduct::from_dict(script);
    const auto& product =
        converted ? *converted : nb::cast<const scriptedproduct::PyScriptedProduct&>(script).product;
    const auto view = errors::unwrap(context::market_view(c));
#ifdef MARIVEL_TEST_HOOKS
    const auto started = std::chrono::steady_clock::now();
#endif
    const utils::heaprelease::Mark heap;
    auto means = errors::unwrap(common::interrupt::interruptible(
        [&] { return scripting::scriptvaluation::evaluate(context::engine(c), view, view, product, n_paths, seed); }));
#ifdef MARIVEL_TEST_HOOKS
    pyxva::record_engine_seconds(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
#endif
    if (heap.grown()) {
        // What the run allocated goes back; its means, made among it near the heap's top where they would keep all
        // below them mapped, are made again below it first (unless there are so many that they are freed elsewhere).
        utils::heaprelease::give_back();
        if (means.size() < std::size_t{1} << 16) {
            try {
                auto again = means;
                means = std::move(again);
            } catch (const std::bad_alloc&) {
            }
            utils::heaprelease::give_back();
        }
    }
    // Names in order, so equal runs give equal dicts down to their order. A million variables take a second to
    // order and to list: Ctrl-C is looked for meanwhile, and the means are freed elsewhere.
    struct Stopped {};
    std::size_t steps = 0;
    auto stop_due = [&] { return ++steps % 4096 == 0 && PyErr_CheckSignals() != 0; };
    std::vector<const std::pair<const std::string, double>*> rows;
    rows.reserve(means.size());
    for (const auto& entry : means) rows.push_back(&entry);
    nb::dict out;
    try {
        std::sort(rows.begin(), rows.end(), [&](const auto* a, const auto* b) {
            if (stop_due()) throw Stopped{};
            return a->first < b->first;
        });
        for (const auto* row : rows) {
            if (stop_due()) throw Stopped{};
            out[errors::text(row->first)] = nb::float_(row->second);
        }
    } catch (const Stopped&) {
        out.reset();
    }
    if (means.size() >= std::size_t{1} << 16) {
        utils::cancellation::release_elsewhere(rows);
        utils::cancellation::release_elsewhere(means);
    }
    if (!out.is_valid()) throw nb::python_error();
    return out;
}

void install(nb::handle type) {
    nb::cpp_function_def(&evaluate_script, nb::scope(type), nb::name("evaluate_script"), nb::is_method(),
                         nb::arg("script").none(), nb::arg("n_paths").none() = nb::int_(1000),
                         nb::arg("seed").none() = nb::int_(42),
                         "Evaluates dated payoff code with native LGM models and bootstrapped context curves.");
}

[[maybe_unused]] const bool installed = context::add_method_installer(&install);

}  // namespace

}  // namespace marivel::python::pricing::scriptevaluation
