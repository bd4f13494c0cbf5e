/*
 * Turns a bound object into its repr text by calling the object's own to_dict() and walking the
 * resulting dict, so the text follows the dict and no per-class formatting is needed. One function
 * builds the text and throws when a Python call fails. The slot function wraps it for the
 * interpreter, which expects a null return with an error pending, not a C++ exception.
 */
#include "common/representation.hpp"

#include <new>

#include "utils/format.hpp"
#include "utils/memorybudget.hpp"

namespace marivel::python::common::representation {

using conversion::utf8;

std::string class_repr(nb::handle obj) {
    nb::object d = nb::steal(PyObject_CallMethod(obj.ptr(), "to_dict", nullptr));
    if (!d) throw nb::python_error();
    if (!PyDict_Check(d.ptr())) {
        PyErr_SetString(PyExc_TypeError, conversion::cast_failure(d.ptr(), "dict").c_str());
        throw nb::python_error();
    }
    const std::string name = conversion::type_name(obj.ptr());
    nb::object chosen = d;
    // A dict whose single key is the type's own name is a tag around the fields, so the inner dict
    // is printed: for class Swap, {"Swap": {"a": 1}} gives Swap(a=1). Other shapes are printed as
    // they stand.
    if (PyDict_GET_SIZE(d.ptr()) == 1) {
        nb::object key = nb::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
        if (!key) throw nb::python_error();
        PyObject* inner = PyDict_GetItemWithError(d.ptr(), key.ptr());
        // Null means either a missing key or a failed lookup; the pending error tells them apart.
        // The result is borrowed, hence the borrow below.
        if (!inner && PyErr_Occurred()) throw nb::python_error();
        if (inner && PyDict_Check(inner)) chosen = nb::borrow(inner);
    }
    std::string out = name + "(";
    // The list is a snapshot that keeps the pairs alive while str and repr run Python code.
    nb::object items = nb::steal(PyDict_Items(chosen.ptr()));
    if (!items) throw nb::python_error();
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
        nb::object k = nb::steal(PyObject_Str(PyTuple_GET_ITEM(pair, 0)));
        if (!k) throw nb::python_error();
        nb::object v = nb::steal(PyObject_Repr(PyTuple_GET_ITEM(pair, 1)));
        if (!v) throw nb::python_error();
        auto ks = utf8(k.ptr());
        // The value is not converted once the key has failed, so the first error stays the pending
        // one.
        auto vs = ks ? utf8(v.ptr()) : std::nullopt;
        if (!vs) throw nb::python_error();
        if (i) out += ", ";
        out += *ks;
        out += '=';
        out += *vs;
    }
    out += ')';
    return out;
}

PyObject* class_repr_slot(PyObject* obj) {
    try {
        std::string s = class_repr(obj);
        return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    } catch (const std::bad_alloc&) {
        // Nothing may unwind through the interpreter: the text's allocation failing is the library's out-of-memory
        // error, named for the repr, or Python's own where not even that can be made.
        try {
            nb::object error = conversion::mv_err(utils::memorybudget::allocation_failed(
                format("{}.__repr__", conversion::type_name(obj))));
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        } catch (nb::python_error& e) {
            e.restore();
        } catch (...) {
            PyErr_NoMemory();
        }
        return nullptr;
    }
}

}  // namespace marivel::python::common::representation
