#ifdef MARIVEL_TEST_HOOKS
#include "xva/runxva.hpp"

namespace marivel::python::pyxva {

namespace nb = nanobind;

nb::object xva_probe() {
    // Never released: the interpreter may be gone when static objects are destroyed.
    static nb::module_* made = nullptr;
    if (made) return *made;
    nb::module_ m = nb::steal<nb::module_>(PyModule_New("marivel._xva_probe"));
    if (!m.is_valid()) throw nb::python_error();
    m.def("hold_workers", &hold_workers, nb::arg("workers"));
    m.def("held_workers", &held_worker_count);
    made = new nb::module_(std::move(m));
    return *made;
}

}  // namespace marivel::python::pyxva
#endif
