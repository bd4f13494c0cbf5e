// Evaluator: a standalone dispatcher that values Python trades by the Python pricers registered for their
// class; it has no built-in fallback.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "common/conversion.hpp"
#include "common/errors.hpp"
#include "lib/registry.hpp"
#include "pricing/context.hpp"
#include "pricing/extension.hpp"
#include "utils/format.hpp"

namespace marivel::python::pricing::evaluator {

namespace nb = nanobind;
namespace errors = common::errors;
namespace conversion = common::conversion;
namespace registry = lib::registry;

namespace {

// Keeps a list of registered Python pricers and sends a trade to the one that fits its class. Each
// Python method first goes through `bound`, which refuses a foreign thread, then takes a `Borrow`
// on the shared `borrow` counter, and only then reads or changes `pricers`. `evaluate` checks the
// requests and the context, picks the pricer with `resolved` and hands over to
// `extension::call_pricer`, still holding its read borrow while the pricer's Python code runs. A
// pricer may therefore call `evaluate` or `pricer_for` on the same object again, while `register`
// and `unregister` raise until it returns.
struct PyEvaluator {
    extension::PricerRegistry pricers;
    unsigned long thread = PyThread_get_thread_ident();
    // 0 free, > 0 readers, -1 one writer.
    int borrow = 0;
};

// Sets one of Python's built-in exceptions and throws `nb::python_error`, which picks up the
// pending error and carries it back to the Python caller.
[[noreturn]] void raise_plain(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw nb::python_error();
}

std::string class_name(nb::handle obj) { return extension::python_type_name(nb::handle((PyObject*)Py_TYPE(obj.ptr()))); }

// The thread check has to come before any `Borrow`: the counter is a plain int with no lock, so it
// holds its meaning only while a single thread touches it.
PyEvaluator& bound(nb::handle self) {
    PyEvaluator& e = nb::cast<PyEvaluator&>(self);
    if (e.thread != PyThread_get_thread_ident())
        errors::raise(errors::binding_error("Evaluator objects can only be used on the thread that created them"));
    return e;
}

// A pricer that calls back into its evaluator may read it but not change it.
struct Borrow {
    PyEvaluator& e;
    bool exclusive;
    Borrow(PyEvaluator& e, bool exclusive) : e(e), exclusive(exclusive) {
        // A writer needs the counter at 0, a reader only needs it not negative. With two readers
        // it stands at 2: a third reader makes it 3, a writer raises. At -1 both raise. A throw
        // here leaves the counter untouched, and the destructor does not run for an object whose
        // constructor threw.
        if (exclusive ? e.borrow != 0 : e.borrow < 0) raise_plain(PyExc_RuntimeError, "Evaluator is already borrowed");
        if (exclusive) e.borrow = -1; else ++e.borrow;
    }
    // Runs on exceptions too, so a pricer that raises inside `evaluate` still gives its read
    // borrow back and later registrations are not locked out.
    ~Borrow() {
        if (exclusive) e.borrow = 0; else --e.borrow;
    }
};

// The pricer for the trade's class, else, for a Trade, the one for its instrument's class.
nb::object resolved(const PyEvaluator& e, nb::handle trade) {
    // A registration matching the trade's own class wins over one for its instrument. With pricers
    // for both `Trade` and `Swap`, a Trade holding a Swap goes to the `Trade` pricer. The result
    // is None when neither lookup matches.
    nb::object pricer = e.pricers.resolve(trade);
    return pricer.is_none() ? e.pricers.resolve_instrument(trade) : pricer;
}

void check_type(nb::handle trade_type) {
    if (!PyType_Check(trade_type.ptr()))
        raise_plain(PyExc_TypeError, format("argument 'trade_type': expected a type, got {}", class_name(trade_type)));
}

nb::handle evaluator_type() {
    // The static runs the lambda once, on the first call, so the class is bound a single time and
    // later calls return the same type.
    static nb::handle type = [] {
        nb::class_<PyEvaluator> c(registry::scope(), "Evaluator",
                                  "Evaluator()\n--\n\nRoutes Python trades to the Python pricers registered for their class.",
                                  nb::is_final());
        c.def(nb::new_([] { return PyEvaluator{}; }));
        c.def("register", [](nb::handle self, nb::handle trade_type, nb::handle pricer) {
            check_type(trade_type);
            PyEvaluator& e = bound(self);
            // Exclusive, because registering reads `pricer.evaluate`, which can run Python code;
            // if that code uses this evaluator again it gets the borrow error rather than a
            // registry in mid-change.
            Borrow b(e, true);
            e.pricers.register_pricer(trade_type, pricer);
        }, nb::arg("trade_type"), nb::arg("pricer").none(), "Registers (or replaces) a Python pricer for a trade class.");
        c.def("unregister", [](nb::handle self, nb::handle trade_type) {
            check_type(trade_type);
            PyEvaluator& e = bound(self);
            Borrow b(e, true);
            return e.pricers.unregister(trade_type);
        }, nb::arg("trade_type"), "Removes the pricer registered for an exact trade class.");
        c.def("pricer_for", [](nb::handle self, nb::handle trade) {
            PyEvaluator& e = bound(self);
            Borrow b(e, false);
            return resolved(e, trade);
        }, nb::arg("trade").none(), "Returns the pricer selected for a trade, or `None`.");
        c.def("evaluate", [](nb::handle self, nb::handle trade, nb::handle ctx, nb::handle requests) {
            PyEvaluator& e = bound(self);
            Borrow b(e, false);
            // A str passes `PySequence_Check`, so it is refused by name; otherwise "value" would
            // be split into five one-letter requests.
            if (!requests.is_none() && (PyUnicode_Check(requests.ptr()) || !PySequence_Check(requests.ptr())))
                raise_plain(PyExc_TypeError, format("argument 'requests': expected a sequence of requests, got {}",
                                                    class_name(requests)));
            // Only a context that `held_context` recognises is tested for being initialized; for
            // another object it yields null, and that object goes to the pricer as it came.
            if (const context::PyContext* pc = context::held_context(ctx); pc && !context::initialized(*pc))
                errors::raise(errors::state_error(
                    "PricingContext is not initialized; use it inside a `with` block or call initialize() first"));
            // Leaving `requests` out, or passing None, asks for the value alone.
            std::vector<core::request::Request> reqs =
                requests.is_none() ? std::vector<core::request::Request>{core::request::Request::value()}
                                   : conversion::extract_requests(nb::list(requests));
            nb::object pricer = resolved(e, trade);
            if (pricer.is_none()) {
                // An Evaluator holds only the pricers registered with it: say which class one would be for, and
                // where the built-in products and portfolios are valued.
                std::string which = class_name(trade);
                // For a Trade the message names the instrument's class, since a pricer registered
                // for that class would be found too. `held_trade` also raises here for a Trade
                // made on another thread, which `resolve_instrument` had passed over with None.
                if (const extension::PyTrade* t = extension::held_trade(trade))
                    which = format("{} (the Trade's instrument) or Trade", class_name(t->instrument));
                errors::raise(errors::native(
                    MVError::invalid_value(format("no pricer registered for trade type '{}'", class_name(trade)))
                        .context(format("an Evaluator values only with the pricers registered with it: register one "
                                        "for {} with register(cls, pricer), or value built-in products and "
                                        "portfolios with context.evaluate",
                                        which))));
            }
            // The argument order changes here: this method takes the context before the requests,
            // while a Python pricer is called as `evaluate(trade, requests, context)`.
            return extension::call_pricer(pricer, trade, reqs, ctx);
        }, nb::arg("trade").none(), nb::arg("context").none(), nb::arg("requests").none() = nb::none(),
           "Values a trade with the pricer registered for its class.");
        c.def("__len__", [](nb::handle self) {
            PyEvaluator& e = bound(self);
            Borrow b(e, false);
            return e.pricers.size();
        });
        c.def("__repr__", [](nb::handle self) {
            PyEvaluator& e = bound(self);
            Borrow b(e, false);
            return format("Evaluator(registrations={})", e.pricers.size());
        });
        return registry::finish(c, registry::Construction::New);
    }();
    return type;
}

}  // namespace

MARIVEL_REGISTER_CLASS(Evaluator, evaluator_type);

}  // namespace marivel::python::pricing::evaluator
