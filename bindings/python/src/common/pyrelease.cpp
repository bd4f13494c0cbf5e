#include "common/pyrelease.hpp"

#include <new>
#include <vector>

#include "common/interrupt.hpp"
#include "utils/backgroundrelease.hpp"
#include "utils/memorybudget.hpp"

namespace marivel::python::common::pyrelease {

namespace {

// Reached only with the interpreter lock held. Never destroyed: the release thread may run to the very end.
std::vector<PyObject*>& waiting() {
    static auto* objects = new std::vector<PyObject*>();
    return *objects;
}
bool running = false;

// Pauses of the collector now open, and whether one of them turned it off (and it is to be turned on again when
// the last ends and the release thread has nothing left to free).
int open_pauses = 0;
bool collector_owed = false;

void give_collector_back() {
    if (open_pauses == 0 && collector_owed && !running) {
        collector_owed = false;
        PyGC_Enable();
    }
}

// Objects freed between two releases of the interpreter lock: a fraction of a millisecond.
constexpr std::size_t kSlice = 4096;

// A container this thread alone holds gives its items to the queue before it goes, so that freeing it costs
// no more than its own storage; anything else is freed as it is.
void take_apart(PyObject* o, std::vector<PyObject*>& queue) {
    if (Py_REFCNT(o) == 1) {
        try {
            if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
                const Py_ssize_t n = Py_SIZE(o);
                queue.reserve(queue.size() + static_cast<std::size_t>(n));
                for (Py_ssize_t i = 0; i < n; ++i) {
                    PyObject* item = PyList_CheckExact(o) ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i);
                    if (!item) continue;
                    Py_INCREF(item);
                    queue.push_back(item);
                }
            } else if (PyDict_CheckExact(o)) {
                queue.reserve(queue.size() + static_cast<std::size_t>(PyDict_GET_SIZE(o)));
                Py_ssize_t pos = 0;
                PyObject *key, *value;
                while (PyDict_Next(o, &pos, &key, &value)) {
                    Py_INCREF(value);
                    queue.push_back(value);
                }
            }
        } catch (const std::bad_alloc&) {
            // No room to queue the items: the container goes whole, here.
        }
    }
    Py_DECREF(o);
}

PyObject* drain(PyObject*, PyObject*) {
    auto& queue = waiting();
    std::size_t freed = 0;
    while (!queue.empty()) {
        PyObject* o = queue.back();
        queue.pop_back();
        take_apart(o, queue);
        if (++freed % kSlice == 0) {
            Py_BEGIN_ALLOW_THREADS
            Py_END_ALLOW_THREADS
        }
    }
    queue.shrink_to_fit();
    running = false;
    give_collector_back();
    Py_RETURN_NONE;
}

// Starts the release thread; false when none could be started (the caller then frees in place). A pending
// exception (the KeyboardInterrupt of the stop) is kept as it was.
bool start_thread() {
    static PyMethodDef def = {"_release_pending", drain, METH_NOARGS, nullptr};
    static PyObject* target = PyCFunction_New(&def, nullptr);
    if (!target) return false;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // Under an address-space limit the allocator is held to the arenas it has first: the thread would otherwise
    // reserve one of 64 MiB for the rest of the process, room the next call no longer finds.
    (void)utils::memorybudget::threads_to_start(0.0);
    bool started = false;
    PyObject* threading = PyImport_ImportModule("threading");
    PyObject* thread_type = threading ? PyObject_GetAttrString(threading, "Thread") : nullptr;
    PyObject* args = PyTuple_New(0);
    PyObject* kwargs = Py_BuildValue("{s:O,s:s,s:O}", "target", target, "name", "marivel-release", "daemon", Py_False);
    PyObject* thread = thread_type && args && kwargs ? PyObject_Call(thread_type, args, kwargs) : nullptr;
    if (thread) {
        // threading's start waits for the thread to run, longer on a busy machine: a Ctrl-C meanwhile would be
        // cleared below with start's failure, so it is held and raised again once start has returned.
        const interrupt::HeldInterrupt held;
        PyObject* r = PyObject_CallMethod(thread, "start", nullptr);
        started = r != nullptr;
        Py_XDECREF(r);
    }
    Py_XDECREF(thread);
    Py_XDECREF(kwargs);
    Py_XDECREF(args);
    Py_XDECREF(thread_type);
    Py_XDECREF(threading);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return started;
}

}  // namespace

void release_elsewhere(PyObject* obj) {
    if (!obj) return;
    if (_Py_IsFinalizing()) {
        Py_DECREF(obj);
        return;
    }
    auto& queue = waiting();
    try {
        queue.push_back(obj);
    } catch (const std::bad_alloc&) {
        Py_DECREF(obj);
        return;
    }
    if (running) return;
    running = true;
    if (!start_thread()) {
        running = false;
        // No thread: everything waiting is freed here after all.
        while (!queue.empty()) {
            PyObject* o = queue.back();
            queue.pop_back();
            Py_DECREF(o);
        }
    }
}

CollectorPause::CollectorPause() {
    if (PyGC_Disable() == 1) collector_owed = true;
    ++open_pauses;
}

CollectorPause::~CollectorPause() {
    --open_pauses;
    // Held off past the pause only for a stop, whose leftovers the release thread is freeing; a finished
    // conversion gives it back at once, so the caller's own gc.enable()/disable() is never overridden later.
    if (open_pauses == 0 && collector_owed && !utils::cancellation::stopped()) {
        collector_owed = false;
        PyGC_Enable();
        return;
    }
    give_collector_back();
}

void after_fork_in_child() {
    // The child has no release thread, only the parent's flag and queue: what waited is the parent's to free
    // (the child's copies are left), and the collector comes back.
    auto& queue = waiting();
    queue.clear();
    queue.shrink_to_fit();
    running = false;
    give_collector_back();
}

void release_watching(PyObject* obj) {
    if (!obj) return;
    std::vector<PyObject*> queue;
    try {
        queue.push_back(obj);
    } catch (const std::bad_alloc&) {
        Py_DECREF(obj);
        return;
    }
    // A stop is looked for every few hundred objects: stop_requested() polls only when its period is due.
    constexpr std::size_t kLook = 256;
    std::size_t freed = 0;
    while (!queue.empty()) {
        PyObject* o = queue.back();
        queue.pop_back();
        take_apart(o, queue);
        if (++freed % kLook == 0 && utils::cancellation::stop_requested() && PyErr_Occurred()) {
            // Handed over as one list: one by one, each could find the thread done with the last and start another.
            // The pending KeyboardInterrupt is kept whatever making the list sets.
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            PyObject* rest = PyList_New(static_cast<Py_ssize_t>(queue.size()));
            PyErr_Clear();
            PyErr_Restore(type, value, traceback);
            if (!rest) {
                for (PyObject* left : queue) Py_DECREF(left);  // no room for the list: freed here
                return;
            }
            for (std::size_t i = 0; i < queue.size(); ++i) PyList_SET_ITEM(rest, static_cast<Py_ssize_t>(i), queue[i]);
            release_elsewhere(rest);
            return;
        }
    }
}

void release(PyObject* obj) {
    if (!obj) return;
    if (utils::cancellation::stopped()) release_elsewhere(obj);
    else Py_DECREF(obj);
}

}  // namespace marivel::python::common::pyrelease
