#include "common/dataframe.hpp"

#include "common/errors.hpp"

namespace marivel::python::common::conversion {

namespace nb = nanobind;

nb::object dataframe(const std::vector<Column>& columns) {
    nb::object pandas = nb::steal(PyImport_ImportModule("pandas"));
    if (!pandas) {
        errors::discard_error();
        errors::raise(errors::native(MVError::not_found("pandas is required for DataFrame results (pip install pandas)")));
    }
    nb::object data = nb::steal(PyDict_New());
    if (!data) throw nb::python_error();
    for (const auto& [name, values] : columns) {
        if (PyDict_SetItemString(data.ptr(), name.c_str(), values.ptr()) < 0) throw nb::python_error();
    }
    nb::object frame_type = nb::steal(PyObject_GetAttrString(pandas.ptr(), "DataFrame"));
    if (!frame_type) throw nb::python_error();
    nb::object frame = nb::steal(PyObject_CallOneArg(frame_type.ptr(), data.ptr()));
    if (!frame) throw nb::python_error();
    return frame;
}

}  // namespace marivel::python::common::conversion
