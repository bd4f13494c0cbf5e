#pragma once
// How the Python layer reports failures: engine errors and argument errors become exceptions of the
// MarivelError family. Every function here returns the exception; the caller raises it, usually through
// raise() (a C++ throw that nanobind turns back into the pending Python exception).
//
//     nb::object Date::parse(std::string_view text) {
//         auto r = time::date::Date::parse(text);
//         if (!r) errors::raise(conversion::mv_err(std::move(r).error()));
//         ...
//     }
//     // or, shorter: auto d = errors::unwrap(time::date::Date::parse(text));
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>

#include "utils/errors.hpp"

namespace marivel::python::common::errors {

namespace nb = nanobind;

// Takes the new reference a CPython call returned; a null one raises the pending Python error.
nb::object owned(PyObject* made);
// A str from UTF-8 bytes that never fails on its content: engine texts are valid UTF-8, and should a
// stray byte slip through anyway it is replaced rather than losing the whole error.
nb::object text(std::string_view utf8);
// Whether `exception` is an instance of Exception. KeyboardInterrupt, SystemExit and GeneratorExit are not:
// conversions and error boundaries let them through unchanged.
bool is_exception(nb::handle exception);
// Clears the pending Python error where a failure only means "no value here". An error outside Exception
// is never swallowed: it stays pending and is thrown as nb::python_error.
void discard_error();

// In a catch block of a function the interpreter calls as C (a slot, a method of a plain type, a direct road),
// through which nothing may unwind: the exception being handled as the pending Python error. An allocation that
// failed is the library's out-of-memory error (Python's MemoryError where not even that can be made), a Python
// error thrown is restored, anything else is a SystemError.
void set_current_failure() noexcept;
// Takes the pending Python error as one normalised exception object with its traceback attached; an
// invalid object when none was pending. The error indicator is cleared.
nb::object take_pending_exception();
// Sets an attribute, dropping a failure: for extra details an exception can do without.
void set_attr_quietly(nb::handle object, const char* name, nb::handle value);

// The base exception class "marivel.MarivelError", created once per process on first use.
nb::handle base_class();

// Attribute `name` of the base class (the support functions of the error-support script live there
// once the error step has run). Throws nb::python_error (AttributeError) when missing.
nb::object support(const char* name);

// Rethrows a failure met valuing a trade's instrument: one of the family that does not name its trade is placed on
// it ("trade S1: ..."), with what to change where the trade's own terms are at fault, its code and message kept;
// anything outside the family passes unchanged.
[[noreturn]] void placed_on_trade(nb::python_error& e, nb::handle instrument);

// An MVError as a family exception: class chosen from its code, with native_type, contexts, expected and
// actual set, and the Python cause chain following the context chain.
nb::object native(const MVError& error);

// Short constructors for the Python classes' own checks; like mv_err they take the interpreter lock if needed.
nb::object state_error(std::string_view text);     // MarivelStateError, code "evaluation"
nb::object invalid_value(std::string_view text);   // MarivelValueError, code "invalid_value"
nb::object not_found(std::string_view text);       // MarivelError, code "not_found"
// MarivelTypeError: expected `expected`, got the type name of `object`; `path` attached when given.
nb::object invalid_type(nb::handle object, std::string_view expected,
                        std::optional<std::string_view> path = std::nullopt);

// Attaches an operation name and a field path to an exception. Returns the same object when it already
// carries both; otherwise a new family exception whose cause is `exception`. Never fails: on an internal
// failure the given exception comes back unchanged. Errors of the binding layer (thread and borrow
// errors, see binding_error) are returned unchanged.
nb::object context(nb::handle exception, std::optional<std::string_view> operation,
                   std::optional<std::string_view> path = std::nullopt);

// The binding layer's own error for an object used from a thread other than the one that created it, or
// while it is borrowed. A RuntimeError, deliberately outside the family: error boundaries let it pass.
nb::handle binding_error_type();
nb::object binding_error(std::string_view text);

// Raises `exception` as the pending Python error and throws nb::python_error, which nanobind re-raises
// when the C++ call returns to Python. Use inside functions bound with nanobind.
[[noreturn]] void raise(nb::handle exception);

// Value of a Result, or raises its error converted by mv_err.
template <class T>
T unwrap(Result<T> result);
void unwrap(Status status);

// The error step run at import: adds MarivelError to the module, runs the error-support script (first
// module object) or reuses its classes (later ones), wraps constructors and installs error boundaries.
void initialize(nb::handle module);

// Wraps the native constructor (allocation slot) of every constructible class of the module's namespace,
// so failures name the class. Idempotent.
void install_constructors(nb::handle module);

}  // namespace marivel::python::common::errors

namespace marivel::python::common::conversion {

// The conversion every Python class calls: takes the interpreter lock if this thread does not hold it,
// converts with errors::native and consumes the error.
nanobind::object mv_err(MVError error);

}  // namespace marivel::python::common::conversion

namespace marivel::python::common::errors {

// A run stopped by a signal handler's exception (common/interrupt.hpp) fails with that exception pending: it is
// what the caller sees, not the run's own error.
template <class T>
T unwrap(Result<T> result) {
    if (!result) {
        if (PyErr_Occurred()) throw nb::python_error();
        raise(conversion::mv_err(std::move(result).error()));
    }
    return std::move(result).value();
}

inline void unwrap(Status status) {
    if (!status) {
        if (PyErr_Occurred()) throw nb::python_error();
        raise(conversion::mv_err(std::move(status).error()));
    }
}

}  // namespace marivel::python::common::errors
