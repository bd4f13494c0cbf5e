#pragma once
// Python data of millions of containers (a dict form read or written) takes tenths of a second to free, and
// freeing cannot look for a stop: what a stopped conversion leaves half made, and a large temporary it is done
// with, goes to a Python thread of its own that frees it a slice at a time, letting the interpreter lock go
// between slices. The thread is not a daemon: the interpreter's exit waits for it.
#include <Python.h>

#include <cstddef>

namespace marivel::python::common::pyrelease {

// Steals `obj` (may be null) and frees it on the release thread; freed here when no thread can be started.
void release_elsewhere(PyObject* obj);
// Steals `obj`: freed on the release thread when the run this thread works for was stopped, here otherwise.
void release(PyObject* obj);
// Steals `obj` and frees it here, looking for a stop every few hundred objects: the memory is back when
// the call returns (a thread of its own would still be freeing when the next call reads its room). On a stop,
// what is left goes to the release thread and the KeyboardInterrupt stays pending.
void release_watching(PyObject* obj);

// An owned reference released with release(): the containers a conversion is filling.
class Partial {
public:
    Partial() = default;
    explicit Partial(PyObject* p) : p_(p) {}  // steals
    Partial(const Partial&) = delete;
    Partial& operator=(const Partial&) = delete;
    ~Partial() { release(p_); }
    PyObject* get() const { return p_; }
    PyObject* take() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// What a forked child resets: the release thread of its parent does not run in it.
void after_fork_in_child();

// The cyclic collector paused while binding code makes or walks millions of plain containers: they form no
// cycle, and one pass of the collector over them takes a second that no look for a stop can cut short. It is
// turned on again when the last pause ends, or, after a stop whose leftovers the release thread still frees,
// once that is done: a pass over the containers waiting there would hold up the KeyboardInterrupt by tenths of
// a second. A collector the caller had turned off stays off.
class CollectorPause {
public:
    CollectorPause();
    ~CollectorPause();
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;
};

}  // namespace marivel::python::common::pyrelease
