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

}  // namespace marivel::python::common::interrupt
