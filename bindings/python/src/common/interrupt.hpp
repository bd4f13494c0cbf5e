#pragma once
// Long engine calls that Ctrl-C stops: the calling thread (holding the interpreter lock) checks for signals
// every few milliseconds while the engine works, and a KeyboardInterrupt raised by a handler stops the run and
// reaches the caller as itself, with nothing of the run kept.
#include <Python.h>
#include <nanobind/nanobind.h>

#include <atomic>
#include <optional>

#include "ad/tape.hpp"
#include "utils/cancellation.hpp"

namespace marivel::python::common::interrupt {

// The poll of every stop scope on a Python thread: a handler's KeyboardInterrupt stops the run. A handler runs in
// the middle of the run, whose recording or sweep may be part done: what it values records on a tape of its own.
inline bool signal_poll() {
    const ad::tape::SetAside run_tape;
    return PyErr_CheckSignals() != 0;
}

// A stop scope for binding code that walks Python data of the caller's size (a dict form read or written, a
// table built), unless the call already runs inside one: its loops look through conversion::interrupted(),
// and a stop leaves the KeyboardInterrupt pending.
class StopScope {
public:
    StopScope() {
        if (!utils::cancellation::current_flag()) scope_.emplace(&stop_, &signal_poll);
    }
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::optional<utils::cancellation::Scope> scope_;
};

// What ends a call from Python into the engine, unless it runs inside another such call: the tape of a large
// run gives its memory back.
class RunEnd {
public:
    RunEnd() : outermost_(!utils::cancellation::current_flag()) {}
    ~RunEnd() {
        if (outermost_) ad::tape::end_of_run();
    }
    RunEnd(const RunEnd&) = delete;
    RunEnd& operator=(const RunEnd&) = delete;

private:
    bool outermost_;
};

// Ctrl-C while a call runs another package's Python code (pandas and NumPy: their first import, a Series or a
// DataFrame made, the release thread's start): a KeyboardInterrupt raised in there need not come out. A Cython
// module's set-up clears what it meets (abc.register), a weakref callback of the import lock prints it as
// ignored, and an import it stops leaves pandas half imported, so that every later table fails. While such code
// runs, SIGINT is only noted (on the main thread, the one Python runs handlers on); afterwards the caller's
// handler is put back, on every way out, and a noted signal raised again as if it came then: deliver() runs the
// handler at once, otherwise the next look for a stop does, or the interpreter as the call returns.
class HeldInterrupt {
public:
    HeldInterrupt();
    ~HeldInterrupt() { put_back(); }
    HeldInterrupt(const HeldInterrupt&) = delete;
    HeldInterrupt& operator=(const HeldInterrupt&) = delete;
    // Puts the handler back and runs it for a signal noted meanwhile: its KeyboardInterrupt is thrown
    // (nanobind::python_error), in place of any failure pending; a handler that raises nothing leaves that be.
    void deliver();

private:
    void put_back();
    PyObject* handler_ = nullptr;  // the caller's SIGINT handler while held
    bool noted_ = false;
};

// `call()` (a new reference, or null with an exception set) with SIGINT held; its failure, or the
// KeyboardInterrupt of a signal that came meanwhile, thrown.
template <class F>
nanobind::object with_interrupt_held(F&& call) {
    HeldInterrupt held;
    nanobind::object out = nanobind::steal(call());
    held.deliver();
    if (!out) throw nanobind::python_error();
    return out;
}

template <class F>
auto interruptible(F&& run) {
    const RunEnd end;
    std::atomic<bool> stop{false};
    const utils::cancellation::Scope scope(&stop, &signal_poll);
    auto result = run();
    if (!result && PyErr_Occurred()) throw nanobind::python_error();
    return result;
}

// The same for a call that makes its Python answer itself (a pricing row, which raises its failures through
// errors::unwrap): a stop reaches the caller as the KeyboardInterrupt, whatever the call did after it.
template <class F>
nanobind::object interruptible_object(F&& run) {
    const RunEnd end;
    std::atomic<bool> stop{false};
    const utils::cancellation::Scope scope(&stop, &signal_poll);
    nanobind::object out = run();
    if (PyErr_Occurred()) throw nanobind::python_error();
    return out;
}

// The same for a call of the binding layer that raises its own failures (a reader of a large dict form):
// its loops look for a stop through cancellation::stop_requested, and a stop is raised as the KeyboardInterrupt.
template <class F>
auto stoppable(F&& run) {
    std::atomic<bool> stop{false};
    const utils::cancellation::Scope scope(&stop, &signal_poll);
    auto out = run();
    if (PyErr_Occurred()) throw nanobind::python_error();
    return out;
}

}  // namespace marivel::python::common::interrupt
