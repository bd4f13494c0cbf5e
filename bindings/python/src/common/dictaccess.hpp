#pragma once
// Mapping-style access shared by the classes with a dict form: keys() and obj[key] read the object's own
// to_dict() by name, so a Python subclass overriding to_dict is honoured, and dict(obj) gives the dict form.
#include <nanobind/nanobind.h>

#include "common/errors.hpp"
#include "common/representation.hpp"

namespace marivel::python::common::dictaccess {

namespace nb = nanobind;

inline nb::list keys(nb::handle self) {
    nb::object d = self.attr("to_dict")();
    if (!PyDict_Check(d.ptr())) errors::raise(errors::invalid_type(d, "dict", "to_dict"));
    nb::object out = nb::steal(PySequence_List(d.ptr()));
    if (!out) throw nb::python_error();
    return nb::borrow<nb::list>(out);
}

inline nb::object item(nb::handle self, nb::handle key) {
    nb::object d = self.attr("to_dict")();
    PyObject* v = PyObject_GetItem(d.ptr(), key.ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

template <class Class>
void define(Class& c) {
    c.def("keys", [](nb::handle self) { return keys(self); }, "Keys in the serialized dictionary; supports dict(obj).");
    c.def("__getitem__", [](nb::handle self, nb::handle key) { return item(self, key); });
    c.def("__repr__", [](nb::handle self) { return representation::class_repr(self); });
}

}  // namespace marivel::python::common::dictaccess
