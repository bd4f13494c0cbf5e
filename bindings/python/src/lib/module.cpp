// Module entry: multi-phase initialisation with one execution step.
#include <Python.h>

namespace {
int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "expected a module");
        return -1;
    }
    PyObject* all = PyList_New(0);
    if (!all) return -1;
    if (PyModule_AddObject(module, "__all__", all) < 0) {
        Py_DECREF(all);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "marivel", nullptr, 0, nullptr, slots,
                          nullptr, nullptr, nullptr};
}  // namespace

extern "C" PyMODINIT_FUNC PyInit_marivel() { return PyModuleDef_Init(&module_def); }
