#include "common/errors.hpp"

#include <structmember.h>

#include <nanobind/stl/string.h>

#include <pthread.h>

#include <cmath>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/pyroad.hpp"
#include "lib/registry.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"
#include "utils/threadcrew.hpp"

namespace marivel::python::common::errors {

using namespace nanobind::literals;
using utils::errors::ErrorKind;

namespace {

const char* const kSupportScript =
#include "python_scripts/common/errorsupport.py.inc"
    ;

// Exception types are process-wide and never destroyed: later module objects reuse them, so exception
// identities never differ between module objects.
PyObject* g_base = nullptr;
PyObject* g_binding_error = nullptr;

nb::object str_or_none(std::optional<std::string_view> t) {
    if (!t) return nb::none();
    return text(*t);
}

// True when `value` is a str equal to `text`.
bool text_equals(nb::handle value, std::string_view text) {
    if (!value.is_valid() || !PyUnicode_Check(value.ptr())) return false;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!data) {
        PyErr_Clear();
        return false;
    }
    return std::string_view(data, static_cast<std::size_t>(size)) == text;
}

// Reads an attribute, giving an invalid handle (and no pending error) when it cannot be read.
nb::object attr_or_null(nb::handle object, const char* name) {
    PyObject* value = PyObject_GetAttrString(object.ptr(), name);
    if (!value) discard_error();
    return nb::steal(value);
}

// Sets `cause` as __cause__ of `exception` when both are exception instances.
void set_cause(nb::handle exception, nb::handle cause) {
    if (!PyExceptionInstance_Check(exception.ptr()) || !PyExceptionInstance_Check(cause.ptr())) return;
    PyException_SetCause(exception.ptr(), nb::borrow(cause).release().ptr());
}

nb::object plain_error(const std::string& message) {
    return owned(PyObject_CallOneArg(base_class().ptr(), text(message).ptr()));
}

// ---- a call's entry: this thread's data, and the count of the call's needs ----------------------------------

// Guarded calls running on this thread: the outermost begins the count of the needs its work states, which an
// allocation failing outside any stated scope names.
thread_local int guarded_depth = 0;

// What the interpreter holds for one argument itself, as sys.getsizeof counts it (its items not included).
double argument_bytes(PyObject* o) {
    PyTypeObject* type = Py_TYPE(o);
    double bytes = static_cast<double>(type->tp_basicsize);
    if (PyDict_Check(o)) bytes = static_cast<double>(_PyDict_SizeOf(reinterpret_cast<PyDictObject*>(o)));
    else if (PyList_Check(o)) bytes += static_cast<double>(sizeof(PyObject*)) * static_cast<double>(reinterpret_cast<PyListObject*>(o)->allocated);
    else if (PyUnicode_Check(o)) bytes += static_cast<double>(PyUnicode_GET_LENGTH(o) * PyUnicode_KIND(o) + 1);
    else if (type->tp_itemsize > 0) bytes += static_cast<double>(type->tp_itemsize) * std::abs(static_cast<double>(Py_SIZE(o)));
    if (PyType_IS_GC(type)) bytes += 2.0 * sizeof(void*);  // the collector's header before the object
    return bytes;
}

// A call's first need, stated before it reads anything: its arguments as given, which its first copies of them
// (a text, a list of requests, a trade's terms) take about as much as. A call whose bulk is known from its
// inputs states that before it allocates; until then an allocation failing names this.
double arguments_bytes(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf) + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    double bytes = 0.0;
    for (Py_ssize_t k = 0; k < n; ++k) bytes += argument_bytes(args[k]);
    return bytes;
}

// The same for a call made with a tuple and a dict (a class's allocator).
double arguments_bytes(PyObject* args, PyObject* kwargs) {
    double bytes = 0.0;
    if (args)
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(args); ++k) bytes += argument_bytes(PyTuple_GET_ITEM(args, k));
    if (kwargs) {
        Py_ssize_t at = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(kwargs, &at, &key, &value)) bytes += argument_bytes(value);
    }
    return bytes;
}

// Whether the calling thread has made its thread-local data: kept in a key of the C library's own, which reading
// and setting allocate nothing (its first keys sit in the thread's descriptor). A thread the interpreter started
// would otherwise make the library's data at its first use of any, unchecked: the C library ends the process when it
// cannot allocate it.
pthread_key_t data_made_key;
const bool data_key_made = pthread_key_create(&data_made_key, nullptr) == 0;

// The calling thread's thread-local data made before its first call into the library touches any; when there is no
// room for them, the call's out-of-memory error (made without touching them) pending, or a MemoryError where not
// even that can be made.
enum class ThreadData { Made, Refused, NoMemory };
ThreadData thread_data_made(PyObject* operation_name) {
    if (!data_key_made || pthread_getspecific(data_made_key)) return ThreadData::Made;
    if (utils::threadcrew::make_this_threads_data()) {
        pthread_setspecific(data_made_key, &data_made_key);
        return ThreadData::Made;
    }
    try {
        Py_ssize_t length = 0;
        const char* operation = PyUnicode_AsUTF8AndSize(operation_name, &length);
        if (!operation) return ThreadData::NoMemory;
        const std::string what = format("this thread's data for {}", std::string_view(operation, static_cast<std::size_t>(length)));
        const MVError error = utils::memorybudget::allocation_failed(
            what, static_cast<double>(utils::threadcrew::thread_data_bytes()));
        nb::object exc = native(error);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        return ThreadData::Refused;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (nb::python_error& e) {
        e.restore();
    }
    return ThreadData::NoMemory;
}

// A call's count of its needs, begun by the outermost call into the library on this thread (a guarded method, a
// class's construction) with its arguments' size, read only there; the thread's data is made first
// (thread_data_made).
class CallCount {
public:
    template <class ArgumentsBytes>
    explicit CallCount(ArgumentsBytes&& arguments_bytes) {
        if (guarded_depth++ == 0) utils::memorybudget::begin_call(arguments_bytes());
    }
    ~CallCount() { --guarded_depth; }
    CallCount(const CallCount&) = delete;
    CallCount& operator=(const CallCount&) = delete;
};

// ---- _ErrorConstructor -------------------------------------------------------------------------------

struct ErrorConstructorObject {
    PyObject_HEAD
    PyObject* operation;  // str: the __name__ of the class served
    PyObject* owner;      // the class served
    newfunc allocate;     // its allocation slot as it was before wrapping
};

int ec_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* ec = reinterpret_cast<ErrorConstructorObject*>(self);
    Py_VISIT(ec->owner);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int ec_clear(PyObject* self) {
    auto* ec = reinterpret_cast<ErrorConstructorObject*>(self);
    Py_CLEAR(ec->owner);
    return 0;
}

void ec_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    ec_clear(self);
    Py_CLEAR(reinterpret_cast<ErrorConstructorObject*>(self)->operation);
    type->tp_free(self);
    Py_DECREF(type);
}

std::string_view operation_of(ErrorConstructorObject* ec) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(ec->operation, &size);
    if (!data) {
        PyErr_Clear();
        return {};
    }
    return {data, static_cast<std::size_t>(size)};
}

// Raises `exception` as the pending error; returns nullptr for the slot's caller.
// A MemoryError: where an error's wording or context could not be made for want of memory, the call's error is that.
bool out_of_memory(nb::handle exception) {
    return PyErr_GivenExceptionMatches(exception.ptr(), PyExc_MemoryError) != 0;
}

PyObject* set_pending(nb::handle exception) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    return nullptr;
}

// A constructor's failure as the support script words it (the call's misfit rather than the binding layer's
// signature list, a product's identifier before it); the failure itself should the wording fail.
nb::object constructor_failure(nb::handle cls, nb::handle args, PyObject* kwargs, nb::handle failure) {
    if (!is_exception(failure)) return nb::borrow(failure);
    try {
        nb::object worded = support("_constructor_failure")(cls, args, kwargs ? nb::handle(kwargs) : nb::none(), failure);
        if (PyExceptionInstance_Check(worded.ptr())) return worded;
    } catch (nb::python_error& e) {
        if (!is_exception(e.value())) throw;
        if (out_of_memory(e.value())) return nb::borrow(e.value());
    }
    return nb::borrow(failure);
}

PyObject* ec_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* ec = reinterpret_cast<ErrorConstructorObject*>(self);
    if (!ec->owner || !ec->allocate) {
        PyErr_SetString(PyExc_TypeError, "_ErrorConstructor is not bound to a class");
        return nullptr;
    }
    if (PyTuple_GET_SIZE(args) < 1) {
        PyErr_SetString(PyExc_TypeError, "_ErrorConstructor.__call__(): missing argument 'cls'");
        return nullptr;
    }
    PyObject* cls = PyTuple_GET_ITEM(args, 0);
    if (!PyType_Check(cls)) {
        PyErr_SetString(PyExc_TypeError, "_ErrorConstructor.__call__(): argument 'cls' must be a class");
        return nullptr;
    }
    try {
        std::string_view operation = operation_of(ec);
        int sub = PyObject_IsSubclass(cls, ec->owner);
        if (sub < 0) return nullptr;
        if (sub == 0) {
            // `cls` is a class by now: the refusal names the type of what was passed, "type" for a plain class.
            nb::object exc = native(MVError::invalid_type(std::string(operation), conversion::type_name(cls)));
            return set_pending(context(context(exc, std::nullopt, std::nullopt), operation));
        }

        nb::object rest = nb::steal(PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args)));
        if (!rest.is_valid()) return nullptr;
        // A construction is a call into the library as a method is: this thread's data made first, its needs
        // counted from its arguments. A refusal of the thread's data is worded as the allocation's own failure.
        PyObject* made = nullptr;
        switch (thread_data_made(ec->operation)) {
            case ThreadData::Made: {
                const CallCount count([&] { return arguments_bytes(rest.ptr(), kwargs); });
                made = ec->allocate(reinterpret_cast<PyTypeObject*>(cls), rest.ptr(), kwargs);
                break;
            }
            case ThreadData::Refused: break;
            case ThreadData::NoMemory: return nullptr;
        }
        if (made) return made;

        nb::object failure = take_pending_exception();
        if (!failure.is_valid()) {
            PyErr_SetString(PyExc_SystemError, "allocation failed without an exception");
            return nullptr;
        }
        return set_pending(context(constructor_failure(cls, rest, kwargs, failure), operation));
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    } catch (const std::exception& e) {  // nothing may unwind through the interpreter
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

PyType_Slot ec_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(ec_call)},
    {Py_tp_traverse, reinterpret_cast<void*>(ec_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(ec_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ec_dealloc)},
    {Py_tp_doc, const_cast<char*>("Allocates an instance through a class's native constructor; failures "
                                  "name the class.")},
    {0, nullptr},
};

PyType_Spec ec_spec = {
    "marivel._ErrorConstructor", sizeof(ErrorConstructorObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, ec_slots};

PyTypeObject* error_constructor_type() {
    static PyObject* type = [] {
        PyObject* t = PyType_FromSpec(&ec_spec);
        if (!t) throw nb::python_error();
        return t;
    }();
    return reinterpret_cast<PyTypeObject*>(type);
}

nb::object make_error_constructor(nb::handle cls, nb::handle operation, newfunc allocate) {
    PyTypeObject* type = error_constructor_type();
    auto* ec = PyObject_GC_New(ErrorConstructorObject, type);
    if (!ec) throw nb::python_error();
    ec->operation = nb::borrow(operation).release().ptr();
    ec->owner = nb::borrow(cls).release().ptr();
    ec->allocate = allocate;
    PyObject_GC_Track(ec);
    return nb::steal(reinterpret_cast<PyObject*>(ec));
}

// ---- _Guarded: the error boundary of one method ----------------------------------------------------------
//
// Calls its function straight through (vectorcall, no argument repacking); only a failure goes back to the
// error-support script, whose `failure` function decides what the exception becomes. It binds like a
// function (method descriptor), and carries the wrapper metadata in its own __dict__.

struct GuardedObject {
    PyObject_HEAD
    PyObject* function;   // the callable guarded
    PyObject* operation;  // str: "Class.method"
    PyObject* failure;    // failure(error, operation) -> the exception to raise instead, or None to re-raise
    PyObject* dict;
    PyObject* weakrefs;
    vectorcallfunc vectorcall;
};

PyObject* guarded_fail(GuardedObject* g) {
    // Interrupts and exit requests are never converted; no need to consult the script.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    PyObject* replacement = PyObject_CallFunctionObjArgs(g->failure, value, g->operation, nullptr);
    if (!replacement) {  // the conversion itself failed: that failure propagates, chained to the original
        PyObject *t2 = nullptr, *v2 = nullptr, *tb2 = nullptr;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        if (v2 && value && v2 != value) PyException_SetContext(v2, value);
        else Py_XDECREF(value);
        Py_XDECREF(type);
        Py_XDECREF(tb);
        PyErr_Restore(t2, v2, tb2);
        return nullptr;
    }
    if (replacement == Py_None || !PyExceptionInstance_Check(replacement)) {
        Py_DECREF(replacement);
        PyErr_Restore(type, value, tb);
        return nullptr;
    }
    // As `raise replacement from error` inside the handler: cause and context are the caught error.
    Py_INCREF(value);
    PyException_SetCause(replacement, value);
    PyException_SetContext(replacement, value);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    PyObject* rtype = reinterpret_cast<PyObject*>(Py_TYPE(replacement));
    Py_INCREF(rtype);
    PyErr_Restore(rtype, replacement, nullptr);
    return nullptr;
}

// Whether `self` is an object of a bound class that was never initialised (made by Class.__new__(Class) alone) and
// the guarded call is no initialiser: whatever the call failed with, the object is at fault, and the error set in
// place of the call's says so and which call makes one.
bool failed_uninitialised(GuardedObject* g, PyObject* self) {
    if (!PyErr_ExceptionMatches(PyExc_Exception) || !nb::inst_check(self) || nb::inst_ready(self)) return false;
    Py_ssize_t size = 0;
    const char* operation = PyUnicode_AsUTF8AndSize(g->operation, &size);
    if (!operation) {
        PyErr_Clear();
        return false;
    }
    if (std::string_view(operation, static_cast<std::size_t>(size)).ends_with(".__init__")) return false;
    try {
        const std::string name = conversion::type_name(self);
        nb::object error = state_error(format("this {} object was never initialised (made by {}.__new__ alone): "
                                              "make it with {}(...)", name, name, name));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return true;
}

PyObject* guarded_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* g = reinterpret_cast<GuardedObject*>(self);
    // The error is named for the call as any other (the conversion is the support script's alone); a bare
    // MemoryError goes up as it is, since naming it would read this thread's data.
    switch (thread_data_made(g->operation)) {
        case ThreadData::Made: break;
        case ThreadData::Refused: return guarded_fail(g);
        case ThreadData::NoMemory: return nullptr;
    }
    PyObject* result = nullptr;
    {
        const CallCount count([&] { return arguments_bytes(args, nargsf, kwnames); });
        result = PyObject_Vectorcall(g->function, args, nargsf, kwnames);
    }
    if (result) return result;
    if (PyVectorcall_NARGS(nargsf) > 0) failed_uninitialised(g, args[0]);
    return guarded_fail(g);
}

PyObject* guarded_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"function", "operation", "failure", nullptr};
    PyObject *function = nullptr, *operation = nullptr, *failure = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OUO:_Guarded", const_cast<char**>(kwlist), &function,
                                     &operation, &failure))
        return nullptr;
    if (!PyCallable_Check(function) || !PyCallable_Check(failure)) {
        PyErr_SetString(PyExc_TypeError, "_Guarded(): function and failure must be callable");
        return nullptr;
    }
    auto* g = reinterpret_cast<GuardedObject*>(type->tp_alloc(type, 0));
    if (!g) return nullptr;
    Py_INCREF(function);
    Py_INCREF(operation);
    Py_INCREF(failure);
    g->function = function;
    g->operation = operation;
    g->failure = failure;
    g->dict = nullptr;
    g->weakrefs = nullptr;
    g->vectorcall = guarded_vectorcall;
    return reinterpret_cast<PyObject*>(g);
}

int guarded_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* g = reinterpret_cast<GuardedObject*>(self);
    Py_VISIT(g->function);
    Py_VISIT(g->failure);
    Py_VISIT(g->dict);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int guarded_clear(PyObject* self) {
    auto* g = reinterpret_cast<GuardedObject*>(self);
    Py_CLEAR(g->function);
    Py_CLEAR(g->failure);
    Py_CLEAR(g->dict);
    return 0;
}

void guarded_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<GuardedObject*>(self)->weakrefs) PyObject_ClearWeakRefs(self);
    guarded_clear(self);
    Py_CLEAR(reinterpret_cast<GuardedObject*>(self)->operation);
    type->tp_free(self);
    Py_DECREF(type);
}

// Binds like a Python function: through an instance, a bound method; through the class, itself.
PyObject* guarded_get(PyObject* self, PyObject* instance, PyObject*) {
    if (!instance || instance == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, instance);
}

PyObject* guarded_repr(PyObject* self) {
    auto* g = reinterpret_cast<GuardedObject*>(self);
    return PyUnicode_FromFormat("<guarded function %U>", g->operation);
}

// Pickled and copied by reference, as functions are: by the qualified name under which the class holds it.
PyObject* guarded_reduce(PyObject* self, PyObject*) { return PyObject_GetAttrString(self, "__qualname__"); }

PyMethodDef guarded_methods[] = {
    {"__reduce__", guarded_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef guarded_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(GuardedObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(GuardedObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(GuardedObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef guarded_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot guarded_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(guarded_new)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(guarded_get)},
    {Py_tp_repr, reinterpret_cast<void*>(guarded_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(guarded_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(guarded_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(guarded_dealloc)},
    {Py_tp_members, guarded_members},
    {Py_tp_methods, guarded_methods},
    {Py_tp_getset, guarded_getset},
    {Py_tp_doc, const_cast<char*>("_Guarded(function, operation, failure)\n--\n\n"
                                  "Calls function; a failure becomes what failure(error, operation) returns.")},
    {0, nullptr},
};

PyType_Spec guarded_spec = {
    "marivel._Guarded", sizeof(GuardedObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    guarded_slots};

nb::handle guarded_type() {
    static PyObject* type = [] {
        PyObject* t = PyType_FromSpec(&guarded_spec);
        if (!t) throw nb::python_error();
        return t;
    }();
    return type;
}

// ---- the direct road of constructors ----------------------------------------------------------------------
//
// A class registered with a direct road gets a type-level vectorcall that hands the commonest calls to it,
// skipping the interpreter's slot lookup, the wrapped __new__, the argument tuple and nanobind's dispatch.
// It applies only while the class's own __new__ is the one the error step installed and its __init__ is
// nanobind's (guarded or not): anything replaced takes the interpreter's generic call, which honours it.

struct DirectEntry {
    lib::registry::DirectNew direct;
    PyObject* operation;  // str: the class's __name__
    PyObject* new_object; // the __new__ installed by install_constructors
    PyObject* init;       // nanobind's __init__
};

std::unordered_map<PyTypeObject*, DirectEntry>& directs() {
    static auto* map = new std::unordered_map<PyTypeObject*, DirectEntry>();
    return *map;
}

bool direct_intact(PyTypeObject* tp, const DirectEntry& e) {
    static PyObject* new_name = PyUnicode_InternFromString("__new__");
    static PyObject* init_name = PyUnicode_InternFromString("__init__");
    if (!new_name || !init_name) return false;
    PyObject* made = PyDict_GetItemWithError(tp->tp_dict, new_name);
    PyObject* init = made == e.new_object ? PyDict_GetItemWithError(tp->tp_dict, init_name) : nullptr;
    if (PyErr_Occurred()) PyErr_Clear();
    if (made != e.new_object || !init) return false;
    if (init == e.init) return true;
    return Py_TYPE(init) == reinterpret_cast<PyTypeObject*>(guarded_type().ptr()) &&
           reinterpret_cast<GuardedObject*>(init)->function == e.init;
}

// Any call the direct road does not take: the interpreter's own type call, with a tuple and a dict.
PyObject* generic_type_call(PyObject* callable, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* tuple = PyTuple_New(nargs);
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple, i, args[i]);
    }
    PyObject* kwargs = nullptr;
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        kwargs = PyDict_New();
        for (Py_ssize_t i = 0; kwargs && i < PyTuple_GET_SIZE(kwnames); ++i) {
            if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) Py_CLEAR(kwargs);
        }
        if (!kwargs) {
            Py_DECREF(tuple);
            return nullptr;
        }
    }
    PyObject* made = Py_TYPE(callable)->tp_call(callable, tuple, kwargs);
    Py_DECREF(tuple);
    Py_XDECREF(kwargs);
    return made;
}

PyObject* direct_type_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* tp = reinterpret_cast<PyTypeObject*>(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    auto found = directs().find(tp);
    if (found != directs().end() && direct_intact(tp, found->second)) {
        // A direct road builds a small value and states no need: its call's count begins only should it fail (its
        // object not allocated), which then names its arguments' size as a full road's failure would.
        // A refusal of this thread's data is worded without touching it, so without a count.
        PyObject* made = nullptr;
        const ThreadData data = thread_data_made(found->second.operation);
        if (data == ThreadData::NoMemory) return nullptr;
        if (data == ThreadData::Made) made = found->second.direct(tp, args, nargs, kwnames);
        if (made != lib::registry::decline()) {
            if (made) return made;
            std::optional<CallCount> count;
            if (data == ThreadData::Made) count.emplace([&] { return arguments_bytes(args, nargsf, kwnames); });
            // As the wrapped __new__ reports a failure of the native allocation: under the class's name.
            try {
                nb::object failure = take_pending_exception();
                if (!failure.is_valid()) {
                    PyErr_SetString(PyExc_SystemError, "construction failed without an exception");
                    return nullptr;
                }
                Py_ssize_t size = 0;
                const char* op = PyUnicode_AsUTF8AndSize(found->second.operation, &size);
                if (!op) return nullptr;
                nb::object positional = nb::steal(PyTuple_New(nargs));
                if (!positional) return nullptr;
                for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional.ptr(), i, Py_NewRef(args[i]));
                nb::object keywords;
                if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
                    keywords = nb::steal(PyDict_New());
                    if (!keywords) return nullptr;
                    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
                        if (PyDict_SetItem(keywords.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) return nullptr;
                }
                failure = constructor_failure(callable, positional, keywords.ptr(), failure);
                nb::object exc = context(failure, std::string_view(op, static_cast<std::size_t>(size)));
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
            } catch (nb::python_error& e) {
                e.restore();
            }
            return nullptr;
        }
    }
    return generic_type_call(callable, args, nargs, kwnames);
}

}  // namespace

nb::object owned(PyObject* made) {
    if (!made) throw nb::python_error();
    return nb::steal(made);
}

bool is_exception(nb::handle exception) {
    return PyObject_TypeCheck(exception.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_Exception));
}

nb::object take_pending_exception() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return nb::steal(value);
}

// The library's out-of-memory error set as the pending one; where even it cannot be made, Python's own
// MemoryError (which needs no memory) stands for it.
void set_out_of_memory() noexcept {
    try {
        nb::object error = conversion::mv_err(utils::memorybudget::allocation_failed("the computation"));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    } catch (nb::python_error& e) {
        e.restore();
    } catch (...) {
        PyErr_NoMemory();
    }
}

void set_current_failure() noexcept {
    try {
        throw;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        set_out_of_memory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "an unknown C++ exception");
    }
}

void discard_error() {
    if (!PyErr_Occurred()) return;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
}

nb::object text(std::string_view utf8) {
    return owned(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace"));
}

void set_attr_quietly(nb::handle object, const char* name, nb::handle value) {
    if (PyObject_SetAttrString(object.ptr(), name, value.ptr()) < 0) PyErr_Clear();
}

// ---- base class and support lookup ---------------------------------------------------------------------

nb::handle base_class() {
    if (!g_base) {
        g_base = PyErr_NewExceptionWithDoc("marivel.MarivelError", "Raised when a marivel operation fails.",
                                           PyExc_Exception, nullptr);
        if (!g_base) {
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
            throw nb::python_error();
        }
    }
    return g_base;
}

nb::object support(const char* name) { return base_class().attr(name); }

void placed_on_trade(nb::python_error& e, nb::handle instrument) {
    int family = is_exception(e.value()) ? PyObject_IsInstance(e.value().ptr(), base_class().ptr()) : 0;
    if (family < 0) discard_error();
    if (family <= 0) throw;
    nb::object worded;
    try {
        worded = support("_placed_on_trade")(e.value(), instrument);
    } catch (nb::python_error& failed) {
        if (!is_exception(failed.value()) || out_of_memory(failed.value())) throw;
        throw e;
    }
    if (worded.is_none()) throw e;
    raise(worded);
}

nb::handle binding_error_type() {
    if (!g_binding_error) {
        nb::dict attrs;
        attrs["_marivel_passthrough"] = true;
        g_binding_error = PyErr_NewExceptionWithDoc(
            "marivel.BindingError",
            "Raised when an object is used from a thread other than the one that created it, or while "
            "it is borrowed.",
            PyExc_RuntimeError, attrs.ptr());
        if (!g_binding_error) throw nb::python_error();
    }
    return g_binding_error;
}

nb::object binding_error(std::string_view text) {
    return owned(PyObject_CallOneArg(binding_error_type().ptr(), nb::str(text.data(), text.size()).ptr()));
}

// ---- conversion ----------------------------------------------------------------------------------------

nb::object native(const MVError& error) {
    const auto kind = error.kind();
    const std::string message = error.to_string();
    nb::object exc;
    try {
        nb::object make = support("_make_error");
        exc = make(text(message), "code"_a = text(kind.code), "operation"_a = nb::none(),
                   "path"_a = nb::none(), "expected"_a = nb::none(), "actual"_a = nb::none());
    } catch (nb::python_error& e) {
        if (!is_exception(e.value())) throw;
        // The error could not be made for want of memory: that is the error.
        if (out_of_memory(e.value())) return nb::borrow(e.value());
        exc = nb::object();  // the failure is discarded; fall back to the base class
    }
    if (!exc.is_valid()) {
        try {
            exc = plain_error(message);
        } catch (nb::python_error& e) {
            return nb::borrow(e.value());  // the base class itself cannot be made: hand back that failure
        }
    }

    set_attr_quietly(exc, "native_type", text(kind.native_type));
    nb::list contexts;
    for (std::string_view text : error.contexts()) contexts.append(errors::text(text));
    set_attr_quietly(exc, "contexts", nb::tuple(contexts));
    const MVError& inner = error.innermost();
    if (inner.variant() == ErrorKind::InvalidType) {
        set_attr_quietly(exc, "expected", text(inner.detail()));
        set_attr_quietly(exc, "actual", text(inner.actual()));
    }

    PyObject* cause = nullptr;
    switch (error.variant()) {
        case ErrorKind::Io:
            cause = PyObject_CallOneArg(PyExc_OSError, text(error.detail()).ptr());
            break;
        case ErrorKind::DateParsing: {
            auto reason = utils::errors::describe(error.date_reason());
            cause = PyObject_CallOneArg(PyExc_ValueError, text(reason).ptr());
            break;
        }
        case ErrorKind::Context:
            if (error.source()) cause = native(*error.source()).release().ptr();
            break;
        default: break;
    }
    if (cause) {
        set_cause(exc, cause);
        Py_DECREF(cause);
    } else {
        PyErr_Clear();
    }
    return exc;
}

// Through mv_err, which takes the interpreter lock when this thread lacks it.
nb::object state_error(std::string_view text) { return conversion::mv_err(MVError::evaluation(std::string(text))); }

nb::object invalid_value(std::string_view text) {
    return conversion::mv_err(MVError::invalid_value(std::string(text)));
}

nb::object not_found(std::string_view text) { return conversion::mv_err(MVError::not_found(std::string(text))); }

nb::object invalid_type(nb::handle object, std::string_view expected, std::optional<std::string_view> path) {
    std::string actual = conversion::given_type_name(object.ptr());
    MVError error = MVError::invalid_type(std::string(expected), std::move(actual));
    // A number given as its text: the form taken, said outright.
    if (PyUnicode_Check(object.ptr()) && (expected == "float" || expected == "int"))
        error = std::move(error).context(format("a text is not read as a number: write the {} itself, such as {}",
                                                expected == "float" ? "number" : "whole number",
                                                expected == "float" ? "1e6" : "64"));
    nb::object exc = native(error);
    return context(exc, std::nullopt, path);
}

nb::object context(nb::handle exception, std::optional<std::string_view> operation,
                   std::optional<std::string_view> path) {
    nb::object given = nb::borrow(exception);
    // An interrupt or an exit request is no failure of the operation: it passes unchanged.
    if (PyExceptionInstance_Check(exception.ptr()) && !is_exception(exception)) return given;
    try {
        int family = PyObject_IsInstance(exception.ptr(), base_class().ptr());
        if (family < 0) {
            PyErr_Clear();
            family = 0;
        }
        if (family) {
            bool same_operation = !operation || text_equals(attr_or_null(exception, "operation"), *operation);
            bool same_path = !path || text_equals(attr_or_null(exception, "path"), *path);
            if (same_operation && same_path) return given;
        }
        if (g_binding_error && PyObject_TypeCheck(exception.ptr(), reinterpret_cast<PyTypeObject*>(g_binding_error)))
            return given;
        nb::object with_context = support("_with_context");
        nb::object result = with_context(exception, str_or_none(operation), str_or_none(path));
        set_cause(result, exception);
        return result;
    } catch (nb::python_error& e) {
        if (!is_exception(e.value())) throw;
        // The failure is discarded, unless memory ran out: the call's error is then that.
        return out_of_memory(e.value()) ? nb::borrow(e.value()) : given;
    }
}

void raise(nb::handle exception) {
    if (!PyExceptionInstance_Check(exception.ptr())) {
        PyErr_SetString(PyExc_SystemError, "errors::raise() was given an object that is not an exception");
    } else {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    }
    throw nb::python_error();
}

// ---- the error step ------------------------------------------------------------------------------------

void install_constructors(nb::handle module) {
    nb::module_ inspect = nb::module_::import_("inspect");
    nb::object staticmethod = nb::module_::import_("builtins").attr("staticmethod");
    nb::object signature = inspect.attr("signature");

    nb::list values(module.attr("__dict__").attr("values")());

    // Signatures first, while every __new__ is still the native one.
    std::unordered_map<PyObject*, nb::object> signatures;
    for (nb::handle value : values) {
        if (!PyType_Check(value.ptr())) continue;
        try {
            signatures[value.ptr()] = signature(value);
        } catch (nb::python_error&) {
            // no signature: the class is wrapped without one
        }
    }

    for (nb::handle value : values) {
        if (!PyType_Check(value.ptr())) continue;
        auto* type = reinterpret_cast<PyTypeObject*>(value.ptr());
        nb::object name = value.attr("__name__");
        if (nb::cast<std::string>(name).starts_with("_")) continue;
        if (PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) continue;
        if (value.attr("__dict__").attr("__contains__")("_marivel_constructor").is(nb::handle(Py_True)))
            continue;
        if (!type->tp_new) continue;

        nb::object allocator = make_error_constructor(value, name, type->tp_new);
        nb::object construct = support("_constructor")(allocator, value.attr("__new__"));
        value.attr("__new__") = staticmethod(construct);
        // A type-level vectorcall (nanobind installs one) would skip __new__; the generic call path honours it.
        // A class with a direct road gets a vectorcall of its own that checks __new__ and __init__ first.
        type->tp_vectorcall = nullptr;
        const auto native = lib::registry::native_construction(type);
        if (native.direct && native.init) {
            PyObject* installed = PyDict_GetItemString(type->tp_dict, "__new__");
            if (installed) {
                Py_INCREF(installed);
                Py_INCREF(native.init);
                directs()[type] = {native.direct, name.inc_ref().ptr(), installed, native.init};
                type->tp_vectorcall = direct_type_call;
            }
        }
        PyType_Modified(type);
        value.attr("_marivel_constructor") = true;
        auto found = signatures.find(value.ptr());
        if (found != signatures.end())
            value.attr("__signature__") = support("_constructor_signature")(value, found->second);
    }
}

void initialize(nb::handle module) {
    // A C++ allocation failing under any bound call is the library's out-of-memory error, never an unexpected
    // one; a MemoryError raised by Python code stays what it is.
    static const bool translated = [] {
        nb::register_exception_translator([](const std::exception_ptr& thrown, void*) {
            try {
                std::rethrow_exception(thrown);
            } catch (const std::bad_alloc&) {
                set_out_of_memory();  // nothing may leave a translator
            }
        });
        return true;
    }();
    (void)translated;
    nb::handle base = base_class();
    lib::registry::add(module, "MarivelError", base);

    nb::object namespace_dict = module.attr("__dict__");
    // An extension module's namespace has no __builtins__; functions of the support script run with it as
    // their globals, and an import made beneath them (pandas, dataclasses) looks __builtins__ up there.
    if (PyDict_GetItemString(namespace_dict.ptr(), "__builtins__") == nullptr &&
        PyDict_SetItemString(namespace_dict.ptr(), "__builtins__", PyEval_GetBuiltins()) < 0)
        throw nb::python_error();
    nb::object recorded = attr_or_null(base, "_support_namespace");
    if (!recorded.is_valid()) {
        // The script's _initialize takes the native guard type out of the namespace again.
        namespace_dict["_Guarded"] = guarded_type();
        // The text is read in the body, not by an argument converter: one that cannot allocate ends the process.
        namespace_dict["_out_of_memory_text"] = nb::cpp_function([](nb::handle what) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(what.ptr(), &size);
            if (!utf8) throw nb::python_error();
            const MVError error =
                utils::memorybudget::allocation_failed(std::string_view(utf8, static_cast<std::size_t>(size)));
            const std::string& text = error.innermost().detail();
            nb::object out = nb::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
            if (!out.is_valid()) throw nb::python_error();
            return out;
        });
        nb::object code = nb::steal(Py_CompileString(kSupportScript, "marivel/errorsupport.py", Py_file_input));
        if (!code.is_valid()) throw nb::python_error();
        nb::object ran = nb::steal(PyEval_EvalCode(code.ptr(), namespace_dict.ptr(), namespace_dict.ptr()));
        if (!ran.is_valid()) throw nb::python_error();

        nb::object made = namespace_dict["_initialize"](base);
        if (!PyDict_Check(made.ptr())) {
            PyErr_SetString(PyExc_TypeError, "_initialize() must return a dict");
            throw nb::python_error();
        }
        for (auto [key, item] : nb::borrow<nb::dict>(made)) namespace_dict[key] = item;

        nb::object staticmethod = nb::module_::import_("builtins").attr("staticmethod");
        for (const char* name : {"_make_error", "_with_context", "_constructor_signature", "_constructor",
                                 "_constructor_failure", "_prefixed", "_placed_on_trade", "_advice_for_requests",
                                 "_shown", "_short_repr"})
            base.attr(name) = staticmethod(namespace_dict[name]);
        base.attr("_support_namespace") = namespace_dict;

        install_constructors(module);
        namespace_dict["_install_error_boundaries"](namespace_dict);
        return;
    }

    for (const char* name : {"UnresolvedProductErr", "MarivelTypeError", "MarivelValueError", "MarivelStateError",
                             "MarivelIOError", "MarivelNotImplementedError"})
        lib::registry::add(module, name, recorded[name]);
    install_constructors(module);
    recorded["_install_error_boundaries"](namespace_dict);
}

}  // namespace marivel::python::common::errors

namespace marivel::python::common::conversion {

nanobind::object mv_err(MVError error) {
    if (PyGILState_Check()) return errors::native(error);
    PyGILState_STATE state = PyGILState_Ensure();
    nanobind::object exc = errors::native(error);
    PyGILState_Release(state);
    return exc;
}

}  // namespace marivel::python::common::conversion
