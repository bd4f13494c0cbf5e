#pragma once
// Long engine calls that Ctrl-C stops: the calling thread (holding the interpreter lock) checks for signals
// every few milliseconds while the engine works, and a KeyboardInterrupt raised by a handler stops the run and
// reaches the caller as itself, with nothing of the run kept.
#include <Python.h>
#include <nanobind/nanobind.h>

#include <atomic>

#include "utils/cancellation.hpp"

namespace marivel::python::common::interrupt {

template <class F>
auto interruptible(F&& run) {
    std::atomic<bool> stop{false};
    const utils::cancellation::Scope scope(&stop, [] { return PyErr_CheckSignals() != 0; });
    auto result = run();
    if (!result && PyErr_Occurred()) throw nanobind::python_error();
    return result;
}

// The same for a call that makes its Python answer itself (a pricing row, which raises its failures through
// errors::unwrap): a stop reaches the caller as the KeyboardInterrupt, whatever the call did after it.
template <class F>
nanobind::object interruptible_object(F&& run) {
    std::atomic<bool> stop{false};
    const utils::cancellation::Scope scope(&stop, [] { return PyErr_CheckSignals() != 0; });
    nanobind::object out = run();
    if (PyErr_Occurred()) throw nanobind::python_error();
    return out;
}

// The same for a call of the binding layer that raises its own failures (a reader of a large dict form):
// its loops look for a stop through cancellation::stop_requested, and a stop is raised as the KeyboardInterrupt.
template <class F>
auto stoppable(F&& run) {
    std::atomic<bool> stop{false};
    const utils::cancellation::Scope scope(&stop, [] { return PyErr_CheckSignals() != 0; });
    auto out = run();
    if (PyErr_Occurred()) throw nanobind::python_error();
    return out;
}

}  // namespace marivel::python::common::interrupt
