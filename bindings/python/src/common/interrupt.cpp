#include "common/interrupt.hpp"

#include <csignal>

namespace marivel::python::common::interrupt {

namespace {

// Process-wide, reached with the interpreter lock held: Python runs signal handlers on the main thread alone.
bool noted = false;
int holds = 0;

PyObject* note_signal(PyObject*, PyObject*) {
    noted = true;
    Py_RETURN_NONE;
}

// signal.getsignal, signal.signal and the handler that notes, made once; all null when one cannot be had.
struct SignalApi {
    PyObject* getsignal = nullptr;
    PyObject* setsignal = nullptr;
    PyObject* note = nullptr;
};

const SignalApi& signal_api() {
    static const SignalApi api = [] {
        SignalApi a;
        static PyMethodDef def = {"_note_interrupt", note_signal, METH_VARARGS, nullptr};
        PyObject* module = PyImport_ImportModule("signal");
        a.getsignal = module ? PyObject_GetAttrString(module, "getsignal") : nullptr;
        a.setsignal = module ? PyObject_GetAttrString(module, "signal") : nullptr;
        a.note = PyCFunction_New(&def, nullptr);
        Py_XDECREF(module);
        if (!a.getsignal || !a.setsignal || !a.note) {
            PyErr_Clear();  // the signal module's own failure: nothing of the caller's
            return SignalApi{};
        }
        return a;
    }();
    return api;
}

}  // namespace

HeldInterrupt::HeldInterrupt() {
    // Held once, by the outermost; never over a pending exception.
    if (holds > 0 || PyErr_Occurred()) return;
    // The handlers of signals that came before (in native code, with no look for a stop since) run here, not
    // inside the signal module's calls, whose failures are cleared below and took a Ctrl-C with them: one is
    // noted as if it came during the hold, and raised again when the hold ends.
    bool came_before = false;
    if (signal_poll() && PyErr_Occurred()) {
        came_before = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
        PyErr_Clear();
    }
    const auto not_held = [came_before] {
        PyErr_Clear();
        if (came_before) PyErr_SetInterruptEx(SIGINT);  // the next look for a stop raises it
    };
    const SignalApi& api = signal_api();
    if (!api.note) {
        not_held();
        return;
    }
    PyObject* handler = PyObject_CallFunction(api.getsignal, "i", SIGINT);
    // SIG_DFL, SIG_IGN and None (a handler set outside Python) are not Python's to run: left alone.
    if (!handler || !PyCallable_Check(handler)) {
        Py_XDECREF(handler);
        not_held();
        return;
    }
    // Refused off the main thread (ValueError), where no handler runs anyway.
    PyObject* r = PyObject_CallFunction(api.setsignal, "iO", SIGINT, api.note);
    if (!r) {
        Py_DECREF(handler);
        not_held();
        return;
    }
    Py_DECREF(r);
    handler_ = handler;
    noted = came_before;
    ++holds;
}

void HeldInterrupt::put_back() {
    if (!handler_) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* r = PyObject_CallFunction(signal_api().setsignal, "iO", SIGINT, handler_);
    if (r) Py_DECREF(r);
    else PyErr_Clear();  // putting a handler back on the thread that took it out cannot fail
    PyErr_Restore(type, value, traceback);
    Py_CLEAR(handler_);
    --holds;
    noted_ = noted;
    noted = false;
    if (noted_) PyErr_SetInterruptEx(SIGINT);
}

void HeldInterrupt::deliver() {
    put_back();
    if (!noted_) return;
    noted_ = false;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (signal_poll()) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        throw nanobind::python_error();
    }
    PyErr_Restore(type, value, traceback);
}

}  // namespace marivel::python::common::interrupt
