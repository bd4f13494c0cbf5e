#pragma once
// The shared to_dict and __repr__ of the configuration, contract and market-data classes.
//
//     .def("to_dict", [](const PyCurveConfiguration& s) { return representation::to_dict(s.config); })
//     type slot tp_repr: [](PyObject* o) { return representation::class_repr_slot(o); }
#include <nanobind/nanobind.h>

#include <string>

#include "common/conversion.hpp"

namespace marivel::python::common::representation {

namespace nb = nanobind;

// An engine value's dict form through the JSON value model: keys sorted at every level, numbers that are
// not finite kept as the floats they are (so from_dict reads them back); a bare text (a variant without data)
// becomes {text: None}.
template <class T>
nb::object to_dict(const T& value) {
    // Ctrl-C stops the writing of a large value (its passes end where they are).
    const interrupt::StopScope scope;
    const pyrelease::CollectorPause pause;
    auto j = utils::serialization::to_dict_json(value);
    if (utils::cancellation::stopped() && PyErr_Occurred()) {
        if (j) utils::cancellation::release_elsewhere(*j);
        throw nb::python_error();
    }
    if (!j) errors::raise(conversion::mv_err(j.error()));
    // Freed from its leaves up, whichever way the call leaves: the tree's own destructor allocates.
    const utils::serialization::Dismantled<nlohmann::json> j_freed(*j);
    if (j->is_string()) {
        nlohmann::json wrapped = nlohmann::json::object();
        wrapped[j->template get<std::string>()] = nullptr;
        *j = std::move(wrapped);
    }
    PyObject* out = conversion::json_to_py(*j);
    if (!out) {
        if (utils::cancellation::stopped() && PyErr_Occurred()) {
            utils::cancellation::release_elsewhere(*j);
            throw nb::python_error();
        }
        conversion::raise_dict_conversion_failure();
    }
    return nb::steal(out);
}

// "Name(key=repr, ...)" from the object's own to_dict(); raises on failure.
std::string class_repr(nb::handle obj);
// The same as a type slot: a new str, or nullptr with the Python error set.
PyObject* class_repr_slot(PyObject* obj);

}  // namespace marivel::python::common::representation
